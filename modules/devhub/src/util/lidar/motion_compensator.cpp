/*
 * Estimates the pose at a packet's stamp from a stamp-keyed pose map, and turns odometry samples
 * into lidar poses relative to the first sample. GetLastNextPose picks two entries and their
 * stamps, which EstimatePacketAffine3d splits into angles and positions, blends and rebuilds.
 * ComputeLidarPoseFromGnss keeps its trajectory in function statics, so all callers share one run
 * and must feed it samples one at a time, in time order.
 */
#include "devhub/util/lidar/motion_compensator.h"

#include <cmath>
#include <iterator>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"

namespace orvanta {
namespace sensor {

namespace {

struct PoseValues {
  double x, y, z, roll, pitch, yaw;
};

// Inverts GetRot's yaw * pitch * roll product, where r(2, 0) is -sin(pitch): pitch comes out
// within a quarter turn of zero, roll and yaw within half a turn.
PoseValues Decompose(const Eigen::Affine3d& t) {
  const Eigen::Matrix3d r = t.linear();
  return {t.translation().x(), t.translation().y(), t.translation().z(),
          std::atan2(r(2, 1), r(2, 2)), std::asin(-r(2, 0)), std::atan2(r(1, 0), r(0, 0))};
}

Eigen::Affine3d EntryToAffine(const OdometryExt& pose) {
  // Each value passes through single precision first, as the pose map's
  // producers did when the maps were built from float poses.
  auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
  return MotionCompensator::PoseToAffine(f(pose.x), f(pose.y), f(pose.z), f(pose.roll), f(pose.pitch), f(pose.yaw));
}
}  // namespace

Eigen::Affine3d MotionCompensator::PoseToAffine(double x, double y, double z, double roll, double pitch, double yaw) {
  Eigen::Affine3d t = Eigen::Affine3d::Identity();
  t.linear() = GetRot(roll, pitch, yaw);
  t.translation() = Eigen::Vector3d(x, y, z);
  return t;
}

Eigen::Matrix3d MotionCompensator::GetRot(double roll, double pitch, double yaw) {
  const double cr = std::cos(roll), sr = std::sin(roll);
  const double cp = std::cos(pitch), sp = std::sin(pitch);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  Eigen::Matrix3d rx, ry, rz;
  rx << 1, 0, 0, 0, cr, -sr, 0, sr, cr;
  ry << cp, 0, sp, 0, 1, 0, -sp, 0, cp;
  rz << cy, -sy, 0, sy, cy, 0, 0, 0, 1;
  return rz * ry * rx;
}

// Shifts the negative angle up a full turn when that brings the two closer, so that a blend takes
// the short way round. For 3.1 and -3.1 the second becomes 3.183 and the midpoint 3.142, where the
// raw values would give 0.
void MotionCompensator::CheckAngle(double& a, double& b) {
  if (a < 0 && b > 0) {
    if (std::fabs(a - b) > std::fabs((a + kTwoPi) - b)) a += kTwoPi;
  } else if (a > 0 && b < 0) {
    if (std::fabs(a - b) > std::fabs(a - kTwoPi - b)) b += kTwoPi;
  }
}

Eigen::Affine3d MotionCompensator::EstimatePacketAffine3d(const std::uint64_t& last_stamp,
                                                          const std::uint64_t& next_stamp,
                                                          const Eigen::Affine3d& last, const Eigen::Affine3d& next,
                                                          const std::uint64_t& stamp) {
  // One pose (a one-entry map, or two entries with one stamp): the weights
  // would divide by zero; the pose itself is the only sound answer.
  if (last_stamp == next_stamp) return last;
  PoseValues l = Decompose(last);
  PoseValues n = Decompose(next);
  CheckAngle(l.roll, n.roll);
  CheckAngle(l.pitch, n.pitch);
  CheckAngle(l.yaw, n.yaw);
  // The unsigned differences are read as signed, so a stamp past next_stamp extrapolates: with
  // stamps 100 and 200, a packet at 250 gets weights -0.5 and 1.5, which still add up to 1.
  const auto span = static_cast<double>(static_cast<std::int64_t>(next_stamp - last_stamp));
  const double w_next = static_cast<double>(static_cast<std::int64_t>(stamp - last_stamp)) / span;
  const double w_last = static_cast<double>(static_cast<std::int64_t>(next_stamp - stamp)) / span;
  auto mix = [&](double a, double b) { return w_last * a + w_next * b; };
  return PoseToAffine(mix(l.x, n.x), mix(l.y, n.y), mix(l.z, n.z), mix(l.roll, n.roll), mix(l.pitch, n.pitch),
                      mix(l.yaw, n.yaw));
}

bool MotionCompensator::GetLastNextPose(const std::uint64_t& stamp, const PoseMap& poses, Eigen::Affine3d& last,
                                        Eigen::Affine3d& next, std::uint64_t& last_stamp, std::uint64_t& next_stamp) {
  if (poses.empty()) {
    ORV_ERROR("MotionCompensator") << "Pose map is empty!";
    return false;
  }
  if (stamp < poses.begin()->first) {
    ORV_ERROR("MotionCompensator") << "Packet stamp < all pose stamps : " << stamp;
    return false;
  }
  // A stamp at or past the last entry keeps the last two entries. With entries at 10, 20 and 30,
  // stamp 20 picks 20 and 30, and so does 35.
  auto next_it = std::prev(poses.end());
  if (stamp < next_it->first) next_it = poses.upper_bound(stamp);
  // Only a one-entry map gets here with next_it at the beginning; both poses are then that entry,
  // with equal stamps.
  auto last_it = next_it == poses.begin() ? next_it : std::prev(next_it);
  next_stamp = next_it->first;
  last_stamp = last_it->first;
  next = EntryToAffine(next_it->second);
  last = EntryToAffine(last_it->second);
  return true;
}

bool MotionCompensator::ComputeLidarPoseFromGnss(const Eigen::Matrix4d& extrinsic, std::int64_t time,
                                                 bool use_gnss_position, OdometryExt* odometry) {
  static bool isstart = true;
  static Eigen::Vector3d start_pos = Eigen::Vector3d::Zero();
  static Eigen::Vector3d imu_pos = Eigen::Vector3d::Zero();
  static std::int64_t last_time = 0;
  static std::int64_t last_pose_time = 0;
  static Eigen::Vector3d last_pose_velocity = Eigen::Vector3d::Zero();
  static Eigen::Matrix4d start_pose_inv = Eigen::Matrix4d::Identity();

  if (odometry == nullptr) return false;
  const Eigen::Matrix3d r = GetRot(odometry->roll, odometry->pitch, odometry->yaw);
  const Eigen::Vector3d velocity(odometry->vx, odometry->vy, odometry->vz);
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  if (isstart) {
    start_pos = Eigen::Vector3d(odometry->x, odometry->y, odometry->z);
    imu_pos.setZero();
  } else {
    // last_time moves on even for a rejected sample, last_pose_time only for an accepted one.
    // After one accepted at 100 ms, a sample at 150 ms is refused, and one at 160 ms passes with a
    // 10 ms step but integrates over 60 ms.
    const std::int64_t dt = time - last_time;
    last_time = time;
    if (dt > 20000000 || dt <= 2000000) return false;
    // Trapezoidal rule, nanoseconds to seconds: 10 and 12 m/s over 10 ms add 0.11 m.
    imu_pos += (last_pose_velocity + velocity) * 0.5 * static_cast<double>(time - last_pose_time) * 1e-9;
    t = imu_pos;
  }
  last_pose_time = time;
  last_pose_velocity = velocity;
  if (use_gnss_position) t = Eigen::Vector3d(odometry->x, odometry->y, odometry->z) - start_pos;

  Eigen::Matrix3d s;
  // Swaps x and y and negates z. The matrix is its own inverse, so s * r * s is a full change of
  // axes.
  s << 0, 1, 0, 1, 0, 0, 0, 0, -1;
  Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
  p.block<3, 3>(0, 0) = s * r * s;
  p.block<3, 1>(0, 3) = t;
  const Eigen::Matrix4d m = p * extrinsic.inverse();
  if (isstart) {
    start_pose_inv = m.inverse();
    isstart = false;
  }
  const Eigen::Matrix4d l = start_pose_inv * m;

  // Splits the rotation as Rx(roll) * Ry(pitch) * Rz(yaw). A positive alpha is moved down by half
  // a turn and beta takes the negative cosine, which describes the same rotation and keeps the
  // reported roll between 0 and pi.
  double alpha = std::atan2(l(1, 2), l(2, 2));
  const double c = std::sqrt(l(0, 0) * l(0, 0) + l(0, 1) * l(0, 1));
  double beta = 0.0;
  if (alpha > 0) {
    alpha -= M_PI;
    beta = std::atan2(-l(0, 2), -c);
  } else {
    beta = std::atan2(-l(0, 2), c);
  }
  const double gamma = std::atan2(std::sin(alpha) * l(2, 0) - std::cos(alpha) * l(1, 0),
                                  std::cos(alpha) * l(1, 1) - std::sin(alpha) * l(2, 1));
  odometry->x = l(0, 3);
  odometry->y = l(1, 3);
  odometry->z = l(2, 3);
  odometry->roll = -alpha;
  odometry->pitch = -beta;
  odometry->yaw = -gamma;
  return true;
}

}  // namespace sensor
}  // namespace orvanta
