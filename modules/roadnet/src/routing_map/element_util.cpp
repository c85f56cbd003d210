#include "routing_map/element_util.h"

namespace orvanta {
namespace hdm {

std::vector<std::string> FilterIds(const std::vector<std::string>& ids, const char* text) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (id.find(text) != std::string::npos) out.push_back(id);
  }
  return out;
}

std::vector<Vec2d> StripRing(const Line& left, const Line& right) {
  const auto& l = left.GetGeometry();
  const auto& r = right.GetGeometry();
  std::vector<Vec2d> ring;
  ring.reserve(l.size() + r.size());
  for (const auto& p : l) ring.emplace_back(p.x, p.y);
  for (auto it = r.rbegin(); it != r.rend(); ++it) ring.emplace_back(it->x, it->y);
  return ring;
}

PointENU_t MeanOfEnds(const Line& left, const Line& right, bool last) {
  const auto& l = left.GetGeometry();
  const auto& r = right.GetGeometry();
  if (l.empty() && r.empty()) return PointENU_t{};
  if (l.empty()) return last ? r.back() : r.front();
  if (r.empty()) return last ? l.back() : l.front();
  const PointENU_t& a = last ? l.back() : l.front();
  const PointENU_t& b = last ? r.back() : r.front();
  return {(a.x + b.x) / 2.0, (a.y + b.y) / 2.0, (a.z + b.z) / 2.0};
}

}  // namespace hdm
}  // namespace orvanta
