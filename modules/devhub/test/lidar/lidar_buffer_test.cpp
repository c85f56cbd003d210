#include "devhub/util/lidar/lidar_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

LidarBufferNode* Node(LidarBuffer& buffer, std::uint16_t azimuth) {
  LidarBufferNode* node = nullptr;
  EXPECT_EQ(buffer.CreateEmptyNode(&node), AD_STATUS_SUCCESS);
  node->azimuth = azimuth;
  return node;
}

std::vector<std::uint16_t> Azimuths(LidarBuffer& buffer) {
  std::vector<std::uint16_t> out;
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  for (LidarBufferNode* n = oldest; n != nullptr; n = n->next) {
    out.push_back(n->azimuth);
    if (n == newest) break;
  }
  buffer.EndGetAll();
  return out;
}

struct GapCase {
  bool ascending;
  std::uint16_t from;
  std::uint16_t to;
  std::int32_t gap;
};

class LidarBufferGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(LidarBufferGapTest, StepIsWrappedIntoHalfOpenHalfRevolution) {
  const GapCase c = GetParam();
  LidarBuffer buffer(c.ascending, 36000);
  ASSERT_EQ(buffer.AddNode(Node(buffer, c.from)), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer.AddNode(Node(buffer, c.to)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.AngleSum(), c.gap);
  LidarBufferNode* oldest = nullptr;
  buffer.StartGetAll(&oldest, nullptr);
  EXPECT_EQ(oldest->angle_gap, c.gap);
  buffer.EndGetAll();
}

INSTANTIATE_TEST_SUITE_P(Table, LidarBufferGapTest,
                         ::testing::Values(GapCase{true, 35990, 10, 20}, GapCase{false, 35990, 10, -20},
                                           GapCase{true, 0, 18000, -18000}, GapCase{true, 18001, 0, 17999},
                                           GapCase{true, 100, 100, 0}, GapCase{true, 10, 35990, -20},
                                           GapCase{true, 0, 17999, 17999}));

TEST(LidarBufferTest, FirstNodeStartsAtZeroAndUnchangedAzimuthsAreAllKept) {
  LidarBuffer buffer(true, 36000);
  ASSERT_EQ(buffer.AddNode(Node(buffer, 500)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.AngleSum(), 0);
  EXPECT_EQ(buffer.Size(), 1u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(buffer.AddNode(Node(buffer, 500)), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.Size(), 101u);
}

TEST(LidarBufferTest, PacketsAThousandApartKeepThirtySevenNodes) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000))), AD_STATUS_SUCCESS);
    if (i >= 36) {
      EXPECT_EQ(buffer.Size(), 37u) << i;
      EXPECT_EQ(buffer.AngleSum(), 36000) << i;
    }
  }
  const std::vector<std::uint16_t> kept = Azimuths(buffer);
  ASSERT_EQ(kept.size(), 37u);
  EXPECT_EQ(kept.front(), kept.back());  // one full turn from oldest to newest
}

TEST(LidarBufferTest, NothingIsDroppedDuringAReadAndEndGetAllTrimsInOneStep) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 37; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  ASSERT_EQ(buffer.Size(), 37u);
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  const std::uint16_t oldest_azimuth = oldest->azimuth;
  for (int i = 37; i < 57; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  EXPECT_EQ(buffer.Size(), 57u);
  EXPECT_EQ(oldest->azimuth, oldest_azimuth);  // still alive: nothing was freed
  buffer.EndGetAll();
  EXPECT_EQ(buffer.Size(), 37u);
  EXPECT_EQ(buffer.AngleSum(), 36000);
}

TEST(LidarBufferTest, NullNodeIsRefusedAndLogged) {
  testing::LogCapture capture;
  LidarBuffer buffer(true, 36000);
  buffer.AddNode(Node(buffer, 10));
  EXPECT_EQ(buffer.AddNode(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("null pointer"));
  EXPECT_EQ(buffer.Size(), 1u);
  EXPECT_EQ(LidarBuffer::DestoryNode(nullptr), nullptr);
}

TEST(LidarBufferTest, ClearFreesEverythingAndTheNextNodeStartsANewSpan) {
  LidarBuffer buffer(true, 36000);
  for (int i = 0; i < 40; ++i) buffer.AddNode(Node(buffer, static_cast<std::uint16_t>((i * 1000) % 36000)));
  EXPECT_EQ(buffer.Clear(), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.Size(), 0u);
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  buffer.StartGetAll(&oldest, &newest);
  EXPECT_EQ(oldest, nullptr);
  EXPECT_EQ(newest, nullptr);
  buffer.EndGetAll();
  buffer.AddNode(Node(buffer, 7000));
  EXPECT_EQ(buffer.AngleSum(), 0);
  EXPECT_EQ(buffer.Size(), 1u);
}

TEST(LidarBufferTest, NewNodeIsEmptyAndPointsToItself) {
  LidarBuffer buffer(true, 36000);
  LidarBufferNode* node = nullptr;
  ASSERT_EQ(buffer.CreateEmptyNode(&node), AD_STATUS_SUCCESS);
  EXPECT_EQ(node->next, node);
  EXPECT_EQ(node->output_count, 0);
  EXPECT_EQ(node->angle_gap, 0);
  EXPECT_TRUE(node->cloud.empty());
  EXPECT_TRUE(node->cloud.is_dense);
  EXPECT_EQ(LidarBuffer::DestoryNode(node), node);  // the self pointer it held
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
