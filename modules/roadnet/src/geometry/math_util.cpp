#include "roadnet/math_util.h"

#include <cmath>

namespace orvanta {
namespace hdm {

double CrossProd2d(const Vec2d& a, const Vec2d& b) { return a.x() * b.y() - a.y() * b.x(); }

double CrossProd2d(const Vec2d& p, const Vec2d& a, const Vec2d& b) {
  return CrossProd2d(Vec2d(a - p), Vec2d(b - p));
}

double CrossProd2d(const PointENU_t& a, const PointENU_t& b) { return a.x * b.y - a.y * b.x; }

double InnerProd2d(const Vec2d& a, const Vec2d& b) { return a.x() * b.x() + a.y() * b.y(); }

double InnerProd2d(const PointENU_t& a, const PointENU_t& b) { return a.x * b.x + a.y * b.y; }

double Distance2d(const Vec2d& a, const Vec2d& b) {
  const double dx = a.x() - b.x();
  const double dy = a.y() - b.y();
  return std::sqrt(dx * dx + dy * dy);
}

double Distance2d(const PointENU_t& a, const PointENU_t& b) {
  return std::sqrt(Square(a.x - b.x) + Square(a.y - b.y));
}

double Square(double x) { return x * x; }

PointENU_t Minus(const PointENU_t& a, const PointENU_t& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

PointENU_t Plus(const PointENU_t& a, const PointENU_t& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

PointENU_t Divide(const PointENU_t& p, double s) { return {p.x / s, p.y / s, p.z / s}; }

PointENU_t Multiply(const PointENU_t& p, double s) { return {s * p.x, s * p.y, s * p.z}; }

double Norm(const PointENU_t& p) { return std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z); }

bool Equal(const PointENU_t& a, const PointENU_t& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

bool Equal(const PointLLH_t& a, const PointLLH_t& b) {
  return a.lon == b.lon && a.lat == b.lat && a.height == b.height;
}

}  // namespace hdm
}  // namespace orvanta
