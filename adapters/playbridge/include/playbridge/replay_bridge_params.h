// The replay bridge's private parameters, all but wait_for_readers required, and the rules
// that check them. Reading goes through a `ParamSource`
// (ros_common/node_params.h), so the rules are the same from the ROS
// parameter server and from a table in a test.
#pragma once

#include <string>
#include <vector>

#include "ros_common/node_params.h"

namespace orvanta {
namespace ros_ad {

/// The bridge's settings; their ranges are those of
/// ReplayBridgeParamTable().
struct ReplayBridgeParams {
  std::string input_config;      ///< the replay configuration (JSON)
  int start = 0;                 ///< s into the recordings
  int duration = 0;              ///< s to replay (0: to the end)
  int sleep_offset_ns = 0;       ///< handed to the replayer
  std::string base_path;         ///< folder of relative record paths
  int sender_buffer_size = 0;    ///< entries per sender
  int sim_time_rate = 0;         ///< Hz of "/clock"
  bool pause = false;            ///< start paused
  double rate = 0.0;             ///< replay speed factor
  bool autostart = false;
  bool run_with_keyboard_control = true;
  std::string rosbag;              ///< bag paths joined by '#', may be empty
  std::string topic;               ///< bag topics joined by '#', empty: all
  bool time_field_smooth = false;  ///< fill gaps with time-only entries
  bool wait_for_readers = false;   ///< wait for slow readers without bound (optional)
};

/// The bridge's parameters: names, ranges and meanings.
const NodeParamTable<ReplayBridgeParams>& ReplayBridgeParamTable();
/// The parameters as --help and the README list them.
const std::vector<ParamDoc>& ReplayBridgeParamDocs();

/// Reads the parameters. A missing one is logged as
/// "<name> not specified.", a value of the wrong type or out of range with a
/// line naming it; every one is reported through rosconsole (logger
/// "ros.playbridge") and, with `errors`, handed back. False when there was
/// one (`*out` is then untouched).
bool ReadReplayBridgeParams(const ParamSource& source, ReplayBridgeParams* out,
                            std::vector<ParamError>* errors = nullptr);

}  // namespace ros_ad
}  // namespace orvanta
