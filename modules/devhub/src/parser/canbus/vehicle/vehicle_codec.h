// Building blocks shared by the by-wire codecs: a command frame's payload
// before it becomes a CanFrame, the outcome of decoding one report, and the
// clamped float-to-integer conversion every command field goes through.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "devhub/parser/canbus/vehicle_types.h"

namespace orvanta {
namespace sensor {
namespace vehicle {

/// One command frame as the kit receives it (wire byte order).
struct CommandPayload {
  std::uint32_t id = 0;
  std::uint16_t len = 0;
  std::array<std::uint8_t, 8> data{};
  std::int64_t tx_param = 0;
  /// A command value was not finite: the payload is the released, disabled
  /// form of this actuator.
  bool refused = false;
};

/// One value a decoder or encoder reports for the DEBUG log.
struct DebugField {
  const char* name = "";
  std::int64_t value = 0;
};

enum class DecodeResult {
  kUnknownId,  ///< not a report of this model: ignored
  kTooShort,   ///< a report, but the frame has fewer data bytes than it needs
  kDecoded,
};

struct DecodeOutcome {
  DecodeResult result = DecodeResult::kUnknownId;
  std::size_t required = 0;  ///< data bytes the report needs (known ids)
  /// Lincoln MKZ pedal and steering reports: byte 7 (enabled bit 0,
  /// driver override bit 1, steering calibration fault bit 6).
  std::uint8_t status_byte = 0;
  /// KVR mode report: the control status said "fault".
  bool mode_fault = false;
  /// KVR reports: the raw values of the DEBUG lines, in order.
  std::array<DebugField, 6> debug{};
  std::size_t debug_count = 0;
};

/// The outcome of a report decoder before it reads the frame: kDecoded when
/// the identifier names a report (`required` data bytes, not 0) and the
/// frame's `len` holds it, else kUnknownId (also without frame or report) or
/// kTooShort; only a kDecoded outcome may go on to read the frame.
inline DecodeOutcome StartDecode(std::size_t required, std::size_t len, bool have_frame_and_report) {
  DecodeOutcome out;
  out.required = required;
  if (required == 0 || !have_frame_and_report) return out;
  out.result = len < required ? DecodeResult::kTooShort : DecodeResult::kDecoded;
  return out;
}

/// Bit `bit` of `byte`.
inline bool Bit(std::uint8_t byte, int bit) { return ((byte >> bit) & 1u) != 0; }

/// One report a model decodes: its identifier and the data bytes it needs.
struct ReportSize {
  std::uint32_t id;
  std::size_t bytes;
};

/// Data bytes the report `id` needs by `reports`, 0 for an identifier that
/// is not among them.
template <std::size_t N>
std::size_t RequiredBytes(std::uint32_t id, const ReportSize (&reports)[N]) {
  for (const ReportSize& report : reports) {
    if (report.id == id) return report.bytes;
  }
  return 0;
}

/// A button or door flag of a report: the payload byte and bit it is read from.
struct MiscFlag {
  bool StructVehicleReport::Misc::*field;
  std::size_t byte;
  int bit;
};

/// Sets each flag of `flags` from its bit of `payload`.
template <std::size_t N>
void DecodeMiscFlags(const std::uint8_t* payload, const MiscFlag (&flags)[N], StructVehicleReport::Misc* misc) {
  for (const MiscFlag& flag : flags) misc->*flag.field = Bit(payload[flag.byte], flag.bit);
}

/// The turn light a command asks for: 1 left, 2 right, 0 none (also when
/// both lamps are asked for).
inline std::uint8_t TurnLight(const StructVehicleCmd& cmd) {
  const bool left = cmd.beam.turn_left_lamp;
  const bool right = cmd.beam.turn_right_lamp;
  return (left && !right) ? 1 : (right && !left) ? 2 : 0;
}

/// trunc(value), clamped to [low, high]; NaN gives `low`. No undefined
/// conversion whatever the value.
inline std::int64_t TruncClamp(double value, std::int64_t low, std::int64_t high) {
  if (!(value > static_cast<double>(low))) return low;  // also NaN
  if (value >= static_cast<double>(high)) return high;
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
