// Test support: what a replay_bridge log says about one of its channels.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {
namespace ros_testing {

/// The count of replayed entries the bridge said did not reach `channel`'s
/// reader (its last "channel <name>: N of M replayed entries did not reach
/// it" line, which counts from the start), 0 when it said none.
inline std::uint64_t ReplayEntriesLost(const std::string& log, const std::string& channel) {
  const std::string head = "channel " + channel + ": ";
  std::uint64_t lost = 0;
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + head.size())) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at);
    if (line.find(" replayed entries did not reach it") != std::string::npos) lost = std::stoull(line);
  }
  return lost;
}

}  // namespace ros_testing
}  // namespace orvanta
