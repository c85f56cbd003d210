// Test support: lidar packets as the devices send them, built byte by byte
// apart from the decoders (for the lidar facade's tests and the lidar node's
// tests over UDP).
#pragma once

#include <cstdint>
#include <cstring>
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

}  // namespace testing
}  // namespace orvanta
