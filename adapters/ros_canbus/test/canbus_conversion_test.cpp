// The canbus node's conversions, without ROS running: parameter names to
// types, the record file, VehicleCmd to the facade's command, and a decoded
// report to its message.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "canbus_wrapper.h"

namespace orvanta {
namespace ros_ad {
namespace {

struct NameCase {
  const char* name;
  bool accepted;
  std::int32_t type;
};

std::string CaseName(const ::testing::TestParamInfo<NameCase>& info) {
  std::string name = std::string(info.param.name) + "_" + std::to_string(info.index);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class VehicleTypeNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(VehicleTypeNameTest, MapsOnlyTheTwoKits) {
  std::int32_t type = -7;
  EXPECT_EQ(VehicleTypeFromName(GetParam().name, &type), GetParam().accepted);
  EXPECT_EQ(type, GetParam().type);
}
INSTANTIATE_TEST_SUITE_P(Names, VehicleTypeNameTest,
                         ::testing::Values(NameCase{"LINCOLNMKZ_AS", true, 0}, NameCase{"LINCOLNMKZ_KVR", true, 2},
                                           NameCase{"LINCOLNMKZ", false, -7},  // the parameter's default
                                           NameCase{"lincolnmkz_as", false, -7}, NameCase{"", false, -7}),
                         CaseName);

class CanClientTypeNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(CanClientTypeNameTest, MapsTheThreeClients) {
  std::int32_t type = -7;
  EXPECT_EQ(CanClientTypeFromName(GetParam().name, &type), GetParam().accepted);
  EXPECT_EQ(type, GetParam().type);
}
INSTANTIATE_TEST_SUITE_P(Names, CanClientTypeNameTest,
                         ::testing::Values(NameCase{"SOCKETCAN", true, 4}, NameCase{"DRIVEWORKS", true, 1},
                                           NameCase{"KVASER", true, 3}, NameCase{"DATASPEED", false, -7},
                                           NameCase{"socketcan", false, -7}),
                         CaseName);

TEST(VehicleCmdConversionTest, StampSequenceValuesAndModes) {
  ad_vehicle_msgs::VehicleCmd msg;
  msg.header.stamp = ros::Time(12, 500);
  msg.header.seq = 77;
  msg.header.frame_id = "not copied";
  msg.throttle_value = 12.5f;
  msg.throttle_mode = 2;
  msg.brake_value = 30.0f;
  msg.brake_mode = 255;  // widened without sign extension
  msg.spare_1 = 200;
  msg.steering_value = -90.5f;
  msg.steering_mode = 1;
  msg.steering_speed = 250.0f;
  msg.gear = 4;
  msg.reserved.fill(9);

  const StructVehicleCmd cmd = ToVehicleCmd(msg);
  EXPECT_EQ(cmd.timestamp, 12000000500ull);
  EXPECT_EQ(cmd.seq, 77u);
  EXPECT_TRUE(cmd.frame_id.empty());
  EXPECT_FLOAT_EQ(cmd.throttle.command, 12.5f);
  EXPECT_EQ(cmd.throttle.type, 2);
  EXPECT_FLOAT_EQ(cmd.brake.command, 30.0f);
  EXPECT_EQ(cmd.brake.type, 255);
  EXPECT_EQ(cmd.brake.flag, 200);
  EXPECT_FLOAT_EQ(cmd.steering.angle, -90.5f);
  EXPECT_EQ(cmd.steering.type, 1);
  EXPECT_FLOAT_EQ(cmd.steering.velocity, 250.0f);
  EXPECT_EQ(cmd.gear.command, 4);
}

TEST(VehicleCmdConversionTest, TheLargestStampDoesNotWrap) {
  ad_vehicle_msgs::VehicleCmd msg;
  msg.header.stamp.sec = 0xFFFFFFFFu;
  msg.header.stamp.nsec = 999999999u;
  EXPECT_EQ(ToVehicleCmd(msg).timestamp, 4294967295ull * 1000000000ull + 999999999ull);
}

// Each flag set alone (with another non-zero value than 1) sets only its own
// member.
struct FlagCase {
  const char* name;
  void (*set)(ad_vehicle_msgs::VehicleCmd*);
  bool enable, spare, left, right;
};

class VehicleCmdFlagTest : public ::testing::TestWithParam<FlagCase> {};
TEST_P(VehicleCmdFlagTest, FlagsMapOneToOne) {
  ad_vehicle_msgs::VehicleCmd msg;
  GetParam().set(&msg);
  const StructVehicleCmd cmd = ToVehicleCmd(msg);
  EXPECT_EQ(cmd.mode.enable, GetParam().enable);
  EXPECT_EQ(cmd.beam.stop_lamp, GetParam().spare);
  EXPECT_EQ(cmd.beam.turn_left_lamp, GetParam().left);
  EXPECT_EQ(cmd.beam.turn_right_lamp, GetParam().right);
}
INSTANTIATE_TEST_SUITE_P(
    Flags, VehicleCmdFlagTest,
    ::testing::Values(FlagCase{"none", [](ad_vehicle_msgs::VehicleCmd*) {}, false, false, false, false},
                      FlagCase{"enable", [](ad_vehicle_msgs::VehicleCmd* m) { m->enable = 2; }, true, false, false, false},
                      FlagCase{"spare", [](ad_vehicle_msgs::VehicleCmd* m) { m->spare_2 = 1; }, false, true, false, false},
                      FlagCase{"left", [](ad_vehicle_msgs::VehicleCmd* m) { m->turn_left = 1; }, false, false, true, false},
                      FlagCase{"right", [](ad_vehicle_msgs::VehicleCmd* m) { m->turn_right = 255; }, false, false, false,
                               true}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(VehicleReportConversionTest, HeaderIsThePublishTimeAndTheVehicleName) {
  StructVehicleReport report;
  report.name = "LINCOLNMKZ_AS";
  report.timestamp = 99;
  report.seq = 5;
  const ad_vehicle_msgs::VehicleReport msg = ToVehicleReportMsg(report, ros::Time(3, 4));
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_EQ(msg.header.stamp, ros::Time(3, 4));
  EXPECT_EQ(msg.header.frame_id, "LINCOLNMKZ_AS");
}

TEST(VehicleReportConversionTest, ReservedArraysAreAlwaysZero) {
  StructVehicleReport report;
  for (bool& b : report.beam.reserved_lamp) b = true;
  for (bool& b : report.misc.reserved) b = true;
  const ad_vehicle_msgs::VehicleReport msg = ToVehicleReportMsg(report, ros::Time());
  for (auto b : msg.beam.reserved_lamp) EXPECT_EQ(b, 0);
  for (auto b : msg.misc.reserved) EXPECT_EQ(b, 0);
}

TEST(VehicleReportConversionTest, GroupsArriveInTheirOwnFields) {
  StructVehicleReport r;
  r.mode.steering_enable = true;
  r.throttle.engine_rpm = 800.0f;
  r.throttle.bus_fault = true;
  r.brake.sensor_wheel_torque = 12.0f;
  r.brake.parking_brake_actual = true;
  r.steering.torque_actual = -1.5f;
  r.gear.command = 4;
  r.gear.actual = 0x102;  // narrowed to its low byte
  r.gear.bus_fault = true;
  r.chassis.vehicle_mps = 7.25f;
  r.chassis.wheel_pulse_rr = -40;
  r.chassis.fuel_level = 55.0f;
  r.beam.turn_right_lamp = true;
  r.imu.gyro_z = 0.125f;
  r.navi.altitude = 123.456;
  r.navi.NMEA_GGA = "$GPGGA";
  r.sonar.array[11] = 2.5f;
  r.misc.door_trunk = true;
  r.misc.btn_acc_dis_mns = true;

  const ad_vehicle_msgs::VehicleReport m = ToVehicleReportMsg(r, ros::Time());
  EXPECT_TRUE(m.mode.steering_enable);
  EXPECT_FALSE(m.mode.enable);
  EXPECT_FLOAT_EQ(m.throttle.engine_rpm, 800.0f);
  EXPECT_TRUE(m.throttle.bus_fault);
  EXPECT_FLOAT_EQ(m.brake.sensor_wheel_torque, 12.0f);
  EXPECT_TRUE(m.brake.parking_brake_actual);
  EXPECT_FALSE(m.brake.bus_fault);
  EXPECT_FLOAT_EQ(m.steering.torque_actual, -1.5f);
  EXPECT_EQ(m.gear.command, ad_vehicle_msgs::GearReport::GEAR_DRIVE);
  EXPECT_EQ(m.gear.actual, 2);
  EXPECT_TRUE(m.gear.bus_fault);
  EXPECT_FLOAT_EQ(m.chassis.vehicle_mps, 7.25f);
  EXPECT_EQ(m.chassis.wheel_pulse_rr, -40);
  EXPECT_FLOAT_EQ(m.chassis.fuel_level, 55.0f);
  EXPECT_TRUE(m.beam.turn_right_lamp);
  EXPECT_FALSE(m.beam.turn_left_lamp);
  EXPECT_FLOAT_EQ(m.imu.gyro_z, 0.125f);
  EXPECT_DOUBLE_EQ(m.navi.altitude, 123.456);
  EXPECT_EQ(m.navi.NMEA_GGA, "$GPGGA");
  EXPECT_FLOAT_EQ(m.sonar.array[11], 2.5f);
  EXPECT_TRUE(m.misc.door_trunk);
  EXPECT_TRUE(m.misc.btn_acc_dis_mns);
  EXPECT_FALSE(m.misc.door_fl);
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
