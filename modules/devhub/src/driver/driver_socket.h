// UDP socket driver: brings the datagrams of one device, arriving on one local
// port, into a data buffer (lidar packets). Created by the driver factory for
// DriverType SOCKET from a SocketDriverConfig.
//
// The socket is bound to the wildcard address and the configured port, with
// a receive buffer of `receive_buffer_bytes` when that is set (the size the
// kernel granted is logged, with a warning when it is below the request). The
// receive thread takes queued datagrams in batches of up to kMaxBatch with one
// recvmmsg call, straight into the data areas of buffer nodes it holds; the
// call waits (up to 1000 ms) only for the first datagram of a batch, so a
// datagram costs at most one system call and a full queue is emptied with a
// few. With `gather_pause_us` set, the thread pauses after it emptied the
// queue, so that one wake-up takes the datagrams that arrived during the
// pause together; the pause is shortened (down to 1/kPauseSteps of the
// setting) while one pause gathers more than a batch and lengthened again
// while it gathers less than half of one. A datagram waits at most the
// pause longer; the socket's queue holds it meanwhile, so nothing is lost
// while the receive buffer holds a pause's traffic.
//
// Only datagrams whose sender is `source_ip` and whose length the configured
// check accepts are committed, in arrival order; a datagram longer than
// `packet_size` is refused.
//
// Stamps: each datagram carries the time the kernel received it
// (SO_TIMESTAMPNS), so datagrams read together in one batch keep their own
// arrival times; the stamp is that time on the process clock plus
// `time_offset_ns`. Without kernel stamps the middle of the receive call's
// window on the process clock is used.
//
// Statistics (any thread): accepted, refused, the kernel's count of datagrams
// dropped for a full receive queue, the nodes the data buffer's drop policy
// shed (oldest first) when the consumers fall behind, and the receive system
// calls made. An INFO line gives them at most once per 10 s, on traffic.
// Stop is seen within one receive wait (about 1 s), also under a flood of
// refused datagrams, and ends a gathering pause at once. Send is refused
// with -8.
//
// Threading: the constructor, Start, Stop, Join and the destructor come from
// one controlling thread (Stop also from any thread); GetPacket and the
// callbacks run on the receive thread only; statistics() from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "devhub/driver_config.h"
#include "driver/receive_thread_driver.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

/// The adaptive gathering pause of the receive thread (receive thread only).
/// Taken() counts the datagrams of each receive call; Next() is called when
/// a call emptied the queue and gives the pause to take: half the last one
/// (not below the shortest) when more than `batch` datagrams were taken
/// since the previous pause, double the last one (not above the setting)
/// when fewer than half a batch were, else the last one. The shortest pause
/// is the setting divided by `steps`, but at least 1 us: a pause that rounds
/// to 0 could never be doubled back. The count saturates, so a backlog that
/// never empties cannot wrap it.
class GatherPause {
 public:
  GatherPause(std::chrono::microseconds longest, int batch, int steps)
      : longest_(longest),
        shortest_(longest.count() > 0 ? std::max(std::chrono::microseconds(1), longest / steps)
                                      : std::chrono::microseconds(0)),
        pause_(longest),
        batch_(static_cast<std::uint64_t>(batch)) {}

  void Taken(int received) {
    if (received <= 0) return;
    const auto n = static_cast<std::uint64_t>(received);
    gathered_ = gathered_ > UINT64_MAX - n ? UINT64_MAX : gathered_ + n;
  }
  std::chrono::microseconds Next() {
    if (gathered_ > batch_) {
      pause_ = std::max(shortest_, pause_ / 2);
    } else if (gathered_ < batch_ / 2) {
      pause_ = std::min(longest_, pause_ * 2);
    }
    gathered_ = 0;
    return pause_;
  }
  std::chrono::microseconds shortest() const { return shortest_; }

 private:
  std::chrono::microseconds longest_;
  std::chrono::microseconds shortest_;
  std::chrono::microseconds pause_;
  std::uint64_t batch_;
  std::uint64_t gathered_ = 0;  ///< datagrams taken since the last pause
};

class DriverSocket : public ReceiveThreadDriver {
 public:
  /// Most datagrams taken by one receive call (and buffer nodes held for it).
  static constexpr int kMaxBatch = 16;
  /// The gathering pause never falls below the setting divided by this.
  static constexpr int kPauseSteps = 32;

  /// Copies the configuration and opens, binds and sets up the socket. A
  /// failure is logged and leaves the driver not initialised (Start: -4).
  explicit DriverSocket(const SocketDriverConfig& config);
  ~DriverSocket() override;

  /// The driver only receives: -8.
  adStatus_t Send(const RawData& data) override;

  /// Reads one accepted datagram into `data` (at most `packet_size` bytes at
  /// data->data) and returns its length; -1 after a receive time-out or
  /// error, or when the driver was stopped while it discarded refused
  /// datagrams. Receive thread only.
  int GetPacket(RawData* data);

  /// Datagrams accepted and refused (length, check or sender) since
  /// construction, the kernel's count of datagrams it dropped because the
  /// socket's receive queue was full, the committed nodes the data buffer's
  /// drop policy shed, and the receive system calls made (each takes one
  /// datagram or a batch, or ends in a time-out). Any thread.
  struct Statistics {
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t kernel_drops = 0;
    std::uint64_t shed = 0;
    std::uint64_t receive_calls = 0;
  };
  Statistics statistics() const;

  /// The receive buffer size the kernel reported after set-up (SO_RCVBUF,
  /// which on Linux includes its bookkeeping); 0 when unknown.
  int granted_receive_buffer() const { return granted_receive_buffer_; }

 private:
  void threadWorker() override;
  /// Asks for the configured receive buffer (SO_RCVBUFFORCE, then
  /// SO_RCVBUF) and logs what the kernel granted.
  void SetUpReceiveBuffer();
  /// One receive call into `count` (1 to kMaxBatch) data areas: waits up to
  /// the time-out for the first datagram and takes what else is queued. Each
  /// slot taken gets its length and stamp when accepted, size 0 when
  /// refused. Returns the number of slots taken, or -1 after a time-out or
  /// an error (logged).
  int ReceiveBatch(RawData* const* slots, int count);
  /// The statistics line, at most once per period, from the receive thread.
  void MaybeLogStatistics(std::uint64_t now);

  std::function<bool(std::uint32_t)> packet_check_;
  SocketDriverConfig config_;
  std::uint32_t source_addr_ = 0;  // network byte order
  int fd_ = -1;
  bool kernel_stamps_ = false;
  int granted_receive_buffer_ = 0;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> kernel_drops_{0};
  std::atomic<std::uint64_t> receive_calls_{0};
  std::uint64_t next_statistics_ = 0;  ///< receive thread only
  log_detail::TimeLimitSite poll_timeouts_;  ///< the time-out line of this driver
};

}  // namespace sensor
}  // namespace orvanta
