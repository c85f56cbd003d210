// A stand-in for the kernel's SocketCAN: every "CAN socket" is one end of a
// datagram socket pair carrying 16-byte can_frame records; the test holds the
// other end as the bus. Received frames come with hand-built control messages
// (receive stamp, dropped-frame counter) queued by the test.
#pragma once

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devhub/testing/control_builder.h"
#include "driver/canbus/can_client/socket_can_api.h"

namespace orvanta {
namespace testing {

using sensor::can_client::SetDefaultSocketCanApi;
using sensor::can_client::SocketCanApi;

class FakeSocketCan : public SocketCanApi {
 public:
  ~FakeSocketCan() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : bus_fds_) ::close(fd);
    for (int fd : open_client_fds_) ::close(fd);
  }

  // ---- knobs (set before use) ----
  std::set<std::string> interfaces{"vcan0", "can_interface_1"};
  int socket_errno = 0;  ///< non-zero: Socket fails with it
  bool refuse_timestamping = false;
  bool refuse_overflow_counter = false;
  bool refuse_bind = false;
  std::atomic<bool> short_write{false};
  std::atomic<int> recv_errno{0};  ///< non-zero: every RecvMsg fails with it

  // ---- the bus side ----
  /// Puts one frame on the bus for the newest socket, with `control` as the
  /// control messages the kernel attaches. `bytes` below 16 makes a short read.
  void Deliver(const struct can_frame& frame, const ControlBuilder& control = ControlBuilder(),
               std::size_t bytes = sizeof(struct can_frame)) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      controls_.push_back(control.Bytes());
      fd = bus_fds_.back();
    }
    ::send(fd, &frame, bytes, 0);
  }
  static struct can_frame Frame(canid_t id, std::uint8_t dlc, std::vector<std::uint8_t> data = {}) {
    struct can_frame f;
    std::memset(&f, 0, sizeof(f));
    f.can_id = id;
    f.can_dlc = dlc;
    for (std::size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
    return f;
  }
  /// Every frame written to the newest socket so far.
  std::vector<struct can_frame> Written() {
    std::vector<struct can_frame> frames;
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bus_fds_.empty()) return frames;
      fd = bus_fds_.back();
    }
    struct can_frame f;
    ssize_t n;
    while ((n = ::recv(fd, &f, sizeof(f), MSG_DONTWAIT)) > 0) {
      if (n == static_cast<ssize_t>(sizeof(f))) frames.push_back(f);
    }
    return frames;
  }

  /// Reads `count` frames written to the newest socket, waiting for each at
  /// most 5 s (a hang guard); fewer come back when the client stops writing.
  std::vector<struct can_frame> ReadWritten(std::size_t count) {
    std::vector<struct can_frame> frames;
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bus_fds_.empty()) return frames;
      fd = bus_fds_.back();
    }
    while (frames.size() < count) {
      struct pollfd wait = {fd, POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0) break;
      struct can_frame f;
      if (::recv(fd, &f, sizeof(f), 0) == static_cast<ssize_t>(sizeof(f))) frames.push_back(f);
    }
    return frames;
  }

  // ---- what the client did ----
  int sockets_opened() const { return sockets_opened_.load(); }
  int sockets_closed() const { return sockets_closed_.load(); }
  int last_poll_timeout() const { return last_poll_timeout_.load(); }
  std::string last_interface_lookup() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_lookup_;
  }
  int option_value(int option) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : options_) {
      if (o.first == option) return o.second;
    }
    return -1;
  }

  // ---- SocketCanApi ----
  int Socket(int domain, int type, int protocol) override {
    if (domain != PF_CAN || type != SOCK_RAW || protocol != CAN_RAW) {
      errno = EINVAL;
      return -1;
    }
    if (socket_errno != 0) {
      errno = socket_errno;
      return -1;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    bus_fds_.push_back(pair[1]);
    open_client_fds_.insert(pair[0]);
    controls_.clear();
    ++sockets_opened_;
    return pair[0];
  }
  unsigned int IfNameToIndex(const char* name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_lookup_ = name;
    if (interfaces.count(name) == 0) {
      errno = ENODEV;
      return 0;
    }
    return 7;
  }
  int SetSockOpt(int, int level, int option, const void* value, socklen_t length) override {
    if (level != SOL_SOCKET || length != sizeof(int)) {
      errno = EINVAL;
      return -1;
    }
    if ((option == SO_TIMESTAMPING && refuse_timestamping) || (option == SO_RXQ_OVFL && refuse_overflow_counter)) {
      errno = ENOPROTOOPT;
      return -1;
    }
    int v;
    std::memcpy(&v, value, sizeof(v));
    std::lock_guard<std::mutex> lock(mutex_);
    options_.emplace_back(option, v);
    return 0;
  }
  int Bind(int, const struct sockaddr* address, socklen_t length) override {
    struct sockaddr_can can;
    if (length != sizeof(can)) {
      errno = EINVAL;
      return -1;
    }
    std::memcpy(&can, address, sizeof(can));
    if (refuse_bind || can.can_family != AF_CAN || can.can_ifindex != 7) {
      errno = EADDRNOTAVAIL;
      return -1;
    }
    return 0;
  }
  ssize_t Write(int fd, const void* data, std::size_t length) override {
    if (short_write) return static_cast<ssize_t>(length / 2);
    return ::write(fd, data, length);
  }
  int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) override {
    last_poll_timeout_ = timeout_ms;
    return ::poll(fds, count, timeout_ms);
  }
  ssize_t RecvMsg(int fd, struct msghdr* message, int) override {
    if (recv_errno != 0) {
      errno = recv_errno;
      return -1;
    }
    const ssize_t n = ::recv(fd, message->msg_iov[0].iov_base, message->msg_iov[0].iov_len, 0);
    if (n < 0) return n;
    std::vector<unsigned char> control;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!controls_.empty()) {
        control = controls_.front();
        controls_.pop_front();
      }
    }
    std::size_t copied = control.size();
    if (copied > message->msg_controllen) {
      copied = message->msg_controllen;
      message->msg_flags |= MSG_CTRUNC;
    }
    if (copied > 0) std::memcpy(message->msg_control, control.data(), copied);
    message->msg_controllen = copied;
    return n;
  }
  int Close(int fd) override {
    ++sockets_closed_;
    std::lock_guard<std::mutex> lock(mutex_);
    open_client_fds_.erase(fd);
    return ::close(fd);
  }

 private:
  std::mutex mutex_;
  std::vector<int> bus_fds_;
  std::set<int> open_client_fds_;
  std::deque<std::vector<unsigned char>> controls_;
  std::vector<std::pair<int, int>> options_;
  std::string last_lookup_;
  std::atomic<int> sockets_opened_{0};
  std::atomic<int> sockets_closed_{0};
  std::atomic<int> last_poll_timeout_{-2};
};

/// Installs a fake as the calls of every SocketCanClient built while it lives.
class ScopedFakeSocketCan {
 public:
  ScopedFakeSocketCan() : fake_(std::make_shared<FakeSocketCan>()) { SetDefaultSocketCanApi(fake_); }
  ~ScopedFakeSocketCan() { SetDefaultSocketCanApi(nullptr); }
  FakeSocketCan& operator*() { return *fake_; }
  FakeSocketCan* operator->() { return fake_.get(); }
  const std::shared_ptr<FakeSocketCan>& get() { return fake_; }

 private:
  std::shared_ptr<FakeSocketCan> fake_;
};

}  // namespace testing
}  // namespace orvanta
