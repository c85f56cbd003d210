// The lidar node's point-cloud message: a cloud of LidarPointXYZIR as
// sensor_msgs/PointCloud2 with the fields x@0 y@4 z@8 intensity@16 (FLOAT32)
// and ring@20 (UINT16) in 32-byte records, height 1, no frame id (the topic
// fixes the frame), the stamp given in microseconds.
#pragma once

#include <sensor_msgs/PointCloud2.h>

#include <cstdint>

#include "devhub/parser/lidar/lidar_point.h"

namespace orvanta {
namespace ros_ad {

/// Fills `*msg` from `cloud` (its points taken as one row) with header stamp
/// `stamp_us` x 1000 ns, sequence 0 and an empty frame id. The point records
/// are copied once, byte for byte, into the message's data, whose storage is
/// reused: a message filled again with a cloud no larger than before
/// allocates nothing.
void ToPointCloudMessage(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg);

/// The cloud and the message of one topic, kept from tick to tick so that
/// after the first clouds neither allocates: the pipeline appends into
/// `cloud` (emptied by Reset), ToPointCloudMessage fills `message` from it.
struct CloudMessageBuffer {
  /// Empties the cloud as a newly made one is (height 0, dense, default
  /// header), keeping the storage of its points.
  void Reset();

  LidarCloud cloud;
  sensor_msgs::PointCloud2 message;
};

}  // namespace ros_ad
}  // namespace orvanta
