#include "shed_report.h"

#include <iomanip>
#include <sstream>
#include <string>

namespace orvanta {
namespace ros_ad {

std::optional<std::string> ShedReport::Update(const std::string& name, const sensor::LidarSensor::Statistics& now,
                                              std::uint64_t now_ns, bool final) {
  if (!started_) {
    started_ = true;
    last_line_ns_ = now_ns;
  }
  const auto& was = reported_;
  // Only a loss makes a line: a revolution no cloud carried, or packets that
  // never reached the parser. Packets decoded into no cloud are the part of
  // a revolution the lidar began before the node heard it (start-up, after
  // a gap), or belong to a revolution counted already.
  const bool grew = now.kernel_drops > was.kernel_drops || now.parser.backlog_shed > was.parser.backlog_shed ||
                    now.parser.revolutions_missed > was.parser.revolutions_missed || missing_ > reported_missing_;
  if (!grew) return std::nullopt;
  const auto interval_ns = static_cast<std::uint64_t>(kShedReportIntervalS * 1e9);
  if (!final && any_line_ && now_ns - last_line_ns_ < interval_ns) return std::nullopt;
  const double elapsed_s = static_cast<double>(now_ns - last_line_ns_) / 1e9;
  std::ostringstream line;
  const std::uint64_t missing = missing_ - reported_missing_;
  line << "lidar " << name << ": " << now.parser.revolutions_missed - was.parser.revolutions_missed + missing
       << " revolutions not published in the last " << std::fixed << std::setprecision(1) << elapsed_s << " s ("
       << (missing_ != 0 ? "recorded but never reached the node +" + std::to_string(missing) + "; " : std::string())
       << "packets shed: kernel drops +" << now.kernel_drops - was.kernel_drops << ", cut before parsing +"
       << now.parser.backlog_shed - was.parser.backlog_shed << ", decoded but in no cloud +"
       << now.parser.unread_shed - was.parser.unread_shed << "; stale revolutions cleared +"
       << now.parser.revolutions_shed - was.parser.revolutions_shed << "); since start: "
       << now.parser.revolutions_missed + missing_ << " revolutions not published, kernel drops " << now.kernel_drops
       << ", cut before parsing " << now.parser.backlog_shed << ", decoded but in no cloud "
       << now.parser.unread_shed << ", stale revolutions cleared " << now.parser.revolutions_shed
       << "; packets accepted " << now.accepted << ", decoded " << now.parser.decoded;
  reported_ = now;
  reported_missing_ = missing_;
  last_line_ns_ = now_ns;
  any_line_ = true;
  return line.str();
}

}  // namespace ros_ad
}  // namespace orvanta
