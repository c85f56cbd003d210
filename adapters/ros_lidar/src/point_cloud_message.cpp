#include "point_cloud_message.h"

#include <cstring>
#include <vector>

namespace orvanta {
namespace ros_ad {
namespace {

// The record layout that subscribers read, pinned with the point type.
static_assert(sizeof(LidarPointXYZIR) == 32, "point step 32");
static_assert(offsetof(LidarPointXYZIR, intensity) == 16 && offsetof(LidarPointXYZIR, ring) == 20,
              "intensity at 16, ring at 20");

sensor_msgs::PointField Field(const char* name, std::uint32_t offset, std::uint8_t datatype) {
  sensor_msgs::PointField f;
  f.name = name;
  f.offset = offset;
  f.datatype = datatype;
  f.count = 1;
  return f;
}

const std::vector<sensor_msgs::PointField>& Fields() {
  static const std::vector<sensor_msgs::PointField> fields{
      Field("x", offsetof(LidarPointXYZIR, x), sensor_msgs::PointField::FLOAT32),
      Field("y", offsetof(LidarPointXYZIR, y), sensor_msgs::PointField::FLOAT32),
      Field("z", offsetof(LidarPointXYZIR, z), sensor_msgs::PointField::FLOAT32),
      Field("intensity", offsetof(LidarPointXYZIR, intensity), sensor_msgs::PointField::FLOAT32),
      Field("ring", offsetof(LidarPointXYZIR, ring), sensor_msgs::PointField::UINT16)};
  return fields;
}

}  // namespace

void ToPointCloudMessage(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg) {
  const std::size_t count = cloud.points.size();
  msg->header.seq = 0;
  msg->header.stamp.fromNSec(stamp_us * 1000ull);
  msg->header.frame_id.clear();
  msg->height = 1;
  msg->width = static_cast<std::uint32_t>(count);
  msg->fields = Fields();  // element-wise: no allocation once the message has its five fields
  msg->is_bigendian = false;
  msg->point_step = sizeof(LidarPointXYZIR);
  msg->row_step = msg->point_step * msg->width;
  // Every byte of every record, padding included, as the point memory holds it.
  msg->data.resize(count * sizeof(LidarPointXYZIR));
  if (count > 0) std::memcpy(msg->data.data(), cloud.points.data(), count * sizeof(LidarPointXYZIR));
  msg->is_dense = cloud.is_dense;
}

void CloudMessageBuffer::Reset() {
  cloud.points.clear();
  cloud.header = pcl::PCLHeader();
  cloud.width = 0;
  cloud.height = 0;
  cloud.is_dense = true;
  cloud.sensor_origin_.setZero();
  cloud.sensor_orientation_.setIdentity();
}

}  // namespace ros_ad
}  // namespace orvanta
