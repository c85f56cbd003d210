// The lidar node's line about a topic whose stamps jumped: a step back of any
// size and a step forward far beyond the node's clock are said, with both
// stamps; a stream that goes on from there is not said again; lines of one
// topic are spaced by the interval, and the jumps in between are counted.
#include "stamp_jump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta {
namespace ros_ad {
namespace {

constexpr std::uint64_t kS = 1000000000ull;
constexpr std::uint64_t kMs = 1000000ull;
constexpr std::uint64_t kUs = 1000ull;

struct Step {
  std::uint64_t stamp_ns;
  std::uint64_t clock_ns;
  double steady_s;
  const char* expected;  ///< a piece of the line, or null for no line
};

TEST(StampJumpWatchTest, AJumpIsSaidOnceWithBothStamps) {
  // A device clock in 2024 (1710498030 s), its default date after a restart
  // (months before), and the node's clock moving 100 ms a cloud.
  const std::uint64_t t = 1710498030ull * kS;
  const std::uint64_t restart = t - 200ull * 24 * 3600 * kS;
  const std::uint64_t c = 5000 * kS;
  const Step steps[] = {
      {t, c, 0.0, nullptr},                                   // the first cloud
      {t + 100 * kMs, c + 100 * kMs, 0.1, nullptr},           // on
      {t + 80 * kMs, c + 200 * kMs, 0.2, "jumped back from 1710498030.100000 s to 1710498030.080000 s"},
      {t + 180 * kMs, c + 300 * kMs, 0.3, nullptr},           // on from the new time: not said again
      {restart, c + 400 * kMs, 9.0, "jumped back from 1710498030.180000 s to 1693218030.000000 s"},
      {restart + 100 * kMs, c + 500 * kMs, 9.1, nullptr},
      {t, c + 600 * kMs, 20.0, "jumped forward from 1693218030.100000 s to 1710498030.000000 s"},
      // The node stopped for 30 s: its clock moved as far as the stamps.
      {t + 30 * kS, c + 30600 * kMs, 20.1, nullptr},
      {t + 30 * kS + 100 * kUs, c + 30700 * kMs, 20.2, nullptr},
      {t + 30 * kS + 100 * kUs, c + 30800 * kMs, 20.3, nullptr},  // within the interval: counted
      {t, c + 30900 * kMs, 30.0, "1 more jumps since the last such line"},
  };
  StampJumpWatch watch;
  for (const Step& step : steps) {
    const std::optional<std::string> line = watch.Note("/sensor/lidar/top/point_cloud", step.stamp_ns, step.clock_ns,
                                                       static_cast<std::uint64_t>(step.steady_s * 1e9));
    SCOPED_TRACE(step.steady_s);
    if (step.expected == nullptr) {
      EXPECT_FALSE(line.has_value()) << *line;
    } else {
      ASSERT_TRUE(line.has_value());
      EXPECT_NE(line->find("/sensor/lidar/top/point_cloud: cloud stamps"), std::string::npos) << *line;
      EXPECT_NE(line->find(step.expected), std::string::npos) << *line;
    }
  }
}

TEST(StampJumpWatchTest, AfterAResetAStepBackIsNotSaid) {
  StampJumpWatch watch;
  EXPECT_FALSE(watch.Note("t", 1000 * kS, 1000 * kS, 0));
  watch.Reset();  // the node's clock went back: a replay played again
  EXPECT_FALSE(watch.Note("t", 500 * kS, 500 * kS, kS));
  EXPECT_TRUE(watch.Note("t", 400 * kS, 500 * kS, 10 * kS));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
