// Reading the control messages that the kernel attaches to a received CAN
// frame: the software receive stamp (SO_TIMESTAMPING) and the socket's
// dropped-frame counter (SO_RXQ_OVFL).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {
namespace sensor {
namespace can_client {

struct ReceiveControl {
  bool has_stamp = false;
  std::uint64_t stamp_ns = 0;  ///< kernel software receive time, ns since the epoch
  bool has_dropped = false;
  std::uint32_t dropped = 0;   ///< the kernel's count of frames dropped on the socket
};

/// Walks the control messages in `control` (the first `length` bytes are
/// valid, as recvmsg reports in msg_controllen), in order, while they are of
/// level SOL_SOCKET. The walk ends at the first message of another level, at
/// a header whose length is impossible, or when the next message would not
/// fit. Messages too short for their payload are skipped; a zero or malformed
/// time stamp counts as no stamp. When a type occurs twice the later wins.
/// Pure: reads nothing but the buffer.
ReceiveControl WalkControlMessages(const void* control, std::size_t length);

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
