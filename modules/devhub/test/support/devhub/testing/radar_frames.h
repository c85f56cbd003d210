// Frames for the radar tests, built from the message layouts: a big-endian bit
// writer that appends fields from byte 0 bit 7 on, and a short byte-list form.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace orvanta {
namespace testing {

/// Appends fields most significant bit first, from byte 0 bit 7 onwards.
class BitWriter {
 public:
  BitWriter& Put(std::uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      const unsigned byte = bit_ / 8;
      const unsigned shift = 7 - bit_ % 8;
      if (byte >= bytes_.size()) bytes_.push_back(0);
      if ((value >> i) & 1u) bytes_[byte] = static_cast<std::uint8_t>(bytes_[byte] | (1u << shift));
      ++bit_;
    }
    return *this;
  }
  /// The written bytes, padded with zeros to `size`.
  std::vector<std::uint8_t> Bytes(std::size_t size = 8) const {
    std::vector<std::uint8_t> out = bytes_;
    out.resize(size > out.size() ? size : out.size(), 0);
    return out;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned bit_ = 0;
};

struct TestFrame {
  std::uint32_t id;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> Data(std::array<std::uint8_t, 8> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace testing
}  // namespace orvanta
