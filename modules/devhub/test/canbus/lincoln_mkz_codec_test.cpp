#include "parser/canbus/vehicle/lincoln_mkz_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace mkz {
namespace {

std::uint16_t U16(const CommandPayload& p) { return static_cast<std::uint16_t>(p.data[0] | (p.data[1] << 8)); }
std::int16_t S16(const CommandPayload& p) { return static_cast<std::int16_t>(U16(p)); }

StructVehicleCmd Enabled() {
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  return cmd;
}

TEST(LincolnMKZCodec, ThrottlePedalCommandFollowsTheTableAndHoldsAtTheEnd) {
  const std::vector<std::pair<float, std::uint16_t>> cases = {
      {0.0f, 10616}, {25.0f, 21069}, {50.0f, 31522}, {100.0f, 52428}, {120.0f, 52428}, {-5.0f, 10616}};
  for (const auto& c : cases) {
    StructVehicleCmd cmd = Enabled();
    cmd.throttle.type = 2;
    cmd.throttle.command = c.first;
    const CommandPayload p = EncodeThrottle(cmd);
    SCOPED_TRACE(c.first);
    EXPECT_EQ(p.id, 0x62u);
    EXPECT_EQ(p.len, 8);
    EXPECT_EQ(p.tx_param, 100);
    EXPECT_EQ(U16(p), c.second);
    EXPECT_EQ(p.data[3], 1);  // enable
    EXPECT_FALSE(p.refused);
  }
}

TEST(LincolnMKZCodec, BrakePedalCommandAndBrakeOnRequest) {
  struct Case {
    float percent;
    std::uint16_t pedal;
    std::uint8_t brake_on;
  };
  const std::vector<Case> cases = {{0, 9830, 0}, {10, 11468, 0}, {18, 12779, 0}, {50, 18022, 1}, {100, 26214, 1}};
  for (const auto& c : cases) {
    StructVehicleCmd cmd = Enabled();
    cmd.brake.type = 2;
    cmd.brake.command = c.percent;
    const CommandPayload p = EncodeBrake(cmd);
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(p.id, 0x60u);
    EXPECT_EQ(p.len, 8);
    EXPECT_EQ(p.tx_param, 100);
    EXPECT_EQ(U16(p), c.pedal);
    EXPECT_EQ(p.data[2], c.brake_on);
    EXPECT_EQ(p.data[3], 1);
  }
}

TEST(LincolnMKZCodec, SteeringAngleIsClampedAndSpeedLimitSaturates) {
  const std::vector<std::pair<float, std::int16_t>> angles = {
      {500.0f, 4500}, {-500.0f, -4500}, {12.34f, 123}, {-0.05f, 0}, {450.0f, 4500}, {-12.34f, -123}};
  for (const auto& a : angles) {
    StructVehicleCmd cmd = Enabled();
    cmd.steering.type = 1;
    cmd.steering.angle = a.first;
    const CommandPayload p = EncodeSteering(cmd);
    SCOPED_TRACE(a.first);
    EXPECT_EQ(p.id, 0x64u);
    EXPECT_EQ(S16(p), a.second);
    EXPECT_EQ(p.data[2], 1);
  }
  // The speed limit byte is trunc(velocity / 2), saturated instead of
  // wrapping (600 deg/s must not become 300 & 0xFF = 44).
  const std::vector<std::pair<float, std::uint8_t>> speeds = {
      {0.0f, 0}, {100.0f, 50}, {511.0f, 255}, {600.0f, 255}, {1e9f, 255}, {-10.0f, 0}};
  for (const auto& s : speeds) {
    StructVehicleCmd cmd;
    cmd.steering.velocity = s.first;
    SCOPED_TRACE(s.first);
    EXPECT_EQ(EncodeSteering(cmd).data[3], s.second);
  }
}

TEST(LincolnMKZCodec, OtherCommandKindsSendTheReleasedDisabledForm) {
  StructVehicleCmd cmd = Enabled();
  cmd.throttle = {80.0f, 1};
  cmd.brake = {80.0f, 0, 0};
  cmd.steering = {30.0f, 2, 0.0f};
  for (const CommandPayload& p : {EncodeThrottle(cmd), EncodeBrake(cmd), EncodeSteering(cmd)}) {
    SCOPED_TRACE(p.id);
    for (auto byte : p.data) EXPECT_EQ(byte, 0);
    EXPECT_FALSE(p.refused);
  }
}

TEST(LincolnMKZCodec, NonFiniteCommandsAreRefusedAndSentReleased) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    StructVehicleCmd cmd = Enabled();
    cmd.throttle = {bad, 2};
    cmd.brake = {bad, 2, 0};
    cmd.steering = {bad, 1, 100.0f};
    for (const CommandPayload& p : {EncodeThrottle(cmd), EncodeBrake(cmd), EncodeSteering(cmd)}) {
      EXPECT_TRUE(p.refused);
      for (auto byte : p.data) EXPECT_EQ(byte, 0);
    }
    // A bad speed limit refuses the steering command too.
    StructVehicleCmd speed = Enabled();
    speed.steering = {10.0f, 1, bad};
    const CommandPayload p = EncodeSteering(speed);
    EXPECT_TRUE(p.refused);
    for (auto byte : p.data) EXPECT_EQ(byte, 0);
  }
  // The lookup itself holds a NaN at the table's first value (the released
  // pedal), never at the last.
  EXPECT_EQ(Interp(std::nan(""), ThrottlePercentPoints(), ThrottlePedalPoints()), 16.2);
}

TEST(LincolnMKZCodec, GearAndTurnSignal) {
  StructVehicleCmd cmd;
  cmd.gear.command = 12;
  const CommandPayload gear = EncodeGear(cmd);
  EXPECT_EQ(gear.id, 0x66u);
  EXPECT_EQ(gear.len, 1);
  EXPECT_EQ(gear.tx_param, 100);
  EXPECT_EQ(gear.data[0], 4);

  struct Case {
    bool left, right;
    std::uint8_t value;
  };
  for (const Case& c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 0}}) {
    cmd.beam.turn_left_lamp = c.left;
    cmd.beam.turn_right_lamp = c.right;
    const CommandPayload turn = EncodeTurnSignal(cmd);
    EXPECT_EQ(turn.id, 0x68u);
    EXPECT_EQ(turn.len, 1);
    EXPECT_EQ(turn.tx_param, 200);
    EXPECT_EQ(turn.data[0], c.value);
  }
}

TEST(LincolnMKZCodec, PedalReportsConvertThroughTheTables) {
  StructVehicleReport report;
  const std::uint8_t throttle[8] = {0, 0, 0, 0, 0x00, 0x80, 0, 0};  // output raw 32768
  ASSERT_EQ(DecodeReport(0x63, throttle, 8, 0, 0, &report).result, DecodeResult::kDecoded);
  EXPECT_NEAR(report.throttle.pedal_actual, 50.0008, 1e-4);
  EXPECT_NEAR(report.throttle.percent_actual, 52.98, 0.01);
  EXPECT_EQ(report.throttle.pedal_input, 0.0f);
  EXPECT_EQ(report.throttle.percent_command, 0.0f);  // pedal 0 is below the table
  const std::uint8_t full[8] = {0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  DecodeReport(0x63, full, 8, 0, 0, &report);
  EXPECT_EQ(report.throttle.percent_actual, 100.0f);

  const std::uint8_t brake[8] = {0, 0, 0, 0, 0x66, 0x46, 0x01, 0};  // output raw 18022, lamp on
  DecodeReport(0x61, brake, 8, 0, 0, &report);
  EXPECT_NEAR(report.brake.percent_actual, 50.0, 0.01);
  EXPECT_TRUE(report.beam.stop_lamp);
}

TEST(LincolnMKZCodec, OverallModeFollowsOnlyTheBrakeReport) {
  StructVehicleReport report;
  const std::uint8_t enabled[8] = {0, 0, 0, 0, 0, 0, 0, 0x01};
  DecodeReport(0x63, enabled, 8, 0, 0, &report);
  DecodeReport(0x65, enabled, 8, 0, 0, &report);
  EXPECT_FALSE(report.mode.enable);
  const std::uint8_t disabled[8] = {};
  DecodeReport(0x61, disabled, 8, 0, 0, &report);
  EXPECT_FALSE(report.mode.enable);
  DecodeReport(0x61, enabled, 8, 0, 0, &report);
  EXPECT_TRUE(report.mode.enable);
  EXPECT_TRUE(report.mode.gear_enable);
}

TEST(LincolnMKZCodec, SteeringStatusByteAndFaults) {
  StructVehicleReport report;
  const std::uint8_t steering[8] = {0x9C, 0xFF, 0x64, 0x00, 0x10, 0x27, 0xF0, 0x41};
  const DecodeOutcome out = DecodeReport(0x65, steering, 8, 0, 0, &report);
  EXPECT_EQ(out.status_byte, 0x41);
  EXPECT_TRUE(report.mode.steering_enable);
  EXPECT_TRUE(report.mode.gear_enable);
  EXPECT_TRUE(report.steering.bus_fault);
  EXPECT_NEAR(report.steering.angle_actual, -10.0, 1e-5);
  EXPECT_NEAR(report.steering.angle_command, 10.0, 1e-5);
  EXPECT_NEAR(report.chassis.vehicle_mps, 100.0 / 3.6, 1e-4);
  EXPECT_NEAR(report.steering.torque_actual, -1.0, 1e-6);
}

TEST(LincolnMKZCodec, RateOffsetsAndOtherReports) {
  StructVehicleReport report;
  const std::uint8_t zero[8] = {};
  DecodeReport(0x6C, zero, 8, 0.01, 0.02, &report);
  EXPECT_NEAR(report.imu.gyro_z, -0.01, 1e-7);
  EXPECT_NEAR(report.imu.gyro_x, -0.02, 1e-7);

  const std::uint8_t gear[1] = {0xB3};
  DecodeReport(0x67, gear, 1, 0, 0, &report);
  EXPECT_EQ(report.gear.actual, 3);
  EXPECT_EQ(report.gear.command, 3);
  EXPECT_TRUE(report.gear.bus_fault);

  const std::uint8_t misc[4] = {0x02, 0x60, 0x39, 0x3F};
  DecodeReport(0x69, misc, 4, 0, 0, &report);
  EXPECT_FALSE(report.beam.turn_left_lamp);
  EXPECT_TRUE(report.beam.turn_right_lamp);
  EXPECT_TRUE(report.misc.btn_acc_resume && report.misc.btn_acc_cancel && report.misc.btn_acc_onoff);
  EXPECT_TRUE(report.misc.btn_acc_set && report.misc.btn_acc_dis_pls && report.misc.btn_acc_dis_mns);
  EXPECT_TRUE(report.misc.door_fl && report.misc.door_hood && report.misc.door_trunk);

  const std::uint8_t pulses[8] = {0xFF, 0xFF, 1, 0, 2, 0, 3, 0};
  DecodeReport(0x70, pulses, 8, 0, 0, &report);
  EXPECT_EQ(report.chassis.wheel_pulse_fl, 65535);
  EXPECT_EQ(report.chassis.wheel_pulse_rr, 3);

  const std::uint8_t accel[6] = {0x9C, 0xFF, 100, 0, 0xE8, 0x03};
  DecodeReport(0x6B, accel, 6, 0, 0, &report);
  EXPECT_NEAR(report.imu.accel_y, -1.0, 1e-6);
  EXPECT_NEAR(report.imu.accel_x, 1.0, 1e-6);
  EXPECT_NEAR(report.imu.accel_z, 10.0, 1e-6);
}

TEST(LincolnMKZCodec, EchoedCommandsAndUnknownIdsChangeNothing) {
  StructVehicleReport report;
  const std::uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (std::uint32_t id : {0x60u, 0x62u, 0x64u, 0x66u, 0x68u, 0x6Du, 0x6Eu, 0x6Fu, 0x73u, 0x161u}) {
    EXPECT_EQ(DecodeReport(id, ones, 8, 0, 0, &report).result, DecodeResult::kUnknownId) << id;
  }
  EXPECT_FALSE(report.mode.throttle_enable);
  EXPECT_EQ(report.throttle.pedal_actual, 0.0f);
  EXPECT_EQ(report.steering.angle_actual, 0.0f);
}

TEST(LincolnMKZCodec, ShortFramesAreNotDecoded) {
  struct Case {
    std::uint32_t id;
    std::size_t required;
    std::function<bool(const StructVehicleReport&)> touched;
  };
  const std::vector<Case> cases = {
      {0x61, 8, [](const StructVehicleReport& r) { return r.brake.pedal_input != 0; }},
      {0x63, 8, [](const StructVehicleReport& r) { return r.throttle.pedal_input != 0; }},
      {0x65, 8, [](const StructVehicleReport& r) { return r.steering.angle_actual != 0; }},
      {0x67, 1, [](const StructVehicleReport& r) { return r.gear.actual != 0; }},
      {0x69, 4, [](const StructVehicleReport& r) { return r.beam.turn_left_lamp || r.misc.door_fl; }},
      {0x6A, 8, [](const StructVehicleReport& r) { return r.chassis.wheel_speed_fl != 0; }},
      {0x6B, 6, [](const StructVehicleReport& r) { return r.imu.accel_y != 0; }},
      {0x6C, 4, [](const StructVehicleReport& r) { return r.imu.gyro_x != 0; }},
      {0x70, 8, [](const StructVehicleReport& r) { return r.chassis.wheel_pulse_fl != 0; }},
      {0x71, 8, [](const StructVehicleReport& r) { return r.chassis.tire_pressure_fl != 0; }},
      {0x72, 2, [](const StructVehicleReport& r) { return r.chassis.fuel_level != 0; }},
  };
  const std::uint8_t ones[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RequiredLength(c.id), c.required);
    StructVehicleReport report;
    const DecodeOutcome out = DecodeReport(c.id, ones, c.required - 1, 0, 0, &report);
    EXPECT_EQ(out.result, DecodeResult::kTooShort);
    EXPECT_EQ(out.required, c.required);
    EXPECT_FALSE(c.touched(report));
    EXPECT_EQ(DecodeReport(c.id, ones, c.required, 0, 0, &report).result, DecodeResult::kDecoded);
    EXPECT_TRUE(c.touched(report));
  }
}

}  // namespace
}  // namespace mkz
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
