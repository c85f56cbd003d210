// The canbus node's parameters, read by the wrapper from its private
// namespace on a real ROS master (each case is its own process and node).
#include <gtest/gtest.h>

#include <string>

#include "canbus_wrapper.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

// Checks how CanbusWrapper turns the node's private ROS parameters into a CanbusProperty, and
// which values make it refuse to start. The fixture connects to the master and opens a private
// handle; a case writes its parameters through that handle before it constructs a wrapper, then
// either calls prepareCanbusProperty and compares the filled fields, or calls onInit and expects
// false with no CAN sensor created. Parameters left unset show the defaults.
class CanbusParameterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no case runs with a null
    // private_nh_; TearDown still runs and copes with the null pointer.
    ASSERT_TRUE(ros_testing::InitTestNode("canbus_parameter_test")) << "no ROS master from the fixture";
    private_nh_ = std::make_unique<ros::NodeHandle>("~");
  }
  void TearDown() override {
    // The handle is released while ROS is still up, before the explicit shutdown.
    private_nh_.reset();
    ros::shutdown();
  }
  std::unique_ptr<ros::NodeHandle> private_nh_;
};

TEST_F(CanbusParameterTest, TheDefaultVehicleTypeFailsBeforeAnyFacadeExists) {
  CanbusWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.can_sensor(), nullptr);
  // A refused start leaves the status at STARTING.
  EXPECT_EQ(wrapper.node_status(), ad_monitor_msgs::NodeStateInfo::STARTING);
}

TEST_F(CanbusParameterTest, AbsentParametersTakeTheirDefaults) {
  // The vehicle type has to be given even here, because its default is refused; everything else
  // stays unset.
  private_nh_->setParam("vehicle_type", std::string("LINCOLNMKZ_AS"));
  CanbusWrapper wrapper;
  sensor::CanbusProperty property;
  ASSERT_TRUE(wrapper.prepareCanbusProperty(&property));
  EXPECT_DOUBLE_EQ(property.message_timer, 0.01);
  // The loop rate is the reciprocal of the message timer: 1 / 0.01 s = 100 Hz.
  EXPECT_DOUBLE_EQ(wrapper.loop_rate_hz(), 100.0);
  EXPECT_TRUE(property.enable_record);
  EXPECT_EQ(property.record_path, "/tmp");
  EXPECT_FALSE(wrapper.replay());
  EXPECT_EQ(property.vehicle.vehicle_type, 0);
  EXPECT_EQ(property.vehicle.can_client_property.type, sensor::SOCKETCAN);
  EXPECT_EQ(property.vehicle.can_client_property.baudrate, "500K");
  EXPECT_EQ(property.vehicle.can_client_property.params, "vcan0");
  EXPECT_TRUE(property.vehicle.can_client_property.device.empty());
  EXPECT_DOUBLE_EQ(property.vehicle.yaw_rate_offset, 0.0);
  EXPECT_DOUBLE_EQ(property.vehicle.roll_rate_offset, 0.0);
}

TEST_F(CanbusParameterTest, GivenParametersReachTheProperty) {
  // Each value given here differs from the default expected in the case above, so a parameter that
  // was ignored would show up as a mismatch.
  private_nh_->setParam("message_timer", 0.05);
  private_nh_->setParam("enable_record", false);
  private_nh_->setParam("record_path", std::string("/data/"));
  private_nh_->setParam("replay", true);
  private_nh_->setParam("vehicle_type", std::string("LINCOLNMKZ_KVR"));
  private_nh_->setParam("yaw_rate_offset", 0.25);
  private_nh_->setParam("roll_rate_offset", -0.5);
  private_nh_->setParam("can_client_type", std::string("KVASER"));
  private_nh_->setParam("can_client_baudrate", std::string("1M"));
  private_nh_->setParam("can_client_params", std::string("channel 2"));
  CanbusWrapper wrapper;
  sensor::CanbusProperty property;
  ASSERT_TRUE(wrapper.prepareCanbusProperty(&property));
  EXPECT_DOUBLE_EQ(property.message_timer, 0.05);
  EXPECT_DOUBLE_EQ(wrapper.message_timer(), 0.05);
  // 1 / 0.05 s = 20 Hz, so the rate follows the given timer.
  EXPECT_DOUBLE_EQ(wrapper.loop_rate_hz(), 20.0);
  EXPECT_FALSE(property.enable_record);
  EXPECT_EQ(property.record_path, "/data/");
  EXPECT_TRUE(wrapper.replay());
  EXPECT_EQ(property.vehicle.vehicle_type, 2);
  EXPECT_EQ(property.vehicle.can_client_property.type, 3);
  EXPECT_EQ(property.vehicle.can_client_property.baudrate, "1M");
  EXPECT_EQ(property.vehicle.can_client_property.params, "channel 2");
  EXPECT_DOUBLE_EQ(property.vehicle.yaw_rate_offset, 0.25);
  EXPECT_DOUBLE_EQ(property.vehicle.roll_rate_offset, -0.5);
}

TEST_F(CanbusParameterTest, AnUnknownCanClientTypeIsRefused) {
  // A valid vehicle type leaves the client type as the only reason for the refusal.
  private_nh_->setParam("vehicle_type", std::string("LINCOLNMKZ_AS"));
  private_nh_->setParam("can_client_type", std::string("DATASPEED"));
  CanbusWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.can_sensor(), nullptr);
}

// A value of the wrong type on the parameter server stops the start instead
// of becoming the default (an integer where the record folder is wanted, the
// text "yes" where replay's bool is wanted).
TEST_F(CanbusParameterTest, AWronglyTypedParameterFailsBeforeAnyFacadeExists) {
  private_nh_->setParam("vehicle_type", std::string("LINCOLNMKZ_AS"));
  // Two parameters are wrong at once, and both messages are expected below, so reading must go on
  // after the first bad one.
  private_nh_->setParam("record_path", 17);
  private_nh_->setParam("replay", std::string("yes"));
  CanbusWrapper wrapper;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(wrapper.onInit());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrapper.can_sensor(), nullptr);
  // The messages carry the full parameter name, so the expected text is built from the node's
  // resolved name, which already starts with a slash.
  const std::string node = ros::this_node::getName();
  EXPECT_NE(err.find("parameter " + node + "/record_path must be a string, not the integer 17"), std::string::npos)
      << err;
  EXPECT_NE(err.find("parameter " + node + "/replay must be true or false, not the string \"yes\""), std::string::npos)
      << err;
}

// No usable loop rate or report time-out comes from these.
class CanbusMessageTimerTest : public CanbusParameterTest, public ::testing::WithParamInterface<double> {};
TEST_P(CanbusMessageTimerTest, ANonPositiveMessageTimerIsRefused) {
  private_nh_->setParam("vehicle_type", std::string("LINCOLNMKZ_AS"));
  private_nh_->setParam("message_timer", GetParam());
  CanbusWrapper wrapper;
  EXPECT_FALSE(wrapper.onInit());
  EXPECT_EQ(wrapper.can_sensor(), nullptr);
}
// Zero is the boundary, where 1 / 0 gives no finite rate; -0.05 would give -20 Hz.
INSTANTIATE_TEST_SUITE_P(Values, CanbusMessageTimerTest, ::testing::Values(0.0, -0.05));

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
