// The replay_bridge program from its command line, against the fixture's
// master: it replays a record file, publishes "/clock" and its node states,
// and exits 0 once the replay has played out.
#include <dirent.h>
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "common/record_file_writer.h"
#include "common/shared_mem_ipc.h"
#include "groundwork/file_system.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/replay_log.h"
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
  // By value: the spinner thread may still deliver a message after the test
  // body's locals are gone (it stops in TearDown).
  options.initByFullCallbackType<const ClockEvent&>("/clock", 1000, [this, node](const ClockEvent& event) {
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
  const auto pid = static_cast<std::uint32_t>(bridge.pid());
  state_ = nh_->subscribe<State>("/node_state", 100, [this, pid](const State::ConstPtr& msg) {
    if (msg->pid != pid) return;
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(msg->status);
  });

  const auto status = bridge.WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << ros_testing::ReadFile(dir_.File("bridge.log"));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << ros_testing::ReadFile(dir_.File("bridge.log"));
  // Its last states may still be on their way to this process's spinner.
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return !states_.empty() && states_.back() == State::STOPPED;
      },
      kBound);

  // The clock takes the entries' times; once the play is out it steps 1 ns
  // past the last, which tells a node holding that time open (a vehicle
  // report whose cycle may go on) that nothing more comes at it.
  const std::uint64_t end = kT0 + 2 * kSec + 1;
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        return !clocks_.empty() && clocks_.back() == end;
      },
      kBound);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(clocks_.empty()) << ros_testing::ReadFile(dir_.File("bridge.log"));
  for (const std::uint64_t stamp : clocks_) {
    EXPECT_TRUE(stamp == kT0 || stamp == kT0 + kSec || stamp == kT0 + 2 * kSec || stamp == end) << stamp;
  }
  EXPECT_EQ(clocks_.back(), end);
  ASSERT_GE(states_.size(), 2u);
  EXPECT_EQ(states_[states_.size() - 2], State::STOPPING);
  EXPECT_EQ(states_.back(), State::STOPPED);
}

// A recording of `count` entries of 8 bytes, 10 ms apart from kT0, each
// carrying its own index, on `topic`; its replay configuration.
std::string WriteIndexedReplay(orvanta::testing::TempDir& dir, const std::string& topic, std::uint64_t count) {
  const std::string rec = dir.File("indexed.rec");
  {
    sensor::RecordFileWriteHandler writer(rec);
    EXPECT_TRUE(writer.is_open());
    EXPECT_EQ(writer.AddTopic(topic, 8), AD_STATUS_SUCCESS);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint8_t payload[8];
      std::memcpy(payload, &i, sizeof(i));
      sensor::RawData raw{payload, sizeof(payload), kT0 + i * 10000000ull};
      EXPECT_EQ(writer.AppendEntry(topic, &raw), AD_STATUS_SUCCESS);
    }
  }
  return dir.Write("indexed.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");
}

std::vector<std::string> BridgeArgs(const std::string& node, const std::string& config, const std::string& rate) {
  return {"__name:=" + node,
          "_input_config:=" + config,
          "_start:=0",
          "_duration:=0",
          "_sleep_offset_ns:=200000",
          "_base_path:=",
          "_sender_buffer_size:=10",
          "_sim_time_rate:=200",
          "_pause:=false",
          "_rate:=" + rate,
          "_autostart:=false",
          "_run_with_keyboard_control:=false",
          "_rosbag:=",
          "_topic:=",
          "_time_field_smooth:=false"};
}

// A node in replay mode, as far as the bridge sees it: it reads its channel
// from the start and follows "/clock"; data it takes before it holds a clock
// is lost to it (it cannot stamp or schedule it). Before, the bridge played
// at once, and the first entries went by before "/clock" reached anyone (at
// rate 5 the first 1.3 s of a recording): now it waits for its listeners and
// its clock stands at the first entry's time before that entry goes out. The
// test's subscription, connected before the replay moved, sees that time
// first; when a clock message reaches it depends on the machine's load, so
// what it judges is the order in which the bridge sends, not arrival times.
TEST_F(ReplayBridgeProgramTest, ARateFiveReplayLosesNothingToStartUp) {
  const std::string topic = Token() + "_radar";
  constexpr std::uint64_t kCount = 200;  // 2 s of recording, 0.4 s at rate 5
  const std::string config = WriteIndexedReplay(dir_, topic, kCount);

  std::atomic<std::uint64_t> first_clock{0};
  const std::string node = "/" + Token() + "_start";
  using ClockEvent = ros::MessageEvent<rosgraph_msgs::Clock const>;
  ros::SubscribeOptions options;
  options.initByFullCallbackType<const ClockEvent&>("/clock", 1000, [&first_clock, node](const ClockEvent& event) {
    std::uint64_t none = 0;
    if (event.getPublisherName() == node) first_clock.compare_exchange_strong(none, event.getMessage()->clock.toNSec());
  });
  clock_ = nh_->subscribe(options);

  sensor::SharedMemIPC reader(topic, 8, false);
  ASSERT_TRUE(reader.is_ready());
  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::uint64_t> indices;
  std::thread taker([&] {
    while (reading.load()) {
      std::uint8_t buffer[8];
      std::uint64_t stamp = 0;
      if (reader.timed_get(buffer, sizeof(buffer), &stamp, 100) != 8) continue;
      std::uint64_t index = 0;
      std::memcpy(&index, buffer, sizeof(index));
      indices.push_back(index);
      taken.fetch_add(1);
    }
  });

  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, BridgeArgs(node.substr(1), config, "5.0"),
                                   dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  // A reader slower than the replay's rate (a loaded machine) loses entries
  // in the middle; the bridge counts each one.
  const std::uint64_t lost = ros_testing::ReplayEntriesLost(log, topic);
  // The last entry is written as the bridge ends; the reader takes it.
  WaitFor([&] { return taken.load() + lost >= kCount; }, kBound);
  reading.store(false);
  taker.join();
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
  // The gate promises every listener, or a WARN naming who is missing: a
  // machine loaded far beyond its cores may keep a subscriber from
  // connecting within the bridge's wait. Only a subscriber the gate waited
  // for is promised the first clock.
  const bool all_listeners = log.find("every channel has its reader and") != std::string::npos;
  const std::size_t gave_up = log.find("the replay starts without all its listeners");
  ASSERT_TRUE(all_listeners || gave_up != std::string::npos) << log;
  const std::string warn = all_listeners ? std::string() : log.substr(gave_up, log.find('\n', gave_up) - gave_up);
  if (!all_listeners) {
    EXPECT_NE(warn.find("every channel has its reader"), std::string::npos) << "the reader was attached\n" << log;
    EXPECT_TRUE(warn.find(" of ") != std::string::npos && warn.find("not connected: /") != std::string::npos)
        << "the gate names the /clock subscribers it did not wait for\n"
        << log;
  }
  const bool test_node_missed = warn.find(ros::this_node::getName()) != std::string::npos;
  if (!test_node_missed) {
    EXPECT_EQ(first_clock.load(), kT0) << "the first clock the subscriber got is not the first entry's time\n" << log;
  }
  EXPECT_EQ(indices.size() + lost, kCount) << "entries taken and entries the bridge counted as lost\n" << log;
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()) &&
              std::adjacent_find(indices.begin(), indices.end()) == indices.end())
      << "each entry once, in order\n"
      << log;
}

// A reader that never takes a frame: the bridge cannot feed its channel at
// the rate asked and says so, with the count of what did not reach it
// (before: nothing was said). The first frame goes into the empty slot; the
// rest cannot.
TEST_F(ReplayBridgeProgramTest, SaysWhatAReaderThatDoesNotKeepUpLost) {
  const std::string topic = Token() + "_lidar";
  constexpr std::uint64_t kCount = 60;
  const std::string config = WriteIndexedReplay(dir_, topic, kCount);
  const std::string node = "/" + Token() + "_slow";
  clock_ = nh_->subscribe<rosgraph_msgs::Clock>(
      "/clock", 10,
      boost::function<void(const rosgraph_msgs::Clock::ConstPtr&)>([](const rosgraph_msgs::Clock::ConstPtr&) {}));
  sensor::SharedMemIPC reader(topic, 8, false);
  ASSERT_TRUE(reader.is_ready());

  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, BridgeArgs(node.substr(1), config, "5.0"),
                                   dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(status.has_value()) << log;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
  EXPECT_NE(log.find("channel " + topic + ": 59 of 60 replayed entries did not reach it"), std::string::npos) << log;
  EXPECT_NE(log.find("its reader did not keep up with the replay's rate"), std::string::npos) << log;
}

// A reader that takes a frame every 0.3 s (a node at 3 % of the rate) beside
// one that keeps up, on two channels of one replay whose entries are all
// distinct. Before, the slow reader set the pace of the whole replay: its 3
// s took 90 s, each wait for it shorter than the write timeout. Now it holds
// the replay only within its bound and is then no longer waited for, said
// once, naming it: the replay ends long before that reader could have taken
// half of its entries, and on each channel what its reader took plus what
// the bridge counted as lost is every entry, each taken once, in order.
TEST_F(ReplayBridgeProgramTest, ASlowReaderCostsOnlyItsOwnEntriesAndIsNamedOnce) {
  const std::string slow = Token() + "_slowlidar";
  const std::string fast = Token() + "_fastradar";
  constexpr std::uint64_t kCount = 300;  // per channel, 10 ms apart: 3 s
  const std::string rec = dir_.File("two.rec");
  {
    sensor::RecordFileWriteHandler writer(rec);
    ASSERT_TRUE(writer.is_open());
    ASSERT_EQ(writer.AddTopic(fast, 8), AD_STATUS_SUCCESS);
    ASSERT_EQ(writer.AddTopic(slow, 8), AD_STATUS_SUCCESS);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      std::uint8_t payload[8];
      std::memcpy(payload, &i, sizeof(i));
      sensor::RawData first{payload, sizeof(payload), kT0 + i * 10000000ull};
      ASSERT_EQ(writer.AppendEntry(fast, &first), AD_STATUS_SUCCESS);
      sensor::RawData second{payload, sizeof(payload), kT0 + i * 10000000ull + 5000000ull};
      ASSERT_EQ(writer.AppendEntry(slow, &second), AD_STATUS_SUCCESS);
    }
  }
  const std::string config =
      dir_.Write("two.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");
  clock_ = nh_->subscribe<rosgraph_msgs::Clock>(
      "/clock", 10,
      boost::function<void(const rosgraph_msgs::Clock::ConstPtr&)>([](const rosgraph_msgs::Clock::ConstPtr&) {}));

  struct Reader {
    std::unique_ptr<sensor::SharedMemIPC> channel;
    std::vector<std::uint64_t> indices;  // the reader's thread only, until joined
    std::atomic<std::uint64_t> taken{0};
  };
  Reader readers[2];
  readers[0].channel = std::make_unique<sensor::SharedMemIPC>(fast, 8, false);
  readers[1].channel = std::make_unique<sensor::SharedMemIPC>(slow, 8, false);
  ASSERT_TRUE(readers[0].channel->is_ready() && readers[1].channel->is_ready());
  std::atomic<bool> reading{true};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      Reader& reader = readers[r];
      while (reading.load()) {
        std::uint8_t buffer[8];
        std::uint64_t stamp = 0;
        if (reader.channel->timed_get(buffer, sizeof(buffer), &stamp, 100) != 8) continue;
        std::uint64_t index = 0;
        std::memcpy(&index, buffer, sizeof(index));
        reader.indices.push_back(index);
        reader.taken.fetch_add(1);
        if (r == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    });
  }

  const std::string node = "/" + Token() + "_paced";
  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, BridgeArgs(node.substr(1), config, "1.0"),
                                   dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  const std::uint64_t slow_taken_at_end = readers[1].taken.load();
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  const std::uint64_t lost[2] = {ros_testing::ReplayEntriesLost(log, fast), ros_testing::ReplayEntriesLost(log, slow)};
  // The last frame of each channel is written as the bridge ends.
  for (int r = 0; r < 2; ++r) WaitFor([&] { return readers[r].taken.load() + lost[r] >= kCount; }, kBound);
  reading.store(false);
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(status.has_value()) << "the replay followed its slowest reader\n" << log;
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log;
  EXPECT_LT(slow_taken_at_end, kCount / 2) << log;
  for (int r = 0; r < 2; ++r) {
    const std::vector<std::uint64_t>& indices = readers[r].indices;
    EXPECT_EQ(indices.size() + lost[r], kCount) << (r == 0 ? fast : slow) << "\n" << log;
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()) &&
                std::adjacent_find(indices.begin(), indices.end()) == indices.end())
        << "each entry once, in order\n"
        << log;
  }
  EXPECT_GT(lost[1], 0u) << log;
  const std::string named = "channel " + slow + ": ";
  std::size_t said = 0;
  for (std::size_t at = log.find(named); at != std::string::npos; at = log.find(named, at + 1)) {
    const std::size_t end = log.find('\n', at);
    if (log.substr(at, end - at).find("is no longer waited for") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 1u) << log;
}

// Record files with damaged entries or stamps: the bridge ends by itself
// within the hang guard, with a non-zero status exactly when the replay
// stopped on a damaged file, saying where; "/clock" never goes back.
struct HostileFileCase {
  const char* name;
  std::vector<std::uint64_t> stamps;  ///< entries of 8 bytes
  bool damaged_tail;                  ///< then an entry declaring 2^31 bytes, of which 2 follow
  const char* log_text;               ///< the log must hold it (after the file's path, for damage)
};
void PrintTo(const HostileFileCase& c, std::ostream* os) { *os << c.name; }

class ReplayBridgeHostileFileTest : public ReplayBridgeProgramTest,
                                    public ::testing::WithParamInterface<HostileFileCase> {};

TEST_P(ReplayBridgeHostileFileTest, EndsWithAStatusThatSaysWhetherTheReplayWasWhole) {
  const HostileFileCase& c = GetParam();
  const std::string topic = Token() + "_radar";
  const std::string rec = dir_.File("radar.rec");
  {
    sensor::RecordFileWriteHandler writer(rec);
    ASSERT_TRUE(writer.is_open());
    ASSERT_EQ(writer.AddTopic(topic, 8), AD_STATUS_SUCCESS);
    std::uint8_t payload[8] = {};
    for (std::uint64_t stamp : c.stamps) {
      sensor::RawData raw{payload, sizeof(payload), stamp};
      ASSERT_EQ(writer.AppendEntry(topic, &raw), AD_STATUS_SUCCESS);
    }
  }
  std::string where;
  if (c.damaged_tail) {
    std::ofstream out(rec, std::ios::binary | std::ios::app);
    where = " is damaged at byte " + std::to_string(static_cast<long long>(out.tellp()));
    const std::uint8_t tail[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 'x', 'y'};  // id 1, stamp 0, 2^31 bytes
    out.write(reinterpret_cast<const char*>(tail), sizeof(tail));
  }
  const std::string config =
      dir_.Write("replay.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");

  const std::string node = "/" + Token() + "_bridge";
  using ClockEvent = ros::MessageEvent<rosgraph_msgs::Clock const>;
  ros::SubscribeOptions options;
  // By value: the spinner thread may still deliver a message after the test
  // body's locals are gone (it stops in TearDown).
  options.initByFullCallbackType<const ClockEvent&>("/clock", 1000, [this, node](const ClockEvent& event) {
    if (event.getPublisherName() != node) return;
    std::lock_guard<std::mutex> lock(mutex_);
    clocks_.push_back(event.getMessage()->clock.toNSec());
  });
  clock_ = nh_->subscribe(options);

  ros_testing::ChildProcess bridge(
      ORVANTA_REPLAY_BRIDGE,
      {"__name:=" + node.substr(1), "_input_config:=" + config, "_start:=0", "_duration:=0", "_sleep_offset_ns:=200000",
       "_base_path:=", "_sender_buffer_size:=10", "_sim_time_rate:=200", "_pause:=false", "_rate:=1.0",
       "_autostart:=false", "_run_with_keyboard_control:=false", "_rosbag:=", "_topic:=", "_time_field_smooth:=false"},
      dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(status.has_value()) << log;
  ASSERT_TRUE(WIFEXITED(*status)) << log;
  if (c.damaged_tail) {
    EXPECT_NE(WEXITSTATUS(*status), 0) << log;
    EXPECT_NE(log.find(rec + where + ": " + c.log_text), std::string::npos) << log;
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
    EXPECT_NE(log.find(c.log_text), std::string::npos) << log;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 1; i < clocks_.size(); ++i) EXPECT_GE(clocks_[i], clocks_[i - 1]) << "the clock went back";
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplayBridgeHostileFileTest,
    ::testing::Values(
        HostileFileCase{"DamagedEntry",
                        {kT0, kT0 + kSec},
                        true,
                        "entry payload of 2147483648 bytes runs past the end of the file (2 bytes left)"},
        // Before: a 100.3 s wait for the last entry, where 0.3 s was due.
        HostileFileCase{"StampGoesFarBack", {kT0, kT0 - 100 * kSec, kT0 + 300000000}, false, "receive stop key"},
        HostileFileCase{"ThirtyOneYearsAhead", {kT0, kT0 + 31ull * 365 * 86400 * kSec}, false, "not waited out"},
        // Before: "Time is out of dual 32-bit range" ended the program (134).
        HostileFileCase{"StampBeyondRosTime", {kT0, 0xFFFFFFFFFFFFFF00ull}, false, "is beyond what a ROS time holds"}),
    [](const ::testing::TestParamInfo<HostileFileCase>& info) { return std::string(info.param.name); });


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

// An input configuration that is no configuration file stops the start at
// once, naming the file. Before: /dev/zero was read without end (gigabytes,
// deaf to SIGTERM) and a folder ended the program with an uncaught exception.
struct BadInputConfigCase {
  const char* name;
  const char* reason;  // part of the log line
};

void PrintTo(const BadInputConfigCase& c, std::ostream* os) { *os << c.name; }

class ReplayBridgeBadInputConfigTest : public ReplayBridgeProgramTest,
                                       public ::testing::WithParamInterface<BadInputConfigCase> {
 protected:
  std::string PathOf(const std::string& name) {
    if (name == "Device") return "/dev/zero";
    if (name == "Folder") {
      const std::string folder = dir_.File("folder.json");
      ::mkdir(folder.c_str(), 0700);
      return folder;
    }
    // A sparse file over the limit of a configuration file.
    const std::string big = dir_.File("big.json");
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) {
      (void)::ftruncate(fd, static_cast<off_t>(common::utils::FileSystem::kMaxConfigFileBytes) + 1);
      ::close(fd);
    }
    return big;
  }
};

std::vector<std::string> BridgeArgs(const std::string& node, const std::string& config) {
  return {"__name:=" + node, "_input_config:=" + config, "_start:=0", "_duration:=0", "_sleep_offset_ns:=200000",
          "_base_path:=", "_sender_buffer_size:=10", "_sim_time_rate:=200", "_pause:=false", "_rate:=1.0",
          "_autostart:=true", "_run_with_keyboard_control:=false", "_rosbag:=", "_topic:=",
          "_time_field_smooth:=false"};
}

TEST_P(ReplayBridgeBadInputConfigTest, IsRefusedNamingTheFile) {
  const std::string node = Token() + "_bad_config";
  const std::string config = PathOf(GetParam().name);
  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, BridgeArgs(node, config), dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << "still running: " << ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(WIFEXITED(*status)) << ros_testing::ReadFile(dir_.File("bridge.log"));
  EXPECT_NE(WEXITSTATUS(*status), 0);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  EXPECT_NE(log.find(config + " " + GetParam().reason), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplayBridgeBadInputConfigTest,
                         ::testing::Values(BadInputConfigCase{"Device", "is a device"},
                                           BadInputConfigCase{"Folder", "is a directory"},
                                           BadInputConfigCase{"TooLong", "is longer than"}),
                         [](const ::testing::TestParamInfo<BadInputConfigCase>& info) {
                           return std::string(info.param.name);
                         });

// Camera inputs the bridge cannot replay whole: it ends by itself with a
// failure that names the file and what is wrong with it. Before, a video
// that was a pipe held the start beyond SIGTERM, a device went through the
// decoders' own tries first, and a stamp file that began with a header line
// replayed nothing and ended with 0.
struct BadVideoInputCase {
  const char* name;
  const char* said;  ///< follows the file's path in the log
};
void PrintTo(const BadVideoInputCase& c, std::ostream* os) { *os << c.name; }

class ReplayBridgeBadVideoInputTest : public ReplayBridgeProgramTest,
                                      public ::testing::WithParamInterface<BadVideoInputCase> {};

TEST_P(ReplayBridgeBadVideoInputTest, EndsWithAFailureNamingTheFile) {
  const std::string name = GetParam().name;
  const std::string stamps = dir_.File("ts.txt");
  std::ofstream(stamps) << (name == "HeaderLine" ? "frame, stamp\n" : "") << "0, " << kT0 << "\n1, " << kT0 + kSec / 10
                        << "\n";
  std::string video;
  std::string file = stamps;
  if (name == "VideoPipe") {
    video = file = dir_.File("cam0.avi");
    ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);
  } else if (name == "VideoDevice") {
    video = file = "/dev/zero";
  }
  const std::string videos = video.empty() ? "[]" : "[{\"camera_idx\": \"0\", \"filepath\": \"" + video + "\"}]";
  const std::string config = dir_.Write(
      "replay.json", "{\"input_config\": {\"inputs\": [{\"type\": \"VIDEO\", \"port\": \"" + Token() +
                         "\", \"timestamp\": \"" + stamps + "\", \"videos\": " + videos + "}]}}");
  // Not paused at the start: the replay plays out by itself.
  std::vector<std::string> args = BridgeArgs(Token() + "_video", config);
  std::replace(args.begin(), args.end(), std::string("_autostart:=true"), std::string("_autostart:=false"));
  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, args, dir_.File("bridge.log"));
  const auto status = bridge.WaitExit(kBound);
  const std::string log = ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(status.has_value()) << "still running: " << log;
  ASSERT_TRUE(WIFEXITED(*status)) << log;
  EXPECT_NE(WEXITSTATUS(*status), 0) << log;
  EXPECT_NE(log.find(file + GetParam().said), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ReplayBridgeBadVideoInputTest,
    ::testing::Values(BadVideoInputCase{"VideoPipe", " is a pipe, not a regular file"},
                      BadVideoInputCase{"VideoDevice", " is a device, not a regular file"},
                      BadVideoInputCase{"HeaderLine",
                                        " is damaged at line 1: it holds no stamp (\"frame, stamp\") and more lines "
                                        "follow"}),
    [](const ::testing::TestParamInfo<BadVideoInputCase>& info) { return std::string(info.param.name); });

// A pipe whose writer never writes: SIGTERM ends the read and the program.
TEST_F(ReplayBridgeProgramTest, SigtermEndsTheReadOfASilentPipe) {
  const std::string node = Token() + "_pipe";
  const std::string fifo = dir_.File("config.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR);  // a writer that stays silent
  ASSERT_GE(writer, 0);
  ros_testing::ChildProcess bridge(ORVANTA_REPLAY_BRIDGE, BridgeArgs(node, fifo), dir_.File("bridge.log"));
  // Sent once the node is initialising (it reads the configuration then),
  // and again until it ends. Before, the read of the pipe restarted after
  // every signal and never ended.
  const bool read_begun = WaitFor(
      [&] {
        return ros_testing::ReadFile(dir_.File("bridge.log")).find("initialisation start") != std::string::npos;
      },
      kBound);
  ASSERT_TRUE(read_begun) << ros_testing::ReadFile(dir_.File("bridge.log"));
  std::optional<int> status;
  for (int i = 0; i < 60 && !status; ++i) {
    bridge.Signal(SIGTERM);
    status = bridge.WaitExit(1.0);
  }
  ::close(writer);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end it: " << ros_testing::ReadFile(dir_.File("bridge.log"));
  ASSERT_TRUE(WIFEXITED(*status));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
