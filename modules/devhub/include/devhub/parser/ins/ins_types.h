// Navigation records produced by the INS parsers.
//
// Plain values copied by value. Every record starts with a quality code and a
// time in seconds since the Unix epoch (optionally moved onto the local clock,
// see ParserNovatel). Angles are radians, distances metres, speeds m/s.
#pragma once

#include <cstdint>

namespace orvanta {

/// GNSS fix: the position part comes from the best-GNSS-position log, the
/// velocity part from the best-GNSS-velocity log.
struct Gnss {
  /// Quality of the position solution: 0 no usable solution, 1 propagated,
  /// 100 single point, 101 differential/SBAS, 102 PPP or correction service,
  /// 103 float RTK, 200 fixed RTK.
  std::int32_t status = 0;
  double time = 0.0;       ///< s, time of the last position or velocity decoded
  double lon = 0.0;        ///< degrees
  double lat = 0.0;        ///< degrees
  double height = 0.0;     ///< m, ellipsoidal (MSL height plus undulation)
  double lon_sd = 0.0;     ///< m
  double lat_sd = 0.0;     ///< m
  double height_sd = 0.0;  ///< m
  double ve = 0.0;         ///< m/s east
  double vn = 0.0;         ///< m/s north
  double vu = 0.0;         ///< m/s up
  double ve_sd = 0.0;      ///< m/s, 0.02 once a velocity was decoded
  double vn_sd = 0.0;      ///< m/s, 0.02 once a velocity was decoded
  double vu_sd = 0.0;      ///< m/s, 0.1 once a velocity was decoded
  std::int32_t satellites = 0;  ///< satellites used in the solution
};

/// INS solution: position, velocity and attitude.
struct Ins {
  /// 200 solution good; 100 aligning, high variance, free-running or
  /// alignment complete; 0 otherwise.
  std::int32_t status = 0;
  double time = 0.0;     ///< s
  double lon = 0.0;      ///< degrees
  double lat = 0.0;      ///< degrees
  double height = 0.0;   ///< m, ellipsoidal
  double roll = 0.0;     ///< rad
  double pitch = 0.0;    ///< rad
  double azimuth = 0.0;  ///< rad clockwise from north, 0 to 2*pi (not wrapped)
  double ve = 0.0;       ///< m/s
  double vn = 0.0;       ///< m/s
  double vu = 0.0;       ///< m/s
};

/// Raw IMU sample scaled by the IMU type's factors.
struct Imu {
  std::int32_t status = 0;  ///< 100, or 0 when the IMU flagged an error
  double time = 0.0;        ///< s
  double acc_x = 0.0;
  double acc_y = 0.0;
  double acc_z = 0.0;
  double gyro_x = 0.0;
  double gyro_y = 0.0;
  double gyro_z = 0.0;
};

/// Heading of the baseline between two antennas.
struct DualAntennaHeading {
  std::int32_t status = 0;  ///< same codes as Gnss::status
  double time = 0.0;        ///< s
  float heading = 0.0f;     ///< rad in (-pi, pi]
  float heading_sd = 0.0f;  ///< rad
  float pitch = 0.0f;       ///< rad
  float pitch_sd = 0.0f;    ///< rad
};

}  // namespace orvanta
