// Latency statistics an INS parser keeps for the messages it reports.
//
// Parse delay: clock reading at decode time minus the receive stamp of the
// chunk that completed the message. Transport delay: that receive stamp minus
// the message's own time. Both signed nanoseconds.
#pragma once

#include <cstdint>

namespace orvanta {
namespace sensor {

/// Start value of every minimum (and, negated, of every maximum): 10^15 ns.
constexpr std::int64_t kLatencyExtremeStart = 1000000000000000LL;

/// Figures of one message kind. Sums wrap instead of overflowing.
struct LatencyOfKind {
  std::int64_t parse_sum = 0;
  std::int64_t transport_sum = 0;
  std::int64_t parse_min = kLatencyExtremeStart;
  std::int64_t parse_max = -kLatencyExtremeStart;
  std::int64_t transport_min = kLatencyExtremeStart;
  std::int64_t transport_max = -kLatencyExtremeStart;
  std::uint64_t count = 0;

  void Add(std::int64_t parse_delay, std::int64_t transport_delay);
  void ResetExtremes();
};

struct InsLatencyStatistics {
  std::int64_t rejected_frames = 0;
  std::int64_t decoded_frames = 0;
  LatencyOfKind ins;
  LatencyOfKind gnss;
  LatencyOfKind imu;

  void ResetExtremes();
};

}  // namespace sensor
}  // namespace orvanta
