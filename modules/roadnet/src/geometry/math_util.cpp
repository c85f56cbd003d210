#include "roadnet/math_util.h"

#include <cmath>

namespace orvanta {
namespace hdm {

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
