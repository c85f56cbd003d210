// The replay_bridge program from its command line, against the fixture's
// master: it replays a record file, publishes "/clock" and its node states,
// and exits 0 once the replay has played out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "common/record_file_writer.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
constexpr std::uint64_t kSec = 1000000000ull;
constexpr std::uint64_t kT0 = 1700000000 * kSec;

class ReplayBridgeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("replay_bridge_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
  }
  void TearDown() override {
    if (spinner_) spinner_->stop();
    clock_.shutdown();
    state_.shutdown();
    nh_.reset();
    ros::shutdown();
    RemoveShm();
  }

  static std::string Token() { return "pbprog" + std::to_string(::getpid()); }
  static void RemoveShm() {
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.find(Token()) != std::string::npos) names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) ::unlink(("/dev/shm/" + name).c_str());
  }

  orvanta::testing::TempDir dir_{"replay_bridge"};
  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  ros::Subscriber clock_;
  ros::Subscriber state_;
  std::mutex mutex_;
  std::vector<std::uint64_t> clocks_;
  std::vector<std::uint8_t> states_;
};

TEST_F(ReplayBridgeProgramTest, ReplaysAndExitsWhenThePlayIsOut) {
  const std::string topic = Token() + "_radar";
  const std::string rec = dir_.File("radar.rec");
  {
    sensor::RecordFileWriteHandler writer(rec);
    ASSERT_TRUE(writer.is_open());
    ASSERT_EQ(writer.AddTopic(topic, 8), AD_STATUS_SUCCESS);
    std::uint8_t payload[8] = {};
    // Two seconds of replay give the subscription time to connect.
    for (std::uint64_t stamp : {kT0, kT0 + kSec, kT0 + 2 * kSec}) {
      sensor::RawData raw{payload, sizeof(payload), stamp};
      ASSERT_EQ(writer.AppendEntry(topic, &raw), AD_STATUS_SUCCESS);
    }
  }
  const std::string config =
      dir_.Write("replay.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");

  const std::string node = "/" + Token() + "_bridge";
  using ClockEvent = ros::MessageEvent<rosgraph_msgs::Clock const>;
  ros::SubscribeOptions options;
  options.initByFullCallbackType<const ClockEvent&>("/clock", 1000, [&](const ClockEvent& event) {
    if (event.getPublisherName() != node) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clocks_.push_back(event.getMessage()->clock.toNSec());
  });
  clock_ = nh_->subscribe(options);

  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE,
                                   {"__name:=" + node.substr(1), "_input_config:=" + config, "_start:=0",
                                    "_duration:=0", "_sleep_offset_ns:=200000", "_base_path:=",
                                    "_sender_buffer_size:=10", "_sim_time_rate:=200", "_pause:=false",
                                    "_rate:=1.0", "_autostart:=false", "_run_with_keyboard_control:=false",
                                    "_rosbag:=", "_topic:=", "_time_field_smooth:=false"},
                                   dir_.File("bridge.log"));
  state_ = nh_->subscribe<State>("/node_state", 100, [&](const State::ConstPtr& msg) {
    if (msg->pid != static_cast<std::uint32_t>(bridge.pid())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(msg->status);
  });

  const auto status = bridge.WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << ros_testing::ReadFile(dir_.File("bridge.log"));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ros_testing::ReadFile(dir_.File("bridge.log"));

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(clocks_.empty()) << ros_testing::ReadFile(dir_.File("bridge.log"));
  for (const std::uint64_t stamp : clocks_) {
    EXPECT_TRUE(stamp == kT0 || stamp == kT0 + kSec || stamp == kT0 + 2 * kSec) << stamp;
  }
  ASSERT_GE(states_.size(), 2u);
  EXPECT_EQ(states_[states_.size() - 2], State::STOPPING);
  EXPECT_EQ(states_.back(), State::STOPPED);
}

// A duration of -5 played the whole file before; now the start stops with a
// line naming the parameter, and nothing is replayed.
TEST_F(ReplayBridgeProgramTest, ANegativeDurationStopsTheStartNamingIt) {
  const std::string node = Token() + "_negative";
  ros_testing::ChildProcess bridge(
      ORVANTA_REPLAY_BRIDGE,
      {"__name:=" + node, "_input_config:=" + dir_.File("none.json"), "_start:=0", "_duration:=-5",
       "_sleep_offset_ns:=200000", "_base_path:=", "_sender_buffer_size:=10", "_sim_time_rate:=200", "_pause:=false",
       "_rate:=1.0", "_autostart:=false", "_run_with_keyboard_control:=false",
       "_rosbag:=", "_topic:=", "_time_field_smooth:=false"},
      dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  EXPECT_NE(log.find("parameter /" + node + "/duration = -5 is out of range: must be 0 or more"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
