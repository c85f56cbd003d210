// The lidar node's line about what a lidar's path shed: packets the kernel
// dropped for a full receive queue, packets the raw buffer cut because the
// parser fell behind, decoded packets no cloud took, and revolutions cleared
// for being published too often. One line per lidar at most once per
// interval, and only when a count grew since the previous line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devhub/sensor/lidar_sensor.h"

namespace orvanta {
namespace ros_ad {

/// Seconds between two shed lines of one lidar, at least.
constexpr double kShedReportIntervalS = 5.0;

class ShedReport {
 public:
  /// The line to log for lidar `name` with the totals `now` at `now_ns`
  /// (a steady clock), or nothing: nothing new was shed, or the previous line
  /// is younger than the interval. The line gives the totals since start and
  /// what they grew by since the previous line.
  std::optional<std::string> Update(const std::string& name, const sensor::LidarSensor::Statistics& now,
                                    std::uint64_t now_ns);

 private:
  sensor::LidarSensor::Statistics reported_;
  std::uint64_t last_line_ns_ = 0;
  bool any_line_ = false;
};

}  // namespace ros_ad
}  // namespace orvanta
