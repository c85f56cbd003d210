#include "parser/canbus/vehicle/lincoln_mkz_kvr_codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace kvr {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

StructVehicleCmd Enabled() {
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  return cmd;
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (auto v : b) {
    std::snprintf(buf, sizeof(buf), "%02X ", v);
    s += buf;
  }
  s.pop_back();
  return s;
}

TEST(LincolnMKZKVRCodec, PedalCommandWireBytes) {
  StructVehicleCmd cmd = Enabled();
  cmd.throttle = {50.0f, 2};
  cmd.brake = {30.0f, 2, 0};
  std::int64_t value = -1;
  const CommandPayload throttle = EncodeThrottle(cmd, &value);
  EXPECT_EQ(throttle.id, 0x101u);
  EXPECT_EQ(throttle.len, 8);
  EXPECT_EQ(throttle.tx_param, 20);
  EXPECT_EQ(Hex(throttle.data), "C1 F4 01 F4 00 00 00 00");
  EXPECT_EQ(value, 500);
  const CommandPayload brake = EncodeBrake(cmd, &value);
  EXPECT_EQ(brake.id, 0x102u);
  EXPECT_EQ(Hex(brake.data), "81 2C 02 BC 00 00 00 00");
  EXPECT_EQ(value, 300);

  // No command at all: released, disabled.
  const StructVehicleCmd idle;
  EXPECT_EQ(Hex(EncodeThrottle(idle, nullptr).data), "40 00 03 E8 00 00 00 00");
  EXPECT_EQ(Hex(EncodeBrake(idle, nullptr).data), "00 00 03 E8 00 00 00 00");
  EXPECT_EQ(Hex(EncodeMode(idle, nullptr).data), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(EncodeMode(Enabled(), nullptr).data), "01 00 00 00 00 00 00 00");
}

TEST(LincolnMKZKVRCodec, PedalCountsAreClampedAndNeverReachTheEnableBit) {
  struct Case {
    float percent;
    std::uint32_t count;
  };
  for (bool enable : {false, true}) {
    for (const Case& c : {Case{-20.0f, 0}, Case{0.0f, 0}, Case{100.0f, 1000}, Case{102.3f, 1000},
                          Case{150.0f, 1000}, Case{1e9f, 1000}, Case{-1e9f, 0}}) {
      SCOPED_TRACE(std::to_string(c.percent) + (enable ? " enabled" : " disabled"));
      StructVehicleCmd cmd;
      cmd.mode.enable = enable;
      cmd.throttle = {c.percent, 2};
      const Bytes w = EncodeThrottle(cmd, nullptr).data;
      const std::uint32_t word = (std::uint32_t(w[0]) << 24) | (std::uint32_t(w[1]) << 16) |
                                 (std::uint32_t(w[2]) << 8) | w[3];
      EXPECT_EQ(word >> 31, enable ? 1u : 0u);
      EXPECT_EQ((word >> 30) & 1u, 1u);
      EXPECT_EQ((word >> 26) & 0xFu, 0u);
      EXPECT_EQ((word >> 10) & 0x3Fu, 0u);
      EXPECT_EQ((word >> 16) & 0x3FFu, c.count);
      EXPECT_EQ(word & 0x3FFu, 1000u - c.count);
    }
  }
}

TEST(LincolnMKZKVRCodec, SteeringCommandWireBytes) {
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "93 88"}, {100.0f, "8F A0"}, {-100.0f, "97 70"}, {500.0f, "81 F4"}, {-500.0f, "A5 1C"}, {12.34f, "93 0D"}};
  for (const auto& c : cases) {
    StructVehicleCmd cmd = Enabled();
    cmd.steering.type = 1;
    cmd.steering.angle = c.first;
    const CommandPayload p = EncodeSteering(cmd, nullptr);
    EXPECT_EQ(p.id, 0x103u);
    EXPECT_EQ(Hex(p.data), c.second + " 25 E4 01 F4 00 00") << c.first;
  }
  StructVehicleCmd other = Enabled();
  other.steering = {100.0f, 0, 0.0f};
  std::int64_t count = 0;
  EXPECT_EQ(Hex(EncodeSteering(other, &count).data), "13 88 25 E4 01 F4 00 00");
  EXPECT_EQ(count, 5000);
}

TEST(LincolnMKZKVRCodec, NonFiniteCommandsAreRefusedAndSentReleased) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    StructVehicleCmd cmd = Enabled();
    cmd.throttle = {bad, 2};
    cmd.brake = {bad, 2, 0};
    cmd.steering = {bad, 1, 0.0f};
    const CommandPayload throttle = EncodeThrottle(cmd, nullptr);
    const CommandPayload brake = EncodeBrake(cmd, nullptr);
    const CommandPayload steering = EncodeSteering(cmd, nullptr);
    EXPECT_TRUE(throttle.refused && brake.refused && steering.refused);
    EXPECT_EQ(Hex(throttle.data), "40 00 03 E8 00 00 00 00");
    EXPECT_EQ(Hex(brake.data), "00 00 03 E8 00 00 00 00");
    EXPECT_EQ(Hex(steering.data), "13 88 25 E4 01 F4 00 00");
  }
}

TEST(LincolnMKZKVRCodec, GearAndTurnCommand) {
  StructVehicleCmd cmd = Enabled();
  cmd.gear.command = 4;
  cmd.beam.turn_left_lamp = true;
  std::int64_t gear = 0, turn = 0;
  const CommandPayload p = EncodeGearTurn(cmd, &gear, &turn);
  EXPECT_EQ(p.id, 0x104u);
  EXPECT_EQ(Hex(p.data), "84 01 00 00 00 00 00 00");
  EXPECT_EQ(gear, 4);
  EXPECT_EQ(turn, 1);
  cmd.beam.turn_right_lamp = true;
  cmd.gear.command = 0x1F;  // only 4 bits reach the wire; the enable bit is untouched
  EXPECT_EQ(Hex(EncodeGearTurn(cmd, &gear, &turn).data), "8F 00 00 00 00 00 00 00");
  EXPECT_EQ(gear, 0x1F);
  EXPECT_EQ(turn, 0);
}

TEST(LincolnMKZKVRCodec, SteeringReport) {
  StructVehicleReport report;
  const std::uint8_t wire[8] = {0x4F, 0xA0, 0x13, 0x88, 0x90, 0, 0, 0};
  const DecodeOutcome out = DecodeReport(0x203, wire, 8, &report);
  ASSERT_EQ(out.result, DecodeResult::kDecoded);
  EXPECT_TRUE(report.mode.steering_enable);
  EXPECT_FLOAT_EQ(report.steering.angle_actual, 100.0f);
  EXPECT_FLOAT_EQ(report.steering.angle_command, 0.0f);
  EXPECT_FLOAT_EQ(report.steering.torque_actual, 1.0f);
  ASSERT_EQ(out.debug_count, 2u);
  EXPECT_STREQ(out.debug[0].name, "ACU_IDS_StrAngCmd: ");
  EXPECT_EQ(out.debug[0].value, 5000);
  EXPECT_EQ(out.debug[1].value, 1);

  const std::uint8_t right[5] = {0x17, 0x70, 0, 0, 0};  // count 6000: -100 degrees, status 0
  DecodeReport(0x203, right, 5, &report);
  EXPECT_FALSE(report.mode.steering_enable);
  EXPECT_FLOAT_EQ(report.steering.angle_actual, -100.0f);
}

TEST(LincolnMKZKVRCodec, FaultStatusLatchesTheBusFault) {
  StructVehicleReport report;
  const std::uint8_t fault[6] = {0x80, 0, 0, 0, 0, 0};
  const std::uint8_t active[6] = {0x40, 0, 0, 0, 0, 0};
  DecodeReport(0x201, fault, 6, &report);
  EXPECT_FALSE(report.mode.throttle_enable);
  EXPECT_TRUE(report.throttle.bus_fault);
  DecodeReport(0x201, active, 6, &report);
  EXPECT_TRUE(report.mode.throttle_enable);
  EXPECT_TRUE(report.throttle.bus_fault);

  const std::uint8_t mode_fault[1] = {0x02};
  const DecodeOutcome out = DecodeReport(0x200, mode_fault, 1, &report);
  EXPECT_TRUE(out.mode_fault);
  EXPECT_FALSE(report.mode.enable);
  const std::uint8_t mode_on[1] = {0x01};
  EXPECT_FALSE(DecodeReport(0x200, mode_on, 1, &report).mode_fault);
  EXPECT_TRUE(report.mode.enable && report.mode.gear_enable);
}

TEST(LincolnMKZKVRCodec, PedalGearMotionAndDoorReports) {
  StructVehicleReport report;
  // Throttle: status 1, input 0x155, command 0x200 (512), executed 0x3E8 (1000).
  const std::uint8_t throttle[6] = {0x41, 0x55, 0x02, 0x00, 0x03, 0xE8};
  DecodeReport(0x201, throttle, 6, &report);
  EXPECT_EQ(report.throttle.pedal_input, 0x155);
  EXPECT_EQ(report.throttle.pedal_command, 512);
  EXPECT_NEAR(report.throttle.percent_command, 512 * 0.392, 1e-4);
  EXPECT_NEAR(report.throttle.percent_actual, 100.0, 1e-4);
  DecodeReport(0x202, throttle, 6, &report);
  EXPECT_NEAR(report.brake.percent_command, 51.2, 1e-4);

  const std::uint8_t both_lamps[3] = {0x00, 0x04, 0x01};
  DecodeReport(0x204, both_lamps, 3, &report);
  EXPECT_TRUE(report.beam.turn_left_lamp && report.beam.turn_right_lamp);
  const std::uint8_t gear[3] = {0x43, 0x38, 0xDE};
  const DecodeOutcome out = DecodeReport(0x204, gear, 3, &report);
  EXPECT_EQ(report.gear.actual, 3);
  EXPECT_EQ(report.gear.command, 4);
  EXPECT_FALSE(report.beam.turn_left_lamp);
  EXPECT_TRUE(report.beam.turn_right_lamp);
  EXPECT_TRUE(report.misc.btn_acc_onoff && report.misc.btn_acc_cancel);
  EXPECT_TRUE(report.misc.btn_acc_resume && report.misc.btn_acc_set && report.misc.btn_acc_dis_pls);
  EXPECT_TRUE(report.misc.btn_acc_dis_mns && report.brake.parking_brake_actual);
  EXPECT_EQ(out.debug_count, 6u);

  const std::uint8_t motion[8] = {0x07, 0xD0, 0x07, 0xD0, 0x07, 0xD0, 0x07, 0xD0};  // all 2000
  DecodeReport(0x206, motion, 8, &report);
  EXPECT_NEAR(report.imu.gyro_z, -18.8, 1e-4);
  EXPECT_NEAR(report.imu.accel_y, -280.0, 1e-4);
  EXPECT_NEAR(report.imu.accel_x, 0.0, 1e-4);
  EXPECT_NEAR(report.chassis.vehicle_mps, 5.556, 1e-3);

  DecodeReport(0x205, motion, 8, &report);
  EXPECT_NEAR(report.chassis.wheel_speed_rr, 20.0 / 3.6, 1e-5);

  const std::uint8_t doors[1] = {0x15};
  DecodeReport(0x207, doors, 1, &report);
  EXPECT_TRUE(report.misc.door_fl && report.misc.door_rl && report.misc.door_trunk);
  EXPECT_FALSE(report.misc.door_fr || report.misc.door_rr);
}

TEST(LincolnMKZKVRCodec, ShortFramesAreNotDecodedAndCommandsEchoedAreIgnored) {
  struct Case {
    std::uint32_t id;
    std::size_t required;
    std::function<bool(const StructVehicleReport&)> touched;
  };
  const std::vector<Case> cases = {
      {0x200, 1, [](const StructVehicleReport& r) { return r.mode.enable; }},
      {0x201, 6, [](const StructVehicleReport& r) { return r.throttle.pedal_input != 0; }},
      {0x202, 6, [](const StructVehicleReport& r) { return r.brake.pedal_input != 0; }},
      {0x203, 5, [](const StructVehicleReport& r) { return r.steering.angle_actual != 0; }},
      {0x204, 3, [](const StructVehicleReport& r) { return r.gear.actual != 0; }},
      {0x205, 8, [](const StructVehicleReport& r) { return r.chassis.wheel_speed_fl != 0; }},
      {0x206, 8, [](const StructVehicleReport& r) { return r.chassis.vehicle_mps != 0; }},
      {0x207, 1, [](const StructVehicleReport& r) { return r.misc.door_fl; }},
  };
  const std::uint8_t wire[8] = {0x41, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    StructVehicleReport report;
    EXPECT_EQ(DecodeReport(c.id, wire, c.required - 1, &report).result, DecodeResult::kTooShort);
    EXPECT_FALSE(c.touched(report));
    EXPECT_EQ(DecodeReport(c.id, wire, c.required, &report).result, DecodeResult::kDecoded);
    EXPECT_TRUE(c.touched(report));
  }
  StructVehicleReport report;
  for (std::uint32_t id : {0x100u, 0x101u, 0x102u, 0x103u, 0x104u, 0x208u, 0x61u}) {
    EXPECT_EQ(DecodeReport(id, wire, 8, &report).result, DecodeResult::kUnknownId);
  }
  EXPECT_FALSE(report.mode.enable);
}

}  // namespace
}  // namespace kvr
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
