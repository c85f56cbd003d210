// Small pieces shared by the byte-stream drivers' receive paths: the
// mid-window stamp, a bounded readiness wait on a descriptor, an interruptible
// pause, and the creation-time check of a read size against the buffer's
// element capacity.
#pragma once

#include <cstdint>

#include "groundwork/clock.h"

namespace orvanta {
namespace sensor {
namespace driver_io {

/// The middle of the receive window [t0, t1] in nanoseconds since the epoch,
/// rounded down, plus `offset_ns` (unsigned, wrapping). Computed in 64-bit
/// nanoseconds throughout, so no intermediate sum of seconds can wrap.
std::uint64_t MidpointStampNs(time::PackedTime t0, time::PackedTime t1, std::int64_t offset_ns);

/// Outcome of WaitReadable.
enum class Readiness {
  kReadable,     ///< data (or end of stream) can be read without blocking
  kTimeout,      ///< nothing within the time-out
  kInterrupted,  ///< a signal interrupted the wait
  kHangup,       ///< hang-up or error condition without data: the next read fails at once
  kError,        ///< poll itself failed (errno holds why) or the descriptor is invalid
};

/// Waits up to `timeout_ms` for `fd` to become readable.
Readiness WaitReadable(int fd, int timeout_ms);

/// True when `read_size` bytes fit into an element of `capacity` bytes.
/// Otherwise logs an ERROR under `tag` naming `field` and both values, and
/// returns false: the creator then builds no driver, since every read lands
/// straight in a buffer element and a larger read would run past it.
bool ReadSizeFits(const char* tag, const char* field, std::uint64_t read_size, std::uint32_t capacity);

}  // namespace driver_io
}  // namespace sensor
}  // namespace orvanta
