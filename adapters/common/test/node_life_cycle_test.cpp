// A node program on the shared node pattern against a real ROS master on
// loopback: its node states as a subscriber sees them, its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

std::uint64_t WallNs() {
  const ros::WallTime now = ros::WallTime::now();
  return static_cast<std::uint64_t>(now.sec) * 1000000000ull + now.nsec;
}

// Collects every node state published on "/node_state".
class NodeStateCollector {
 public:
  explicit NodeStateCollector(ros::NodeHandle& nh)
      : subscriber_(nh.subscribe("/node_state", 100, &NodeStateCollector::OnState, this)) {}

  // The statuses received from one process, in order of arrival.
  std::vector<State> From(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<State> out;
    for (const auto& s : states_) {
      if (s.pid == pid) out.push_back(s);
    }
    return out;
  }

  std::size_t CountFrom(std::uint32_t pid, std::uint8_t status) {
    std::size_t n = 0;
    for (const auto& s : From(pid)) n += s.status == status;
    return n;
  }

 private:
  void OnState(const State::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(*msg);
  }

  std::mutex mutex_;
  std::vector<State> states_;
  ros::Subscriber subscriber_;
};

class NodeLifeCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("node_life_cycle_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    collector_ = std::make_unique<NodeStateCollector>(*nh_);
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
  }
  void TearDown() override {
    if (spinner_) spinner_->stop();
    collector_.reset();
    nh_.reset();
    ros::shutdown();
  }

  // A probe node under a name of its own: tests share the master.
  std::unique_ptr<ChildProcess> StartProbe(const std::string& name, std::vector<std::string> args = {}) {
    args.push_back("__name:=" + name);
    return std::make_unique<ChildProcess>(ORVANTA_STATUS_PROBE_NODE, args);
  }

  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<NodeStateCollector> collector_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
};

TEST_F(NodeLifeCycleTest, RunningNodeReportsOnceASecondWithItsPidAndWallTime) {
  const std::uint64_t started = WallNs();
  auto probe = StartProbe("probe_running");
  ASSERT_GT(probe->pid(), 0);
  const auto pid = static_cast<std::uint32_t>(probe->pid());
  ASSERT_TRUE(WaitFor([&] { return collector_->CountFrom(pid, State::RUNNING) >= 4; }, kBound));
  // Taken before the time it is judged by: the probe reports on meanwhile.
  const auto states = collector_->From(pid);
  const std::uint64_t received = WallNs();

  std::vector<State> running;
  for (const auto& s : states) {
    if (s.status == State::RUNNING) running.push_back(s);
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ(running[i].name, "probe");
    EXPECT_FALSE(running[i].is_nodelet);
    EXPECT_TRUE(running[i].header.stamp.isZero());
    EXPECT_TRUE(running[i].header.frame_id.empty());
    EXPECT_TRUE(running[i].ext_data.empty());
    EXPECT_GE(running[i].wall_time_ns, started);
    EXPECT_LE(running[i].wall_time_ns, received);
    if (i > 0) {
      EXPECT_GT(running[i].wall_time_ns, running[i - 1].wall_time_ns);
    }
  }
  // A 1 s timer may catch up on a late tick, but four ticks never fit in
  // less than two periods.
  EXPECT_GE(running[3].wall_time_ns - running[0].wall_time_ns, 2000000000ull - 50000000ull);

  ASSERT_TRUE(probe->Signal(SIGINT));
  ASSERT_TRUE(probe->WaitExit(kBound).has_value());
}

TEST_F(NodeLifeCycleTest, FailingInitMakesMainReturnMinusOne) {
  auto probe = StartProbe("probe_failing", {"_fail_init:=true"});
  ASSERT_GT(probe->pid(), 0);
  const auto status = probe->WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  // The node never ran: no timer, no RUNNING.
  EXPECT_EQ(collector_->CountFrom(static_cast<std::uint32_t>(probe->pid()), State::RUNNING), 0u);
}

// The last states of a node stopped by a signal reach a subscriber: the node
// sends them before ROS shuts down.
class NodeStopSignalTest : public NodeLifeCycleTest, public ::testing::WithParamInterface<int> {};

TEST_P(NodeStopSignalTest, StopSignalEndsTheNodeWithStoppingThenStopped) {
  const int signo = GetParam();
  auto probe = StartProbe(signo == SIGINT ? "probe_sigint" : "probe_sigterm");
  ASSERT_GT(probe->pid(), 0);
  const auto pid = static_cast<std::uint32_t>(probe->pid());
  ASSERT_TRUE(WaitFor([&] { return collector_->CountFrom(pid, State::RUNNING) >= 1; }, kBound));

  ASSERT_TRUE(probe->Signal(signo));
  const auto status = probe->WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  ASSERT_TRUE(WaitFor([&] { return collector_->CountFrom(pid, State::STOPPED) >= 1; }, kBound));
  const auto states = collector_->From(pid);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[states.size() - 2].status, State::STOPPING);
  EXPECT_EQ(states.back().status, State::STOPPED);
  for (std::size_t i = 0; i + 2 < states.size(); ++i) EXPECT_EQ(states[i].status, State::RUNNING);
}

INSTANTIATE_TEST_SUITE_P(Signals, NodeStopSignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGINT ? std::string("Sigint") : std::string("Sigterm");
                         });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
