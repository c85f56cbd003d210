#include "parser/canbus/vehicle/lincoln_mkz_codec.h"

#include <cmath>

#include "groundwork/byte_order.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace mkz {
namespace {

std::uint16_t U16(const std::uint8_t* d, std::size_t i) { return bytes::LoadLe16(d + i); }
std::int16_t S16(const std::uint8_t* d, std::size_t i) { return static_cast<std::int16_t>(U16(d, i)); }

void PutU16(CommandPayload* p, std::size_t i, std::uint16_t v) { bytes::StoreLe16(&p->data[i], v); }

CommandPayload Frame(std::uint32_t id, std::uint16_t len, std::int64_t tx_param) {
  CommandPayload p;
  p.id = id;
  p.len = len;
  p.tx_param = tx_param;
  return p;
}

/// Pedal command count: the pedal position of `percent` as a fraction of 65535.
std::uint16_t PedalCount(float percent, const std::vector<double>& percent_points,
                         const std::vector<double>& pedal_points) {
  const double pedal = Interp(percent, percent_points, pedal_points);
  return static_cast<std::uint16_t>(TruncClamp(pedal / 100.0 * 65535.0, 0, 65535));
}

/// Pedal position in percent of travel from its 16-bit count.
float PedalPercentOfTravel(std::uint16_t raw) { return static_cast<float>(raw / 655.35); }

using Misc = StructVehicleReport::Misc;

/// The misc report's cruise control buttons and doors.
constexpr MiscFlag kMiscFlags[] = {
    {&Misc::btn_acc_resume, 1, 5}, {&Misc::btn_acc_cancel, 1, 6},  {&Misc::btn_acc_onoff, 2, 0},
    {&Misc::btn_acc_set, 2, 3},    {&Misc::btn_acc_dis_pls, 2, 4}, {&Misc::btn_acc_dis_mns, 2, 5},
    {&Misc::door_fl, 3, 0},        {&Misc::door_fr, 3, 1},         {&Misc::door_rl, 3, 2},
    {&Misc::door_rr, 3, 3},        {&Misc::door_hood, 3, 4},       {&Misc::door_trunk, 3, 5}};

}  // namespace

const std::vector<double>& ThrottlePedalPoints() {
  static const std::vector<double> points{16.2, 80.0};
  return points;
}
const std::vector<double>& ThrottlePercentPoints() {
  static const std::vector<double> points{0.0, 100.0};
  return points;
}
const std::vector<double>& BrakePedalPoints() {
  static const std::vector<double> points{15.0, 40.0};
  return points;
}
const std::vector<double>& BrakePercentPoints() {
  static const std::vector<double> points{0.0, 100.0};
  return points;
}

double Interp(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
  if (ys.empty()) return 0.0;
  if (xs.empty() || std::isnan(x)) return ys[0];
  const std::size_t n = xs.size() < ys.size() ? xs.size() : ys.size();
  std::size_t i = 0;
  while (i < n && !(x <= xs[i])) ++i;
  if (i == n) return ys[n - 1];
  if (i == 0) return ys[0];
  const float d = static_cast<float>(xs[i] - xs[i - 1]);
  if (d > -0.00001f && d < 0.00001f) return ys[i - 1];
  return ys[i - 1] + (x - xs[i - 1]) * (ys[i] - ys[i - 1]) / static_cast<double>(d);
}

CommandPayload EncodeBrake(const StructVehicleCmd& cmd) {
  CommandPayload p = Frame(kBrakeCommandId, 8, kPedalTxParam);
  if (cmd.brake.type != 2) return p;
  if (!std::isfinite(cmd.brake.command)) {
    p.refused = true;
    return p;
  }
  PutU16(&p, 0, PedalCount(cmd.brake.command, BrakePercentPoints(), BrakePedalPoints()));
  p.data[2] = cmd.brake.command > kBrakeOnThreshold ? 1 : 0;
  p.data[3] = cmd.mode.enable ? 1 : 0;
  return p;
}

CommandPayload EncodeThrottle(const StructVehicleCmd& cmd) {
  CommandPayload p = Frame(kThrottleCommandId, 8, kPedalTxParam);
  if (cmd.throttle.type != 2) return p;
  if (!std::isfinite(cmd.throttle.command)) {
    p.refused = true;
    return p;
  }
  PutU16(&p, 0, PedalCount(cmd.throttle.command, ThrottlePercentPoints(), ThrottlePedalPoints()));
  p.data[3] = cmd.mode.enable ? 1 : 0;
  return p;
}

CommandPayload EncodeSteering(const StructVehicleCmd& cmd) {
  CommandPayload p = Frame(kSteeringCommandId, 8, kPedalTxParam);
  if (!std::isfinite(cmd.steering.velocity) ||
      (cmd.steering.type == 1 && !std::isfinite(cmd.steering.angle))) {
    p.refused = true;
    return p;
  }
  if (cmd.steering.type == 1) {
    const float tenths = cmd.steering.angle * 10.0f;  // single precision, as the kit's tooling does
    const auto angle = static_cast<std::int16_t>(TruncClamp(tenths, -4500, 4500));
    PutU16(&p, 0, static_cast<std::uint16_t>(angle));
    p.data[2] = cmd.mode.enable ? 1 : 0;
  }
  // The speed limit byte saturates: a limit beyond the byte's range must not
  // wrap to a small one.
  p.data[3] = static_cast<std::uint8_t>(TruncClamp(cmd.steering.velocity * 0.5f, 0, 255));
  return p;
}

CommandPayload EncodeGear(const StructVehicleCmd& cmd) {
  CommandPayload p = Frame(kGearCommandId, 1, kPedalTxParam);
  p.data[0] = static_cast<std::uint8_t>(cmd.gear.command & 7);
  return p;
}

CommandPayload EncodeTurnSignal(const StructVehicleCmd& cmd) {
  CommandPayload p = Frame(kTurnSignalCommandId, 1, kTurnSignalTxParam);
  p.data[0] = TurnLight(cmd);
  return p;
}

std::size_t RequiredLength(std::uint32_t id) {
  static constexpr ReportSize kReports[] = {
      {kBrakeReportId, 8}, {kThrottleReportId, 8},     {kSteeringReportId, 8},     {kWheelSpeedReportId, 8},
      {kAccelReportId, 6}, {kMiscReportId, 4},         {kGyroReportId, 4},         {kFuelLevelReportId, 2},
      {kGearReportId, 1},  {kTirePressureReportId, 8}, {kWheelPositionReportId, 8}};
  return RequiredBytes(id, kReports);
}

DecodeOutcome DecodeReport(std::uint32_t id, const std::uint8_t* d, std::size_t len, double yaw_rate_offset,
                           double roll_rate_offset, StructVehicleReport* report) {
  DecodeOutcome out = StartDecode(RequiredLength(id), len, report != nullptr && d != nullptr);
  if (out.result != DecodeResult::kDecoded) return out;
  StructVehicleReport& r = *report;

  switch (id) {
    case kBrakeReportId: {
      r.brake.pedal_input = PedalPercentOfTravel(U16(d, 0));
      r.brake.pedal_command = PedalPercentOfTravel(U16(d, 2));
      r.brake.percent_command =
          static_cast<float>(Interp(r.brake.pedal_command, BrakePedalPoints(), BrakePercentPoints()));
      r.brake.pedal_actual = PedalPercentOfTravel(U16(d, 4));
      r.brake.percent_actual =
          static_cast<float>(Interp(r.brake.pedal_actual, BrakePedalPoints(), BrakePercentPoints()));
      r.beam.stop_lamp = Bit(d[6], 0);
      r.mode.brake_enable = Bit(d[7], 0);
      r.brake.bus_fault = Bit(d[7], 3) || Bit(d[7], 6);
      // Only the brake report decides the overall mode.
      r.mode.enable = r.mode.brake_enable && r.mode.gear_enable && r.mode.steering_enable && r.mode.throttle_enable;
      out.status_byte = d[7];
      break;
    }
    case kThrottleReportId: {
      r.throttle.pedal_input = PedalPercentOfTravel(U16(d, 0));
      r.throttle.pedal_command = PedalPercentOfTravel(U16(d, 2));
      r.throttle.percent_command =
          static_cast<float>(Interp(r.throttle.pedal_command, ThrottlePedalPoints(), ThrottlePercentPoints()));
      r.throttle.pedal_actual = PedalPercentOfTravel(U16(d, 4));
      r.throttle.percent_actual =
          static_cast<float>(Interp(r.throttle.pedal_actual, ThrottlePedalPoints(), ThrottlePercentPoints()));
      r.mode.throttle_enable = Bit(d[7], 0);
      r.throttle.bus_fault = Bit(d[7], 3) || Bit(d[7], 6);
      out.status_byte = d[7];
      break;
    }
    case kSteeringReportId: {
      r.steering.angle_actual = static_cast<float>(S16(d, 0) * 0.1);
      r.steering.angle_command = static_cast<float>(S16(d, 2) * 0.1);
      r.chassis.vehicle_mps = static_cast<float>(U16(d, 4) / 100.0 / 3.6);
      r.steering.torque_actual = static_cast<float>(static_cast<std::int8_t>(d[6]) * 0.0625);
      r.mode.steering_enable = Bit(d[7], 0);
      r.mode.gear_enable = Bit(d[7], 0);
      r.steering.bus_fault = Bit(d[7], 2) || Bit(d[7], 3) || Bit(d[7], 6);
      out.status_byte = d[7];
      break;
    }
    case kGearReportId:
      r.gear.actual = d[0] & 0x07;
      r.gear.command = (d[0] >> 4) & 0x07;
      r.gear.bus_fault = Bit(d[0], 7);
      break;
    case kMiscReportId: {
      const int turn = d[0] & 0x03;
      r.beam.turn_left_lamp = turn == 1;
      r.beam.turn_right_lamp = turn == 2;
      DecodeMiscFlags(d, kMiscFlags, &r.misc);
      break;
    }
    case kWheelSpeedReportId:
      r.chassis.wheel_speed_fl = static_cast<float>(U16(d, 0) / 100.0 * 0.335);
      r.chassis.wheel_speed_fr = static_cast<float>(U16(d, 2) / 100.0 * 0.335);
      r.chassis.wheel_speed_rl = static_cast<float>(U16(d, 4) / 100.0 * 0.335);
      r.chassis.wheel_speed_rr = static_cast<float>(U16(d, 6) / 100.0 * 0.335);
      break;
    case kAccelReportId:
      r.imu.accel_y = static_cast<float>(S16(d, 0) / 100.0);
      r.imu.accel_x = static_cast<float>(S16(d, 2) / 100.0);
      r.imu.accel_z = static_cast<float>(S16(d, 4) / 100.0);
      break;
    case kGyroReportId:
      r.imu.gyro_x = static_cast<float>(S16(d, 0) * 0.0002 - roll_rate_offset);
      r.imu.gyro_z = static_cast<float>(S16(d, 2) * 0.0002 - yaw_rate_offset);
      break;
    case kWheelPositionReportId:
      r.chassis.wheel_pulse_fl = U16(d, 0);
      r.chassis.wheel_pulse_fr = U16(d, 2);
      r.chassis.wheel_pulse_rl = U16(d, 4);
      r.chassis.wheel_pulse_rr = U16(d, 6);
      break;
    case kTirePressureReportId:
      r.chassis.tire_pressure_fl = U16(d, 0);
      r.chassis.tire_pressure_fr = U16(d, 2);
      r.chassis.tire_pressure_rl = U16(d, 4);
      r.chassis.tire_pressure_rr = U16(d, 6);
      break;
    case kFuelLevelReportId:
      r.chassis.fuel_level = static_cast<float>(S16(d, 0) * 0.108696);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace mkz
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
