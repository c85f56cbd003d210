// CAN client over a raw Linux SocketCAN socket bound to one named interface.
//
// Classic CAN only: at most 8 data bytes, standard and extended identifiers.
// No receive filter (every frame of the interface is received), no error
// frames, the kernel's loopback defaults. Received frames carry the kernel's
// software receive stamp; the socket's dropped-frame counter is reported in
// the log whenever it moves.
//
// Send takes the send mutex around its one write, so frames from several
// threads go out whole. Receive takes no lock and uses the client's own
// buffers: exactly one thread receives on a client.
#pragma once

#include <linux/can.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "driver/canbus/can_client/can_client.h"
#include "driver/canbus/can_client/socket_can_api.h"

namespace orvanta {
namespace sensor {
namespace can_client {

class SocketCanClient : public CanClient {
 public:
  /// Uses the calls installed as the default (the Linux calls unless a test
  /// installed its own). Opens nothing.
  SocketCanClient();
  explicit SocketCanClient(std::shared_ptr<SocketCanApi> api);
  ~SocketCanClient() override;
  SocketCanClient(const SocketCanClient&) = delete;
  SocketCanClient& operator=(const SocketCanClient&) = delete;

  /// Opens, configures and binds the socket on the interface named by
  /// `property.params`. 0; -1 when no interface has that name; -41 when the
  /// socket cannot be opened, time stamping is refused or the bind fails.
  /// Does nothing and returns 0 on an initialised client.
  adStatus_t Init(const CanClientProperty& property) override;

  /// Writes one frame; identifiers above 0x7FF go out as extended frames.
  /// 0; -16 when not initialised; -1 for a length above 8 or an identifier
  /// beyond 29 bits (nothing written); -41 when the write fails.
  adStatus_t Send(const CanFrame& frame) override;

  /// Waits at most 500 ms for one frame and stores identifier (without flag
  /// bits), length, the first `len` data bytes and the receive stamp into
  /// `*frame`; the other data bytes stay as they were. 0; -16 when not
  /// initialised or `frame` is null; -57 when nothing arrives in time (or the
  /// wait fails); -41 when the receive fails or returns a short frame (the
  /// short frame is dropped).
  adStatus_t Receive(CanFrame* frame) override;

  /// Room for one time-stamping message (three time values) and one
  /// dropped-frame counter message.
  static constexpr std::size_t kControlSize =
      CMSG_SPACE(3 * sizeof(struct timespec)) + CMSG_SPACE(sizeof(std::uint32_t));

 private:
  std::shared_ptr<SocketCanApi> api_;
  int fd_ = -1;
  struct sockaddr_can address_ {};
  struct can_frame receive_frame_ {};
  char interface_name_[IFNAMSIZ] = {};
  unsigned int interface_index_ = 0;
  alignas(struct cmsghdr) unsigned char control_[kControlSize] = {};
  struct iovec iov_ {};
  struct msghdr message_ {};
  std::uint32_t dropped_count_ = 0;
  std::uint32_t reported_dropped_count_ = 0;
  bool initialised_ = false;
  std::mutex send_mutex_;
};

static_assert(sizeof(struct can_frame) == 16, "a classic CAN frame record is 16 bytes");
static_assert(sizeof(struct sockaddr_can) == 24, "the SocketCAN address record is 24 bytes");
static_assert(SocketCanClient::kControlSize == 88, "control buffer: 64 bytes of stamps, 24 of counter");

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
