/*
 * Turns raw Hesai and Velodyne datagrams into points appended to a cloud. Setup comes first:
 * BuildRingTable ranks the lasers by vertical angle, and BuildLaserTable uses that ranking to
 * flatten the calibration record into the per-laser entries the decoders read through a
 * DecodeContext. For Hesai, ReadHesaiFrame has to return kOk before the other packet functions
 * run, because they index the datagram with the geometry it stored and check no length themselves.
 * Velodyne packets have one fixed geometry and need the single call DecodeVelodyne. Both decoders
 * grow the point vector once, write through a raw pointer and trim the vector at the end.
 */
#include "parser/lidar/lidar_packet_decoder.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numeric>

namespace orvanta {
namespace sensor {
namespace lidar {

namespace {

struct RotationTables {
  RotationTables() {
    cos_table[0] = 1.0f;
    sin_table[0] = 0.0f;
    for (std::int32_t k = 1; k < kFullAngle; ++k) {
      // The index is scaled in single precision, turned into radians in double and rounded back to
      // float; another order of conversions would change the low bits of the table and of the
      // points built from it. Entry 9000 is 90 degrees, whose cosine comes out as about -4.4e-8
      // and not as exactly 0.
      const float hundredths = static_cast<float>(k) * 0.01f;
      const auto angle = static_cast<float>(static_cast<double>(hundredths) * M_PI / 180.0);
      cos_table[k] = std::cos(angle);
      sin_table[k] = std::sin(angle);
    }
  }
  float cos_table[kFullAngle];
  float sin_table[kFullAngle];
};

// The two arrays take 288,000 bytes of static storage, so the pointers that CosTable and SinTable
// return stay valid for the life of the process.
const RotationTables& Tables() {
  static const RotationTables tables;  // filled once, by the first caller
  return tables;
}

/// An all-zero correction: a laser the hardware record does not describe
/// gives points at the origin with intensity 0 (the model parsers take only
/// records that describe every laser their tables hold).
LaserCorrection ZeroCorrection() {
  LaserCorrection c;
  c.max_intensity = 0;
  c.min_intensity = 0;
  c.cos_rot_correction = 0.0f;
  c.sin_rot_correction = 0.0f;
  c.cos_vert_correction = 0.0f;
  c.sin_vert_correction = 0.0f;
  c.laser_ring = 0;
  return c;
}

// Finds or inserts, so the caller's record grows when an id is missing. BuildLaserTable relies on
// this: its later at() calls would throw for an id that had not been inserted. The pointer must
// not be null, which both callers check first.
LaserCorrection& CorrectionOf(LidarHardwareConfig* hardware, std::int32_t id) {
  auto it = hardware->laser_corrections.find(id);
  if (it == hardware->laser_corrections.end()) it = hardware->laser_corrections.emplace(id, ZeroCorrection()).first;
  return it->second;
}

std::uint64_t ToStamp(double ns) {
  // The negated comparison also sends NaN to 0, which a plain `ns < 0.0` would let through to the
  // cast.
  if (!(ns >= 0.0)) return 0;
  // As a double this literal is 2^64, the first value that no longer fits; casting it or anything
  // larger would be undefined, so the result saturates.
  if (ns >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ns);
}

}  // namespace

const float* CosTable() { return Tables().cos_table; }
const float* SinTable() { return Tables().sin_table; }

// Sorts the ids by vertical correction and then inverts the permutation. With corrections 5, -3
// and 1 for ids 0, 1 and 2, the sorted ids are 1, 2, 0 and the table becomes {2, 0, 1}. A null
// record or a laser count of zero or less gives an empty table, against which BuildLaserTable
// rejects whatever correction it meets.
std::vector<std::int32_t> BuildRingTable(LidarHardwareConfig* hardware) {
  std::vector<std::int32_t> ring_table;
  if (hardware == nullptr || hardware->num_lasers <= 0) return ring_table;
  const auto count = static_cast<std::size_t>(hardware->num_lasers);
  ring_table.assign(count, 0);
  std::vector<std::int32_t> ids(count);
  std::iota(ids.begin(), ids.end(), 0);
  std::vector<float> vert(count);
  for (std::size_t i = 0; i < count; ++i) vert[i] = CorrectionOf(hardware, ids[i]).vert_correction;
  std::stable_sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
    return vert[static_cast<std::size_t>(a)] < vert[static_cast<std::size_t>(b)];
  });
  for (std::size_t k = 0; k < count; ++k) ring_table[static_cast<std::size_t>(ids[k])] = static_cast<std::int32_t>(k);
  return ring_table;
}

// Works in a fixed order: default entries, insertion of missing corrections, a check of all ring
// indices, then the fill. When the check fails, `out` already has `slots` entries, but they hold
// defaults only.
bool BuildLaserTable(LidarHardwareConfig* hardware, const std::vector<std::int32_t>& ring_table,
                     std::uint8_t running_id, std::size_t slots, std::vector<LaserEntry>* out,
                     std::int32_t* bad_laser) {
  if (hardware == nullptr || out == nullptr) return false;
  out->assign(slots, LaserEntry{});
  for (std::size_t id = 0; id < slots; ++id) CorrectionOf(hardware, static_cast<std::int32_t>(id));
  // Covers the whole record, so a correction whose id lies beyond `slots` can fail the build too.
  // Checking before the fill lets the lookup in ring_table below go without a bounds test.
  for (const auto& [id, c] : hardware->laser_corrections) {
    if (c.laser_ring < 0 || static_cast<std::size_t>(c.laser_ring) >= ring_table.size()) {
      if (bad_laser != nullptr) *bad_laser = id;
      return false;
    }
  }
  for (std::size_t id = 0; id < slots; ++id) {
    const LaserCorrection& c = hardware->laser_corrections.at(static_cast<std::int32_t>(id));
    LaserEntry& e = (*out)[id];
    e.cos_rot = c.cos_rot_correction;
    e.sin_rot = c.sin_rot_correction;
    e.cos_vert = c.cos_vert_correction;
    e.sin_vert = c.sin_vert_correction;
    e.min_intensity = static_cast<float>(c.min_intensity);
    e.max_intensity = static_cast<float>(c.max_intensity);
    e.dist_correction = c.dist_correction;
    e.dist_correction_x = c.dist_correction_x;
    e.dist_correction_y = c.dist_correction_y;
    e.vert_offset = c.vert_offset_correction;
    e.horiz_offset = c.horiz_offset_correction;
    e.focal_slope = c.focal_slope;
    // Computed in double and narrowed once. A focal distance of 0 gives 256, 65.5 gives 256 * 0.5
    // * 0.5 = 64, and 131 gives 0.
    const double focal = 1.0 - static_cast<double>(c.focal_distance) / 131.0;
    e.focal_offset = static_cast<float>(256.0 * focal * focal);
    e.two_pt = c.two_pt_correction_available;
    // laser_ring serves as an index into ring_table, and the rank found there is what gets stored.
    // Rank 5 with running id 2 packs to 0x0205; the mask keeps the rank out of the running id's
    // byte.
    const auto ring = static_cast<std::uint32_t>(ring_table[static_cast<std::size_t>(c.laser_ring)]);
    e.ring = static_cast<std::uint16_t>((ring & 0xFFu) | (static_cast<std::uint32_t>(running_id) << 8));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Hesai

const HesaiLayout& LayoutOf(HesaiModel model) {
  // The layouts are namespace-scope constants, so a HesaiFrame may keep a pointer to the one
  // returned. A value outside the enumerators gets the Pandar40 layout.
  switch (model) {
    case HesaiModel::kPandar64:
      return kPandar64Layout;
    case HesaiModel::kPandarQT:
      return kPandarQTLayout;
    case HesaiModel::kPandar40:
    default:
      return kPandar40Layout;
  }
}

// Fills `frame` only when the result is kOk; on the other results it is left as it was. A Pandar40
// packet needs 0 + 10 * 124 + 16 + 6 = 1262 bytes, so 1261 is too short, while extra bytes behind
// the date are accepted.
HesaiFrameStatus ReadHesaiFrame(const HesaiLayout& layout, const std::uint8_t* data, std::size_t size,
                                HesaiFrame* frame) {
  if (layout.check_marker) {
    if (size < 2) return HesaiFrameStatus::kTooShort;
    // The wire bytes EE FF read as 0xFFEE because the low byte comes first.
    if (ReadU16(data) != 0xFFEE) return HesaiFrameStatus::kBadMarker;
  }
  std::uint32_t lasers = layout.lasers;
  std::uint32_t blocks = layout.blocks;
  if (layout.counts_in_header) {
    if (size < layout.first_block) return HesaiFrameStatus::kTooShort;
    lasers = data[2];
    blocks = data[3];
  }
  if (layout.unit_offset != 0 && size <= layout.unit_offset) return HesaiFrameStatus::kTooShort;
  // At most 255 x 255 blocks of 2 + 4 x 255 bytes: no overflow in 64 bits.
  const std::uint64_t end = static_cast<std::uint64_t>(layout.first_block) +
                            static_cast<std::uint64_t>(blocks) * HesaiBlockSize(layout, lasers) +
                            layout.date_after_blocks + kHesaiDateSize;
  if (end > size) return HesaiFrameStatus::kTooShort;
  frame->layout = &layout;
  frame->lasers = lasers;
  frame->blocks = blocks;
  frame->block_size = HesaiBlockSize(layout, lasers);
  frame->tail = layout.first_block + blocks * frame->block_size;
  frame->unit_mm = layout.unit_offset != 0 ? data[layout.unit_offset] : 0;
  frame->distance_scale = 0.004f;
  return HesaiFrameStatus::kOk;
}

// The value is the raw field, so it can be 36000 or more and needs a range check before it indexes
// a table. A result of 0 may also mean that the header announced no blocks.
std::uint16_t HesaiFirstAzimuth(const HesaiFrame& frame, const std::uint8_t* data) {
  if (frame.blocks == 0) return 0;
  return ReadU16(data + frame.layout->first_block + frame.layout->azimuth_in_block);
}

void DecodeHesaiPoints(const HesaiFrame& frame, const std::uint8_t* data, const DecodeContext& context,
                       LidarCloud* cloud) {
  const HesaiLayout& layout = *frame.layout;
  auto& points = cloud->points;
  // The packet may announce more lasers than the table holds. The surplus records are skipped,
  // while the block stride still follows the packet's own count.
  const std::size_t lasers = std::min<std::size_t>(frame.lasers, context.laser_count);
  const bool fixed_unit = layout.unit_offset == 0;
  const float scale = frame.distance_scale;
  const std::uint32_t unit = frame.unit_mm;
  const double min_range = context.min_range_m;
  const double max_range = context.max_range_m;
  // Room for every record up front; the points are written in place and the
  // cloud is cut to what was kept.
  const std::size_t start = points.size();
  points.resize(start + static_cast<std::size_t>(frame.blocks) * lasers);
  LidarPointXYZIR* out = points.data() + start;
  for (std::uint32_t b = 0; b < frame.blocks; ++b) {
    const std::uint8_t* block = data + layout.first_block + b * frame.block_size;
    const std::int32_t azimuth = ReadU16(block + layout.azimuth_in_block);
    // The range test has to come before the table lookups below, since the 16-bit field can hold
    // up to 65535.
    if (azimuth >= kFullAngle || !InViewWindow(azimuth, context.view_start, context.view_end)) continue;
    const float ca = context.cos_table[azimuth];
    const float sa = context.sin_table[azimuth];
    const std::uint8_t* record = block + layout.records_in_block;
    for (std::size_t l = 0; l < lasers; ++l, record += layout.record_size) {
      const std::uint32_t raw = ReadU16(record);
      // A raw value of 2500 is 10 m both with the fixed 0.004 scale and with a unit byte of 4. The
      // largest product, 65535 * 255 = 16,711,425, fits 32 bits and is below 2^24, so its
      // conversion to float is exact.
      const float d = fixed_unit ? static_cast<float>(raw) * scale : static_cast<float>(raw * unit) / 1000.0f;
      const auto dd = static_cast<double>(d);
      // Both limits are inclusive. With a lower limit of 0, a raw distance of 0 passes and becomes
      // a point at the origin.
      if (!(min_range <= dd && dd <= max_range)) continue;
      const LaserEntry& e = context.lasers[l];
      const float r = d * e.cos_vert;
      LidarPointXYZIR& p = *out++;
      // These are the angle-sum formulas: x = -r cos(azimuth + rot) and y = r sin(azimuth + rot).
      // With no rotation correction, azimuth 0 lies on the negative x axis and azimuth 9000 on the
      // positive y axis.
      p.x = (sa * e.sin_rot - ca * e.cos_rot) * r;
      p.y = (sa * e.cos_rot + ca * e.sin_rot) * r;
      p.z = d * e.sin_vert;
      p.data[3] = 1.0f;
      p.intensity = std::min(std::max(static_cast<float>(record[2]), e.min_intensity), e.max_intensity);
      p.ring = e.ring;
    }
  }
  // Cuts the unused tail. Points that were in the cloud before the call stay in front and count
  // towards the width.
  points.resize(static_cast<std::size_t>(out - points.data()));
  cloud->width = static_cast<std::uint32_t>(points.size());
  cloud->height = 1;
}

std::uint64_t HesaiDeviceTime(const HesaiFrame& frame, const std::uint8_t* data, std::int64_t offset_ns) {
  const HesaiLayout& layout = *frame.layout;
  const std::uint32_t usec = ReadU32(data + frame.tail + layout.usec_after_blocks);
  const std::uint8_t* date = data + frame.tail + layout.date_after_blocks;
  std::tm t{};
  t.tm_year = date[0];
  // tm_year counts from 1900. A year byte of 24 becomes 124, which is 2024, under both rules; a
  // byte of 124 stays 124 only under the rule that tests for values below 100.
  if (layout.year_rule == YearRule::kAlwaysPlus100 || date[0] < 100) t.tm_year += 100;
  t.tm_mon = date[1] - 1;
  t.tm_mday = date[2];
  t.tm_hour = date[3];
  t.tm_min = date[4];
  t.tm_sec = date[5];
  t.tm_isdst = 0;
  // The date is read as UTC whatever the host's time zone; the configured
  // offset is then added (a device set to UTC+8 with time_zone 8 gives the
  // stamps this system has always produced on a UTC host).
  const std::time_t seconds = timegm(&t);
  // The date and offset are clamped and rounded first and the microseconds are added afterwards,
  // so a negative sum becomes 0 before they count. Folding both steps into one expression could
  // round to a different stamp.
  const std::uint64_t base = ToStamp(static_cast<double>(seconds) * 1e9 + static_cast<double>(offset_ns));
  return ToStamp(static_cast<double>(base) + static_cast<double>(usec) * 1000.0);
}

// ---------------------------------------------------------------------------
// Velodyne

std::int32_t Vlp16FiringAzimuth(std::int32_t block_azimuth, std::int32_t gap, int sequence, int channel) {
  // The gap spans two firing sequences of 55.296 each, so sequence 1 starts halfway through it:
  // azimuth 1000, gap 40, channel 0 gives 1000 + 55.296 * 40 / 110.592 = 1020. The steps run in
  // single precision in this order, and regrouping them can move a result across a rounding
  // boundary.
  float t = static_cast<float>(channel) * 2.304f + static_cast<float>(sequence) * 55.296f;
  t = t * static_cast<float>(gap);
  t = t / 110.592f;
  t = t + static_cast<float>(block_azimuth);
  return static_cast<std::int32_t>(std::lround(t));
}

namespace {

/// The channel point computation shared by both Velodyne models; they differ
/// only in the precision of the two-point distance terms.
/// Writes the point into `*out` and advances it when the channel is kept.
template <bool kDoubleTwoPoint>
inline void VelodynePoint(const LaserEntry& e, std::int32_t a, std::uint32_t raw, std::uint8_t reflectivity,
                          const DecodeContext& context, LidarPointXYZIR** out) {
  // The azimuth must already be within 0..35999, as it indexes the rotation tables below. The
  // VLP-16 path ensures this with a modulo, the VLP-32C path by dropping the block.
  if (!InViewWindow(a, context.view_start, context.view_end)) return;
  // The correction is added before the range test, so the limits apply to the corrected distance.
  const float d = static_cast<float>(raw) * context.distance_resolution_m + e.dist_correction;
  const auto dd = static_cast<double>(d);
  if (!(context.min_range_m <= dd && dd <= context.max_range_m)) return;
  const float cos_t = context.cos_table[a];
  const float sin_t = context.sin_table[a];
  // Cosine and sine of the azimuth minus the laser's rotation correction, by the angle-difference
  // formulas.
  const float c = cos_t * e.cos_rot + sin_t * e.sin_rot;
  const float s = sin_t * e.cos_rot - cos_t * e.sin_rot;
  const float cv = e.cos_vert, sv = e.sin_vert, vo = e.vert_offset, ho = e.horiz_offset;
  const float p = e.dist_correction;
  float dx = 0.0f, dy = 0.0f;
  // The distance already contains p, so dx and dy hold only the difference between the
  // interpolated correction and p. At |x0| = 2.4 the x correction is dist_correction_x; at 2.4 +
  // 22.64 = 25.04 it is p and dx is 0. The y terms meet p at the same 1.93 + 23.11 = 25.04.
  if (e.two_pt) {
    const float xy0 = d * cv - vo * sv;
    const float x0 = c * xy0 + s * ho;
    const float y0 = c * ho - s * xy0;
    // Both branches evaluate the same formula. Merging them would change the low bits of one
    // model's coordinates.
    if (kDoubleTwoPoint) {
      dx = static_cast<float>(static_cast<double>(p - e.dist_correction_x) *
                                  (std::fabs(static_cast<double>(x0)) - 2.4) / 22.64 +
                              static_cast<double>(e.dist_correction_x)) -
           p;
      dy = static_cast<float>(static_cast<double>(p - e.dist_correction_y) *
                                  (std::fabs(static_cast<double>(y0)) - 1.93) / 23.11 +
                              static_cast<double>(e.dist_correction_y)) -
           p;
    } else {
      dx = (std::fabs(x0) - 2.4f) * (p - e.dist_correction_x) / 22.64f + e.dist_correction_x - p;
      dy = (std::fabs(y0) - 1.93f) * (p - e.dist_correction_y) / 23.11f + e.dist_correction_y - p;
    }
  }
  // Falls from 1 at a raw distance of 0 to 0 at 65535. The focal term then scales how far 256 q^2
  // lies from the laser's focal offset; with a focal slope of 0 the reflectivity passes unchanged
  // to the clamp.
  const float q = 1.0f - static_cast<float>(raw) / 65535.0f;
  const float value = static_cast<float>(reflectivity) + e.focal_slope * std::fabs(e.focal_offset - 256.0f * q * q);
  const float dxp = d + dx;
  const float dyp = d + dy;
  LidarPointXYZIR& point = *(*out)++;
  point.x = c * (dxp * cv - vo * sv) + s * ho;
  point.y = c * ho - s * (dyp * cv - vo * sv);
  point.z = dyp * sv + vo * cv;
  point.data[3] = 1.0f;
  point.intensity = std::min(e.max_intensity, std::max(e.min_intensity, value));
  point.ring = e.ring;
}

}  // namespace

VelodyneReport DecodeVelodyne(VelodyneModel model, const std::uint8_t* data, std::size_t size,
                              const DecodeContext& context, LidarCloud* cloud) {
  VelodyneReport report;
  if (size < kVelodyneDataSize) {
    report.too_short = true;
    return report;
  }
  auto& points = cloud->points;
  const std::size_t lasers = context.laser_count;
  // Room for every record up front; points are written in place and the
  // cloud is cut to what was kept.
  const std::size_t start = points.size();
  points.resize(start + kVelodyneBlocks * kVelodyneRecordsPerBlock);
  LidarPointXYZIR* out = points.data() + start;
  if (model == VelodyneModel::kVlp16) {
    // Carried from block to block: the last block has no successor and reuses the gap before it,
    // as does a block whose successor lies slightly behind.
    std::int32_t gap = 0;
    for (std::uint32_t k = 0; k < kVelodyneBlocks; ++k) {
      const std::uint8_t* block = data + k * kVelodyneBlockSize;
      const std::uint16_t flag = ReadU16(block);
      // Decoding ends here, but points from the earlier blocks stay in the cloud, so a report that
      // is not ok() can still come with points.
      if (flag != kVelodyneLowerFlag) {
        report.bad_block = static_cast<int>(k);
        report.bad_flag = flag;
        break;
      }
      const std::int32_t azimuth = ReadU16(block + 2);
      if (k + 1 < kVelodyneBlocks) {
        const std::int32_t next = ReadU16(block + kVelodyneBlockSize + 2);
        const std::int32_t d = next - azimuth;
        // A small step back is recorded and the previous gap is kept, or the block is skipped if
        // there is no positive gap yet. A wrap through zero is not such a step: 35980 followed by
        // 20 gives d = -35960 and a gap of 40. At most 11 blocks have a successor, so the 12
        // overflow slots suffice.
        if (d >= -9999 && d <= -1) {
          report.overflows[report.overflow_count++] = {static_cast<std::uint16_t>(azimuth),
                                                       static_cast<std::uint16_t>(next)};
          if (gap <= 0) continue;
        } else {
          gap = (d + kFullAngle) % kFullAngle;
        }
      }
      const std::uint8_t* record = block + kVelodyneRecordsInBlock;
      for (int s = 0; s < 2; ++s) {
        // The record pointer advances in the loop header, so a skipped channel still moves on to
        // its own successor.
        for (int c = 0; c < 16; ++c, record += kVelodyneRecordSize) {
          const std::int32_t n = Vlp16FiringAzimuth(azimuth, gap, s, c);
          // A negative gap (only azimuths of 36000 and more allow one) can
          // put a firing before 0: it has no table entry and is dropped.
          if (n < 0 || static_cast<std::size_t>(c) >= lasers) continue;
          VelodynePoint<true>(context.lasers[c], n % kFullAngle, ReadU16(record), record[2], context, &out);
        }
      }
    }
  } else {
    for (std::uint32_t k = 0; k < kVelodyneBlocks; ++k) {
      const std::uint8_t* block = data + k * kVelodyneBlockSize;
      // The upper flag selects lasers 32 to 63; any other flag value is read as the lower bank and
      // is not reported.
      const std::size_t bank = ReadU16(block) == kVelodyneUpperFlag ? 32 : 0;
      const std::int32_t azimuth = ReadU16(block + 2);
      // An azimuth of 36000 or more has no table entry: the block is dropped.
      if (azimuth >= kFullAngle) continue;
      const std::uint8_t* record = block + kVelodyneRecordsInBlock;
      for (std::size_t n = 0; n < kVelodyneRecordsPerBlock; ++n, record += kVelodyneRecordSize) {
        const std::uint32_t raw = ReadU16(record);
        // A raw 0 is dropped before the laser's distance correction could lift it into the
        // accepted range.
        if (raw == 0 || bank + n >= lasers) continue;
        VelodynePoint<false>(context.lasers[bank + n], azimuth, raw, record[2], context, &out);
      }
    }
  }
  points.resize(static_cast<std::size_t>(out - points.data()));
  cloud->width = static_cast<std::uint32_t>(points.size());
  cloud->height = 1;
  return report;
}

}  // namespace lidar
}  // namespace sensor
}  // namespace orvanta
