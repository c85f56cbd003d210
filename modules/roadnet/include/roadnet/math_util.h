// Plane arithmetic of the map: x east, y north, metres in the map's local
// frame. Functions on PointENU_t ignore z unless stated otherwise.
#pragma once

#include <Eigen/Core>

#include <cmath>

#include "geoframe/coordinate_converter.h"

namespace orvanta {
namespace hdm {

using Vec2d = Eigen::Vector2d;

/// The one absolute tolerance of map geometry (metres, square metres for the
/// on-segment cross product).
constexpr double kMathEpsilon = 1e-10;

// The hot helpers are inline: shape queries call them once per segment.
inline double CrossProd2d(const Vec2d& a, const Vec2d& b) { return a.x() * b.y() - a.y() * b.x(); }
/// Cross product of (a - p) and (b - p): positive when p, a, b turn counter-clockwise.
inline double CrossProd2d(const Vec2d& p, const Vec2d& a, const Vec2d& b) {
  return (a.x() - p.x()) * (b.y() - p.y()) - (a.y() - p.y()) * (b.x() - p.x());
}
inline double CrossProd2d(const PointENU_t& a, const PointENU_t& b) { return a.x * b.y - a.y * b.x; }
inline double InnerProd2d(const Vec2d& a, const Vec2d& b) { return a.x() * b.x() + a.y() * b.y(); }
inline double InnerProd2d(const PointENU_t& a, const PointENU_t& b) { return a.x * b.x + a.y * b.y; }
inline double Square(double x) { return x * x; }
inline double Distance2d(const Vec2d& a, const Vec2d& b) {
  const double dx = a.x() - b.x();
  const double dy = a.y() - b.y();
  return std::sqrt(dx * dx + dy * dy);
}
inline double Distance2d(const PointENU_t& a, const PointENU_t& b) {
  return std::sqrt(Square(a.x - b.x) + Square(a.y - b.y));
}
PointENU_t Minus(const PointENU_t& a, const PointENU_t& b);
PointENU_t Plus(const PointENU_t& a, const PointENU_t& b);
/// True division, no check for 0.
PointENU_t Divide(const PointENU_t& p, double s);
PointENU_t Multiply(const PointENU_t& p, double s);
/// Three-dimensional length.
double Norm(const PointENU_t& p);
/// Exact equality of all three members (NaN never equals).
bool Equal(const PointENU_t& a, const PointENU_t& b);
bool Equal(const PointLLH_t& a, const PointLLH_t& b);

}  // namespace hdm
}  // namespace orvanta
