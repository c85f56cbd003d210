/*
 * Checks the static functions of the motion compensator against hand-made poses with results
 * worked out by hand. A lookup brackets a stamp between two poses, and the pair it returns goes
 * straight into the interpolation, so those tests cover both steps together. Value tables drive
 * the bracketing and the angle adjustment. The GNSS test is one sequence whose calls depend on the
 * stamps and poses kept from the calls before, so their order matters.
 */
#include "devhub/util/lidar/motion_compensator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

OdometryExt PoseAt(double x, double yaw = 0.0) {
  OdometryExt p;
  p.x = x;
  p.yaw = yaw;
  return p;
}

struct BracketCase {
  std::uint64_t stamp;
  bool found;
  std::uint64_t last;
  std::uint64_t next;
  // The weights are linear in time and sum to 1. Stamp 250 lies 150 past key 100 in a span of 100,
  // so w_next is 1.5, w_last is -0.5 and the expected x is 2.5.
  double w_last;  // expected x of the interpolated pose is w_last * 1 + w_next * 2
  double w_next;
};

class BracketTest : public ::testing::TestWithParam<BracketCase> {};

TEST_P(BracketTest, KeysOneHundredAndTwoHundred) {
  const BracketCase c = GetParam();
  const PoseMap poses{{100, PoseAt(1.0)}, {200, PoseAt(2.0)}};
  testing::LogCapture capture;
  Eigen::Affine3d last, next;
  std::uint64_t last_stamp = 0, next_stamp = 0;
  // A mismatch must end the test here, because the code below uses the poses and stamps that a
  // successful lookup fills in.
  ASSERT_EQ(MotionCompensator::GetLastNextPose(c.stamp, poses, last, next, last_stamp, next_stamp), c.found);
  if (!c.found) {
    // The text ends in the literal 50, the stamp of the one refused row; another refused row would
    // need its own stamp here.
    EXPECT_TRUE(capture.Contains("[MotionCompensator] Packet stamp < all pose stamps : 50"));
    return;
  }
  EXPECT_EQ(last_stamp, c.last);
  EXPECT_EQ(next_stamp, c.next);
  const Eigen::Affine3d at = MotionCompensator::EstimatePacketAffine3d(last_stamp, next_stamp, last, next, c.stamp);
  EXPECT_DOUBLE_EQ(at.translation().x(), c.w_last * 1.0 + c.w_next * 2.0);
}

INSTANTIATE_TEST_SUITE_P(Table, BracketTest,
                         ::testing::Values(BracketCase{150, true, 100, 200, 0.5, 0.5},
                                           BracketCase{100, true, 100, 200, 1.0, 0.0},
                                           BracketCase{250, true, 100, 200, -0.5, 1.5},
                                           BracketCase{200, true, 100, 200, 0.0, 1.0},
                                           BracketCase{50, false, 0, 0, 0, 0}));

TEST(MotionCompensatorTest, EmptyMapIsRefusedWithItsLine) {
  testing::LogCapture capture;
  Eigen::Affine3d last, next;
  std::uint64_t a = 0, b = 0;
  EXPECT_FALSE(MotionCompensator::GetLastNextPose(5, PoseMap{}, last, next, a, b));
  EXPECT_TRUE(capture.Contains("[MotionCompensator] Pose map is empty!"));
}

TEST(MotionCompensatorTest, OneEntryMapGivesThatPoseWithoutDividingByZero) {
  const PoseMap poses{{100, PoseAt(3.0, 0.25)}};
  // Stamp 180 lies past the sole entry. Both ends of the bracket are then key 100, which leaves a
  // time span of 0 for the interpolation.
  for (const std::uint64_t stamp : {100ull, 180ull}) {
    Eigen::Affine3d last, next;
    std::uint64_t last_stamp = 0, next_stamp = 0;
    ASSERT_TRUE(MotionCompensator::GetLastNextPose(stamp, poses, last, next, last_stamp, next_stamp));
    EXPECT_EQ(last_stamp, 100u);
    EXPECT_EQ(next_stamp, 100u);
    const Eigen::Affine3d at = MotionCompensator::EstimatePacketAffine3d(last_stamp, next_stamp, last, next, stamp);
    EXPECT_TRUE(at.matrix().allFinite());
    EXPECT_TRUE(at.isApprox(last, 1e-12));
  }
}

struct AngleCase {
  double a, b;
  double a_after, b_after;
};

class CheckAngleTest : public ::testing::TestWithParam<AngleCase> {};

TEST_P(CheckAngleTest, OnlyTheNegativeAngleMovesByTwoPi) {
  const AngleCase c = GetParam();
  double a = c.a, b = c.b;
  // Both angles are passed by reference and changed in place. For 3.1 and -3.1, which lie 6.2
  // apart, the second becomes about 3.183; 0.0 and -3.1 lie 3.1 apart, just under pi, and stay as
  // they are.
  MotionCompensator::CheckAngle(a, b);
  EXPECT_DOUBLE_EQ(a, c.a_after);
  EXPECT_DOUBLE_EQ(b, c.b_after);
}

INSTANTIATE_TEST_SUITE_P(Table, CheckAngleTest,
                         ::testing::Values(AngleCase{3.1, -3.1, 3.1, 2 * M_PI - 3.1},
                                           AngleCase{-3.1, 3.1, 2 * M_PI - 3.1, 3.1},
                                           AngleCase{0.5, -0.5, 0.5, -0.5}, AngleCase{-0.5, -3.0, -0.5, -3.0},
                                           AngleCase{0.0, -3.1, 0.0, -3.1}));

TEST(MotionCompensatorTest, YawAcrossPiInterpolatesThroughPi) {
  const PoseMap poses{{100, PoseAt(0.0, 3.1)}, {200, PoseAt(0.0, -3.1)}};
  Eigen::Affine3d last, next;
  std::uint64_t a = 0, b = 0;
  ASSERT_TRUE(MotionCompensator::GetLastNextPose(150, poses, last, next, a, b));
  // A plain mean of 3.1 and -3.1 is 0, the opposite heading. With -3.1 moved up by two pi the
  // midpoint is exactly pi.
  const Eigen::Affine3d mid = MotionCompensator::EstimatePacketAffine3d(a, b, last, next, 150);
  const double yaw = std::atan2(mid.linear()(1, 0), mid.linear()(0, 0));
  // Headings pi and -pi are the same, and rounding decides which one atan2 returns, so the sign is
  // dropped.
  EXPECT_NEAR(std::fabs(yaw), M_PI, 1e-6);
}

TEST(MotionCompensatorTest, GetRotTurnsXIntoYForAQuarterYaw) {
  const Eigen::Vector3d v = MotionCompensator::GetRot(0, 0, M_PI / 2) * Eigen::Vector3d(1, 0, 0);
  EXPECT_NEAR(v.x(), 0.0, 1e-15);
  EXPECT_NEAR(v.y(), 1.0, 1e-15);
  EXPECT_NEAR(v.z(), 0.0, 1e-15);
}

// The GNSS pose keeps process-wide state: every case runs in its own process.
TEST(ComputeLidarPoseFromGnssTest, FirstCallIsTheOriginSecondIsRejectedThirdIntegrates) {
  // With an identity extrinsic the lidar pose equals the integrated pose, so the expected numbers
  // need no further transform.
  const Eigen::Matrix4d extrinsic = Eigen::Matrix4d::Identity();
  OdometryExt odometry = PoseAt(50.0);  // any position: the first call is the origin
  odometry.vx = 1.0;
  ASSERT_TRUE(MotionCompensator::ComputeLidarPoseFromGnss(extrinsic, 1000000000, false, &odometry));
  EXPECT_NEAR(odometry.x, 0.0, 1e-12);
  EXPECT_NEAR(odometry.y, 0.0, 1e-12);
  EXPECT_NEAR(odometry.z, 0.0, 1e-12);
  EXPECT_NEAR(odometry.roll, 0.0, 1e-12);
  EXPECT_NEAR(odometry.pitch, 0.0, 1e-12);
  EXPECT_NEAR(odometry.yaw, 0.0, 1e-12);

  // The second call measures against last_time 0 and is rejected.
  OdometryExt second = PoseAt(0.0);
  second.vx = 1.0;
  const OdometryExt before = second;
  EXPECT_FALSE(MotionCompensator::ComputeLidarPoseFromGnss(extrinsic, 1010000000, false, &second));
  EXPECT_EQ(second.x, before.x);
  EXPECT_EQ(second.vx, before.vx);

  // 10 ms after the second call: accepted, integrated from the first call
  // (20 ms at 1 m/s along x).
  OdometryExt third = PoseAt(0.0);
  third.vx = 1.0;
  ASSERT_TRUE(MotionCompensator::ComputeLidarPoseFromGnss(extrinsic, 1020000000, false, &third));
  EXPECT_NEAR(third.x, 0.02, 1e-9);

  // 10 ms later: 0.01 m further.
  OdometryExt fourth = PoseAt(0.0);
  fourth.vx = 1.0;
  ASSERT_TRUE(MotionCompensator::ComputeLidarPoseFromGnss(extrinsic, 1030000000, false, &fourth));
  EXPECT_NEAR(fourth.x, 0.03, 1e-9);

  // 25 ms and 1 ms later: rejected, unchanged.
  for (const std::int64_t t : {1055000000LL, 1056000000LL}) {
    // The 7.0 differs from any position the integration would give here, so a write by a rejected
    // call would show.
    OdometryExt late = PoseAt(7.0);
    EXPECT_FALSE(MotionCompensator::ComputeLidarPoseFromGnss(extrinsic, t, false, &late));
    EXPECT_EQ(late.x, 7.0);
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
