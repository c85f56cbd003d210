// Keys typed on a terminal, read without waiting for a line: canonical input
// is switched off (echo and signals stay as they were) for the lifetime of the
// object and the saved mode is restored when it goes, on every way out.
//
// Threading: one owner thread.
#pragma once

#include <termios.h>

#include <string>

namespace orvanta {
namespace ros_ad {

class TerminalKeys {
 public:
  /// Takes the terminal on `fd`; `ok()` is false when `fd` is not a terminal
  /// or cannot be watched, and the terminal is then left as it was.
  explicit TerminalKeys(int fd);
  ~TerminalKeys();
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  bool ok() const { return epoll_fd_ >= 0; }

  /// Waits at most `timeout_ms` for input and returns every key pending then
  /// (empty after a time-out or a failed wait).
  std::string Wait(int timeout_ms);

 private:
  int fd_;
  int epoll_fd_ = -1;
  bool restore_ = false;
  termios saved_{};
};

}  // namespace ros_ad
}  // namespace orvanta
