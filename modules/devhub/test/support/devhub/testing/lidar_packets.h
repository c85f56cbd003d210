// Test support: lidar packets as the devices send them, built byte by byte
// apart from the decoders (for the lidar facade's tests and the lidar node's
// tests over UDP).
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace orvanta {
namespace testing {

/// Pandar40 (1262 bytes): ten blocks of 124 bytes (0xEE 0xFF, azimuth in
/// hundredths of a degree, 40 x 3 bytes), all at `azimuth`; laser 0 reads raw
/// 2500 (10 m), every other laser 0; a fixed date and time (24, 3, 15, 10,
/// 20, 30) at byte 1256.
inline std::vector<std::uint8_t> Pandar40Packet(std::uint16_t azimuth) {
  std::vector<std::uint8_t> p(1262, 0);
  for (int b = 0; b < 10; ++b) {
    p[124 * b] = 0xEE;
    p[124 * b + 1] = 0xFF;
    p[124 * b + 2] = static_cast<std::uint8_t>(azimuth & 0xFF);
    p[124 * b + 3] = static_cast<std::uint8_t>(azimuth >> 8);
    p[124 * b + 4] = 0xC4;
    p[124 * b + 5] = 0x09;
  }
  const std::uint8_t date[6] = {24, 3, 15, 10, 20, 30};
  std::memcpy(&p[1256], date, 6);
  return p;
}

/// The Hesai models, for HesaiPacket.
enum class HesaiTestModel { kPandar40, kPandar64, kPandarQT };

/// A packet of a Hesai `model` as the device sends it (Pandar40: 1262 bytes of
/// ten 40-laser blocks; Pandar64: 1194 bytes of six 64-laser blocks after an
/// 8-byte header; PandarQT: 1072 bytes of four 64-laser blocks after a
/// 12-byte header), every block at `azimuth` (hundredths of a degree), laser 0
/// at raw `distance` (4 mm units: 2500 is 10 m), every other laser 0, and the
/// device time `utc_s` (seconds since 1970, UTC, years 2000-2099) plus `usec`
/// in the tail.
inline std::vector<std::uint8_t> HesaiPacket(HesaiTestModel model, std::uint16_t azimuth, std::int64_t utc_s,
                                             std::uint32_t usec, std::uint16_t distance = 2500) {
  std::size_t size = 1262, first_block = 0, azimuth_at = 2, records_at = 4, record = 3, lasers = 40, blocks = 10;
  if (model == HesaiTestModel::kPandar64) {
    size = 1194, first_block = 8, azimuth_at = 0, records_at = 2, record = 3, lasers = 64, blocks = 6;
  } else if (model == HesaiTestModel::kPandarQT) {
    size = 1072, first_block = 12, azimuth_at = 0, records_at = 2, record = 4, lasers = 64, blocks = 4;
  }
  std::vector<std::uint8_t> p(size, 0);
  if (model != HesaiTestModel::kPandar40) {
    p[0] = 0xEE;
    p[1] = 0xFF;
    p[model == HesaiTestModel::kPandar64 ? 5 : 9] = 4;  // distance unit, mm
  }
  if (model == HesaiTestModel::kPandar64) {
    p[2] = static_cast<std::uint8_t>(lasers);
    p[3] = static_cast<std::uint8_t>(blocks);
  }
  const std::size_t block_size = records_at + lasers * record;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = &p[first_block + b * block_size];
    if (model == HesaiTestModel::kPandar40) {
      block[0] = 0xEE;
      block[1] = 0xFF;
    }
    block[azimuth_at] = static_cast<std::uint8_t>(azimuth & 0xFF);
    block[azimuth_at + 1] = static_cast<std::uint8_t>(azimuth >> 8);
    block[records_at] = static_cast<std::uint8_t>(distance & 0xFF);
    block[records_at + 1] = static_cast<std::uint8_t>(distance >> 8);
  }
  const std::size_t tail = first_block + blocks * block_size;
  const std::size_t usec_at = tail + (model == HesaiTestModel::kPandarQT ? 12 : 10);
  const std::size_t date_at = tail + (model == HesaiTestModel::kPandarQT ? 18 : 16);
  for (int i = 0; i < 4; ++i) p[usec_at + i] = static_cast<std::uint8_t>(usec >> (8 * i));
  // The packet's UTC date and time of day, as the lidar writes them.
  const std::time_t seconds = static_cast<std::time_t>(utc_s);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  const std::uint8_t date[6] = {static_cast<std::uint8_t>(utc.tm_year - 100), static_cast<std::uint8_t>(utc.tm_mon + 1),
                                static_cast<std::uint8_t>(utc.tm_mday),       static_cast<std::uint8_t>(utc.tm_hour),
                                static_cast<std::uint8_t>(utc.tm_min),        static_cast<std::uint8_t>(utc.tm_sec)};
  std::memcpy(&p[date_at], date, 6);
  return p;
}

}  // namespace testing
}  // namespace orvanta
