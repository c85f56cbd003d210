// The point of every lidar cloud and the time-stamped pose record of the pose
// maps that callers hand to the lidar parsers.
//
// LidarPointXYZIR is registered with PCL under the field names "x", "y", "z",
// "intensity" and "ring": a converted sensor_msgs/PointCloud2 has point step
// 32 with x@0 y@4 z@8 intensity@16 ring@20 (UINT16). Those offsets are pinned
// below because subscribers in other processes read them.
#pragma once

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/register_point_struct.h>

#include <cstddef>
#include <cstdint>
#include <map>

namespace orvanta {

struct EIGEN_ALIGN16 LidarPointXYZIR {
  PCL_ADD_POINT4D;      ///< x, y, z in metres (and PCL's fourth float)
  float intensity;      ///< reflectivity as the model parser computes it
  std::uint16_t ring;   ///< ring number in the low byte, the lidar's running id in the high byte
  PCL_MAKE_ALIGNED_OPERATOR_NEW
};

static_assert(sizeof(LidarPointXYZIR) == 32, "LidarPointXYZIR is 32 bytes");
static_assert(offsetof(LidarPointXYZIR, x) == 0, "x at 0");
static_assert(offsetof(LidarPointXYZIR, y) == 4, "y at 4");
static_assert(offsetof(LidarPointXYZIR, z) == 8, "z at 8");
static_assert(offsetof(LidarPointXYZIR, intensity) == 16, "intensity at 16");
static_assert(offsetof(LidarPointXYZIR, ring) == 20, "ring at 20");

using LidarCloud = pcl::PointCloud<LidarPointXYZIR>;

/// A time-stamped vehicle pose: the value of a pose map (stamp in nanoseconds
/// -> pose) and the in/out record of MotionCompensator::ComputeLidarPoseFromGnss.
/// Positions in metres, angles in radians, velocities in m/s.
struct OdometryExt {
  std::uint64_t timestamp = 0;  ///< nanoseconds; not read by the lidar pipeline
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
  double vx = 0.0;
  double vy = 0.0;
  double vz = 0.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

/// Pose map: stamp in nanoseconds -> pose.
using PoseMap = std::map<std::uint64_t, OdometryExt>;

}  // namespace orvanta

POINT_CLOUD_REGISTER_POINT_STRUCT(orvanta::LidarPointXYZIR,
                                  (float, x, x)(float, y, y)(float, z, z)(float, intensity, intensity)(
                                      std::uint16_t, ring, ring))
