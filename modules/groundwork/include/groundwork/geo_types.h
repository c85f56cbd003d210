// Plain coordinate records shared by the geodetic converter and its users.
#pragma once

namespace orvanta {

/// Longitude and latitude in degrees, height in metres, in that order.
struct PointLLH_t {
  double lon = 0.0;
  double lat = 0.0;
  double height = 0.0;
};

/// Local east/north/up coordinates in metres (x east, y north, z up).
struct PointENU_t {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

static_assert(sizeof(PointENU_t) == 24, "PointENU_t is three packed doubles");
static_assert(sizeof(PointLLH_t) == 24, "PointLLH_t is three packed doubles");

}  // namespace orvanta
