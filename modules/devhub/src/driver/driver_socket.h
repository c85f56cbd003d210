// UDP socket driver: brings the datagrams of one device, arriving on one local
// port, into a data buffer (lidar packets). Created by the driver factory for
// DriverType SOCKET from a SocketDriverConfig.
//
// The socket is bound to the wildcard address and the configured port and
// kept non-blocking; the receive thread reads what is queued and waits with
// poll (1000 ms) only when nothing is, and keeps only datagrams whose sender is `source_ip` and whose length the
// configured check accepts; a datagram longer than `packet_size` is refused. Each kept datagram is stamped with the middle of its receive
// window on the process clock plus `time_offset_ns` and committed as one node.
// Stop is seen within one poll wait (about 1 s), also under a flood of
// refused datagrams. Every 10 s of traffic an INFO line gives the accepted,
// refused and kernel-dropped counts. Send is refused with -8.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"
#include "groundwork/log.h"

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

  /// Datagrams accepted and refused (length, check or sender) since
  /// construction, and the kernel's count of datagrams it dropped because the
  /// socket's receive queue was full. Any thread.
  struct Statistics {
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t kernel_drops = 0;
  };
  Statistics statistics() const;


 private:
  void threadWorker() override;
  /// Waits up to the poll time-out for a datagram: 0 when one may be read,
  /// -1 after a time-out or an error (logged).
  int WaitReadable();
  /// The statistics line, at most once per period, from the receive thread.
  void MaybeLogStatistics(std::uint64_t now);

  std::function<bool(std::uint32_t)> packet_check_;
  SocketDriverConfig config_;
  std::uint32_t source_addr_ = 0;  // network byte order
  int fd_ = -1;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> kernel_drops_{0};
  std::uint64_t next_statistics_ = 0;  ///< receive thread only
  log_detail::TimeLimitSite poll_timeouts_;  ///< the time-out line of this driver
};

}  // namespace sensor
}  // namespace orvanta
