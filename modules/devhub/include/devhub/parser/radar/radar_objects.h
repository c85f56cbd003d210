// Object records of the three radar models, and the Delphi ESR mounting
// configuration. The radar node reads these after getThisPtr(); field order and
// widths are part of the records.
#pragma once

#include <cstdint>

#include "devhub/parser/radar/radar_types.h"

namespace orvanta {

/// One Continental X08 object or cluster. A new record is all zero.
class ContinentalX08ObjectSupplement : public RawRadarObject {
 public:
  void GetRadarObject() const override {}
  ContinentalX08ObjectSupplement* getThisPtr() override { return this; }

  std::uint64_t recv_time_ns = 0;  ///< receive stamp of the general message's frame
  float velocity_long = 0.0f;      ///< m/s
  float velocity_lat = 0.0f;       ///< m/s
  float distance_long = 0.0f;      ///< m
  float distance_lat = 0.0f;       ///< m
  std::int32_t dynamic_prop = 0;   ///< object dynamic property code
  float rcs = 0.0f;                ///< dBm^2
  std::int32_t cluster_dynamic_prop = 0;
  std::int32_t track_id = 0;  ///< object or cluster id, 0 to 255
  std::int32_t distance_long_rms = 0;
  std::int32_t velocity_long_rms = 0;
  std::int32_t distance_lat_rms = 0;
  std::int32_t velocity_lat_rms = 0;
  std::int32_t accel_lat_rms = 0;
  std::int32_t accel_long_rms = 0;
  std::int32_t orientation_rms = 0;
  std::int32_t measurement_state = 0;
  std::int32_t prob_of_exist = 0;
  float accel_long = 0.0f;  ///< m/s^2
  std::int32_t object_type = 0;
  float accel_lat = 0.0f;     ///< m/s^2
  float orientation = 0.0f;   ///< degrees
  float length = 0.0f;        ///< m
  float width = 0.0f;         ///< m
  std::int32_t cluster_pdh0 = 0;
  std::int32_t ambig_state = 0;
  std::int32_t invalid_state = 0;
  bool quality_valid = false;   ///< the object's quality message came: its rms codes, prob_of_exist, measurement_state
  bool extended_valid = false;  ///< the object's extended message came: accelerations, orientation, size, class
};

/// One Delphi ESR track. A new record is all zero.
class DelphiESRObjectSupplement : public RawRadarObject {
 public:
  void GetRadarObject() const override {}
  DelphiESRObjectSupplement* getThisPtr() override { return this; }

  std::uint64_t recv_time_ns = 0;  ///< stamp of the track's CAN frame, ns
  std::uint8_t track_id = 0;       ///< track number n of message 0x500 + n
  float track_lat_rate = 0.0f;     ///< m/s
  bool track_group_changed = false;
  bool track_oncoming = false;
  bool moving = false;        ///< from the motion table; false when !motion_valid
  bool motion_valid = false;  ///< the motion table held the track's group for its bank
  std::uint8_t track_status = 0;
  float track_angle = 0.0f;  ///< rad, sign inverted with respect to the radar
  float track_range = 0.0f;  ///< m
  bool track_bridge_object = false;
  bool track_rolling_count = false;
  float track_width = 0.0f;        ///< m
  float track_range_accel = 0.0f;  ///< m/s^2
  std::uint8_t track_med_range_mode = 0;
  float track_range_rate = 0.0f;  ///< m/s
};

/// One Delphi SRR object, completed from a pair of messages. A new record is
/// all zero; the fields of the second message stay zero until it arrives.
class DelphiSRRObjectSupplement : public RawRadarObject {
 public:
  void GetRadarObject() const override {}
  DelphiSRRObjectSupplement* getThisPtr() override { return this; }

  float object_acc_x = 0.0f;
  float object_acc_y = 0.0f;
  float object_velocity_x = 0.0f;
  float object_velocity_y = 0.0f;
  float object_pos_x = 0.0f;
  float object_signal_1 = 0.0f;
  std::uint8_t object_flag_1 = 0;
  std::uint32_t object_signal_2 = 0;
  std::uint32_t object_signal_3 = 0;
  std::uint32_t object_track_id = 0;
  std::uint32_t object_signal_4 = 0;
  float object_signal_5 = 0.0f;
  float object_signal_6 = 0.0f;
  float object_signal_7 = 0.0f;
};

/// Delphi ESR mounting configuration, passed in an Any to SendConfiguration.
struct ESRRadarConfig {
  float lateral_offset = 0.0f;      ///< m
  float angle_misalignment = 0.0f;  ///< degrees when angle_in_degrees, else radians
  bool lateral_offset_positive = false;  ///< false: the offset is sent with its sign inverted
  bool angle_positive = false;           ///< false: the angle is sent with its sign inverted
  bool angle_in_degrees = false;
  std::uint8_t control_flags = 0;  ///< OR-ed into byte 7 of message 0x4F1
};

}  // namespace orvanta
