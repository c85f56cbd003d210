// Helpers shared by the fuzz harnesses.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chronicle/log_manager.h"

namespace orvanta {
namespace fuzz {

/// Every log line is still composed (the formatting code is exercised) but
/// goes nowhere, so a harness runs at full speed and its output stays readable.
inline void QuietLogs() {
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  for (LogManagerBase* manager : {static_cast<LogManagerBase*>(LogManager::Instance()),
                                  static_cast<LogManagerBase*>(FileLogManager::Instance())}) {
    manager->set_logger(std::make_shared<spdlog::logger>("fuzz", sink));
    manager->set_level(kLogTrace);
  }
}

/// A file in memory whose contents are replaced per input; readers open it by
/// its path ("/proc/self/fd/N").
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("orvanta_fuzz", 0)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Write(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

/// Reads values from the front of an input, in order, so that seed files can
/// be written by hand; past the end every value reads as zero.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  template <class T>
  T Take() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    for (std::size_t i = 0; i < sizeof(T) && offset_ < size_; ++i) bytes[i] = data_[offset_++];
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }
  std::size_t remaining() const { return size_ - offset_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

/// A fresh folder for one harness process, removed at exit.
std::string ScratchFolder(const char* stem);

}  // namespace fuzz
}  // namespace orvanta
