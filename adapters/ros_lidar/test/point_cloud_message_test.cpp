// The point-cloud message layout that subscribers in other processes read.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "point_cloud_message.h"

namespace orvanta {
namespace ros_ad {
namespace {

LidarCloud Cloud(std::size_t n) {
  LidarCloud cloud;
  for (std::size_t i = 0; i < n; ++i) {
    LidarPointXYZIR p{};
    p.x = static_cast<float>(i);
    p.y = static_cast<float>(i) + 0.25f;
    p.z = -static_cast<float>(i);
    p.intensity = 100.0f + static_cast<float>(i);
    p.ring = static_cast<std::uint16_t>(0x0100 + i);
    cloud.push_back(p);
  }
  return cloud;
}

template <class T>
T At(const sensor_msgs::PointCloud2& msg, std::size_t point, std::size_t offset) {
  T value;
  std::memcpy(&value, &msg.data[point * msg.point_step + offset], sizeof(T));
  return value;
}

TEST(PointCloudMessageTest, FieldsOffsetsAndStepsAreFixed) {
  sensor_msgs::PointCloud2 msg;
  ToPointCloudMessage(Cloud(3), 1234567890123ull, &msg);
  struct Field {
    const char* name;
    std::uint32_t offset;
    std::uint8_t datatype;
  };
  const Field expected[] = {{"x", 0, sensor_msgs::PointField::FLOAT32},
                            {"y", 4, sensor_msgs::PointField::FLOAT32},
                            {"z", 8, sensor_msgs::PointField::FLOAT32},
                            {"intensity", 16, sensor_msgs::PointField::FLOAT32},
                            {"ring", 20, sensor_msgs::PointField::UINT16}};
  ASSERT_EQ(msg.fields.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(msg.fields[i].name, expected[i].name);
    EXPECT_EQ(msg.fields[i].offset, expected[i].offset) << expected[i].name;
    EXPECT_EQ(msg.fields[i].datatype, expected[i].datatype) << expected[i].name;
    EXPECT_EQ(msg.fields[i].count, 1u) << expected[i].name;
  }
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_EQ(msg.header.stamp.toNSec(), 1234567890123000ull);  // microseconds x 1000
  EXPECT_TRUE(msg.header.frame_id.empty());
  EXPECT_EQ(msg.height, 1u);
  EXPECT_EQ(msg.width, 3u);
  EXPECT_FALSE(msg.is_bigendian);
  EXPECT_EQ(msg.point_step, 32u);
  EXPECT_EQ(msg.row_step, 96u);
  ASSERT_EQ(msg.data.size(), 96u);
  EXPECT_TRUE(msg.is_dense);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(At<float>(msg, i, 0), static_cast<float>(i));
    EXPECT_EQ(At<float>(msg, i, 4), static_cast<float>(i) + 0.25f);
    EXPECT_EQ(At<float>(msg, i, 8), -static_cast<float>(i));
    EXPECT_EQ(At<float>(msg, i, 16), 100.0f + static_cast<float>(i));
    EXPECT_EQ(At<std::uint16_t>(msg, i, 20), 0x0100 + i);
  }
}

TEST(PointCloudMessageTest, AThousandPointsMakeOneRowOf32000Bytes) {
  LidarCloud cloud = Cloud(1000);
  cloud.width = 10;  // whatever shape the cloud had, the message is one row
  cloud.height = 100;
  sensor_msgs::PointCloud2 msg;
  ToPointCloudMessage(cloud, 0, &msg);
  EXPECT_EQ(msg.width, 1000u);
  EXPECT_EQ(msg.height, 1u);
  EXPECT_EQ(msg.row_step, 32000u);
  EXPECT_EQ(msg.data.size(), 32000u);
}

TEST(PointCloudMessageTest, TheCloudsDensityFlagAndFrameAreCarriedAsTheNodeSetsThem) {
  LidarCloud cloud = Cloud(2);
  cloud.is_dense = false;
  cloud.header.frame_id = "lidar_top";
  cloud.header.seq = 42;
  sensor_msgs::PointCloud2 msg;
  ToPointCloudMessage(cloud, 5, &msg);
  EXPECT_FALSE(msg.is_dense);
  EXPECT_TRUE(msg.header.frame_id.empty());
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_EQ(msg.header.stamp.toNSec(), 5000u);
  EXPECT_EQ(cloud.header.frame_id, "lidar_top");  // the caller's cloud is untouched
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
