// The lidar node's private parameters and the rules that turn them into the
// node's settings. Reading goes through a `ParamSource`
// (ros_common/node_params.h), so that the rules are the same whether the
// values come from the ROS parameter server or from a table in a test.
#pragma once

#include <string>
#include <vector>

#include "ros_common/node_params.h"

namespace orvanta {
namespace ros_ad {

/// rosconsole logger of the lidar node's program lines.
constexpr const char* kLidarRosLogger = "ros.ros_lidar";

struct LidarNodeParams {
  double timer_frequency = 10.0;     ///< Hz of the point-cloud timer, > 0
  std::string sensor_config_folder;  ///< empty: the folder comes from SENSOR_CONFIG_FOLDER
  bool use_device_time = true;       ///< Hesai lidars stamp packets with their own clock
  bool replay = false;               ///< read the replay channels instead of the devices
  bool enable_record = false;        ///< after the replay rule: the facades get a dumper
  std::string record_path;           ///< folder of the record files (required only when recording)
};

/// The parameters as --help and the README list them.
const std::vector<ParamDoc>& LidarNodeParamDocs();

/// Reads the parameters: timer_frequency (default 10; not a frequency above
/// 0: "invalid timer frequency."), sensor_config_folder (required),
/// use_device_time (true), replay (false), enable_record (true; forced off
/// with a WARN when replaying), record_path (required while recording). A
/// value of the wrong type or out of range is an error naming the parameter.
/// Every error is logged and, with `errors`, handed back; false when there
/// was one (`*out` is then untouched).
bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out, std::vector<ParamError>* errors = nullptr);

}  // namespace ros_ad
}  // namespace orvanta
