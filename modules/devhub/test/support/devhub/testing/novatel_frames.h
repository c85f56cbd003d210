// Test support: byte-exact Novatel binary logs built from the documented
// offsets (independently of the parser's own layouts), with a table-driven
// CRC-32 that is independent of the parser's bitwise one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvanta {
namespace testing {

// Builds Novatel logs from plain field structs. Each body function writes its struct into a zeroed
// Body at fixed offsets, Frame puts the header before it and the checksum after it, and Concat
// joins frames into one stream. Numbers are copied in the host's byte order, so the result is
// little-endian only on a little-endian host. The checksum uses the reflected polynomial
// 0xEDB88320 and takes one table lookup per byte.
inline std::uint32_t ReferenceCrc32(const std::uint8_t* data, std::size_t length) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Entry 128 shows the rule: seven shifts bring it down to 1, and the eighth step turns that
      // into 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts at 0 and is returned without a final inversion, unlike zlib's crc32, so the two give
  // different results for the same bytes.
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

/// A zero-filled body of a fixed size with fields written at byte offsets.
class Body {
 public:
  explicit Body(std::size_t size) : bytes_(size, 0) {}
  template <class T>
  Body& Put(std::size_t offset, T value) {
    // The argument's type sets the width: a float fills 4 bytes, a double 8, and a bare 0 would
    // write an int. `offset` plus that width must stay within the size given to the constructor,
    // as there is no check.
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    return *this;
  }
  // Refers into this Body. The body functions call it on a temporary, which works because they
  // return by value and so copy the bytes before the temporary ends.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct HeaderFields {
  std::uint16_t week = 0;
  std::uint32_t milliseconds = 0;
  std::uint8_t message_type = 0;  // binary
};

/// Long header (28 bytes) + body + CRC over header and body.
inline std::vector<std::uint8_t> Frame(std::uint16_t message_id, const std::vector<std::uint8_t>& body,
                                       HeaderFields fields = {}) {
  std::vector<std::uint8_t> frame(28, 0);
  frame[0] = 0xAA;
  frame[1] = 0x44;
  frame[2] = 0x12;
  frame[3] = 28;
  std::memcpy(&frame[4], &message_id, 2);
  frame[6] = fields.message_type;
  // Counts the body alone, without header or checksum: an 88-byte body stores 88 in a frame of 28
  // + 88 + 4 = 120 bytes. The field has 16 bits, so a body must stay below 65536 bytes.
  const auto length = static_cast<std::uint16_t>(body.size());
  std::memcpy(&frame[8], &length, 2);
  frame[13] = 180;  // FINESTEERING, not read
  std::memcpy(&frame[14], &fields.week, 2);
  std::memcpy(&frame[16], &fields.milliseconds, 4);
  frame.insert(frame.end(), body.begin(), body.end());
  // Must follow every header write and the body insert, because a byte changed afterwards would no
  // longer match the checksum.
  const std::uint32_t crc = ReferenceCrc32(frame.data(), frame.size());
  const auto* c = reinterpret_cast<const std::uint8_t*>(&crc);
  frame.insert(frame.end(), c, c + 4);
  return frame;
}

// Parts are joined in the given order with nothing between them; an empty part adds nothing.
inline std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct InspvaFields {
  std::uint32_t week = 2000;
  double seconds = 0.0;
  double lat = 0.0, lon = 0.0, height = 0.0;
  double vn = 0.0, ve = 0.0, vu = 0.0;
  double roll = 0.0, pitch = 0.0, azimuth = 0.0;
  std::uint32_t status = 3;
};
inline std::vector<std::uint8_t> InspvaBody(const InspvaFields& f) {
  // The 4-byte week puts the doubles at offsets such as 4 and 12, which are not multiples of 8, so
  // the layout is written by offset and not by copying the struct.
  return Body(88)
      .Put(0, f.week)
      .Put(4, f.seconds)
      .Put(12, f.lat)
      .Put(20, f.lon)
      .Put(28, f.height)
      .Put(36, f.vn)
      .Put(44, f.ve)
      .Put(52, f.vu)
      .Put(60, f.roll)
      .Put(68, f.pitch)
      .Put(76, f.azimuth)
      .Put(84, f.status)
      .bytes();
}

struct RawimuxFields {
  std::uint8_t info = 0;
  std::uint8_t type = 1;
  std::uint16_t week = 2000;
  double seconds = 0.0;
  std::uint32_t imu_status = 0;
  // Listed in the order they have in the body. The y values are stored already negated and are
  // written unchanged, so a y reading of 5 is given as -5.
  std::int32_t z_acc = 0, minus_y_acc = 0, x_acc = 0, z_gyro = 0, minus_y_gyro = 0, x_gyro = 0;
};
inline std::vector<std::uint8_t> RawimuxBody(const RawimuxFields& f) {
  // The week takes only 2 bytes here, against 4 in InspvaBody.
  return Body(40)
      .Put(0, f.info)
      .Put(1, f.type)
      .Put(2, f.week)
      .Put(4, f.seconds)
      .Put(12, f.imu_status)
      .Put(16, f.z_acc)
      .Put(20, f.minus_y_acc)
      .Put(24, f.x_acc)
      .Put(28, f.z_gyro)
      .Put(32, f.minus_y_gyro)
      .Put(36, f.x_gyro)
      .bytes();
}

struct BestGnssPosFields {
  std::uint32_t solution_status = 0;
  std::uint32_t position_type = 50;
  double lat = 0.0, lon = 0.0, height_msl = 0.0;
  float undulation = 0.0f;
  float lat_sd = 0.0f, lon_sd = 0.0f, height_sd = 0.0f;
  float differential_age = 0.0f;
  std::uint8_t tracked = 0, used = 0;
};
inline std::vector<std::uint8_t> BestGnssPosBody(const BestGnssPosFields& f) {
  // Bytes 36-39, 52-55, 60-63 and 66-71 have no field and stay zero.
  return Body(72)
      .Put(0, f.solution_status)
      .Put(4, f.position_type)
      .Put(8, f.lat)
      .Put(16, f.lon)
      .Put(24, f.height_msl)
      .Put(32, f.undulation)
      .Put(40, f.lat_sd)
      .Put(44, f.lon_sd)
      .Put(48, f.height_sd)
      .Put(56, f.differential_age)
      .Put(64, f.tracked)
      .Put(65, f.used)
      .bytes();
}

struct BestGnssVelFields {
  float latency = 0.0f;
  double horizontal_speed = 0.0, track = 0.0, vertical_speed = 0.0;
};
inline std::vector<std::uint8_t> BestGnssVelBody(const BestGnssVelFields& f) {
  // The first 8 bytes stay zero, so unlike the position and heading bodies this one cannot carry a
  // chosen status or type.
  return Body(44).Put(8, f.latency).Put(16, f.horizontal_speed).Put(24, f.track).Put(32, f.vertical_speed).bytes();
}

struct HeadingFields {
  std::uint32_t solution_status = 0;
  std::uint32_t position_type = 50;
  float heading = 0.0f, pitch = 0.0f, heading_sd = 0.0f, pitch_sd = 0.0f;
};
inline std::vector<std::uint8_t> HeadingBody(const HeadingFields& f) {
  // Bytes 8-11, 20-23 and 32-43 stay zero.
  return Body(44)
      .Put(0, f.solution_status)
      .Put(4, f.position_type)
      .Put(12, f.heading)
      .Put(16, f.pitch)
      .Put(24, f.heading_sd)
      .Put(28, f.pitch_sd)
      .bytes();
}

}  // namespace testing
}  // namespace orvanta
