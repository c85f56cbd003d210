// The Lincoln MKZ by-wire kit's CAN messages: report decoding and command
// encoding as pure functions over identifier and data bytes.
//
// Payload conventions: standard identifiers; multi-byte fields little-endian;
// bit 0 is the least significant bit of a byte. Pedal positions go through
// two-point tables between the kit's pedal fraction (percent of travel) and
// the percent the command and the report use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devhub/parser/canbus/vehicle_types.h"
#include "parser/canbus/vehicle/vehicle_codec.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace mkz {

// Commands.
constexpr std::uint32_t kBrakeCommandId = 0x60;
constexpr std::uint32_t kThrottleCommandId = 0x62;
constexpr std::uint32_t kSteeringCommandId = 0x64;
constexpr std::uint32_t kGearCommandId = 0x66;
constexpr std::uint32_t kTurnSignalCommandId = 0x68;
// Reports.
constexpr std::uint32_t kBrakeReportId = 0x61;
constexpr std::uint32_t kThrottleReportId = 0x63;
constexpr std::uint32_t kSteeringReportId = 0x65;
constexpr std::uint32_t kGearReportId = 0x67;
constexpr std::uint32_t kMiscReportId = 0x69;
constexpr std::uint32_t kWheelSpeedReportId = 0x6A;
constexpr std::uint32_t kAccelReportId = 0x6B;
constexpr std::uint32_t kGyroReportId = 0x6C;
constexpr std::uint32_t kWheelPositionReportId = 0x70;
constexpr std::uint32_t kTirePressureReportId = 0x71;
constexpr std::uint32_t kFuelLevelReportId = 0x72;

constexpr std::int64_t kPedalTxParam = 100;  // brake, throttle, steering, gear
constexpr std::int64_t kTurnSignalTxParam = 200;

/// Brake command above this percent also requests the brake lamp switch.
constexpr float kBrakeOnThreshold = 18.0f;

// Pedal tables: command percent 0..100 <-> pedal position in percent of travel.
const std::vector<double>& ThrottlePedalPoints();    // {16.2, 80.0}
const std::vector<double>& ThrottlePercentPoints();  // {0.0, 100.0}
const std::vector<double>& BrakePedalPoints();       // {15.0, 40.0}
const std::vector<double>& BrakePercentPoints();     // {0.0, 100.0}

/// Piecewise-linear lookup of x in the ascending table xs -> ys, held at the
/// end values outside the table. A NaN x gives ys[0].
double Interp(double x, const std::vector<double>& xs, const std::vector<double>& ys);

// Command encoders. A non-finite command value of the actuator gives its
// released, disabled form with `refused` set.
CommandPayload EncodeBrake(const StructVehicleCmd& cmd);
CommandPayload EncodeThrottle(const StructVehicleCmd& cmd);
CommandPayload EncodeSteering(const StructVehicleCmd& cmd);
CommandPayload EncodeGear(const StructVehicleCmd& cmd);
CommandPayload EncodeTurnSignal(const StructVehicleCmd& cmd);

/// Data bytes a report needs, 0 for an identifier that is not a report.
std::size_t RequiredLength(std::uint32_t id);

/// Decodes one received frame into `report` (not its timestamp). A frame
/// whose `len` is below what its report needs changes nothing. `data` holds
/// at least min(len, 8) bytes.
DecodeOutcome DecodeReport(std::uint32_t id, const std::uint8_t* data, std::size_t len,
                           double yaw_rate_offset, double roll_rate_offset, StructVehicleReport* report);

}  // namespace mkz
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
