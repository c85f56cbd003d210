// Pure framing and decoding of Novatel binary logs over byte spans: CRC-32,
// frame search, the body layouts of the logs the parser handles, and their
// conversion into navigation records. No I/O, no state, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devhub/parser/ins/ins_types.h"
#include "devhub/parser/ins/novatel_messages.h"
#include "groundwork/math_constants.h"

namespace orvanta {
namespace sensor {
namespace novatel {

/// Reflected polynomial of the Novatel CRC-32 (initial value 0, no final
/// inversion).
constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320u;

/// The CRC of one byte value: eight shift steps, XOR of the polynomial after
/// each step that shifts out a 1 bit.
std::uint32_t Crc32Step(std::uint32_t value);

/// CRC-32 of `length` bytes; 0 for an empty input.
std::uint32_t ComputeCrc32(const std::uint8_t* data, std::size_t length);

/// Largest frame the long header can announce: header, 65535 body bytes, CRC.
constexpr std::size_t kMaxFrameLength = kHeaderLength + 0xFFFF + kCrcLength;

enum class ScanStatus {
  kNeedMore,  ///< nothing to hand out until more bytes arrive
  kReject,    ///< a false or damaged frame start was dropped
  kFrame,     ///< a complete frame with a matching CRC
};

enum class ScanNote {
  kNoSync,       ///< no sync bytes at all
  kShortHeader,  ///< sync found, header incomplete
  kShortBody,    ///< header found, body incomplete
  kShortCrc,     ///< body complete, CRC incomplete
  kNonBinary,    ///< header says ASCII/abbreviated/NMEA: not a binary frame
  kCrcMismatch,  ///< complete frame whose CRC does not match
  kComplete,     ///< good frame
};

/// Result of one frame search over the unconsumed bytes.
struct FrameScan {
  ScanStatus status = ScanStatus::kNeedMore;
  ScanNote note = ScanNote::kNoSync;
  /// Bytes at the front that can be dropped now: garbage before a sync; for a
  /// rejection also the false sync itself (only its three bytes, so that a
  /// frame starting inside a damaged one is still found); for a frame the
  /// whole frame.
  std::size_t consume = 0;
  /// For kNeedMore: the buffer size (counted from the same start) below which
  /// a new search cannot find more.
  std::size_t needed = 0;
  std::size_t frame_offset = 0;  ///< kFrame: offset of the first sync byte
  std::size_t frame_length = 0;  ///< kFrame: header + body + CRC
};

/// Searches `data` for the first frame. Bytes before a sync are garbage; when
/// no sync is found at all, everything but a trailing partial sync (AA or
/// AA 44) may be consumed, which keeps an ASCII-only stream bounded.
FrameScan ScanFrame(const std::uint8_t* data, std::size_t size);

/// Reads a little-endian layout out of a byte span.
template <class T>
inline T ReadLayout(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

#pragma pack(push, 1)
struct InspvaBody {
  std::uint32_t gps_week;
  double gps_seconds;
  double latitude;   // degrees
  double longitude;  // degrees
  double height;     // m, ellipsoidal
  double north_velocity;
  double east_velocity;
  double up_velocity;
  double roll;     // degrees
  double pitch;    // degrees
  double azimuth;  // degrees
  std::uint32_t ins_status;
};

struct RawimuxBody {
  std::uint8_t imu_info;
  std::uint8_t imu_type;
  std::uint16_t gps_week;
  double gps_seconds;
  std::uint32_t imu_status;
  std::int32_t z_acceleration;
  std::int32_t minus_y_acceleration;
  std::int32_t x_acceleration;
  std::int32_t z_gyro;
  std::int32_t minus_y_gyro;
  std::int32_t x_gyro;
};

struct BestGnssPosBody {
  std::uint32_t solution_status;
  std::uint32_t position_type;
  double latitude;
  double longitude;
  double height_msl;
  float undulation;
  std::uint32_t datum_id;
  float latitude_sd;
  float longitude_sd;
  float height_sd;
  char station_id[4];
  float differential_age;
  float solution_age;
  std::uint8_t satellites_tracked;
  std::uint8_t satellites_used;
  std::uint8_t satellites_l1;
  std::uint8_t satellites_multi;
  std::uint8_t reserved;
  std::uint8_t extended_status;
  std::uint8_t galileo_beidou_mask;
  std::uint8_t gps_glonass_mask;
};

struct BestGnssVelBody {
  std::uint32_t solution_status;
  std::uint32_t velocity_type;
  float latency;  // s
  float age;
  double horizontal_speed;  // m/s
  double track_over_ground;  // degrees clockwise from north
  double vertical_speed;     // m/s
  float reserved;
};

struct DualAntennaHeadingBody {
  std::uint32_t solution_status;
  std::uint32_t position_type;
  float baseline_length;
  float heading;  // degrees
  float pitch;    // degrees
  float reserved;
  float heading_sd;  // degrees
  float pitch_sd;    // degrees
  char station_id[4];
  std::uint8_t satellites_tracked;
  std::uint8_t satellites_used;
  std::uint8_t satellites_obs;
  std::uint8_t satellites_multi;
  std::uint8_t solution_source;
  std::uint8_t extended_status;
  std::uint8_t galileo_beidou_mask;
  std::uint8_t gps_glonass_mask;
};
#pragma pack(pop)

static_assert(sizeof(InspvaBody) == 88, "INSPVA body is 88 bytes");
static_assert(offsetof(InspvaBody, gps_seconds) == 4 && offsetof(InspvaBody, azimuth) == 76 &&
                  offsetof(InspvaBody, ins_status) == 84,
              "INSPVA layout");
static_assert(sizeof(RawimuxBody) == 40, "RAWIMUX body is 40 bytes");
static_assert(offsetof(RawimuxBody, gps_seconds) == 4 && offsetof(RawimuxBody, imu_status) == 12 &&
                  offsetof(RawimuxBody, z_acceleration) == 16 && offsetof(RawimuxBody, x_gyro) == 36,
              "RAWIMUX layout");
static_assert(sizeof(BestGnssPosBody) == 72, "BESTGNSSPOS body is 72 bytes");
static_assert(offsetof(BestGnssPosBody, undulation) == 32 && offsetof(BestGnssPosBody, latitude_sd) == 40 &&
                  offsetof(BestGnssPosBody, differential_age) == 56 &&
                  offsetof(BestGnssPosBody, satellites_tracked) == 64 &&
                  offsetof(BestGnssPosBody, satellites_used) == 65,
              "BESTGNSSPOS layout");
static_assert(sizeof(BestGnssVelBody) == 44, "BESTGNSSVEL body is 44 bytes");
static_assert(offsetof(BestGnssVelBody, latency) == 8 && offsetof(BestGnssVelBody, horizontal_speed) == 16 &&
                  offsetof(BestGnssVelBody, track_over_ground) == 24 &&
                  offsetof(BestGnssVelBody, vertical_speed) == 32,
              "BESTGNSSVEL layout");
static_assert(sizeof(DualAntennaHeadingBody) == 44, "DUALANTENNAHEADING body is 44 bytes");
static_assert(offsetof(DualAntennaHeadingBody, heading) == 12 && offsetof(DualAntennaHeadingBody, pitch) == 16 &&
                  offsetof(DualAntennaHeadingBody, heading_sd) == 24 &&
                  offsetof(DualAntennaHeadingBody, pitch_sd) == 28,
              "DUALANTENNAHEADING layout");

constexpr double kDegToRad = kPi / 180.0;
constexpr double kSecondsPerWeek = 604800.0;
/// Unix time of the GPS epoch (315964800) less the 18 leap seconds since.
constexpr double kGpsToUnixSeconds = 315964782.0;

/// GPS seconds of a body time (week and seconds of the week).
inline double GpsSeconds(double week, double seconds_of_week) { return week * kSecondsPerWeek + seconds_of_week; }
/// GPS seconds of a header time (week and milliseconds of the week).
inline double HeaderGpsSeconds(const BinaryHeader& header) {
  return static_cast<double>(header.gps_week) * kSecondsPerWeek +
         static_cast<double>(header.gps_milliseconds) * 0.001;
}

/// Quality code of an INS status: 3 → 200; 1, 2, 6, 7 → 100; otherwise 0.
std::int32_t InsQuality(std::uint32_t ins_status);
/// Quality code of a solution status and position type (Gnss::status codes).
std::int32_t PositionQuality(std::uint32_t solution_status, std::uint32_t position_type);

/// Scale factors of one IMU type: one raw count of the extended raw IMU log
/// becomes an acceleration / angular rate at the IMU's output rate.
struct ImuScale {
  double accel = 0.0;
  double gyro = 0.0;
};
/// False for an IMU type without known factors.
bool LookupImuScale(std::uint8_t imu_type, ImuScale* scale);

/// True when the IMU info flags an error for this sample (1, 2 or 3).
inline bool ImuReportsError(std::uint8_t imu_info) { return imu_info >= 1 && imu_info <= 3; }

// Conversions into records; `time` is the record time already mapped by the
// parser's clock rule.
void ApplyInspva(const InspvaBody& body, double time, Ins* ins);
void ApplyRawimux(const RawimuxBody& body, const ImuScale& scale, double time, Imu* imu);
void ApplyBestGnssPos(const BestGnssPosBody& body, double time, Gnss* gnss);
void ApplyBestGnssVel(const BestGnssVelBody& body, double time, Gnss* gnss);
void ApplyDualAntennaHeading(const DualAntennaHeadingBody& body, double time, DualAntennaHeading* heading);

}  // namespace novatel
}  // namespace sensor
}  // namespace orvanta
