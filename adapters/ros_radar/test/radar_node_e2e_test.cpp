// radar_bridge run for real against the fixture's ROS master, in replay mode:
// Continental X08 frames written into the radar's shared-memory channel come
// out as RadarConti messages on the radar's topic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>

#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/topic_collector.h"
#include "x08_replay_feed.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using ros_testing::ChildProcess;
using ros_testing::Collector;
using ros_testing::WaitFor;

// Starts the bridge as a child process and follows it from start-up through published lists to a
// clean exit. Parameters are set and both collectors subscribed before the child starts, so its
// first states and lists can be caught. The spinner's thread receives messages while the test
// thread waits.
constexpr double kBound = 60.0;  // hang guard only

TEST(RadarNodeTest, ReplayedX08CyclesArePublishedOnTheRadarsTopic) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_node_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_node_test");
  const std::string node_name = "radar_e2e_" + std::to_string(::getpid());
  const std::string frame_id = "e2e" + std::to_string(::getpid()) + "_frame";
  // The topic is the prefix plus the frame id without "_frame": pid 4321 gives frame e2e4321_frame
  // and topic /sensor/radar/e2e4321.
  const std::string topic = "/sensor/radar/e2e" + std::to_string(::getpid());
  radar_testing::SetX08ReplayParams(node_name, frame_id, dir.path());
  ros::NodeHandle nh;
  Collector<State> states(nh, "/node_state");
  Collector<ad_sensor_msgs::RadarConti> lists(nh, topic);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  const std::string log = dir.path() + "/node.log";
  {
    ChildProcess node(ORVANTA_RADAR_BRIDGE, {"__name:=" + node_name}, log);
    auto states_of_node = [&] { return radar_testing::StatesOf(states.All(), node.pid()); };
    ASSERT_TRUE(radar_testing::StartedAndRunning(node, states, log, kBound));

    {
      radar_testing::X08CycleFeed feed(frame_id);
      ASSERT_TRUE(feed.ready());
      // Each poll that finds no objects writes another cycle, so the test does not depend on when
      // the node begins reading.
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& l : lists.All()) {
          if (!l.object_list.empty()) return true;
        }
        feed.WriteCycle();
        return false;
      }, kBound)) << ros_testing::ReadFile(log);
    }
    for (const auto& l : lists.All()) {
      EXPECT_EQ(l.header.frame_id, frame_id);
      EXPECT_EQ(l.actual_time_ns, 0u);
      EXPECT_TRUE(l.cluster_list.empty());
      for (const auto& o : l.object_list) {
        EXPECT_EQ(o.track_id, 5);
        EXPECT_FALSE(o.quality_vaild);  // the feed's radar sends no quality messages
        EXPECT_FALSE(o.extend_vaild);
      }
    }

    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    // The exit code below is meaningful only after a normal exit, not a death by signal.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The last state message may arrive after the process has gone, so it is waited for.
    ASSERT_TRUE(WaitFor([&] { return !states_of_node().empty() && states_of_node().back() == State::STOPPED; },
                        kBound));
    const auto seen = states_of_node();
    // Also keeps the index size() - 2 below in range.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2], State::STOPPING);
  }
  spinner.stop();
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
