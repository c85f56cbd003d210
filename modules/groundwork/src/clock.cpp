#include "groundwork/clock.h"

#include <atomic>
#include <mutex>

namespace orvanta {
namespace time {

namespace {
NativeClock native_clock;
// Written under clock_mutex_; read without it only to see whether the system
// clock is installed, which needs no serialisation.
std::atomic<ClockInterface*> global_clock{&native_clock};
std::mutex clock_mutex_;
}  // namespace

PackedTime NativeClock::Now() { return NativeNow(); }

PackedTime Now() {
  // The system clock is read on every packet: it is thread-safe, so the usual
  // case takes no lock. An installed clock may not be, so its calls serialise.
  if (global_clock.load(std::memory_order_acquire) == &native_clock) return NativeNow();
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return global_clock.load(std::memory_order_relaxed)->Now();
}

void SetGlobalClock(ClockInterface* clock) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  global_clock.store(clock != nullptr ? clock : &native_clock, std::memory_order_release);
}

bool UsesNativeClock() { return global_clock.load(std::memory_order_acquire) == &native_clock; }

}  // namespace time
}  // namespace orvanta
