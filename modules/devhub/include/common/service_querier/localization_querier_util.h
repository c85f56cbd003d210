// Pose mathematics of the localization services: conversions between the
// stored pose (position + quaternion), the car pose (position + roll, pitch,
// yaw, heading) and homogeneous transforms, and lookups in a pose window.
//
// Conventions:
// - R = Rz(yaw) * Ry(pitch) * Rx(roll), radians.
// - Tgl: 4x4 transform taking points of the pose's frame into the frame the
//   pose is expressed in. SE2: the planar 3x3 form built from x, y, heading.
// - The relative transform of poses a and b is T(b)^-1 * T(a): it maps points
//   of a's frame into b's frame.
// The lookups read only the window they are given and take no lock.
#pragma once

#include <cmath>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "common/service_querier/localization_types.h"
#include "groundwork/geo_types.h"
#include "groundwork/status.h"

namespace orvanta {
namespace common {

/// Rotation matrix of (yaw, pitch, roll).
template <typename T>
Eigen::Matrix<T, 3, 3> ypr2R(const Eigen::Matrix<T, 3, 1>& ypr) {
  using std::cos;
  using std::sin;
  const T y = ypr(0), p = ypr(1), r = ypr(2);
  Eigen::Matrix<T, 3, 3> rz, ry, rx;
  rz << cos(y), -sin(y), T(0), sin(y), cos(y), T(0), T(0), T(0), T(1);
  ry << cos(p), T(0), sin(p), T(0), T(1), T(0), -sin(p), T(0), cos(p);
  rx << T(1), T(0), T(0), T(0), cos(r), -sin(r), T(0), sin(r), cos(r);
  return rz * ry * rx;
}

class LocalizationQuerierUtil {
 public:
  // Conversions (all return 0).
  static adStatus_t SE3Pose2Tgl(const SE3Pose& pose, Eigen::Matrix4d* tgl);
  static adStatus_t Tgl2SE3Pose(const Eigen::Matrix4d& tgl, SE3Pose* pose);
  static adStatus_t CarPose2SE2(const Pose& pose, Eigen::Matrix3d* se2);
  static adStatus_t Tgl2CarPose(const Eigen::Matrix4d& tgl, Pose* pose);
  static adStatus_t SE3Pose2CarPose(const SE3Pose& se3, Pose* pose);
  static adStatus_t CarPose2Tgl(const Pose& pose, Eigen::Matrix4d* tgl);
  static Eigen::Matrix3d GetTransform2D(const Pose& from, const Pose& to);
  static Eigen::Matrix4d GetTransform(const Pose& from, const Pose& to);
  static Eigen::Vector3d R2ypr(const Eigen::Matrix3d& r);
  static Eigen::Matrix3d ypr2R(const Eigen::Vector3d& ypr);

  /// Rotation of a quaternion (x, y, z, w) as stored, without normalising.
  static Eigen::Matrix3d Quaternion2R(const double q[4]);
  /// Unit quaternion (x, y, z, w) of a rotation block; `normalise` false skips
  /// the final normalisation.
  static void R2Quaternion(const Eigen::Matrix3d& r, double q[4], bool normalise = true);

  // Window lookups. -1 invalid arguments, -16 null output, -61 localization error.
  /// Blends `first` (later) and `second` (earlier) at stamp t.
  static adStatus_t InterpolateCarpose(const SE3Pose& first, const SE3Pose& second, std::uint64_t t, Pose* out);
  /// Continues the motion from `base` to `newest` up to t.
  static adStatus_t ExtrapolateCarpose(const SE3Pose& newest, const SE3Pose& base, std::uint64_t t, Pose* out);
  /// The pose at t: newest entry, interpolation, or extrapolation < 0.1 s ahead.
  static adStatus_t GetCarPoseFromWindow(const LocalizationInfo& window, std::uint64_t t, Pose* out);
  /// The same lookup over the `count` newest poses of a window, newest first.
  static adStatus_t GetCarPoseFromPoses(const SE3Pose* poses, std::size_t count, std::uint64_t t, Pose* out);
  /// How many of the newest poses of `window` answer GetCarPoseFromWindow
  /// exactly as the whole window does for every stamp at or after `earliest`:
  /// the poses down to the first one not after `earliest`, and at least the
  /// extrapolation base (the whole valid length when `earliest` is older).
  static std::size_t PosesCovering(const LocalizationInfo& window, std::uint64_t earliest);
  /// A pose predicted at t (at or after the newest entry) with its odometry.
  static adStatus_t GetPredictedCarPoseFromWindow(const LocalizationInfo& window, std::uint64_t t,
                                                  OdometryInfo* odometry, Pose* pose);
  static adStatus_t GetTransform(const LocalizationInfo& window, std::uint64_t from, std::uint64_t to,
                                 Eigen::Matrix4d* out);
  static adStatus_t GetTransform2D(const LocalizationInfo& window, std::uint64_t from, std::uint64_t to,
                                   Eigen::Matrix3d* out);
  static adStatus_t GetVelocityFromWindow(const LocalizationInfo& window, std::uint64_t t, PointENU_t* out);
  static adStatus_t GetAngularSpeedFromWindow(const LocalizationInfo& window, std::uint64_t t, PointENU_t* out);

  /// Number of window entries that may be read: valid_len, bounded by the
  /// window's capacity (the window may come from another process).
  static std::size_t ValidLength(const LocalizationInfo& window) {
    return window.valid_len < kLocalizationWindowCapacity ? static_cast<std::size_t>(window.valid_len)
                                                          : kLocalizationWindowCapacity;
  }
};

}  // namespace common
}  // namespace orvanta
