// The lidar node's shed line: only when something new was lost, at most once
// per interval (but at once for the node's last line), with what grew over
// how long and the totals.
#include "shed_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta {
namespace ros_ad {
namespace {

constexpr std::uint64_t kS = 1000000000ull;

sensor::LidarSensor::Statistics Totals(std::uint64_t kernel, std::uint64_t cut, std::uint64_t unread,
                                       std::uint64_t revolutions, std::uint64_t missed = 0) {
  sensor::LidarSensor::Statistics s;
  s.accepted = 1000;
  s.kernel_drops = kernel;
  s.parser.decoded = 900;
  s.parser.backlog_shed = cut;
  s.parser.unread_shed = unread;
  s.parser.revolutions_shed = revolutions;
  s.parser.revolutions_missed = missed;
  return s;
}

struct Step {
  double at_s;
  sensor::LidarSensor::Statistics totals;
  const char* expected;  ///< a piece of the line, or null for no line
  bool final = false;    ///< the node's last call
};

TEST(ShedReportTest, ALineOnlyWhenACountGrewAndNotMoreOftenThanTheInterval) {
  const Step steps[] = {
      {0.0, Totals(0, 0, 0, 0), nullptr},  // nothing shed
      {1.0, Totals(5, 0, 0, 0), "top: 0 revolutions not published in the last 1.0 s (packets shed: kernel drops +5,"},
      {2.0, Totals(9, 0, 0, 0), nullptr},        // within the interval
      {4.0, Totals(9, 100, 0, 0, 3), nullptr},   // still within it
      {6.5, Totals(9, 100, 0, 0, 3), "top: 3 revolutions not published in the last 5.5 s (packets shed: kernel "
                                     "drops +4, cut before parsing +100, decoded but in no cloud +0"},
      {20.0, Totals(9, 100, 0, 0, 3), nullptr},  // nothing new, however long ago
      // Packets decoded into no cloud and revolutions cleared lose nothing
      // that was not said: no line of their own.
      {21.0, Totals(9, 100, 7, 1, 3), nullptr},
      {22.0, Totals(9, 100, 7, 1, 4), "decoded but in no cloud +7; stale revolutions cleared +1); since start: 4 "
                                      "revolutions not published, kernel drops 9"},
      {23.0, Totals(9, 100, 7, 1, 250), nullptr},  // within the interval
      {24.0, Totals(9, 100, 7, 1, 250), "top: 246 revolutions not published in the last 2.0 s", true},
      {25.0, Totals(9, 100, 7, 1, 250), nullptr, true},  // nothing new: nothing at the end either
  };
  ShedReport report;
  for (const Step& step : steps) {
    const std::optional<std::string> line =
        report.Update("top", step.totals, static_cast<std::uint64_t>(step.at_s * kS) + 1000 * kS, step.final);
    if (step.expected == nullptr) {
      EXPECT_FALSE(line.has_value()) << "at " << step.at_s << ": " << line.value_or("");
    } else {
      ASSERT_TRUE(line.has_value()) << "at " << step.at_s;
      EXPECT_NE(line->find("lidar top: "), std::string::npos) << *line;
      EXPECT_NE(line->find(step.expected), std::string::npos) << *line;
    }
  }
}

// Revolutions missed before the first call (packets that came before the
// node's clock was known) are said over the time since the lidar started.
TEST(ShedReportTest, TheFirstLineCountsFromTheStartGiven) {
  ShedReport report(1000 * kS);
  const auto line = report.Update("top", Totals(0, 0, 0, 0, 7), 1003 * kS);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("top: 7 revolutions not published in the last 3.0 s"), std::string::npos) << *line;
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
