#include "driver/driver_io_util.h"

#include <poll.h>

#include <cerrno>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace driver_io {

std::uint64_t MidpointStampNs(time::PackedTime t0, time::PackedTime t1, std::int64_t offset_ns) {
  const std::uint64_t a = time::ToNanoseconds(t0);
  const std::uint64_t b = time::ToNanoseconds(t1);
  // floor((a + b) / 2) without forming a + b.
  const std::uint64_t middle = a / 2 + b / 2 + ((a % 2) + (b % 2)) / 2;
  return middle + static_cast<std::uint64_t>(offset_ns);
}

Readiness WaitReadable(int fd, int timeout_ms) {
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  const int rc = ::poll(&pfd, 1, timeout_ms);
  if (rc < 0) return errno == EINTR ? Readiness::kInterrupted : Readiness::kError;
  if (rc == 0) return Readiness::kTimeout;
  if ((pfd.revents & POLLIN) != 0) return Readiness::kReadable;
  if ((pfd.revents & POLLNVAL) != 0) return Readiness::kError;
  if ((pfd.revents & (POLLERR | POLLHUP)) != 0) return Readiness::kHangup;
  return Readiness::kTimeout;
}

bool ReadSizeFits(const char* tag, const char* field, std::uint64_t read_size, std::uint32_t capacity) {
  if (read_size <= capacity) return true;
  ORV_ERROR(tag) << field << " " << read_size << " exceeds the buffer's element capacity of " << capacity
                 << " bytes; no driver created";
  return false;
}

}  // namespace driver_io
}  // namespace sensor
}  // namespace orvanta
