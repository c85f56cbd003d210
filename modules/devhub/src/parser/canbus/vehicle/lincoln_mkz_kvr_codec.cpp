#include "parser/canbus/vehicle/lincoln_mkz_kvr_codec.h"

#include <cmath>

#include "groundwork/byte_order.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace kvr {
namespace {

using Payload = std::array<std::uint8_t, 8>;

std::uint16_t U16(const Payload& r, std::size_t i) { return bytes::LoadLe16(&r[i]); }
/// A 2-bit control status: 1 active, 2 fault, 0 and 3 neither.
int Status(std::uint8_t byte, int shift) { return (byte >> shift) & 0x03; }

void PutU16(Payload* p, std::size_t i, std::uint16_t v) { bytes::StoreLe16(&(*p)[i], v); }
void PutU32(Payload* p, std::size_t i, std::uint32_t v) { bytes::StoreLe32(&(*p)[i], v); }

CommandPayload Finish(std::uint32_t id, const Payload& p, bool refused) {
  CommandPayload out;
  out.id = id;
  out.len = 8;
  out.data = Reverse(p);
  out.tx_param = kTxParam;
  out.refused = refused;
  return out;
}

/// Pedal command word: bits 0-9 the released share (1000 - c), bits 16-25 the
/// count c in tenths of a percent, bit 30 as given, bit 31 the enable bit.
/// c is clamped to 0..1000 so that neither field can spill into its
/// neighbours or the enable bit.
CommandPayload PedalCommand(std::uint32_t id, std::int32_t type, float command, bool enable, bool bit30,
                            std::int64_t* value) {
  std::int64_t c = 0;
  bool on = false;
  bool refused = false;
  if (type == 2) {
    if (std::isfinite(command)) {
      c = TruncClamp(command * 10.0f, 0, 1000);  // single precision, as the controller's tooling does
      on = enable;
    } else {
      refused = true;
    }
  }
  const std::uint32_t word = (static_cast<std::uint32_t>(1000 - c) & 0x3FFu) |
                             (static_cast<std::uint32_t>(c) << 16) | (bit30 ? 1u << 30 : 0u) |
                             (on ? 1u << 31 : 0u);
  Payload p{};
  PutU32(&p, 4, word);
  if (value != nullptr) *value = c;
  return Finish(id, p, refused);
}

void AddDebug(DecodeOutcome* out, const char* name, std::int64_t value) {
  if (out->debug_count < out->debug.size()) out->debug[out->debug_count++] = DebugField{name, value};
}

using Misc = StructVehicleReport::Misc;

/// The gear and turn report's cruise control buttons (reversed payload).
constexpr MiscFlag kButtonFlags[] = {{&Misc::btn_acc_onoff, 6, 4},   {&Misc::btn_acc_cancel, 6, 5},
                                     {&Misc::btn_acc_resume, 5, 1},  {&Misc::btn_acc_set, 5, 2},
                                     {&Misc::btn_acc_dis_pls, 5, 3}, {&Misc::btn_acc_dis_mns, 5, 4}};
/// The door report's doors (reversed payload).
constexpr MiscFlag kDoorFlags[] = {{&Misc::door_fl, 7, 0},
                                   {&Misc::door_fr, 7, 1},
                                   {&Misc::door_rl, 7, 2},
                                   {&Misc::door_rr, 7, 3},
                                   {&Misc::door_trunk, 7, 4}};

}  // namespace

Payload Reverse(const Payload& in) {
  Payload out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = in[7 - i];
  return out;
}

CommandPayload EncodeMode(const StructVehicleCmd& cmd, std::int64_t* value) {
  Payload p{};
  p[7] = cmd.mode.enable ? 1 : 0;
  if (value != nullptr) *value = cmd.mode.enable ? 1 : 0;
  return Finish(kModeCommandId, p, false);
}

CommandPayload EncodeThrottle(const StructVehicleCmd& cmd, std::int64_t* value) {
  return PedalCommand(kThrottleCommandId, cmd.throttle.type, cmd.throttle.command, cmd.mode.enable, true, value);
}

CommandPayload EncodeBrake(const StructVehicleCmd& cmd, std::int64_t* value) {
  return PedalCommand(kBrakeCommandId, cmd.brake.type, cmd.brake.command, cmd.mode.enable, false, value);
}

CommandPayload EncodeSteering(const StructVehicleCmd& cmd, std::int64_t* value) {
  float a = 0.0f;
  bool on = false;
  bool refused = false;
  if (cmd.steering.type == 1) {
    if (std::isfinite(cmd.steering.angle)) {
      const float angle = cmd.steering.angle;
      a = angle > 450.0f ? -450.0f : angle < -450.0f ? 450.0f : -angle;
      on = cmd.mode.enable;
    } else {
      refused = true;
    }
  }
  // Angle count: 5000 is straight ahead, 0.1 degree per count, positive
  // angles (to the left) below 5000. |a| <= 450 keeps it within 500..9500.
  const std::uint16_t count =
      static_cast<std::uint16_t>((TruncClamp(a * 10.0f, -4500, 4500) + 5000) & 0x3FFF);
  Payload p{};
  PutU16(&p, 6, static_cast<std::uint16_t>(count | (on ? 0x8000u : 0u)));
  PutU16(&p, 4, 9700);
  PutU16(&p, 2, 500);
  if (value != nullptr) *value = count;
  return Finish(kSteeringCommandId, p, refused);
}

CommandPayload EncodeGearTurn(const StructVehicleCmd& cmd, std::int64_t* gear, std::int64_t* turn) {
  const std::uint8_t light = TurnLight(cmd);
  Payload p{};
  p[7] = static_cast<std::uint8_t>((cmd.gear.command & 0x0F) | (cmd.mode.enable ? 0x80 : 0x00));
  p[6] = light;
  if (gear != nullptr) *gear = cmd.gear.command;
  if (turn != nullptr) *turn = light;
  return Finish(kGearTurnCommandId, p, false);
}

std::size_t RequiredLength(std::uint32_t id) {
  static constexpr ReportSize kReports[] = {{kModeReportId, 1},       {kDoorReportId, 1},        {kGearTurnReportId, 3},
                                            {kSteeringReportId, 5},   {kThrottleReportId, 6},    {kBrakeReportId, 6},
                                            {kWheelSpeedReportId, 8}, {kVehicleSpeedReportId, 8}};
  return RequiredBytes(id, kReports);
}

DecodeOutcome DecodeReport(std::uint32_t id, const std::uint8_t* wire, std::size_t len, StructVehicleReport* report) {
  DecodeOutcome out = StartDecode(RequiredLength(id), len, report != nullptr && wire != nullptr);
  if (out.result != DecodeResult::kDecoded) return out;

  // Bytes beyond the frame's length stay 0; no field reads them.
  Payload w{};
  for (std::size_t i = 0; i < len && i < 8; ++i) w[i] = wire[i];
  const Payload r = Reverse(w);
  StructVehicleReport& rep = *report;

  switch (id) {
    case kModeReportId: {
      const int status = Status(r[7], 0);
      rep.mode.enable = status == 1;
      rep.mode.gear_enable = status == 1;
      out.mode_fault = status == 2;
      AddDebug(&out, "ACU_IDS_AutoCtrlStat: ", status);
      break;
    }
    case kThrottleReportId:
    case kBrakeReportId: {
      const bool throttle = id == kThrottleReportId;
      const int status = Status(r[7], 6);
      const std::uint16_t input = U16(r, 6) & 0x3FF;
      const std::uint16_t command = U16(r, 4) & 0x3FF;
      const std::uint16_t executed = U16(r, 2) & 0x3FF;
      if (throttle) {
        rep.mode.throttle_enable = status == 1;
        if (status == 2) rep.throttle.bus_fault = true;  // latched for the model's life
        rep.throttle.pedal_input = input;
        rep.throttle.pedal_command = command;
        rep.throttle.percent_command = static_cast<float>(command * 0.392);
        rep.throttle.pedal_actual = executed;
        rep.throttle.percent_actual = static_cast<float>(executed * 0.1);
        AddDebug(&out, "ACU_IDS_AccPedExe: ", executed);
        AddDebug(&out, "ACU_IDS_AccCtrlStat: ", status);
      } else {
        rep.mode.brake_enable = status == 1;
        if (status == 2) rep.brake.bus_fault = true;
        rep.brake.pedal_input = input;
        rep.brake.pedal_command = command;
        rep.brake.percent_command = static_cast<float>(command * 0.1);
        rep.brake.pedal_actual = executed;
        rep.brake.percent_actual = static_cast<float>(executed * 0.1);
        AddDebug(&out, "ACU_IDS_BrkPedExe: ", executed);
        AddDebug(&out, "ACU_IDS_BrkCtrlStat: ", status);
      }
      break;
    }
    case kSteeringReportId: {
      const int status = Status(r[7], 6);
      const std::uint16_t angle = U16(r, 6) & 0x3FFF;
      const std::uint16_t command = U16(r, 4) & 0x3FFF;
      rep.mode.steering_enable = status == 1;
      if (status == 2) rep.steering.bus_fault = true;
      rep.steering.angle_actual = static_cast<float>(500.0 - angle * 0.1);
      rep.steering.angle_command = static_cast<float>(500.0 - command * 0.1);
      rep.steering.torque_actual = static_cast<float>(r[3] * 0.0625 - 8.0);
      AddDebug(&out, "ACU_IDS_StrAngCmd: ", command);
      AddDebug(&out, "ACU_IDS_StrCtrlStat: ", status);
      break;
    }
    case kGearTurnReportId: {
      const int light_command = r[6] & 0x03;
      const int light_state = (r[6] >> 2) & 0x03;
      rep.gear.actual = r[7] & 0x0F;
      rep.gear.command = (r[7] >> 4) & 0x0F;
      rep.beam.turn_left_lamp = light_state == 1;
      rep.beam.turn_right_lamp = light_state == 2;
      if (Bit(r[5], 0)) {
        rep.beam.turn_left_lamp = true;
        rep.beam.turn_right_lamp = true;
      }
      DecodeMiscFlags(r.data(), kButtonFlags, &rep.misc);
      rep.brake.parking_brake_actual = Bit(r[5], 6) || Bit(r[5], 7);
      AddDebug(&out, "ACU_IDS_TurnLightCmd: ", light_command);
      AddDebug(&out, "ACU_IDS_TurnLightAct: ", light_state);
      AddDebug(&out, "ACU_IDS_GearAct: ", r[7] & 0x0F);
      AddDebug(&out, "ACU_IDS_GearCmd: ", (r[7] >> 4) & 0x0F);
      AddDebug(&out, "ACU_IDS_CruiseSetBtn: ", Bit(r[5], 2) ? 1 : 0);
      AddDebug(&out, "ACU_IDS_CruiseDisMns: ", Bit(r[5], 4) ? 1 : 0);
      break;
    }
    case kWheelSpeedReportId: {
      // Hundredths of a kilometre per hour to metres per second.
      rep.chassis.wheel_speed_fl = static_cast<float>(U16(r, 6) * 0.01 / 3.6);
      rep.chassis.wheel_speed_fr = static_cast<float>(U16(r, 4) * 0.01 / 3.6);
      rep.chassis.wheel_speed_rl = static_cast<float>(U16(r, 2) * 0.01 / 3.6);
      rep.chassis.wheel_speed_rr = static_cast<float>(U16(r, 0) * 0.01 / 3.6);
      AddDebug(&out, "ACU_IDS_WheelSpdFL: ", U16(r, 6));
      AddDebug(&out, "ACU_IDS_WheelSpdFR: ", U16(r, 4));
      AddDebug(&out, "ACU_IDS_WheelSpdRL: ", U16(r, 2));
      AddDebug(&out, "ACU_IDS_WheelSpdRR: ", U16(r, 0));
      break;
    }
    case kVehicleSpeedReportId: {
      rep.imu.gyro_z = static_cast<float>(U16(r, 0) * 0.0006 - 20.0);
      rep.imu.accel_y = static_cast<float>(U16(r, 2) * 0.01 - 300.0);
      rep.imu.accel_x = static_cast<float>(U16(r, 4) * 0.01 - 20.0);
      rep.chassis.vehicle_mps = static_cast<float>(U16(r, 6) * 0.01 / 3.6);
      AddDebug(&out, "ACU_IDS_VehYawRate: ", U16(r, 0));
      AddDebug(&out, "ACU_IDS_VehAccX: ", U16(r, 4));
      AddDebug(&out, "ACU_IDS_VehAccY: ", U16(r, 2));
      AddDebug(&out, "ACU_IDS_VehSpd: ", U16(r, 6));
      break;
    }
    case kDoorReportId: {
      DecodeMiscFlags(r.data(), kDoorFlags, &rep.misc);
      AddDebug(&out, "ACU_IDS_DoorFL: ", rep.misc.door_fl ? 1 : 0);
      AddDebug(&out, "ACU_IDS_DoorFR: ", rep.misc.door_fr ? 1 : 0);
      AddDebug(&out, "ACU_IDS_DoorRL: ", rep.misc.door_rl ? 1 : 0);
      AddDebug(&out, "ACU_IDS_DoorRR: ", rep.misc.door_rr ? 1 : 0);
      AddDebug(&out, "ACU_IDS_DoorTrunk: ", rep.misc.door_trunk ? 1 : 0);
      break;
    }
  }
  return out;
}

}  // namespace kvr
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
