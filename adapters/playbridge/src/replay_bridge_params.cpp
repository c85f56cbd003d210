#include "playbridge/replay_bridge_params.h"

#include <ros/console.h>

namespace orvanta {
namespace ros_ad {
namespace {
constexpr const char* kLogger = "ros.playbridge";
}  // namespace

const std::vector<ParamDoc>& ReplayBridgeParamDocs() {
  static const std::vector<ParamDoc> docs{
      {"input_config", "string", "required", "the replay configuration (JSON) naming the record files"},
      {"start", "int", "required", "seconds into the recordings to start at (0 or more)"},
      {"duration", "int", "required", "seconds to replay (0 or more; 0: to the end)"},
      {"sleep_offset_ns", "int", "required", "ns the dispatcher wakes before an entry is due (0 or more; e.g. 200000)"},
      {"base_path", "string", "required", "folder of the record files named relatively (may be empty)"},
      {"sender_buffer_size", "int", "required", "entries buffered per replay channel (1 or more; e.g. 10)"},
      {"sim_time_rate", "int", "required", "Hz of /clock and the smoothing step (1 or more; e.g. 200)"},
      {"pause", "bool", "required", "start paused"},
      {"rate", "double", "required", "replay speed factor (above 0; 1.0 real time)"},
      {"autostart", "bool", "required", "start paused and resume once the nodes are checked"},
      {"run_with_keyboard_control", "bool", "required",
       "keys on a terminal: space pause, w/s faster/slower, a/d normal"},
      {"rosbag", "string", "required", "ROS bags to play in step, joined by '#' (may be empty)"},
      {"topic", "string", "required", "topics of the bags to play, joined by '#' (empty: all)"},
      {"time_field_smooth", "bool", "required", "advance /clock through gaps in steps of 1/sim_time_rate"},
  };
  return docs;
}

bool ReadReplayBridgeParams(const ParamSource& source, ReplayBridgeParams* out, std::vector<ParamError>* errors) {
  ReplayBridgeParams p;
  ParamReader reader(source);
  reader.Required("input_config", &p.input_config);
  reader.Required("start", &p.start, AtLeast(0));
  // A negative duration would replay the whole recording.
  reader.Required("duration", &p.duration, AtLeast(0));
  reader.Required("sleep_offset_ns", &p.sleep_offset_ns, AtLeast(0));
  reader.Required("base_path", &p.base_path);
  reader.Required("sender_buffer_size", &p.sender_buffer_size, AtLeast(1));
  // The clock period and the smoothing step are 1 s divided by this rate.
  reader.Required("sim_time_rate", &p.sim_time_rate, AtLeast(1));
  reader.Required("pause", &p.pause);
  reader.Required("rate", &p.rate, PositiveFactor());
  reader.Required("autostart", &p.autostart);
  reader.Required("run_with_keyboard_control", &p.run_with_keyboard_control);
  reader.Required("rosbag", &p.rosbag);
  reader.Required("topic", &p.topic);
  reader.Required("time_field_smooth", &p.time_field_smooth);
  for (const ParamError& e : reader.errors()) {
    if (e.kind == ParamError::Kind::kMissing) {
      ROS_LOG(::ros::console::levels::Error, kLogger, "%s not specified.", e.name.c_str());
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Error, kLogger, e.text);
    }
  }
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = p;
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
