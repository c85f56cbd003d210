// Delphi SRR radar CAN messages: the status 0x390 whose message counter ends a
// scan, the object message pairs 0x392..0x3AF (even id starts an object, the
// odd id that follows completes it); the speed 0x23C, yaw rate 0x1E9,
// acceleration 0x1FC and time synchronisation 0x004 messages sent to the radar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devhub/parser/radar/radar_objects.h"
#include "parser/radar/radar_codec.h"

namespace orvanta {
namespace sensor {
namespace srr {

constexpr const char* kTag = "DelphiSRRRadarParser";

constexpr std::uint32_t kStatus = 0x390;
constexpr std::uint32_t kFirstObject = 0x392;
constexpr std::uint32_t kLastObject = 0x3AF;
constexpr std::uint32_t kVelocity = 0x23C;
constexpr std::uint32_t kYawRate = 0x1E9;
constexpr std::uint32_t kAcceleration = 0x1FC;
constexpr std::uint32_t kTimeSync = 0x004;

constexpr double kSpeedResolution = 0.015625;          ///< km/h per count of 0x23C
constexpr double kYawRateResolution = 0.0625;          ///< deg/s per count of 0x1E9
constexpr double kAccelerationResolution = 0.00012207;  ///< input units per count of the low part of 0x1FC

struct Status {
  std::uint8_t message_counter = 0;
  float message_timestamp = 0.0f;  ///< s
};

/// The fields of an object's second (odd-id) message.
struct ObjectSecond {
  float object_velocity_x = 0.0f;
  float object_velocity_y = 0.0f;
  float object_pos_x = 0.0f;
  float object_signal_5 = 0.0f;
  float object_signal_6 = 0.0f;
  float object_signal_7 = 0.0f;
  void ApplyTo(DelphiSRRObjectSupplement* object) const;
};

// Decoders: false, output untouched, when the frame is shorter than the
// message needs.
bool DecodeStatus(const std::uint8_t* data, std::size_t len, Status* out);
/// First message: the members it carries, and the object counter (logged only).
bool DecodeObjectFirst(const std::uint8_t* data, std::size_t len, DelphiSRRObjectSupplement* out,
                       std::uint8_t* object_counter);
bool DecodeObjectSecond(const std::uint8_t* data, std::size_t len, ObjectSecond* out);

// Counts of the sent fields; values beyond a field's range saturate.
/// Speed in 0.015625 km/h counts, 0..0x7FFF (15 bits; a negative speed is 0).
std::uint16_t SpeedCount(float speed_mps);
/// Yaw rate negated, in 0.0625 deg/s counts: 12-bit two's complement
/// (-2048..2047) in the low 16 bits.
std::uint16_t YawRateCount(float yaw_rate_radps);
/// `acceleration` in resolution counts plus `acceleration_upper` x 65536, held
/// to the unsigned 32-bit word.
std::uint32_t AccelerationWord(float acceleration, float acceleration_upper);

radar::RadarCanMessage EncodeVelocity(std::uint16_t speed_count);
radar::RadarCanMessage EncodeYawRate(std::uint16_t yaw_count);
radar::RadarCanMessage EncodeAcceleration(std::uint32_t acceleration_word);
radar::RadarCanMessage EncodeTimeSync(std::uint16_t trig_counter, std::uint32_t timer_value);

/// The trigger counter and timer value of the time synchronisation message,
/// advanced by one step per message: timer values run 50000, 100000, ...,
/// 16,750,000 and start again; the trigger counter wraps at 16 bits.
class TimeSync {
 public:
  radar::RadarCanMessage Next();
  std::uint16_t trig_counter() const { return trig_counter_; }
  std::uint32_t timer_value() const { return timer_value_; }

 private:
  std::uint16_t trig_counter_ = 1;
  std::uint32_t timer_ticks_ = 0;
  std::uint32_t timer_value_ = 0;
};

/// Assembles scans from the received frames of one radar. Used by the parser
/// thread only.
class CycleAssembler {
 public:
  explicit CycleAssembler(std::size_t max_records = radar::kMaxRecordsPerCycle);

  /// Decodes one received frame; returns the completed scan when this frame
  /// ends one, else null.
  std::unique_ptr<RawRadarObjectList> Feed(std::uint32_t id, const std::uint8_t* data, std::size_t len);

  std::uint32_t message_counter() const { return message_counter_; }
  std::size_t records_in_cycle() const { return list_.size(); }

 private:
  std::unique_ptr<RawRadarObjectList> OnStatus(const Status& status);
  void OnFirst(std::unique_ptr<DelphiSRRObjectSupplement> object, std::uint8_t object_counter);
  void OnSecond(const ObjectSecond& second);

  radar::CycleList list_;
  float message_timestamp_ = 0.0f;
  std::uint32_t message_counter_ = 0;
  /// The last first message was dropped at the cycle bound: its second message
  /// must not complete another object.
  bool drop_next_second_ = false;
};

}  // namespace srr
}  // namespace sensor
}  // namespace orvanta
