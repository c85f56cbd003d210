// The latency statistics and their 216-byte record.
#include <gtest/gtest.h>

#include <cmath>

#include "parser/ins/latency_record.h"

namespace orvanta {
namespace sensor {
namespace {

// The extremes start out reversed, minimum at +1e15 and maximum at -1e15, so the first Add
// replaces both without a special case for an empty set.
TEST(LatencyStatistics, ExtremesSumsAndReset) {
  InsLatencyStatistics stats;
  EXPECT_EQ(stats.imu.parse_min, 1000000000000000LL);
  EXPECT_EQ(stats.imu.parse_max, -1000000000000000LL);
  // The first argument is the parse delay, the second the transport delay, which may be negative:
  // -20 + 40 gives the sum 20.
  stats.imu.Add(500, -20);
  stats.imu.Add(100, 40);
  EXPECT_EQ(stats.imu.count, 2u);
  EXPECT_EQ(stats.imu.parse_sum, 600);
  EXPECT_EQ(stats.imu.transport_sum, 20);
  EXPECT_EQ(stats.imu.parse_min, 100);
  EXPECT_EQ(stats.imu.parse_max, 500);
  EXPECT_EQ(stats.imu.transport_min, -20);
  EXPECT_EQ(stats.imu.transport_max, 40);
  stats.ResetExtremes();
  EXPECT_EQ(stats.imu.parse_min, 1000000000000000LL);
  EXPECT_EQ(stats.imu.transport_max, -1000000000000000LL);
  EXPECT_EQ(stats.imu.parse_sum, 600) << "sums and counts survive a reset";
}

TEST(LatencyRecord, IntervalFiguresAndNanForKindsWithoutMessages) {
  InsLatencyStatistics previous;
  previous.decoded_frames = 10;
  previous.rejected_frames = 1;
  previous.ins.Add(1000, 2000);
  InsLatencyStatistics now = previous;
  // Starts a new interval after the copy. Without it the earlier 1000 ns would remain the minimum
  // and the record would show 1.0 us instead of 3.0.
  now.ResetExtremes();
  now.decoded_frames = 15;
  now.rejected_frames = 3;
  now.ins.Add(3000, 5000);
  now.ins.Add(5000, 7000);

  const LatencyRecord r = MakeLatencyRecord(123456789ULL, now, previous);
  EXPECT_EQ(r.written_ns, 123456789ULL);
  EXPECT_EQ(r.decoded_frames, 5);
  EXPECT_EQ(r.rejected_frames, 2);
  EXPECT_EQ(r.ins_parse_sum_ns, 9000) << "sums since the parser was built";
  EXPECT_EQ(r.ins_count, 3u);
  EXPECT_EQ(r.ins_parse.min_us, 3.0);
  EXPECT_EQ(r.ins_parse.max_us, 5.0);
  // Comes from the difference of the two running sums: (9000 - 1000) ns over 3 - 1 messages is
  // 4000 ns, or 4.0 us. Transport likewise: (14000 - 2000) / 2 is 6000 ns.
  EXPECT_EQ(r.ins_parse.mean_us, 4.0) << "mean over the interval only";
  EXPECT_EQ(r.ins_transport.min_us, 5.0);
  EXPECT_EQ(r.ins_transport.max_us, 7.0);
  EXPECT_EQ(r.ins_transport.mean_us, 6.0);
  for (const DelayFigures* f : {&r.imu_parse, &r.gnss_parse, &r.imu_transport, &r.gnss_transport}) {
    // Without messages the extremes still hold their 1e15 start values; the record shows 0 in
    // their place.
    EXPECT_EQ(f->min_us, 0.0);
    EXPECT_EQ(f->max_us, 0.0);
    EXPECT_TRUE(std::isnan(f->mean_us));
  }

  // A negative interval sum gives a negative mean (not an unsigned wrap).
  InsLatencyStatistics later = now;
  // The first gnss message, so the interval holds one count and the mean is -4000 / 1 ns.
  later.gnss.Add(-4000, -8000);
  const LatencyRecord n = MakeLatencyRecord(0, later, now);
  EXPECT_EQ(n.gnss_parse.mean_us, -4.0);
  EXPECT_EQ(n.gnss_transport.mean_us, -8.0);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
