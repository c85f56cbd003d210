// Builds control-message buffers the way the kernel lays them out, for the
// control-message walk and the stand-in kernel.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace orvanta {
namespace testing {

class ControlBuilder {
 public:
  /// Appends one message of `level`/`type` with `payload` bytes.
  ControlBuilder& Add(int level, int type, const void* payload, std::size_t size) {
    const std::size_t offset = bytes_.size();
    bytes_.resize(offset + CMSG_SPACE(size), 0);
    struct cmsghdr header;
    std::memset(&header, 0, sizeof(header));
    header.cmsg_len = CMSG_LEN(size);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes_.data() + offset, &header, sizeof(header));
    std::memcpy(bytes_.data() + offset + CMSG_LEN(0), payload, size);
    return *this;
  }
  /// SO_TIMESTAMPING with the software stamp first and two further values.
  ControlBuilder& Stamp(long seconds, long nanoseconds) {
    struct timespec values[3];
    std::memset(values, 0, sizeof(values));
    values[0].tv_sec = seconds;
    values[0].tv_nsec = nanoseconds;
    values[2].tv_sec = 999;  // raw hardware value: never used
    return Add(SOL_SOCKET, SO_TIMESTAMPING, values, sizeof(values));
  }
  ControlBuilder& Dropped(std::uint32_t count) { return Add(SOL_SOCKET, SO_RXQ_OVFL, &count, sizeof(count)); }

  const std::vector<unsigned char>& Bytes() const { return bytes_; }
  std::vector<unsigned char>& MutableBytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace testing
}  // namespace orvanta
