// Memory-mapped append-only writer of the INS latency log.
//
// The file is created (mode 0664) or truncated, grown in windows of 32 MiB
// and written through a mapping of the current window; it keeps a length of
// whole windows, zero bytes after the last byte written. The final path
// component is never followed when it is a symbolic link.
//
// This is the least of the system's raw-byte recorder that the latency log
// needs; it writes the same file layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvanta {
namespace sensor {

class LatencyLogFile {
 public:
  static constexpr std::size_t kWindowSize = 0x2000000;  // 32 MiB

  LatencyLogFile() = default;
  ~LatencyLogFile();
  LatencyLogFile(const LatencyLogFile&) = delete;
  LatencyLogFile& operator=(const LatencyLogFile&) = delete;

  /// Replaces any open file by `path`; false (with a message on standard
  /// error) when it cannot be opened, extended or mapped.
  bool Open(const std::string& path);

  /// Appends `length` bytes; true when all were written (also for 0).
  bool Write(const std::uint8_t* data, std::size_t length);

  /// True while a file is open and its window is mapped.
  bool Ok() const { return window_ != nullptr; }

 private:
  bool MapWindow(std::uint64_t offset);
  void Close();

  int fd_ = -1;
  std::uint8_t* window_ = nullptr;
  std::uint64_t window_offset_ = 0;
  std::size_t position_ = 0;  // within the window
};

}  // namespace sensor
}  // namespace orvanta
