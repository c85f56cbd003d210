/*
 * Compares each cloud's stamp with the one before it and builds a log line for a jump, holding
 * back and counting jumps that follow a line too closely.
 */
#include "stamp_jump.h"

#include <cstdio>

namespace orvanta {
namespace ros_ad {
namespace {

// Cuts to whole microseconds without rounding: 5000123456 ns gives "5.000123".
std::string Seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof(text), "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000000ull),
                static_cast<unsigned long long>(ns % 1000000000ull / 1000ull));
  return text;
}

}  // namespace

std::optional<std::string> StampJumpWatch::Note(const std::string& topic, std::uint64_t stamp_ns,
                                                std::uint64_t clock_ns, std::uint64_t steady_ns) {
  const std::uint64_t last = last_stamp_ns_;
  // A clock that went back counts as no movement; the unsigned difference would wrap to a huge
  // allowance.
  const std::uint64_t clock_moved = clock_ns > last_clock_ns_ ? clock_ns - last_clock_ns_ : 0;
  // Stored before any return, so a jump, even one left unsaid, becomes the base for the next
  // cloud.
  last_stamp_ns_ = stamp_ns;
  last_clock_ns_ = clock_ns;
  if (last == 0) return std::nullopt;
  const bool back = stamp_ns <= last;
  // With the clock 0.1 s on, a stamp may advance up to 60.1 s.
  const bool forward = !back && stamp_ns - last > clock_moved + kStampJumpForwardNs;
  if (!back && !forward) return std::nullopt;
  const auto interval_ns = static_cast<std::uint64_t>(kStampJumpReportIntervalS * 1e9);
  if (any_line_ && steady_ns - last_line_ns_ < interval_ns) {
    ++unsaid_;
    return std::nullopt;
  }
  std::string line = topic + ": cloud stamps jumped " + (back ? "back" : "forward") + " from " + Seconds(last) +
                     " s to " + Seconds(stamp_ns) + " s (the lidar's clock was set " +
                     (back ? "back" : "forward") + "); the clouds are published on the new time";
  if (unsaid_ > 0) line += "; " + std::to_string(unsaid_) + " more jumps since the last such line";
  unsaid_ = 0;
  last_line_ns_ = steady_ns;
  any_line_ = true;
  return line;
}

}  // namespace ros_ad
}  // namespace orvanta
