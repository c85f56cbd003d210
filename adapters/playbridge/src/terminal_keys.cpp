#include "terminal_keys.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace orvanta {
namespace ros_ad {

TerminalKeys::TerminalKeys(int fd) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  termios keys = saved_;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  keys.c_cc[VMIN] = 0;  // a read returns what is there, possibly nothing
  keys.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &keys) != 0) return;
  restore_ = true;
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.fd = fd_;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd_, &event) != 0) {
    ::close(epoll_fd);
    return;
  }
  epoll_fd_ = epoll_fd;
}

TerminalKeys::~TerminalKeys() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (restore_) ::tcsetattr(fd_, TCSANOW, &saved_);
}

std::string TerminalKeys::Wait(int timeout_ms) {
  std::string keys;
  if (epoll_fd_ < 0) return keys;
  epoll_event event{};
  const int n = ::epoll_wait(epoll_fd_, &event, 1, timeout_ms);
  if (n != 1 || event.data.fd != fd_) return keys;
  // Edge-triggered: the event comes once for everything that arrived, so
  // read until the terminal has nothing more (a read of 0 with VMIN 0).
  char buffer[64];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
    if (got > 0) {
      keys.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  return keys;
}

}  // namespace ros_ad
}  // namespace orvanta
