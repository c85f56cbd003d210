// The 216-byte record of the INS latency log ("sensor.log.ins"): a headerless
// sequence of these records, little-endian, zero bytes after the last one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devhub/parser/ins/ins_latency_statistics.h"

namespace orvanta {
namespace sensor {

#pragma pack(push, 1)
/// Minimum, maximum and mean over one interval, microseconds.
struct DelayFigures {
  double min_us;
  double max_us;
  double mean_us;
};

struct LatencyRecord {
  std::uint64_t written_ns;          ///< system clock at writing, ns since the epoch
  std::int64_t decoded_frames;       ///< since the previous record
  std::int64_t rejected_frames;      ///< since the previous record
  std::int64_t ins_parse_sum_ns;     ///< since the parser was built
  std::uint64_t ins_count;           ///< since the parser was built
  std::int64_t imu_parse_sum_ns;
  std::uint64_t imu_count;
  std::int64_t gnss_parse_sum_ns;
  std::uint64_t gnss_count;
  DelayFigures ins_parse;
  DelayFigures imu_parse;
  DelayFigures gnss_parse;
  DelayFigures ins_transport;
  DelayFigures imu_transport;
  DelayFigures gnss_transport;
};
#pragma pack(pop)

static_assert(sizeof(LatencyRecord) == 216, "latency record is 216 bytes");
static_assert(offsetof(LatencyRecord, ins_parse_sum_ns) == 24, "INS parse sum at 24");
static_assert(offsetof(LatencyRecord, gnss_count) == 64, "GNSS count at 64");
static_assert(offsetof(LatencyRecord, ins_parse) == 72, "INS parse delay at 72");
static_assert(offsetof(LatencyRecord, imu_parse) == 96, "IMU parse delay at 96");
static_assert(offsetof(LatencyRecord, gnss_parse) == 120, "GNSS parse delay at 120");
static_assert(offsetof(LatencyRecord, ins_transport) == 144, "INS transport delay at 144");
static_assert(offsetof(LatencyRecord, imu_transport) == 168, "IMU transport delay at 168");
static_assert(offsetof(LatencyRecord, gnss_transport) == 192, "GNSS transport delay at 192");

/// The record for the interval between `previous` (the snapshot of the last
/// call) and `now`. A kind without messages in the interval has minimum and
/// maximum 0 and a NaN mean.
LatencyRecord MakeLatencyRecord(std::uint64_t written_ns, const InsLatencyStatistics& now,
                                const InsLatencyStatistics& previous);

}  // namespace sensor
}  // namespace orvanta
