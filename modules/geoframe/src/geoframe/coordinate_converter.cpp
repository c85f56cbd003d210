#include "geoframe/coordinate_converter.h"

#include <cmath>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "groundwork/status.h"

namespace orvanta {
namespace {

// WGS-84 parameters. b is the rounded published value, not derived from e²;
// the resulting ~574 m² mismatch of b² shows as ~0.09 mm of height on a round
// trip through ECEF.
constexpr double kA = 6378137.0;             // semi-major axis, m
constexpr double kB = 6356752.3142;          // semi-minor axis, m
constexpr double kE2 = 0.00669437999014;     // first eccentricity squared
constexpr double kEp2 = 0.00673949674228;    // second eccentricity squared

// Derived products, evaluated once in double precision.
constexpr double kOneMinusE2 = 1.0 - kE2;
constexpr double kB2 = kB * kB;
constexpr double k54B2 = 54.0 * kB2;
constexpr double kE2A2MinusB2 = kE2 * (kA * kA - kB2);
constexpr double kE4 = kE2 * kE2;
constexpr double k2E4 = 2.0 * kE4;
constexpr double kA2Half = kA * kA / 2.0;

constexpr char kTag[] = "CoordinateConverter";

double DegToRad(double deg) { return deg / 180.0 * kPi; }
double RadToDeg(double rad) { return rad / kPi * 180.0; }

}  // namespace

void CoordinateConverter::SetOrigin(const PointLLH_t& origin) {
  origin_lon_rad_ = DegToRad(origin.lon);
  origin_lat_rad_ = DegToRad(origin.lat);
  origin_height_ = origin.height;
  LLA2ECEF(origin, &origin_ecef_);

  const double sin_lon = std::sin(origin_lon_rad_);
  const double cos_lon = std::cos(origin_lon_rad_);
  const double sin_lat = std::sin(origin_lat_rad_);
  const double cos_lat = std::cos(origin_lat_rad_);
  const double rows[3][3] = {
      {-sin_lon, cos_lon, 0.0},                                // east
      {-sin_lat * cos_lon, -sin_lat * sin_lon, cos_lat},       // north
      {cos_lat * cos_lon, cos_lat * sin_lon, sin_lat},         // up
  };
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      ecef_to_enu_[r][c] = rows[r][c];
      enu_to_ecef_[c][r] = rows[r][c];
    }
  }
  has_origin_ = true;
}

int CoordinateConverter::GetOrigin(PointLLH_t* out) const {
  if (!has_origin_) {
    ORV_ERROR(kTag) << "CoordinateConverter doesn't have origin yet.";
    return AD_STATUS_INTERNAL_ERROR;
  }
  out->lon = RadToDeg(origin_lon_rad_);
  out->lat = RadToDeg(origin_lat_rad_);
  out->height = origin_height_;
  return AD_STATUS_SUCCESS;
}

void CoordinateConverter::LLA2ECEF(const PointLLH_t& llh, PointENU_t* out) const {
  const double phi = DegToRad(llh.lat);
  const double lambda = DegToRad(llh.lon);
  const double h = llh.height;
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double n = kA / std::sqrt(1.0 - kE2 * sin_phi * sin_phi);
  out->x = (n + h) * cos_phi * std::cos(lambda);
  out->y = (n + h) * cos_phi * std::sin(lambda);
  out->z = (n * kOneMinusE2 + h) * sin_phi;
}

void CoordinateConverter::ECEF2LLA(const PointENU_t& ecef, PointLLH_t* out) const {
  const double x = ecef.x;
  const double y = ecef.y;
  const double z = ecef.z;
  const double z2 = z * z;
  const double p2 = x * x + y * y;
  const double p = std::sqrt(p2);
  const double f = k54B2 * z2;
  const double g = p2 + kOneMinusE2 * z2 - kE2A2MinusB2;
  const double c = kE4 * f * p2 / std::pow(g, 3.0);
  const double s = std::cbrt(1.0 + c + std::sqrt(c * c + 2.0 * c));
  const double k = s + 1.0 / s + 1.0;
  const double big_p = f / (3.0 * k * k * g * g);
  const double q = std::sqrt(1.0 + k2E4 * big_p);
  const double r0 = -(big_p * kE2 * p) / (1.0 + q) +
                    std::sqrt(kA2Half * (1.0 + 1.0 / q) - kOneMinusE2 * big_p * z2 / (q * (1.0 + q)) -
                              big_p * p2 / 2.0);
  const double t = p - kE2 * r0;
  const double u = std::sqrt(t * t + z2);
  const double v = std::sqrt(t * t + kOneMinusE2 * z2);
  const double z0 = kB2 * z / (kA * v);
  out->height = u * (1.0 - kB2 / (kA * v));
  out->lat = RadToDeg(std::atan((z + kEp2 * z0) / p));
  out->lon = RadToDeg(std::atan2(y, x));
}

int CoordinateConverter::ecef2Enu(const PointENU_t& ecef, PointENU_t* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  if (!has_origin_) {
    ORV_ERROR(kTag) << "CoordinateConverter doesn't have origin yet, please set it first.";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const double d[3] = {ecef.x - origin_ecef_.x, ecef.y - origin_ecef_.y, ecef.z - origin_ecef_.z};
  const auto& r = ecef_to_enu_;
  out->x = r[0][0] * d[0] + r[0][1] * d[1] + r[0][2] * d[2];
  out->y = r[1][0] * d[0] + r[1][1] * d[1] + r[1][2] * d[2];
  out->z = r[2][0] * d[0] + r[2][1] * d[1] + r[2][2] * d[2];
  return AD_STATUS_SUCCESS;
}

int CoordinateConverter::enu2Ecef(const PointENU_t& enu, PointENU_t* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  if (!has_origin_) {
    ORV_ERROR(kTag) << "CoordinateConverter doesn't have origin yet, please set it first.";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const auto& r = enu_to_ecef_;
  out->x = r[0][0] * enu.x + r[0][1] * enu.y + r[0][2] * enu.z + origin_ecef_.x;
  out->y = r[1][0] * enu.x + r[1][1] * enu.y + r[1][2] * enu.z + origin_ecef_.y;
  out->z = r[2][0] * enu.x + r[2][1] * enu.y + r[2][2] * enu.z + origin_ecef_.z;
  return AD_STATUS_SUCCESS;
}

int CoordinateConverter::LLA2ENU(const PointLLH_t& llh, PointENU_t* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  if (!has_origin_) {
    ORV_ERROR(kTag) << "CoordinateConverter doesn't have origin yet, please set it first.";
    return AD_STATUS_INTERNAL_ERROR;
  }
  PointENU_t ecef{};
  LLA2ECEF(llh, &ecef);
  return ecef2Enu(ecef, out);
}

int CoordinateConverter::ENU2LLA(const PointENU_t& enu, PointLLH_t* out) const {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  if (!has_origin_) {
    ORV_ERROR(kTag) << "CoordinateConverter doesn't have origin yet, please set it first.";
    return AD_STATUS_INTERNAL_ERROR;
  }
  PointENU_t ecef{};
  if (enu2Ecef(enu, &ecef) != AD_STATUS_SUCCESS) return AD_STATUS_INTERNAL_ERROR;
  ECEF2LLA(ecef, out);
  return AD_STATUS_SUCCESS;
}

}  // namespace orvanta
