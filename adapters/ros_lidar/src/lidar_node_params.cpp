/*
 * Declares the lidar node's parameters in one table and turns a parameter source into checked
 * settings. The help texts and the reader draw on the same table, so names, defaults and ranges
 * cannot drift apart. Rules that span several parameters run after the table is read; errors
 * gather in the reader and are logged together at the end.
 */
#include "lidar_node_params.h"

#include <ros/console.h>

#include <set>

#include "groundwork/log.h"

namespace orvanta {
namespace ros_ad {
namespace {
constexpr const char* kTag = "LidarWrapper";
}  // namespace

const NodeParamTable<LidarNodeParams>& LidarNodeParamTable() {
  using P = LidarNodeParams;
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const NodeParamTable<P> table =
      NodeParamTable<P>()
          .Optional("timer_frequency", &P::timer_frequency, 10.0, Within(0.1, 200.0, "Hz"),
                    "Hz of the point-cloud timer (the main loop spins at 200 Hz)")
          .Required("sensor_config_folder", &P::sensor_config_folder, AnyValue<std::string>(),
                    "sensor configuration folder; empty: the environment variable SENSOR_CONFIG_FOLDER")
          .Optional("use_device_time", &P::use_device_time, true, AnyValue<bool>(),
                    "Hesai lidars stamp packets with the device's own clock")
          .Optional("replay", &P::replay, false, AnyValue<bool>(),
                    "read the replay channels (shared memory) instead of the devices")
          .Optional("enable_record", &P::enable_record, true, AnyValue<bool>(),
                    "give every lidar a recorder, switched by /record_command (forced off when replaying)")
          .RequiredWhen("record_path", &P::record_path, "recording", CheckedByTheNode<std::string>(kRecordFolderRange),
                        "folder of the record files <lidar>.dump.rec");
  return table;
}

const std::vector<ParamDoc>& LidarNodeParamDocs() {
  static const std::vector<ParamDoc> docs = LidarNodeParamTable().Docs();
  return docs;
}

bool ReadLidarNodeParams(const ParamSource& source, LidarNodeParams* out, std::vector<ParamError>* errors) {
  // Filled locally, so that a failed read leaves the caller's settings as they were.
  LidarNodeParams params;
  ParamReader reader(source);
  const std::set<std::string> given = LidarNodeParamTable().Read(reader, &params);
  // Comes before the record_path rules, which look at enable_record. As enable_record defaults to
  // true, setting replay alone already lands here: the node warns, goes on without recording and
  // needs no record_path.
  if (params.replay && params.enable_record) {
    ORV_WARN(kTag) << "Invalid config: cannot record when replaying.";
    params.enable_record = false;
  }
  // Checked whenever it is given, required only while recording.
  if (params.enable_record && given.count("record_path") == 0 && !reader.HasError("record_path")) {
    reader.AddMissing("record_path", "a string, while enable_record is true");
  }
  CheckRecordFolder(reader, "record_path", params.record_path, params.enable_record && given.count("record_path") != 0);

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
  // Copied before the return, so the caller gets the list on failure as well.
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = params;
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
