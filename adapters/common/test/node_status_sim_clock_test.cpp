// The node-state heartbeat of a node that runs on a replay clock: it must go
// on while that clock stands still (a paused or played-out replay), or the
// monitor takes a running node for stopped. Runs against a master of its
// own, since it switches /use_sim_time on for every node started after it.
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <signal.h>

#include <mutex>
#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using ros_testing::ChildProcess;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only

class NodeStatusSimClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("node_status_sim_clock_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    // This process read /use_sim_time at its start; the nodes started below
    // read it true and take their time from /clock only.
    ros::param::set("/use_sim_time", true);
    state_subscriber_ = nh_->subscribe("/node_state", 100, &NodeStatusSimClockTest::OnState, this);
    clock_publisher_ = nh_->advertise<rosgraph_msgs::Clock>("/clock", 1, /*latch=*/true);
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
  }
  void TearDown() override {
    if (spinner_) spinner_->stop();
    state_subscriber_.shutdown();
    clock_publisher_.shutdown();
    nh_.reset();
    ros::shutdown();
  }

  std::size_t RunningFrom(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : states_) n += s.pid == pid && s.status == State::RUNNING;
    return n;
  }

  void OnState(const State::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(*msg);
  }

  std::unique_ptr<ros::NodeHandle> nh_;
  ros::Subscriber state_subscriber_;
  ros::Publisher clock_publisher_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::mutex mutex_;
  std::vector<State> states_;
};

TEST_F(NodeStatusSimClockTest, HeartbeatGoesOnWhileTheReplayClockStandsStill) {
  // One clock message and no other: the replay clock stands at 100 s.
  rosgraph_msgs::Clock clock;
  clock.clock = ros::Time(100, 0);
  clock_publisher_.publish(clock);

  ChildProcess probe(ORVANTA_STATUS_PROBE_NODE, {"__name:=probe_sim_clock"});
  ASSERT_GT(probe.pid(), 0);
  const auto pid = static_cast<std::uint32_t>(probe.pid());
  // The probe sends RUNNING only through its heartbeat timer.
  EXPECT_TRUE(WaitFor([&] { return RunningFrom(pid) >= 3; }, kBound)) << RunningFrom(pid) << " RUNNING states";

  ASSERT_TRUE(probe.Signal(SIGINT));
  ASSERT_TRUE(probe.WaitExit(kBound).has_value());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
