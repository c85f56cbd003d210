// Test support of the transport drivers: a scripted process clock, loopback
// sockets and a hang guard for Stop + Join (the sink that drains a driver's
// buffer is in buffers.h, unique shared-memory names in shm.h, free loopback
// ports in groundwork/testing/ports.h).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devhub/driver_factory/driver_base.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/wait.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"
#include "groundwork/testing/ports.h"

namespace orvanta {
namespace testing {

using sensor::DataBuffer;
using sensor::DataBufferNode;
using sensor::RawData;

/// A process clock that plays a script of packed times, repeating the last.
class ScriptedClock : public time::ClockInterface {
 public:
  explicit ScriptedClock(std::vector<time::PackedTime> script) : script_(std::move(script)) {}
  time::PackedTime Now() override {
    const std::size_t i = calls_.fetch_add(1);
    if (cycle_) return script_[i % script_.size()];
    return script_[std::min(i, script_.size() - 1)];
  }
  /// Plays the script over and over instead of repeating its last entry.
  void Cycle() { cycle_ = true; }
  std::size_t calls() const { return calls_.load(); }

 private:
  std::vector<time::PackedTime> script_;
  std::atomic<std::size_t> calls_{0};
  bool cycle_ = false;
};

/// Installs a clock for the scope of a test.
class ClockGuard {
 public:
  explicit ClockGuard(time::ClockInterface* clock) { time::SetGlobalClock(clock); }
  ~ClockGuard() { time::SetGlobalClock(nullptr); }
};

inline time::PackedTime Packed(std::uint32_t seconds, std::uint32_t nanoseconds) {
  return static_cast<time::PackedTime>(seconds) | (static_cast<time::PackedTime>(nanoseconds) << 32);
}

/// For its scope, runs the rate-limit clock ahead of every earlier reading in
/// this process, so that the first rate-limited line of a test is printed
/// whatever earlier tests printed; later lines are limited as usual.
class FreshRateLimitWindow {
 public:
  FreshRateLimitWindow() {
    Offset() += 600LL * 1000000000LL;
    log_detail::SetRateLimitClock([]() { return log_detail::SystemWallNanos() + Offset().load(); });
  }
  ~FreshRateLimitWindow() { log_detail::SetRateLimitClock(nullptr); }
  FreshRateLimitWindow(const FreshRateLimitWindow&) = delete;
  FreshRateLimitWindow& operator=(const FreshRateLimitWindow&) = delete;

 private:
  static std::atomic<std::int64_t>& Offset() {
    static std::atomic<std::int64_t> offset{0};
    return offset;
  }
};

/// Runs Stop then Join and reports whether both returned within `limit_ms`
/// (a hang guard). When they do not, the call is left to finish in the
/// background only so that the test can report instead of hanging.
inline bool StopAndJoinWithin(const std::shared_ptr<sensor::DriverBase<RawData>>& driver, int limit_ms = 30000) {
  auto done = std::async(std::launch::async, [driver]() {
    EXPECT_EQ(driver->Stop(), 0);
    EXPECT_EQ(driver->Join(), 0);
  });
  const bool ok = done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
  if (ok) done.get();
  return ok;
}

// ---- loopback sockets --------------------------------------------------------

/// A UDP socket bound to `ip`:0, for sending as a device would.
class UdpSender {
 public:
  explicit UdpSender(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = 0;
    inet_pton(AF_INET, ip, &local.sin_addr);
    bound_ = fd_ != -1 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
  }
  ~UdpSender() {
    if (fd_ != -1) ::close(fd_);
  }
  bool bound() const { return bound_; }
  /// Sends `bytes` to 127.0.0.1:`port`; true when the whole datagram went out.
  bool SendTo(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool SendTo(std::uint16_t port, const std::string& text) const {
    return SendTo(port, std::vector<std::uint8_t>(text.begin(), text.end()));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

inline std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// ---- shared memory -------------------------------------------------------------

}  // namespace testing
}  // namespace orvanta
