#include "roadnet/routing_map/lane.h"

#include "groundwork/log.h"
#include "routing_map/element_util.h"

namespace orvanta {
namespace hdm {

int Lane::SetPolygon(const std::shared_ptr<const Line>& left, const std::shared_ptr<const Line>& right) {
  if (!left || !right) {
    ORV_ERROR("MAP") << "left/right line is empty";
    return MAP_MISSING_ELEMENT;
  }
  polygon_ = Polygon2d(StripRing(*left, *right));
  end_point_ = MeanOfEnds(*left, *right, true);
  begin_point_ = MeanOfEnds(*left, *right, false);
  return MAP_OK;
}

bool Lane::IsPointIn(const PointENU_t& p) const { return polygon_.IsPointIn(Vec2d(p.x, p.y)); }

double Lane::Distance2Point(const PointENU_t& p) const { return polygon_.DistanceTo(Vec2d(p.x, p.y)); }

double Lane::GetWidth(const PointENU_t& p, const std::shared_ptr<const Line>& center_line) const {
  if (!center_line || center_line->GetGeometry().empty() ||
      data_.widths.size() != center_line->GetGeometry().size()) {
    ORV_ERROR("HDMAP") << "widths.size != geometry.size";
    return -1.0;
  }
  return data_.widths[center_line->GetNearestIdx(p)];
}

int Lane::SetDangerPoints(const PointENU_t& first, const PointENU_t& second) {
  danger_first_ = first;
  danger_second_ = second;
  return MAP_OK;
}

std::vector<std::string> Lane::GetGroupTLIds() const { return FilterIds(data_.overlap_ids, "group_traffic_light"); }
std::vector<std::string> Lane::GetJunctionIds() const { return FilterIds(data_.overlap_ids, "junction"); }
std::vector<std::string> Lane::GetStopLineIds() const { return FilterIds(data_.overlap_ids, "stop_line"); }

}  // namespace hdm
}  // namespace orvanta
