// Conversions on the WGS-84 ellipsoid between geodetic longitude/latitude/height
// (degrees, degrees, metres), earth-centred earth-fixed cartesian coordinates
// (ECEF, metres) and local east/north/up coordinates (ENU, metres) about an
// origin set by the caller.
//
// Threads: the conversions only read the converter; SetOrigin writes all of it.
// Converting on several threads is safe while nobody sets the origin; a client
// that changes the origin while others convert serialises the calls itself.
#pragma once

// The point records orvanta::PointLLH_t and orvanta::PointENU_t live in the
// foundations; this header brings them along, so users of the converter need
// only this header.
#include "groundwork/geo_types.h"

namespace orvanta {

class CoordinateConverter {
 public:
  CoordinateConverter() = default;

  /// The process-wide converter. Defined in the header, so the object belongs
  /// to the module that calls it and is one object per process.
  static CoordinateConverter& GetInstance() {
    static CoordinateConverter converter;
    return converter;
  }

  /// Makes `origin` (degrees, metres) the origin of the local frame. Not
  /// validated; a later call replaces the whole origin state.
  void SetOrigin(const PointLLH_t& origin);

  /// The origin in degrees and metres. 0, or -4 (with an ERROR line) before
  /// SetOrigin, output untouched.
  int GetOrigin(PointLLH_t* out) const;

  /// Geodetic to ECEF. Works without origin; `out` must be valid.
  void LLA2ECEF(const PointLLH_t& llh, PointENU_t* out) const;

  /// ECEF to geodetic (closed form of Heikkinen). Works without origin; `out`
  /// must be valid.
  void ECEF2LLA(const PointENU_t& ecef, PointLLH_t* out) const;

  /// ECEF to local ENU: 0, -16 for a null output, -4 without origin.
  int ecef2Enu(const PointENU_t& ecef, PointENU_t* out) const;

  /// Local ENU to ECEF: 0, -16 for a null output, -4 without origin.
  int enu2Ecef(const PointENU_t& enu, PointENU_t* out) const;

  /// Geodetic to local ENU: 0, -16 for a null output, -4 without origin.
  int LLA2ENU(const PointLLH_t& llh, PointENU_t* out) const;

  /// Local ENU to geodetic: 0, -16 for a null output, -4 without origin.
  int ENU2LLA(const PointENU_t& enu, PointLLH_t* out) const;

 private:
  double origin_lon_rad_ = 0.0;
  double origin_lat_rad_ = 0.0;
  double origin_height_ = 0.0;
  PointENU_t origin_ecef_{};
  double ecef_to_enu_[3][3] = {};  // rows east, north, up
  double enu_to_ecef_[3][3] = {};  // transpose of ecef_to_enu_
  bool has_origin_ = false;
};

}  // namespace orvanta
