#include "shed_report.h"

#include <sstream>

namespace orvanta {
namespace ros_ad {

std::optional<std::string> ShedReport::Update(const std::string& name, const sensor::LidarSensor::Statistics& now,
                                              std::uint64_t now_ns) {
  const auto& was = reported_;
  const bool grew = now.kernel_drops > was.kernel_drops || now.parser.backlog_shed > was.parser.backlog_shed ||
                    now.parser.unread_shed > was.parser.unread_shed ||
                    now.parser.revolutions_shed > was.parser.revolutions_shed;
  if (!grew) return std::nullopt;
  const auto interval_ns = static_cast<std::uint64_t>(kShedReportIntervalS * 1e9);
  if (any_line_ && now_ns - last_line_ns_ < interval_ns) return std::nullopt;
  std::ostringstream line;
  line << "lidar " << name << " shed: kernel drops " << now.kernel_drops << " (+" << now.kernel_drops - was.kernel_drops
       << "), packets cut before parsing " << now.parser.backlog_shed << " (+"
       << now.parser.backlog_shed - was.parser.backlog_shed << "), decoded packets never published "
       << now.parser.unread_shed << " (+" << now.parser.unread_shed - was.parser.unread_shed
       << "), stale revolutions cleared " << now.parser.revolutions_shed << " (+"
       << now.parser.revolutions_shed - was.parser.revolutions_shed << "); packets accepted " << now.accepted
       << ", decoded " << now.parser.decoded;
  reported_ = now;
  last_line_ns_ = now_ns;
  any_line_ = true;
  return line.str();
}

}  // namespace ros_ad
}  // namespace orvanta
