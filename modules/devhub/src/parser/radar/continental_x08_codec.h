// Continental X08 (ARS408 / SRR308) radar CAN messages: decoders of the radar
// state, object and cluster messages, encoders of the configuration, speed and
// yaw-rate messages, and the assembly of one measurement cycle.
//
// Message ids below are those of sensor id 0; a radar with sensor id s uses
// id + 16 x s for every received and sent message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "devhub/parser/radar/radar_objects.h"
#include "parser/radar/radar_codec.h"

namespace orvanta {
namespace sensor {
namespace x08 {

constexpr const char* kTag = "ContinentalX08RadarParser";

// Received messages.
constexpr std::uint32_t kRadarState = 0x201;
constexpr std::uint32_t kClusterStatus = 0x600;
constexpr std::uint32_t kObjectStatus = 0x60A;
constexpr std::uint32_t kObjectGeneral = 0x60B;
constexpr std::uint32_t kObjectQuality = 0x60C;
constexpr std::uint32_t kObjectExtended = 0x60D;
constexpr std::uint32_t kClusterGeneral = 0x701;
constexpr std::uint32_t kClusterQuality = 0x702;
// Sent messages.
constexpr std::uint32_t kConfiguration = 0x200;
constexpr std::uint32_t kSpeed = 0x300;
constexpr std::uint32_t kYawRate = 0x301;

/// Offset of a radar's message ids: 16 x its sensor id.
inline std::uint32_t IdOffset(std::uint8_t sensor_id) { return 16u * sensor_id; }

/// The radar state message, kept per parser.
struct RadarState {
  std::uint8_t nvm_read_status = 0;
  std::uint8_t nvm_write_status = 0;
  std::uint16_t max_distance_cfg = 0;  ///< m
  std::uint8_t voltage_error = 0;
  std::uint8_t temporary_error = 0;
  std::uint8_t temperature_error = 0;
  std::uint8_t persistent_error = 0;
  std::uint8_t radar_power_cfg = 0;
  std::uint8_t output_type_cfg = 0;
  std::uint8_t send_quality_cfg = 0;
  std::uint8_t send_ext_info_cfg = 0;
  std::uint8_t motion_rx_state = 0;
  std::uint8_t rcs_threshold = 0;
};

struct ClusterStatus {
  std::uint8_t clusters_near = 0;
  std::uint8_t clusters_far = 0;
  std::uint16_t cycle_counter = 0;
  std::uint8_t interface_version = 0;
};

struct ObjectStatus {
  std::uint8_t number_of_objects = 0;
  std::uint16_t cycle_counter = 0;
  std::uint8_t interface_version = 0;
};

struct ObjectQuality {
  std::uint8_t track_id = 0;
  std::int32_t distance_long_rms = 0;
  std::int32_t distance_lat_rms = 0;
  std::int32_t velocity_long_rms = 0;
  std::int32_t velocity_lat_rms = 0;
  std::int32_t accel_long_rms = 0;
  std::int32_t accel_lat_rms = 0;
  std::int32_t orientation_rms = 0;
  std::int32_t prob_of_exist = 0;
  std::int32_t measurement_state = 0;
  void ApplyTo(ContinentalX08ObjectSupplement* record) const;
};

struct ObjectExtended {
  std::uint8_t track_id = 0;
  float accel_long = 0.0f;
  float accel_lat = 0.0f;
  std::int32_t object_type = 0;
  float orientation = 0.0f;
  float length = 0.0f;
  float width = 0.0f;
  void ApplyTo(ContinentalX08ObjectSupplement* record) const;
};

struct ClusterQuality {
  std::uint8_t track_id = 0;
  std::int32_t distance_long_rms = 0;
  std::int32_t distance_lat_rms = 0;
  std::int32_t velocity_long_rms = 0;
  std::int32_t velocity_lat_rms = 0;
  std::int32_t cluster_pdh0 = 0;
  std::int32_t invalid_state = 0;
  std::int32_t ambig_state = 0;
  void ApplyTo(ContinentalX08ObjectSupplement* record) const;
};

// Decoders: `data` holds `len` valid bytes. Each returns false, and leaves its
// output untouched, when the frame is shorter than the message needs.
bool DecodeRadarState(const std::uint8_t* data, std::size_t len, RadarState* out);
bool DecodeClusterStatus(const std::uint8_t* data, std::size_t len, ClusterStatus* out);
bool DecodeObjectStatus(const std::uint8_t* data, std::size_t len, ObjectStatus* out);
bool DecodeObjectGeneral(const std::uint8_t* data, std::size_t len, std::uint64_t stamp,
                         ContinentalX08ObjectSupplement* out);
bool DecodeObjectQuality(const std::uint8_t* data, std::size_t len, ObjectQuality* out);
bool DecodeObjectExtended(const std::uint8_t* data, std::size_t len, ObjectExtended* out);
bool DecodeClusterGeneral(const std::uint8_t* data, std::size_t len, std::uint64_t stamp,
                          ContinentalX08ObjectSupplement* out);
bool DecodeClusterQuality(const std::uint8_t* data, std::size_t len, ClusterQuality* out);

// Encoders. Values beyond a field's range are sent as the nearest end of it.
/// Configuration: 250 m maximum distance, object output with quality and
/// extended messages, RCS threshold standard.
radar::RadarCanMessage EncodeConfiguration(std::uint8_t sensor_id);
/// Speed: direction (standstill below 0.02 m/s, forward, backward) and |speed|
/// in 0.02 m/s counts, at most 8191 (163.82 m/s).
radar::RadarCanMessage EncodeSpeed(float speed_mps, std::uint8_t sensor_id);
/// Yaw rate, cut to whole degrees per second, then in 0.01 deg/s counts offset
/// by 327.68 deg/s; held to 0..65535.
radar::RadarCanMessage EncodeYawRate(float yaw_rate_radps, std::uint8_t sensor_id);

/// Assembles measurement cycles from the received frames of one radar. A
/// cycle is the object status (with its cycle counter and number of objects)
/// and the frames after it: one object general message per announced object,
/// and, when the radar sends them, one quality and one extended message each.
/// Whether it sends them is what its latest radar state message says; until
/// the first one, they may come. A list is built only from one whole cycle:
///   * a cycle ends as soon as its frames are all there, so the last cycle
///     of a recording does not wait for a next one; a cycle without objects
///     ends at its status;
///   * otherwise the status of the next cycle ends it, and it is whole when it
///     holds the announced number of general messages (the objects);
///   * a quality or extended message applies to the object it names, whose
///     `quality_valid` or `extended_valid` says that it came; one that the
///     radar says it sends and that did not come for an object of a list
///     handed over is counted as a lost message;
///   * a cycle holding frames of another (a track twice, a general message
///     after the quality or extended ones, one of those for a track the
///     cycle lacks) is never whole;
///   * a cycle that is not whole is counted as incomplete, not handed over;
///     frames outside a cycle join no list: those of a cycle whose status was
///     lost are part of the cycles skipped (a step of the cycle counter by
///     more than one counts them as missed; a counter that goes back starts
///     anew: the radar or a replay started again), the others (late or
///     surplus frames of the cycle handed over, also after a status repeated
///     with its counter) are counted as lost messages. The frames before the
///     first status (the node joined in the middle of a cycle) are not.
/// Each list carries the stamp of the cycle's last frame. Used by the parser
/// thread only.
class CycleAssembler {
 public:
  explicit CycleAssembler(std::size_t max_records = radar::kMaxRecordsPerCycle);

  void set_sensor_id(std::uint8_t sensor_id) { sensor_id_ = sensor_id; }

  /// Decodes one received frame (`id` as received, with the sensor offset).
  /// A cycle it completes is kept for TakeCompleted.
  void Feed(std::uint32_t id, const std::uint8_t* data, std::size_t len, std::uint64_t stamp);
  /// The oldest completed list not taken yet, null when none.
  std::unique_ptr<RawRadarObjectList> TakeCompleted();
  /// The cycles lost since the last call, and zero again.
  RadarCycleLosses TakeLosses();
  /// No more frames come: a cycle being assembled, or frames of a cycle whose
  /// status was lost, count as incomplete.
  void EndOfInput();

  const RadarState& radar_state() const { return radar_state_; }
  std::uint16_t measurement_cycle_counter() const { return measurement_cycle_counter_; }
  std::uint16_t number_of_objects_info() const { return number_of_objects_info_; }
  /// Objects of the cycle being assembled whose quality (extended) message came.
  std::uint16_t number_of_objects_quality() const { return number_of_objects_quality_; }
  std::uint16_t number_of_objects_extended() const { return number_of_objects_extended_; }
  std::size_t records_in_cycle() const { return list_.size(); }

 private:
  void OnObjectStatus(const ObjectStatus& status, std::uint64_t stamp);
  // Hands the cycle over when all its frames are there (early end).
  void EndIfComplete();
  // Ends the cycle being assembled: handed over when `whole`, else counted.
  void EndCycle(bool whole);
  // What the radar's latest state says it sends (until one came: may send).
  bool SendsQuality() const;
  bool SendsExtended() const;
  ContinentalX08ObjectSupplement* FindFirst(std::int32_t track_id);
  void LogRadarState() const;

  radar::CycleList list_;  // assembling: a status started a cycle
  std::deque<std::unique_ptr<RawRadarObjectList>> completed_;
  RadarCycleLosses losses_;
  RadarState radar_state_;
  std::uint8_t sensor_id_ = 0;
  std::uint16_t number_of_objects_info_ = 0;
  std::uint16_t number_of_objects_general_ = 0;
  std::uint16_t number_of_objects_quality_ = 0;
  std::uint16_t number_of_objects_extended_ = 0;
  std::uint16_t measurement_cycle_counter_ = 0;
  bool counter_known_ = false;
  bool state_known_ = false;  // a radar state message came
  // The cycle holds frames of another: a track twice, a general message
  // after the quality or extended ones, one of those for a track it lacks.
  bool mixed_ = false;
  // Object messages since the last status that no cycle took, and whether a
  // general message was among them.
  std::uint32_t stray_messages_ = 0;
  bool stray_general_ = false;
};

}  // namespace x08
}  // namespace sensor
}  // namespace orvanta
