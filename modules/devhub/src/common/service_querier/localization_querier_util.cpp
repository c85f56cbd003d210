/*
 * Does the mathematics behind the window queries: it converts between quaternion, matrix and angle
 * forms of a pose, and finds the pose or rate for a given stamp. The functions work on the records
 * passed to them and take no lock, so they can run on a copy of the window. Pose lookup meets in
 * GetCarPoseFromPoses, which returns a stored pose, interpolates between two neighbours or
 * extrapolates a short way past the newest. Transforms between two stamps are built from two such
 * lookups. The searches need poses ordered newest first, with stamps in nanoseconds.
 */
#include "common/service_querier/localization_querier_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"

namespace orvanta {
namespace common {

namespace {

// A window with a single pose answers stamps less than this far from it, on either side.
constexpr double kSingleEntryTolerance = 0.01;   // s
// Limits how far past the newest entry a stamp may lie; the limit itself is already refused.
constexpr double kExtrapolationHorizon = 0.1;    // s
// Extrapolation measures motion from this entry to index 0, so it needs at least ten poses.
// Spanning nine intervals evens out the noise of single steps.
constexpr std::size_t kExtrapolationBase = 9;    // index of the base entry
// Quaternion dot product from which a linear blend is used; it corresponds to an angle of about
// 0.032 rad between the two quaternions.
constexpr double kLinearBlendThreshold = 0.9995;
constexpr double kYawTolerance = 1e-4;           // rad
// Yaws beyond about 3.04 rad on opposite sides are taken to straddle the seam at pi.
constexpr double kWrapBand = kPi - 0.1;

/// |a - b| in seconds, from the exact integer difference.
double SecondsBetween(std::uint64_t a, std::uint64_t b) {
  // The larger value comes first, as an unsigned difference would wrap otherwise. Subtracting
  // before the conversion matters because a double cannot hold every nanosecond of a large stamp.
  return static_cast<double>(a > b ? a - b : b - a) * 1e-9;
}

/// (a - b) as a signed double of nanoseconds, exact before the conversion.
double SignedNanos(std::uint64_t a, std::uint64_t b) {
  return a >= b ? static_cast<double>(a - b) : -static_cast<double>(b - a);
}

void NormaliseQuaternion(double q[4]) {
  const double sq = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  // An all-zero quaternion is left alone instead of being divided by zero; Quaternion2R then turns
  // it into the identity.
  if (sq > 0.0) {
    const double norm = std::sqrt(sq);
    for (int i = 0; i < 4; ++i) q[i] /= norm;
  }
}

// Inverts a rotation plus translation by transposing the rotation, which is cheaper than a general
// inverse. It holds only for matrices without scale or shear and with a last row of 0 0 0 1.
Eigen::Matrix4d RigidInverse(const Eigen::Matrix4d& t) {
  Eigen::Matrix4d inv = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d rt = t.block<3, 3>(0, 0).transpose();
  inv.block<3, 3>(0, 0) = rt;
  inv.block<3, 1>(0, 3) = -rt * t.block<3, 1>(0, 3);
  return inv;
}

// The planar case. For a heading of 90 degrees at (1, 2) the inverse has the translation (-2, 1).
Eigen::Matrix3d RigidInverse2D(const Eigen::Matrix3d& t) {
  Eigen::Matrix3d inv = Eigen::Matrix3d::Identity();
  const Eigen::Matrix2d rt = t.block<2, 2>(0, 0).transpose();
  inv.block<2, 2>(0, 0) = rt;
  inv.block<2, 1>(0, 2) = -rt * t.block<2, 1>(0, 2);
  return inv;
}

}  // namespace

// Elements are ordered x, y, z, w. The formula gives a rotation only for a unit quaternion, so
// callers normalise first where the input may have drifted.
Eigen::Matrix3d LocalizationQuerierUtil::Quaternion2R(const double q[4]) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  Eigen::Matrix3d r;
  r << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  return r;
}

// Inverse of Quaternion2R, with the same x, y, z, w order. It takes the square root for a
// component that is well away from zero, since the others are divided by it.
void LocalizationQuerierUtil::R2Quaternion(const Eigen::Matrix3d& r, double q[4], bool normalise) {
  const double t = r(0, 0) + r(1, 1) + r(2, 2);
  // A positive trace means w is large enough to divide by. The identity has trace 3, so s = 2 and
  // w = 1.
  if (t > 0.0) {
    const double s = std::sqrt(t + 1.0);
    const double f = 0.5 / s;
    q[3] = s / 2.0;
    q[0] = (r(2, 1) - r(1, 2)) * f;
    q[1] = (r(0, 2) - r(2, 0)) * f;
    q[2] = (r(1, 0) - r(0, 1)) * f;
  } else {
    // Otherwise the largest diagonal element picks the component to start from. For half a turn
    // about z the diagonal is -1, -1, 1, so i = 2, s = 2 and the result is (0, 0, 1, 0).
    int i = 0;
    if (r(1, 1) > r(0, 0)) i = 1;
    if (r(2, 2) > r(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double s = std::sqrt(r(i, i) - r(j, j) - r(k, k) + 1.0);
    const double f = 0.5 / s;
    q[i] = s / 2.0;
    q[3] = (r(k, j) - r(j, k)) * f;
    q[j] = (r(j, i) + r(i, j)) * f;
    q[k] = (r(k, i) + r(i, k)) * f;
  }
  if (normalise) NormaliseQuaternion(q);
}

// Normalises a local copy, so a stored rotation that is slightly off unit length still yields a
// proper rotation matrix and the input stays unchanged.
adStatus_t LocalizationQuerierUtil::SE3Pose2Tgl(const SE3Pose& pose, Eigen::Matrix4d* tgl) {
  double q[4] = {pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3]};
  NormaliseQuaternion(q);
  tgl->setIdentity();
  tgl->block<3, 3>(0, 0) = Quaternion2R(q);
  (*tgl)(0, 3) = pose.position[0];
  (*tgl)(1, 3) = pose.position[1];
  (*tgl)(2, 3) = pose.position[2];
  return AD_STATUS_SUCCESS;
}

// Fills rotation and position only; the timestamp is left for the caller to set.
adStatus_t LocalizationQuerierUtil::Tgl2SE3Pose(const Eigen::Matrix4d& tgl, SE3Pose* pose) {
  R2Quaternion(tgl.block<3, 3>(0, 0), pose->rotation, true);
  pose->position[0] = tgl(0, 3);
  pose->position[1] = tgl(1, 3);
  pose->position[2] = tgl(2, 3);
  return AD_STATUS_SUCCESS;
}

// Finds yaw first and then uses its sine and cosine to take the yaw out before reading pitch and
// roll. The result is ordered yaw, pitch, roll, with yaw between -pi and pi and pitch within a
// quarter turn of zero.
Eigen::Vector3d LocalizationQuerierUtil::R2ypr(const Eigen::Matrix3d& r) {
  const double yaw = std::atan2(r(1, 0), r(0, 0));
  const double cy = std::cos(yaw);
  const double sy = std::sin(yaw);
  const double pitch = std::atan2(-r(2, 0), r(0, 0) * cy + r(1, 0) * sy);
  const double roll = std::atan2(r(0, 2) * sy - r(1, 2) * cy, r(1, 1) * cy - r(0, 1) * sy);
  return Eigen::Vector3d(yaw, pitch, roll);
}

// The common:: qualifier is needed: inside the class the plain name would find this member and not
// the free template.
Eigen::Matrix3d LocalizationQuerierUtil::ypr2R(const Eigen::Vector3d& ypr) { return common::ypr2R<double>(ypr); }

// Sets yaw and heading to the same angle. The timestamp is not written, as a matrix carries none.
adStatus_t LocalizationQuerierUtil::Tgl2CarPose(const Eigen::Matrix4d& tgl, Pose* pose) {
  pose->x = tgl(0, 3);
  pose->y = tgl(1, 3);
  pose->z = tgl(2, 3);
  const Eigen::Vector3d ypr = R2ypr(tgl.block<3, 3>(0, 0));
  pose->roll = ypr(2);
  pose->pitch = ypr(1);
  pose->yaw = ypr(0);
  pose->heading = ypr(0);
  return AD_STATUS_SUCCESS;
}

// Unlike Tgl2CarPose, this also carries over the timestamp. The rotation is normalised in a local
// copy first.
adStatus_t LocalizationQuerierUtil::SE3Pose2CarPose(const SE3Pose& se3, Pose* pose) {
  double q[4] = {se3.rotation[0], se3.rotation[1], se3.rotation[2], se3.rotation[3]};
  NormaliseQuaternion(q);
  const Eigen::Vector3d ypr = R2ypr(Quaternion2R(q));
  pose->timestamp = se3.timestamp;
  pose->x = se3.position[0];
  pose->y = se3.position[1];
  pose->z = se3.position[2];
  pose->roll = ypr(2);
  pose->pitch = ypr(1);
  pose->yaw = ypr(0);
  pose->heading = ypr(0);
  return AD_STATUS_SUCCESS;
}

// Uses roll, pitch and yaw for the rotation and ignores heading.
adStatus_t LocalizationQuerierUtil::CarPose2Tgl(const Pose& pose, Eigen::Matrix4d* tgl) {
  tgl->setIdentity();
  tgl->block<3, 3>(0, 0) = ypr2R(Eigen::Vector3d(pose.yaw, pose.pitch, pose.roll));
  (*tgl)(0, 3) = pose.x;
  (*tgl)(1, 3) = pose.y;
  (*tgl)(2, 3) = pose.z;
  return AD_STATUS_SUCCESS;
}

// Uses heading and not yaw for the rotation, so a pose filled by hand must set it; poses produced
// by the conversions here have both equal.
adStatus_t LocalizationQuerierUtil::CarPose2SE2(const Pose& pose, Eigen::Matrix3d* se2) {
  const double c = std::cos(pose.heading);
  const double s = std::sin(pose.heading);
  se2->setIdentity();
  (*se2)(0, 0) = c;
  (*se2)(0, 1) = -s;
  (*se2)(1, 0) = s;
  (*se2)(1, 1) = c;
  (*se2)(0, 2) = pose.x;
  (*se2)(1, 2) = pose.y;
  return AD_STATUS_SUCCESS;
}

// Maps coordinates in the frame of from into the frame of to. With from at x = 10 and to at x =
// 12, both unrotated, a point 5 ahead of from comes out 3 ahead of to.
Eigen::Matrix4d LocalizationQuerierUtil::GetTransform(const Pose& from, const Pose& to) {
  Eigen::Matrix4d a, b;
  CarPose2Tgl(from, &a);
  CarPose2Tgl(to, &b);
  return RigidInverse(b) * a;
}

// The same mapping in the plane, from x, y and heading alone.
Eigen::Matrix3d LocalizationQuerierUtil::GetTransform2D(const Pose& from, const Pose& to) {
  Eigen::Matrix3d a, b;
  CarPose2SE2(from, &a);
  CarPose2SE2(to, &b);
  return RigidInverse2D(b) * a;
}

// Blends two poses at time t, which must lie between their stamps; the two may be given in either
// time order. Position is blended linearly and rotation along the shorter arc. The yaw check comes
// last, so *out may already be filled when an error is returned.
adStatus_t LocalizationQuerierUtil::InterpolateCarpose(const SE3Pose& first, const SE3Pose& second, std::uint64_t t,
                                                       Pose* out) {
  const std::uint64_t t1 = first.timestamp;
  const std::uint64_t t2 = second.timestamp;
  // Equal stamps give no direction to blend along.
  if (t1 == t2) return AD_STATUS_LOCALIZATION_ERROR;
  // r is the weight of first: 1 at its stamp and 0 at that of second. With first at 110 ms, second
  // at 100 ms and t = 103 ms, r is 0.3.
  const double r = SignedNanos(t, t2) / SignedNanos(t1, t2);
  if (!(r >= 0.0 && r <= 1.0)) return AD_STATUS_LOCALIZATION_ERROR;

  double q1[4] = {first.rotation[0], first.rotation[1], first.rotation[2], first.rotation[3]};
  const double* q2 = second.rotation;
  double d = q1[0] * q2[0] + q1[1] * q2[1] + q1[2] * q2[2] + q1[3] * q2[3];
  // q and -q describe the same rotation. Flipping one when the dot product is negative makes the
  // blend take the shorter way round.
  if (d < 0.0) {
    for (double& c : q1) c = -c;
    d = -d;
  }
  double w1, w2;
  // For nearly equal rotations the sine below would be close to zero and the division inexact.
  // This branch also catches a d rounded to just above 1, for which the square root would have a
  // negative argument.
  if (d >= kLinearBlendThreshold) {
    w2 = 1.0 - r;
    w1 = r;
  } else {
    const double s = std::sqrt(1.0 - d * d);
    const double theta = std::atan2(s, d);
    // Spherical weights: the rotation advances at a constant angular rate as r goes from 0 to 1.
    w2 = std::sin((1.0 - r) * theta) / s;
    w1 = std::sin(r * theta) / s;
  }
  double q[4];
  for (int i = 0; i < 4; ++i) q[i] = w2 * q2[i] + w1 * q1[i];
  // A linear blend of unit quaternions is slightly shorter than 1, so the length is restored
  // before the matrix is built.
  NormaliseQuaternion(q);

  Eigen::Matrix4d tgl = Eigen::Matrix4d::Identity();
  tgl.block<3, 3>(0, 0) = Quaternion2R(q);
  for (int i = 0; i < 3; ++i) tgl(i, 3) = second.position[i] + r * (first.position[i] - second.position[i]);
  Tgl2CarPose(tgl, out);
  // Tgl2CarPose does not set the stamp, so it is set here.
  out->timestamp = t;

  // Plausibility check: the blended yaw should lie between the yaws of the two ends. The sign flip
  // of q1 does not matter here, as both signs give the same matrix.
  const double y1 = R2ypr(Quaternion2R(q1))(0);
  const double y2 = R2ypr(Quaternion2R(q2))(0);
  const double lo = std::min(y1, y2);
  const double hi = std::max(y1, y2);
  if (lo - kYawTolerance <= out->yaw && out->yaw <= hi + kYawTolerance) return AD_STATUS_SUCCESS;
  // With ends at 3.1 and -3.12, the midpoint of the short arc is about 3.13, which is outside
  // [-3.12, 3.1] and yet correct.
  if (hi > kWrapBand && lo < -kWrapBand) {
    // The two yaws straddle the +-pi seam: the shorter arc leaves [lo, hi].
    ORV_INFO("INTERPOLATE") << "critical interpolation";
    return AD_STATUS_SUCCESS;
  }
  ORV_ERROR("INTERPOLATE") << "invalid interpolation";
  return AD_STATUS_LOCALIZATION_ERROR;
}

// Assumes that the motion from base to newest repeats once more, places a virtual pose at its end
// and interpolates between newest and that pose. With base at 0 ms and newest at 90 ms the virtual
// pose is at 180 ms, and t = 120 ms lies a third of the way.
adStatus_t LocalizationQuerierUtil::ExtrapolateCarpose(const SE3Pose& newest, const SE3Pose& base, std::uint64_t t,
                                                       Pose* out) {
  Eigen::Matrix4d t0, tb;
  SE3Pose2Tgl(newest, &t0);
  SE3Pose2Tgl(base, &tb);
  // The motion is taken relative to the base frame and applied in the newest frame, so a turning
  // vehicle goes on turning instead of sliding along a fixed direction.
  const Eigen::Matrix4d p = t0 * (RigidInverse(tb) * t0);
  SE3Pose virtual_pose;
  // The reach equals the time between base and newest. If they are 45 ms apart, a stamp 60 ms
  // ahead fails in the interpolation even though it is inside the 0.1 s horizon.
  virtual_pose.timestamp = 2 * newest.timestamp - base.timestamp;
  Tgl2SE3Pose(p, &virtual_pose);
  if (InterpolateCarpose(virtual_pose, newest, t, out) != AD_STATUS_SUCCESS) {
    ORV_ERROR("ExtrapolateCarpose") << "failed to interpolate carpose with timestamps"
                                    << "[start, end, target] :" << virtual_pose.timestamp << " "
                                    << newest.timestamp << " " << t;
    return AD_STATUS_LOCALIZATION_ERROR;
  }
  out->timestamp = t;
  return AD_STATUS_SUCCESS;
}

adStatus_t LocalizationQuerierUtil::GetCarPoseFromWindow(const LocalizationInfo& window, std::uint64_t t, Pose* out) {
  return GetCarPoseFromPoses(window.poses, ValidLength(window), t, out);
}

// Returns how many of the newest poses suffice for GetCarPoseFromPoses to answer stamps from
// earliest on as it would with the full window. Callers use it to copy less under the lock.
std::size_t LocalizationQuerierUtil::PosesCovering(const LocalizationInfo& window, std::uint64_t earliest) {
  const std::size_t n = ValidLength(window);
  // Poses are newest first: the first index whose stamp is not after
  // `earliest` brackets every later stamp together with its predecessors.
  std::size_t lo = 0;
  std::size_t hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (window.poses[mid].timestamp > earliest) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= n) return n;  // older than the whole window: the full length decides
  // Index lo must be included as the older neighbour, and index 9 as the base for extrapolation.
  // So lo = 3 gives 10 poses and lo = 20 gives 21, while a window of 6 gives 6.
  return std::min(n, std::max(lo, kExtrapolationBase) + 1);
}

// Finds the pose at t in a newest-first list. Inside the list it interpolates between neighbours;
// past the newest pose it extrapolates for less than 0.1 s; before the oldest it refuses. A t of 0
// asks for the newest pose.
adStatus_t LocalizationQuerierUtil::GetCarPoseFromPoses(const SE3Pose* poses, std::size_t count, std::uint64_t t,
                                                        Pose* out) {
  constexpr const char* kTag = "GetCarPoseFromWindow";
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  // A null list is treated like an empty one and refused with the same rate-limited message.
  const std::size_t n = poses == nullptr ? 0 : count;
  if (n == 0) {
    ORV_ERROR_EVERY_SEC(kTag, 2) << "pose window valid len: 0";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const std::uint64_t t0 = poses[0].timestamp;
  if (t == 0 || t == t0) {
    SE3Pose2CarPose(poses[0], out);
    return AD_STATUS_SUCCESS;
  }
  // With one pose there is nothing to blend, so a close enough stamp gets that pose unchanged,
  // including its own timestamp.
  if (n == 1) {
    if (SecondsBetween(t, t0) < kSingleEntryTolerance) {
      SE3Pose2CarPose(poses[0], out);
      return AD_STATUS_SUCCESS;
    }
    ORV_ERROR(kTag) << "only one pose in pose window";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const std::uint64_t oldest = poses[n - 1].timestamp;
  if (t < oldest) {
    ORV_ERROR(kTag) << "input timestamp behind of pose window end"
                    << "[input time, window end] : " << t << ", " << oldest;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // The search keeps t older than poses[lo] and not older than poses[hi], which the checks above
  // make true at the start, and ends when the two are adjacent. With stamps 130, 120, 110, 100 and
  // t = 115 it stops at indices 1 and 2.
  if (t < t0) {
    std::int32_t lo = 0;
    std::int32_t hi = static_cast<std::int32_t>(n) - 1;
    while (hi - lo != 1) {
      const std::int32_t mid = (lo + hi) / 2;
      if (t < poses[mid].timestamp) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    if (InterpolateCarpose(poses[lo], poses[hi], t, out) != AD_STATUS_SUCCESS) {
      ORV_ERROR(kTag) << "failed to interpolate carpose";
      return AD_STATUS_LOCALIZATION_ERROR;
    }
    return AD_STATUS_SUCCESS;
  }
  // t is greater than t0 by now, so the unsigned difference cannot wrap.
  if (static_cast<double>(t - t0) * 1e-9 >= kExtrapolationHorizon) {
    ORV_ERROR(kTag) << "input timestamp ahead of pose window head"
                    << "[input time, window head] : " << t << ", " << t0;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (n > kExtrapolationBase) {
    return ExtrapolateCarpose(poses[0], poses[kExtrapolationBase], t, out) == AD_STATUS_SUCCESS
               ? AD_STATUS_SUCCESS
               : AD_STATUS_LOCALIZATION_ERROR;
  }
  ORV_ERROR(kTag) << "input timestamp ahead of pose window head "
                  << "but not enough data to extrapolate"
                  << "[input time, window head] : " << t << ", " << t0;
  return AD_STATUS_INVALID_ARGUMENTS;
}

// Predicts pose and odometry at or after the newest entry; earlier stamps are refused, not
// interpolated. It asks for at least 11 poses, one more than GetCarPoseFromPoses needs to
// extrapolate.
adStatus_t LocalizationQuerierUtil::GetPredictedCarPoseFromWindow(const LocalizationInfo& window, std::uint64_t t,
                                                                  OdometryInfo* odometry, Pose* pose) {
  constexpr const char* kTag = "GetPreCarPoseFromWindow";
  const std::size_t n = ValidLength(window);
  if (n <= kExtrapolationBase + 1) return AD_STATUS_INVALID_ARGUMENTS;
  if (odometry == nullptr || pose == nullptr) return AD_STATUS_NULL_POINTER;
  const std::uint64_t t0 = window.poses[0].timestamp;
  if (t < t0) return AD_STATUS_INVALID_ARGUMENTS;
  const double gap = static_cast<double>(t - t0) * 1e-9;
  ORV_INFO(kTag) << "ahead gap " << gap;
  if (gap >= kExtrapolationHorizon) {
    ORV_ERROR(kTag) << "input timestamp ahead of pose window head"
                    << "[input time, window head] : " << t << ", " << t0;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (ExtrapolateCarpose(window.poses[0], window.poses[kExtrapolationBase], t, pose) != AD_STATUS_SUCCESS) {
    return AD_STATUS_LOCALIZATION_ERROR;
  }
  // odometry is written only once the extrapolation has succeeded, so a refusal leaves the
  // caller's values in place. attitude is ordered roll, pitch, yaw.
  odometry->position[0] = pose->x;
  odometry->position[1] = pose->y;
  odometry->position[2] = pose->z;
  odometry->attitude[0] = pose->roll;
  odometry->attitude[1] = pose->pitch;
  odometry->attitude[2] = pose->yaw;
  odometry->heading = pose->yaw;
  // Velocities, angular speeds and the other listed vectors are carried over from the newest
  // odometry without prediction. Members not assigned here keep what the caller had in them.
  const OdometryInfo& latest = window.odometry;
  for (int i = 0; i < 3; ++i) {
    odometry->velocity[i] = latest.velocity[i];
    odometry->vector_6[i] = latest.vector_6[i];
    odometry->vector_7[i] = latest.vector_7[i];
    odometry->vector_8[i] = latest.vector_8[i];
    odometry->angular_speed[i] = latest.angular_speed[i];
  }
  return AD_STATUS_SUCCESS;
}

namespace {

// Resolves both stamps in the same window and passes the two poses to relative. *out is written
// only if both are found, and a lookup failure of either kind is returned as
// AD_STATUS_INVALID_ARGUMENTS.
template <typename Matrix, typename Relative>
adStatus_t TransformBetween(const LocalizationInfo& window, std::uint64_t from, std::uint64_t to, Matrix* out,
                            Relative relative) {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  Pose a, b;
  if (LocalizationQuerierUtil::GetCarPoseFromWindow(window, from, &a) != AD_STATUS_SUCCESS) {
    ORV_WARN("LOCALIZATION") << "car pose invalid, please check from_timestamp";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (LocalizationQuerierUtil::GetCarPoseFromWindow(window, to, &b) != AD_STATUS_SUCCESS) {
    ORV_WARN("LOCALIZATION") << "car pose invalid, please check to_timestamp";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  *out = relative(a, b);
  return AD_STATUS_SUCCESS;
}

// Log tag and messages for one kind of rate, so that RateFromWindow can serve velocity and angular
// speed while each keeps its own wording.
struct RateTexts {
  const char* tag;
  const char* empty;
  const char* behind;
  const char* ahead;
};

constexpr RateTexts kVelocityTexts = {
    "GetVelocityFromWindow", "velocity window valid len: 0",
    "input timestamp behind of pose window end[input time, window end] : ",
    "input timestamp ahead of pose window head[input time, window head] : "};
constexpr RateTexts kAngularTexts = {
    "GetAngularSpeedFromWindow", "angular window valid len: 0",
    "input timestamp behind of pose window end[input time, window end]: ",
    "input timestamp ahead of pose window end[input time, window head]: "};

/// Velocity or angular speed at t: entries counted on a fixed 10 ms grid from
/// the oldest entry.
adStatus_t RateFromWindow(const LocalizationInfo& window, const double (*values)[3], std::uint64_t t,
                          PointENU_t* out, const RateTexts& texts) {
  if (out == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  const std::size_t n = LocalizationQuerierUtil::ValidLength(window);
  if (n == 0) {
    ORV_ERROR(texts.tag) << texts.empty;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Copies entry i to the output and returns success, so that each accepted case below is a single
  // return.
  auto take = [&](std::size_t i) {
    out->x = values[i][0];
    out->y = values[i][1];
    out->z = values[i][2];
    return AD_STATUS_SUCCESS;
  };
  // As in the pose lookup, a stamp of 0 asks for the newest entry.
  if (t == 0) return take(0);
  const std::uint64_t t0 = window.poses[0].timestamp;
  const std::uint64_t oldest = window.poses[n - 1].timestamp;
  if (t < oldest) {
    ORV_ERROR(texts.tag) << texts.behind << static_cast<double>(t) * 1e-9 << ", "
                         << static_cast<double>(oldest) * 1e-9;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  if (t > t0) {
    // Less than 0.1 s past the newest entry its value is reused as it stands; rates are not
    // extrapolated.
    if (static_cast<double>(t - t0) * 1e-9 < kExtrapolationHorizon) return take(0);
    ORV_ERROR(texts.tag) << texts.ahead << static_cast<double>(t) * 1e-9 << ", " << static_cast<double>(t0) * 1e-9;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Rounds to the nearest 10 ms step after the oldest entry. With 5 entries, the oldest at 100 ms
  // and t = 123 ms, the 2.3 steps become 2, which selects index 5 - 1 - 2 = 2.
  const double steps = std::floor(static_cast<double>(t - oldest) * 1e-7 + 0.5);
  // The count comes from time and not from the stored stamps, so it can pass the end when entries
  // are more than 10 ms apart; such a stamp is refused instead of reading beyond the window.
  if (steps < 0.0 || steps >= static_cast<double>(n)) return AD_STATUS_INVALID_ARGUMENTS;
  // Steps count up from the oldest entry while the arrays run from the newest, hence the reversal.
  return take(n - 1 - static_cast<std::size_t>(steps));
}

}  // namespace

adStatus_t LocalizationQuerierUtil::GetTransform(const LocalizationInfo& window, std::uint64_t from, std::uint64_t to,
                                                 Eigen::Matrix4d* out) {
  // The lambda selects the overload that takes two poses, since the overloaded name alone could
  // not be passed as an argument.
  return TransformBetween(window, from, to, out,
                          [](const Pose& a, const Pose& b) { return LocalizationQuerierUtil::GetTransform(a, b); });
}

adStatus_t LocalizationQuerierUtil::GetTransform2D(const LocalizationInfo& window, std::uint64_t from,
                                                   std::uint64_t to, Eigen::Matrix3d* out) {
  return TransformBetween(window, from, to, out, [](const Pose& a, const Pose& b) {
    return LocalizationQuerierUtil::GetTransform2D(a, b);
  });
}

adStatus_t LocalizationQuerierUtil::GetVelocityFromWindow(const LocalizationInfo& window, std::uint64_t t,
                                                          PointENU_t* out) {
  // window.velocity runs parallel to window.poses, which is why RateFromWindow can take its time
  // limits from the poses.
  return RateFromWindow(window, window.velocity, t, out, kVelocityTexts);
}

adStatus_t LocalizationQuerierUtil::GetAngularSpeedFromWindow(const LocalizationInfo& window, std::uint64_t t,
                                                              PointENU_t* out) {
  return RateFromWindow(window, window.angular_speed, t, out, kAngularTexts);
}

}  // namespace common
}  // namespace orvanta
