// The plain reference for the A* route search: Dijkstra over the same lane
// topology graph with the same costs (edge cost, plus the entered lane's cost
// on a move into another section, DBL_MAX instead for a forbidden lane, U-turn
// links skipped unless allowed), but
// without an estimate and without the lane-change cap. On maps whose sections
// are long enough for the cap never to bind (the routing grids: 200 m
// sections, three lanes) both find paths of the same cost.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {
namespace reference {

struct DijkstraResult {
  bool found = false;
  double cost = 0.0;
  std::size_t expanded = 0;  // nodes taken off the queue and expanded
  std::vector<const TopoNode*> path;
};

inline bool SameSection(const TopoNode& a, const TopoNode& b) {
  return a.road_ && b.road_ && a.section_ && b.section_ && a.road_->GetId() == b.road_->GetId() &&
         a.section_->GetId() == b.section_->GetId();
}

/// Lanes that cost DBL_MAX when entered from another section.
using Forbidden = std::unordered_set<const TopoNode*>;

inline double EnteredCost(const TopoNode& node, const Forbidden& forbidden) {
  return forbidden.count(&node) != 0 ? DBL_MAX : node.Cost();
}

/// The cost of a path as the search charges it; consecutive nodes must be
/// joined by an out edge of the first (else `joined` is set false).
inline double PathCost(const std::vector<std::shared_ptr<const TopoNode>>& path, bool* joined,
                       const Forbidden& forbidden = {}) {
  double cost = 0.0;
  *joined = true;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const TopoEdge* best = nullptr;
    for (const auto& edge : path[i]->out_edges_) {
      if (edge->to_.get() == path[i + 1].get() && (!best || edge->Cost() < best->Cost())) best = edge.get();
    }
    if (!best) {
      *joined = false;
      return cost;
    }
    cost += best->Cost();
    if (!SameSection(*path[i], *path[i + 1])) cost += EnteredCost(*path[i + 1], forbidden);
  }
  return cost;
}

inline DijkstraResult Dijkstra(const TopoNode* start, const TopoNode* end, bool allow_uturn,
                               const Forbidden& forbidden = {}) {
  using Entry = std::pair<double, const TopoNode*>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  std::unordered_map<const TopoNode*, double> cost;
  std::unordered_map<const TopoNode*, const TopoNode*> previous;
  DijkstraResult result;
  cost[start] = 0.0;
  previous[start] = nullptr;
  open.push({0.0, start});
  while (!open.empty()) {
    const auto [d, cur] = open.top();
    open.pop();
    if (d > cost[cur]) continue;  // stale entry
    if (cur == end) break;
    ++result.expanded;
    for (const auto& edge : cur->out_edges_) {
      if (!allow_uturn && edge->lane_link_) {
        const TurnLink turn = edge->lane_link_->GetTurnLink();
        if (turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND) continue;
      }
      const TopoNode* next = edge->to_.get();
      double c = edge->Cost();
      if (!SameSection(*cur, *next)) c += EnteredCost(*next, forbidden);
      const double candidate = d + c;
      const auto it = cost.find(next);
      if (it != cost.end() && it->second <= candidate) continue;
      cost[next] = candidate;
      previous[next] = cur;
      open.push({candidate, next});
    }
  }
  const auto it = cost.find(end);
  if (it == cost.end()) return result;
  result.found = true;
  result.cost = it->second;
  for (const TopoNode* n = end; n != nullptr; n = previous[n]) result.path.push_back(n);
  std::reverse(result.path.begin(), result.path.end());
  return result;
}

}  // namespace reference
}  // namespace hdm
}  // namespace orvanta
