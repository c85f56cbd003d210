#include "routing/strategy/astar_strategy.h"

#include <cstddef>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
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

/// What the search knows of one lane (keyed by its lane id): the cheapest cost
/// found from the start, the node it was reached from (empty for the start),
/// and its estimate, taken once per search.
struct Record {
  double cost = 0.0;
  double estimate = 0.0;
  NodeConstPtr node;
  NodeConstPtr predecessor;
};

/// Open-list entry: priority, then the estimate, so that of equal priorities
/// the one nearer the destination leaves first; the record stays valid while
/// the table lives (the table never erases).
struct Entry {
  double priority;
  double estimate;
  const Record* record;
  bool operator>(const Entry& o) const {
    return std::tie(priority, estimate, record) > std::tie(o.priority, o.estimate, o.record);
  }
};

/// (int)(length / 100) + 1, kept inside the int for absurd lengths; a negative
/// or NaN length allows one change.
int LaneChangeCap(const SectionPtr& section) {
  const double quotient = (section ? section->GetLength() : 0.0) / kSectionPerLaneChange;
  if (quotient >= 1e9) return 1000000000;
  if (quotient >= 0.0) return static_cast<int>(quotient) + 1;
  return 1;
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

  // Keys view the lane ids of nodes that the records hold.
  std::unordered_map<std::string_view, Record> table;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> open;
  Record& first = table[IdOf(start->lane_)];
  first.estimate = estimate(*start);
  first.node = start;
  open.push({first.estimate, first.estimate, &first});

  while (!open.empty()) {
    const Record& cur_record = *open.top().record;
    open.pop();
    const NodeConstPtr& cur = cur_record.node;
    if (cur == end) break;
    ORV_DEBUG(kTag) << "--cur_node: " << IdOf(cur->road_) << "_" << IdOf(cur->section_) << "_" << IdOf(cur->lane_);
    const int cap = LaneChangeCap(cur->section_);
    const double cur_cost = cur_record.cost;

    for (const auto& edge : cur->out_edges_) {
      if (!edge || !edge->to_) continue;
      if (!allow_uturn && edge->lane_link_) {
        const TurnLink turn = edge->lane_link_->GetTurnLink();
        if (turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND) continue;
      }
      NodeConstPtr next = graph->GetNode(IdOf(edge->to_->lane_));
      if (!next) continue;
      double c = edge->Cost();
      if (SameSection(*next, *cur)) {
        // Lane changes already made in a row inside this section on the best
        // path to cur. The walk stops at the cap, so it is bounded whatever
        // the table holds.
        int count = 0;
        const Record* walk = &cur_record;
        while (count < cap && walk->predecessor && SameSection(*walk->predecessor, *cur)) {
          ++count;
          const auto it = table.find(IdOf(walk->predecessor->lane_));
          if (it == table.end()) break;
          walk = &it->second;
        }
        if (count >= cap) continue;
      } else {
        c += next->Cost();
      }
      const std::string& next_id = IdOf(next->lane_);
      const double candidate = cur_cost + c;
      auto [it, inserted] = table.try_emplace(next_id);
      Record& record = it->second;
      if (!inserted && record.cost <= candidate) continue;
      if (inserted) {
        record.estimate = estimate(*next);
        record.node = std::move(next);
      }
      record.cost = candidate;
      record.predecessor = cur;
      ORV_DEBUG(kTag) << "from " << IdOf(cur->lane_) << " to " << next_id << " :" << candidate;
      open.push({candidate + record.estimate, record.estimate, &record});
    }
  }

  const std::string& end_id = IdOf(end->lane_);
  const auto found = table.find(end_id);
  if (found == table.end()) {
    ORV_ERROR(kTag) << "can't find " << end_id;
    return MAP_ROUTE_NOT_FOUND;
  }
  // Walk back to the start; a walk longer than the table would be a loop.
  std::vector<NodeConstPtr> reversed;
  reversed.push_back(end);
  const Record* record = &found->second;
  while (record->predecessor) {
    if (reversed.size() > table.size()) {
      ORV_ERROR(kTag) << "can't find " << end_id << ": broken predecessor chain";
      return MAP_ROUTE_NOT_FOUND;
    }
    reversed.push_back(record->predecessor);
    const auto it = table.find(IdOf(record->predecessor->lane_));
    if (it == table.end()) break;
    record = &it->second;
  }
  path->insert(path->end(), reversed.rbegin(), reversed.rend());
  return MAP_OK;
}

}  // namespace hdm
}  // namespace orvanta
