#include "parser/ins/novatel_codec.h"

#include <cmath>

#include "groundwork/math_constants.h"

namespace orvanta {
namespace sensor {
namespace novatel {

std::uint32_t Crc32Step(std::uint32_t value) {
  std::uint32_t crc = value;
  for (int bit = 0; bit < 8; ++bit) {
    crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
  }
  return crc;
}

namespace {

/// Slicing-by-8 tables, built at compile time from the bitwise step: entry
/// [k][b] is the CRC of byte b followed by k zero bytes, so eight input bytes
/// are folded with eight lookups instead of 64 shift steps.
struct Crc32Tables {
  std::uint32_t t[8][256];
};

constexpr Crc32Tables MakeCrc32Tables() {
  Crc32Tables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32Polynomial : crc >> 1;
    tables.t[0][b] = crc;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) {
      const std::uint32_t prev = tables.t[k - 1][b];
      tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr Crc32Tables kCrc32Tables = MakeCrc32Tables();
static_assert(kCrc32Tables.t[0][1] == 0x77073096u, "reflected CRC-32 table");

}  // namespace

std::uint32_t ComputeCrc32(const std::uint8_t* data, std::size_t length) {
  const auto& t = kCrc32Tables.t;
  std::uint32_t crc = 0;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    // Little-endian assembly of the next eight bytes, independent of the
    // host's byte order and alignment.
    const std::uint32_t lo = (static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
                              static_cast<std::uint32_t>(data[i + 2]) << 16 |
                              static_cast<std::uint32_t>(data[i + 3]) << 24) ^
                             crc;
    crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
  }
  for (; i < length; ++i) crc = (crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFFu];
  return crc;
}

namespace {

/// Offset of the first complete sync in `data`, or `size` when there is none;
/// `*partial` receives the length (0 to 2) of a sync prefix at the very end.
std::size_t FindSync(const std::uint8_t* data, std::size_t size, std::size_t* partial) {
  *partial = 0;
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  while (p < end) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, SYNCBYTES[0], static_cast<std::size_t>(end - p)));
    if (p == nullptr) return size;
    const std::size_t left = static_cast<std::size_t>(end - p);
    if (left >= 3) {
      if (p[1] == SYNCBYTES[1] && p[2] == SYNCBYTES[2]) return static_cast<std::size_t>(p - data);
    } else if (left == 1 || p[1] == SYNCBYTES[1]) {
      *partial = left;
      return size;
    }
    ++p;
  }
  return size;
}

}  // namespace

FrameScan ScanFrame(const std::uint8_t* data, std::size_t size) {
  FrameScan scan;
  std::size_t partial = 0;
  const std::size_t sync = FindSync(data, size, &partial);
  if (sync == size) {
    scan.note = ScanNote::kNoSync;
    scan.consume = size - partial;
    scan.needed = partial + 1;
    return scan;
  }
  const std::size_t available = size - sync;
  scan.consume = sync;  // garbage before the sync never belongs to a frame
  if (available < kHeaderLength) {
    scan.note = ScanNote::kShortHeader;
    scan.needed = kHeaderLength;
    return scan;
  }
  const auto header = ReadLayout<BinaryHeader>(data + sync);
  if ((header.message_type & kMessageFormatMask) != 0) {
    scan.status = ScanStatus::kReject;
    scan.note = ScanNote::kNonBinary;
    scan.consume = sync + sizeof(SYNCBYTES);
    return scan;
  }
  const std::size_t body_end = kHeaderLength + header.message_length;
  const std::size_t frame_length = body_end + kCrcLength;
  if (available < frame_length) {
    scan.note = available < body_end ? ScanNote::kShortBody : ScanNote::kShortCrc;
    scan.needed = frame_length;
    return scan;
  }
  const auto received_crc = ReadLayout<std::uint32_t>(data + sync + body_end);
  if (received_crc != ComputeCrc32(data + sync, body_end)) {
    scan.status = ScanStatus::kReject;
    scan.note = ScanNote::kCrcMismatch;
    scan.consume = sync + sizeof(SYNCBYTES);
    return scan;
  }
  scan.status = ScanStatus::kFrame;
  scan.note = ScanNote::kComplete;
  scan.frame_offset = sync;
  scan.frame_length = frame_length;
  scan.consume = sync + frame_length;
  return scan;
}

std::int32_t InsQuality(std::uint32_t ins_status) {
  switch (ins_status) {
    case 3:
      return 200;
    case 1:
    case 2:
    case 6:
    case 7:
      return 100;
    default:
      return 0;
  }
}

std::int32_t PositionQuality(std::uint32_t solution_status, std::uint32_t position_type) {
  if (solution_status != 0) return 0;
  switch (position_type) {
    case 5: case 6: case 48: case 49: case 50: case 56:
      return 200;
    case 4: case 32: case 33: case 34: case 51: case 55:
      return 103;
    case 20: case 57: case 58: case 59: case 64: case 65: case 68: case 69: case 73: case 74:
      return 102;
    case 17: case 18: case 52: case 54:
      return 101;
    case 16: case 53:
      return 100;
    case 19:
      return 1;
    default:
      return 0;
  }
}

bool LookupImuScale(std::uint8_t imu_type, ImuScale* scale) {
  switch (imu_type) {
    case 1: case 11: case 27: case 28:
      *scale = {2.2709369659423828e-07, 1.1641532182693481e-08};
      return true;
    case 4: case 12:
      *scale = {4.5418739318847657e-07, 1.1641532182693481e-08};
      return true;
    case 8:
      *scale = {0.01220703125, 6.6579027251980954e-06};
      return true;
    case 13:
      *scale = {0.00030517578125, 3.78760688366825e-07};
      return true;
    case 19:
      // Velocity increment of 2^-29 m/s per count at its 200 Hz output rate,
      // the same resolution and rate as its gyro row.
      *scale = {3.7252902984619141e-07, 6.501858130076265e-09};
      return true;
    case 26: case 34:
      *scale = {4e-06, 2.0000000000000002e-07};
      return true;
    case 31:
      *scale = {1.862645149230957e-05, 1.1703344634137278e-06};
      return true;
    case 32: case 56:
      *scale = {2.9802322387695312e-05, 1.0402973008122025e-06};
      return true;
    case 33:
      *scale = {0.00030517578125, 2.170138888888889e-05};
      return true;
    case 38: case 39: case 52:
      *scale = {8e-06, 4.0000000000000003e-07};
      return true;
    case 41:
      *scale = {2.992752075130615e-08, 2.1305288720633903e-09};
      return true;
    case 58:
      *scale = {1.862645149230957e-07, 1.1641532182693481e-08};
      return true;
    default:
      return false;
  }
}

void ApplyInspva(const InspvaBody& body, double time, Ins* ins) {
  ins->status = InsQuality(body.ins_status);
  ins->time = time;
  ins->lat = body.latitude;
  ins->lon = body.longitude;
  ins->height = body.height;
  ins->vn = body.north_velocity;
  ins->ve = body.east_velocity;
  ins->vu = body.up_velocity;
  ins->roll = body.roll * kDegToRad;
  ins->pitch = body.pitch * kDegToRad;
  ins->azimuth = body.azimuth * kDegToRad;
}

void ApplyRawimux(const RawimuxBody& body, const ImuScale& scale, double time, Imu* imu) {
  imu->status = ImuReportsError(body.imu_info) ? 0 : 100;
  imu->time = time;
  imu->acc_z = static_cast<double>(body.z_acceleration) * scale.accel;
  imu->acc_y = -static_cast<double>(body.minus_y_acceleration) * scale.accel;
  imu->acc_x = static_cast<double>(body.x_acceleration) * scale.accel;
  imu->gyro_z = static_cast<double>(body.z_gyro) * scale.gyro;
  imu->gyro_y = -static_cast<double>(body.minus_y_gyro) * scale.gyro;
  imu->gyro_x = static_cast<double>(body.x_gyro) * scale.gyro;
}

void ApplyBestGnssPos(const BestGnssPosBody& body, double time, Gnss* gnss) {
  gnss->status = PositionQuality(body.solution_status, body.position_type);
  gnss->lat = body.latitude;
  gnss->lon = body.longitude;
  gnss->height = body.height_msl + static_cast<double>(body.undulation);
  gnss->lat_sd = body.latitude_sd;
  gnss->lon_sd = body.longitude_sd;
  gnss->height_sd = body.height_sd;
  gnss->satellites = body.satellites_used;
  gnss->time = time;
}

void ApplyBestGnssVel(const BestGnssVelBody& body, double time, Gnss* gnss) {
  const double angle = (90.0 - body.track_over_ground) * kDegToRad;
  gnss->ve = body.horizontal_speed * std::cos(angle);
  gnss->vn = body.horizontal_speed * std::sin(angle);
  gnss->vu = body.vertical_speed;
  gnss->ve_sd = 0.02;
  gnss->vn_sd = 0.02;
  gnss->vu_sd = 0.1;
  gnss->time = time;
}

void ApplyDualAntennaHeading(const DualAntennaHeadingBody& body, double time, DualAntennaHeading* heading) {
  heading->status = PositionQuality(body.solution_status, body.position_type);
  heading->time = time;
  heading->heading = static_cast<float>(body.heading * kDegToRad);
  if (heading->heading > kPi) heading->heading = static_cast<float>(heading->heading - 2.0 * kPi);
  heading->pitch = static_cast<float>(body.pitch * kDegToRad);
  heading->heading_sd = static_cast<float>(body.heading_sd * kDegToRad);
  heading->pitch_sd = static_cast<float>(body.pitch_sd * kDegToRad);
}

}  // namespace novatel
}  // namespace sensor
}  // namespace orvanta
