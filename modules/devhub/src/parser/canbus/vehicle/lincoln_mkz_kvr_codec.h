// The KVR by-wire controller's CAN messages: report decoding and command
// encoding as pure functions over identifier and data bytes.
//
// The controller's multi-byte fields are big-endian. The codec works on the
// reversed payload r (r[i] = wire byte 7 - i), in which a 16-bit field at
// r[i], r[i+1] is little-endian, and commands are built in such a payload
// and reversed onto the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "devhub/parser/canbus/vehicle_types.h"
#include "parser/canbus/vehicle/vehicle_codec.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace kvr {

// Commands.
constexpr std::uint32_t kModeCommandId = 0x100;
constexpr std::uint32_t kThrottleCommandId = 0x101;
constexpr std::uint32_t kBrakeCommandId = 0x102;
constexpr std::uint32_t kSteeringCommandId = 0x103;
constexpr std::uint32_t kGearTurnCommandId = 0x104;
// Reports.
constexpr std::uint32_t kModeReportId = 0x200;
constexpr std::uint32_t kThrottleReportId = 0x201;
constexpr std::uint32_t kBrakeReportId = 0x202;
constexpr std::uint32_t kSteeringReportId = 0x203;
constexpr std::uint32_t kGearTurnReportId = 0x204;
constexpr std::uint32_t kWheelSpeedReportId = 0x205;
constexpr std::uint32_t kVehicleSpeedReportId = 0x206;
constexpr std::uint32_t kDoorReportId = 0x207;

constexpr std::int64_t kTxParam = 20;

/// The reversed payload: out[i] = in[7 - i].
std::array<std::uint8_t, 8> Reverse(const std::array<std::uint8_t, 8>& in);

// Command encoders; the payload is in wire order. A non-finite command value
// of the actuator gives its released, disabled form with `refused` set.
// `value` receives what the DEBUG line of the command prints.
CommandPayload EncodeMode(const StructVehicleCmd& cmd, std::int64_t* value);
CommandPayload EncodeThrottle(const StructVehicleCmd& cmd, std::int64_t* value);
CommandPayload EncodeBrake(const StructVehicleCmd& cmd, std::int64_t* value);
CommandPayload EncodeSteering(const StructVehicleCmd& cmd, std::int64_t* value);
/// `gear` and `turn` receive the values of the two DEBUG lines.
CommandPayload EncodeGearTurn(const StructVehicleCmd& cmd, std::int64_t* gear, std::int64_t* turn);

/// Wire data bytes a report needs, 0 for an identifier that is not a report.
std::size_t RequiredLength(std::uint32_t id);

/// Decodes one received frame (wire order) into `report` (not its
/// timestamp). A frame whose `len` is below what its report needs changes
/// nothing; bytes at and beyond `len` are never read.
DecodeOutcome DecodeReport(std::uint32_t id, const std::uint8_t* wire, std::size_t len,
                           StructVehicleReport* report);

}  // namespace kvr
}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
