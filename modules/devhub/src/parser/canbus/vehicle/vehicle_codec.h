// Building blocks shared by the by-wire codecs: a command frame's payload
// before it becomes a CanFrame, the outcome of decoding one report, and the
// clamped float-to-integer conversion every command field goes through.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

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
