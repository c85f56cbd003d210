// Motion compensation with a pose map: the two poses that bracket a packet's
// time, the vehicle pose interpolated (or extrapolated) at that time, and the
// lidar pose relative to the first GNSS/INS pose seen.
//
// A pose (x, y, z, roll, pitch, yaw) becomes a transform as PCL's
// getTransformation does: translation (x, y, z), rotation
// Rz(yaw) * Ry(pitch) * Rx(roll); column vectors, M * p.
//
// GetRot, CheckAngle, EstimatePacketAffine3d and GetLastNextPose are pure and
// reentrant (the map must not change during a call). ComputeLidarPoseFromGnss
// keeps process-wide state without a lock: one caller thread at a time.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>

#include "devhub/parser/lidar/lidar_point.h"

namespace orvanta {
namespace sensor {

class MotionCompensator {
 public:
  MotionCompensator() = delete;

  /// Rz(yaw) * Ry(pitch) * Rx(roll).
  static Eigen::Matrix3d GetRot(double roll, double pitch, double yaw);

  /// Unwraps two angles (radians) in place so that interpolating them takes
  /// the short way across +-pi: only the negative one is ever moved, by +2 pi.
  static void CheckAngle(double& a, double& b);

  /// The transform at `stamp`, linear in translation and Euler angles between
  /// `last` (at `last_stamp`) and `next` (at `next_stamp`); outside the pair
  /// it extrapolates. When the two stamps are equal there is nothing to
  /// interpolate over and `last` is returned as it stands.
  static Eigen::Affine3d EstimatePacketAffine3d(const std::uint64_t& last_stamp, const std::uint64_t& next_stamp,
                                                const Eigen::Affine3d& last, const Eigen::Affine3d& next,
                                                const std::uint64_t& stamp);

  /// The entries of `poses` bracketing `stamp`: `next` is the first entry
  /// after `stamp` (the newest entry when `stamp` is at or past it), `last` the
  /// entry before that. With one entry both are that entry. False, with an
  /// ERROR line, for an empty map or a stamp before every key.
  static bool GetLastNextPose(const std::uint64_t& stamp, const PoseMap& poses, Eigen::Affine3d& last,
                              Eigen::Affine3d& next, std::uint64_t& last_stamp, std::uint64_t& next_stamp);

  /// Rewrites `odometry` (a GNSS/INS pose with velocities) as the lidar pose
  /// relative to the lidar pose of the first call. `extrinsic` maps lidar
  /// coordinates into vehicle coordinates; `time` in ns. False, leaving
  /// `odometry` unchanged, when the time since the previous call is not in
  /// (2 ms, 20 ms], and for a null `odometry`.
  static bool ComputeLidarPoseFromGnss(const Eigen::Matrix4d& extrinsic, std::int64_t time, bool use_gnss_position,
                                       OdometryExt* odometry);

  /// PCL's rule in double precision (see the top of this file).
  static Eigen::Affine3d PoseToAffine(double x, double y, double z, double roll, double pitch, double yaw);
};

}  // namespace sensor
}  // namespace orvanta
