// Every reader of a single JSON configuration file, each given the same text:
// a sensor parameter file (with its matrices), the camera control file, the
// frame-tree file (then every transform between its frames), the sensor
// connection list and a bare matrix record.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Before anything else that includes rapidjson.
#include "groundwork/config_utils/base/configuration_reader.h"
#include "groundwork/config_utils/base/matrix_reader.h"
#include "fuzz_support.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"
#include "serialization/sensor_config_readers.h"
#include "serialization/tf_tree.h"

namespace {

using orvanta::common::utils::CerealMethod;
using orvanta::common::utils::CoordinateTransformUtility;

struct MatrixRecord {
  cv::Mat matrix;
};
void load(cereal::JSONInputArchive& archive, MatrixRecord& record) {
  archive(cereal::make_nvp("matrix", record.matrix));
}

void FrameTree(const std::string& path) {
  orvanta::StructTFTree file;
  std::vector<std::string> names = {"vehicle", "car_center"};
  if (CerealMethod<orvanta::StructTFTree>::LoadJSON(path, &file) == 0) {
    for (const auto& pair : file.tf_relationship) {
      if (names.size() >= 8) break;
      names.push_back(pair.frame_id);
      names.push_back(pair.parent_frame_id);
    }
  }
  CoordinateTransformUtility::reset();
  CoordinateTransformUtility::init_with_configuration(path);
  auto* tree = CoordinateTransformUtility::get_shared_instance();
  for (const auto& src : names) {
    for (const auto& dst : names) {
      cv::Mat_<float> transform;
      tree->get_transform(src, dst, transform);
      cv::Point3_<float> moved;
      tree->get_transformed_positon(src, dst, cv::Point3_<float>(1.0f, -2.0f, 3.0f), moved);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static orvanta::fuzz::MemoryFile file;
  const std::string& path = file.Write(data, size);

  orvanta::sensorconfig::SensorInfo info;
  if (CerealMethod<orvanta::sensorconfig::SensorInfo>::LoadJSON(path, &info) == 0) {
    info.GetDeviceName();
    info.GetParamName();
  }
  orvanta::CameraControl control;
  orvanta::sensorconfig::SpecifyCameraControlConfigFile(&control, path);
  std::vector<std::pair<std::string, std::string>> connections;
  CerealMethod<std::vector<std::pair<std::string, std::string>>>::LoadJSON(path, &connections);
  MatrixRecord matrix;
  CerealMethod<MatrixRecord>::LoadJSON(path, &matrix);
  FrameTree(path);
  return 0;
}
