#include "lidar_node_params.h"

#include <ros/console.h>

#include <cmath>

#include "groundwork/log.h"

namespace orvanta {
namespace ros_ad {
namespace {
constexpr const char* kTag = "LidarWrapper";

// Above 0, and a period that a ROS duration can hold: NaN, infinity and
// frequencies so low that the period overflows ROS's 32-bit seconds would
// make the timer fail or fire without pause.
bool ValidTimerFrequency(double hz) { return hz > 0.0 && std::isfinite(hz) && 1.0 / hz < 2147483647.0; }
}  // namespace

bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out) {
  LidarNodeParams params;
  source.GetDouble("timer_frequency", &params.timer_frequency);
  if (!ValidTimerFrequency(params.timer_frequency)) {
    ROS_LOG_STREAM(::ros::console::levels::Error, kLidarRosLogger, "invalid timer frequency.");
    return false;
  }
  if (!source.GetString("sensor_config_folder", &params.sensor_config_folder)) {
    ORV_ERROR(kTag) << "Sensor config folder not specified.";
    return false;
  }
  source.GetBool("use_device_time", &params.use_device_time);
  source.GetBool("replay", &params.replay);
  params.enable_record = true;
  source.GetBool("enable_record", &params.enable_record);
  if (params.replay && params.enable_record) {
    ORV_WARN(kTag) << "Invalid config: cannot record when replaying.";
    params.enable_record = false;
  }
  if (params.enable_record && !source.GetString("record_path", &params.record_path)) {
    ORV_ERROR(kTag) << "Record path is not specified.";
    return false;
  }
  *out = params;
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
