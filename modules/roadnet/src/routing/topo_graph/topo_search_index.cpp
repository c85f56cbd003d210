#include "routing/topo_graph/topo_search_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "roadnet/math_util.h"
#include "routing/topo_graph/object_table.h"
#include "routing/topo_graph/topo_edge.h"

namespace orvanta {
namespace hdm {
namespace {

/// Keeps rounding in the per-metre bound from ever lifting it above a path's
/// cost: the factor is taken this much smaller than the smallest ratio.
constexpr double kBoundMargin = 1e-9;
/// Upper limit of the per-metre factor. An ordinary lane costs at most 100.5
/// per metre; only DBL_MAX charges (bus lanes, forbidden lanes) give more, and
/// bounds near the double range would no longer order the open list.
constexpr double kMaxCostPerMetre = 1000.0;
/// Landmarks whose route costs to and from every node are kept.
constexpr std::size_t kLandmarks = 8;
/// Landmark costs at or beyond this (ways through a bus lane, DBL_MAX) give no
/// bound: their differences would be lost to rounding.
constexpr double kLandmarkLimit = 1e15;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

/// The id of a road or section; a missing one counts as the empty id.
template <typename ElementPtr>
std::string_view IdOf(const ElementPtr& element) {
  return element ? std::string_view(element->GetId()) : std::string_view();
}

std::uint64_t SectionHash(const TopoNode& node) {
  const std::hash<std::string_view> hash;
  return Mix(Mix(hash(IdOf(node.road_))) ^ hash(IdOf(node.section_)));
}

bool SameSection(const TopoNode& a, const TopoNode& b) {
  return IdOf(a.section_) == IdOf(b.section_) && IdOf(a.road_) == IdOf(b.road_);
}

/// The open list of the landmark searches: a radix heap, which needs keys
/// that never fall below the last one taken (true of a search over costs that
/// are never negative). Keys are costs of at least +0.0, whose bit patterns,
/// read as unsigned integers, are ordered as the costs are.
class RadixHeap {
 public:
  RadixHeap() { std::fill(std::begin(least_), std::end(least_), kNoKey); }
  bool Empty() const { return size_ == 0; }
  /// Ready for another search (when empty): keys from 0 on.
  void Restart() { last_ = 0; }
  void Push(double cost, std::int32_t node) {
    const std::uint64_t key = KeyOf(cost);
    Put({key, node});
    ++size_;
  }
  /// The node of a least key, and that key's cost.
  std::int32_t Pop(double* cost) {
    if (buckets_[0].empty()) {
      const std::size_t b = static_cast<std::size_t>(__builtin_ctzll(filled_)) + 1;
      // The least key of the first non-empty bucket becomes the reference;
      // its entries move to lower buckets.
      last_ = least_[b];
      least_[b] = kNoKey;
      filled_ &= ~(std::uint64_t{1} << (b - 1));
      for (const auto& entry : buckets_[b]) Put(entry);
      buckets_[b].clear();
    }
    const auto entry = buckets_[0].back();
    buckets_[0].pop_back();
    --size_;
    std::memcpy(cost, &entry.first, sizeof *cost);
    return entry.second;
  }

 private:
  static std::uint64_t KeyOf(double cost) {
    std::uint64_t key = 0;
    if (cost != 0.0) std::memcpy(&key, &cost, sizeof key);  // -0.0 as +0.0
    return key;
  }
  /// 0 for the reference key itself, else one more than the highest bit in
  /// which the key differs from it.
  std::size_t BucketOf(std::uint64_t key) const {
    return key == last_ ? 0 : static_cast<std::size_t>(64 - __builtin_clzll(key ^ last_));
  }

  void Put(const std::pair<std::uint64_t, std::int32_t>& entry) {
    const std::size_t b = BucketOf(entry.first);
    buckets_[b].push_back(entry);
    if (b != 0) {
      filled_ |= std::uint64_t{1} << (b - 1);
      least_[b] = std::min(least_[b], entry.first);
    }
  }
  static constexpr std::uint64_t kNoKey = ~std::uint64_t{0};

  std::vector<std::pair<std::uint64_t, std::int32_t>> buckets_[65];
  /// Bit b - 1 set when bucket b (1 to 64) holds entries.
  std::uint64_t filled_ = 0;
  /// The least key in each bucket from 1 on; kNoKey for an empty one.
  std::uint64_t least_[65];
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

/// The slot of an open-addressing table (linear probing, a power-of-two
/// number of slots, kNone marking a free one) holding a node number for which
/// `same` holds, or the free slot where such a number would go.
template <typename Same>
std::size_t Probe(const std::vector<std::int32_t>& slots, std::uint64_t hash, const Same& same) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots[i] == TopoSearchIndex::kNone || same(slots[i])) return i;
  }
}

/// Moves between places (node numbers of the searches' own numbering): those
/// of place p are moves[begin[p]] .. moves[begin[p + 1] - 1]. A move is packed
/// into 12 bytes so that the moves of a place mostly share one cache line.
#pragma pack(push, 4)
struct PlacedMove {
  double cost;
  std::int32_t next;
};
#pragma pack(pop)
struct PlacedArcs {
  std::vector<std::uint32_t> begin;
  std::vector<PlacedMove> moves;
};

/// A place's cost in a search together with where its moves lie, so that a
/// move's target costs one memory read both when it is reached and when it
/// is expanded.
struct PlaceState {
  double cost;
  std::uint32_t begin;
  std::uint32_t end;
};

/// The cheapest cost from `source` to every place over `arcs`; +infinity
/// where there is no way. Each place's cost is the least of cost(u) + cost of
/// the move over its predecessors u, whatever order equal keys leave the open
/// list in: the result depends neither on the kind of open list nor on the
/// numbering. `open` is empty and stays so; `state` is scratch.
std::vector<double> CheapestCosts(std::int32_t source, const PlacedArcs& arcs, RadixHeap* open,
                                  std::vector<PlaceState>* state) {
  const std::size_t n = arcs.begin.size() - 1;
  state->resize(n);
  PlaceState* place = state->data();
  for (std::size_t p = 0; p < n; ++p) place[p] = {kInfinity, arcs.begin[p], arcs.begin[p + 1]};
  const PlacedMove* moves = arcs.moves.data();
  open->Restart();
  place[source].cost = 0.0;
  open->Push(0.0, source);
  while (!open->Empty()) {
    double c = 0.0;
    const std::int32_t u = open->Pop(&c);
    if (c > place[u].cost) continue;
    for (const PlacedMove* m = moves + place[u].begin; m != moves + place[u].end; ++m) {
      PlaceState& next = place[m->next];
      const double candidate = c + m->cost;
      if (candidate < next.cost) {
        next.cost = candidate;
        open->Push(candidate, m->next);
        // The node's moves are read when it leaves the open list, after many
        // other nodes; fetching them now hides most of the memory latency.
        __builtin_prefetch(moves + next.begin);
      }
    }
  }
  std::vector<double> costs(n);
  for (std::size_t p = 0; p < n; ++p) costs[p] = place[p].cost;
  return costs;
}

}  // namespace

TopoSearchIndex::TopoSearchIndex(std::vector<TopoNodePtr> nodes) : TopoSearchIndex(std::move(nodes), nullptr) {}

TopoSearchIndex::TopoSearchIndex(std::vector<TopoNodePtr> nodes, const KnownCentreLine& centre_line)
    : nodes_(std::move(nodes)) {
  const std::size_t n = nodes_.size();
  lane_slots_.assign(SlotCount(n), kNone);
  section_key_.resize(n);
  section_length_.resize(n);
  middle_.resize(n);
  has_middle_.resize(n);
  std::vector<double> node_cost(n);
  section_slots_.assign(SlotCount(n), kNone);  // the first node of each road and section
  std::int32_t section_keys = 0;
  ObjectTable pairs(n);  // the first node of each road and section object pair
  std::size_t distinct_ids = 0;
  // The lanes and sections lie scattered over the map's memory: fetched a few
  // nodes ahead, as are the pair slots.
  constexpr std::size_t kNodesAhead = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kNodesAhead < n) {
      const TopoNode& ahead = *nodes_[i + kNodesAhead];
      __builtin_prefetch(&ahead.lane_->GetId());
      if (ahead.section_) __builtin_prefetch(&ahead.section_->GetLength());
      pairs.Prefetch(ahead.road_.get(), ahead.section_.get());
    }
    const TopoNode& node = *nodes_[i];
    std::int32_t& lane_slot = lane_slots_[LaneSlot(node.lane_->GetId())];
    if (lane_slot == kNone) {
      lane_slot = static_cast<std::int32_t>(i);
      ++distinct_ids;
    }
    // By the road and section objects first: the ids are read once per pair.
    std::int32_t& pair_first = pairs.Slot(node.road_.get(), node.section_.get());
    if (pair_first == kNone) {
      std::int32_t& section_slot = section_slots_[SectionSlot(node)];
      if (section_slot == kNone) {
        section_slot = static_cast<std::int32_t>(i);
        section_key_[i] = section_keys++;
      } else {
        section_key_[i] = section_key_[static_cast<std::size_t>(section_slot)];
      }
      pair_first = static_cast<std::int32_t>(i);
    } else {
      section_key_[i] = section_key_[static_cast<std::size_t>(pair_first)];
    }
    section_length_[i] = node.section_ ? node.section_->GetLength() : 0.0;
    node_cost[i] = node.cost_;
  }

  // The middle points: ParticularPoint(0.5) of the known centre lines, the
  // rest asked of the nodes in the order of the lanes' addresses: the map
  // made its lanes and their lines one after another, so in this order its
  // tables and the centre lines are read nearly in sequence instead of at
  // random (the node order follows a hash table's).
  {
    // The point at index (count - 1) x 0.5, truncated, of a line with points.
    auto middle_of = [](const std::vector<PointENU_t>& points) {
      return points.data() + static_cast<std::size_t>(static_cast<double>(points.size() - 1) * 0.5);
    };
    std::vector<const Line*> lines(centre_line ? n : 0);
    for (std::size_t i = 0; i < lines.size(); ++i) lines[i] = centre_line(*nodes_[i]);
    // The lines and their points lie scattered over the map's memory: each is
    // fetched a few nodes before it is read.
    constexpr std::size_t kLinesAhead = 8;
    constexpr std::size_t kPointsAhead = 4;
    std::vector<std::pair<const Lane*, std::int32_t>> by_lane;
    by_lane.reserve(centre_line ? 0 : n);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kLinesAhead < lines.size() && lines[i + kLinesAhead]) {
        __builtin_prefetch(&lines[i + kLinesAhead]->GetGeometry());
      }
      if (i + kPointsAhead < lines.size() && lines[i + kPointsAhead]) {
        const std::vector<PointENU_t>& points = lines[i + kPointsAhead]->GetGeometry();
        if (!points.empty()) __builtin_prefetch(middle_of(points));
      }
      const Line* line = i < lines.size() ? lines[i] : nullptr;
      if (!line) {
        by_lane.emplace_back(nodes_[i]->lane_.get(), static_cast<std::int32_t>(i));
        continue;
      }
      const std::vector<PointENU_t>& points = line->GetGeometry();
      has_middle_[i] = points.empty() ? 0 : 1;
      middle_[i] = points.empty() ? PointENU_t{0.0, 0.0, 0.0} : *middle_of(points);
    }
    std::sort(by_lane.begin(), by_lane.end());
    for (const auto& entry : by_lane) {
      const auto i = static_cast<std::size_t>(entry.second);
      PointENU_t middle{0.0, 0.0, 0.0};  // what ParticularPoint gives for a lane without centre line
      has_middle_[i] = nodes_[i]->FindParticularPoint(0.5, &middle) ? 1 : 0;
      middle_[i] = middle;
    }
  }

  // Arcs in a fixed order (by target, then cost), whatever the order of the
  // edge sets. An edge whose end lane has no node in the graph is left out, as
  // the search would skip it.
  // The number of each node object, for the edges' end nodes: with every
  // lane id once it is the number Find gives; an end node that is not one of
  // them is looked up by its lane id.
  ObjectTable numbers(distinct_ids == n ? n : 0);
  std::size_t edges = 0;
  for (std::size_t i = 0; i < n; ++i) {
    edges += nodes_[i]->out_edges_.size();
    if (distinct_ids == n) numbers.Slot(nodes_[i].get(), nullptr) = static_cast<std::int32_t>(i);
  }
  arc_begin_.reserve(n + 1);
  arc_begin_.push_back(0);
  arcs_.reserve(edges);
  std::vector<double> charged;
  charged.reserve(edges);
  auto charge = [&](const Arc& arc) {
    return arc.same_section ? arc.cost : arc.cost + node_cost[static_cast<std::size_t>(arc.to)];
  };
  double ratio = kMaxCostPerMetre;
  // The edges, their end nodes and lane links lie scattered over the heap:
  // each is fetched a few nodes before it is read, which hides most of the
  // memory latency.
  constexpr std::size_t kEdgesAhead = 8;
  constexpr std::size_t kEndsAhead = 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kEdgesAhead < n) {
      for (const auto& edge : nodes_[i + kEdgesAhead]->out_edges_) __builtin_prefetch(edge.get());
    }
    if (i + kEndsAhead < n) {
      for (const auto& edge : nodes_[i + kEndsAhead]->out_edges_) {
        if (!edge || !edge->to_) continue;
        __builtin_prefetch(&edge->to_->lane_);
        numbers.Prefetch(edge->to_.get(), nullptr);
        if (edge->lane_link_) __builtin_prefetch(&edge->lane_link_->GetData().turn_link);
      }
    }
    const std::size_t first = arcs_.size();
    for (const auto& edge : nodes_[i]->out_edges_) {
      if (!edge || !edge->to_ || !edge->to_->lane_) continue;
      const std::int32_t number = numbers.Find(edge->to_.get(), nullptr);
      const std::int32_t to = number != kNone ? number : Find(edge->to_->lane_->GetId());
      if (to == kNone) continue;
      bool uturn = false;
      if (edge->lane_link_) {
        const TurnLink turn = edge->lane_link_->GetTurnLink();
        uturn = turn == TURN_LINK_LEFT_AROUND || turn == TURN_LINK_RIGHT_AROUND;
      }
      const bool same = section_key_[i] == section_key_[static_cast<std::size_t>(to)];
      arcs_.push_back(Arc{edge->Cost(), to, uturn, same});

      // The per-metre factor: the least cost per metre of straight-line
      // distance between the middle points that any move covers, counting the
      // entered lane's cost as the search does (without a blacklist: a
      // blacklisted lane only costs more).
      const double arc_charged = charge(arcs_.back());
      const double distance = Distance2d(middle_[i], middle_[static_cast<std::size_t>(to)]);
      if (distance > 0.0 && arc_charged / distance < ratio) ratio = arc_charged / distance;
    }
    std::sort(arcs_.begin() + static_cast<std::ptrdiff_t>(first), arcs_.end(), [](const Arc& a, const Arc& b) {
      return std::tie(a.to, a.cost, a.uturn) < std::tie(b.to, b.cost, b.uturn);
    });
    for (std::size_t a = first; a < arcs_.size(); ++a) charged.push_back(charge(arcs_[a]));
    arc_begin_.push_back(static_cast<std::uint32_t>(arcs_.size()));
  }
  // Why this never overestimates: every move u -> v of a path costs at least
  // ratio x |mid(u) mid(v)|, so a path costs at least ratio times the sum of
  // those distances, which by the triangle inequality is at least the straight
  // distance between the middle points of its first and last node. The bound
  // also never drops by more than a move costs (it is consistent).
  cost_per_metre_ = ratio >= 0.0 ? ratio * (1.0 - kBoundMargin) : 0.0;
  ChooseLandmarks(charged);
}

// Landmarks (the "ALT" bound). For any landmark L and nodes v, t the cheapest
// costs obey c(L,t) <= c(L,v) + c(v,t) and c(v,L) <= c(v,t) + c(t,L), so
// c(L,t) - c(L,v) and c(v,L) - c(t,L) never exceed c(v,t). The costs are taken
// over every move with the stored costs: the search has fewer moves (U-turns,
// the lane-change cap) and higher costs (forbidden lanes), never cheaper ones,
// so the bound holds for it too, and like the distance bound it is consistent.
// The first landmark is the node farthest south-west; each next one the node
// whose costs to and from the landmarks so far are largest (its least sum),
// which puts landmarks at the edges of the network where the bound is tight.
//
// The searches run over the nodes renumbered in breadth-first order: the node
// numbers follow the map's lane order, which scatters the neighbours of a node
// over the whole table, while in breadth-first order they lie close together,
// and the searches, which touch every node and arc, are bound by memory
// traffic. The costs they find do not depend on the numbering; ties in the
// choice of the next landmark still go to the lowest node number.
void TopoSearchIndex::ChooseLandmarks(const std::vector<double>& charged) {
  const std::size_t n = nodes_.size();
  if (n == 0) return;
  std::vector<std::int32_t> order;  // node number of each place
  std::vector<std::int32_t> place(n, kNone);
  order.reserve(n);
  for (std::size_t root = 0; root < n; ++root) {
    if (place[root] != kNone) continue;
    place[root] = static_cast<std::int32_t>(order.size());
    order.push_back(static_cast<std::int32_t>(root));
    for (std::size_t head = order.size() - 1; head < order.size(); ++head) {
      const auto u = static_cast<std::size_t>(order[head]);
      for (std::uint32_t a = arc_begin_[u]; a < arc_begin_[u + 1]; ++a) {
        const auto v = static_cast<std::size_t>(arcs_[a].to);
        if (place[v] != kNone) continue;
        place[v] = static_cast<std::int32_t>(order.size());
        order.push_back(arcs_[a].to);
      }
    }
  }
  // The moves by place, both ways, with the charged cost.
  PlacedArcs forward, backward;
  forward.begin.reserve(n + 1);
  forward.begin.push_back(0);
  forward.moves.reserve(arcs_.size());
  backward.begin.assign(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p) {
    const auto u = static_cast<std::size_t>(order[p]);
    for (std::uint32_t a = arc_begin_[u]; a < arc_begin_[u + 1]; ++a) {
      const std::int32_t to = place[static_cast<std::size_t>(arcs_[a].to)];
      forward.moves.push_back({charged[a], to});
      ++backward.begin[static_cast<std::size_t>(to) + 1];
    }
    forward.begin.push_back(static_cast<std::uint32_t>(forward.moves.size()));
  }
  for (std::size_t p = 0; p < n; ++p) backward.begin[p + 1] += backward.begin[p];
  backward.moves.resize(arcs_.size());
  {
    std::vector<std::uint32_t> fill(backward.begin.begin(), backward.begin.end() - 1);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::uint32_t a = forward.begin[p]; a < forward.begin[p + 1]; ++a) {
        const PlacedMove& move = forward.moves[a];
        backward.moves[fill[static_cast<std::size_t>(move.next)]++] = {move.cost, static_cast<std::int32_t>(p)};
      }
    }
  }

  std::size_t first = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (middle_[i].x + middle_[i].y < middle_[first].x + middle_[first].y) first = i;
  }
  std::vector<std::vector<double>> from, to;  // by place
  std::vector<double> least(n, kInfinity);   // least over the landmarks of the costs to and from it
  RadixHeap open;
  std::vector<PlaceState> state;
  std::int32_t next = place[first];
  while (from.size() < kLandmarks) {
    from.push_back(CheapestCosts(next, forward, &open, &state));
    to.push_back(CheapestCosts(next, backward, &open, &state));
    least[static_cast<std::size_t>(next)] = 0.0;
    std::int32_t farthest = kNone;  // its node number
    double farthest_sum = 0.0;
    const double* f = from.back().data();
    const double* t = to.back().data();
    for (std::size_t p = 0; p < n; ++p) {
      const double sum = f[p] + t[p];
      if (sum < least[p]) least[p] = sum;
      if (least[p] < kLandmarkLimit &&
          (least[p] > farthest_sum || (least[p] == farthest_sum && farthest != kNone && order[p] < farthest))) {
        farthest = order[p];
        farthest_sum = least[p];
      }
    }
    if (farthest == kNone) break;  // nothing reachable both ways that is not a landmark
    next = place[static_cast<std::size_t>(farthest)];
  }
  landmarks_ = from.size();
  landmark_costs_.resize(n * landmarks_ * 2);
  for (std::size_t p = 0; p < n; ++p) {
    double* costs = landmark_costs_.data() + static_cast<std::size_t>(order[p]) * landmarks_ * 2;
    for (std::size_t l = 0; l < landmarks_; ++l) {
      costs[l * 2] = from[l][p];
      costs[l * 2 + 1] = to[l][p];
    }
  }
}

double TopoSearchIndex::LandmarkBound(std::int32_t from, std::int32_t to) const {
  const double* v = landmark_costs_.data() + static_cast<std::size_t>(from) * landmarks_ * 2;
  const double* t = landmark_costs_.data() + static_cast<std::size_t>(to) * landmarks_ * 2;
  double best = 0.0;
  for (std::size_t l = 0; l < 2 * landmarks_; l += 2) {
    // c(L,t) - c(L,v) and c(v,L) - c(t,L), each lowered by the rounding the
    // sums behind it may carry.
    if (t[l] < kLandmarkLimit && v[l] < kLandmarkLimit) {
      best = std::max(best, (t[l] - v[l]) - kBoundMargin * (t[l] + v[l]));
    }
    if (v[l + 1] < kLandmarkLimit && t[l + 1] < kLandmarkLimit) {
      best = std::max(best, (v[l + 1] - t[l + 1]) - kBoundMargin * (v[l + 1] + t[l + 1]));
    }
  }
  return best;
}

std::int32_t TopoSearchIndex::Find(std::string_view lane_id) const { return lane_slots_[LaneSlot(lane_id)]; }

std::size_t TopoSearchIndex::LaneSlot(std::string_view lane_id) const {
  return Probe(lane_slots_, std::hash<std::string_view>()(lane_id), [&](std::int32_t node) {
    return nodes_[static_cast<std::size_t>(node)]->lane_->GetId() == lane_id;
  });
}

std::int32_t TopoSearchIndex::SectionKeyOf(const TopoNode& node) const {
  const std::int32_t first = section_slots_[SectionSlot(node)];
  return first == kNone ? kNone : section_key_[static_cast<std::size_t>(first)];
}

std::size_t TopoSearchIndex::SectionSlot(const TopoNode& node) const {
  return Probe(section_slots_, SectionHash(node),
               [&](std::int32_t other) { return SameSection(*nodes_[static_cast<std::size_t>(other)], node); });
}

std::unique_ptr<TopoSearchIndex::Scratch> TopoSearchIndex::TakeScratch(std::size_t extra) const {
  std::unique_ptr<Scratch> scratch;
  {
    std::lock_guard<std::mutex> lock(scratch_mutex_);
    if (!scratch_.empty()) {
      scratch = std::move(scratch_.back());
      scratch_.pop_back();
    }
  }
  if (!scratch) scratch = std::make_unique<Scratch>();
  const std::size_t needed = nodes_.size() + extra;
  if (scratch->labels.size() < needed) scratch->labels.resize(needed, Scratch::Label{0.0, 0.0, kNone, 0, false});
  if (++scratch->stamp == 0) {  // wrapped: old stamps could look current
    for (auto& label : scratch->labels) label.stamp = 0;
    scratch->stamp = 1;
  }
  scratch->open.clear();
  return scratch;
}

void TopoSearchIndex::ReturnScratch(std::unique_ptr<Scratch> scratch) const {
  std::lock_guard<std::mutex> lock(scratch_mutex_);
  scratch_.push_back(std::move(scratch));
}

}  // namespace hdm
}  // namespace orvanta
