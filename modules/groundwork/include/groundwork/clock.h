// The replaceable process clock.
//
// `Now` reads the installed clock (the system clock unless a host process
// installs its own with `SetGlobalClock`); `NativeNow` always reads the system
// clock. Both return a PackedTime (see clockwork/clockwork.h).
#pragma once

#include <time.h>

#include <cstdint>

#include "clockwork/clockwork.h"

namespace orvanta {
namespace time {

class ClockInterface {
 public:
  virtual ~ClockInterface() = default;
  virtual PackedTime Now() = 0;
};

/// The system wall clock.
class NativeClock : public ClockInterface {
 public:
  PackedTime Now() override;
};

/// The installed clock's time. The system clock is read without a lock; calls
/// of an installed clock serialise on one mutex, and its Now must not call Now
/// or SetGlobalClock itself.
PackedTime Now();

/// Installs `clock` (the caller keeps ownership and keeps it alive while it is
/// installed). Passing nullptr reinstalls the system clock.
void SetGlobalClock(ClockInterface* clock);

/// True while no clock is installed, so that Now reads the system clock (and
/// times the kernel takes from it, such as packet arrival stamps, are already
/// on the process clock). Lock-free.
bool UsesNativeClock();

/// Current time of the installed clock in nanoseconds since the epoch.
inline std::uint64_t NowNanoseconds() { return ToNanoseconds(Now()); }

/// The monotonic clock in ns (the clock of std::chrono::steady_clock), for
/// bounded waits and pacing: no installed clock and no clock step moves it.
inline std::uint64_t MonotonicNowNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace time
}  // namespace orvanta
