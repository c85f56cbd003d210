#include "routing/strategy/astar_strategy.h"

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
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

/// (int)(length / 100) + 1, kept inside the int for absurd lengths; a negative
/// or NaN length allows one change.
int LaneChangeCap(double section_length) {
  const double quotient = section_length / kSectionPerLaneChange;
  if (quotient >= 1e9) return 1000000000;
  if (quotient >= 0.0) return static_cast<int>(quotient) + 1;
  return 1;
}

using Index = TopoSearchIndex;
using Scratch = TopoSearchIndex::Scratch;

/// Of equal priorities the entry nearer the destination leaves first, then
/// the lower node number (the order of the map's lanes).
struct Later {
  bool operator()(const Scratch::Entry& a, const Scratch::Entry& b) const {
    return std::tie(a.priority, a.estimate, a.node) > std::tie(b.priority, b.estimate, b.node);
  }
};

/// Hands the scratch back to the index on every way out of the search.
class ScratchLease {
 public:
  ScratchLease(const Index& index, std::size_t extra) : index_(index), scratch_(index.TakeScratch(extra)) {}
  ~ScratchLease() { index_.ReturnScratch(std::move(scratch_)); }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *scratch_; }

 private:
  const Index& index_;
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace

// The search runs on the graph's compact form: nodes are numbers, a node's
// moves an array, the tables arrays indexed by number. A start node that is not
// the graph's own node of its lane id (a handle kept across a rebuild, or one
// made elsewhere) takes that lane id's place for the search, with its own
// edges, or a place of its own after the graph's nodes when the graph has no
// such lane; this keeps the result of a search keyed by lane ids.
int AStarStrategy::FindRoute(const std::shared_ptr<const TopoGraph>& graph,
                             const std::shared_ptr<const TopoNode>& start,
                             const std::shared_ptr<const TopoNode>& end,
                             std::vector<std::shared_ptr<const TopoNode>>* path, bool allow_uturn) const {
  if (!graph || !start || !end || path == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const std::shared_ptr<const Index> held = graph->SearchIndex();
  const Index& index = *held;
  const std::int32_t n = index.size();

  const std::string& start_id = IdOf(start->lane_);
  std::int32_t start_node = index.Find(start_id);
  const bool foreign_start = start_node == Index::kNone || index.Node(start_node) != start;
  if (start_node == Index::kNone) start_node = n;
  // The node kept under a number: a graph node, or the start in its place.
  auto node_at = [&](std::int32_t i) -> const TopoNode* {
    return foreign_start && i == start_node ? start.get() : index.Node(i).get();
  };
  auto handle = [&](std::int32_t i) -> NodeConstPtr {
    if (foreign_start && i == start_node) return start;
    return index.Node(i);
  };
  // The number under which a lane id is kept in this search.
  auto place_of = [&](const std::string& lane_id) {
    return foreign_start && lane_id == start_id ? start_node : index.Find(lane_id);
  };
  const std::int32_t start_key = foreign_start ? index.SectionKeyOf(*start) : index.SectionKey(start_node);
  auto section_key = [&](std::int32_t i) { return foreign_start && i == start_node ? start_key : index.SectionKey(i); };

  // The destination is recognised by identity, as a node that the search can
  // take off the open list.
  std::int32_t end_node = end == start ? start_node : index.Find(IdOf(end->lane_));
  if (end_node != Index::kNone && node_at(end_node) != end.get()) end_node = Index::kNone;
  // Middle points as stored; a lane without centre-line point is asked again,
  // so that the node logs it, and gives (0, 0, 0).
  auto middle = [&](std::int32_t i) {
    return !(foreign_start && i == start_node) && index.HasMiddle(i) ? index.Middle(i)
                                                                      : node_at(i)->ParticularPoint(0.5);
  };
  const PointENU_t goal = end_node != Index::kNone ? middle(end_node) : end->ParticularPoint(0.5);
  // The estimate: the larger of two lower bounds of the remaining cost (see
  // topo_search_index.h), the straight distance to the destination's middle
  // times the least cost per metre of any move, and the landmarks' bound,
  // which needs both ends in the graph.
  const bool graph_goal = end_node != Index::kNone && !(foreign_start && end_node == start_node);
  auto estimate = [&](std::int32_t i) {
    const double by_distance = index.DistanceBound(Distance2d(middle(i), goal));
    if (!graph_goal || (foreign_start && i == start_node)) return by_distance;
    return std::max(by_distance, index.LandmarkBound(i, end_node));
  };

  ScratchLease lease(index, 1);
  Scratch& scratch = *lease;
  std::vector<Scratch::Label>& labels = scratch.labels;
  std::vector<Scratch::Entry>& open = scratch.open;
  const std::uint32_t stamp = scratch.stamp;
  std::size_t reached = 1;
  {
    Scratch::Label& first = labels[static_cast<std::size_t>(start_node)];
    first = Scratch::Label{0.0, estimate(start_node), Index::kNone, stamp, false};
    open.push_back({first.estimate, first.estimate, start_node});
  }

  // One move from cur (reached at cur_cost, lane changes capped at cap) to
  // next: `same_section` marks a lane change, which is charged its edge cost
  // alone; any other move also pays the entered lane's cost.
  auto relax = [&](std::int32_t cur, double cur_cost, int cap, std::int32_t next, double edge_cost,
                   bool same_section) {
    double c = edge_cost;
    if (same_section) {
      // Lane changes already made in a row inside this section on the best
      // path to cur; the walk stops at the cap.
      const std::int32_t key = section_key(cur);
      int count = 0;
      std::int32_t walk = labels[static_cast<std::size_t>(cur)].previous;
      while (count < cap && walk != Index::kNone && section_key(walk) == key) {
        ++count;
        walk = labels[static_cast<std::size_t>(walk)].previous;
      }
      if (count >= cap) return;
    } else {
      const TopoNode& entered = *index.Node(next);
      c += entered.forbidden_ ? DBL_MAX : entered.cost_;  // TopoNode::Cost()
    }
    const double candidate = cur_cost + c;
    Scratch::Label& label = labels[static_cast<std::size_t>(next)];
    if (label.stamp == stamp) {
      if (label.cost <= candidate) return;
    } else {
      label.stamp = stamp;
      label.estimate = estimate(next);
      ++reached;
    }
    label.cost = candidate;
    label.previous = cur;
    label.expanded = false;
    ORV_DEBUG(kTag) << "from " << IdOf(node_at(cur)->lane_) << " to " << IdOf(index.Node(next)->lane_) << " :"
                    << candidate;
    open.push_back({candidate + label.estimate, label.estimate, next});
    std::push_heap(open.begin(), open.end(), Later());
  };

  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), Later());
    const std::int32_t cur = open.back().node;
    open.pop_back();
    if (cur == end_node) break;
    ORV_DEBUG(kTag) << "--cur_node: " << IdOf(node_at(cur)->road_) << "_" << IdOf(node_at(cur)->section_) << "_"
                    << IdOf(node_at(cur)->lane_);
    Scratch::Label& cur_label = labels[static_cast<std::size_t>(cur)];
    const double cur_cost = cur_label.cost;

    if (foreign_start && cur == start_node) {
      const int cap = LaneChangeCap(start->section_ ? start->section_->GetLength() : 0.0);
      for (const auto& edge : start->out_edges_) {
        if (!edge || !edge->to_) continue;
        if (!allow_uturn && edge->lane_link_) {
          const TurnLink turn = edge->lane_link_->GetTurnLink();
          if (turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND) continue;
        }
        const std::int32_t next = index.Find(IdOf(edge->to_->lane_));
        if (next == Index::kNone) continue;
        // A move back to the start's own lane id meets the start's label.
        relax(cur, cur_cost, cap, next, edge->Cost(), index.SectionKey(next) == start_key);
      }
      continue;
    }

    // A node taken off the list again without a cheaper cost since its last
    // expansion: every move priced then is priced the same now and was
    // followed or beaten then. Only a lane change refused by the cap can
    // differ, as the chain of lane changes behind cur may have changed.
    const bool again = cur_label.expanded;
    cur_label.expanded = true;
    const int cap = LaneChangeCap(index.SectionLength(cur));
    for (const Index::Arc* arc = index.ArcsBegin(cur); arc != index.ArcsEnd(cur); ++arc) {
      if (again && !arc->same_section) continue;
      if (!allow_uturn && arc->uturn) continue;
      relax(cur, cur_cost, cap, arc->to, arc->cost, arc->same_section);
    }
  }

  const std::string& end_id = IdOf(end->lane_);
  const std::int32_t found = place_of(end_id);
  if (found == Index::kNone || labels[static_cast<std::size_t>(found)].stamp != stamp) {
    ORV_ERROR(kTag) << "can't find " << end_id;
    return MAP_ROUTE_NOT_FOUND;
  }
  // Walk back to the start; a walk longer than the nodes reached would be a
  // loop.
  std::vector<NodeConstPtr> reversed;
  reversed.push_back(end);
  for (std::int32_t at = labels[static_cast<std::size_t>(found)].previous; at != Index::kNone;
       at = labels[static_cast<std::size_t>(at)].previous) {
    if (reversed.size() > reached) {
      ORV_ERROR(kTag) << "can't find " << end_id << ": broken predecessor chain";
      return MAP_ROUTE_NOT_FOUND;
    }
    reversed.push_back(handle(at));
  }
  path->insert(path->end(), reversed.rbegin(), reversed.rend());
  return MAP_OK;
}

}  // namespace hdm
}  // namespace orvanta
