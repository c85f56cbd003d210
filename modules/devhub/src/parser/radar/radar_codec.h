// Helpers shared by the radar message decoders and encoders: bit fields of
// big-endian CAN payloads, saturating conversions for sent fields, and the
// bounded list that collects the objects of one radar cycle.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devhub/data_type.h"
#include "devhub/parser/radar/radar_types.h"

namespace orvanta {
namespace sensor {
namespace radar {

/// A cycle never holds more records than this: a radar that never closes its
/// cycle (no status message, a counter or bank that never changes) must not
/// grow the list without limit. Far above what any of the models sends in one
/// cycle (at most 256 objects plus 256 clusters).
constexpr std::size_t kMaxRecordsPerCycle = 1024;

/// CAN payloads carry at most 8 bytes; a length above that counts as 8.
inline std::size_t PayloadLength(std::size_t len) { return len < 8 ? len : 8; }

/// Bits hi..lo of `byte` (bit 7 is the most significant), as an unsigned value.
constexpr std::uint32_t Bits(std::uint8_t byte, unsigned hi, unsigned lo) {
  return (static_cast<std::uint32_t>(byte) >> lo) & ((1u << (hi - lo + 1u)) - 1u);
}

/// The low `width` bits of `raw` read as a two's-complement number.
constexpr std::int32_t SignExtend(std::uint32_t raw, unsigned width) {
  const std::uint32_t sign = 1u << (width - 1u);
  const std::uint32_t value = raw & ((sign << 1u) - 1u);
  return static_cast<std::int32_t>(value ^ sign) - static_cast<std::int32_t>(sign);
}

/// Truncates toward zero and clamps into [lo, hi], so a value outside a sent
/// field's range goes out as the nearest end of the range instead of wrapping.
/// NaN gives 0 clamped into the range; callers map NaN inputs to a physical
/// zero before scaling.
inline std::int64_t TruncateSaturate(double value, std::int64_t lo, std::int64_t hi) {
  if (std::isnan(value)) return 0 < lo ? lo : (0 > hi ? hi : 0);
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(value);  // truncates toward zero
}

/// A NaN input (a vehicle signal that is not available) is sent as zero.
inline double ZeroIfNaN(float value) { return std::isnan(value) ? 0.0 : static_cast<double>(value); }

/// Identifier and the 8 data bytes of one message to send.
struct RadarCanMessage {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 8> data{};
};

/// The frame that carries `message`: 8 data bytes, the sender's `tx_param`,
/// stamp 0.
inline CanFrame ToCanFrame(const RadarCanMessage& message, std::int64_t tx_param) {
  CanFrame frame;
  frame.id = message.id;
  frame.len = 8;
  for (std::size_t i = 0; i < 8; ++i) frame.data[i] = message.data[i];
  frame.tx_param = tx_param;
  frame.timestamp = 0;
  return frame;
}

/// The list of records of the cycle being assembled, bounded by `max_records`.
/// Touched only by the parser thread.
class CycleList {
 public:
  CycleList(std::size_t max_records, const char* tag) : max_records_(max_records), tag_(tag) {}

  bool assembling() const { return list_ != nullptr; }
  std::size_t size() const { return list_ ? list_->radar_objects_list.size() : 0; }
  RawRadarObjectList* list() { return list_.get(); }

  /// Starts a new, empty list (what was being assembled is discarded).
  void Start() { list_ = std::make_unique<RawRadarObjectList>(); }

  /// Appends `record`, creating the list when none is being assembled. At the
  /// bound the record is dropped (a rate-limited warning says so) and false is
  /// returned.
  bool Append(std::unique_ptr<RawRadarObject> record);

  /// Appends only when a list is being assembled; false when the record was
  /// dropped (no list, or the bound reached).
  bool AppendToExisting(std::unique_ptr<RawRadarObject> record);

  /// Ends the cycle: the assembled list (null when none), leaving no list.
  std::unique_ptr<RawRadarObjectList> Take() { return std::move(list_); }

 private:
  std::unique_ptr<RawRadarObjectList> list_;
  std::size_t max_records_;
  const char* tag_;
};

}  // namespace radar
}  // namespace sensor
}  // namespace orvanta
