// A* over the lane topology graph. The path cost is the sum of the edge costs
// and the costs of the lanes entered through lane links; the estimate of the
// rest is a lower bound of it: the planar distance between the middle points
// of a lane and of the destination, times the least cost per metre of any
// move of the graph, or the landmarks' bound where that is larger (both
// explained in topo_search_index.h). Being a lower bound that never drops by
// more than a move costs, it lets the search end with a cheapest route
// wherever the lane-change cap below does not bind.
// At most (section length / 100 m, truncated) + 1 lane changes follow each
// other inside one section.
//
// The search walks the graph's compact form (TopoGraph::SearchIndex) and
// makes no map query, except for a lane without centre-line point, which is
// asked for its middle point each time so that it logs the failure.
//
// Threads: no state between calls, and a search writes nothing that another
// search reads: its blacklist, labels and open list belong to the call (the
// tables come from the search index's pool, which has its own lock). One
// object serves any number of searches at once, on one graph or several, as
// long as nobody builds the graph or adds edges to it meanwhile.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "routing/strategy/strategy.h"

namespace orvanta {
namespace hdm {

class AStarStrategy : public Strategy {
 public:
  AStarStrategy() = default;
  ~AStarStrategy() override {}

  int FindRoute(const std::shared_ptr<const TopoGraph>& graph, const std::shared_ptr<const TopoNode>& start,
                const std::shared_ptr<const TopoNode>& end, std::vector<std::shared_ptr<const TopoNode>>* path,
                bool allow_uturn, const std::vector<std::string>& forbidden_lane_ids) const override;
};

}  // namespace hdm
}  // namespace orvanta
