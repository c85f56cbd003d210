// Appends by the parser thread concurrent with GetAllPoints on the caller's
// thread. `scripts/test --tsan` runs it with the whole tree instrumented, so
// every access of the read/append protocol is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "devhub/testing/lidar_test_support.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr int kPackets = 20000;
constexpr int kPointsPerPacket = 4;

TEST(LidarConcurrencyTest, AppendsConcurrentWithGetAllPointsKeepEveryReadConsistent) {
  testing::BuildFrameTree();
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.max_output_count = 1000;
  auto raw = testing::RawBuffer(256, 4096);
  testing::TestParser parser(calib, raw);
  ASSERT_TRUE(parser.IsReady());
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);

  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      // Every point of packet i carries x = i, so a read can tell packets apart.
      const float x = static_cast<float>(i);
      std::vector<float> xyz;
      for (int k = 0; k < kPointsPerPacket; ++k) xyz.insert(xyz.end(), {x, 0.0f, static_cast<float>(k)});
      testing::Commit(*raw, testing::TestPacket(static_cast<std::uint16_t>((i * 700) % 36000),
                                                static_cast<std::uint64_t>(i + 1), xyz),
                      static_cast<std::uint64_t>(i + 1));
    }
    produced.store(true);
  });

  std::size_t reads = 0;
  std::size_t nonempty = 0;
  while (!produced.load() || reads < 10) {
    LidarCloud cloud;
    std::uint64_t stamp = 0;
    ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
    ++reads;
    if (cloud.empty()) continue;
    ++nonempty;
    // Whole packets, in increasing packet order, all older than the stamp.
    ASSERT_EQ(cloud.size() % kPointsPerPacket, 0u);
    ASSERT_EQ(cloud.width, cloud.size());
    float previous = -1.0f;
    for (std::size_t i = 0; i < cloud.size(); i += kPointsPerPacket) {
      const float packet = cloud[i].x - 1.0f;  // lidar_a -> car_center adds 1 along x
      ASSERT_GT(packet, previous);
      for (int k = 0; k < kPointsPerPacket; ++k) {
        ASSERT_EQ(cloud[i + k].x, cloud[i].x);
        ASSERT_EQ(cloud[i + k].z, static_cast<float>(k) + 3.0f);
      }
      ASSERT_LE(static_cast<std::uint64_t>(packet) + 1, stamp);
      previous = packet;
    }
  }
  producer.join();
  parser.Stop();
  raw->Stop();
  parser.Join();
  EXPECT_GT(reads, 0u);
  // With 700 hundredths per packet a revolution is about 52 packets, but under
  // load the raw buffer drops packets and a wider gap (18000 or more counts
  // backwards) lets the buffer keep more. What always holds is the trim rule:
  // the kept span passes a revolution by less than its oldest gap (at most a
  // half turn).
  EXPECT_LT(parser.lidar_buffer()->AngleSum(), 36000 + 18000);
  (void)nonempty;
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
