// The replay bridge with the test as its host: the bridge's life cycle runs
// on a thread of the test while an AsyncSpinner serves the callbacks, a real
// record file is replayed, and keys are typed through a pseudo-terminal that
// stands in for standard input.
#include "playbridge/rec_replayer_wrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <rosgraph_msgs/Clock.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <mutex>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "bag_testing.h"
#include "common/record_file_writer.h"
#include "groundwork/testing/process_stop.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/node_main.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using bag_testing::kSec;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
// A base stamp far from zero, in nanoseconds: 1.7e18, which fits a signed 64-bit integer as well.
constexpr std::uint64_t kT0 = 1700000000 * kSec;
constexpr std::uint64_t kHour = 3600 * kSec;

/// An hour of entries 4 s apart: gaps the replay paces (a longer one is not
/// waited out), so the replay runs far longer than any of these tests.
std::vector<std::uint64_t> LongRecording() {
  std::vector<std::uint64_t> stamps;
  // Both ends are included, so an hour in steps of 4 s gives 3600 / 4 + 1 = 901 entries.
  for (std::uint64_t t = kT0; t <= kT0 + kHour; t += 4 * kSec) stamps.push_back(t);
  return stamps;
}

// Every /dev/shm entry this test process makes carries this token.
std::string ShmToken() { return "pbtest" + std::to_string(::getpid()); }

// Removes the shared-memory entries whose names contain this process's token. Names are gathered
// first and unlinked after the directory is closed, so the listing does not change while it is
// being walked. A directory that cannot be opened is passed over, as this is cleanup and not a
// check.
void RemoveShm() {
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(ShmToken()) != std::string::npos) names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) ::unlink(("/dev/shm/" + name).c_str());
}

// Collects the "/clock" of one node (tests running in parallel share the
// master and the topic) and the node states of one process.
class Listener {
 public:
  // The callbacks run on the spinner's threads while the test thread reads, so both lists are
  // guarded by the mutex and handed out as copies. The callbacks hold a pointer to this object,
  // which must therefore stay in place as long as the subscriptions live.
  Listener(ros::NodeHandle& nh, std::string publisher, std::uint32_t pid)
      : publisher_(std::move(publisher)), pid_(pid) {
    using ClockEvent = ros::MessageEvent<rosgraph_msgs::Clock const>;
    ros::SubscribeOptions options;
    // Subscribes with the message event instead of the bare message, because the event also tells
    // the publisher's name, by which clocks of other nodes are dropped.
    options.initByFullCallbackType<const ClockEvent&>("/clock", 1000, [this](const ClockEvent& event) {
      if (event.getPublisherName() != publisher_) return;
      std::lock_guard<std::mutex> lock(mutex_);
      clocks_.push_back(event.getMessage()->clock.toNSec());
    });
    clock_ = nh.subscribe(options);
    state_ = nh.subscribe("/node_state", 100, &Listener::OnState, this);
  }

  std::vector<std::uint64_t> Clocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clocks_;
  }
  std::size_t ClockCount() { return Clocks().size(); }
  std::vector<std::uint8_t> States() {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  bool ClockConnected() const { return clock_.getNumPublishers() > 0; }

 private:
  void OnState(const State::ConstPtr& msg) {
    // Node states of other processes arrive on the same topic; pid and name together pick out the
    // bridge under test.
    if (msg->pid != pid_ || msg->name != "rec_replayer") return;
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(msg->status);
  }

  std::string publisher_;
  std::uint32_t pid_;
  std::mutex mutex_;
  std::vector<std::uint64_t> clocks_;
  std::vector<std::uint8_t> states_;
  // Declared after the mutex and the lists, so the subscriptions are destroyed before the data
  // their callbacks write to.
  ros::Subscriber clock_;
  ros::Subscriber state_;
};

// Hosts one bridge per test: its own parameter namespace, a listener on its output, a spinner for
// callbacks and, where asked for, a pseudo-terminal as standard input. A test sets the parameters,
// makes the wrapper, calls onInit and then runs it either directly or through RunInBackground.
class RecReplayerWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("rec_replayer_wrapper_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    // Parameters stay on the master between runs: a namespace of our own.
    private_nh_ = std::make_unique<ros::NodeHandle>("/" + ShmToken() + "_bridge");
    topic_ = ShmToken() + "_lidar";
    // The bridge lives in this process, so its clock carries this node's name and its states this
    // pid.
    listener_ = std::make_unique<Listener>(*nh_, ros::this_node::getName(), static_cast<std::uint32_t>(::getpid()));
    spinner_ = std::make_unique<ros::AsyncSpinner>(2);
    spinner_->start();
    // Puts a full set of defaults on the master, so a test that needs no change can go straight to
    // MakeWrapper.
    SetParams({});
  }
  void TearDown() override {
    // The future is still valid when a failed assertion left the test before FinishRunning. The
    // run uses wrapper_, so it has to end before the wrapper is destroyed.
    if (running_.valid()) {
      RequestStop();
      ASSERT_EQ(running_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    wrapper_.reset();
    // Callbacks stop before the listener they write into goes away.
    if (spinner_) spinner_->stop();
    listener_.reset();
    // An empty name resolves to the handle's own namespace, so this deletes the whole parameter
    // tree of the test at once.
    private_nh_->deleteParam("");
    private_nh_.reset();
    nh_.reset();
    ros::shutdown();
    // Comes after the wrapper is gone, so that nothing of the bridge is still using the entries.
    RemoveShm();
    if (pty_master_ >= 0) ::close(pty_master_);
  }

  // A record file with one entry at each stamp and its replay configuration.
  std::string WriteReplay(const std::vector<std::uint64_t>& stamps) {
    const std::string rec = dir_.File("lidar.rec");
    sensor::RecordFileWriteHandler writer(rec);
    EXPECT_TRUE(writer.is_open());
    EXPECT_EQ(writer.AddTopic(topic_, 16), AD_STATUS_SUCCESS);
    std::uint8_t payload[16] = {1, 2, 3};
    for (const std::uint64_t stamp : stamps) {
      sensor::RawData raw{payload, sizeof(payload), stamp};
      EXPECT_EQ(writer.AppendEntry(topic_, &raw), AD_STATUS_SUCCESS);
    }
    // Closed before the configuration is handed out, so the bridge opens a finished file.
    writer.close();
    return dir_.Write("replay.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");
  }

  // Every parameter with a default; `changes` overrides values by name.
  void SetParams(const std::map<std::string, XmlRpc::XmlRpcValue>& changes) {
    // The default input_config names a file that is not written, so a test that wants a replay has
    // to override it with the result of WriteReplay. The optional wait_for_readers is left out and
    // takes its table default, false.
    std::map<std::string, XmlRpc::XmlRpcValue> params{
        {"input_config", XmlRpc::XmlRpcValue(dir_.File("missing.json"))},
        {"start", XmlRpc::XmlRpcValue(0)},
        {"duration", XmlRpc::XmlRpcValue(0)},
        {"sleep_offset_ns", XmlRpc::XmlRpcValue(200000)},
        {"base_path", XmlRpc::XmlRpcValue(std::string())},
        {"sender_buffer_size", XmlRpc::XmlRpcValue(10)},
        {"sim_time_rate", XmlRpc::XmlRpcValue(200)},
        {"pause", XmlRpc::XmlRpcValue(false)},
        {"rate", XmlRpc::XmlRpcValue(1.0)},
        {"autostart", XmlRpc::XmlRpcValue(false)},
        {"run_with_keyboard_control", XmlRpc::XmlRpcValue(false)},
        {"rosbag", XmlRpc::XmlRpcValue(std::string())},
        {"topic", XmlRpc::XmlRpcValue(std::string())},
        {"time_field_smooth", XmlRpc::XmlRpcValue(false)},
    };
    // Each call starts again from the defaults, so overrides of an earlier call do not carry over.
    // All changes for one test belong in a single call.
    for (const auto& [name, value] : changes) params[name] = value;
    for (auto& [name, value] : params) private_nh_->setParam(name, value);
  }

  RecReplayerWrapper& MakeWrapper() {
    wrapper_ = std::make_unique<RecReplayerWrapper>(*nh_, *private_nh_);
    return *wrapper_;
  }

  // onRunning on a thread of its own, as the host's main thread would.
  void RunInBackground() {
    // The launch policy is stated because the default one may defer the call until the future is
    // asked for, and the replay would then not run beside the test.
    running_ = std::async(std::launch::async, [this] { return wrapper_->onRunning(); });
  }
  // Asks the run to stop and returns what onRunning returned. Taking the result makes the future
  // invalid, which tells TearDown that no run is left.
  bool FinishRunning() {
    RequestStop();
    EXPECT_EQ(running_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return running_.get();
  }

  // A pseudo-terminal whose slave becomes standard input.
  void UseTerminalAsStdin() {
    int slave = -1;
    ASSERT_EQ(::openpty(&pty_master_, &slave, nullptr, nullptr, nullptr), 0);
    // Descriptor 0 now refers to the slave side, so the extra descriptor can be closed. The master
    // side stays open for Type and is closed in TearDown.
    ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);
    ::close(slave);
  }
  // TerminalKeys switches canonical mode off while it holds the terminal, so the tests read a
  // change to false as the sign that keyboard control has begun.
  bool TerminalCanonical() {
    termios mode{};
    EXPECT_EQ(::tcgetattr(STDIN_FILENO, &mode), 0);
    return (mode.c_lflag & ICANON) != 0;
  }
  int PendingInput() {
    // Starts at -1 so that a failed ioctl is not mistaken for an empty input queue.
    int pending = -1;
    ::ioctl(STDIN_FILENO, FIONREAD, &pending);
    return pending;
  }
  // Requires the whole string to go out in one write, because a partial one would leave a case
  // with fewer keys than it expects.
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(pty_master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  orvanta::testing::TempDir dir_{"rec_replayer_wrapper"};
  std::string topic_;
  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<ros::NodeHandle> private_nh_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::unique_ptr<RecReplayerWrapper> wrapper_;
  // Declared after wrapper_ and so destroyed before it. The destructor of a future from std::async
  // waits for its thread, which still uses the wrapper.
  std::future<bool> running_;
  int pty_master_ = -1;
};

// ------------------------------------------------------------ parameters

class MissingParameterTest : public RecReplayerWrapperTest, public ::testing::WithParamInterface<const char*> {};

// Takes one parameter off the master and expects onInit to fail before anything is built: the
// status stays at STARTING, the clock period at 0, and the bridge counts as stopped since it has
// no replayer.
TEST_P(MissingParameterTest, InitFailsAndCreatesNothing) {
  private_nh_->deleteParam(GetParam());
  RecReplayerWrapper& wrapper = MakeWrapper();
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.nodeStatus(), State::STARTING);
  EXPECT_EQ(wrapper.clock_period_ns(), 0) << "nothing is set up after a missing parameter";
  EXPECT_TRUE(wrapper.IsStopped()) << "no replayer";
}

// These are the Required rows of the parameter table. A new required parameter needs a name here
// and a default in SetParams; wait_for_readers is absent because it may be missing.
INSTANTIATE_TEST_SUITE_P(Names, MissingParameterTest,
                         ::testing::Values("input_config", "start", "duration", "sleep_offset_ns", "base_path",
                                           "sender_buffer_size", "sim_time_rate", "pause", "rate", "autostart",
                                           "run_with_keyboard_control", "rosbag", "topic", "time_field_smooth"));

// The clock period is 1 s divided by this rate, so 0 has to be turned down by the range of 1 to
// 1000 Hz before the division.
TEST_F(RecReplayerWrapperTest, NonPositiveClockRateFailsInit) {
  SetParams({{"sim_time_rate", XmlRpc::XmlRpcValue(0)}});
  EXPECT_FALSE(MakeWrapper().onInit());
}

TEST_F(RecReplayerWrapperTest, TwoHundredHertzGivesAFiveMillisecondClockPeriod) {
  SetParams({{"input_config", XmlRpc::XmlRpcValue(WriteReplay({kT0}))}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit());
  // 1,000,000,000 ns / 200 = 5,000,000 ns.
  EXPECT_EQ(wrapper.clock_period_ns(), 5000000);
  EXPECT_TRUE(wrapper.onExit());
}

// ---------------------------------------------------------- start failures

struct StartFailureCase {
  // Becomes part of the gtest name through the generator below, so it is limited to letters and
  // digits here.
  const char* name;
  bool with_bad_bag;
};
void PrintTo(const StartFailureCase& c, std::ostream* out) { *out << c.name; }

class StartFailureTest : public RecReplayerWrapperTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, ReplayerThatCannotStartFailsRunning) {
  // Both cases keep the default configuration, whose file does not exist; this one adds a bag that
  // cannot be opened either. The bag replayer only logs that when it is built and returns the
  // error from Start.
  if (GetParam().with_bad_bag) SetParams({{"rosbag", XmlRpc::XmlRpcValue(dir_.File("missing.bag"))}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit()) << "a replayer that fails to set up is found out when it starts";
  EXPECT_FALSE(wrapper.onRunning()) << "a failed start is not reported as success";
  EXPECT_EQ(wrapper.nodeStatus(), State::STARTING);
  // Exit has to work after a failed start as well and still bring the status to STOPPED.
  EXPECT_TRUE(wrapper.onExit());
  EXPECT_EQ(wrapper.nodeStatus(), State::STOPPED);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest,
                         ::testing::Values(StartFailureCase{"NoBags", false}, StartFailureCase{"BadBag", true}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

// ------------------------------------------------------------------ clock

TEST_F(RecReplayerWrapperTest, ClockIsSilentBeforeTheFirstEntryAndWhilePausedAndFollowsEntriesAfterResume) {
  // Comes before the run, because keyboard control takes whatever descriptor 0 is at that time.
  UseTerminalAsStdin();
  const bool canonical_before = TerminalCanonical();
  SetParams({{"input_config", XmlRpc::XmlRpcValue(WriteReplay(LongRecording()))},
             {"pause", XmlRpc::XmlRpcValue(true)},
             {"rate", XmlRpc::XmlRpcValue(0.1)},  // the second entry is 40 s away
             {"run_with_keyboard_control", XmlRpc::XmlRpcValue(true)}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit());
  // Without a connection the silence checked below would prove nothing, since clocks sent before
  // it would simply be lost.
  ASSERT_TRUE(WaitFor([&] { return listener_->ClockConnected(); }, kBound));
  EXPECT_TRUE(wrapper.paused());

  // Nothing may arrive however long these waits take, so they cannot fail on
  // a slow machine; they only give a wrong clock the chance to show.
  ros::WallDuration(0.3).sleep();
  EXPECT_EQ(listener_->ClockCount(), 0u) << "before the first entry";
  RunInBackground();
  ASSERT_TRUE(WaitFor([&] { return !TerminalCanonical(); }, kBound)) << "keyboard control takes the terminal";
  ros::WallDuration(0.3).sleep();
  EXPECT_EQ(listener_->ClockCount(), 0u) << "while paused";

  Type(" ");
  ASSERT_TRUE(WaitFor([&] { return listener_->ClockCount() > 0; }, kBound));
  EXPECT_FALSE(wrapper.paused());
  // The list is copied as soon as a first clock has arrived. The next entry is 4 s on, which takes
  // 40 s at rate 0.1, so the stamps seen here still belong to the first entry.
  for (const std::uint64_t stamp : listener_->Clocks()) EXPECT_EQ(stamp, kT0) << "the first entry's stamp";

  // The run has to end before the mode is compared, as the terminal is given back when keyboard
  // control finishes.
  EXPECT_TRUE(FinishRunning());
  EXPECT_EQ(TerminalCanonical(), canonical_before) << "the terminal's mode is restored";
  EXPECT_TRUE(wrapper.onExit());
}

TEST_F(RecReplayerWrapperTest, SmoothingAdvancesTheClockInClockPeriodsAcrossAGap) {
  SetParams({{"input_config", XmlRpc::XmlRpcValue(WriteReplay(LongRecording()))},
             {"time_field_smooth", XmlRpc::XmlRpcValue(true)}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit());
  RunInBackground();
  // Without time-only entries the clock would stay at the first entry for
  // 4 s.
  ASSERT_TRUE(WaitFor(
      [&] {
        // One copy serves both tests, so the list cannot change between asking whether it is empty
        // and reading its last element.
        const auto clocks = listener_->Clocks();
        return !clocks.empty() && clocks.back() > kT0;
      },
      kBound));
  // Smoothed stamps lie on whole clock periods after the first entry: 5,000,000 and 10,000,000 ns
  // leave no remainder, while 12,000,000 would leave 2,000,000 and fail.
  for (const std::uint64_t stamp : listener_->Clocks()) {
    EXPECT_EQ((stamp - kT0) % 5000000u, 0u) << stamp - kT0 << " ns after the first entry";
  }
  EXPECT_TRUE(FinishRunning());
  EXPECT_TRUE(wrapper.onExit());
}

// ------------------------------------------------------------------- keys

struct KeyCase {
  const char* name;
  // Goes through the bridge's parameter check, so it has to lie between 0.1 and 100.
  double initial_rate;
  bool initially_paused;
  std::string keys;
  double rate;  // expected afterwards
  bool paused;
};
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeyboardTest : public RecReplayerWrapperTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyboardTest, KeysChangeRateAndPause) {
  const KeyCase& c = GetParam();
  UseTerminalAsStdin();
  SetParams({{"input_config", XmlRpc::XmlRpcValue(WriteReplay(LongRecording()))},
             {"rate", XmlRpc::XmlRpcValue(c.initial_rate)},
             {"pause", XmlRpc::XmlRpcValue(c.initially_paused)},
             {"run_with_keyboard_control", XmlRpc::XmlRpcValue(true)}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit());
  RunInBackground();
  // Typing waits for this because a terminal in canonical mode holds keys back until a line is
  // complete.
  ASSERT_TRUE(WaitFor([&] { return !TerminalCanonical(); }, kBound));

  // All keys go in one write: one terminal event must deliver all of them.
  Type(c.keys);
  // Where the keys are expected to change nothing, rate and pause match from the start, and the
  // empty input queue is what makes the test wait until they were read.
  ASSERT_TRUE(WaitFor(
      [&] {
        return PendingInput() == 0 && wrapper.paused() == c.paused && std::fabs(wrapper.rate() - c.rate) < 1e-9;
      },
      kBound))
      << "rate " << wrapper.rate() << ", paused " << wrapper.paused() << ", pending " << PendingInput();
  EXPECT_TRUE(FinishRunning());
  // Checked again once the run is over: keys may have been taken from the queue above but not yet
  // acted on, and a late change would show here. The tolerance covers the rounding of repeated 0.1
  // steps.
  EXPECT_NEAR(wrapper.rate(), c.rate, 1e-9);
  EXPECT_EQ(wrapper.paused(), c.paused);
  EXPECT_TRUE(wrapper.onExit());
}

// The step bounds are tested before each step in double arithmetic: from 1.0
// forty steps stay just below 5.0, so a forty-first is taken; nine steps
// down reach about 0.1.
const double kFastest = [] {
  // Repeats the additions one by one so that the number of steps comes out as in the bridge. The
  // result is about 5.1, one step past the bound, not 5.0.
  double r = 1.0;
  while (r < 5.0) r += 0.1;
  return r;
}();
const double kSlowest = [] {
  // The loop's limit lies half a step above 0.1, so rounding cannot add or drop a step: about 0.2
  // is still lowered, about 0.1 ends it.
  double r = 1.0;
  while (r > 0.15) r -= 0.1;
  return r;
}();

// Fifty 'w' and twenty 's' are more than the 41 and 9 steps needed to reach the bounds, so the
// surplus keys must have no effect. A start at 10.0 lies above the upper key bound: 'w' is ignored
// there, while 's' still lowers the rate to 9.9. The sum in SeveralKeysAtOnce comes to 1.2.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyboardTest,
    ::testing::Values(KeyCase{"WSpeedsUp", 1.0, false, "w", 1.1, false},
                      KeyCase{"SSlowsDown", 1.0, false, "s", 0.9, false},
                      KeyCase{"SeveralKeysAtOnce", 1.0, false, "wwws", 1.0 + 0.1 + 0.1 + 0.1 - 0.1, false},
                      KeyCase{"AResets", 1.0, false, "wwa", 1.0, false},
                      KeyCase{"DResets", 2.0, false, "d", 1.0, false},
                      KeyCase{"FastestStop", 1.0, false, std::string(50, 'w'), kFastest, false},
                      KeyCase{"SlowestStop", 1.0, false, std::string(20, 's'), kSlowest, false},
                      KeyCase{"SpacePauses", 1.0, false, " ", 1.0, true},
                      KeyCase{"SpaceTwiceResumes", 1.0, false, "  ", 1.0, false},
                      KeyCase{"WAndSWhilePausedChangeNothing", 1.3, true, "wwss", 1.3, true},
                      KeyCase{"ResetWhilePaused", 2.0, true, "a", 1.0, true},
                      KeyCase{"AboveFiveOnlySlowsDown", 10.0, false, "w", 10.0, false},
                      KeyCase{"AboveFiveSlowsDown", 10.0, false, "ws", 9.9, false},
                      KeyCase{"OtherKeysIgnored", 1.0, false, "xq\n1", 1.0, false}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// ------------------------------------------------------------- with bags

TEST_F(RecReplayerWrapperTest, BagsPlayInStepWithTheReplayAndStatesAreReported) {
  const std::string bag = dir_.File("side.bag");
  const std::string a = bag_testing::UniqueTopic("side");
  // The replay covers 100 ms, so the first three messages fall within it. The fourth is stamped an
  // hour later, a time the replay does not reach, and must stay unpublished.
  bag_testing::WriteBag(bag, {{a, kT0, "at first entry"},
                              {a, kT0 + 50000000, "between"},
                              {a, kT0 + 100000000, "at last entry"},
                              {a, kT0 + kHour, "after the replay"}});
  SetParams({{"input_config", XmlRpc::XmlRpcValue(WriteReplay({kT0, kT0 + 100000000}))},
             {"rosbag", XmlRpc::XmlRpcValue(bag)},
             {"topic", XmlRpc::XmlRpcValue(a)}});
  RecReplayerWrapper& wrapper = MakeWrapper();
  ASSERT_TRUE(wrapper.onInit());
  bag_testing::Collector collector;
  collector.Subscribe(*nh_, a);
  // The messages are not latched, so any published before the subscription is connected would be
  // missing from the result.
  ASSERT_TRUE(WaitFor([&] { return collector.Publishers(0) > 0; }, kBound));

  // Without keyboard control onRunning returns once the replay played out.
  EXPECT_TRUE(wrapper.onRunning());
  EXPECT_EQ(wrapper.nodeStatus(), State::RUNNING);
  EXPECT_TRUE(wrapper.IsStopped());
  // Delivery runs over the network layer and may lag behind the end of the replay, so the test
  // waits for the three expected messages.
  ASSERT_TRUE(WaitFor([&] { return collector.Count() >= 3; }, kBound));
  EXPECT_TRUE(wrapper.onExit());
  // Compared after onExit, and as a whole list: this checks the order and also that the late
  // fourth message did not slip through while stopping.
  EXPECT_EQ(collector.Data(), (std::vector<std::string>{"at first entry", "between", "at last entry"}));

  // The first STARTING may go out before this process's subscription to its
  // own publisher is connected; the last two cannot.
  ASSERT_TRUE(WaitFor([&] { return listener_->States().size() >= 2 && listener_->States().back() == State::STOPPED; },
                      kBound));
  const auto states = listener_->States();
  // The index is valid because the wait above required at least two states. onExit reports
  // STOPPING first and STOPPED once it is done.
  EXPECT_EQ(states[states.size() - 2], State::STOPPING);
  EXPECT_EQ(states.back(), State::STOPPED);
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
