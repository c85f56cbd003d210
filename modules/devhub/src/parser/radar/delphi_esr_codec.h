// Delphi ESR radar CAN messages: the radar status 0x4E0, the 64 track messages
// 0x500..0x53F and the track motion message 0x540 that ends a scan when its
// rolling bit toggles; the vehicle motion 0x4F0 and the scan acknowledgement
// and mounting message 0x4F1 that go to the radar.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devhub/parser/radar/radar_objects.h"
#include "parser/radar/radar_codec.h"

namespace orvanta {
namespace sensor {
namespace esr {

constexpr const char* kTag = "DelphiESRRadarParser";

constexpr std::uint32_t kStatus = 0x4E0;
constexpr std::uint32_t kFirstTrack = 0x500;
constexpr std::uint32_t kLastTrack = 0x53F;
constexpr std::uint32_t kTrackMotion = 0x540;
constexpr std::uint32_t kVehicleMotion = 0x4F0;
constexpr std::uint32_t kScanAck = 0x4F1;

struct Status {
  bool communication_error = false;
  std::uint16_t scan_index = 0;
  float yaw_rate_dps = 0.0f;  ///< the radar's own yaw rate, deg/s
  float speed_mps = 0.0f;     ///< the radar's own vehicle speed, m/s
};

struct TrackMotion {
  std::uint8_t group = 0;  ///< 0..8: tracks 7g..7g+6; 9: track 63; 10..15 invalid
  std::uint8_t bank = 0;   ///< rolling bit
  bool moving[7] = {};
};

// Decoders: false, output untouched, when the frame is shorter than the
// message needs.
bool DecodeStatus(const std::uint8_t* data, std::size_t len, Status* out);
/// Track message 0x500 + n; fills every decoded member and `track_id` = n
/// (the motion members are left to the caller).
bool DecodeTrack(std::uint32_t id, const std::uint8_t* data, std::size_t len, std::uint64_t stamp,
                 DelphiESRObjectSupplement* out);
bool DecodeTrackMotion(const std::uint8_t* data, std::size_t len, TrackMotion* out);

/// Mounting counts of 0x4F1, held to their signed 8-bit fields.
/// Lateral offset in 1/64 m; `positive` false sends the offset negated.
std::int8_t LateralOffsetCount(float offset_m, bool positive);
/// Angle misalignment in 1/16 degree; radians unless `in_degrees`; `positive`
/// false sends the angle negated.
std::int8_t AngleMisalignmentCount(float angle, bool positive, bool in_degrees);

/// 0x4F0: |speed| in 1/16 m/s (11 bits, at most 127.9375 m/s) with a reverse
/// bit, yaw rate negated in 1/16 deg/s (12-bit two's complement, +-128 deg/s).
radar::RadarCanMessage EncodeVehicleMotion(float speed_mps, float yaw_rate_radps);
/// 0x4F1: scan index acknowledgement, mounting counts and control flags.
radar::RadarCanMessage EncodeScanAck(std::uint16_t scan_index, std::int8_t angle_count, std::int8_t offset_count,
                                     std::uint8_t control_flags);

/// Assembles scans from the received frames of one radar and keeps the track
/// motion table; a scan's list carries the stamp of its last frame. Used by
/// the parser thread only, except `scan_index`, which the sending thread
/// reads.
class CycleAssembler {
 public:
  explicit CycleAssembler(std::size_t max_records = radar::kMaxRecordsPerCycle);

  /// Decodes one received frame; returns the completed scan when this frame
  /// ends one, else null.
  std::unique_ptr<RawRadarObjectList> Feed(std::uint32_t id, const std::uint8_t* data, std::size_t len,
                                           std::uint64_t stamp);

  /// Moving flag of `track` in `bank`; false (and `*moving` untouched) when
  /// the motion table has not received the track's group for that bank.
  bool QueryMotion(int bank, int track, bool* moving) const;

  /// The last scan index received in 0x4E0 (0 before the first).
  std::uint16_t scan_index() const { return scan_index_.load(std::memory_order_relaxed); }
  int last_motion_bank() const { return last_motion_bank_; }
  std::size_t records_in_cycle() const { return list_.size(); }

 private:
  static constexpr int kTracks = 70;
  static constexpr int kGroups = 10;

  void OnStatus(const Status& status);
  void OnTrack(std::unique_ptr<DelphiESRObjectSupplement> track);
  std::unique_ptr<RawRadarObjectList> OnTrackMotion(const TrackMotion& motion);

  radar::CycleList list_;
  std::atomic<std::uint16_t> scan_index_{0};
  int last_motion_bank_ = -1;
  bool moving_[2][kTracks] = {};
  bool group_valid_[2][kGroups] = {};
};

}  // namespace esr
}  // namespace sensor
}  // namespace orvanta
