#include "lidar_node_params.h"

#include <ros/console.h>

#include "groundwork/log.h"

namespace orvanta {
namespace ros_ad {
namespace {
constexpr const char* kTag = "LidarWrapper";
}  // namespace

const std::vector<ParamDoc>& LidarNodeParamDocs() {
  static const std::vector<ParamDoc> docs{
      {"timer_frequency", "double", "10.0", "Hz of the point-cloud timer (above 0)"},
      {"sensor_config_folder", "string", "required",
       "sensor configuration folder; empty: the environment variable SENSOR_CONFIG_FOLDER"},
      {"use_device_time", "bool", "true", "Hesai lidars stamp packets with the device's own clock"},
      {"replay", "bool", "false", "read the replay channels (shared memory) instead of the devices"},
      {"enable_record", "bool", "true", "record every lidar's packets (forced off when replaying)"},
      {"record_path", "string", "required when recording", "folder of the record files <lidar>.dump.rec"},
  };
  return docs;
}

bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out, std::vector<ParamError>* errors) {
  LidarNodeParams params;
  ParamReader reader(source);
  reader.Optional("timer_frequency", &params.timer_frequency, FrequencyHz());
  reader.Required("sensor_config_folder", &params.sensor_config_folder);
  reader.Optional("use_device_time", &params.use_device_time);
  reader.Optional("replay", &params.replay);
  params.enable_record = true;
  reader.Optional("enable_record", &params.enable_record);
  // Checked whenever it is given, required only while recording.
  const bool has_record_path = reader.Optional("record_path", &params.record_path);
  if (params.replay && params.enable_record) {
    ORV_WARN(kTag) << "Invalid config: cannot record when replaying.";
    params.enable_record = false;
  }
  if (params.enable_record && !has_record_path && !reader.HasError("record_path")) {
    reader.AddMissing("record_path", "a string, while enable_record is true");
  }

  for (const ParamError& e : reader.errors()) {
    if (e.name == "timer_frequency") {
      ROS_LOG_STREAM(::ros::console::levels::Error, kLidarRosLogger, "invalid timer frequency. " << e.text);
    } else if (e.kind == ParamError::Kind::kMissing && e.name == "sensor_config_folder") {
      ORV_ERROR(kTag) << "Sensor config folder not specified.";
    } else if (e.kind == ParamError::Kind::kMissing && e.name == "record_path") {
      ORV_ERROR(kTag) << "Record path is not specified.";
    } else {
      ORV_ERROR(kTag) << e.text;
    }
  }
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = params;
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
