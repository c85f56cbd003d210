// canbus_bridge in replay mode on a replay clock of the test's own, against a
// master of its own (it switches /use_sim_time on): once the clock runs past
// the report timeout without a new report, the node publishes nothing until a
// fresh report arrives.
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <ad_vehicle_msgs/VehicleReport.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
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

TEST(CanbusStaleReportTest, AReportOlderThanTheTimeoutOnTheReplayClockIsNotPublished) {
  ASSERT_TRUE(ros_testing::InitTestNode("canbus_stale_report_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("canbus_stale_report_test");
  {
    ros::NodeHandle nh;
    ros::param::set("/use_sim_time", true);  // for the node started below
    ros::Publisher clock_publisher = nh.advertise<rosgraph_msgs::Clock>("/clock", 1, /*latch=*/true);
    Collector<ad_vehicle_msgs::VehicleReport> reports(nh, "/canbus_stale/vehicle_report");
    ros::AsyncSpinner spinner(1);
    spinner.start();
    auto set_clock = [&](const ros::Time& t) {
      rosgraph_msgs::Clock clock;
      clock.clock = t;
      clock_publisher.publish(clock);
    };
    const ros::Time start(1000, 0);
    set_clock(start);

    // 0.05 s passes: the report timeout is 100 passes, 5 s of the node's clock.
    const std::string log = dir.path() + "/node.log";
    ChildProcess node(ORVANTA_CANBUS_BRIDGE,
                      {"__name:=canbus_stale", "_vehicle_type:=LINCOLNMKZ_AS", "_replay:=true", "_enable_record:=false",
                       "_message_timer:=0.05"},
                      log);
    ASSERT_GT(node.pid(), 0);
    sensor::SharedMemIPC writer("canbus", static_cast<int>(sensor::kCanRecordSize), false);
    ASSERT_TRUE(writer.is_ready());

    // A report at the clock's time: fresh, published on every pass.
    const std::vector<std::uint8_t> lamp_on = BrakeReportRecord(true);
    ASSERT_EQ(writer.set(lamp_on.data(), static_cast<int>(lamp_on.size()), start.toNSec(), 10000), 0);
    ASSERT_TRUE(WaitFor([&] { return reports.Count() >= 2; }, kBound)) << ros_testing::ReadFile(log);

    // The bus falls silent while the clock runs on past the timeout.
    const ros::Time later = start + ros::Duration(10.0);
    set_clock(later);
    ASSERT_TRUE(
        WaitFor([&] { return ros_testing::ReadFile(log).find("Vehicle report timeout") != std::string::npos; }, kBound))
        << ros_testing::ReadFile(log);

    // A new report (lamp off) ends the silence.
    const std::vector<std::uint8_t> lamp_off = BrakeReportRecord(false);
    ASSERT_EQ(writer.set(lamp_off.data(), static_cast<int>(lamp_off.size()), later.toNSec(), 10000), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& r : reports.All()) {
            if (!r.beam.stop_lamp) return true;
          }
          return false;
        },
        kBound))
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

    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    spinner.stop();
  }
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
