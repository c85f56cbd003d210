// The lidar node's point-cloud message: a cloud of LidarPointXYZIR as
// sensor_msgs/PointCloud2 with the fields x@0 y@4 z@8 intensity@16 (FLOAT32)
// and ring@20 (UINT16) in 32-byte records, height 1, no frame id (the topic
// fixes the frame), the stamp given in microseconds.
#pragma once

#include <ros/publisher.h>
#include <ros/serialization.h>
#include <sensor_msgs/PointCloud2.h>

#include <boost/shared_array.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devhub/parser/lidar/lidar_point.h"

namespace orvanta {
namespace ros_ad {

/// Fills `*msg` from `cloud` (its points taken as one row) with header stamp
/// `stamp_us` x 1000 ns, sequence 0 and an empty frame id. The point records
/// are copied once, byte for byte, into the message's data, whose storage is
/// reused: a message filled again with a cloud no larger than before
/// allocates nothing.
void ToPointCloudMessage(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg);

/// Writes the bytes roscpp sends for the message ToPointCloudMessage fills
/// (a 4-byte length, then the serialised message) straight from the cloud,
/// into buffers it reuses: roscpp's own publish would copy the cloud into a
/// message and then into a freshly allocated cloud-sized buffer per publish.
///
/// A buffer handed to roscpp stays in use while any subscriber's queue holds
/// it; it is written again only once roscpp has released it (the buffer's
/// count shows this writer's hold alone). When every kept buffer is still
/// held (a slow subscriber), the message goes into a fresh buffer, as it
/// would in roscpp. Used from one thread.
class CloudMessageWriter {
 public:
  /// The serialised message of `cloud` with stamp `stamp_us`.
  ros::SerializedMessage Serialize(const LidarCloud& cloud, std::uint64_t stamp_us);
  /// Publishes the message of `cloud` on `publisher`, a publisher of
  /// sensor_msgs/PointCloud2. The message is written only when roscpp asks
  /// for it (when a subscriber is connected).
  void Publish(const ros::Publisher& publisher, const LidarCloud& cloud, std::uint64_t stamp_us);

 private:
  /// A buffer of at least `bytes` that nobody else holds.
  boost::shared_array<std::uint8_t> Take(std::size_t bytes);

  struct Kept {
    boost::shared_array<std::uint8_t> bytes;
    std::size_t capacity = 0;
  };
  std::vector<Kept> kept_;
  sensor_msgs::PointCloud2 head_;  ///< the message without its point data
};

/// The cloud and the message writer of one topic, kept from tick to tick so
/// that after the first clouds neither allocates: the pipeline appends into
/// `cloud` (emptied by Reset), `writer` publishes it.
struct CloudMessageBuffer {
  /// Empties the cloud as a newly made one is (height 0, dense, default
  /// header), keeping the storage of its points.
  void Reset();

  LidarCloud cloud;
  CloudMessageWriter writer;
};

/// What CloudMessageWriter::Publish hands to roscpp: the cloud to write,
/// serialised by roscpp's call of serializeMessage below.
struct CloudMessageRequest {
  CloudMessageWriter* writer;
  const LidarCloud* cloud;
  std::uint64_t stamp_us;
};

}  // namespace ros_ad
}  // namespace orvanta

// A request is published as a sensor_msgs/PointCloud2: the same type, sum
// and definition on the wire.
namespace ros {
namespace message_traits {
template <>
struct MD5Sum<orvanta::ros_ad::CloudMessageRequest> {
  static const char* value() { return MD5Sum<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const orvanta::ros_ad::CloudMessageRequest&) { return value(); }
};
template <>
struct DataType<orvanta::ros_ad::CloudMessageRequest> {
  static const char* value() { return DataType<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const orvanta::ros_ad::CloudMessageRequest&) { return value(); }
};
template <>
struct Definition<orvanta::ros_ad::CloudMessageRequest> {
  static const char* value() { return Definition<sensor_msgs::PointCloud2>::value(); }
  static const char* value(const orvanta::ros_ad::CloudMessageRequest&) { return value(); }
};
}  // namespace message_traits

namespace serialization {
template <>
inline SerializedMessage serializeMessage<orvanta::ros_ad::CloudMessageRequest>(
    const orvanta::ros_ad::CloudMessageRequest& request) {
  return request.writer->Serialize(*request.cloud, request.stamp_us);
}
}  // namespace serialization
}  // namespace ros
