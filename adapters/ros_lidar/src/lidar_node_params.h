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

/// The node's settings; their defaults and ranges are those of
/// LidarNodeParamTable().
struct LidarNodeParams {
  double timer_frequency = 0.0;      ///< Hz of the point-cloud timer
  std::string sensor_config_folder;  ///< empty: the folder comes from SENSOR_CONFIG_FOLDER
  bool use_device_time = false;      ///< Hesai lidars stamp packets with their own clock
  bool replay = false;               ///< read the replay channels instead of the devices
  bool enable_record = false;        ///< after the replay rule: the facades get a dumper
  std::string record_path;           ///< folder of the record files (required only when recording)
};

/// The node's parameters: names, defaults, ranges and meanings.
const NodeParamTable<LidarNodeParams>& LidarNodeParamTable();
/// The parameters as --help and the README list them.
const std::vector<ParamDoc>& LidarNodeParamDocs();

/// Reads the parameters of LidarNodeParamTable(). A timer_frequency out of
/// range is logged as "invalid timer frequency." with the reason;
/// sensor_config_folder is required; enable_record is forced off with a WARN
/// when replaying; record_path is required while recording and must then
/// name an existing, writable folder. A value of the wrong type or out of
/// range is an error naming the parameter.
/// Every error is logged and, with `errors`, handed back; false when there
/// was one (`*out` is then untouched).
bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out, std::vector<ParamError>* errors = nullptr);

}  // namespace ros_ad
}  // namespace orvanta
