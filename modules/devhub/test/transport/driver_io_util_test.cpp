// The mid-window stamp of the UDP driver, computed in 64-bit nanoseconds.
#include <cstdint>

#include <gtest/gtest.h>

#include "devhub/testing/transport.h"
#include "driver/driver_io_util.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::Packed;

// One row of the midpoint table: two stamps in seconds and nanoseconds, an offset, and the whole
// result in nanoseconds. For 100.9 s and 101.3 s the middle is 101.1 s, so expected is
// 101100000000.
struct StampCase {
  const char* name;
  time::PackedTime t0;
  time::PackedTime t1;
  // Signed, and added after the halving: 10 s with an offset of -1000 gives 9999999000.
  std::int64_t offset_ns;
  std::uint64_t expected;
};

TEST(DriverIoUtil, MidpointStampOfTheReceiveWindow) {
  const std::uint64_t s2038 = 2147483648ULL;  // 2^31 s: 2038-01-19
  // The row with 1 ns and 3 ns needs the sum halved, 4 / 2 = 2; halving each stamp first would
  // give 0 + 1 = 1.
  const StampCase cases[] = {
      {"carry of nanoseconds", Packed(100, 900000000), Packed(101, 300000000), 0, 101100000000ULL},
      {"offset added", Packed(100, 900000000), Packed(101, 300000000), 5000, 101100005000ULL},
      {"half rounded down", Packed(0, 1), Packed(0, 2), 0, 1ULL},
      {"both odd", Packed(0, 1), Packed(0, 3), 0, 2ULL},
      {"negative offset", Packed(10, 0), Packed(10, 0), -1000, 9999999000ULL},
      // Two stamps past 2^31 s sum to more than 32 bits of seconds.
      {"after 2038", Packed(2147483648U, 500000000), Packed(2147483649U, 500000000), 0,
       (s2038 + 1) * 1000000000ULL},
      {"end of 32-bit seconds", Packed(0xFFFFFFFFU, 999999999), Packed(0xFFFFFFFFU, 999999999), 0,
       0xFFFFFFFFULL * 1000000000ULL + 999999999ULL},
      {"clock stepped back", Packed(101, 300000000), Packed(100, 900000000), 0, 101100000000ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver_io::MidpointStampNs(c.t0, c.t1, c.offset_ns), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
