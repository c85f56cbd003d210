#include "rigconf/rigconf.h"

#include <cstdlib>
#include <string>

#include "groundwork/log.h"
#include "serialization/sensor_config_readers.h"

namespace orvanta {
namespace sensorconfig {

using common::utils::CerealMethod;

int SpecifyCameraControlConfigFile(CameraControl* control, const std::string& path) {
  if (!path.empty()) {
    if (CerealMethod<CameraControl>::LoadJSON(path, control) == 0) return 0;
    ORV_WARN("RIGCONF") << "Fails to get camera control " << path;
    return -1;
  }
  ORV_INFO("RIGCONF") << "Try to get camera control config file from env.";
  // getenv tells an unset variable (null) from one set to an empty text.
  const char* env_path = std::getenv("CAMERA_CONTROL_CONFIG");
  if (env_path == nullptr) {
    ORV_ERROR("RIGCONF") << "No path named [CAMERA_CONTROL_CONFIG] found.";
    return -1;
  }
  const std::string env_value(env_path);
  if (CerealMethod<CameraControl>::LoadJSON(env_value, control) == 0) return 0;
  ORV_WARN("RIGCONF") << "Fails to get camera control from env: " << env_value;
  return -1;
}

}  // namespace sensorconfig
}  // namespace orvanta
