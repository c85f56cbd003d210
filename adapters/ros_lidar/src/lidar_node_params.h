// The lidar node's private parameters and the rules that turn them into the
// node's settings. Reading goes through `ParamSource`, so that the rules are
// the same whether the values come from the ROS parameter server or from a
// table in a test.
#pragma once

#include <string>

namespace orvanta {
namespace ros_ad {

/// rosconsole logger of the lidar node's program lines.
constexpr const char* kLidarRosLogger = "ros.ros_lidar";

/// Where parameters come from. Each getter returns false when the parameter
/// is absent or its value cannot be read as the asked type; `*out` is then
/// left untouched.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  virtual bool GetDouble(const std::string& name, double* out) const = 0;
  virtual bool GetBool(const std::string& name, bool* out) const = 0;
  virtual bool GetString(const std::string& name, std::string* out) const = 0;
};

struct LidarNodeParams {
  double timer_frequency = 10.0;     ///< Hz of the point-cloud timer, > 0
  std::string sensor_config_folder;  ///< empty: the folder comes from SENSOR_CONFIG_FOLDER
  bool use_device_time = true;       ///< Hesai lidars stamp packets with their own clock
  bool replay = false;               ///< read the replay channels instead of the devices
  bool enable_record = false;        ///< after the replay rule: the facades get a dumper
  std::string record_path;           ///< folder of the record files (read only when recording)
};

/// Reads the parameters in the node's order: timer_frequency (default 10,
/// <= 0 fails), sensor_config_folder (required), use_device_time (true),
/// replay (false), enable_record (true; forced off with a WARN when
/// replaying), record_path (required while recording). False, with the
/// reason logged, on a missing required parameter or an invalid value;
/// parameters after the failing one are not read.
bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out);

}  // namespace ros_ad
}  // namespace orvanta
