// Conversions between stored poses, car poses and transforms.
#include <cmath>

#include <gtest/gtest.h>

#include "common/service_querier/localization_querier_util.h"
#include "devhub/testing/window_builder.h"
#include "groundwork/math_constants.h"

namespace orvanta {
namespace common {
namespace {

using Util = LocalizationQuerierUtil;

// Vectors hold yaw, pitch, roll in that order. The matrix is checked by inverting it, against the
// free ypr2R template and against an axis-angle product, then sent through matrix and quaternion
// back to a car pose.
TEST(PoseConversionTest, YawPitchRollRoundTripsThroughMatrixAndQuaternion) {
  const Eigen::Vector3d ypr(0.3, -0.2, 0.1);
  const Eigen::Matrix3d r = Util::ypr2R(ypr);
  EXPECT_TRUE(Util::R2ypr(r).isApprox(ypr, 1e-12));
  EXPECT_TRUE(r.isApprox(ypr2R<double>(ypr)));
  // R = Rz(yaw) * Ry(pitch) * Rx(roll)
  const Eigen::Matrix3d expected = (Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()))
                                       .toRotationMatrix();
  EXPECT_TRUE(r.isApprox(expected, 1e-12));

  Pose pose;
  pose.timestamp = 77;
  pose.x = 1;
  pose.y = 2;
  pose.z = 3;
  pose.yaw = 0.3;
  pose.pitch = -0.2;
  pose.roll = 0.1;
  Eigen::Matrix4d tgl;
  Util::CarPose2Tgl(pose, &tgl);
  SE3Pose se3;
  // A 4x4 matrix carries no time, so Tgl2SE3Pose must leave the caller's stamp alone: 5 survives,
  // not the 77 of the source pose. SE3Pose2CarPose does copy the stamp.
  se3.timestamp = 5;
  Util::Tgl2SE3Pose(tgl, &se3);
  EXPECT_EQ(se3.timestamp, 5u);
  Pose back;
  Util::SE3Pose2CarPose(se3, &back);
  EXPECT_EQ(back.timestamp, 5u);
  EXPECT_NEAR(back.yaw, 0.3, 1e-12);
  EXPECT_NEAR(back.pitch, -0.2, 1e-12);
  EXPECT_NEAR(back.roll, 0.1, 1e-12);
  // A stored pose has one rotation, so heading is filled from the yaw recovered from it.
  EXPECT_EQ(back.heading, back.yaw);
  EXPECT_DOUBLE_EQ(back.z, 3.0);

  Pose from_tgl;
  from_tgl.timestamp = 9;
  Util::Tgl2CarPose(tgl, &from_tgl);
  EXPECT_EQ(from_tgl.timestamp, 9u);
  EXPECT_NEAR(from_tgl.yaw, 0.3, 1e-12);
}

TEST(PoseConversionTest, QuaternionScaleDoesNotMatterAndZeroGivesIdentity) {
  SE3Pose unit = testing::StoredPose(1, 1, 2, 3, 0.1, 0.2, 0.3);
  SE3Pose scaled = unit;
  // Without normalising, products of two components would grow fourfold and the matrix would no
  // longer be a rotation.
  for (double& c : scaled.rotation) c *= 2.0;
  Eigen::Matrix4d a, b;
  Util::SE3Pose2Tgl(unit, &a);
  Util::SE3Pose2Tgl(scaled, &b);
  EXPECT_TRUE(a.isApprox(b, 1e-12));

  SE3Pose zero;
  zero.position[0] = 1;
  zero.position[1] = 2;
  zero.position[2] = 3;
  // Dividing by the zero norm would give NaN; the rotation falls back to identity while the
  // position still reaches the last column.
  Util::SE3Pose2Tgl(zero, &a);
  EXPECT_TRUE((a.block<3, 3>(0, 0).isIdentity()));
  EXPECT_EQ(a.col(3), Eigen::Vector4d(1, 2, 3, 1));
  Pose pose;
  Util::SE3Pose2CarPose(zero, &pose);
  EXPECT_EQ(pose.yaw, 0.0);
  EXPECT_EQ(pose.roll, 0.0);
}

// A half turn has trace 1 + 2cos(pi) = -1, so w is 0 and a formula dividing by w breaks down.
// About z the diagonal is (-1, -1, 1), and the largest entry selects z.
TEST(PoseConversionTest, HalfTurnsTakeTheLargestDiagonalBranch) {
  struct Case {
    Eigen::Vector3d axis;
    double q[4];
  };
  for (const Case& c : {Case{Eigen::Vector3d::UnitZ(), {0, 0, 1, 0}}, Case{Eigen::Vector3d::UnitX(), {1, 0, 0, 0}}}) {
    Eigen::Matrix4d tgl = Eigen::Matrix4d::Identity();
    tgl.block<3, 3>(0, 0) = Eigen::AngleAxisd(kPi, c.axis).toRotationMatrix();
    SE3Pose se3;
    Util::Tgl2SE3Pose(tgl, &se3);
    // Components are ordered x, y, z, w. Since q and -q are the same rotation, this also pins the
    // sign.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(se3.rotation[i], c.q[i], 1e-12) << i;
  }
}

TEST(PoseConversionTest, RelativeTransformsMapFromFirstPoseIntoSecond) {
  Pose a;
  a.x = 1;
  Pose b;
  // The planar transform reads heading and the spatial one yaw, so both must be set for the
  // results to agree.
  b.yaw = kPi / 2;
  b.heading = kPi / 2;
  // The origin of a is at world (1, 0). From b, which faces +y, that point is 1 m to the right,
  // hence (0, -1).
  const Eigen::Vector3d p = Util::GetTransform2D(a, b) * Eigen::Vector3d(0, 0, 1);
  EXPECT_NEAR(p.x(), 0.0, 1e-12);
  EXPECT_NEAR(p.y(), -1.0, 1e-12);
  const Eigen::Vector4d p3 = Util::GetTransform(a, b) * Eigen::Vector4d(0, 0, 0, 1);
  EXPECT_NEAR(p3.x(), 0.0, 1e-12);
  EXPECT_NEAR(p3.y(), -1.0, 1e-12);

  Pose c;
  c.x = 3;
  c.y = -2;
  c.z = 1;
  c.roll = 0.2;
  c.pitch = -0.1;
  c.yaw = 2.5;
  c.heading = 2.5;
  EXPECT_TRUE(Util::GetTransform(c, c).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  EXPECT_TRUE(Util::GetTransform2D(c, c).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
  // Same point in the world: T(b) * (T(b)^-1 T(a)) p == T(a) p.
  Eigen::Matrix4d tc, tb;
  Util::CarPose2Tgl(c, &tc);
  Util::CarPose2Tgl(b, &tb);
  const Eigen::Vector4d q(0.5, -1.5, 2.0, 1.0);
  EXPECT_TRUE((tb * Util::GetTransform(c, b) * q).isApprox(tc * q, 1e-12));
}

TEST(PoseConversionTest, PlanarFormUsesHeadingAndSpatialFormUsesYaw) {
  Pose pose;
  // The two angles differ so that reading the wrong field shows: sin(1.0) is about 0.84, sin(0.5)
  // about 0.48.
  pose.yaw = 0.5;
  pose.heading = 1.0;
  Eigen::Matrix3d se2;
  Util::CarPose2SE2(pose, &se2);
  EXPECT_NEAR(se2(1, 0), std::sin(1.0), 1e-15);
  Eigen::Matrix4d tgl;
  Util::CarPose2Tgl(pose, &tgl);
  EXPECT_NEAR(tgl(1, 0), std::sin(0.5), 1e-15);
}

TEST(PoseConversionTest, PitchStaysWithinHalfTurn) {
  for (double pitch : {-1.5, -0.7, 0.0, 0.9, 1.5}) {
    // Yaw + pi, pi - pitch, roll + pi describes the same rotation, so the conversion must pick the
    // solution with pitch inside a quarter turn either way.
    const Eigen::Vector3d ypr = Util::R2ypr(Util::ypr2R(Eigen::Vector3d(-2.8, pitch, 3.0)));
    EXPECT_NEAR(ypr(1), pitch, 1e-9);
    EXPECT_LE(std::fabs(ypr(0)), kPi);
    EXPECT_LE(std::fabs(ypr(2)), kPi);
  }
}

}  // namespace
}  // namespace common
}  // namespace orvanta
