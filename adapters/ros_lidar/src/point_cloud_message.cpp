#include "point_cloud_message.h"

#include <pcl/conversions.h>
#include <pcl_conversions/pcl_conversions.h>

#include <utility>

namespace orvanta {
namespace ros_ad {

void ToPointCloudMessage(const LidarCloud& cloud, std::uint64_t stamp_us, sensor_msgs::PointCloud2* msg) {
  pcl::PCLPointCloud2 row;
  // The header and shape are set on the converted copy, so the caller's
  // cloud keeps its own.
  pcl::toPCLPointCloud2(cloud, row);
  row.header.stamp = stamp_us;  // PCL keeps microseconds
  row.header.frame_id.clear();
  row.header.seq = 0;
  row.height = 1;
  row.width = static_cast<std::uint32_t>(cloud.points.size());
  row.row_step = row.point_step * row.width;
  // Moves the point bytes into the message; the stamp becomes stamp_us x 1000 ns.
  pcl_conversions::moveFromPCL(row, *msg);
}

}  // namespace ros_ad
}  // namespace orvanta
