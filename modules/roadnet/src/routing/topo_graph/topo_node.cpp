#include "routing/topo_graph/topo_node.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "roadnet/hdmap.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "ROUTING";

/// Lane-length factor of a drivable lane at least kMinEndWidth wide at its end.
constexpr double kDrivableFactor = 0.5;
/// Of every other lane (not drivable, too narrow, or without widths).
constexpr double kNarrowFactor = 100.5;
constexpr double kMinEndWidth = 0.2;
/// Roads from this length on charge their outer lanes a little more.
constexpr double kLongRoad = 200.0;
constexpr double kOuterLaneShare = 0.1;
constexpr double kOuterLaneMaxExtra = 4.0;

/// The point at (n - 1) x ratio of a line that has points, the ratio clamped to
/// [0, 1] and the index truncated.
PointENU_t PointAt(const std::vector<PointENU_t>& points, double ratio) {
  const double r = ratio > 1.0 ? 1.0 : (ratio >= 0.0 ? ratio : 0.0);  // NaN: 0
  const auto index = static_cast<std::size_t>(static_cast<double>(points.size() - 1) * r);
  return points[std::min(index, points.size() - 1)];
}

}  // namespace

TopoNode::TopoNode(RoadPtr road, SectionPtr section, LanePtr lane)
    : road_(std::move(road)), section_(std::move(section)), lane_(std::move(lane)) {
  cost_ = ComputeCost(nullptr);
}

TopoNode::TopoNode(RoadPtr road, SectionPtr section, LanePtr lane, SectionLanes* section_lanes)
    : road_(std::move(road)), section_(std::move(section)), lane_(std::move(lane)) {
  cost_ = ComputeCost(section_lanes);
}

double TopoNode::Cost() const { return cost_; }

double TopoNode::ComputeCost() const { return ComputeCost(nullptr); }

double TopoNode::ComputeCost(SectionLanes* section_lanes) const {
  if (!lane_) return 0.0;
  const auto& widths = lane_->GetWidths();
  if (widths.empty()) {
    ORV_ERROR(kTag) << "lane " << lane_->GetId() << " has no widths";
  }
  const bool wide = !widths.empty() && widths.back() >= kMinEndWidth;
  const double factor = lane_->IsDrivable() && wide ? kDrivableFactor : kNarrowFactor;
  double cost = lane_->GetLength() * factor;

  if (road_ && road_->GetLength() >= kLongRoad && section_) {
    LaneList asked;
    LaneList* known = &asked;
    if (section_lanes != nullptr) {
      auto [it, inserted] = section_lanes->try_emplace(section_.get());
      known = &it->second;
      if (inserted) HDMapUtil::GetInstance().GetLanesBySection(section_, known);
    } else {
      HDMapUtil::GetInstance().GetLanesBySection(section_, known);
    }
    // The outer drivable lanes: the first and the last of them.
    std::size_t drivable = 0;
    const Lane* first = nullptr;
    const Lane* last = nullptr;
    for (const LanePtr& l : *known) {
      if (!l || !l->IsDrivable()) continue;
      if (drivable++ == 0) first = l.get();
      last = l.get();
    }
    if (drivable >= 3 && (first == lane_.get() || last == lane_.get())) {
      cost += std::min(cost * kOuterLaneShare, kOuterLaneMaxExtra);
    }
  }
  // A negative or NaN length must not give a negative cost: the search relies
  // on costs that never decrease along a path.
  return cost >= 0.0 ? cost : 0.0;
}

bool TopoNode::operator==(const TopoNode& other) const {
  return road_ == other.road_ && section_ == other.section_ && lane_ == other.lane_;
}

bool TopoNode::ChangeToLeft() const { return ChangeTo(true); }

bool TopoNode::ChangeToRight() const { return ChangeTo(false); }

bool TopoNode::ChangeTo(bool left) const {
  if (!lane_) return false;
  const LaneNeighbor& neighbor = left ? lane_->GetLeftNeighbor() : lane_->GetRightNeighbor();
  if (!neighbor.change || !neighbor.forward) return false;
  HDMap& map = HDMapUtil::GetInstance();
  double run = 0.0;
  LanePtr current = lane_;
  LaneList successors;  // replaced by each query, its storage reused
  for (int step = 0; step < kMaxChangeWalk; ++step) {
    map.GetSuccessors(current, &successors);
    run += current->GetLength();
    if (successors.empty() || !successors.front()) break;
    current = successors.front();
    if (!(left ? current->LeftNeighborCanChange() : current->RightNeighborCanChange()) || run >= kChangeRun) break;
  }
  return run > kChangeRun;
}

void TopoNode::ChangeToSides(bool* left, bool* right) const {
  HDMap& map = HDMapUtil::GetInstance();
  LaneList successors;  // replaced by each query, its storage reused
  ChangeToSidesBy(left, right, [&](const LanePtr& lane) -> LanePtr {
    map.GetSuccessors(lane, &successors);
    return successors.empty() ? nullptr : successors.front();
  });
}

PointENU_t TopoNode::ParticularPoint(double ratio) const {
  const LinePtr line = lane_ ? HDMapUtil::GetInstance().GetCenterLaneLine(lane_) : nullptr;
  if (!line) {
    ORV_ERROR(kTag) << "get center line failed";
    return PointENU_t{0.0, 0.0, 0.0};
  }
  const auto& points = line->GetGeometry();
  if (points.empty()) {
    ORV_ERROR(kTag) << "get center line failed: " << line->GetId() << " has no point";
    return PointENU_t{0.0, 0.0, 0.0};
  }
  return PointAt(points, ratio);
}

bool TopoNode::FindParticularPoint(double ratio, PointENU_t* point) const {
  const LinePtr line = lane_ ? HDMapUtil::GetInstance().GetCenterLaneLine(lane_) : nullptr;
  if (!line || line->GetGeometry().empty()) return false;
  *point = PointAt(line->GetGeometry(), ratio);
  return true;
}

}  // namespace hdm
}  // namespace orvanta
