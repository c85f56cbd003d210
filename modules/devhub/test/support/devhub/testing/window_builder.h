// Builds pose windows for the localization tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/service_querier/localization_querier_util.h"
#include "common/service_querier/localization_types.h"

namespace orvanta {
namespace testing {

/// Stored form of a car pose.
inline SE3Pose StoredPose(std::uint64_t stamp, double x, double y, double z, double roll, double pitch, double yaw) {
  Pose pose;
  pose.x = x;
  pose.y = y;
  pose.z = z;
  pose.roll = roll;
  pose.pitch = pitch;
  pose.yaw = yaw;
  Eigen::Matrix4d tgl;
  common::LocalizationQuerierUtil::CarPose2Tgl(pose, &tgl);
  SE3Pose se3;
  se3.timestamp = stamp;
  common::LocalizationQuerierUtil::Tgl2SE3Pose(tgl, &se3);
  return se3;
}

/// A window of `n` entries `step_ns` apart, newest at `newest`; entry i is
/// the pose `at(stamp)` and carries velocity (i, 0, 0) and angular speed
/// (0, 0, i). The window is heap-allocated (112 kB).
inline std::unique_ptr<LocalizationInfo> MakeWindow(std::size_t n, std::uint64_t step_ns, std::uint64_t newest,
                                                    const std::function<SE3Pose(std::uint64_t)>& at = nullptr) {
  auto window = std::make_unique<LocalizationInfo>();
  window->valid_len = n;
  window->timestamp = newest;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t stamp = newest - i * step_ns;
    // Default motion: 10 m/s along x, heading slowly turning.
    window->poses[i] =
        at ? at(stamp) : StoredPose(stamp, 10.0 * (static_cast<double>(stamp) * 1e-9 - 1.0), 0.0, 0.0, 0.0, 0.0, 0.01);
    window->velocity[i][0] = static_cast<double>(i);
    window->angular_speed[i][2] = static_cast<double>(i);
  }
  return window;
}

}  // namespace testing
}  // namespace orvanta
