#include "parser/ins/latency_log_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvanta {
namespace sensor {

LatencyLogFile::~LatencyLogFile() { Close(); }

void LatencyLogFile::Close() {
  if (window_ != nullptr) {
    ::munmap(window_, kWindowSize);
    window_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  window_offset_ = 0;
  position_ = 0;
}

bool LatencyLogFile::Open(const std::string& path) {
  Close();
  // O_NOFOLLOW: a symbolic link planted at the log's name must not redirect
  // the truncation and the writes to another file.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd_ < 0) {
    std::fprintf(stderr, "Failed to open %s due to %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return MapWindow(0);
}

bool LatencyLogFile::MapWindow(std::uint64_t offset) {
  if (::ftruncate(fd_, static_cast<off_t>(offset + kWindowSize)) != 0) {
    std::fprintf(stderr, "Failed to ftruncate. %lu, %s", static_cast<unsigned long>(offset + kWindowSize),
                 std::strerror(errno));
    return false;
  }
  void* mapped = ::mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
  if (mapped == MAP_FAILED) {
    std::perror("Failed to open mmap.");
    return false;
  }
  window_ = static_cast<std::uint8_t*>(mapped);
  window_offset_ = offset;
  position_ = 0;
  return true;
}

bool LatencyLogFile::Write(const std::uint8_t* data, std::size_t length) {
  if (window_ == nullptr) return false;
  while (length > 0) {
    if (position_ == kWindowSize) {
      ::munmap(window_, kWindowSize);
      window_ = nullptr;
      if (!MapWindow(window_offset_ + kWindowSize)) return false;
    }
    const std::size_t room = kWindowSize - position_;
    const std::size_t n = length < room ? length : room;
    std::memcpy(window_ + position_, data, n);
    position_ += n;
    data += n;
    length -= n;
  }
  return true;
}

}  // namespace sensor
}  // namespace orvanta
