// A node of the lane topology graph: one lane of the process-wide map with the
// cost of driving it, computed once when the node is made.
//
// The graph (topo_graph.h) owns its nodes and edges through shared handles;
// the search and route planning read the public members directly. Once the
// graph is built nothing writes a node: the lanes a route request excludes are
// the search's own business (Strategy::FindRoute), not a mark on the node.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "groundwork/geo_types.h"
#include "roadnet/map_elements.h"

namespace orvanta {
namespace hdm {

class TopoEdge;

class TopoNode {
 public:
  /// The lanes of each section asked for so far (GetLanesBySection).
  using SectionLanes = std::unordered_map<const Section*, LaneList>;

  /// Computes the node cost from the map; no edges.
  TopoNode(RoadPtr road, SectionPtr section, LanePtr lane);
  /// The same, with the lanes of the sections asked for once for all nodes
  /// made with the same `section_lanes`.
  TopoNode(RoadPtr road, SectionPtr section, LanePtr lane, SectionLanes* section_lanes);

  /// The cost computed at construction.
  double Cost() const;
  /// Lane length times 0.5 for a drivable lane at least 0.2 m wide at its end
  /// (100.5 otherwise), plus up to 4.0 for the outer drivable lanes of a
  /// section with three or more of them on a road of 200 m or more. Never
  /// negative.
  double ComputeCost() const;
  /// Same road, section and lane objects.
  bool operator==(const TopoNode& other) const;
  /// A lane change to that side may start from this lane: the neighbour
  /// record allows it (change and forward) and more than 30 m lie ahead,
  /// counted over this lane and its first successors that keep allowing it.
  bool ChangeToLeft() const;
  bool ChangeToRight() const;
  /// Both answers from one walk over the successors.
  void ChangeToSides(bool* left, bool* right) const;
  /// The same walk with `first_successor(lane)` giving the lane's first
  /// successor (a LanePtr), empty when the lane has none.
  template <class FirstSuccessor>
  void ChangeToSidesBy(bool* left, bool* right, FirstSuccessor&& first_successor) const;
  /// The centre-line point at (n - 1) x ratio (ratio clamped to [0, 1],
  /// index truncated); (0, 0, 0) with an ERROR line when the lane has no
  /// centre line or no point on it.
  PointENU_t ParticularPoint(double ratio) const;
  /// The same point without the ERROR line: false (and `point` untouched)
  /// when the lane has no centre line or no point on it.
  bool FindParticularPoint(double ratio, PointENU_t* point) const;

  double cost_ = 0.0;
  RoadPtr road_;
  SectionPtr section_;
  LanePtr lane_;
  /// The edges into and out of this lane, in the order the graph added them.
  std::vector<std::shared_ptr<const TopoEdge>> in_edges_;
  std::vector<std::shared_ptr<const TopoEdge>> out_edges_;

 private:
  /// A lane change needs more than this many metres ahead of the lane's start.
  static constexpr double kChangeRun = 30.0;
  /// The walk over first successors stops after this many lanes even when
  /// their lengths add up to nothing (a successor cycle of zero-length lanes).
  static constexpr int kMaxChangeWalk = 1000;

  bool ChangeTo(bool left) const;
  double ComputeCost(SectionLanes* section_lanes) const;
};

template <class FirstSuccessor>
void TopoNode::ChangeToSidesBy(bool* left, bool* right, FirstSuccessor&& first_successor) const {
  // The walk of ChangeTo for both sides at once: each side stops where its own
  // walk would, and the successors are asked once per step.
  bool walking[2] = {false, false};
  if (lane_) {
    const LaneNeighbor& l = lane_->GetLeftNeighbor();
    const LaneNeighbor& r = lane_->GetRightNeighbor();
    walking[0] = l.change && l.forward;
    walking[1] = r.change && r.forward;
  }
  double runs[2] = {0.0, 0.0};
  if (walking[0] || walking[1]) {
    double run = 0.0;
    LanePtr current = lane_;
    for (int step = 0; step < kMaxChangeWalk && (walking[0] || walking[1]); ++step) {
      const double length = current->GetLength();
      LanePtr next = first_successor(current);
      run += length;
      if (!next) break;
      current = std::move(next);
      const Lane& lane = *current;
      for (int side = 0; side < 2; ++side) {
        if (!walking[side]) continue;
        const bool can = side == 0 ? lane.LeftNeighborCanChange() : lane.RightNeighborCanChange();
        if (!can || run >= kChangeRun) {
          runs[side] = run;
          walking[side] = false;
        }
      }
    }
    for (int side = 0; side < 2; ++side) {
      if (walking[side]) runs[side] = run;  // stopped by the end of the successors or the step limit
    }
  }
  *left = runs[0] > kChangeRun;
  *right = runs[1] > kChangeRun;
}

using TopoNodePtr = std::shared_ptr<TopoNode>;
using TopoNodeConstPtr = std::shared_ptr<const TopoNode>;

}  // namespace hdm
}  // namespace orvanta
