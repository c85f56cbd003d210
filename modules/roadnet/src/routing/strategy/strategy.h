// The route search interface: the cheapest chain of lanes between two nodes of
// the lane topology graph.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {

class Strategy {
 public:
  virtual ~Strategy() = default;

  /// Appends the nodes from `start` to `end`, both included, to `path` (which
  /// is not emptied): MAP_OK. MAP_INVALID_INPUT for a null graph, start, end
  /// or path; MAP_ROUTE_NOT_FOUND when `end` cannot be reached. On failure
  /// `path` keeps its contents. Lane links of a U-turn kind are used only
  /// when `allow_uturn` is set. Entering a lane of `forbidden_lane_ids` from
  /// another section costs DBL_MAX instead of the lane's cost, for this
  /// search only (a lane change into it costs its edge as always); ids the
  /// graph lacks are ignored.
  virtual int FindRoute(const std::shared_ptr<const TopoGraph>& graph, const std::shared_ptr<const TopoNode>& start,
                        const std::shared_ptr<const TopoNode>& end, std::vector<std::shared_ptr<const TopoNode>>* path,
                        bool allow_uturn, const std::vector<std::string>& forbidden_lane_ids) const = 0;
};

}  // namespace hdm
}  // namespace orvanta
