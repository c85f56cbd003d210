// The library's node-state record: one state report of one node.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {
namespace monitor {

/// Node states. The values 0 to 7 match the node-state message; the message
/// numbers its UNKNOWN 9 and the number is copied unchanged, so 9 (like any
/// value outside 0..8) reads as "NONE" here.
enum class NodeStatus : std::int32_t {
  WAITING = 0,
  STARTING = 1,
  RUNNING = 2,
  STOPPING = 3,
  STOPPED = 4,
  FAILED = 5,
  READY = 6,
  RESET = 7,
  UNKNOWN = 8,
};

/// Text of a status in the summaries: "WAITING" ... "UNKNOWN", else "NONE".
const char* NodeStatusText(NodeStatus status);

struct NodeStateInfo {
  std::string name;                            // node name as published
  NodeStatus status = NodeStatus::WAITING;
  std::int32_t pid = 0;                        // process id of the node
  bool is_nodelet = false;
  std::uint64_t wall_time_ns = 0;              // publish time, ns since the epoch
};

}  // namespace monitor
}  // namespace orvanta
