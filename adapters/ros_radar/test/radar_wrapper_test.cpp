// The radar wrapper in this process against the fixture's ROS master (each
// case is its own process and node): parameter checks, the radars it builds
// in replay mode, and the vehicle report it keeps for the radars.
#include <gtest/gtest.h>
#include <unistd.h>
#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"
#include "radar_wrapper.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

class RadarWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("radar_wrapper_test")) << "no ROS master from the fixture";
    private_nh_ = std::make_unique<ros::NodeHandle>("~");
  }
  void TearDown() override {
    private_nh_.reset();
    ros::shutdown();
  }

  // Every parameter for replayed Continental X08 radars with these frame ids.
  void SetReplayParameters(const std::vector<std::string>& frame_ids, const std::vector<int>& sensor_ids) {
    private_nh_->setParam("message_timer", 0.05);
    private_nh_->setParam("radar_parser_type", std::string("ContinentalX08RadarParser"));
    private_nh_->setParam("radar_can_client_type", std::string("SOCKETCAN"));
    private_nh_->setParam("radar_can_client_device", std::string(""));
    private_nh_->setParam("radar_can_client_baudrate", std::string("500K"));
    private_nh_->setParam("radar_can_client_params", std::vector<std::string>(frame_ids.size(), "can0"));
    private_nh_->setParam("radar_can_frame_sensor_ids", sensor_ids);
    private_nh_->setParam("radar_frame_ids", frame_ids);
    private_nh_->setParam("radar_publish_ros_topic", std::string("/sensor/radar"));
    private_nh_->setParam("send_vehicle_info_rate", 10);
    private_nh_->setParam("is_get_veh_info_from_canbus", true);
    private_nh_->setParam("enable_record", false);
    private_nh_->setParam("record_path", dir_.path());
    private_nh_->setParam("replay", true);
    private_nh_->setParam("sensor_config_folder", dir_.path());
  }

  // A frame id of this process, so that replay channels of parallel cases
  // never meet.
  static std::string FrameId(const std::string& stem) {
    return stem + "_" + std::to_string(::getpid()) + "_frame";
  }

  std::unique_ptr<ros::NodeHandle> private_nh_;
  orvanta::testing::TempDir dir_{"radar_wrapper_test"};
};

TEST_F(RadarWrapperTest, ThreeMissingParametersGiveThreeLinesAndNoFacade) {
  SetReplayParameters({FrameId("front")}, {0});
  for (const char* name : {"radar_parser_type", "send_vehicle_info_rate", "sensor_config_folder"}) {
    private_nh_->deleteParam(name);
  }
  RadarWrapper wrapper;
  ::testing::internal::CaptureStderr();
  const bool ok = wrapper.onInit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(wrapper.radar_count(), 0u);
  EXPECT_EQ(ros_testing::Occurrences(err, "is not specified!"), 3u) << err;
  for (const char* name : {"radar_parser_type", "send_vehicle_info_rate", "sensor_config_folder"}) {
    EXPECT_NE(err.find(std::string("ARGUMENT ") + name + " is not specified!"), std::string::npos) << err;
  }
}

// A value the parameter server holds with the wrong type, or out of range,
// stops the start with a line naming it instead of becoming something else.
TEST_F(RadarWrapperTest, AWronglyTypedOrOutOfRangeParameterBuildsNoFacade) {
  SetReplayParameters({FrameId("front")}, {300});
  private_nh_->setParam("replay", std::string("yes"));
  RadarWrapper wrapper;
  ::testing::internal::CaptureStderr();
  const bool ok = wrapper.onInit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(wrapper.radar_count(), 0u);
  const std::string node = ros::this_node::getName();
  EXPECT_NE(err.find("parameter " + node + "/radar_can_frame_sensor_ids = [300] is out of range"), std::string::npos)
      << err;
  EXPECT_NE(err.find("parameter " + node + "/replay must be true or false, not the string \"yes\""), std::string::npos)
      << err;
}

TEST_F(RadarWrapperTest, ReplayedRadarsGetTheirTopicsSensorIdsAndFacades) {
  const std::string front = FrameId("front");
  const std::string rear = FrameId("rear");
  SetReplayParameters({front, rear}, {7, 2});
  RadarWrapper wrapper;
  ASSERT_TRUE(wrapper.onInit());
  ASSERT_EQ(wrapper.radar_count(), 2u);
  EXPECT_EQ(wrapper.publisher_count(), 2u);
  ASSERT_EQ(wrapper.radar_topics().size(), 2u);
  EXPECT_EQ(wrapper.radar_topics()[0], "/sensor/radar/" + front.substr(0, front.size() - 6));
  EXPECT_EQ(wrapper.radar_topics()[1], "/sensor/radar/" + rear.substr(0, rear.size() - 6));
  EXPECT_EQ(wrapper.radar_properties()[0].sensor_id, 7);
  EXPECT_EQ(wrapper.radar_properties()[1].sensor_id, 2);
  EXPECT_EQ(wrapper.radar_properties()[0].name, front);
  EXPECT_EQ(wrapper.radar_properties()[0].radar_type, sensor::CONTINENTAL_X08);
  EXPECT_EQ(wrapper.radar_properties()[0].can_client_type, 4u);
  EXPECT_TRUE(wrapper.radar_ready(0));
  EXPECT_TRUE(wrapper.onExit());
  EXPECT_EQ(wrapper.node_status(), ad_monitor_msgs::NodeStateInfo::STOPPED);
}

TEST_F(RadarWrapperTest, AnEmptyRadarListBuildsNothingAndSucceeds) {
  SetReplayParameters({}, {});
  RadarWrapper wrapper;
  ASSERT_TRUE(wrapper.onInit());
  EXPECT_EQ(wrapper.radar_count(), 0u);
  EXPECT_EQ(wrapper.publisher_count(), 0u);
  wrapper.onTimerSendVehicleInfo(ros::TimerEvent());
  EXPECT_TRUE(wrapper.onExit());
}

TEST_F(RadarWrapperTest, ASixCharacterFrameIdFailsAfterTheFacadeWasBuilt) {
  std::string id = std::to_string(100000 + ::getpid() % 100000);
  id[0] = 'r';  // six characters of this process
  SetReplayParameters({id}, {0});
  RadarWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.radar_count(), 1u);  // stopped and destroyed with the wrapper
  EXPECT_EQ(wrapper.publisher_count(), 0u);
}

TEST_F(RadarWrapperTest, DelphiSrrRadarsAreRefused) {
  SetReplayParameters({FrameId("srr")}, {0});
  private_nh_->setParam("radar_parser_type", std::string("DelphiSRRRadarParser"));
  RadarWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.publisher_count(), 0u);
}

// The node must not read past a per-radar list: a shorter list is refused.
TEST_F(RadarWrapperTest, AShortPerRadarListIsRefusedBeforeAnyFacade) {
  SetReplayParameters({FrameId("front"), FrameId("rear")}, {0});
  RadarWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.radar_count(), 0u);
}

TEST_F(RadarWrapperTest, EachVehicleReportIsKeptOnceWithItsNanosecondStamp) {
  SetReplayParameters({}, {});
  RadarWrapper wrapper;
  ASSERT_TRUE(wrapper.onInit());
  EXPECT_FALSE(wrapper.has_new_vehicle_data());
  auto report = boost::make_shared<ad_vehicle_msgs::VehicleReport>();
  report->header.stamp = ros::Time(1700000000, 250);
  report->chassis.vehicle_mps = 4.0f;
  report->imu.gyro_z = 0.5f;
  wrapper.onVehicleReport(report);
  EXPECT_TRUE(wrapper.has_new_vehicle_data());
  std::uint64_t stamp = 0;
  const StructCanbusDataType data = wrapper.vehicle_data(&stamp);
  EXPECT_EQ(stamp, 1700000000000000250ull);
  EXPECT_FLOAT_EQ(data.speed, 4.0f);
  EXPECT_FLOAT_EQ(data.yaw_rate, 0.5f);
  wrapper.onTimerSendVehicleInfo(ros::TimerEvent());  // sent: no longer new
  EXPECT_FALSE(wrapper.has_new_vehicle_data());
  EXPECT_TRUE(wrapper.onExit());
}

std::int64_t g_log_now = 0;
std::int64_t LogNow() { return g_log_now; }

// The vehicle-info timer ticks at 10 Hz. Vehicle info missing for a second
// of the node's clock is warned, once per interval with the ticks it stands
// for; ticks that find nothing new before that (a replay's first ticks, which
// come before the canbus node's first report) say nothing.
TEST_F(RadarWrapperTest, VehicleInfoMissingForASecondIsWarnedOncePerIntervalWithItsCount) {
  SetReplayParameters({}, {});
  RadarWrapper wrapper;
  ASSERT_TRUE(wrapper.onInit());
  orvanta::testing::LogCapture capture;
  // Ahead of the real clock, which earlier cases in this process may have
  // used at the same call site.
  g_log_now = log_detail::SystemWallNanos() + 86400LL * 1000000000LL;
  log_detail::SetRateLimitClock(&LogNow);
  ros::Time t(1000, 0);
  const auto tick = [&] {
    ros::Time::setNow(t);
    wrapper.onTimerSendVehicleInfo(ros::TimerEvent());
    t += ros::Duration(0.1);
  };
  const auto warnings = [&] {
    std::vector<std::string> lines;
    for (const auto& text : capture.Texts()) {
      if (text.find("havn't vehicle info") != std::string::npos) lines.push_back(text);
    }
    return lines;
  };
  for (int i = 0; i < 5; ++i) tick();  // 1000.0 to 1000.4: no report yet
  wrapper.onVehicleReport(boost::make_shared<ad_vehicle_msgs::VehicleReport>());
  tick();  // 1000.5 sends it
  for (int i = 0; i < 9; ++i) tick();  // up to 0.9 s after it
  EXPECT_TRUE(warnings().empty());
  for (int i = 0; i < 30; ++i) tick();  // a second and more
  g_log_now += 5LL * 1000000000LL;
  tick();
  log_detail::SetRateLimitClock(nullptr);
  const std::vector<std::string> lines = warnings();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" havn't vehicle info"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("] 30 havn't vehicle info"), std::string::npos) << lines[1];
  EXPECT_TRUE(wrapper.onExit());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
