// canbus_bridge run for real against the fixture's ROS master, in replay mode:
// vehicle report frames written into the "canbus" shared-memory channel come
// out as VehicleReport messages on the node's private topic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_vehicle_msgs/VehicleReport.h>
#include <std_msgs/Int8.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/topic_collector.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using ros_testing::ChildProcess;
using ros_testing::Collector;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only


/// A 14-byte CAN record of the Lincoln kit's brake report with the stop
/// lamp on.
std::vector<std::uint8_t> BrakeReportRecord() {
  sensor::CanFrame frame;
  frame.id = 0x61;
  frame.len = 8;
  frame.data[6] = 0x01;  // stop lamp
  std::vector<std::uint8_t> record(sensor::kCanRecordSize, 0);
  sensor::RawData raw{record.data(), 0, 0};
  EXPECT_EQ((sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw)), AD_STATUS_SUCCESS);
  return record;
}

class CanbusNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("canbus_node_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    states_ = std::make_unique<Collector<State>>(*nh_, "/node_state");
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
  }
  void TearDown() override {
    if (spinner_) spinner_->stop();
    reports_.reset();
    states_.reset();
    nh_.reset();
    ros::shutdown();
  }

  std::vector<std::uint8_t> StatesOf(pid_t pid) {
    std::vector<std::uint8_t> out;
    for (const auto& s : states_->All()) {
      if (s.pid == static_cast<std::uint32_t>(pid)) out.push_back(s.status);
    }
    return out;
  }

  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<Collector<State>> states_;
  std::unique_ptr<Collector<ad_vehicle_msgs::VehicleReport>> reports_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  orvanta::testing::TempDir dir_{"canbus_node_test"};
};

TEST_F(CanbusNodeTest, WithoutVehicleTypeTheProgramEndsWithMinusOne) {
  const std::string log = dir_.path() + "/node.log";
  ChildProcess node(ORVANTA_CANBUS_BRIDGE, {"__name:=canbus_no_type"}, log);
  ASSERT_GT(node.pid(), 0);
  const auto status = node.WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  const std::string text = ros_testing::ReadFile(log);
  EXPECT_NE(text.find("unsupport vehicle_type"), std::string::npos) << text;
  EXPECT_NE(text.find("canbus wrapper initiation failed"), std::string::npos) << text;
}

TEST_F(CanbusNodeTest, ReplayedReportsArePublishedAndStopReportsStoppedOnly) {
  reports_ = std::make_unique<Collector<ad_vehicle_msgs::VehicleReport>>(*nh_, "/canbus_replay/vehicle_report");
  ros::Publisher record = nh_->advertise<std_msgs::Int8>("/record_command", 2, /*latch=*/true);
  const std::string log = dir_.path() + "/node.log";
  ChildProcess node(ORVANTA_CANBUS_BRIDGE,
                    {"__name:=canbus_replay", "_vehicle_type:=LINCOLNMKZ_AS", "_replay:=true",
                     "_enable_record:=true", "_record_path:=" + dir_.path(), "_message_timer:=0.05"},
                    log);
  ASSERT_GT(node.pid(), 0);
  ASSERT_TRUE(WaitFor([&] {
    for (auto s : StatesOf(node.pid())) {
      if (s == State::RUNNING) return true;
    }
    return false;
  }, kBound)) << ros_testing::ReadFile(log);

  // Recording switched on through the record command writes the node's file.
  std_msgs::Int8 start;
  start.data = 1;
  record.publish(start);
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_.path() + "/canbus.dump.rec"); }, kBound));

  {
    sensor::SharedMemIPC writer("canbus", static_cast<int>(sensor::kCanRecordSize), false);
    ASSERT_TRUE(writer.is_ready());
    const std::vector<std::uint8_t> frame = BrakeReportRecord();
    // The node runs on the wall clock here and publishes each report with
    // its own time while it is current: the bus keeps reporting, each report
    // stamped when it is sent, however slowly a loaded machine runs the node.
    ASSERT_TRUE(WaitFor(
        [&] {
          if (reports_->Count() >= 2) return true;
          EXPECT_EQ(writer.set(frame.data(), static_cast<int>(frame.size()), ros::WallTime::now().toNSec(), 10000), 0);
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
  }
  const auto reports = reports_->All();
  for (const auto& r : reports) {
    EXPECT_EQ(r.header.frame_id, "LINCOLNMKZ_AS");
    EXPECT_TRUE(r.beam.stop_lamp);
    EXPECT_FALSE(r.header.stamp.isZero());
    for (auto b : r.beam.reserved_lamp) EXPECT_EQ(b, 0);
    for (auto b : r.misc.reserved) EXPECT_EQ(b, 0);
  }
  // Each report once, with its own time.
  EXPECT_LT(reports[0].header.stamp, reports[1].header.stamp);

  ASSERT_TRUE(node.Signal(SIGINT));
  const auto status = node.WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  ASSERT_TRUE(WaitFor([&] { return !StatesOf(node.pid()).empty() && StatesOf(node.pid()).back() == State::STOPPED; },
                      kBound));
  const auto states = StatesOf(node.pid());
  for (auto s : states) EXPECT_NE(s, State::STOPPING);
  const std::string text = ros_testing::ReadFile(log);
  EXPECT_NE(text.find("Canbus recorder start."), std::string::npos) << text;
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
