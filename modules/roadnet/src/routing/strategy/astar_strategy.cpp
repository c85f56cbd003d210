#include "routing/strategy/astar_strategy.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "roadnet/map_status.h"
#include "roadnet/math_util.h"
#include "store_log.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "ROUTING";
/// Each started 100 m of a section allows one more lane change in a row.
constexpr double kSectionPerLaneChange = 100.0;

using NodeConstPtr = std::shared_ptr<const TopoNode>;
using Entry = std::pair<double, NodeConstPtr>;

const std::string& IdOf(const RoadPtr& e) {
  static const std::string kEmpty;
  return e ? e->GetId() : kEmpty;
}
const std::string& IdOf(const SectionPtr& e) {
  static const std::string kEmpty;
  return e ? e->GetId() : kEmpty;
}
const std::string& IdOf(const LanePtr& e) {
  static const std::string kEmpty;
  return e ? e->GetId() : kEmpty;
}

bool SameSection(const TopoNode& a, const TopoNode& b) {
  return IdOf(a.road_) == IdOf(b.road_) && IdOf(a.section_) == IdOf(b.section_);
}

}  // namespace

int AStarStrategy::FindRoute(const std::shared_ptr<const TopoGraph>& graph,
                             const std::shared_ptr<const TopoNode>& start,
                             const std::shared_ptr<const TopoNode>& end,
                             std::vector<std::shared_ptr<const TopoNode>>* path, bool allow_uturn) const {
  if (!graph || !start || !end || path == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const PointENU_t goal = end->ParticularPoint(0.5);
  auto estimate = [&goal](const TopoNode& node) {
    const double d = Distance2d(node.ParticularPoint(0.5), goal);
    return d >= 0.0 ? d : 0.0;  // NaN coordinates must not break the heap's order
  };

  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  std::unordered_map<std::string, double> cost;
  std::unordered_map<std::string, NodeConstPtr> predecessor;
  open.push({estimate(*start), start});
  cost[IdOf(start->lane_)] = 0.0;
  predecessor[IdOf(start->lane_)] = nullptr;

  while (!open.empty()) {
    const NodeConstPtr cur = open.top().second;
    open.pop();
    if (cur == end) break;
    ORV_DEBUG(kTag) << "--cur_node: " << IdOf(cur->road_) << "_" << IdOf(cur->section_) << "_" << IdOf(cur->lane_);
    const double section_length = cur->section_ ? cur->section_->GetLength() : 0.0;
    // (int)(length / 100) + 1, kept inside the int for absurd lengths; a
    // negative or NaN length allows one change.
    const double quotient = section_length / kSectionPerLaneChange;
    int cap = 1;
    if (quotient >= 1e9) {
      cap = 1000000000;
    } else if (quotient >= 0.0) {
      cap = static_cast<int>(quotient) + 1;
    }
    const double cur_cost = cost[IdOf(cur->lane_)];

    for (const auto& edge : cur->out_edges_) {
      if (!edge || !edge->to_) continue;
      if (!allow_uturn && edge->lane_link_) {
        const TurnLink turn = edge->lane_link_->GetTurnLink();
        if (turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND) continue;
      }
      const NodeConstPtr next = graph->GetNode(IdOf(edge->to_->lane_));
      if (!next) continue;
      double c = edge->Cost();
      if (SameSection(*next, *cur)) {
        // Lane changes already made in a row inside this section on the best
        // path to cur. The walk stops at the cap, so it is bounded whatever
        // the predecessor table holds.
        int count = 0;
        auto it = predecessor.find(IdOf(cur->lane_));
        while (count < cap && it != predecessor.end() && it->second && SameSection(*it->second, *cur)) {
          ++count;
          it = predecessor.find(IdOf(it->second->lane_));
        }
        if (count >= cap) continue;
      } else {
        c += next->Cost();
      }
      const std::string& next_id = IdOf(next->lane_);
      const double candidate = cur_cost + c;
      const auto known = cost.find(next_id);
      if (known != cost.end() && known->second <= candidate) continue;
      cost[next_id] = candidate;
      predecessor[next_id] = cur;
      ORV_DEBUG(kTag) << "from " << IdOf(cur->lane_) << " to " << next_id << " :" << candidate;
      open.push({candidate + estimate(*next), next});
    }
  }

  const std::string& end_id = IdOf(end->lane_);
  if (cost.find(end_id) == cost.end()) {
    ORV_ERROR(kTag) << "can't find " << end_id;
    return MAP_ROUTE_NOT_FOUND;
  }
  // Walk back to the start; every step must find a predecessor recorded by the
  // search, and a walk longer than the table would be a loop.
  std::vector<NodeConstPtr> reversed;
  NodeConstPtr node = end;
  while (node) {
    if (reversed.size() > predecessor.size()) {
      ORV_ERROR(kTag) << "can't find " << end_id << ": broken predecessor chain";
      return MAP_ROUTE_NOT_FOUND;
    }
    reversed.push_back(node);
    const auto it = predecessor.find(IdOf(node->lane_));
    if (it == predecessor.end()) break;
    node = it->second;
  }
  path->insert(path->end(), reversed.rbegin(), reversed.rend());
  return MAP_OK;
}

}  // namespace hdm
}  // namespace orvanta
