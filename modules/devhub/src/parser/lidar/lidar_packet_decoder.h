// Pure decoders of the lidar UDP packets: one skeleton for the three Hesai
// models and one for the two Velodyne models, each model being a layout table
// and a few rules. No I/O, no logging, no trigonometry and no allocation per
// point: the packet's bytes and a DecodeContext (per-laser tables built at
// construction, the rotation tables, the calibration's filters) go in, points
// come out appended to a cloud whose capacity the caller keeps.
//
// Every count and offset read from a packet is checked against the datagram
// length before anything is read, and no azimuth outside 0..35999 indexes the
// rotation tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devhub/parser/lidar/lidar_point.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace sensor {
namespace lidar {

/// Azimuths are hundredths of a degree; one revolution.
constexpr std::int32_t kFullAngle = 36000;

/// Cosine and sine of k hundredths of a degree, k = 0..35999 (single
/// precision; entry 0 exactly 1 and 0). Filled once per process, thread-safe.
const float* CosTable();
const float* SinTable();

/// What the decoders need of one laser, precomputed from its correction.
struct LaserEntry {
  float cos_rot = 0.0f;
  float sin_rot = 0.0f;
  float cos_vert = 0.0f;
  float sin_vert = 0.0f;
  float min_intensity = 0.0f;
  float max_intensity = 0.0f;
  float dist_correction = 0.0f;
  float dist_correction_x = 0.0f;
  float dist_correction_y = 0.0f;
  float vert_offset = 0.0f;
  float horiz_offset = 0.0f;
  float focal_slope = 0.0f;
  float focal_offset = 0.0f;  ///< 256 (1 - focal_distance / 131)^2
  bool two_pt = false;
  std::uint16_t ring = 0;     ///< ring number in the low byte, running id in the high byte
};

/// The ring number of each laser id 0..num_lasers-1: its rank by ascending
/// vertical correction (ties keep the lower id first). Ids without a
/// correction get an all-zero one inserted, which sorts as 0.
std::vector<std::int32_t> BuildRingTable(LidarHardwareConfig* hardware);

/// Per-laser entries for ids 0..`slots`-1 (ids without a correction get an
/// all-zero one inserted). False when a correction's laser_ring has no entry
/// in `ring_table`; `*bad_laser` then names that laser.
bool BuildLaserTable(LidarHardwareConfig* hardware, const std::vector<std::int32_t>& ring_table,
                     std::uint8_t running_id, std::size_t slots, std::vector<LaserEntry>* out,
                     std::int32_t* bad_laser);

/// Everything a decoder reads besides the packet.
struct DecodeContext {
  const LaserEntry* lasers = nullptr;
  std::size_t laser_count = 0;  ///< entries at `lasers`; ids beyond give no point
  const float* cos_table = nullptr;
  const float* sin_table = nullptr;
  float distance_resolution_m = 0.0f;  ///< Velodyne: metres per raw count
  double min_range_m = 0.0;
  double max_range_m = 0.0;
  std::int32_t view_start = 0;  ///< azimuth window, start > end when it crosses 0
  std::int32_t view_end = 0;
};

/// The azimuth window test: S < E: S <= a <= E; S > E: a >= S or a <= E;
/// S == E: nothing passes.
inline bool InViewWindow(std::int32_t a, std::int32_t s, std::int32_t e) {
  if (s < e) return s <= a && a <= e;
  if (s > e) return a >= s || a <= e;
  return false;
}

// ---------------------------------------------------------------------------
// Hesai (Pandar40, Pandar64, PandarQT). Little-endian. A packet is a run of
// blocks (azimuth u16, then one record per laser: distance u16, intensity u8
// and padding) followed by a tail holding the microseconds (u32) and the date
// (six bytes: year, month 1-12, day, hour, minute, second).

enum class HesaiModel { kPandar40, kPandar64, kPandarQT };
enum class YearRule { kAlwaysPlus100, kPlus100BelowHundred };

/// One model's layout. Offsets in bytes; "after blocks" counts from the first
/// byte behind the last block.
struct HesaiLayout {
  bool check_marker;             ///< bytes 0-1 must be EE FF
  bool counts_in_header;         ///< laser count at byte 2, block count at byte 3
  std::uint32_t lasers;          ///< fixed laser count (when not in the header)
  std::uint32_t blocks;          ///< fixed block count (when not in the header)
  std::uint32_t first_block;     ///< offset of block 0
  std::uint32_t azimuth_in_block;
  std::uint32_t records_in_block;  ///< offset of the first record in a block
  std::uint32_t record_size;
  std::uint32_t unit_offset;     ///< offset of the distance unit (mm) byte; 0: fixed 4 mm
  std::uint32_t usec_after_blocks;
  std::uint32_t date_after_blocks;
  YearRule year_rule;
};

constexpr std::uint32_t kHesaiDateSize = 6;

constexpr HesaiLayout kPandar40Layout{false, false, 40, 10, 0, 2, 4, 3, 0, 10, 16, YearRule::kAlwaysPlus100};
constexpr HesaiLayout kPandar64Layout{true, true, 0, 0, 8, 0, 2, 3, 5, 10, 16, YearRule::kAlwaysPlus100};
constexpr HesaiLayout kPandarQTLayout{true, false, 64, 4, 12, 0, 2, 4, 9, 12, 18, YearRule::kPlus100BelowHundred};

constexpr std::uint32_t HesaiBlockSize(const HesaiLayout& l, std::uint32_t lasers) {
  return l.records_in_block + lasers * l.record_size;
}
constexpr std::uint32_t HesaiPacketEnd(const HesaiLayout& l, std::uint32_t lasers, std::uint32_t blocks) {
  return l.first_block + blocks * HesaiBlockSize(l, lasers) + l.date_after_blocks + kHesaiDateSize;
}

// The wire sizes these layouts describe.
static_assert(HesaiBlockSize(kPandar40Layout, 40) == 124, "Pandar40 block is 124 bytes");
static_assert(HesaiPacketEnd(kPandar40Layout, 40, 10) == 1262, "Pandar40 packet is 1262 bytes");
static_assert(kPandar40Layout.first_block + 10 * 124 + kPandar40Layout.usec_after_blocks == 1250, "P40 usec at 1250");
static_assert(kPandar40Layout.first_block + 10 * 124 + kPandar40Layout.date_after_blocks == 1256, "P40 date at 1256");
static_assert(kPandar64Layout.first_block + 6 * HesaiBlockSize(kPandar64Layout, 64) == 1172, "P64 64x6 tail at 1172");
static_assert(HesaiPacketEnd(kPandar64Layout, 64, 6) == 1194, "Pandar64 64x6 packet is 1194 bytes");
static_assert(HesaiBlockSize(kPandarQTLayout, 64) == 258, "PandarQT block is 258 bytes");
static_assert(kPandarQTLayout.first_block + 4 * 258 + kPandarQTLayout.usec_after_blocks == 1056, "QT usec at 1056");
static_assert(HesaiPacketEnd(kPandarQTLayout, 64, 4) == 1068, "PandarQT packet is 1068 bytes (1072 with padding)");

const HesaiLayout& LayoutOf(HesaiModel model);

/// A packet's geometry once its header and length have been checked.
struct HesaiFrame {
  const HesaiLayout* layout = nullptr;
  std::uint32_t lasers = 0;
  std::uint32_t blocks = 0;
  std::uint32_t block_size = 0;
  std::uint32_t tail = 0;       ///< first byte behind the blocks
  float distance_scale = 0.0f;  ///< metres per raw count (fixed-unit models)
  std::uint32_t unit_mm = 0;    ///< distance unit in mm (unit-byte models)
};

enum class HesaiFrameStatus { kOk, kBadMarker, kTooShort };

/// Checks the marker (where the model has one) and that every block and the
/// tail lie within `size`.
HesaiFrameStatus ReadHesaiFrame(const HesaiLayout& layout, const std::uint8_t* data, std::size_t size,
                                HesaiFrame* frame);

/// Azimuth of the first block (0 for a packet without blocks).
std::uint16_t HesaiFirstAzimuth(const HesaiFrame& frame, const std::uint8_t* data);

/// Appends the points of every block within the view window. Blocks whose
/// azimuth is 36000 or more give no points.
void DecodeHesaiPoints(const HesaiFrame& frame, const std::uint8_t* data, const DecodeContext& context,
                       LidarCloud* cloud);

/// The device time in ns: the date read as UTC (timegm, independent of the
/// host's time zone) plus `offset_ns`, plus the microseconds; in double
/// precision as the devices' stamps always were (multiples of 256 ns today).
std::uint64_t HesaiDeviceTime(const HesaiFrame& frame, const std::uint8_t* data, std::int64_t offset_ns);

// ---------------------------------------------------------------------------
// Velodyne (VLP-16, VLP-32C): 12 blocks of 100 bytes (flag u16, azimuth u16,
// 32 records of distance u16 and reflectivity u8), then a 4-byte stamp and 2
// factory bytes, which are not read.

constexpr std::uint32_t kVelodyneBlocks = 12;
constexpr std::uint32_t kVelodyneBlockSize = 100;
constexpr std::uint32_t kVelodyneRecordsInBlock = 4;
constexpr std::uint32_t kVelodyneRecordSize = 3;
constexpr std::uint32_t kVelodyneRecordsPerBlock = 32;
constexpr std::uint32_t kVelodyneDataSize = kVelodyneBlocks * kVelodyneBlockSize;
constexpr std::uint16_t kVelodyneLowerFlag = 0xEEFF;
constexpr std::uint16_t kVelodyneUpperFlag = 0xDDFF;
static_assert(kVelodyneRecordsInBlock + kVelodyneRecordsPerBlock * kVelodyneRecordSize == kVelodyneBlockSize,
              "a Velodyne block is flag, azimuth and 32 records");
static_assert(kVelodyneDataSize == 1200, "Velodyne data blocks end at 1200");

enum class VelodyneModel { kVlp16, kVlp32C };

struct VelodyneReport {
  bool too_short = false;       ///< the datagram holds fewer than 1200 bytes
  int bad_block = -1;           ///< VLP-16: block with a flag other than EEFF
  std::uint16_t bad_flag = 0;
  /// VLP-16: blocks whose successor's azimuth lies 1..9999 behind (first, second).
  std::array<std::array<std::uint16_t, 2>, kVelodyneBlocks> overflows{};
  std::uint32_t overflow_count = 0;
  bool ok() const { return !too_short && bad_block < 0; }
};

/// Appends the points of one packet. VLP-16 interpolates each firing's
/// azimuth over the gap to the next block; VLP-32C reads a bank per block.
VelodyneReport DecodeVelodyne(VelodyneModel model, const std::uint8_t* data, std::size_t size,
                              const DecodeContext& context, LidarCloud* cloud);

/// The VLP-16 firing azimuth: round((c * 2.304 + s * 55.296) * gap / 110.592 + a)
/// in single precision, halves away from zero, not yet reduced modulo 36000.
std::int32_t Vlp16FiringAzimuth(std::int32_t block_azimuth, std::int32_t gap, int sequence, int channel);

/// Little-endian reads.
inline std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}
inline std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace lidar
}  // namespace sensor
}  // namespace orvanta
