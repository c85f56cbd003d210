#include "roadnet/semantic_map/road_objects.h"

namespace orvanta {
namespace hdm {

std::vector<Vec2d> PlanePoints(const std::vector<PointENU_t>& geometry) {
  std::vector<Vec2d> points;
  points.reserve(geometry.size());
  for (const auto& p : geometry) points.emplace_back(p.x, p.y);
  return points;
}

}  // namespace hdm
}  // namespace orvanta
