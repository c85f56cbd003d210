#include "groundwork/clock.h"

#include <atomic>
#include <mutex>

namespace orvanta {
namespace time {

namespace {
NativeClock native_clock;
ClockInterface* global_clock = &native_clock;  // guarded by clock_mutex_
std::mutex clock_mutex_;
std::atomic<bool> native_installed{true};  // written under clock_mutex_
}  // namespace

PackedTime NativeClock::Now() { return NativeNow(); }

PackedTime Now() {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  return global_clock->Now();
}

void SetGlobalClock(ClockInterface* clock) {
  std::lock_guard<std::mutex> lock(clock_mutex_);
  global_clock = clock != nullptr ? clock : &native_clock;
  native_installed.store(global_clock == &native_clock);
}

bool UsesNativeClock() { return native_installed.load(); }

}  // namespace time
}  // namespace orvanta
