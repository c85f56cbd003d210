// canbus_bridge in replay mode on a replay clock of the test's own, against a
// master of its own (it switches /use_sim_time on): once the clock runs past
// the report timeout without a new report, the node publishes nothing until a
// fresh report arrives; the reports follow that clock (nothing before it is
// known, none while it stands still, message_timer apart at any rate, no
// burst after a jump) and a stop is served while it stands still.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ad_vehicle_msgs/VehicleReport.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"
#include "ros_common/testing/topic_collector.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::Collector;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only

/// A 14-byte CAN record of the Lincoln kit's brake report, stop lamp on or off.
std::vector<std::uint8_t> BrakeReportRecord(bool stop_lamp) {
  sensor::CanFrame frame;
  frame.id = 0x61;
  frame.len = 8;
  frame.data[6] = stop_lamp ? 0x01 : 0x00;
  std::vector<std::uint8_t> record(sensor::kCanRecordSize, 0);
  sensor::RawData raw{record.data(), 0, 0};
  EXPECT_EQ((sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw)), AD_STATUS_SUCCESS);
  return record;
}

/// canbus_bridge `name` in replay mode with 0.05 s passes (the report timeout
/// is 100 passes, 5 s of the node's clock) on the test's replay clock, its
/// reports on /<name>/vehicle_report collected. The clock is not published
/// until the test sets it.
class CanbusOnTestClock {
 public:
  CanbusOnTestClock(const std::string& name, const std::string& folder)
      : reports(nh, "/" + name + "/vehicle_report"), log(folder + "/node.log"), name_(name) {
    ros::param::set("/use_sim_time", true);  // for the node started below
    spinner.start();
  }

  /// Starts the node, waits until every report it publishes reaches this
  /// test, and opens the channel "canbus" that it reads. Without the wait a
  /// node that a loaded machine starts late makes its one pass on a clock
  /// that already stands still before this test's subscription is connected,
  /// and that report reaches nobody.
  ::testing::AssertionResult Start() {
    node.emplace(ORVANTA_CANBUS_BRIDGE,
                 std::vector<std::string>{"__name:=" + name_, "_vehicle_type:=LINCOLNMKZ_AS", "_replay:=true",
                                          "_enable_record:=false", "_message_timer:=0.05"},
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
    writer.emplace("canbus", static_cast<int>(sensor::kCanRecordSize), false);
    if (!writer->is_ready()) return ::testing::AssertionFailure() << "the channel \"canbus\" is not ready";
    return ::testing::AssertionSuccess();
  }

  /// Writes the brake report (stop lamp on or off) recorded at `at` to the channel.
  ::testing::AssertionResult WriteReport(bool stop_lamp, const ros::Time& at) {
    const std::vector<std::uint8_t> record = BrakeReportRecord(stop_lamp);
    const int written = writer->set(record.data(), static_cast<int>(record.size()), at.toNSec(), 10000);
    if (written != 0) return ::testing::AssertionFailure() << "writing the report returned " << written;
    return ::testing::AssertionSuccess();
  }

  /// A report (stop lamp on) recorded at `at`; the clock is set there and
  /// runs on for 1 s at the replay rate 1, until a report is published.
  ::testing::AssertionResult PublishingFrom(const ros::Time& at) {
    ::testing::AssertionResult written = WriteReport(true, at);
    if (!written) return written;
    clock.Set(at);
    clock.RunUntil(at + ros::Duration(1.0), 1.0);
    if (!WaitFor([&] { return reports.Count() > 0; }, kBound)) {
      return ::testing::AssertionFailure() << "no report published\n" << ros_testing::ReadFile(log);
    }
    return ::testing::AssertionSuccess();
  }

  /// Whether the node's output holds `text`.
  bool Said(const std::string& text) const { return ros_testing::ReadFile(log).find(text) != std::string::npos; }

  ros::NodeHandle nh;
  ros_testing::TestClock clock{nh};
  Collector<ad_vehicle_msgs::VehicleReport> reports;
  ros::AsyncSpinner spinner{1};
  const std::string log;
  std::optional<ChildProcess> node;
  std::optional<sensor::SharedMemIPC> writer;

 private:
  const std::string name_;
};

/// SIGINT ends the node with status 0 (within the hang guard).
void ExpectEndsWithZeroOnSigint(ChildProcess& node) {
  ASSERT_TRUE(node.Signal(SIGINT));
  const auto status = node.WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(CanbusStaleReportTest, AReportOlderThanTheTimeoutOnTheReplayClockIsNotPublished) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_stale_report_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_stale_report_test");
  {
    CanbusOnTestClock canbus("canbus_stale", dir.path());
    auto& clock = canbus.clock;
    auto& reports = canbus.reports;
    const std::string& log = canbus.log;

    // Waits for `done` while the clock moves on from `from` a pass (0.05 s)
    // every 0.1 s of wall time, within half the report timeout: the node takes
    // a frame from its channel at a moment of its own.
    auto StepClockUntil = [&](const ros::Time& from, const std::function<bool()>& done) {
      ros::Time now = from;
      auto next_step = std::chrono::steady_clock::now();
      return WaitFor(
          [&] {
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= next_step && now < from + ros::Duration(2.5)) {
              now += ros::Duration(0.05);
              clock.Set(now);
              next_step += std::chrono::milliseconds(100);
            }
            return false;
          },
          kBound);
    };
    const ros::Time start(1000, 0);
    clock.Set(start);
    ASSERT_TRUE(canbus.Start());

    // The node knows the clock and made its first pass, without a report.
    ASSERT_TRUE(WaitFor([&] { return canbus.Said("CanSensor status abnormal"); }, kBound))
        << ros_testing::ReadFile(log);

    // A report at the clock's time: fresh, published on the passes that
    // follow.
    ASSERT_TRUE(canbus.WriteReport(true, start));
    ASSERT_TRUE(StepClockUntil(start, [&] { return reports.Count() >= 2; })) << ros_testing::ReadFile(log);

    // The bus falls silent while the clock runs on past the timeout.
    const ros::Time later = start + ros::Duration(10.0);
    clock.Set(later);
    ASSERT_TRUE(WaitFor([&] { return canbus.Said("Vehicle report timeout"); }, kBound)) << ros_testing::ReadFile(log);

    // A new report (lamp off) ends the silence.
    ASSERT_TRUE(canbus.WriteReport(false, later));
    ASSERT_TRUE(StepClockUntil(later,
                               [&] {
                                 for (const auto& r : reports.All()) {
                                   if (!r.beam.stop_lamp) return true;
                                 }
                                 return false;
                               }))
        << ros_testing::ReadFile(log);

    // Messages stamped on the later clock carry only the new report: the old
    // one was never published as if it were current.
    std::size_t old_reports = 0;
    for (const auto& r : reports.All()) {
      if (r.beam.stop_lamp) {
        ++old_reports;
        EXPECT_LT(r.header.stamp, later) << "the silent bus's last report published at " << r.header.stamp;
      }
    }
    EXPECT_GE(old_reports, 2u);

    ExpectEndsWithZeroOnSigint(*canbus.node);
    canbus.spinner.stop();
  }
  ros::shutdown();
}

constexpr const char* kNotPublished = "reports not published in the last";

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The count of the last "canbus: N reports not published ..." line, 0 without one.
std::uint64_t LastNotPublishedCount(const std::string& log) {
  const std::size_t at = log.rfind(kNotPublished);
  if (at == std::string::npos) return 0;
  const std::size_t start = log.rfind("canbus: ", at);
  if (start == std::string::npos) return 0;
  return std::stoull(log.substr(start + 8, at - start - 8));
}

// A replay played again: the clock goes back to an earlier time and no
// report of the new pass has come yet. The last report of the pass before is
// not the bus's state at the new times: nothing of it is published under
// them, its passes are said as not published, and the first report of the new
// pass is published at once.
TEST(CanbusStaleReportTest, AfterTheClockWentBackTheReportOfThePassBeforeIsNotPublished) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_clock_back_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_clock_back_test");
  {
    CanbusOnTestClock canbus("canbus_back", dir.path());
    auto& clock = canbus.clock;
    auto& reports = canbus.reports;
    const std::string& log = canbus.log;
    ASSERT_TRUE(canbus.Start());

    // The first pass: a report at its start, published while its clock runs.
    const ros::Time first(2000, 0);
    ASSERT_TRUE(canbus.PublishingFrom(first));

    // Played again from an earlier time, without a report yet.
    const ros::Time again(1000, 0);
    clock.Set(again);
    clock.RunUntil(again + ros::Duration(1.0), 1.0);
    auto stamped_in_new_pass = [&] {
      std::vector<ad_vehicle_msgs::VehicleReport> out;
      for (const auto& r : reports.All()) {
        if (r.header.stamp < first) out.push_back(r);
      }
      return out;
    };
    // Until the node says what it did not publish, or publishes the old
    // report under the new pass's times.
    ASSERT_TRUE(WaitFor([&] { return !stamped_in_new_pass().empty() || canbus.Said(kNotPublished); }, kBound))
        << ros_testing::ReadFile(log);
    {
      const auto wrong = stamped_in_new_pass();
      ASSERT_TRUE(wrong.empty()) << wrong.size() << " report(s) of the pass before published under the new pass's "
                                 << "times, the first stamped " << wrong.front().header.stamp;
    }
    EXPECT_GE(LastNotPublishedCount(ros_testing::ReadFile(log)), 1u) << ros_testing::ReadFile(log);

    // The new pass's first report is published on its next passes.
    const ros::Time fresh_at = clock.now();
    ASSERT_TRUE(canbus.WriteReport(false, fresh_at));
    clock.RunUntil(fresh_at + ros::Duration(0.5), 1.0);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& r : stamped_in_new_pass()) {
            if (!r.beam.stop_lamp) return true;
          }
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    const auto in_new_pass = stamped_in_new_pass();
    for (const auto& r : in_new_pass) {
      EXPECT_FALSE(r.beam.stop_lamp) << "the old pass's report published at " << r.header.stamp;
      EXPECT_GE(r.header.stamp, fresh_at) << "published before its report";
    }

    ExpectEndsWithZeroOnSigint(*canbus.node);
    canbus.spinner.stop();
  }
  ros::shutdown();
}

// The node's clock moves on by a whole second in one message (a fast replay's
// step, or the clock running on while the node was held up): the passes in
// between are made up, but none carries the newest report, which is stamped
// after them; what they could not publish is counted and said at WARN.
TEST(CanbusStaleReportTest, PassesMadeUpLateCarryNoReportNewerThanTheirStampAndTheirLossIsSaid) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_made_up_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_made_up_test");
  {
    CanbusOnTestClock canbus("canbus_made_up", dir.path());
    auto& clock = canbus.clock;
    auto& reports = canbus.reports;
    const std::string& log = canbus.log;
    ASSERT_TRUE(canbus.Start());

    // On time with the report of the start.
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.PublishingFrom(start));
    const ros::Time on_time = start + ros::Duration(1.0);

    // The recording's next report, stamped 1 s on: the passes while the
    // clock runs up to 0.1 s before it may not carry it. That the node said
    // so shows it has the report.
    const ros::Time newest = on_time + ros::Duration(1.0);
    ASSERT_TRUE(canbus.WriteReport(false, newest));
    auto newest_published_early = [&] {
      for (const auto& r : reports.All()) {
        if (!r.beam.stop_lamp && r.header.stamp < newest) return true;
      }
      return false;
    };
    clock.RunUntil(newest - ros::Duration(0.1), 1.0);
    ASSERT_TRUE(WaitFor([&] { return newest_published_early() || canbus.Said(kNotPublished); }, kBound))
        << ros_testing::ReadFile(log);
    ASSERT_FALSE(newest_published_early()) << ros_testing::ReadFile(log);

    // One step of 0.3 s over the report's time: the pass before it is made
    // up without it (a pass made up late may not carry a report newer than
    // its stamp, not even by less than a period), the ones from its time on
    // carry it.
    clock.Set(newest + ros::Duration(0.2));
    ASSERT_TRUE(WaitFor(
        [&] {
          if (newest_published_early()) return true;
          const std::string text = ros_testing::ReadFile(log);
          if (Occurrences(text, kNotPublished) < 2) return false;
          for (const auto& r : reports.All()) {
            if (!r.beam.stop_lamp) return true;
          }
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    const auto all = reports.All();
    for (const auto& r : all) {
      if (!r.beam.stop_lamp) {
        EXPECT_GE(r.header.stamp, newest) << "a pass stamped " << r.header.stamp << " carried the report of " << newest;
      }
    }
    EXPECT_GE(LastNotPublishedCount(ros_testing::ReadFile(log)), 1u) << ros_testing::ReadFile(log);

    ExpectEndsWithZeroOnSigint(*canbus.node);
    canbus.spinner.stop();
  }
  ros::shutdown();
}

// Reports stamped within [from, to] of the node's clock.
std::size_t StampedWithin(const std::vector<ad_vehicle_msgs::VehicleReport>& reports, const ros::Time& from,
                          const ros::Time& to) {
  std::size_t n = 0;
  for (const auto& r : reports) n += r.header.stamp >= from && r.header.stamp <= to;
  return n;
}

class CanbusReplayClockTest : public ::testing::TestWithParam<double> {};

TEST_P(CanbusReplayClockTest, ReportsFollowTheNodesClockAtTheReplayRate) {
  const double rate = GetParam();
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_replay_clock_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_replay_clock_test");
  {
    // Not published yet: the node starts before its clock is known.
    CanbusOnTestClock canbus("canbus_clock", dir.path());
    auto& clock = canbus.clock;
    auto& reports = canbus.reports;
    const std::string& log = canbus.log;

    // 0.05 s passes; the report timeout is 100 passes.
    const double period = 0.05;
    ASSERT_TRUE(canbus.Start());

    // Stamped at the start of the replay: every pass of the first 3 s may
    // carry it (the report timeout is 5 s).
    const ros::Time start(1000, 0);
    ASSERT_TRUE(canbus.WriteReport(true, start));
    ASSERT_TRUE(WaitFor([&] { return canbus.Said("running start"); }, kBound)) << ros_testing::ReadFile(log);
    // A node that stamped reports without a clock would do so now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The clock runs on from t only while the node's passes are within 0.5 s
    // of it: a node that a loaded machine leaves more than 1 s of wall time
    // behind rightly leaves passes out, which is not what this test judges.
    auto kept_up_since = [&](const ros::Time& from) {
      return [&reports, from](const ros::Time& t) {
        if (t - from < ros::Duration(0.5)) return true;
        const auto all = reports.All();
        return !all.empty() && all.back().header.stamp >= t - ros::Duration(0.5);
      };
    };

    // Replay: 3 s of replay time at the rate, then the clock stands still.
    clock.Set(start);
    const ros::Time played = start + ros::Duration(3.0);
    clock.RunUntil(played, rate, kept_up_since(start));
    ASSERT_TRUE(WaitFor([&] { return StampedWithin(reports.All(), played - ros::Duration(period), played) > 0; },
                        kBound))
        << ros_testing::ReadFile(log);
    // Standing still: a node repeating itself would publish on.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t before_jump = reports.Count();

    // Jumping ahead by 30 s, then running 1 s more; the recording's report
    // at the jump's end is there before the clock lands.
    const ros::Time jumped = played + ros::Duration(30.0);
    ASSERT_TRUE(canbus.WriteReport(true, jumped));
    clock.Set(jumped);
    const ros::Time resumed_end = jumped + ros::Duration(1.0);
    clock.RunUntil(resumed_end, rate, kept_up_since(jumped));
    ASSERT_TRUE(WaitFor(
        [&] { return StampedWithin(reports.All(), resumed_end - ros::Duration(period), resumed_end) > 0; },
        kBound))
        << ros_testing::ReadFile(log);

    // A stop is served while the clock stands still.
    ExpectEndsWithZeroOnSigint(*canbus.node);
    canbus.spinner.stop();

    const auto all = reports.All();
    ASSERT_GT(all.size(), before_jump);
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_FALSE(all[i].header.stamp.isZero()) << "report " << i << " stamped 0";
      if (i > 0) {
        ASSERT_LT(all[i - 1].header.stamp, all[i].header.stamp) << "report " << i << " repeats or goes back";
      }
    }
    // message_timer apart in replay time, within 5 %, away from the ends.
    const double expected = 2.0 / period;
    const double counted =
        static_cast<double>(StampedWithin(all, start + ros::Duration(0.5), start + ros::Duration(2.5)));
    EXPECT_NEAR(counted, expected, 0.05 * expected);
    // The jump is not made up with a burst of reports stamped inside it.
    EXPECT_EQ(StampedWithin(all, played + ros::Duration(period * 1.5), jumped - ros::Duration(1e-9)), 0u);
    EXPECT_GT(StampedWithin(all, jumped, resumed_end), 0u);
  }
  ros::shutdown();
}

INSTANTIATE_TEST_SUITE_P(Rates, CanbusReplayClockTest, ::testing::Values(0.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param < 1.0 ? std::string("HalfRate") : std::string("DoubleRate");
                         });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
