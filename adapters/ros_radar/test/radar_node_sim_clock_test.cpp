// radar_bridge in replay mode on a replay clock that the test drives, against
// a master of its own (it switches /use_sim_time on): a node (re)started into
// a replay reads object lists before its first clock message. Those lists are
// dropped with one warning, never published stamped 0; once the clock is
// known, each list is stamped with the recorded time of its frames, the
// replay clock's time when they were replayed, also before the node's clock
// has moved into a new pass of the replay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>

#include "devhub/testing/shm.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"
#include "ros_common/testing/topic_collector.h"
#include "x08_replay_feed.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
constexpr const char* kClockUnknownLine = "the node's clock (/clock) is not known yet";

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// radar_bridge `node_name` in replay mode with one Continental X08 radar of
// the test's own, on the test's replay clock (/use_sim_time), its node states
// and lists collected. The clock is not published until the test sets it.
class RadarOnTestClock {
 public:
  RadarOnTestClock(const std::string& node_name, const std::string& folder)
      : node_name(node_name), log(folder + "/node.log") {
    radar_testing::SetX08ReplayParams(node_name, frame_id, folder);
    ros::param::set("/use_sim_time", true);  // for the node started below
    spinner.start();
  }

  /// Starts the node, waits until it reports RUNNING (the node-state
  /// heartbeat runs on the wall clock, known or not), then opens the radar's
  /// channel.
  ::testing::AssertionResult Start() {
    node.emplace(ORVANTA_RADAR_BRIDGE, std::vector<std::string>{"__name:=" + node_name}, log);
    ::testing::AssertionResult running = radar_testing::StartedAndRunning(*node, states, log, kBound);
    if (!running) return running;
    feed.emplace(frame_id);
    if (!feed->ready()) return ::testing::AssertionFailure() << "the channel of " << frame_id << " is not ready";
    return ::testing::AssertionSuccess();
  }

  const std::string node_name;
  // The node publishes a radar's lists on the topic of its frame id without
  // "_frame".
  const std::string radar = testing::UniqueName("radar");
  const std::string frame_id = radar + "_frame";
  const std::string topic = "/sensor/radar/" + radar;
  const std::string log;
  ros::NodeHandle nh;
  ros_testing::TestClock clock{nh};
  ros_testing::Collector<ad_monitor_msgs::NodeStateInfo> states{nh, "/node_state"};
  ros_testing::Collector<ad_sensor_msgs::RadarConti> lists{nh, topic};
  ros::AsyncSpinner spinner{1};
  std::optional<ros_testing::ChildProcess> node;
  std::optional<radar_testing::X08CycleFeed> feed;
};

// The fixture removes the test's channel (named for this process) however
// the test ends, and fails a test that left one behind.
class RadarNodeSimClockTest : public testing::ShmTest {};

TEST_F(RadarNodeSimClockTest, ListsReadBeforeTheClockIsKnownAreDroppedThenListsFollowTheClock) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_sim_clock_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_sim_clock_test");
  {
    // Not published yet: the node starts before its clock is known.
    RadarOnTestClock radar("radar_clock_" + std::to_string(::getpid()), dir.path());
    ASSERT_TRUE(radar.Start());
    auto& clock = radar.clock;
    auto& lists = radar.lists;
    auto& node = *radar.node;
    auto& feed = *radar.feed;
    const std::string& frame_id = radar.frame_id;
    const std::string& log = radar.log;

    // Cycles before the clock is known, recorded before its first time: the
    // node says once that it drops them; a node that stamped them would
    // publish them now.
    const ros::Time start(1000, 0);
    ros::Time recorded = start - ros::Duration(1.0);
    const ros::Time first_recorded = recorded;
    const ros::Duration recorded_step(0.001);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (lists.Count() > 0 || ros_testing::ReadFile(log).find(kClockUnknownLine) != std::string::npos) return true;
          feed.WriteCycleAt((recorded += recorded_step).toNSec());
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    {
      const auto early = lists.All();
      ASSERT_TRUE(early.empty()) << early.size() << " list(s) published before the node's clock was known, the first "
                                 << "stamped " << early.front().header.stamp;
    }
    // More cycles while the clock is still unknown: still nothing, no second warning.
    for (int i = 0; i < 5; ++i) feed.WriteCycleAt((recorded += recorded_step).toNSec());

    // The clock is set and runs (10 ms per step) while cycles recorded at its
    // times go on, until a list stamped well after its start arrives.
    const ros::Time later = start + ros::Duration(0.5);
    const ros::Duration step(ros_testing::TestClock::kTickSeconds);
    clock.Set(start);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& l : lists.All()) {
            if (l.header.stamp >= later) return true;
          }
          clock.Set(clock.now() + step);
          feed.WriteCycleAt(clock.now().toNSec());
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    const ros::Time end = clock.now();

    // A stop is served while the clock stands still.
    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    radar.spinner.stop();

    const auto all = lists.All();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ros::Time stamp = all[i].header.stamp;
      ASSERT_FALSE(stamp.isZero()) << "list " << i << " stamped 0";
      // On the replay's time, not the wall clock (which reads far beyond it):
      // the first may be the cycle recorded before the clock was known.
      ASSERT_GE(stamp, first_recorded) << "list " << i;
      ASSERT_LE(stamp, end) << "list " << i << " not stamped on the node's clock";
      if (i > 0) {
        ASSERT_LE(all[i - 1].header.stamp, stamp) << "list " << i << " stamped before the one before it";
      }
      EXPECT_EQ(all[i].header.frame_id, frame_id);
      for (const auto& o : all[i].object_list) EXPECT_EQ(o.track_id, 5);
    }
    EXPECT_EQ(Occurrences(ros_testing::ReadFile(log), kClockUnknownLine), 1u) << ros_testing::ReadFile(log);
  }
  ros::shutdown();
}

// A fast replay played again: the first cycles of the new pass are read
// while the node's clock still reads the end of the pass before (its next
// clock message has not come). Each list carries the time its cycle was
// recorded at, in its own pass, and no two lists share a stamp.
TEST_F(RadarNodeSimClockTest, ListsAtTheStartOfAPassCarryTheirOwnTimesNotTheClockOfThePassBefore) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_new_pass_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_new_pass_test");
  {
    RadarOnTestClock radar("radar_pass_" + std::to_string(::getpid()), dir.path());
    ASSERT_TRUE(radar.Start());
    auto& clock = radar.clock;
    auto& lists = radar.lists;
    auto& node = *radar.node;
    auto& feed = *radar.feed;
    const std::string& log = radar.log;

    // The end of a pass: the clock stands at its last time, cycles of it
    // come until the node publishes.
    const ros::Time pass_end(1003, 0);
    const ros::Duration cycle(0.05);
    clock.Set(pass_end);
    ros::Time cycle_at = pass_end - ros::Duration(0.5);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (lists.Count() > 0) return true;
          if (cycle_at < pass_end) {
            feed.WriteCycleAt(cycle_at.toNSec());
            cycle_at += cycle;
          }
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);

    // The next pass starts at the recording's first time; the clock still
    // reads the end of the pass before. One cycle at a time, each until a
    // list came for it.
    const ros::Time pass_start(1000, 0);
    const std::size_t before_pass = lists.Count();
    std::vector<ros::Time> recorded;
    for (int k = 0; k < 8; ++k) {
      recorded.push_back(pass_start + ros::Duration(cycle.toSec() * k));
      const std::size_t before = lists.Count();
      feed.WriteCycleAt(recorded.back().toNSec());
      ASSERT_TRUE(WaitFor([&] { return lists.Count() > before; }, kBound)) << ros_testing::ReadFile(log);
    }

    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    radar.spinner.stop();

    // The lists since the new pass began (the first may still be cycles of
    // the pass before, on their way) carry the new pass's recorded times, in
    // order.
    const auto all = lists.All();
    std::size_t i = before_pass;
    while (i < all.size() && all[i].header.stamp >= pass_end - ros::Duration(1.0) && all[i].header.stamp < pass_end) {
      ++i;
    }
    std::vector<ros::Time> seen;
    for (; i < all.size(); ++i) seen.push_back(all[i].header.stamp);
    std::string shown;
    for (const auto& t : seen) shown += " " + std::to_string(t.toSec());
    ASSERT_EQ(seen.size(), recorded.size()) << "stamps:" << shown;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k], recorded[k]) << "list " << k << " of the new pass, recorded at " << recorded[k];
    }
  }
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
