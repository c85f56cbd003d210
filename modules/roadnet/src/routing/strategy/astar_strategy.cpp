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

/// A lane link of a U-turn kind (left or right around).
bool IsUTurn(const TopoEdge& edge) {
  if (!edge.lane_link_) return false;
  const TurnLink turn = edge.lane_link_->GetTurnLink();
  return turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND;
}

/// One route search and everything it writes: where the start and the
/// destination sit among the index's numbers, the lanes it may not enter,
/// and its tables (labels and open list, borrowed from the index's pool for
/// the search's length). Nothing outside this object changes.
///
/// The search runs on the graph's compact form: nodes are numbers, a node's
/// moves an array, the tables arrays indexed by number. A start node that is
/// not the graph's own node of its lane id (a handle kept across a rebuild, or
/// one made elsewhere) takes that lane id's place for the search, with its own
/// edges, or a place of its own after the graph's nodes when the graph has no
/// such lane; this keeps the result of a search keyed by lane ids.
class Search {
 public:
  Search(const Index& index, const NodeConstPtr& start, const NodeConstPtr& end,
         const std::vector<std::string>& forbidden_lane_ids, bool allow_uturn);
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  /// Takes nodes off the open list until the destination leaves it or the
  /// list runs empty.
  void Run();
  /// Appends the nodes from the start to the destination to `path`: MAP_OK;
  /// MAP_ROUTE_NOT_FOUND (logged, `path` untouched) when the destination was
  /// not reached.
  int AppendPath(std::vector<NodeConstPtr>* path) const;

 private:
  // ---- places: a graph node's number, or the start in its place ----
  bool IsForeignStart(std::int32_t i) const { return foreign_start_ && i == start_node_; }
  const TopoNode& NodeAt(std::int32_t i) const { return IsForeignStart(i) ? *start_ : *index_.Node(i); }
  NodeConstPtr Handle(std::int32_t i) const { return IsForeignStart(i) ? start_ : index_.Node(i); }
  /// The number under which a lane id is kept in this search.
  std::int32_t PlaceOf(const std::string& lane_id) const {
    return foreign_start_ && lane_id == start_id_ ? start_node_ : index_.Find(lane_id);
  }
  std::int32_t SectionKey(std::int32_t i) const { return IsForeignStart(i) ? start_key_ : index_.SectionKey(i); }
  Scratch::Label& LabelOf(std::int32_t i) const { return scratch_.labels[static_cast<std::size_t>(i)]; }

  // ---- prices ----
  /// Middle points as stored; a lane without centre-line point is asked
  /// again, so that the node logs it, and gives (0, 0, 0).
  PointENU_t Middle(std::int32_t i) const;
  /// The larger of two lower bounds of the remaining cost (see
  /// topo_search_index.h): the straight distance to the destination's middle
  /// times the least cost per metre of any move, and the landmarks' bound,
  /// which needs both ends in the graph.
  double Estimate(std::int32_t i) const;
  /// The cost of entering graph node `i` from another section: its own cost,
  /// DBL_MAX when this search may not enter it.
  double EnteredCost(std::int32_t i) const;
  /// At least `cap` lane changes made in a row inside cur's section on the
  /// best path to cur; the walk back stops at the cap.
  bool LaneChangesCapped(std::int32_t cur, int cap) const;

  // ---- steps ----
  /// One move from cur (reached at cur_cost, lane changes capped at cap) to
  /// next: `same_section` marks a lane change, which is charged its edge cost
  /// alone; any other move also pays the entered lane's cost.
  void Relax(std::int32_t cur, double cur_cost, int cap, std::int32_t next, double edge_cost, bool same_section);
  /// The moves of a graph node, from the index's arcs.
  void ExpandGraphNode(std::int32_t cur);
  /// The moves of a start outside the graph, from its own edges.
  void ExpandForeignStart(std::int32_t cur);

  const Index& index_;
  const NodeConstPtr& start_;
  const NodeConstPtr& end_;
  const bool allow_uturn_;
  const std::string& start_id_;
  std::int32_t start_node_ = Index::kNone;
  bool foreign_start_ = false;
  std::int32_t start_key_ = Index::kNone;
  /// The destination, recognised by identity as a node that the search can
  /// take off the open list; kNone when it has no place.
  std::int32_t end_node_ = Index::kNone;
  bool graph_goal_ = false;  // the destination is a graph node (landmarks apply)
  PointENU_t goal_{};
  std::vector<std::int32_t> forbidden_;  // graph node numbers, sorted
  ScratchLease lease_;
  Scratch& scratch_;
  std::uint32_t stamp_;
  std::size_t reached_ = 1;  // labels written; bounds the walk back
};

Search::Search(const Index& index, const NodeConstPtr& start, const NodeConstPtr& end,
               const std::vector<std::string>& forbidden_lane_ids, bool allow_uturn)
    : index_(index),
      start_(start),
      end_(end),
      allow_uturn_(allow_uturn),
      start_id_(IdOf(start->lane_)),
      lease_(index, 1),
      scratch_(*lease_),
      stamp_(scratch_.stamp) {
  start_node_ = index_.Find(start_id_);
  foreign_start_ = start_node_ == Index::kNone || index_.Node(start_node_) != start_;
  if (start_node_ == Index::kNone) start_node_ = index_.size();
  start_key_ = foreign_start_ ? index_.SectionKeyOf(*start_) : index_.SectionKey(start_node_);

  end_node_ = end_ == start_ ? start_node_ : index_.Find(IdOf(end_->lane_));
  if (end_node_ != Index::kNone && &NodeAt(end_node_) != end_.get()) end_node_ = Index::kNone;
  goal_ = end_node_ != Index::kNone ? Middle(end_node_) : end_->ParticularPoint(0.5);
  graph_goal_ = end_node_ != Index::kNone && !IsForeignStart(end_node_);

  for (const std::string& id : forbidden_lane_ids) {
    const std::int32_t i = index_.Find(id);
    if (i != Index::kNone) forbidden_.push_back(i);
  }
  std::sort(forbidden_.begin(), forbidden_.end());

  Scratch::Label& first = LabelOf(start_node_);
  first = Scratch::Label{0.0, Estimate(start_node_), Index::kNone, stamp_, false};
  scratch_.open.push_back({first.estimate, first.estimate, start_node_});
}

PointENU_t Search::Middle(std::int32_t i) const {
  return !IsForeignStart(i) && index_.HasMiddle(i) ? index_.Middle(i) : NodeAt(i).ParticularPoint(0.5);
}

double Search::Estimate(std::int32_t i) const {
  const double by_distance = index_.DistanceBound(Distance2d(Middle(i), goal_));
  if (!graph_goal_ || IsForeignStart(i)) return by_distance;
  return std::max(by_distance, index_.LandmarkBound(i, end_node_));
}

double Search::EnteredCost(std::int32_t i) const {
  if (!forbidden_.empty() && std::binary_search(forbidden_.begin(), forbidden_.end(), i)) return DBL_MAX;
  return index_.Node(i)->cost_;
}

bool Search::LaneChangesCapped(std::int32_t cur, int cap) const {
  const std::int32_t key = SectionKey(cur);
  int count = 0;
  std::int32_t walk = LabelOf(cur).previous;
  while (count < cap && walk != Index::kNone && SectionKey(walk) == key) {
    ++count;
    walk = LabelOf(walk).previous;
  }
  return count >= cap;
}

void Search::Relax(std::int32_t cur, double cur_cost, int cap, std::int32_t next, double edge_cost,
                   bool same_section) {
  double c = edge_cost;
  if (same_section) {
    if (LaneChangesCapped(cur, cap)) return;
  } else {
    c += EnteredCost(next);
  }
  const double candidate = cur_cost + c;
  Scratch::Label& label = LabelOf(next);
  if (label.stamp == stamp_) {
    if (label.cost <= candidate) return;
  } else {
    label.stamp = stamp_;
    label.estimate = Estimate(next);
    ++reached_;
  }
  label.cost = candidate;
  label.previous = cur;
  label.expanded = false;
  ORV_DEBUG(kTag) << "from " << IdOf(NodeAt(cur).lane_) << " to " << IdOf(index_.Node(next)->lane_) << " :"
                  << candidate;
  scratch_.open.push_back({candidate + label.estimate, label.estimate, next});
  std::push_heap(scratch_.open.begin(), scratch_.open.end(), Later());
}

void Search::ExpandGraphNode(std::int32_t cur) {
  Scratch::Label& label = LabelOf(cur);
  const double cur_cost = label.cost;
  // A node taken off the list again without a cheaper cost since its last
  // expansion: every move priced then is priced the same now and was
  // followed or beaten then. Only a lane change refused by the cap can
  // differ, as the chain of lane changes behind cur may have changed.
  const bool again = label.expanded;
  label.expanded = true;
  const int cap = LaneChangeCap(index_.SectionLength(cur));
  for (const Index::Arc* arc = index_.ArcsBegin(cur); arc != index_.ArcsEnd(cur); ++arc) {
    if (again && !arc->same_section) continue;
    if (!allow_uturn_ && arc->uturn) continue;
    Relax(cur, cur_cost, cap, arc->to, arc->cost, arc->same_section);
  }
}

void Search::ExpandForeignStart(std::int32_t cur) {
  const double cur_cost = LabelOf(cur).cost;
  const int cap = LaneChangeCap(start_->section_ ? start_->section_->GetLength() : 0.0);
  for (const auto& edge : start_->out_edges_) {
    if (!edge || !edge->to_) continue;
    if (!allow_uturn_ && IsUTurn(*edge)) continue;
    const std::int32_t next = index_.Find(IdOf(edge->to_->lane_));
    if (next == Index::kNone) continue;
    // A move back to the start's own lane id meets the start's label.
    Relax(cur, cur_cost, cap, next, edge->Cost(), index_.SectionKey(next) == start_key_);
  }
}

void Search::Run() {
  std::vector<Scratch::Entry>& open = scratch_.open;
  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), Later());
    const std::int32_t cur = open.back().node;
    open.pop_back();
    if (cur == end_node_) break;
    const TopoNode& node = NodeAt(cur);
    ORV_DEBUG(kTag) << "--cur_node: " << IdOf(node.road_) << "_" << IdOf(node.section_) << "_" << IdOf(node.lane_);
    if (IsForeignStart(cur)) {
      ExpandForeignStart(cur);
    } else {
      ExpandGraphNode(cur);
    }
  }
}

int Search::AppendPath(std::vector<NodeConstPtr>* path) const {
  const std::string& end_id = IdOf(end_->lane_);
  const std::int32_t found = PlaceOf(end_id);
  if (found == Index::kNone || LabelOf(found).stamp != stamp_) {
    ORV_ERROR(kTag) << "can't find " << end_id;
    return MAP_ROUTE_NOT_FOUND;
  }
  // Walk back to the start; a walk longer than the nodes reached would be a
  // loop.
  std::vector<NodeConstPtr> reversed;
  reversed.push_back(end_);
  for (std::int32_t at = LabelOf(found).previous; at != Index::kNone; at = LabelOf(at).previous) {
    if (reversed.size() > reached_) {
      ORV_ERROR(kTag) << "can't find " << end_id << ": broken predecessor chain";
      return MAP_ROUTE_NOT_FOUND;
    }
    reversed.push_back(Handle(at));
  }
  path->insert(path->end(), reversed.rbegin(), reversed.rend());
  return MAP_OK;
}

}  // namespace

int AStarStrategy::FindRoute(const std::shared_ptr<const TopoGraph>& graph,
                             const std::shared_ptr<const TopoNode>& start,
                             const std::shared_ptr<const TopoNode>& end,
                             std::vector<std::shared_ptr<const TopoNode>>* path, bool allow_uturn,
                             const std::vector<std::string>& forbidden_lane_ids) const {
  if (!graph || !start || !end || path == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const std::shared_ptr<const Index> index = graph->SearchIndex();  // held for the search's length
  Search search(*index, start, end, forbidden_lane_ids, allow_uturn);
  search.Run();
  return search.AppendPath(path);
}

}  // namespace hdm
}  // namespace orvanta
