#include "clockwork/clockwork.h"

#include <ctime>

namespace orvanta {
namespace time {

PackedTime NativeNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::uint64_t ns =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  return PackNanoseconds(ns);
}

}  // namespace time
}  // namespace orvanta
