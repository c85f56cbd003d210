// An edge of the lane topology graph: one allowed move out of a lane, along a
// lane link into the next section or a lane change to a neighbour lane of the
// same section. The cost is computed once when the edge is made (the graph
// adds the ranking extra of a lane link right after) and never changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "groundwork/geo_types.h"
#include "roadnet/map_elements.h"

namespace orvanta {
namespace hdm {

class TopoNode;

/// The map questions of a lane change's cost. By default each goes to the
/// process-wide map; the graph build answers them from what it has already
/// asked, as the map would, logging included.
class LaneChangeFacts {
 public:
  virtual ~LaneChangeFacts() = default;
  /// GetCenterLaneLine of the from lane.
  virtual LinePtr CenterLine(const TopoNode& from);
  /// Dis2RoadEnd and Dis2RoadBegin of a point of the from lane.
  virtual double Dis2RoadEnd(const PointENU_t& point, const TopoNode& from);
  virtual double Dis2RoadBegin(const PointENU_t& point, const TopoNode& from);
};

enum TopoEdgeType : std::int32_t {
  CHANGE_TO_LEFT = 0,
  CHANGE_TO_RIGHT = 1,
  LANE_LINK = 2,
};

class TopoEdge {
 public:
  TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
           LaneLinkPtr lane_link, SectionLinkPtr section_link, RoadLinkPtr road_link);
  /// A lane change out of the same lane as `twin`, the change to the other
  /// side: it costs the same, so the cost is taken from `twin` when that one
  /// was charged from the lane's middle point (computed again otherwise, which
  /// reports the missing point again).
  TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
           const TopoEdge& twin);
  /// A lane change (`twin` as above, or null) whose cost asks `facts`.
  TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, TopoEdgeType type,
           const TopoEdge* twin, LaneChangeFacts& facts);
  /// A lane-link edge whose link's to lane and reference line (looked up by
  /// its id) the caller has already asked the map for.
  TopoEdge(std::shared_ptr<const TopoNode> from, std::shared_ptr<const TopoNode> to, LaneLinkPtr lane_link,
           const LanePtr& to_lane, const LinePtr& ref_line);

  double Cost() const { return cost_; }
  /// Lane change: (3.0 on a road shorter than 200 m, else 1.0, plus the ratio
  /// of the distances from the from lane's middle to the road's beginning and
  /// to its end) x 6, in single precision. Lane link: the from node's cost plus
  /// the reference line's length; DBL_MAX into a bus lane. Never negative.
  double ComputeCost() const;
  /// From lane id, "->", to lane id.
  std::string Id() const;

  std::shared_ptr<const TopoNode> from_;
  std::shared_ptr<const TopoNode> to_;
  RoadLinkPtr road_link_;
  SectionLinkPtr section_link_;
  LaneLinkPtr lane_link_;
  TopoEdgeType type_;
  double cost_ = 0.0;
  /// How many edges the graph had added before this one: of edges with the
  /// same id, the one added last is the graph's.
  std::uint64_t serial_ = 0;

 private:
  /// `from_middle`: set when the cost came from the from lane's middle point.
  double LaneChangeCost(bool* from_middle, LaneChangeFacts& facts) const;
  /// The cost of a lane change: `twin`'s (see above) or asked of `facts`.
  void SetLaneChangeCost(const TopoEdge* twin, LaneChangeFacts& facts);
  bool from_middle_ = false;
  double LaneLinkCost() const;
  double LaneLinkCost(const LanePtr& to, const LinePtr& line) const;
};

using TopoEdgePtr = std::shared_ptr<TopoEdge>;
using TopoEdgeConstPtr = std::shared_ptr<const TopoEdge>;

}  // namespace hdm
}  // namespace orvanta
