// Plane arithmetic of the map: x east, y north, metres in the map's local
// frame. Functions on PointENU_t ignore z unless stated otherwise.
#pragma once

#include <Eigen/Core>

#include "geoframe/coordinate_converter.h"

namespace orvanta {
namespace hdm {

using Vec2d = Eigen::Vector2d;

/// The one absolute tolerance of map geometry (metres, square metres for the
/// on-segment cross product).
constexpr double kMathEpsilon = 1e-10;

double CrossProd2d(const Vec2d& a, const Vec2d& b);
/// Cross product of (a - p) and (b - p): positive when p, a, b turn counter-clockwise.
double CrossProd2d(const Vec2d& p, const Vec2d& a, const Vec2d& b);
double CrossProd2d(const PointENU_t& a, const PointENU_t& b);
double InnerProd2d(const Vec2d& a, const Vec2d& b);
double InnerProd2d(const PointENU_t& a, const PointENU_t& b);
double Distance2d(const Vec2d& a, const Vec2d& b);
double Distance2d(const PointENU_t& a, const PointENU_t& b);
double Square(double x);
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
