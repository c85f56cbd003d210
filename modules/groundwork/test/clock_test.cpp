#include "groundwork/clock.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace time {
namespace {

TEST(ClockTest, PackingKeepsSecondsLowAndNanosecondsHigh) {
  const PackedTime t = PackNanoseconds(5ULL * 1000000000ULL + 7ULL);
  EXPECT_EQ(t & 0xFFFFFFFFULL, 5u);
  EXPECT_EQ(t >> 32, 7u);
  EXPECT_EQ(ToNanoseconds(t), 5000000007ULL);
  EXPECT_DOUBLE_EQ(ToSeconds(t), 5.000000007);
}

TEST(ClockTest, NowAndNativeNowAgreeWithoutAnInstalledClock) {
  const std::uint64_t before = ToNanoseconds(NativeNow());
  const std::uint64_t now = ToNanoseconds(Now());
  const std::uint64_t after = ToNanoseconds(NativeNow());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GE(NativeNow() >> 32, 0u);
  EXPECT_LT(NativeNow() >> 32, 1000000000u);
}

class FixedClock : public ClockInterface {
 public:
  PackedTime Now() override { return PackNanoseconds(42ULL * 1000000000ULL + 99ULL); }
};

TEST(ClockTest, InstalledClockReplacesNowButNotNativeNow) {
  FixedClock fixed;
  SetGlobalClock(&fixed);
  EXPECT_EQ(Now(), fixed.Now());
  EXPECT_EQ(NowNanoseconds(), 42000000099ULL);
  EXPECT_GT(ToNanoseconds(NativeNow()), 1600000000ULL * 1000000000ULL);

  SetGlobalClock(nullptr);  // back to the system clock
  EXPECT_GT(ToNanoseconds(Now()), 1600000000ULL * 1000000000ULL);
}

}  // namespace
}  // namespace time
}  // namespace orvanta
