// radar_bridge in replay mode on a replay clock that the test drives, against
// a master of its own (it switches /use_sim_time on): a node (re)started into
// a replay reads object lists before its first clock message. Those lists are
// dropped with one warning, never published stamped 0; once the clock is
// known and runs, the lists are stamped on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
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

// The fixture removes the test's channel (named for this process) however
// the test ends, and fails a test that left one behind.
class RadarNodeSimClockTest : public testing::ShmTest {};

TEST_F(RadarNodeSimClockTest, ListsReadBeforeTheClockIsKnownAreDroppedThenListsFollowTheClock) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_sim_clock_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_sim_clock_test");
  const std::string node_name = "radar_clock_" + std::to_string(::getpid());
  // The node publishes a radar's lists on the topic of its frame id without
  // "_frame".
  const std::string radar = testing::UniqueName("radar");
  const std::string frame_id = radar + "_frame";
  const std::string topic = "/sensor/radar/" + radar;
  radar_testing::SetX08ReplayParams(node_name, frame_id, dir.path());
  ros::param::set("/use_sim_time", true);  // for the node started below
  {
    ros::NodeHandle nh;
    // Not published yet: the node starts before its clock is known.
    ros_testing::TestClock clock(nh);
    ros_testing::Collector<ad_monitor_msgs::NodeStateInfo> states(nh, "/node_state");
    ros_testing::Collector<ad_sensor_msgs::RadarConti> lists(nh, topic);
    ros::AsyncSpinner spinner(1);
    spinner.start();

    const std::string log = dir.path() + "/node.log";
    ros_testing::ChildProcess node(ORVANTA_RADAR_BRIDGE, {"__name:=" + node_name}, log);
    // The node-state heartbeat runs on the wall clock, known or not.
    ASSERT_TRUE(radar_testing::StartedAndRunning(node, states, log, kBound));

    radar_testing::X08CycleFeed feed(frame_id);
    ASSERT_TRUE(feed.ready());

    // Cycles before the clock is known: the node says once that it drops
    // them; a node that stamped them would publish them now.
    ASSERT_TRUE(WaitFor(
        [&] {
          if (lists.Count() > 0 || ros_testing::ReadFile(log).find(kClockUnknownLine) != std::string::npos) return true;
          feed.WriteCycle();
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
    for (int i = 0; i < 5; ++i) feed.WriteCycle();

    // The clock is set and runs (10 ms per step) while cycles go on, until a
    // list stamped well after its start arrives.
    const ros::Time start(1000, 0);
    const ros::Time later = start + ros::Duration(0.5);
    const ros::Duration step(ros_testing::TestClock::kTickSeconds);
    clock.Set(start);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& l : lists.All()) {
            if (l.header.stamp >= later) return true;
          }
          clock.Set(clock.now() + step);
          feed.WriteCycle();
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
    spinner.stop();

    const auto all = lists.All();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ros::Time stamp = all[i].header.stamp;
      ASSERT_FALSE(stamp.isZero()) << "list " << i << " stamped 0";
      // On the test's clock, not the wall clock (which reads far beyond it).
      ASSERT_GE(stamp, start) << "list " << i;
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

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
