// The latency statistics, their 216-byte record and the memory-mapped log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "parser/ins/latency_log_file.h"
#include "parser/ins/latency_record.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace sensor {
namespace {

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(LatencyStatistics, ExtremesSumsAndReset) {
  InsLatencyStatistics stats;
  EXPECT_EQ(stats.imu.parse_min, 1000000000000000LL);
  EXPECT_EQ(stats.imu.parse_max, -1000000000000000LL);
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
  EXPECT_EQ(r.ins_parse.mean_us, 4.0) << "mean over the interval only";
  EXPECT_EQ(r.ins_transport.min_us, 5.0);
  EXPECT_EQ(r.ins_transport.max_us, 7.0);
  EXPECT_EQ(r.ins_transport.mean_us, 6.0);
  for (const DelayFigures* f : {&r.imu_parse, &r.gnss_parse, &r.imu_transport, &r.gnss_transport}) {
    EXPECT_EQ(f->min_us, 0.0);
    EXPECT_EQ(f->max_us, 0.0);
    EXPECT_TRUE(std::isnan(f->mean_us));
  }

  // A negative interval sum gives a negative mean (not an unsigned wrap).
  InsLatencyStatistics later = now;
  later.gnss.Add(-4000, -8000);
  const LatencyRecord n = MakeLatencyRecord(0, later, now);
  EXPECT_EQ(n.gnss_parse.mean_us, -4.0);
  EXPECT_EQ(n.gnss_transport.mean_us, -8.0);
}

TEST(LatencyLogFile, WritesWholeWindowsWithZerosBehind) {
  orvanta::testing::TempDir dir("devhub_ins");
  const std::string path = dir.File("sensor.log.ins");
  std::vector<std::uint8_t> first(216), second(216);
  for (std::size_t i = 0; i < first.size(); ++i) {
    first[i] = static_cast<std::uint8_t>(i + 1);
    second[i] = static_cast<std::uint8_t>(0xFF - i);
  }
  {
    LatencyLogFile log;
    EXPECT_FALSE(log.Ok());
    EXPECT_FALSE(log.Write(first.data(), first.size())) << "not opened";
    ASSERT_TRUE(log.Open(path));
    EXPECT_TRUE(log.Ok());
    EXPECT_TRUE(log.Write(first.data(), 0));
    EXPECT_TRUE(log.Write(first.data(), first.size()));
    EXPECT_TRUE(log.Write(second.data(), second.size()));
  }
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), LatencyLogFile::kWindowSize);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + 216));
  EXPECT_TRUE(std::all_of(bytes.begin() + 432, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(LatencyLogFile, WriteAcrossAWindowBoundaryGrowsTheFile) {
  orvanta::testing::TempDir dir("devhub_ins");
  const std::string path = dir.File("log");
  {
    LatencyLogFile log;
    ASSERT_TRUE(log.Open(path));
    std::vector<std::uint8_t> fill(LatencyLogFile::kWindowSize - 8, 0x11);
    ASSERT_TRUE(log.Write(fill.data(), fill.size()));
    std::vector<std::uint8_t> tail(16);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(log.Write(tail.data(), tail.size()));
    EXPECT_TRUE(log.Ok());
  }
  const auto bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), 2 * LatencyLogFile::kWindowSize);
  const std::size_t edge = LatencyLogFile::kWindowSize;
  EXPECT_EQ(bytes[edge - 9], 0x11);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(bytes[edge - 8 + i], 0xA0 + i) << i;
  EXPECT_EQ(bytes[edge + 8], 0);
}

TEST(LatencyLogFile, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  orvanta::testing::TempDir dir("devhub_ins");
  const std::string target = dir.File("precious");
  { std::ofstream(target) << "keep me"; }
  const std::string link = dir.File("sensor.log.ins");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  LatencyLogFile log;
  EXPECT_FALSE(log.Open(link));
  EXPECT_FALSE(log.Ok());
  const auto bytes = ReadAll(target);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "keep me");
}

TEST(LatencyLogFile, MissingFolderFailsCleanly) {
  orvanta::testing::TempDir dir("devhub_ins");
  LatencyLogFile log;
  EXPECT_FALSE(log.Open(dir.File("no/such/folder/sensor.log.ins")));
  EXPECT_FALSE(log.Ok());
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
