#include "roadnet/routing_map/section.h"

#include "groundwork/log.h"
#include "roadnet/routing_map/junction.h"
#include "roadnet/routing_map/road.h"
#include "routing_map/element_util.h"

namespace orvanta {
namespace hdm {

// ---- Section -------------------------------------------------------------------

int Section::SetPolygon(const std::shared_ptr<const Line>& left, const std::shared_ptr<const Line>& right) {
  if (!left || !right) {
    ORV_ERROR("MAP") << "left/right line is empty";
    return MAP_MISSING_ELEMENT;
  }
  polygon_ = Polygon2d(StripRing(*left, *right));
  end_point_ = MeanOfEnds(*left, *right, true);
  return MAP_OK;
}

bool Section::IsPointIn(const PointENU_t& p) const { return polygon_.IsPointIn(Vec2d(p.x, p.y)); }

double Section::Distance2Point(const PointENU_t& p) const { return polygon_.DistanceTo(Vec2d(p.x, p.y)); }

std::vector<std::string> Section::GetGroupTLIds() const {
  return FilterIds(data_.overlap_ids, "group_traffic_light");
}
std::vector<std::string> Section::GetJunctionIds() const { return FilterIds(data_.overlap_ids, "junction"); }
std::vector<std::string> Section::GetStopLineIds() const { return FilterIds(data_.overlap_ids, "stop_line"); }

// ---- Road ----------------------------------------------------------------------

std::vector<std::string> Road::GetGroupTLIds() const { return FilterIds(data_.overlap_ids, "group_traffic_light"); }
std::vector<std::string> Road::GetJunctionIds() const { return FilterIds(data_.overlap_ids, "junction"); }
std::vector<std::string> Road::GetStopLineIds() const { return FilterIds(data_.overlap_ids, "stop_line"); }

// ---- Junction ------------------------------------------------------------------

void Junction::SetPolygon() {
  std::vector<Vec2d> ring;
  for (const auto& boundary : data_.boundaries) {
    for (const auto& p : boundary.geometry) ring.emplace_back(p.x, p.y);
  }
  polygon_ = Polygon2d(std::move(ring));  // no point at all: the empty polygon
}

bool Junction::IsPointIn(const PointENU_t& p) const { return polygon_.IsPointIn(Vec2d(p.x, p.y)); }

double Junction::Distance2Point(const PointENU_t& p) const { return polygon_.DistanceTo(Vec2d(p.x, p.y)); }

double Junction::HeadingFromPoint2Junction(const PointENU_t& p) const {
  return polygon_.HeadingFrom(Vec2d(p.x, p.y));
}

std::vector<std::string> Junction::GetLaneIds() const { return FilterIds(data_.overlap_ids, "lane"); }
std::vector<std::string> Junction::GetRoadIds() const { return FilterIds(data_.overlap_ids, "road"); }
std::vector<std::string> Junction::GetSectionIds() const { return FilterIds(data_.overlap_ids, "section"); }

}  // namespace hdm
}  // namespace orvanta
