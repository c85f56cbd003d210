// A* over the lane topology graph. The path cost is the sum of the edge costs
// and the costs of the lanes entered through lane links; the estimate is the
// planar distance between the middle points of a lane and of the destination.
// At most (section length / 100 m, truncated) + 1 lane changes follow each
// other inside one section.
//
// No state between calls: one object serves any number of searches, also from
// several threads, as long as no route request changes the nodes' forbidden
// flags meanwhile. Each middle point is one locked query of the process-wide
// map.
#pragma once

#include <memory>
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
                bool allow_uturn) const override;
};

}  // namespace hdm
}  // namespace orvanta
