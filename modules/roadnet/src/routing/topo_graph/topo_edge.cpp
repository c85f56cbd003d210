#include "routing/topo_graph/topo_edge.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "roadnet/hdmap.h"
#include "routing/topo_graph/topo_node.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "ROUTING";

constexpr double kLongRoad = 200.0;
constexpr double kShortRoadChangeBase = 3.0;
constexpr double kLongRoadChangeBase = 1.0;
constexpr float kChangeScale = 6.0f;
/// Keeps the ratio finite for a middle point at the road's very end.
constexpr double kEndEpsilon = 1e-6;

const std::string& IdOf(const std::shared_ptr<const TopoNode>& node) {
  static const std::string kEmpty;
  return node && node->lane_ ? node->lane_->GetId() : kEmpty;
}

/// Costs enter sums that the search compares; a negative or NaN amount (from
/// inconsistent map lengths) counts as nothing.
double NotNegative(double cost) { return cost >= 0.0 ? cost : 0.0; }

}  // namespace

LinePtr LaneChangeFacts::CenterLine(const TopoNode& from) {
  return HDMapUtil::GetInstance().GetCenterLaneLine(from.lane_);
}

double LaneChangeFacts::Dis2RoadEnd(const PointENU_t& point, const TopoNode& from) {
  return HDMapUtil::GetInstance().Dis2RoadEnd(point, from.lane_);
}

double LaneChangeFacts::Dis2RoadBegin(const PointENU_t& point, const TopoNode& from) {
  return HDMapUtil::GetInstance().Dis2RoadBegin(point, from.lane_);
}

TopoEdge::TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
                   LaneLinkPtr lane_link, SectionLinkPtr section_link, RoadLinkPtr road_link)
    : from_(std::move(from)),
      to_(std::move(to)),
      road_link_(std::move(road_link)),
      section_link_(std::move(section_link)),
      lane_link_(std::move(lane_link)),
      type_(type) {
  if (type_ == CHANGE_TO_LEFT || type_ == CHANGE_TO_RIGHT) {
    LaneChangeFacts map;
    cost_ = NotNegative(LaneChangeCost(&from_middle_, map));
  } else {
    cost_ = ComputeCost();
  }
}

TopoEdge::TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
                   const TopoEdge& twin)
    : from_(std::move(from)), to_(std::move(to)), type_(type) {
  LaneChangeFacts map;
  SetLaneChangeCost(&twin, map);
}

TopoEdge::TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
                   const TopoEdge* twin, LaneChangeFacts& facts)
    : from_(std::move(from)), to_(std::move(to)), type_(type) {
  SetLaneChangeCost(twin, facts);
}

void TopoEdge::SetLaneChangeCost(const TopoEdge* twin, LaneChangeFacts& facts) {
  if (twin && twin->from_middle_ && twin->from_ == from_) {
    cost_ = twin->cost_;
    from_middle_ = true;
  } else {
    cost_ = NotNegative(LaneChangeCost(&from_middle_, facts));
  }
}

TopoEdge::TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, LaneLinkPtr lane_link,
                   const LanePtr& to_lane, const LinePtr& ref_line)
    : from_(std::move(from)), to_(std::move(to)), lane_link_(std::move(lane_link)), type_(LANE_LINK) {
  if (!lane_link_) {
    cost_ = ComputeCost();
  } else {
    cost_ = NotNegative(LaneLinkCost(to_lane, ref_line));
  }
}

double TopoEdge::ComputeCost() const {
  bool from_middle = false;
  switch (type_) {
    case CHANGE_TO_LEFT:
    case CHANGE_TO_RIGHT: {
      LaneChangeFacts map;
      return NotNegative(LaneChangeCost(&from_middle, map));
    }
    case LANE_LINK:
      return NotNegative(LaneLinkCost());
  }
  ORV_WARN(kTag) << "Unknown TopoEdgeType";
  return 0.0;
}

double TopoEdge::LaneChangeCost(bool* from_middle, LaneChangeFacts& facts) const {
  *from_middle = false;
  const LanePtr lane = from_ ? from_->lane_ : nullptr;
  const double base = from_ && from_->road_ && from_->road_->GetLength() >= kLongRoad ? kLongRoadChangeBase
                                                                                     : kShortRoadChangeBase;
  HDMap& map = HDMapUtil::GetInstance();
  // The centre line's points are read in place; only a lane without the line
  // asks for a copy, which reports the missing line.
  const LinePtr line = lane ? facts.CenterLine(*from_) : nullptr;
  std::vector<PointENU_t> copied;
  if (lane && !line) map.GetCenterLaneLineGeo(lane, &copied);
  const std::vector<PointENU_t>& points = line ? line->GetGeometry() : copied;
  double ratio = 1.0;  // where the lane's middle is unknown: as if at the road's middle
  if (points.empty()) {
    ORV_ERROR(kTag) << "lane " << IdOf(from_) << " has no center line point; lane change charged as at mid road";
  } else {
    const PointENU_t& mid = points[points.size() / 2];
    const double to_end = facts.Dis2RoadEnd(mid, *from_) + kEndEpsilon;
    const double from_begin = facts.Dis2RoadBegin(mid, *from_);
    ratio = from_begin / to_end;
    *from_middle = true;
  }
  // Single precision as the costs were tuned; a sum beyond its range (a middle
  // point at the road's end of a very long road) is charged DBL_MAX.
  const double sum = base + ratio;
  if (!(sum >= 0.0)) return 0.0;  // negative or NaN: inconsistent map lengths
  if (sum >= FLT_MAX) return DBL_MAX;
  const float cost = static_cast<float>(sum) * kChangeScale;
  return std::isinf(cost) ? DBL_MAX : static_cast<double>(cost);
}

double TopoEdge::LaneLinkCost() const {
  if (!lane_link_) {
    ORV_ERROR(kTag) << "lane_link is empty";
    return 0.0;
  }
  HDMap& map = HDMapUtil::GetInstance();
  return LaneLinkCost(map.GetLaneById(lane_link_->GetToLaneId()), map.GetLineById(lane_link_->GetRefLineId()));
}

double TopoEdge::LaneLinkCost(const LanePtr& to, const LinePtr& line) const {
  double cost = from_ ? from_->Cost() : 0.0;
  if (to) {
    if (to->GetLaneType() == LANE_TYPE_BUS) return DBL_MAX;
  } else {
    ORV_ERROR(kTag) << "can't find " << lane_link_->GetToLaneId();
  }
  if (line) cost += line->GetRemainLength(0);
  return cost;
}

std::string TopoEdge::Id() const {
  const std::string& from = IdOf(from_);
  const std::string& to = IdOf(to_);
  std::string id;
  id.reserve(from.size() + 2 + to.size());  // one allocation: the graph keeps one id per edge
  return id.append(from).append("->").append(to);
}

}  // namespace hdm
}  // namespace orvanta
