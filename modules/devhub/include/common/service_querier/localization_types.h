// Records of the localization services: the pose window kept by the
// localization querier, the odometry of one localization update, stored and
// handed-out poses, and the status word.
//
// The window has one fixed layout in process memory and in shared memory,
// where it is a format between processes; every size and offset is pinned.
// Positions are metres, angles radians, stamps unsigned nanoseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {

/// Status of a localization update; stored and returned, never interpreted.
struct LMSFStatus {
  std::uint32_t status = 0;
};

/// Odometry of one localization update: ten three-vectors and a heading.
struct OdometryInfo {
  double position[3] = {};       // x, y, z of the pose built from this record
  double vector_1[3] = {};       // carried unchanged
  double vector_2[3] = {};       // not carried into the window (zeros there)
  double attitude[3] = {};       // roll, pitch, yaw of the pose built from this record
  double vector_4[3] = {};       // carried unchanged
  double velocity[3] = {};       // becomes the window's velocity entry
  double vector_6[3] = {};       // carried unchanged
  double vector_7[3] = {};       // carried unchanged
  double vector_8[3] = {};       // carried unchanged
  double angular_speed[3] = {};  // becomes the window's angular-speed entry
  double heading = 0.0;          // not carried; a prediction writes its yaw here
};

/// One stored pose: position and rotation quaternion (x, y, z, w).
struct SE3Pose {
  std::uint64_t timestamp = 0;
  double position[3] = {};
  double rotation[4] = {};
};

/// The car pose handed to callers.
struct Pose {
  std::uint64_t timestamp = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double roll = 0.0;
  double pitch = 0.0;
  double yaw = 0.0;
  double heading = 0.0;  // planar rotation angle; the conversions write yaw here
};

/// Capacity of the pose window.
constexpr std::size_t kLocalizationWindowCapacity = 1000;

/// The pose window: newest entry first. A window nothing has written is all
/// zero (valid_len 0).
struct LocalizationInfo {
  std::uint64_t timestamp = 0;  // stamp of the update that wrote the window
  LMSFStatus status;            // status of that update
  std::uint32_t reserved = 0;
  OdometryInfo odometry;        // odometry of that update
  std::uint64_t valid_len = 0;  // valid entries, 0 to 1000
  SE3Pose poses[kLocalizationWindowCapacity];
  double velocity[kLocalizationWindowCapacity][3] = {};
  double angular_speed[kLocalizationWindowCapacity][3] = {};
};

static_assert(sizeof(LMSFStatus) == 4, "LMSFStatus is one 32-bit word");
static_assert(sizeof(OdometryInfo) == 248, "OdometryInfo is 248 bytes");
static_assert(offsetof(OdometryInfo, attitude) == 72, "attitude at 72");
static_assert(offsetof(OdometryInfo, velocity) == 120, "velocity at 120");
static_assert(offsetof(OdometryInfo, angular_speed) == 216, "angular_speed at 216");
static_assert(offsetof(OdometryInfo, heading) == 240, "heading at 240");
static_assert(sizeof(SE3Pose) == 64, "SE3Pose is 64 bytes");
static_assert(offsetof(SE3Pose, position) == 8, "position at 8");
static_assert(offsetof(SE3Pose, rotation) == 32, "rotation at 32");
static_assert(sizeof(LocalizationInfo) == 112272, "LocalizationInfo is 112272 bytes");
static_assert(offsetof(LocalizationInfo, status) == 8, "status at 8");
static_assert(offsetof(LocalizationInfo, reserved) == 12, "reserved at 12");
static_assert(offsetof(LocalizationInfo, odometry) == 16, "odometry at 16");
static_assert(offsetof(LocalizationInfo, valid_len) == 264, "valid_len at 264");
static_assert(offsetof(LocalizationInfo, poses) == 272, "poses at 272");
static_assert(offsetof(LocalizationInfo, velocity) == 64272, "velocity at 64272");
static_assert(offsetof(LocalizationInfo, angular_speed) == 88272, "angular_speed at 88272");

}  // namespace orvanta
