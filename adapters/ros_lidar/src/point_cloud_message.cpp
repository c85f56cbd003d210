#include "point_cloud_message.h"

#include <atomic>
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

/// Every member of the message but its point data.
void FillHead(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg) {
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
  msg->is_dense = cloud.is_dense;
}

/// Kept buffers per writer: enough for a subscriber that is a message or two
/// behind, without holding many cloud-sized buffers per topic.
constexpr std::size_t kKeptBuffers = 3;

}  // namespace

void ToPointCloudMessage(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg) {
  FillHead(cloud, stamp_us, msg);
  const std::size_t count = cloud.points.size();
  // Every byte of every record, padding included, as the point memory holds it.
  msg->data.resize(count * sizeof(LidarPointXYZIR));
  if (count > 0) std::memcpy(msg->data.data(), cloud.points.data(), count * sizeof(LidarPointXYZIR));
}

boost::shared_array<std::uint8_t> CloudMessageWriter::Take(std::size_t bytes) {
  Kept* free_slot = nullptr;
  for (Kept& kept : kept_) {
    if (kept.bytes.use_count() != 1) continue;  // still queued for a subscriber
    if (kept.capacity >= bytes) {
      free_slot = &kept;
      break;
    }
    if (free_slot == nullptr) free_slot = &kept;
  }
  if (free_slot == nullptr && kept_.size() < kKeptBuffers) free_slot = &kept_.emplace_back();
  if (free_slot == nullptr) return boost::shared_array<std::uint8_t>(new std::uint8_t[bytes]);
  if (free_slot->capacity < bytes) {
    free_slot->bytes.reset(new std::uint8_t[bytes]);
    free_slot->capacity = bytes;
  }
  // The last reader let go of the buffer on another thread (the count fell
  // to one there): its reads come before the writes that follow.
  std::atomic_thread_fence(std::memory_order_acquire);
  return free_slot->bytes;
}

ros::SerializedMessage CloudMessageWriter::Serialize(const LidarCloud& cloud, std::uint64_t stamp_us) {
  namespace ser = ros::serialization;
  FillHead(cloud, stamp_us, &head_);
  head_.data.clear();
  // The message ends with the point data (a 4-byte length, then the bytes)
  // and the density flag: the head serialised with no data leaves the
  // length and the flag as its last five bytes, and the points go between.
  const std::uint32_t head_length = ser::serializationLength(head_);
  const std::uint32_t data_length = static_cast<std::uint32_t>(cloud.points.size() * sizeof(LidarPointXYZIR));
  const std::uint32_t message_length = head_length + data_length;
  ros::SerializedMessage m;
  m.num_bytes = 4 + static_cast<std::size_t>(message_length);
  m.buf = Take(m.num_bytes);
  std::uint8_t* const out = m.buf.get();
  ser::OStream frame(out, 4);
  ser::serialize(frame, message_length);
  m.message_start = out + 4;
  ser::OStream head(out + 4, head_length);
  ser::serialize(head, head_);
  std::uint8_t* const data_start = out + 4 + head_length - 1;
  ser::OStream length(data_start - 4, 4);
  ser::serialize(length, data_length);
  if (data_length > 0) std::memcpy(data_start, cloud.points.data(), data_length);
  data_start[data_length] = head_.is_dense;
  return m;
}

void CloudMessageWriter::Publish(const ros::Publisher& publisher, const LidarCloud& cloud, std::uint64_t stamp_us) {
  publisher.publish(CloudMessageRequest{this, &cloud, stamp_us});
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
