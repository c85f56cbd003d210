// Pose, velocity and transform lookups in a given window.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/service_querier/localization_querier_util.h"
#include "devhub/testing/window_builder.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace common {
namespace {

using testing::MakeWindow;
using testing::StoredPose;
using Util = LocalizationQuerierUtil;
using Capture = orvanta::testing::LogCapture;

constexpr std::uint64_t kMs = 1000000ULL;
// Stamps are in nanoseconds, so this is two seconds. Windows run newest first: poses[0] has the
// newest stamp and the last valid index the oldest.
constexpr std::uint64_t kNewest = 2000000000ULL;

// The limit is exclusive on both sides: 5 ms off is answered, exactly 10 ms is refused. Stamp 0
// asks for the newest entry and skips the distance check, although here it lies a full second
// away.
TEST(WindowLookupTest, SingleEntryAnswersWithinTenMilliseconds) {
  auto window = MakeWindow(1, 10 * kMs, 1000000000ULL);
  struct Case {
    std::uint64_t t;
    adStatus_t expected;
  };
  for (const Case& c : {Case{1005000000ULL, AD_STATUS_SUCCESS}, Case{995000000ULL, AD_STATUS_SUCCESS},
                        Case{1000000000ULL, AD_STATUS_SUCCESS}, Case{0, AD_STATUS_SUCCESS},
                        Case{1010000000ULL, AD_STATUS_INVALID_ARGUMENTS},
                        Case{990000000ULL, AD_STATUS_INVALID_ARGUMENTS}}) {
    // A fresh capture per case keeps a line logged for an earlier stamp from satisfying a later
    // check.
    Capture capture;
    Pose pose;
    EXPECT_EQ(Util::GetCarPoseFromWindow(*window, c.t, &pose), c.expected) << c.t;
    if (c.expected == AD_STATUS_SUCCESS) {
      EXPECT_EQ(pose.timestamp, 1000000000ULL) << "the entry keeps its own stamp";
    } else {
      EXPECT_TRUE(capture.Contains("[GetCarPoseFromWindow] only one pose in pose window")) << c.t;
    }
  }
}

TEST(WindowLookupTest, EmptyWindowIsRefusedWithRateLimitedLine) {
  LocalizationInfo empty;
  Capture capture;
  Pose pose;
  // Rate limiting applies to the log line only; each of the five calls still returns the error.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Util::GetCarPoseFromWindow(empty, 123, &pose), AD_STATUS_INVALID_ARGUMENTS);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains("[GetCarPoseFromWindow] 1 pose window valid len: 0"));
}

TEST(WindowLookupTest, ExactStampYieldsThatEntry) {
  auto window = MakeWindow(20, 10 * kMs, kNewest);
  Pose expected;
  Util::SE3Pose2CarPose(window->poses[3], &expected);
  Pose pose;
  ASSERT_EQ(Util::GetCarPoseFromWindow(*window, window->poses[3].timestamp, &pose), AD_STATUS_SUCCESS);
  EXPECT_EQ(pose.timestamp, window->poses[3].timestamp);
  EXPECT_NEAR(pose.x, expected.x, 1e-12);
  EXPECT_NEAR(pose.yaw, expected.yaw, 1e-12);
  // Stamp 0 means the newest entry here too, so the result carries that entry's stamp rather than
  // 0.
  ASSERT_EQ(Util::GetCarPoseFromWindow(*window, 0, &pose), AD_STATUS_SUCCESS);
  EXPECT_EQ(pose.timestamp, kNewest);
}

// The target is halfway between the entries, so yaw is 0.10 + 0.5 * 0.10 = 0.15 and x is 1.5.
// Unlike an exact hit on an entry, the result takes the requested stamp.
TEST(WindowLookupTest, InterpolatesYawAndPosition) {
  LocalizationInfo window;
  window.valid_len = 2;
  window.poses[0] = StoredPose(kNewest, 2.0, 4.0, 0.0, 0.0, 0.0, 0.20);
  window.poses[1] = StoredPose(kNewest - 10 * kMs, 1.0, 2.0, 0.0, 0.0, 0.0, 0.10);
  Pose pose;
  ASSERT_EQ(Util::GetCarPoseFromWindow(window, kNewest - 5 * kMs, &pose), AD_STATUS_SUCCESS);
  EXPECT_NEAR(pose.yaw, 0.15, 1e-9);
  EXPECT_NEAR(pose.x, 1.5, 1e-12);
  EXPECT_NEAR(pose.y, 3.0, 1e-12);
  EXPECT_EQ(pose.timestamp, kNewest - 5 * kMs);
}

// Averaging 3.10 and -3.10 directly gives 0, the opposite direction. The short way across the seam
// is only about 0.083 rad, and its midpoint is pi.
TEST(WindowLookupTest, InterpolationAcrossTheSeamIsCritical) {
  LocalizationInfo window;
  window.valid_len = 2;
  window.poses[0] = StoredPose(kNewest, 0, 0, 0, 0, 0, -3.10);
  window.poses[1] = StoredPose(kNewest - 10 * kMs, 0, 0, 0, 0, 0, 3.10);
  Capture capture;
  Pose pose;
  ASSERT_EQ(Util::GetCarPoseFromWindow(window, kNewest - 5 * kMs, &pose), AD_STATUS_SUCCESS);
  // Either sign of pi is the same direction, so only the magnitude is compared.
  EXPECT_NEAR(std::fabs(pose.yaw), 3.14159265358979, 1e-6);
  EXPECT_TRUE(capture.Contains("[INTERPOLATE] critical interpolation"));
  // Despite the word critical in its text, the line is logged at info level.
  EXPECT_EQ(capture.Lines()[0].level, kLogInfo);
}

// Ten entries 10 ms apart span 90 ms, which is also how far ahead extrapolation reaches. 50 ms
// ahead works, 95 ms fails inside the extrapolation, and 100 ms is refused as too far ahead, each
// with its own status.
TEST(WindowLookupTest, ExtrapolatesOnlyCloselyAheadWithEnoughEntries) {
  auto window = MakeWindow(10, 10 * kMs, kNewest);
  Pose newest;
  Util::SE3Pose2CarPose(window->poses[0], &newest);
  {
    Pose pose;
    ASSERT_EQ(Util::GetCarPoseFromWindow(*window, kNewest + 50 * kMs, &pose), AD_STATUS_SUCCESS);
    EXPECT_NEAR(pose.x, newest.x + 0.5, 1e-9);  // 10 m/s for 50 ms more
    EXPECT_NEAR(pose.yaw, 0.01, 1e-9);
    EXPECT_EQ(pose.timestamp, kNewest + 50 * kMs);
  }
  {
    Capture capture;
    Pose pose;
    // The logged start is newest + 90 ms and the end is the newest stamp; the target at + 95 ms
    // falls outside that range.
    EXPECT_EQ(Util::GetCarPoseFromWindow(*window, kNewest + 95 * kMs, &pose), AD_STATUS_LOCALIZATION_ERROR);
    EXPECT_TRUE(capture.Contains("[ExtrapolateCarpose] failed to interpolate carpose with timestamps"
                                 "[start, end, target] :" +
                                 std::to_string(kNewest + 90 * kMs) + " " + std::to_string(kNewest) + " " +
                                 std::to_string(kNewest + 95 * kMs)));
  }
  {
    Capture capture;
    Pose pose;
    EXPECT_EQ(Util::GetCarPoseFromWindow(*window, kNewest + 100 * kMs, &pose), AD_STATUS_INVALID_ARGUMENTS);
    EXPECT_TRUE(capture.Contains("input timestamp ahead of pose window head[input time, window head] : " +
                                 std::to_string(kNewest + 100 * kMs) + ", " + std::to_string(kNewest)));
  }
  // One entry short of the ten that extrapolation needs, so even 20 ms ahead is refused.
  auto nine = MakeWindow(9, 10 * kMs, kNewest);
  Capture capture;
  Pose pose;
  EXPECT_EQ(Util::GetCarPoseFromWindow(*nine, kNewest + 20 * kMs, &pose), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("but not enough data to extrapolate[input time, window head] : "));
  // Nine entries reach back 80 ms, so this stamp is 1 ms older than the oldest entry. There is no
  // extrapolation backwards.
  EXPECT_EQ(Util::GetCarPoseFromWindow(*nine, kNewest - 81 * kMs, &pose), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("input timestamp behind of pose window end[input time, window end] : "));
}

// A window from another process may claim more entries than it holds.
TEST(WindowLookupTest, ValidLengthBeyondCapacityIsClamped) {
  // The full window spans nearly 10 s, so its newest stamp is 20 s; counting back from kNewest
  // would take the unsigned stamps below zero.
  auto window = MakeWindow(kLocalizationWindowCapacity, 10 * kMs, 20000000000ULL);
  const std::uint64_t oldest = window->poses[kLocalizationWindowCapacity - 1].timestamp;
  // The claims are one entry too many, a huge count, and the largest value, which would wrap to 0
  // if one were added to it.
  for (std::uint64_t claimed : {std::uint64_t{1001}, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    window->valid_len = claimed;
    Pose pose;
    // The target lies between the two oldest real entries, so the search must still reach the last
    // slot; 5 ms before the oldest must be refused whatever length is claimed.
    EXPECT_EQ(Util::GetCarPoseFromWindow(*window, oldest + 5 * kMs, &pose), AD_STATUS_SUCCESS) << claimed;
    EXPECT_EQ(Util::GetCarPoseFromWindow(*window, oldest - 5 * kMs, &pose), AD_STATUS_INVALID_ARGUMENTS);
    PointENU_t v;
    EXPECT_EQ(Util::GetVelocityFromWindow(*window, oldest, &v), AD_STATUS_SUCCESS);
    // Each entry's x velocity equals its index, so 999 identifies the last of 1000 slots.
    EXPECT_EQ(v.x, 999.0);
    OdometryInfo odometry;
    EXPECT_EQ(Util::GetPredictedCarPoseFromWindow(*window, 20000000000ULL, &odometry, &pose), AD_STATUS_SUCCESS);
  }
}

// Prediction asks for one entry more than extrapolation: ten are refused, eleven accepted.
TEST(WindowLookupTest, PredictionNeedsElevenEntriesAndFillsOdometry) {
  auto ten = MakeWindow(10, 10 * kMs, kNewest);
  OdometryInfo odometry;
  Pose pose;
  EXPECT_EQ(Util::GetPredictedCarPoseFromWindow(*ten, kNewest, &odometry, &pose), AD_STATUS_INVALID_ARGUMENTS);

  auto window = MakeWindow(11, 10 * kMs, kNewest);
  window->odometry.velocity[0] = 7.0;
  window->odometry.angular_speed[2] = 0.5;
  // The window and the caller hold different values here, so a copy of this field would be noticed
  // below.
  window->odometry.vector_1[0] = 99.0;
  odometry.vector_1[0] = -1.0;
  // Prediction never looks back: even 1 ns before the newest entry is refused.
  EXPECT_EQ(Util::GetPredictedCarPoseFromWindow(*window, kNewest - 1, &odometry, &pose), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(Util::GetPredictedCarPoseFromWindow(*window, kNewest, nullptr, &pose), AD_STATUS_NULL_POINTER);
  Capture capture;
  ASSERT_EQ(Util::GetPredictedCarPoseFromWindow(*window, kNewest, &odometry, &pose), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[GetPreCarPoseFromWindow] ahead gap 0"));
  Pose newest;
  Util::SE3Pose2CarPose(window->poses[0], &newest);
  EXPECT_EQ(pose.timestamp, kNewest);
  EXPECT_NEAR(pose.x, newest.x, 1e-9);
  // Position, attitude and heading are filled from the predicted pose, while velocity and angular
  // speed come from the window's odometry.
  EXPECT_NEAR(odometry.position[0], newest.x, 1e-9);
  EXPECT_NEAR(odometry.attitude[2], newest.yaw, 1e-9);
  EXPECT_NEAR(odometry.heading, newest.yaw, 1e-9);
  EXPECT_EQ(odometry.velocity[0], 7.0);
  EXPECT_EQ(odometry.angular_speed[2], 0.5);
  EXPECT_EQ(odometry.vector_1[0], -1.0) << "left as the caller passed it";
  EXPECT_EQ(Util::GetPredictedCarPoseFromWindow(*window, kNewest + 100 * kMs, &odometry, &pose),
            AD_STATUS_INVALID_ARGUMENTS);
}

TEST(WindowLookupTest, TransformBetweenStamps) {
  auto window = MakeWindow(20, 10 * kMs, kNewest);
  Eigen::Matrix4d out;
  // 55 ms back falls between two entries, so the pose is interpolated; using one stamp for both
  // ends must still give identity.
  ASSERT_EQ(Util::GetTransform(*window, kNewest - 55 * kMs, kNewest - 55 * kMs, &out), AD_STATUS_SUCCESS);
  EXPECT_TRUE(out.isApprox(Eigen::Matrix4d::Identity(), 1e-9));
  // 10 m/s along x with heading 0.01: the older frame's origin lies 1 m
  // behind the newer one, seen from the newer frame.
  Eigen::Matrix3d planar;
  ASSERT_EQ(Util::GetTransform2D(*window, kNewest - 100 * kMs, kNewest, &planar), AD_STATUS_SUCCESS);
  const Eigen::Vector3d origin = planar * Eigen::Vector3d(0, 0, 1);
  EXPECT_NEAR(origin.x(), -std::cos(0.01), 1e-9);
  EXPECT_NEAR(origin.y(), std::sin(0.01), 1e-9);

  Capture capture;
  // A known value is set first so the check after the failed call can show that the output was not
  // written.
  out.setIdentity();
  EXPECT_EQ(Util::GetTransform(*window, kNewest + 200 * kMs, kNewest, &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[LOCALIZATION] car pose invalid, please check from_timestamp"));
  EXPECT_EQ(capture.Count(), 2u) << "the to-stamp is not looked up";
  EXPECT_TRUE(out.isIdentity());
}

// Velocity and angular speed are taken from a fixed 10 ms grid counted from
// the oldest entry.
TEST(WindowLookupTest, VelocityGrid) {
  struct Case {
    std::uint64_t step;
    std::int64_t offset_from_oldest_ms;  // or from the newest when `from_newest`
    bool from_newest;
    adStatus_t expected;
    double entry;  // velocity x of the expected entry = its index
  };
  constexpr std::size_t n = 30;
  // With n = 30 the oldest index is 29. An offset of 24 ms rounds to 2 grid steps, giving index
  // 27; 26 ms rounds to 3, giving 26. Slightly ahead of the newest entry the index is held at 0.
  // With entries 20 ms apart the count still uses 10 ms: 25 ms rounds up to 3 steps, and 295 ms
  // rounds to 30, past the newest index, so it is refused although the window spans 580 ms.
  const std::vector<Case> cases = {
      {10 * kMs, 24, false, AD_STATUS_SUCCESS, n - 3},
      {10 * kMs, 26, false, AD_STATUS_SUCCESS, n - 4},
      {10 * kMs, 50, true, AD_STATUS_SUCCESS, 0},
      {10 * kMs, 150, true, AD_STATUS_INVALID_ARGUMENTS, 0},
      {10 * kMs, -1, false, AD_STATUS_INVALID_ARGUMENTS, 0},
      {20 * kMs, 25, false, AD_STATUS_SUCCESS, n - 4},
      {20 * kMs, 10 * (n - 1) + 5, false, AD_STATUS_INVALID_ARGUMENTS, 0},
  };
  for (const Case& c : cases) {
    auto window = MakeWindow(n, c.step, kNewest);
    const std::uint64_t anchor = c.from_newest ? kNewest : window->poses[n - 1].timestamp;
    // The sum is done in signed arithmetic because an offset may be negative, as in the case 1 ms
    // before the oldest entry.
    const std::uint64_t t = static_cast<std::uint64_t>(static_cast<std::int64_t>(anchor) +
                                                       c.offset_from_oldest_ms * static_cast<std::int64_t>(kMs));
    PointENU_t v;
    PointENU_t w;
    EXPECT_EQ(Util::GetVelocityFromWindow(*window, t, &v), c.expected) << c.step << " " << c.offset_from_oldest_ms;
    EXPECT_EQ(Util::GetAngularSpeedFromWindow(*window, t, &w), c.expected);
    if (c.expected == AD_STATUS_SUCCESS) {
      EXPECT_EQ(v.x, c.entry) << c.step << " " << c.offset_from_oldest_ms;
      EXPECT_EQ(w.z, c.entry);
    }
  }
  auto window = MakeWindow(n, 10 * kMs, kNewest);
  Capture capture;
  PointENU_t v;
  // The line prints stamps in seconds: 2 s plus 150 ms appears as 2.15.
  EXPECT_EQ(Util::GetVelocityFromWindow(*window, kNewest + 150 * kMs, &v), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[GetVelocityFromWindow] input timestamp ahead of pose window head[input time, "
                               "window head] : 2.15, 2"));
  EXPECT_EQ(Util::GetAngularSpeedFromWindow(*window, kNewest, nullptr), AD_STATUS_NULL_POINTER);
  LocalizationInfo empty;
  EXPECT_EQ(Util::GetAngularSpeedFromWindow(empty, kNewest, &v), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("[GetAngularSpeedFromWindow] angular window valid len: 0"));
}

// Batch lookups read only the newest poses that cover their earliest stamp;
// for every stamp at or after it the answer must be the whole window's, bit
// for bit, including refusals, extrapolation and windows shorter than the
// extrapolation base.
TEST(WindowLookupTest, PosesCoveringAStampAnswerLikeTheWholeWindow) {
  constexpr std::uint64_t kLate = 20000000000ULL;  // 1000 poses 10 ms apart fit before it
  // The sizes cover the single-entry rule, both sides of the ten-entry extrapolation base, and a
  // full window.
  for (std::size_t n : {1u, 2u, 9u, 10u, 11u, 1000u}) {
    auto window = MakeWindow(n, 10 * kMs, kLate);
    const std::uint64_t oldest = kLate - (n - 1) * 10 * kMs;
    // The earliest stamps include 0, which asks for the newest entry, 1 ns before the oldest
    // entry, exact entries, points between entries, and one ahead of the window.
    for (std::uint64_t earliest :
         {std::uint64_t{0}, oldest - 1, oldest, oldest + 5 * kMs, kLate - 85 * kMs, kLate - 10 * kMs, kLate,
          kLate + 30 * kMs}) {
      const std::size_t count = Util::PosesCovering(*window, earliest);
      ASSERT_LE(count, n);
      ASSERT_GE(count, std::min<std::size_t>(n, 10)) << "the extrapolation base is always kept";
      // The extra 7 ns make the stamps drift off the 10 ms spacing, so exact hits and
      // interpolation are both tried. Running to 120 ms past the newest entry also takes in
      // extrapolation and its refusals.
      for (std::uint64_t t = earliest; t <= kLate + 120 * kMs && t >= earliest; t += 3 * kMs + 7) {
        Pose whole;
        Pose part;
        const adStatus_t expected = Util::GetCarPoseFromWindow(*window, t, &whole);
        // Both calls read the same array; only the number of poses offered differs.
        ASSERT_EQ(Util::GetCarPoseFromPoses(window->poses, count, t, &part), expected)
            << "n " << n << " earliest " << earliest << " t " << t;
        // After a refusal only the status is compared, not the contents of the poses.
        if (expected != AD_STATUS_SUCCESS) continue;
        // Comparing bytes is stricter than a tolerance: even 0.0 against -0.0 would fail.
        EXPECT_EQ(std::memcmp(&whole, &part, sizeof(Pose)), 0) << "n " << n << " t " << t;
      }
    }
    if (n == 1000) {
      // The entry at index 9 is 90 ms old and so covers a stamp 85 ms back; indices 0 to 9 make
      // ten poses, out of 1000.
      EXPECT_EQ(Util::PosesCovering(*window, kLate - 85 * kMs), 10u) << "a revolution reads ten poses";
    }
  }
}

}  // namespace
}  // namespace common
}  // namespace orvanta
