// The lidar node's line about what it could not publish of a lidar: the
// lidar's revolutions that no cloud carried (in a replay, recorded ones that
// never reached the node, dropped from a full queue,
// stale after a stall of the node, left behind by a clock that went back,
// broken by packets lost before parsing, or still queued at the stop), packets the kernel dropped for a full receive
// queue and packets the raw buffer cut because the parser fell behind; with
// them, decoded packets no cloud took and revolutions cleared for being
// handed out too often. One line per lidar at most once per interval,
// logged at WARN, and only when a loss grew since the previous line (a
// revolution or a packet that never reached the parser): a healthy run says
// nothing. The node's last line at its stop says what the last interval
// lost.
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
  /// `start_ns` (the same steady clock): when the lidar started, so that the
  /// first line's interval covers what was shed before the first call (a
  /// node whose clock became known late); 0 counts from the first call.
  explicit ShedReport(std::uint64_t start_ns = 0) : last_line_ns_(start_ns), started_(start_ns != 0) {}

  /// The line to log for lidar `name` with the totals `now` at `now_ns`
  /// (a steady clock), or nothing: nothing new was shed, or the previous line
  /// is younger than the interval (unless `final`, the node's last call).
  /// The line gives what grew since the previous line (or since the first
  /// call), over how long, and the totals since start.
  std::optional<std::string> Update(const std::string& name, const sensor::LidarSensor::Statistics& now,
                                    std::uint64_t now_ns, bool final = false);
  /// In a replay: `n` more recorded revolutions that never reached the node
  /// (the gaps in the recorded revolutions, RecordedRevolutionGaps); they
  /// are revolutions not published too.
  void AddMissing(std::uint64_t n) { missing_ += n; }

 private:
  std::uint64_t missing_ = 0;
  std::uint64_t reported_missing_ = 0;
  sensor::LidarSensor::Statistics reported_;
  std::uint64_t last_line_ns_ = 0;  ///< the previous line, or the first call
  bool started_ = false;
  bool any_line_ = false;
};

}  // namespace ros_ad
}  // namespace orvanta
