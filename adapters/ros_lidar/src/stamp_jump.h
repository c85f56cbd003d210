// The lidar node's line about a cloud topic whose stamps jumped: a lidar on
// its own clock (device time) that was set back or forward, or came back from
// a restart at its default date. The clouds go out on the new time all the
// same; the line says once where the stamps jumped from and to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta {
namespace ros_ad {

/// How much further a topic's stamps may move on than the node's clock moved
/// between two of its clouds before that counts as a jump forward (ns). Loose,
/// because on a fast replay the packets run ahead of the replay clock by
/// whatever the clock's messages lag behind them.
constexpr std::uint64_t kStampJumpForwardNs = 60ull * 1000000000ull;
/// Seconds between two jump lines of one topic, at least; the jumps in
/// between are counted in the next line.
constexpr double kStampJumpReportIntervalS = 5.0;

class StampJumpWatch {
 public:
  /// Notes the stamp of a cloud going out on `topic` at the node's time
  /// `clock_ns`, with `steady_ns` from a steady clock. Returns the line to
  /// log at WARN when the stamp is not after the topic's last one, or is
  /// ahead of it by more than the clock moved plus kStampJumpForwardNs; and
  /// nothing otherwise, or when the topic's last line is younger than the
  /// interval.
  std::optional<std::string> Note(const std::string& topic, std::uint64_t stamp_ns, std::uint64_t clock_ns,
                                  std::uint64_t steady_ns);
  /// Forgets the last stamp: the node's clock went back (a replay played
  /// again), where stamps going back is what is expected.
  void Reset() { last_stamp_ns_ = 0; }

 private:
  std::uint64_t last_stamp_ns_ = 0;  ///< 0: no cloud yet, or since Reset
  std::uint64_t last_clock_ns_ = 0;
  std::uint64_t last_line_ns_ = 0;
  bool any_line_ = false;
  std::uint64_t unsaid_ = 0;  ///< jumps since the last line that got no line of their own
};

}  // namespace ros_ad
}  // namespace orvanta
