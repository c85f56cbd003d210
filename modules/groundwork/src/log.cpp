#include "groundwork/log.h"

#include <ctime>

namespace orvanta {
namespace log_detail {

namespace {
std::atomic<WallClockFn> g_rate_limit_clock{&SystemWallNanos};
}  // namespace

std::int64_t SystemWallNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SetRateLimitClock(WallClockFn fn) {
  g_rate_limit_clock.store(fn != nullptr ? fn : &SystemWallNanos, std::memory_order_relaxed);
}

std::int64_t RateLimitNow() { return g_rate_limit_clock.load(std::memory_order_relaxed)(); }

}  // namespace log_detail
}  // namespace orvanta
