// The point-cloud message layout that subscribers in other processes read.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <pcl/conversions.h>
#include <pcl_conversions/pcl_conversions.h>

#include "point_cloud_message.h"

namespace orvanta {
namespace ros_ad {
namespace {

// Builds clouds whose values follow from the point index and checks the bytes made from them.
// ToPointCloudMessage is held against fixed offsets and against PCL's own conversion, and then
// serves as the reference for CloudMessageWriter, whose output must equal roscpp's serialisation
// of that message. Messages, writers and buffers are reused across clouds of different sizes, so
// anything left over from an earlier cloud shows up as a difference. The last test covers the
// reuse of a cloud's storage.
LidarCloud Cloud(std::size_t n) {
  LidarCloud cloud;
  for (std::size_t i = 0; i < n; ++i) {
    LidarPointXYZIR p{};
    p.x = static_cast<float>(i);
    p.y = static_cast<float>(i) + 0.25f;
    p.z = -static_cast<float>(i);
    p.intensity = 100.0f + static_cast<float>(i);
    // Starting at 0x0100 makes the high byte non-zero, so a ring cut to one byte is noticed; the
    // largest cloud here, 4000 points, reaches 4255 and still fits 16 bits.
    p.ring = static_cast<std::uint16_t>(0x0100 + i);
    // PCL's push_back also sets width to the number of points and height to 1.
    cloud.push_back(p);
  }
  return cloud;
}

// Copies the value out because a byte buffer gives no alignment guarantee for T. The caller must
// keep point * point_step + offset + sizeof(T) within the data; nothing here checks it.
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
  // The offsets leave gaps: bytes 12 to 15 are the fourth float of PCL's point, and the ring ends
  // at 22 of the 32 bytes in a step.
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
  // Stops the test on a wrong size, since the reads below index straight into the data.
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
  // The width comes from the number of points, not from the cloud's 10 columns, and 1000 points x
  // 32 bytes give the row step.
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
  // Of what is set on the cloud above, only the density flag reaches the message; its frame and
  // sequence number do not.
  EXPECT_TRUE(msg.header.frame_id.empty());
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_EQ(msg.header.stamp.toNSec(), 5000u);
  EXPECT_EQ(cloud.header.frame_id, "lidar_top");  // the caller's cloud is untouched
}

// The message as PCL's conversion makes it (every byte of the point memory,
// padding included), for clouds of changing sizes filled into one reused
// message: the same header, shape, fields and bytes every time.
TEST(PointCloudMessageTest, AReusedMessageEqualsPclsConversionOfEachCloud) {
  sensor_msgs::PointCloud2 reused;
  // The order covers shrinking, an empty cloud, growing, the same size twice and a single point,
  // so stale bytes or a stale size from the previous pass would differ.
  const std::size_t sizes[] = {1000, 3, 0, 4000, 4000, 1};
  std::uint64_t stamp_us = 1700000000000000ull;
  for (std::size_t n : sizes) {
    LidarCloud cloud = Cloud(n);
    // Leave recognisable bytes in PCL's fourth float and the record padding.
    for (std::size_t i = 0; i < n; ++i) {
      // This float fills bytes 12 to 15, which no field describes but which are still part of the
      // message data.
      cloud.points[i].data[3] = static_cast<float>(i) * 0.5f;
      auto* bytes = reinterpret_cast<std::uint8_t*>(&cloud.points[i]);
      // Bytes 22 to 31 follow the two-byte ring. The cast keeps the low eight bits: i = 300 and b
      // = 22 give 322, stored as 66.
      for (std::size_t b = 22; b < 32; ++b) bytes[b] = static_cast<std::uint8_t>(i + b);
    }
    cloud.is_dense = (n % 2) == 0;
    ToPointCloudMessage(cloud, stamp_us, &reused);

    pcl::PCLPointCloud2 row;
    pcl::toPCLPointCloud2(cloud, row);
    // PCL's header also counts in microseconds, so the stamp goes in unscaled and the conversion
    // to the ROS message turns it into a ROS time. Header and shape are set by hand because PCL
    // takes them from the cloud, while the message under test has its own.
    row.header.stamp = stamp_us;
    row.header.frame_id.clear();
    row.header.seq = 0;
    row.height = 1;
    row.width = static_cast<std::uint32_t>(n);
    row.row_step = row.point_step * row.width;
    sensor_msgs::PointCloud2 expected;
    // Moves the data out of row, so row must not be read after this.
    pcl_conversions::moveFromPCL(row, expected);

    EXPECT_EQ(reused.header.stamp, expected.header.stamp) << n;
    EXPECT_EQ(reused.header.seq, expected.header.seq) << n;
    EXPECT_EQ(reused.header.frame_id, expected.header.frame_id) << n;
    EXPECT_EQ(reused.height, expected.height) << n;
    EXPECT_EQ(reused.width, expected.width) << n;
    // Also catches fields appended on each reuse, which would make ten of them on the second pass.
    EXPECT_EQ(reused.fields, expected.fields) << n;
    EXPECT_EQ(reused.is_bigendian, expected.is_bigendian) << n;
    EXPECT_EQ(reused.point_step, expected.point_step) << n;
    EXPECT_EQ(reused.row_step, expected.row_step) << n;
    EXPECT_EQ(reused.data, expected.data) << n;
    EXPECT_EQ(reused.is_dense, expected.is_dense) << n;
    // A new stamp each pass, 0.1 s later, shows a header that was not rewritten.
    stamp_us += 100000;
  }
}

// Makes a real copy of the whole buffer, length frame included. Copying the SerializedMessage
// itself would only share the buffer, and a later write would then change both sides of a
// comparison.
std::vector<std::uint8_t> Bytes(const ros::SerializedMessage& m) { return {m.buf.get(), m.buf.get() + m.num_bytes}; }

// The writer's bytes are those roscpp sends for the message
// ToPointCloudMessage fills (length frame included), for clouds of changing
// sizes and density through one writer, also while subscribers still hold
// earlier messages: a held buffer is never written again.
TEST(PointCloudMessageTest, TheWritersBytesAreRoscppsSerialisationOfTheMessageAndHeldBuffersStayUntouched) {
  CloudMessageWriter writer;
  const std::size_t sizes[] = {1000, 3, 0, 4000, 4000, 1, 2500, 4000};
  std::vector<ros::SerializedMessage> held;  // as a slow subscriber's queue holds them
  std::vector<std::vector<std::uint8_t>> held_bytes;
  std::uint64_t stamp_us = 1700000000000000ull;
  for (std::size_t k = 0; k < sizeof(sizes) / sizeof(sizes[0]); ++k) {
    const std::size_t n = sizes[k];
    LidarCloud cloud = Cloud(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(&cloud.points[i]);
      // Adding k gives clouds of equal size different padding. Without it the 4000-point passes
      // would carry the same point bytes, and a write into a held buffer could go unnoticed there.
      for (std::size_t b = 22; b < 32; ++b) bytes[b] = static_cast<std::uint8_t>(i + b + k);
    }
    cloud.is_dense = (k % 3) != 0;
    sensor_msgs::PointCloud2 msg;
    ToPointCloudMessage(cloud, stamp_us, &msg);
    const ros::SerializedMessage expected = ros::serialization::serializeMessage(msg);

    const ros::SerializedMessage written = writer.Serialize(cloud, stamp_us);
    ASSERT_EQ(written.num_bytes, expected.num_bytes) << n;
    // Compares distances from the start of each buffer, because the pointers themselves belong to
    // different allocations.
    EXPECT_EQ(written.message_start - written.buf.get(), expected.message_start - expected.buf.get()) << n;
    EXPECT_EQ(Bytes(written), Bytes(expected)) << n;
    sensor_msgs::PointCloud2 read_back;
    // Reading starts at message_start, past the length frame, so this also proves that a
    // subscriber can decode the writer's bytes.
    ros::serialization::deserializeMessage(written, read_back);
    EXPECT_EQ(read_back.data, msg.data) << n;
    EXPECT_EQ(read_back.is_dense, msg.is_dense) << n;
    // Every other message stays queued.
    if (k % 2 == 0) {
      held.push_back(written);
      held_bytes.push_back(Bytes(written));
    }
    // Checked after every pass rather than once at the end, so a failure names the size whose
    // write changed a held message.
    for (std::size_t h = 0; h < held.size(); ++h) EXPECT_EQ(Bytes(held[h]), held_bytes[h]) << n << " held " << h;
    stamp_us += 100000;
  }
}

TEST(PointCloudMessageTest, ABufferResetEmptiesTheCloudAsANewOneAndKeepsItsStorage) {
  CloudMessageBuffer buffer;
  buffer.cloud = Cloud(100);
  buffer.cloud.is_dense = false;
  buffer.cloud.height = 1;
  buffer.cloud.header.frame_id = "x";
  const LidarPointXYZIR* storage = buffer.cloud.points.data();
  buffer.Reset();
  // A default cloud is the reference, so the test follows PCL's own initial values instead of
  // repeating them.
  const LidarCloud fresh;
  EXPECT_TRUE(buffer.cloud.empty());
  EXPECT_EQ(buffer.cloud.width, fresh.width);
  EXPECT_EQ(buffer.cloud.height, fresh.height);
  EXPECT_EQ(buffer.cloud.is_dense, fresh.is_dense);
  EXPECT_EQ(buffer.cloud.header.frame_id, fresh.header.frame_id);
  buffer.cloud = Cloud(0);
  buffer.cloud.points.reserve(100);
  // Taken after reserve, which may move the storage; from here on the address has to stay the
  // same.
  storage = buffer.cloud.points.data();
  for (int i = 0; i < 3; ++i) {
    buffer.Reset();
    // The temporary cloud lives until the loop ends, because the range binds to its member. Its
    // 100 points just fit the reserved capacity, so push_back has no reason to reallocate unless
    // Reset gave the storage away.
    for (const auto& p : Cloud(100).points) buffer.cloud.push_back(p);
    EXPECT_EQ(buffer.cloud.points.data(), storage);  // no new storage for a cloud that fits
  }
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
