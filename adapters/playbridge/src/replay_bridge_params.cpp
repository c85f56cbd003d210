/*
 * Describes the bridge's ROS parameters once, in a table that ties each name to a struct field, an
 * accepted range and a help text, and reads them from there. The reader and the documentation list
 * both come from this table, so a new row reaches the two together. Reading fills a local struct,
 * then checks the topic list piece by piece, logs the errors found, and hands the struct to the
 * caller if there were none.
 */
#include "playbridge/replay_bridge_params.h"

#include <ros/console.h>

#include "replayer/bag_list.h"

namespace orvanta {
namespace ros_ad {
namespace {
constexpr const char* kLogger = "ros.playbridge";
}  // namespace

// Built on the first call and kept for the life of the process, so references to it stay valid. A
// Required row has no default, so its absence is an error, while an Optional row carries the value
// to use instead.
const NodeParamTable<ReplayBridgeParams>& ReplayBridgeParamTable() {
  using P = ReplayBridgeParams;
  static const NodeParamTable<P> table =
      NodeParamTable<P>()
          .Required("input_config", &P::input_config, AnyValue<std::string>(),
                    "the replay configuration (JSON) naming the record files")
          .Required("start", &P::start, AtLeast(0), "seconds into the recordings to start at")
          // A negative duration would replay the whole recording.
          .Required("duration", &P::duration, AtLeast(0), "seconds to replay (0: to the end)")
          .Required("sleep_offset_ns", &P::sleep_offset_ns, AtLeast(0),
                    "ns the dispatcher wakes before an entry is due (e.g. 200000)")
          .Required("base_path", &P::base_path, AnyValue<std::string>(),
                    "folder of the record files named relatively (may be empty)")
          .Required("sender_buffer_size", &P::sender_buffer_size, AtLeast(1),
                    "entries buffered per replay channel (e.g. 10)")
          // The clock period and the smoothing step are 1 s divided by this rate.
          .Required("sim_time_rate", &P::sim_time_rate, Within(1, 1000, "Hz"),
                    "Hz of /clock and the smoothing step (e.g. 200)")
          .Required("pause", &P::pause, AnyValue<bool>(), "start paused")
          // The replayer's own bounds; the keys then step by 0.1 within them.
          .Required("rate", &P::rate, Within(0.1, 100.0, ""), "replay speed factor (1.0 real time)")
          .Required("autostart", &P::autostart, AnyValue<bool>(), "start paused and resume once the nodes are checked")
          .Required("run_with_keyboard_control", &P::run_with_keyboard_control, AnyValue<bool>(),
                    "keys on a terminal: space pause, w/s faster/slower, a/d normal")
          .Required("rosbag", &P::rosbag, AnyValue<std::string>(),
                    "ROS bags to play in step, joined by '#' (may be empty)")
          .Required("topic", &P::topic, CheckedByTheNode<std::string>("each a ROS topic name"),
                    "topics of the bags to play, joined by '#' (empty: all)")
          .Required("time_field_smooth", &P::time_field_smooth, AnyValue<bool>(),
                    "advance /clock through gaps in steps of 1/sim_time_rate")
          // Off: a reader that holds the replay past a bound is no longer
          // waited for (its losses are counted), so the others keep the rate.
          .Optional("wait_for_readers", &P::wait_for_readers, false, AnyValue<bool>(),
                    "wait for every channel reader that takes frames, however slowly (the slowest sets the pace)");
  return table;
}

const std::vector<ParamDoc>& ReplayBridgeParamDocs() {
  static const std::vector<ParamDoc> docs = ReplayBridgeParamTable().Docs();
  return docs;
}

// On failure *out keeps its old contents, so a caller cannot run on half-read values. A null
// errors pointer is allowed; otherwise the list is replaced on success and failure alike.
bool ReadReplayBridgeParams(const ParamSource& source, ReplayBridgeParams* out, std::vector<ParamError>* errors) {
  ReplayBridgeParams p;
  ParamReader reader(source);
  ReplayBridgeParamTable().Read(reader, &p);
  // A topic parameter that already failed in the table has its error, and testing its pieces as
  // well would report it twice.
  if (!reader.HasError("topic")) {
    const ParamRange<std::string> topic_name = TopicName();
    // An empty parameter yields no pieces and passes, which stands for all topics. "/a##b" yields
    // "/a", "" and "b", so the empty middle piece is tested too.
    for (const std::string& topic : SplitHashList(p.topic)) {
      const std::string why = topic_name(topic);
      if (why.empty()) continue;
      reader.AddOutOfRange("topic", node_params_detail::Shown(p.topic),
                           "each topic between '#' " + why + "; \"" + topic + "\" is not");
      // The first bad piece is enough, which keeps it to one error for the parameter.
      break;
    }
  }
  for (const ParamError& e : reader.errors()) {
    if (e.kind == ParamError::Kind::kMissing) {
      ROS_LOG(::ros::console::levels::Error, kLogger, "%s not specified.", e.name.c_str());
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Error, kLogger, e.text);
    }
  }
  // Handed over before the return below, so that the caller gets the reasons when reading failed.
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = p;
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
