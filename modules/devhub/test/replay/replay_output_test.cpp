// The output side of the replay: per-topic senders into shared-memory
// channels, the dispatcher's pacing (on a stand-in clock, so that every
// target is exact), pause and rate, and the replayer around them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "devhub/replayer/replayer.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/wait.h"
#include "groundwork/log.h"
#include "groundwork/testing/log_capture.h"
#include "replay_test_support.h"
#include "replayer/dispatcher.h"
#include "replayer/sender_wrapper.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::kBase;
using testing::kMs;
using testing::kSec;
using testing::LogCapture;
using testing::MakeNode;
using testing::ShmExists;
using testing::ShmSize;
using testing::UniqueName;

Any RecordAttr(const std::string& name, std::uint32_t entry_size, std::int32_t type = TOPIC_TYPE_RECORD) {
  RecTopicAttr attr;
  attr.type = static_cast<TopicType>(type);
  attr.name = name;
  attr.entry_size = entry_size;
  return Any(attr);
}

// ---- sender -------------------------------------------------------------------

class SenderWrapperTest : public testing::ShmTest {};

TEST_F(SenderWrapperTest, ARecordTopicCreatesItsChannelAndBothSemaphores) {
  const std::string name = UniqueName("lidar_top");
  {
    SenderWrapper sender(RecordAttr(name, 1500), 3);
    ASSERT_TRUE(sender.init_ok());
    EXPECT_EQ(sender.kind(), TOPIC_TYPE_RECORD);
    EXPECT_EQ(ShmSize(name), 1500 + 72);
    EXPECT_TRUE(ShmExists("sem." + name + "_sem"));
    EXPECT_TRUE(ShmExists("sem." + name + "_sem_empty"));
  }
  EXPECT_FALSE(ShmExists(name));  // the last user removes the channel
}

TEST_F(SenderWrapperTest, AFullQueueKeepsTheNewestNodes) {
  const std::string name = UniqueName("queue");
  SenderWrapper sender(RecordAttr(name, 16), 3);
  ASSERT_TRUE(sender.init_ok());
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(sender.SetData(MakeNode(name, i, 4)), 0);
  EXPECT_EQ(sender.queued(), 3u);
  SharedMemIPC reader(name, 16, false);
  ASSERT_TRUE(reader.is_ready());
  ASSERT_EQ(sender.Start(), 0);
  std::vector<std::uint64_t> stamps;
  std::uint8_t frame[16];
  for (int i = 0; i < 3; ++i) {
    std::uint64_t stamp = 0;
    ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
    stamps.push_back(stamp);
  }
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(sender.Stop(), 0);
  EXPECT_EQ(sender.Join(), 0);
  EXPECT_FALSE(sender.running());
}

TEST_F(SenderWrapperTest, FinishWritesWhatIsQueuedAndThenEnds) {
  const std::string name = UniqueName("finish");
  SenderWrapper sender(RecordAttr(name, 16), 10);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(sender.SetData(MakeNode(name, i, 4)), 0);
  SharedMemIPC reader(name, 16, false);
  ASSERT_TRUE(reader.is_ready());
  ASSERT_EQ(sender.Finish(), 0);
  ASSERT_EQ(sender.Start(), 0);
  std::uint8_t frame[16];
  for (std::uint64_t i = 1; i <= 3; ++i) {
    std::uint64_t stamp = 0;
    ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
    EXPECT_EQ(stamp, i);
  }
  EXPECT_TRUE(testing::WaitFor([&] { return !sender.running(); }));
  EXPECT_EQ(sender.Join(), 0);
}

// Lines of the capture that hold `fragment`.
std::vector<std::string> LinesWith(const LogCapture& capture, const std::string& fragment) {
  std::vector<std::string> lines;
  for (const auto& text : capture.Texts()) {
    if (text.find(fragment) != std::string::npos) lines.push_back(text);
  }
  return lines;
}

// Waiting for readers without bound: an absent reader is waited for again
// once it takes frames again.
TEST_F(SenderWrapperTest, AChannelWithoutReaderIsToldOnceAndNotWaitedForPerFrame) {
  LogCapture capture;
  const std::string name = UniqueName("unread");
  SenderWrapper sender(RecordAttr(name, 16), 10);
  ASSERT_TRUE(sender.init_ok());
  sender.set_reader_wait(ReaderWait::kUnbounded);
  // Frame 1 fills the free slot, frame 2 waits for the reader in vain, and
  // frames 3 and 4 are dropped without a wait.
  for (std::uint64_t i = 1; i <= 4; ++i) ASSERT_EQ(sender.SetData(MakeNode(name, i, 4)), 0);
  ASSERT_EQ(sender.Start(), 0);
  // Wait until frame 4 is dealt with, not just taken off the queue: a reader
  // that came while it was still on its way to the channel would get it.
  ASSERT_TRUE(testing::WaitFor([&] {
    const SenderCounts counts = sender.counts();
    return counts.written + counts.untaken == 4;
  }));
  ASSERT_TRUE(testing::WaitFor([&] { return LinesWith(capture, "] timeout").size() == 1; }));
  const auto told = LinesWith(capture, "no reader");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("channel " + name + ": no reader took a frame within 1000 ms"), std::string::npos)
      << told[0];

  // A reader comes: it takes the frame in the slot, and the next frame is
  // written (and waited for) again.
  SharedMemIPC reader(name, 16, false);
  ASSERT_TRUE(reader.is_ready());
  std::uint8_t frame[16];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  EXPECT_EQ(stamp, 1u);
  ASSERT_EQ(sender.SetData(MakeNode(name, 5, 4)), 0);
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  EXPECT_EQ(stamp, 5u);
  ASSERT_TRUE(testing::WaitFor([&] { return !LinesWith(capture, "a reader takes frames again").empty(); }));
  EXPECT_TRUE(capture.Contains("channel " + name + ": a reader takes frames again; 3 frames were dropped meanwhile"));
  EXPECT_EQ(LinesWith(capture, "] timeout").size(), 1u);
  EXPECT_EQ(LinesWith(capture, "no reader").size(), 1u);
  EXPECT_EQ(sender.Stop(), 0);
  EXPECT_EQ(sender.Join(), 0);
}

// By default a reader that went absent (stopped, restarted) is no longer
// waited for: the replay does not wait for it any more, but once it takes
// frames again it gets each one in turn, also a burst handed at once to a
// reader that takes a frame every 50 ms (before, only what found its slot
// free went in: a burst lost all but its first frame, for the rest of the
// replay).
TEST_F(SenderWrapperTest, AReaderNoLongerWaitedForGetsEveryFrameOnceItTakesThemAgain) {
  LogCapture capture;
  const std::string name = UniqueName("back");
  SenderWrapper sender(RecordAttr(name, 16), 20);
  ASSERT_TRUE(sender.init_ok());
  // Frame 1 fills the free slot, frame 2 waits for a reader in vain.
  for (std::uint64_t i = 1; i <= 2; ++i) ASSERT_EQ(sender.SetData(MakeNode(name, i, 4)), 0);
  ASSERT_EQ(sender.Start(), 0);
  ASSERT_TRUE(testing::WaitFor([&] {
    const SenderCounts counts = sender.counts();
    return counts.written + counts.untaken == 2;
  }));
  EXPECT_TRUE(sender.given_up());
  EXPECT_EQ(LinesWith(capture, "is no longer waited for").size(), 1u);

  SharedMemIPC reader(name, 16, false);
  ASSERT_TRUE(reader.is_ready());
  std::uint8_t frame[16];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  EXPECT_EQ(stamp, 1u);
  for (std::uint64_t i = 3; i <= 12; ++i) {
    bool held = false;
    ASSERT_EQ(sender.SetData(MakeNode(name, i, 4), &held), 0);
    EXPECT_FALSE(held) << "the replay waited for a reader no longer waited for";
  }
  for (std::uint64_t i = 3; i <= 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4) << "frame " << i;
    EXPECT_EQ(stamp, i);
  }
  const SenderCounts counts = sender.counts();
  EXPECT_EQ(counts.written, 11u);
  EXPECT_EQ(counts.untaken, 1u);
  EXPECT_EQ(sender.Stop(), 0);
  EXPECT_EQ(sender.Join(), 0);
}

// The end line gives the whole count also when nothing was lost after the
// last periodic line (before, it was left out then): two nodes pushed out of
// a queue of one are said while the thread runs and again as it ends.
TEST_F(SenderWrapperTest, TheEndLineComesAlsoWhenTheCountDidNotChangeSinceTheLastLine) {
  LogCapture capture;
  const std::string name = UniqueName("endline");
  SenderWrapper sender(RecordAttr(name, 16), 1);
  ASSERT_TRUE(sender.init_ok());
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_EQ(sender.SetData(MakeNode(name, i, 4)), 0);
  ASSERT_EQ(sender.Finish(), 0);
  ASSERT_EQ(sender.Start(), 0);  // node 3 goes into the free slot
  ASSERT_TRUE(testing::WaitFor([&] { return !sender.running(); }));
  EXPECT_EQ(sender.Join(), 0);
  const auto lines = LinesWith(capture, "channel " + name + ": 2 of 3 replayed entries did not reach it");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("did not reach it so far (2 pushed out"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("did not reach it (2 pushed out"), std::string::npos) << lines[1];
}

// A frame the camera channel refuses (not the size of its images) is lost,
// not written, and said as such.
TEST_F(SenderWrapperTest, AFrameTheCameraChannelRefusesIsCountedAsLost) {
  LogCapture capture;
  const std::string port = UniqueName("9");
  PortVideoTopicAttr attr;
  attr.name = port;
  attr.camera_names = {"front"};
  attr.image_configs = {ImageConfig(4, 4, 3)};
  SenderWrapper sender(Any(attr), 2);
  ASSERT_TRUE(sender.init_ok());
  ASSERT_EQ(sender.SetData(MakeNode(port, 1, 4)), 0);  // 4 bytes, not 8 + 48
  ASSERT_EQ(sender.Finish(), 0);
  ASSERT_EQ(sender.Start(), 0);
  ASSERT_TRUE(testing::WaitFor([&] { return !sender.running(); }));
  EXPECT_EQ(sender.Join(), 0);
  const SenderCounts counts = sender.counts();
  EXPECT_EQ(counts.handed, 1u);
  EXPECT_EQ(counts.written, 0u);
  EXPECT_EQ(counts.refused, 1u);
  EXPECT_EQ(counts.lost(), 1u);
  EXPECT_TRUE(capture.Contains("1 of 1 replayed entries did not reach it (0 pushed out of the full queue of 2, 0 not "
                               "taken by its reader in time, 1 refused by the channel)"));
}

TEST_F(SenderWrapperTest, CapacityZeroDropsEverything) {
  const std::string name = UniqueName("zero");
  SenderWrapper sender(RecordAttr(name, 16), 0);
  ASSERT_EQ(sender.SetData(MakeNode(name, 1, 4)), 0);
  EXPECT_EQ(sender.queued(), 0u);
}

TEST_F(SenderWrapperTest, AVideoPortCreatesItsCameraChannel) {
  const std::string port = UniqueName("8");
  PortVideoTopicAttr attr;
  attr.name = port;
  attr.camera_names = {"front", "rear"};
  attr.image_configs = {ImageConfig(48, 64, 3), ImageConfig(16, 32, 3)};
  {
    SenderWrapper sender(Any(attr), 2);
    ASSERT_TRUE(sender.init_ok());
    EXPECT_EQ(sender.kind(), TOPIC_TYPE_VIDEO);
    EXPECT_TRUE(ShmExists("virtual_camera_" + port));
  }
  EXPECT_FALSE(ShmExists("virtual_camera_" + port));
}

TEST_F(SenderWrapperTest, AnUnknownTypeHasNoChannelAndRefusesEverything) {
  const std::string name = UniqueName("type2");
  SenderWrapper sender(RecordAttr(name, 16, 2), 3);
  EXPECT_FALSE(sender.init_ok());
  EXPECT_FALSE(ShmExists(name));
  EXPECT_EQ(sender.SetData(MakeNode(name, 1)), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(sender.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(sender.Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(sender.Join(), AD_STATUS_INTERNAL_ERROR);
  SenderWrapper empty(Any(), 3);
  EXPECT_FALSE(empty.init_ok());
}

// ---- pacing arithmetic ---------------------------------------------------------

TEST(PacingScheduleTest, TargetsAccumulateRecordedGapsDividedByTheRateOfEachNode) {
  PacingSchedule schedule;
  const std::uint64_t now = 5000;
  EXPECT_EQ(schedule.Next(kBase, now, 2.0), now);  // the first node anchors
  EXPECT_EQ(schedule.Next(kBase + 100 * kMs, now + 999999999, 2.0), now + 50 * kMs);  // the clock does not move it
  EXPECT_EQ(schedule.Next(kBase + 200 * kMs, 0, 0.5), now + 250 * kMs);  // a new rate scales only later gaps
  EXPECT_EQ(schedule.Next(kBase + 150 * kMs, 0, 1.0), now + 250 * kMs);  // a stamp going back adds nothing
  // ... and the interval after it runs from the latest stamp, not from it.
  EXPECT_EQ(schedule.Next(kBase + 250 * kMs, 0, 1.0), now + 300 * kMs);
  schedule.Reset();
  EXPECT_EQ(schedule.Next(kBase + 900 * kMs, 77, 1.0), 77u);  // re-anchored after a pause
}

// How far behind the clock the schedule may fall and still be made up; beyond
// that it re-anchors at the clock and tells how long the stall was.
struct LagCase {
  const char* name;
  std::uint64_t late;     ///< how far the clock is past the second node's target
  std::uint64_t target;   ///< expected target of the second node (offset from the anchor)
  std::uint64_t stalled;  ///< expected stalled()
  std::uint64_t third;    ///< expected target of the third node, 100 ms of recording later
};
void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

class PacingLagTest : public ::testing::TestWithParam<LagCase> {};

TEST_P(PacingLagTest, ASmallLagIsMadeUpAndAStallReanchors) {
  const LagCase& c = GetParam();
  PacingSchedule schedule;
  const std::uint64_t anchor = 5 * kSec;
  ASSERT_EQ(schedule.Next(kBase, anchor, 1.0), anchor);
  EXPECT_EQ(schedule.Next(kBase + 100 * kMs, anchor + 100 * kMs + c.late, 1.0), anchor + c.target);
  EXPECT_EQ(schedule.stalled(), c.stalled);
  EXPECT_EQ(schedule.Next(kBase + 200 * kMs, anchor, 1.0), anchor + c.third);
  EXPECT_EQ(schedule.stalled(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacingLagTest,
    ::testing::Values(LagCase{"OnTime", 0, 100 * kMs, 0, 200 * kMs},
                      LagCase{"LateWithinTheBound", kMaxReplayLagNs, 100 * kMs, 0, 200 * kMs},
                      LagCase{"JustBeyondTheBound", kMaxReplayLagNs + 1, 100 * kMs + kMaxReplayLagNs + 1,
                              kMaxReplayLagNs + 1, 200 * kMs + kMaxReplayLagNs + 1},
                      LagCase{"TenSecondStall", 10 * kSec, 10100 * kMs, 10 * kSec, 10200 * kMs}),
    [](const ::testing::TestParamInfo<LagCase>& info) { return std::string(info.param.name); });

// ---- dispatcher ------------------------------------------------------------------

/// A clock that only moves when the dispatcher sleeps (to the target) or when
/// a test stalls it.
class FakeClock : public PacingClock {
 public:
  std::uint64_t NowNs() override { return now_.load(); }
  void SleepUntil(std::uint64_t target, const std::function<void(std::uint64_t)>& /*wait*/) override {
    sleeps_.fetch_add(1);
    if (target > now_.load()) now_.store(target);
  }
  void Stall(std::uint64_t ns) { now_.fetch_add(ns); }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::uint64_t> now_{1000 * kSec};
  std::atomic<int> sleeps_{0};
};

struct HandOut {
  std::uint64_t stamp;
  std::string topic;
  std::uint64_t at;  ///< the clock at the callback
};

class DispatcherTest : public testing::ShmTest {
 protected:
  DispatcherTest() {
    BufferConfig<TopicRawData> config;
    config.buffer_size = 100;
    config.max_consumers = 1;
    config.drop_policy = DropAll<TopicRawData>;
    buffer_ = std::make_shared<DataBuffer<TopicRawData>>(config, DataConfig<TopicRawData>{}, false);
    topic_ = UniqueName("topic");
  }

  std::unique_ptr<Dispatcher> Make(float rate, bool non_interactive, std::vector<Any> attrs = {}) {
    if (attrs.empty()) attrs.push_back(RecordAttr(topic_, 16));
    auto dispatcher = std::make_unique<Dispatcher>(buffer_, attrs, 0, 10, rate, non_interactive);
    dispatcher->set_pacing_clock(clock_);
    dispatcher->SetSendCallback([this](const std::uint64_t& stamp, const std::string& topic) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({stamp, topic, clock_->NowNs()});
      if (on_hand_out_) on_hand_out_(seen_.size());
    });
    return dispatcher;
  }
  void Commit(const std::string& topic, std::uint64_t stamp) {
    ASSERT_EQ(buffer_->ReturnProducerPtr(MakeNode(topic, stamp, 4)), 0);
  }
  /// Commits nodes of the test topic at kBase + offsets, then the stop node.
  void CommitAll(const std::vector<std::uint64_t>& offsets) {
    for (std::uint64_t offset : offsets) Commit(topic_, kBase + offset);
    Commit(kReplayStopTopic, 0);
  }
  void RunToEnd(Dispatcher* dispatcher) {
    ASSERT_EQ(dispatcher->Start(), 0);
    EXPECT_TRUE(testing::WaitFor([&] { return !dispatcher->running(); }));
    EXPECT_EQ(dispatcher->Stop(), 0);  // ends the senders' writes into a channel nobody reads
    EXPECT_EQ(dispatcher->Join(), 0);
  }
  std::vector<std::uint64_t> Gaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < seen_.size(); ++i) gaps.push_back(seen_[i].at - seen_[i - 1].at);
    return gaps;
  }

  std::shared_ptr<DataBuffer<TopicRawData>> buffer_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::string topic_;
  std::mutex mutex_;
  std::vector<HandOut> seen_;
  std::function<void(std::size_t)> on_hand_out_;  ///< runs on the worker after each callback
};

TEST_F(DispatcherTest, RateTwoHalvesTheRecordedGaps) {
  auto dispatcher = Make(2.0f, true);
  CommitAll({0, 100 * kMs, 200 * kMs, 300 * kMs});
  RunToEnd(dispatcher.get());
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{50 * kMs, 50 * kMs, 50 * kMs}));
}

TEST_F(DispatcherTest, SetRateMidRunChangesOnlyTheLaterGaps) {
  auto dispatcher = Make(1.0f, true);
  on_hand_out_ = [&](std::size_t count) {
    if (count == 2) {
      EXPECT_EQ(dispatcher->SetRate(0.5f), 0);
    }
  };
  CommitAll({0, 100 * kMs, 200 * kMs, 300 * kMs});
  RunToEnd(dispatcher.get());
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{100 * kMs, 200 * kMs, 200 * kMs}));
}

TEST_F(DispatcherTest, RatesBelowATenthAreRefused) {
  auto dispatcher = Make(1.0f, true);
  EXPECT_EQ(dispatcher->SetRate(0.1f), 0);
  EXPECT_NEAR(dispatcher->rate(), 0.1, 1e-6);
  EXPECT_EQ(dispatcher->SetRate(0.09f), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(dispatcher->SetRate(std::numeric_limits<float>::quiet_NaN()), AD_STATUS_INTERNAL_ERROR);
  EXPECT_NEAR(dispatcher->rate(), 0.1, 1e-6);
  LogCapture capture;
  auto zero = std::make_unique<Dispatcher>(buffer_, std::vector<Any>{}, 0, 10, 0.0f, true);
  EXPECT_EQ(zero->rate(), 1.0);
  EXPECT_TRUE(capture.Contains("replaying at 1.0"));
}

TEST_F(DispatcherTest, ALateNodeDoesNotShiftTheSchedule) {
  auto dispatcher = Make(1.0f, true);
  on_hand_out_ = [&](std::size_t count) {
    if (count == 1) clock_->Stall(250 * kMs);  // a stall after the first node
  };
  CommitAll({0, 100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs});
  RunToEnd(dispatcher.get());
  // Nodes 1 and 2 are overdue and go out at once; from node 3 on the original
  // schedule holds.
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{250 * kMs, 0, 50 * kMs, 100 * kMs}));
}

// A healthy replay on a loaded machine warns of nothing: a hand-out a little
// late is made up by the schedule, and a gap of the recording is waited out.
TEST_F(DispatcherTest, ALittleLatenessAndAGapOfTheRecordingAreNoWarning) {
  LogCapture capture(kLogWarn);
  auto dispatcher = Make(1.0f, true);
  on_hand_out_ = [&](std::size_t count) {
    if (count == 1) clock_->Stall(20 * kMs);  // the next two nodes are overdue
  };
  CommitAll({0, 10 * kMs, 20 * kMs, 320 * kMs, 330 * kMs});
  RunToEnd(dispatcher.get());
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{20 * kMs, 0, 300 * kMs, 10 * kMs}));
  // (The channel has no reader here: what its sender says is not judged.)
  std::vector<std::string> warnings;
  for (const auto& text : capture.Texts()) {
    if (text.find("[DISPATCHER]") != std::string::npos) warnings.push_back(text);
  }
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
}

TEST_F(DispatcherTest, AfterAStallTheReplayGoesOnFromWhereItStoodWithoutABurst) {
  LogCapture capture;
  auto dispatcher = Make(1.0f, true);
  on_hand_out_ = [&](std::size_t count) {
    if (count == 2) clock_->Stall(10 * kSec);  // the process stood still for 10 s
  };
  CommitAll({0, 100 * kMs, 200 * kMs, 300 * kMs, 400 * kMs});
  RunToEnd(dispatcher.get());
  // Every node goes out, in order; the one after the stall at once, the rest
  // at the recorded pace from it, none overdue.
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{100 * kMs, 10 * kSec, 100 * kMs, 100 * kMs}));
  std::vector<std::string> lines;
  for (const auto& text : capture.Texts()) {
    if (text.find("the replay stalled") != std::string::npos) lines.push_back(text);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stalled: 9.9 s behind its schedule at " + topic_), std::string::npos) << lines[0];
  EXPECT_FALSE(capture.Contains("read data too late"));
}

std::atomic<std::int64_t> g_log_now{0};
std::int64_t LogNow() { return g_log_now.load(); }

TEST_F(DispatcherTest, LatenessIsReportedOncePerIntervalWithTheCountLeftOut) {
  LogCapture capture;
  // Ahead of the real clock, which earlier cases in this process may have
  // used at the same call site.
  g_log_now.store(log_detail::SystemWallNanos() + 86400LL * 1000000000LL);
  log_detail::SetRateLimitClock(&LogNow);
  auto dispatcher = Make(1.0f, true);
  on_hand_out_ = [&](std::size_t count) {
    if (count == 1) clock_->Stall(500 * kMs);        // every later node is overdue
    if (count == 20) g_log_now.fetch_add(5 * kSec);  // the log's interval has passed
  };
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 0; i < 25; ++i) offsets.push_back(i * kMs);
  CommitAll(offsets);
  RunToEnd(dispatcher.get());
  log_detail::SetRateLimitClock(nullptr);

  std::vector<std::string> lines;
  for (const auto& text : capture.Texts()) {
    if (text.find("read data too late") != std::string::npos) lines.push_back(text);
  }
  // 24 overdue nodes: the first is reported, then 18 are left out, and the
  // line after the interval counts them with itself.
  ASSERT_EQ(lines.size(), 2u);
  // (The first count also holds what earlier cases of this process left.)
  EXPECT_NE(lines[0].find(" read data too late (" + topic_ + "): "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] 19 read data too late (" + topic_ + "): "), std::string::npos) << lines[1];
}

// Stamps a damaged or odd recording may hold, and the waits between the
// hand-outs (rate 1). Replay time only moves forward, and a recorded gap
// longer than kMaxPacedGapNs is not waited out.
struct OddStampsCase {
  const char* name;
  std::vector<std::uint64_t> stamps;  ///< absolute, ns
  std::vector<std::uint64_t> waits;
};
void PrintTo(const OddStampsCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint64_t kThirtyOneYears = 31ULL * 365 * 24 * 3600 * kSec;

class DispatcherOddStampsTest : public DispatcherTest, public ::testing::WithParamInterface<OddStampsCase> {};

TEST_P(DispatcherOddStampsTest, PacesOnlyWhatTheRecordingAdvancesWithinTheBound) {
  auto dispatcher = Make(1.0f, true);
  for (std::uint64_t stamp : GetParam().stamps) Commit(topic_, stamp);
  Commit(kReplayStopTopic, 0);
  RunToEnd(dispatcher.get());
  EXPECT_EQ(Gaps(), GetParam().waits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherOddStampsTest,
    ::testing::Values(
        // The node after a stamp that went back waits from the latest stamp.
        OddStampsCase{"StampGoesBack", {kBase + 100 * kMs, kBase, kBase + 300 * kMs}, {0, 200 * kMs}},
        OddStampsCase{"StampGoesFarBack",
                      {kBase, kBase + 100 * kMs, kBase - 1000 * kSec, kBase + 300 * kMs},
                      {100 * kMs, 0, 200 * kMs}},
        // A pause in the recording longer than the bound: the node after it
        // goes out at once, and pacing goes on from there.
        OddStampsCase{"LongPause", {kBase, kBase + 10 * kSec, kBase + 10100 * kMs}, {0, 100 * kMs}},
        // One stamp 31 years ahead: not waited for; once two stamps in a row
        // are back in the recording's time, pacing follows them again.
        OddStampsCase{"ThirtyOneYearsAhead",
                      {kBase, kBase + kThirtyOneYears, kBase + 100 * kMs, kBase + 200 * kMs, kBase + 300 * kMs},
                      {0, 0, 100 * kMs, 100 * kMs}},
        // A gap near 2^64 ns (no float-to-integer overflow).
        OddStampsCase{"GapNearTheRangeEnd", {1, 0xFFFFFFFFFFFF0000ULL, 0xFFFFFFFFFFFF0000ULL + 1000}, {0, 1000}}),
    [](const ::testing::TestParamInfo<OddStampsCase>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, FillersArePacedAndReportedButNotSentAndUnknownTopicsAreDropped) {
  const std::string name = topic_;
  auto dispatcher = Make(1.0f, true);
  SharedMemIPC reader(name, 16, false);
  ASSERT_TRUE(reader.is_ready());
  Commit(name, kBase);
  Commit(kReplayFillerTopic, kBase + 100 * kMs);
  Commit("no_such_topic", kBase + 150 * kMs);
  Commit(name, kBase + 200 * kMs);
  Commit(kReplayStopTopic, 0);
  ASSERT_EQ(dispatcher->Start(), 0);
  // Both real nodes arrive in the channel (the reader takes each in turn).
  std::uint8_t frame[16];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  EXPECT_EQ(stamp, kBase);
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  EXPECT_EQ(stamp, kBase + 200 * kMs);
  // Having written all it held, the sender ends by itself after the stop node.
  EXPECT_TRUE(testing::WaitFor([&] { return !dispatcher->running() && !dispatcher->AnySenderRunning(); }));
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(seen_.size(), 3u);  // no callback for the unknown topic or the stop node
  EXPECT_EQ(seen_[1].topic, kReplayFillerTopic);
  EXPECT_EQ(seen_[1].at - seen_[0].at, 100 * kMs);
  EXPECT_EQ(seen_[2].at - seen_[1].at, 100 * kMs);
}

TEST_F(DispatcherTest, PauseHoldsTheNextNodeUntilResumedAndReanchors) {
  auto dispatcher = Make(1.0f, false);
  std::atomic<bool> resumed{false};
  std::atomic<int> early{0};
  on_hand_out_ = [&](std::size_t) {
    if (!resumed.load()) early.fetch_add(1);
  };
  ASSERT_EQ(dispatcher->SetPaused(true), 0);
  CommitAll({0, 100 * kMs, 200 * kMs});
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(dispatcher->Start(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return dispatcher->IsHolding(); }));
  clock_->Stall(5 * kSec);
  resumed.store(true);
  ASSERT_EQ(dispatcher->SetPaused(false), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return !dispatcher->running(); }));
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(early.load(), 0);  // nothing went out while paused
  EXPECT_NE(out.find("Pause..... current_rate: 1.00 current_sec: 0.00 s"), std::string::npos) << out;
  EXPECT_NE(out.find("Running... current_rate: 1.00 current_sec: 0.20 s"), std::string::npos) << out;
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{100 * kMs, 100 * kMs}));
}

TEST_F(DispatcherTest, NonInteractivePauseChangesNothing) {
  auto dispatcher = Make(1.0f, true);
  ASSERT_EQ(dispatcher->SetPaused(true), 0);
  CommitAll({0, 100 * kMs});
  RunToEnd(dispatcher.get());
  EXPECT_EQ(Gaps(), (std::vector<std::uint64_t>{100 * kMs}));
}

TEST_F(DispatcherTest, StoppingTheBufferEndsAWaitingWorker) {
  auto dispatcher = Make(1.0f, true);
  LogCapture capture;
  ASSERT_EQ(dispatcher->Start(), 0);
  buffer_->Stop();
  EXPECT_TRUE(testing::WaitFor([&] { return !dispatcher->running(); }));
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  EXPECT_TRUE(capture.Contains("buffer stopped, consumer quit"));
}

TEST_F(DispatcherTest, StopEndsALongPacingSleepOnTheRealClock) {
  auto dispatcher = std::make_unique<Dispatcher>(buffer_, std::vector<Any>{RecordAttr(topic_, 16)}, 0, 10, 0.1f, true);
  std::atomic<int> handed{0};
  dispatcher->SetSendCallback([&](const std::uint64_t&, const std::string&) { handed.fetch_add(1); });
  CommitAll({0, 4 * kSec});  // 40 s away at rate 0.1
  ASSERT_EQ(dispatcher->Start(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return handed.load() == 1; }));
  buffer_->Stop();
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  EXPECT_EQ(handed.load(), 1);
}

// Waiting for readers without bound, a reader slower than the rate holds the
// replay back instead of losing entries: with a queue of 3, a rate of 10 and a reader that takes a frame
// every 5 ms, every entry arrives once, in order, and the end says the rate
// was not held, naming the channel that held it back.
TEST_F(DispatcherTest, AReaderSlowerThanTheRateGetsEveryEntryAndTheRateIsSaidNotHeld) {
  LogCapture capture;
  auto dispatcher = std::make_unique<Dispatcher>(buffer_, std::vector<Any>{RecordAttr(topic_, 16)}, 0, 3, 10.0f, true);
  // Without bound: a reader starved by a loaded machine is still waited for.
  dispatcher->SetReaderWait(ReaderWait::kUnbounded);
  SharedMemIPC reader(topic_, 16, false);
  ASSERT_TRUE(reader.is_ready());
  constexpr int kEntries = 80;
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < kEntries; ++i) offsets.push_back(static_cast<std::uint64_t>(i) * kMs);
  CommitAll(offsets);
  ASSERT_EQ(dispatcher->Start(), 0);
  std::vector<std::uint64_t> stamps;
  std::uint8_t frame[16];
  std::uint64_t stamp = 0;
  while (stamps.size() < offsets.size() && reader.timed_get(frame, 16, &stamp, 20000) == 4) {
    stamps.push_back(stamp - kBase);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(stamps, offsets);
  EXPECT_TRUE(testing::WaitFor([&] { return !dispatcher->running() && !dispatcher->AnySenderRunning(); }));
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  EXPECT_EQ(LinesWith(capture, "did not reach it").size(), 0u);
  const auto said = LinesWith(capture, "the replay could not hold rate 10: ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("; it waited for the readers of " + topic_ + " ("), std::string::npos) << said[0];
}

// A replay held back by its reader and then stopped (SIGINT) says how far it
// fell behind for what it played (before, only a replay that played out said
// it), and a wait for the reader of half a second or more is said when it
// happens. The reader pauses 0.8 s after its first frame, then takes one
// every 20 ms of a recording 1 ms apart.
TEST_F(DispatcherTest, AHeldReplayThatIsStoppedSaysItsPaceAndTheLongWait) {
  LogCapture capture;
  auto dispatcher = std::make_unique<Dispatcher>(buffer_, std::vector<Any>{RecordAttr(topic_, 16)}, 0, 3, 1.0f, true);
  dispatcher->SetReaderWait(ReaderWait::kUnbounded);
  SharedMemIPC reader(topic_, 16, false);
  ASSERT_TRUE(reader.is_ready());
  std::vector<std::uint64_t> offsets;
  for (int i = 0; i < 90; ++i) offsets.push_back(static_cast<std::uint64_t>(i) * kMs);
  CommitAll(offsets);
  ASSERT_EQ(dispatcher->Start(), 0);
  std::uint8_t frame[16];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (int taken = 1; taken < 30; ++taken) {
    ASSERT_EQ(reader.timed_get(frame, 16, &stamp, 20000), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(dispatcher->Stop(), 0);
  EXPECT_EQ(dispatcher->Join(), 0);
  EXPECT_FALSE(LinesWith(capture, "the replay waited ").empty());
  const auto said = LinesWith(capture, "the replay could not hold rate 1 until it was stopped: ");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("; it waited for the readers of " + topic_ + " ("), std::string::npos) << said[0];
}

TEST_F(DispatcherTest, ADuplicateTopicGetsOneSender) {
  LogCapture capture;
  auto dispatcher = Make(1.0f, true, {RecordAttr(topic_, 16), RecordAttr(topic_, 32)});
  EXPECT_EQ(dispatcher->sender_count(), 1u);
  EXPECT_TRUE(capture.Contains("topic: " + topic_ + " already existed!"));
  EXPECT_EQ(dispatcher->Join(), 0);  // never started
}

// ---- replayer ------------------------------------------------------------------------

TEST(ReplayerTest, AReplayerThatCannotOpenItsInputsRefusesEverything) {
  LogCapture capture;
  Replayer replayer("/nonexistent/replay.json", 0, "", 10, 0, 0, 1.0f, true, 0);
  EXPECT_TRUE(capture.Contains("file reader open failed! config file: /nonexistent/replay.json"));
  EXPECT_FALSE(replayer.IsReady());
  EXPECT_EQ(replayer.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(replayer.SetRate(2.0f), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(replayer.SetPaused(true), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(replayer.SetSendCallback(nullptr), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(replayer.Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(replayer.Join(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_FALSE(replayer.IsFileReaderRunning());
  EXPECT_FALSE(replayer.IsDispatcherRunning());
  EXPECT_FALSE(replayer.AnySenderRunning());
}

class ReplayerRunTest : public testing::ShmTest {};

TEST_F(ReplayerRunTest, AReplayPlaysOutByItselfAndReportsFillersToTheCallback) {
  record_test::TempDir dir("replayer");
  const std::string topic = UniqueName("rp");
  record_test::WriteAll(dir.File("a.rec"), testing::OneTopicRecord(topic, {0, 1 * kMs, 5 * kMs}));
  const std::string config = dir.Write("replay.json", testing::RecordConfig({dir.File("a.rec")}));
  std::vector<std::pair<std::uint64_t, std::string>> seen;
  std::mutex mutex;
  {
    Replayer replayer(config, 0, "", 10, 0, 0, 1.0f, true, 2 * kMs);
    ASSERT_TRUE(replayer.IsReady());
    ASSERT_EQ(replayer.SetSendCallback([&](const std::uint64_t& stamp, const std::string& name) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(stamp, name);
    }), 0);
    ASSERT_EQ(replayer.SetPaused(true), 0);  // non-interactive: no effect
    ASSERT_EQ(replayer.Start(), 0);
    EXPECT_EQ(replayer.SetRate(0.05f), 0);  // refused inside, still 0
    EXPECT_TRUE(testing::WaitFor([&] {
      return !replayer.IsFileReaderRunning() && !replayer.IsDispatcherRunning() && !replayer.AnySenderRunning();
    }));
    EXPECT_EQ(replayer.Stop(), 0);
    EXPECT_EQ(replayer.Join(), 0);
  }
  std::lock_guard<std::mutex> lock(mutex);
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {{kBase, topic},
                                                                       {kBase + kMs, topic},
                                                                       {kBase + 3 * kMs, kReplayFillerTopic},
                                                                       {kBase + 5 * kMs, topic}};
  EXPECT_EQ(seen, expected);
}

TEST_F(ReplayerRunTest, DestroyingARunningReplayerStopsAndJoinsIt) {
  record_test::TempDir dir("replayer");
  const std::string topic = UniqueName("rp");
  record_test::WriteAll(dir.File("a.rec"), testing::OneTopicRecord(topic, {0, 4 * kSec}));
  const std::string config = dir.Write("replay.json", testing::RecordConfig({dir.File("a.rec")}));
  std::atomic<int> handed{0};
  auto replayer = std::make_unique<Replayer>(config, 0, "", 10, 0, 0, 0.1f, true, 0);
  ASSERT_TRUE(replayer->IsReady());
  replayer->SetSendCallback([&](const std::uint64_t&, const std::string&) { handed.fetch_add(1); });
  ASSERT_EQ(replayer->Start(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return handed.load() == 1; }));  // the dispatcher now sleeps for 40 s
  replayer.reset();
  EXPECT_EQ(handed.load(), 1);
}

// Stopping a replay whose file reader waits for room in its buffer of one
// node is a normal stop, not a failed append (before, every stop logged
// that ERROR).
TEST_F(ReplayerRunTest, StoppingAReplayWhileItsReaderWaitsForRoomIsNoError) {
  record_test::TempDir dir("replayer");
  const std::string topic = UniqueName("rp");
  record_test::WriteAll(dir.File("a.rec"), testing::OneTopicRecord(topic, {0, 4 * kSec, 8 * kSec, 12 * kSec}));
  const std::string config =
      dir.Write("replay.json", testing::RecordConfig({dir.File("a.rec")}, "\"buffer_config\": {\"buffer_size\": 1}"));
  LogCapture capture;
  std::atomic<int> handed{0};
  auto replayer = std::make_unique<Replayer>(config, 0, "", 10, 0, 0, 1.0f, true, 0);
  ASSERT_TRUE(replayer->IsReady());
  replayer->SetSendCallback([&](const std::uint64_t&, const std::string&) { handed.fetch_add(1); });
  ASSERT_EQ(replayer->Start(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return handed.load() == 1; }));  // the dispatcher now sleeps for 4 s
  EXPECT_EQ(replayer->Stop(), 0);
  EXPECT_EQ(replayer->Join(), 0);
  replayer.reset();
  EXPECT_FALSE(capture.Contains("Append Node Failed!"));
}

// A channel that a live sensor reader uses with another size fails the
// replay at start-up, naming the channel and both sizes, instead of replaying
// into a channel nobody reads.
TEST_F(ReplayerRunTest, AChannelInUseWithAnotherSizeFailsTheStart) {
  record_test::TempDir dir("replayer");
  const std::string topic = UniqueName("rp");
  record_test::WriteAll(dir.File("a.rec"), testing::OneTopicRecord(topic, {0, 1 * kMs}, 16));
  const std::string config = dir.Write("replay.json", testing::RecordConfig({dir.File("a.rec")}));
  SharedMemIPC reader(topic, 24, false);
  ASSERT_TRUE(reader.is_ready());
  LogCapture capture;
  Replayer replayer(config, 0, "", 10, 0, 0, 1.0f, true, 0);
  EXPECT_FALSE(replayer.IsReady());
  EXPECT_EQ(replayer.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("Shared Memory Size Error: 16 : 24 (channel " + topic + " is in use"));
  EXPECT_TRUE(capture.Contains("topic: " + topic + " sender init failed"));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
