// UDP socket driver: brings the datagrams of one device, arriving on one local
// port, into a data buffer (lidar packets). Created by the driver factory for
// DriverType SOCKET from a SocketDriverConfig.
//
// The socket is bound to the wildcard address and the configured port and
// kept non-blocking; the receive thread waits for it with poll (1000 ms) and
// keeps only datagrams whose sender is `source_ip` and whose length the
// configured check accepts. A datagram longer than `packet_size` is cut to
// `packet_size`. Each kept datagram is stamped with the middle of its receive
// window on the process clock plus `time_offset_ns` and committed as one node.
// Stop is seen within one poll wait (about 1 s), also under a flood of
// refused datagrams. Send is refused with -8.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"

namespace orvanta {
namespace sensor {

class DriverSocket : public ReceiveThreadDriver {
 public:
  /// Copies the configuration and opens, binds and sets up the socket. A
  /// failure is logged and leaves the driver not initialised (Start: -4).
  explicit DriverSocket(const SocketDriverConfig& config);
  ~DriverSocket() override;

  /// The driver only receives: -8.
  adStatus_t Send(const RawData& data) override;

  /// Reads one accepted datagram into `data` (at most `packet_size` bytes at
  /// data->data) and returns its length; -1 after a poll time-out, a poll or
  /// receive error, or when the driver was stopped while it discarded refused
  /// datagrams. Receive thread only.
  int GetPacket(RawData* data);


 private:
  void threadWorker() override;

  std::function<bool(std::uint32_t)> packet_check_;
  SocketDriverConfig config_;
  std::uint32_t source_addr_ = 0;  // network byte order
  int fd_ = -1;
};

}  // namespace sensor
}  // namespace orvanta
