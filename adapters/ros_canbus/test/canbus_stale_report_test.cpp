// canbus_bridge in replay mode on a replay clock of the test's own, against a
// master of its own (it switches /use_sim_time on), fed through the channel
// "canbus" with a recording whose every report is distinct (the wheel
// position report carries its index; the brake report of the same stamp has
// the stop lamp on for odd ones). Judged report by report: each written
// report is published once, in order, stamped with its recorded time, or
// counted in the node's "not published" lines; nothing else is published.
// At replay rates 1, 5 and 20; after the node was stopped by a signal while
// its clock ran on; while the bus is silent; after the clock went back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ad_vehicle_msgs/VehicleReport.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
constexpr int kWriteTimeoutMs = 30000;
/// The recording's reports are this far apart.
const ros::Duration kCycle(0.01);

/// The 14-byte CAN record of one frame.
std::vector<std::uint8_t> Record(const sensor::CanFrame& frame) {
  std::vector<std::uint8_t> record(sensor::kCanRecordSize, 0);
  sensor::RawData raw{record.data(), 0, 0};
  EXPECT_EQ((sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw)), AD_STATUS_SUCCESS);
  return record;
}

/// The frames of report `index`: the Lincoln kit's wheel position report
/// with the index in its front wheels' counts (low and high 16 bits), and
/// (unless `position_only`) its brake report with the stop lamp on for an
/// odd index. A report of one frame is whole or missing: a replay that drops
/// frames then drops whole reports.
std::vector<std::vector<std::uint8_t>> ReportRecords(std::uint32_t index, bool position_only = false) {
  sensor::CanFrame position;
  position.id = 0x70;
  position.len = 8;
  position.data[0] = static_cast<std::uint8_t>(index & 0xFF);
  position.data[1] = static_cast<std::uint8_t>((index >> 8) & 0xFF);
  position.data[2] = static_cast<std::uint8_t>((index >> 16) & 0xFF);
  position.data[3] = static_cast<std::uint8_t>((index >> 24) & 0xFF);
  sensor::CanFrame brake;
  brake.id = 0x61;
  brake.len = 8;
  brake.data[6] = index % 2 == 1 ? 0x01 : 0x00;
  if (position_only) return {Record(position)};
  return {Record(position), Record(brake)};
}

std::uint32_t IndexOf(const ad_vehicle_msgs::VehicleReport& m) {
  const auto low = static_cast<std::uint32_t>(m.chassis.wheel_pulse_fl);
  const auto high = static_cast<std::uint32_t>(m.chassis.wheel_pulse_fr);
  return low | (high << 16);
}

constexpr const char* kNotPublished = " reports not published in the last";

/// The sum of the counts of every "canbus: N reports not published ..." line.
std::uint64_t CountedNotPublished(const std::string& log) {
  return ros_testing::SumOfCountsBefore(log, kNotPublished);
}

/// Every report published on a topic, kept in arrival order. Unlike
/// ros_testing::Collector it queues without limit: a pass of the node
/// publishes every report completed since the one before, hundreds at once
/// at a fast replay.
class ReportCollector {
 public:
  ReportCollector(ros::NodeHandle& nh, const std::string& topic)
      : subscriber_(nh.subscribe(topic, 0, &ReportCollector::On, this)) {}
  std::vector<ad_vehicle_msgs::VehicleReport> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  std::size_t Count() { return All().size(); }
  /// Whether the node's publisher is connected.
  bool Connected() const { return subscriber_.getNumPublishers() > 0; }

 private:
  void On(const ad_vehicle_msgs::VehicleReport::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(*msg);
  }
  std::mutex mutex_;
  std::vector<ad_vehicle_msgs::VehicleReport> items_;
  ros::Subscriber subscriber_;
};

/// canbus_bridge `name` in replay mode with the given message_timer on the
/// test's replay clock, its reports on /<name>/vehicle_report collected, and
/// the writer of its channel, which keeps each recorded report's stamp (also
/// of those it dropped as a replay drops what no reader takes).
class CanbusOnTestClock {
 public:
  CanbusOnTestClock(const std::string& name, const std::string& folder, double message_timer,
                    bool position_only = false)
      : folder_(folder), name_(name), message_timer_(message_timer), position_only_(position_only) {
    ros::param::set("/use_sim_time", true);  // for the node started below
    spinner.start();
  }
  ~CanbusOnTestClock() { spinner.stop(); }

  /// Opens the channel "canbus" (before a node reads it: what is written
  /// then waits in it).
  ::testing::AssertionResult OpenChannel() {
    if (!writer) writer.emplace("canbus", static_cast<int>(sensor::kCanRecordSize), false);
    if (!writer->is_ready()) return ::testing::AssertionFailure() << "the channel \"canbus\" is not ready";
    return ::testing::AssertionSuccess();
  }

  /// Sets the clock to `at`, starts the node (under `name`, default the
  /// fixture's: its reports are collected from then on, its output goes to
  /// `log`), waits until every report it publishes reaches this test (a node
  /// that a loaded machine starts late must not publish before the
  /// subscription is connected), opens the channel "canbus" that it reads
  /// and waits until the node runs.
  ::testing::AssertionResult StartAt(const ros::Time& at, const std::string& name = std::string(),
                                     bool set_clock = true) {
    if (!name.empty()) name_ = name;
    log = folder_ + "/" + name_ + ".log";
    reports.emplace(nh, "/" + name_ + "/vehicle_report");
    if (set_clock) clock.Set(at);
    std::ostringstream timer;
    timer << message_timer_;
    node.emplace(ORVANTA_CANBUS_BRIDGE,
                 std::vector<std::string>{"__name:=" + name_, "_vehicle_type:=LINCOLNMKZ_AS", "_replay:=true",
                                          "_enable_record:=false", "_message_timer:=" + timer.str()},
                 log);
    if (node->pid() <= 0) return ::testing::AssertionFailure() << "the node did not start";
    const std::string topic = "/" + name_ + "/vehicle_report";
    if (!WaitFor(
            [&] {
              const auto topics = ros_testing::TopicsWithSubscribers("/" + name_);
              return std::find(topics.begin(), topics.end(), topic) != topics.end();
            },
            kBound)) {
      return ::testing::AssertionFailure() << "this test never became a subscriber of " << topic << "\n"
                                           << ros_testing::ReadFile(log);
    }
    ::testing::AssertionResult opened = OpenChannel();
    if (!opened) return opened;
    if (!WaitFor([&] { return Said("running start") && reports->Connected(); }, kBound)) {
      return ::testing::AssertionFailure() << "the node does not run\n" << ros_testing::ReadFile(log);
    }
    return ::testing::AssertionSuccess();
  }

  /// Writes the next report, recorded at `at`, to the channel (waiting while
  /// the node has not taken the frame before).
  ::testing::AssertionResult WriteReport(const ros::Time& at) {
    const auto index = static_cast<std::uint32_t>(Written().size());
    for (const auto& record : ReportRecords(index, position_only_)) {
      const int written = writer->set(record.data(), static_cast<int>(record.size()), at.toNSec(), kWriteTimeoutMs);
      if (written != 0) return ::testing::AssertionFailure() << "writing report " << index << " returned " << written;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(at);
    return ::testing::AssertionSuccess();
  }

  /// Writes the next report, recorded at `at`, with the replay standing
  /// between its two frames for `pause_s` of wall time (paused, or held
  /// back): its first frame, the clock set to `at`, the pause, its second
  /// frame.
  ::testing::AssertionResult WriteReportPausedBetweenFrames(const ros::Time& at, double pause_s) {
    const auto index = static_cast<std::uint32_t>(Written().size());
    const auto records = ReportRecords(index);
    if (writer->set(records[0].data(), static_cast<int>(records[0].size()), at.toNSec(), kWriteTimeoutMs) != 0) {
      return ::testing::AssertionFailure() << "writing the first frame of report " << index;
    }
    clock.Set(at);
    std::this_thread::sleep_for(std::chrono::duration<double>(pause_s));
    if (writer->set(records[1].data(), static_cast<int>(records[1].size()), at.toNSec(), kWriteTimeoutMs) != 0) {
      return ::testing::AssertionFailure() << "writing the second frame of report " << index;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(at);
    return ::testing::AssertionSuccess();
  }

  /// Records the next report, of one frame, at `at` as a replay does that
  /// waits for no reader: written when the channel's slot is free, else
  /// dropped (it is in the recording all the same). Whether it was written.
  bool OfferReport(const ros::Time& at) {
    const auto index = static_cast<std::uint32_t>(Written().size());
    const auto record = ReportRecords(index, /*position_only=*/true).front();
    const bool written = writer->set(record.data(), static_cast<int>(record.size()), at.toNSec(), 0) == 0;
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(at);
    return written;
  }

  /// Stamp of the `n`th report of a recording that holds one every kCycle
  /// from `first` on.
  static ros::Time StampOf(const ros::Time& first, std::size_t n) { return first + kCycle * static_cast<double>(n); }

  /// Replays from the clock's reading to `end` at `rate` as the replay bridge
  /// does: every TestClock::kTickSeconds of wall time the clock moves on by
  /// `rate` times that, after the recording's reports up to its new reading
  /// (one every kCycle from `first`) were written.
  /// With `dropping`, each report is offered (OfferReport) instead: what the
  /// channel has no room for is dropped.
  ::testing::AssertionResult Play(const ros::Time& first, const ros::Time& end, double rate, bool dropping = false) {
    std::size_t n = 0;
    const ros::Duration step(ros_testing::TestClock::kTickSeconds * rate);
    for (ros::Time t = clock.now(); t < end;) {
      std::this_thread::sleep_for(std::chrono::duration<double>(ros_testing::TestClock::kTickSeconds));
      t = t + step > end ? end : t + step;
      for (; StampOf(first, n) <= t; ++n) {
        if (dropping) {
          OfferReport(StampOf(first, n));
          continue;
        }
        ::testing::AssertionResult written = WriteReport(StampOf(first, n));
        if (!written) return written;
      }
      clock.Set(t);
    }
    return ::testing::AssertionSuccess();
  }

  /// Starts the node (StartAt, under `name`) into a replay that runs at rate
  /// 1 meanwhile, recording from `first` on and dropping what finds no room
  /// in the channel, until the node published or counted a report (it
  /// judged what its channel held while its clock ran).
  ::testing::AssertionResult StartWhilePlaying(const ros::Time& first, const std::string& name) {
    std::atomic<bool> judged{false};
    std::thread replay([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(3 * kBound);
      while (!judged.load() && std::chrono::steady_clock::now() < give_up) {
        const ros::Time end = clock.now() + ros::Duration(0.1);
        Play(NextStamp(first), end, 1.0, /*dropping=*/true);
      }
    });
    ::testing::AssertionResult started = StartAt(clock.now(), name, /*set_clock=*/false);
    if (started) {
      WaitFor([&] { return reports->Count() + CountedNotPublished(ros_testing::ReadFile(log)) > 0; }, kBound);
    }
    judged = true;
    replay.join();
    return started;
  }

  /// The stamp of the next report of a recording that holds one every kCycle
  /// from `first` on.
  ros::Time NextStamp(const ros::Time& first) { return StampOf(first, Written().size()); }

  /// Waits until every recorded report (from index `from`) was published or
  /// counted as not
  /// published (the last one once the bus was quiet), ends the node with
  /// SIGINT (status 0) and waits until what it says at its stop arrived. A
  /// stop that came first would end the node before it read the last frames,
  /// which a loaded machine leaves in the channel for a while.
  ::testing::AssertionResult Stop(std::size_t from = 0) {
    StepPastTheLastStamp();
    const std::size_t before = Written().size() - from;
    const bool all_said =
        WaitFor([&] { return reports->Count() + CountedNotPublished(ros_testing::ReadFile(log)) >= before; }, kBound);
    if (!node->Signal(SIGINT)) return ::testing::AssertionFailure() << "no SIGINT";
    const auto status = node->WaitExit(kBound);
    if (!status.has_value() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return ::testing::AssertionFailure() << "the node did not end with 0\n" << ros_testing::ReadFile(log);
    }
    // A node that left reports neither published nor counted is judged
    // with what arrived within a few seconds more (no second hang guard).
    const std::size_t written = Written().size() - from;
    WaitFor([&] { return reports->Count() + CountedNotPublished(ros_testing::ReadFile(log)) >= written; },
            all_said ? kBound : 3.0);
    return ::testing::AssertionSuccess();
  }

  /// The clock steps 1 ns on, past the last report's stamp, as the replay
  /// bridge's does when the replay played out: the node learns that the last
  /// report's cycle is over (a clock that stands on its stamp may be a replay
  /// paused between two frames of it).
  void StepPastTheLastStamp() { clock.Set(clock.now() + ros::Duration(0, 1)); }

  /// The recorded reports' stamps, by index.
  std::vector<ros::Time> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }

  /// Whether the node's output holds `text`.
  bool Said(const std::string& text) const { return ros_testing::ReadFile(log).find(text) != std::string::npos; }

  bool position_only() const { return position_only_; }

  ros::NodeHandle nh;
  ros_testing::TestClock clock{nh};
  std::optional<ReportCollector> reports;  ///< of the node started last
  ros::AsyncSpinner spinner{1};
  std::string log;  ///< of the node started last
  std::optional<ChildProcess> node;
  std::optional<sensor::SharedMemIPC> writer;

 private:
  const std::string folder_;
  std::string name_;
  const double message_timer_;
  const bool position_only_;
  std::mutex mutex_;
  std::vector<ros::Time> stamps_;
};

/// Every published message is a written report, in the order written, each
/// once, stamped with its recorded time and whole (both frames of its
/// stamp); those published and those counted as not published are all the
/// written ones.
void ExpectEachWrittenReportOnceOrCounted(CanbusOnTestClock& canbus) {
  const std::vector<ros::Time> written = canbus.Written();
  const auto published = canbus.reports->All();
  const std::string log = ros_testing::ReadFile(canbus.log);
  std::optional<std::uint32_t> previous;
  for (std::size_t k = 0; k < published.size(); ++k) {
    const auto& m = published[k];
    const std::uint32_t index = IndexOf(m);
    ASSERT_LT(index, written.size()) << "message " << k << " carries no written report";
    ASSERT_TRUE(!previous || index > *previous) << "message " << k << " carries report " << index << " after report "
                                                << *previous << " (a repeat or out of order)";
    previous = index;
    EXPECT_EQ(m.header.stamp, written[index]) << "report " << index << " stamped other than its recorded time";
    if (!canbus.position_only()) {
      EXPECT_EQ(m.beam.stop_lamp, index % 2 == 1) << "report " << index << " without its brake frame";
    }
    EXPECT_EQ(m.header.frame_id, "LINCOLNMKZ_AS");
  }
  std::vector<bool> seen(written.size(), false);
  for (const auto& m : published) seen[IndexOf(m)] = true;
  std::ostringstream missing;
  for (std::size_t i = 0, n = 0; i < seen.size() && n < 20; ++i) {
    if (!seen[i]) missing << " " << i << (++n == 20 ? " ..." : "");
  }
  EXPECT_EQ(published.size() + CountedNotPublished(log), written.size())
      << published.size() << " published, " << CountedNotPublished(log) << " counted as not published; not "
      << "published:" << missing.str() << "\n"
      << log;
}

struct RateCase {
  double rate;
  double seconds;  ///< of the recording
};
void PrintTo(const RateCase& c, std::ostream* out) { *out << "rate " << c.rate << ", " << c.seconds << " s"; }

class CanbusReplayRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(CanbusReplayRateTest, EveryRecordedReportIsPublishedOnceWithItsOwnTimeOrCounted) {
  const RateCase c = GetParam();
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_rate_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_rate_test");
  {
    CanbusOnTestClock canbus("canbus_rate", dir.path(), 0.01);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(c.seconds), c.rate));
    // The clock stands still at the end; a stop is served meanwhile.
    ASSERT_TRUE(canbus.Stop());
    ExpectEachWrittenReportOnceOrCounted(canbus);
  }
  ros::shutdown();
}

INSTANTIATE_TEST_SUITE_P(Rates, CanbusReplayRateTest,
                         ::testing::Values(RateCase{1.0, 2.0}, RateCase{5.0, 5.0}, RateCase{20.0, 10.0}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return "Rate" + std::to_string(static_cast<int>(info.param.rate));
                         });

// The node stopped by SIGSTOP for 6 s of its clock while the replay runs on
// at rate 1 and the recording's reports of that time wait for it (as in a
// replay bridge's channel buffer): after SIGCONT none of them that is more
// than a second old is published, what is left out is counted, and the
// reports after the stall are published again. Before the stall the replay
// ran at rate 1, or at a tenth of that (as when the node itself held it back,
// slow to take the frames of its channel).
struct BeforeTheStall {
  const char* name;
  double rate;
  double seconds;  ///< of the recording
};
void PrintTo(const BeforeTheStall& c, std::ostream* out) { *out << c.name; }

class CanbusStallTest : public ::testing::TestWithParam<BeforeTheStall> {};

TEST_P(CanbusStallTest, AfterTheNodeWasStoppedNoStaleReportIsPublishedAndTheLeftOutAreCounted) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_stall_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_stall_test");
  {
    CanbusOnTestClock canbus("canbus_stall", dir.path(), 0.01);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    const ros::Time stopped_at = start + ros::Duration(GetParam().seconds);
    ASSERT_TRUE(canbus.Play(start, stopped_at, GetParam().rate));
    const std::size_t before = canbus.Written().size();

    ASSERT_TRUE(canbus.node->Signal(SIGSTOP));
    // The recording goes on with the clock: each report is written once the
    // clock reached its time, waiting while the node takes nothing.
    const ros::Time resumed_at = stopped_at + ros::Duration(6.0);
    const ros::Time end = resumed_at + ros::Duration(1.0);
    std::atomic<bool> failed{false};
    std::thread recording([&] {
      for (std::size_t n = before; CanbusOnTestClock::StampOf(start, n) <= end; ++n) {
        const ros::Time at = CanbusOnTestClock::StampOf(start, n);
        if (!WaitFor([&] { return canbus.clock.now() >= at; }, kBound) || !canbus.WriteReport(at)) {
          failed = true;
          return;
        }
      }
    });
    canbus.clock.RunUntil(resumed_at, 1.0);
    EXPECT_TRUE(canbus.node->Signal(SIGCONT));
    canbus.clock.RunUntil(end, 1.0);
    recording.join();
    ASSERT_FALSE(failed.load()) << ros_testing::ReadFile(canbus.log);
    // The replay goes on until a report recorded after the stall is
    // published: a loaded machine may keep the node behind for a while, and
    // what it finds too late meanwhile is counted.
    auto published_after_stall = [&] {
      const std::vector<ros::Time> stamps = canbus.Written();
      for (const auto& m : canbus.reports->All()) {
        if (IndexOf(m) < stamps.size() && stamps[IndexOf(m)] > resumed_at) return true;
      }
      return false;
    };
    bool played = true;
    WaitFor(
        [&] {
          if (published_after_stall() || !played) return true;
          const ros::Time next = CanbusOnTestClock::StampOf(start, canbus.Written().size());
          played = static_cast<bool>(canbus.Play(next, canbus.clock.now() + ros::Duration(0.2), 1.0));
          return false;
        },
        kBound);
    ASSERT_TRUE(played) << ros_testing::ReadFile(canbus.log);
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    const std::vector<ros::Time> written = canbus.Written();
    std::size_t after_stall = 0;
    for (const auto& m : canbus.reports->All()) {
      const ros::Time recorded = written[IndexOf(m)];
      EXPECT_FALSE(recorded > stopped_at && recorded <= stopped_at + ros::Duration(2.0))
          << "report " << IndexOf(m) << " of " << recorded << ", written while the node was stopped, published "
          << "although the clock had reached " << resumed_at;
      after_stall += recorded > resumed_at;
    }
    EXPECT_GT(after_stall, 0u) << "nothing published after the stall\n" << ros_testing::ReadFile(canbus.log);
    const std::string log = ros_testing::ReadFile(canbus.log);
    EXPECT_GT(CountedNotPublished(log), 0u) << "the stale reports not counted";
    // The stall is one timeout of the bus, said once, not at each pass of the
    // node catching up with it.
    EXPECT_LE(ros_testing::Occurrences(log, "Vehicle report timeout"), 1u)
        << "the report timeout said again and again after the stall";
    if (HasFailure()) ADD_FAILURE() << "the node's output:\n" << log;
  }
  ros::shutdown();
}

INSTANTIATE_TEST_SUITE_P(ReplayBefore, CanbusStallTest,
                         ::testing::Values(BeforeTheStall{"AtItsRate", 1.0, 1.0},
                                           BeforeTheStall{"HeldBack", 0.1, 0.2}),
                         [](const ::testing::TestParamInfo<BeforeTheStall>& info) {
                           return std::string(info.param.name);
                         });

// The node stopped for 6 s of its clock, then, a second after it went on,
// once more for 0.4 s (as a starved node misses its looks), and the clock
// stood 3 s (a replay held back for a slow reader); only then do the reports
// recorded during the first stop reach it (a replay's buffer held them) while
// the clock runs on. Each is older than the time the clock moved since it
// reached the report's time: none is published, every one is counted.
TEST(CanbusStaleReportTest, AReportOfAStopFoundAfterASecondStopAndAStandingClockIsStale) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_second_stop_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_second_stop_test");
  {
    CanbusOnTestClock canbus("canbus_second_stop", dir.path(), 0.01);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    const ros::Time stopped_at = start + ros::Duration(1.0);
    ASSERT_TRUE(canbus.Play(start, stopped_at, 1.0));
    const std::size_t held_from = canbus.Written().size();

    ASSERT_TRUE(canbus.node->Signal(SIGSTOP));
    canbus.clock.RunUntil(stopped_at + ros::Duration(6.0), 1.0);
    ASSERT_TRUE(canbus.node->Signal(SIGCONT));
    canbus.clock.RunUntil(stopped_at + ros::Duration(7.0), 1.0);
    ASSERT_TRUE(canbus.node->Signal(SIGSTOP));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(canbus.node->Signal(SIGCONT));
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::thread running([&] { canbus.clock.RunUntil(stopped_at + ros::Duration(8.0), 1.0); });
    ::testing::AssertionResult written = ::testing::AssertionSuccess();
    for (std::size_t n = held_from; written && CanbusOnTestClock::StampOf(start, n) <= stopped_at + ros::Duration(2.0);
         ++n) {
      written = canbus.WriteReport(CanbusOnTestClock::StampOf(start, n));
    }
    running.join();
    ASSERT_TRUE(written);
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    for (const auto& m : canbus.reports->All()) {
      EXPECT_LT(IndexOf(m), held_from) << "report " << IndexOf(m) << " of " << m.header.stamp
                                       << ", recorded during the first stop, published at least 5 s of the clock "
                                       << "after its time";
    }
    if (HasFailure()) ADD_FAILURE() << "the node's output:\n" << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// The bus falls silent while the clock runs on past the report timeout (5 s
// with message_timer 0.05): the node says so and publishes nothing until a
// new report comes, which is published with its own time.
TEST(CanbusStaleReportTest, ASilentBusPublishesNothingUntilANewReport) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_silent_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_silent_test");
  {
    CanbusOnTestClock canbus("canbus_silent", dir.path(), 0.05);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(0.5), 1.0));

    const ros::Time later = start + ros::Duration(10.0);
    canbus.clock.RunUntil(later, 5.0);
    ASSERT_TRUE(WaitFor([&] { return canbus.Said("Vehicle report timeout"); }, kBound))
        << ros_testing::ReadFile(canbus.log);
    const std::size_t published_before = canbus.reports->Count();

    // A new report ends the silence.
    ASSERT_TRUE(canbus.Play(later, later + ros::Duration(0.5), 1.0));
    ASSERT_TRUE(canbus.Stop());
    ExpectEachWrittenReportOnceOrCounted(canbus);
    for (const auto& m : canbus.reports->All()) {
      EXPECT_FALSE(m.header.stamp > start + ros::Duration(0.5) && m.header.stamp < later)
          << "published during the silence: " << m.header.stamp;
    }
    EXPECT_GT(canbus.reports->Count(), published_before) << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// A replay held back for the node (its reader slow to take the channel's
// entries, a pause): the clock reaches a report's time and stands still there
// for 1.5 s before the report reaches the node. The time the clock stood is
// no age of the report: it is published. (Any report may still be counted
// stale when the machine starves the node for over a second: each is
// published once or counted.)
TEST(CanbusStaleReportTest, AReportHeldBackWithTheClockIsPublished) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_held_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_held_test");
  {
    CanbusOnTestClock canbus("canbus_held", dir.path(), 0.01);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(0.5), 1.0));
    const auto held_index = static_cast<std::uint32_t>(canbus.Written().size());
    const ros::Time held = CanbusOnTestClock::StampOf(start, held_index);
    canbus.clock.Set(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(canbus.Play(held, held + ros::Duration(0.5), 1.0));
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    const auto published = canbus.reports->All();
    EXPECT_TRUE(std::any_of(published.begin(), published.end(),
                            [&](const ad_vehicle_msgs::VehicleReport& m) { return IndexOf(m) == held_index; }))
        << "the report the clock stood on was not published\n"
        << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// A replay played again: the clock goes back to an earlier time. The reports
// of the pass before went out once, and those of the new pass go out with
// their own (earlier) times; nothing of the pass before is published again.
TEST(CanbusStaleReportTest, AfterTheClockWentBackTheNewPassIsPublishedAndNothingOfThePassBeforeAgain) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_clock_back_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_clock_back_test");
  {
    CanbusOnTestClock canbus("canbus_back", dir.path(), 0.05);
    const ros::Time first(2000, 0);
    ASSERT_TRUE(canbus.StartAt(first));
    ASSERT_TRUE(canbus.Play(first, first + ros::Duration(0.5), 1.0));
    const std::size_t first_pass = canbus.Written().size();

    const ros::Time again(1000, 0);
    canbus.clock.Set(again);
    ASSERT_TRUE(canbus.Play(again, again + ros::Duration(0.5), 1.0));
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    std::size_t new_pass = 0;
    for (const auto& m : canbus.reports->All()) new_pass += IndexOf(m) >= first_pass;
    EXPECT_GT(new_pass, 0u) << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// A node started late into a running replay: its channel holds the report
// the replay wrote 7 s of the clock before (the replay waits for no reader
// that is not there, and dropped the reports after it, and those it finds no
// room for while the node starts). The node publishes
// nothing older than the stale bound, its first message included, and counts
// what its topic lacks: the leftover as stale, and the dropped reports from
// the gap in the recorded cycle once it has seen the cycle.
TEST(CanbusStaleReportTest, ANodeStartedLateCountsItsChannelsLeftoverAndTheReportsItNeverSaw) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_late_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_late_test");
  {
    CanbusOnTestClock canbus("canbus_late", dir.path(), 0.01, /*position_only=*/true);
    const ros::Time start(1000, 0);
    const ros::Time late = start + ros::Duration(7.0);
    canbus.clock.Set(start);
    ASSERT_TRUE(canbus.OpenChannel());
    for (ros::Time t = start; t < late; t = canbus.NextStamp(start)) {
      canbus.clock.Set(t);
      canbus.OfferReport(t);
    }
    canbus.clock.Set(late);
    ASSERT_TRUE(canbus.StartWhilePlaying(start, "canbus_late"));
    ASSERT_TRUE(canbus.Play(canbus.NextStamp(start), canbus.clock.now() + ros::Duration(1.0), 1.0));
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    for (const auto& m : canbus.reports->All()) {
      EXPECT_GE(m.header.stamp, late - ros::Duration(1.0))
          << "report " << IndexOf(m) << " published although the clock had reached " << late << " before the node "
          << "ran";
    }
    EXPECT_GT(canbus.reports->Count(), 0u);
    if (HasFailure()) ADD_FAILURE() << "the node's output:\n" << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// A node killed (SIGKILL) during a replay that goes on for 3 s without a
// reader (the first report after the kill waits in the channel, the others
// are dropped), then started again while the replay runs. The new node's first message is current,
// and what it publishes and counts are every report recorded after the kill.
TEST(CanbusStaleReportTest, ANodeRestartedAfterAKillCountsWhatItsTopicLacks) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_restart_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_restart_test");
  {
    CanbusOnTestClock canbus("canbus_killed", dir.path(), 0.01, /*position_only=*/true);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(1.0), 1.0));
    // Everything written so far went out before the kill.
    canbus.StepPastTheLastStamp();
    ASSERT_TRUE(WaitFor(
        [&] {
          return canbus.reports->Count() + CountedNotPublished(ros_testing::ReadFile(canbus.log)) >=
                 canbus.Written().size();
        },
        kBound));
    ASSERT_TRUE(canbus.node->Signal(SIGKILL));
    ASSERT_TRUE(canbus.node->WaitExit(kBound).has_value());

    const std::size_t from = canbus.Written().size();
    const ros::Time restarted = canbus.clock.now() + ros::Duration(3.0);
    for (ros::Time t = canbus.NextStamp(start); t < restarted; t = canbus.NextStamp(start)) {
      canbus.clock.Set(t);
      canbus.OfferReport(t);
    }
    canbus.clock.Set(restarted);
    ASSERT_TRUE(canbus.StartWhilePlaying(start, "canbus_restarted"));
    ASSERT_TRUE(canbus.Play(canbus.NextStamp(start), canbus.clock.now() + ros::Duration(1.0), 1.0));
    ASSERT_TRUE(canbus.Stop(from));

    const std::vector<ros::Time> written = canbus.Written();
    const auto published = canbus.reports->All();
    ASSERT_FALSE(published.empty()) << ros_testing::ReadFile(canbus.log);
    EXPECT_GE(published.front().header.stamp, restarted - ros::Duration(1.0))
        << "the restarted node's first message is report " << IndexOf(published.front()) << " of "
        << published.front().header.stamp << ", while the clock read " << restarted << " when it started";
    std::optional<std::uint32_t> previous;
    for (const auto& m : published) {
      const std::uint32_t index = IndexOf(m);
      ASSERT_TRUE(index >= from && index < written.size()) << "report " << index << " is not one recorded after the kill";
      ASSERT_TRUE(!previous || index > *previous) << "report " << index << " after " << *previous;
      previous = index;
      EXPECT_EQ(m.header.stamp, written[index]);
    }
    const std::string log = ros_testing::ReadFile(canbus.log);
    EXPECT_EQ(published.size() + CountedNotPublished(log), written.size() - from)
        << published.size() << " published, " << CountedNotPublished(log) << " counted, of "
        << written.size() - from << " recorded after the kill\n"
        << log;
  }
  ros::shutdown();
}

// A node stopped (SIGSTOP) for 5 s of its clock while the replay runs on at
// rate 1 and drops what the node's channel has no room for, then continued.
// Every recorded report is published once or counted by the node: the one
// left in the channel as stale, the dropped ones from the gap in the
// recorded cycle.
TEST(CanbusStaleReportTest, ANodeStoppedWhileTheReplayDropsItsReportsCountsEachOneItsTopicLacks) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_dropped_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_dropped_test");
  {
    CanbusOnTestClock canbus("canbus_dropped", dir.path(), 0.01, /*position_only=*/true);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(1.0), 1.0));
    ASSERT_TRUE(canbus.node->Signal(SIGSTOP));
    const ros::Time resumed_at = canbus.clock.now() + ros::Duration(5.0);
    ASSERT_TRUE(canbus.Play(canbus.NextStamp(start), resumed_at, 1.0, /*dropping=*/true));
    ASSERT_TRUE(canbus.node->Signal(SIGCONT));
    ASSERT_TRUE(canbus.Play(canbus.NextStamp(start), resumed_at + ros::Duration(1.0), 1.0));
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    if (HasFailure()) ADD_FAILURE() << "the node's output:\n" << ros_testing::ReadFile(canbus.log);
  }
  ros::shutdown();
}

// The replay stands between the two frames of one cycle (paused, or held
// back) for longer than the bus's quiet time: the report of that cycle goes
// out whole once the replay goes on, with its brake frame, and no frame is
// said to have come late.
TEST(CanbusStaleReportTest, AReportTheReplayStandsInGoesOutWhole) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_pause_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_pause_test");
  {
    CanbusOnTestClock canbus("canbus_pause", dir.path(), 0.01);
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.StartAt(start));
    ASSERT_TRUE(canbus.Play(start, start + ros::Duration(0.5), 1.0));
    // An odd report: its brake frame turns the stop lamp on.
    if (canbus.Written().size() % 2 == 0) {
      ASSERT_TRUE(canbus.WriteReport(canbus.NextStamp(start)));
    }
    const std::size_t paused = canbus.Written().size();
    ASSERT_TRUE(canbus.WriteReportPausedBetweenFrames(canbus.NextStamp(start), 1.5));
    ASSERT_TRUE(canbus.Play(canbus.NextStamp(start), canbus.clock.now() + ros::Duration(0.5), 1.0));
    ASSERT_TRUE(canbus.Stop());

    ExpectEachWrittenReportOnceOrCounted(canbus);
    const std::string log = ros_testing::ReadFile(canbus.log);
    EXPECT_EQ(CountedNotPublished(log), 0u) << log;
    EXPECT_EQ(log.find(" frames came after their report"), std::string::npos) << log;
    bool found = false;
    for (const auto& m : canbus.reports->All()) {
      if (IndexOf(m) == paused) found = true;
    }
    EXPECT_TRUE(found) << "report " << paused << " not published\n" << log;
  }
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
