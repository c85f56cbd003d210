#include "driver/canbus/can_client/control_message.h"

#include <sys/socket.h>
#include <time.h>

#include <cstring>

namespace orvanta {
namespace sensor {
namespace can_client {

ReceiveControl WalkControlMessages(const void* control, std::size_t length) {
  ReceiveControl out;
  if (control == nullptr) return out;
  const auto* base = static_cast<const unsigned char*>(control);
  const std::size_t header_space = CMSG_LEN(0);  // header plus alignment: where the payload starts

  std::size_t offset = 0;
  while (offset + sizeof(struct cmsghdr) <= length) {
    struct cmsghdr header;
    std::memcpy(&header, base + offset, sizeof(header));  // the buffer may be unaligned
    if (header.cmsg_len < sizeof(struct cmsghdr) || header.cmsg_len > length - offset) break;
    if (header.cmsg_level != SOL_SOCKET) break;

    const std::size_t payload = header.cmsg_len >= header_space ? header.cmsg_len - header_space : 0;
    const unsigned char* data = base + offset + header_space;
    if (header.cmsg_type == SO_TIMESTAMPING && payload >= sizeof(struct timespec)) {
      // Three time values follow; the first is the software receive stamp.
      struct timespec software;
      std::memcpy(&software, data, sizeof(software));
      const bool valid = software.tv_sec >= 0 && software.tv_nsec >= 0 && software.tv_nsec < 1000000000L &&
                         (software.tv_sec != 0 || software.tv_nsec != 0);
      out.has_stamp = valid;
      out.stamp_ns = valid ? static_cast<std::uint64_t>(software.tv_sec) * 1000000000ULL +
                                 static_cast<std::uint64_t>(software.tv_nsec)
                           : 0;
    } else if (header.cmsg_type == SO_RXQ_OVFL && payload >= sizeof(std::uint32_t)) {
      std::memcpy(&out.dropped, data, sizeof(out.dropped));
      out.has_dropped = true;
    }
    offset += CMSG_ALIGN(header.cmsg_len);
  }
  return out;
}

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
