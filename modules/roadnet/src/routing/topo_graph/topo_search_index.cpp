#include "routing/topo_graph/topo_search_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "roadnet/math_util.h"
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

/// Road id and section id as one unambiguous text; a missing element counts
/// as the empty id.
std::string SectionText(const TopoNode& node) {
  const std::string road = node.road_ ? node.road_->GetId() : std::string();
  const std::string section = node.section_ ? node.section_->GetId() : std::string();
  return std::to_string(road.size()) + ":" + road + section;
}

/// The open list of the landmark searches: a radix heap, which needs keys
/// that never fall below the last one taken (true of a search over costs that
/// are never negative). Keys are costs of at least +0.0, whose bit patterns,
/// read as unsigned integers, are ordered as the costs are.
class RadixHeap {
 public:
  bool Empty() const { return size_ == 0; }
  void Push(double cost, std::int32_t node) {
    const std::uint64_t key = KeyOf(cost);
    buckets_[BucketOf(key)].push_back({key, node});
    ++size_;
  }
  /// The node of a least key, and that key's cost.
  std::int32_t Pop(double* cost) {
    if (buckets_[0].empty()) {
      std::size_t b = 1;
      while (buckets_[b].empty()) ++b;
      // The least key of the first non-empty bucket becomes the reference;
      // its entries move to lower buckets.
      std::uint64_t least = buckets_[b].front().first;
      for (const auto& entry : buckets_[b]) least = std::min(least, entry.first);
      last_ = least;
      for (const auto& entry : buckets_[b]) buckets_[BucketOf(entry.first)].push_back(entry);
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

  std::vector<std::pair<std::uint64_t, std::int32_t>> buckets_[65];
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

TopoSearchIndex::TopoSearchIndex(std::vector<TopoNodePtr> nodes) : nodes_(std::move(nodes)) {
  const std::size_t n = nodes_.size();
  by_lane_id_.reserve(n);
  section_key_.resize(n);
  section_length_.resize(n);
  middle_.resize(n);
  has_middle_.resize(n);
  // The key of each road and section pair, its text made once per pair.
  std::map<std::pair<const Road*, const Section*>, std::int32_t> pair_keys;
  for (std::size_t i = 0; i < n; ++i) {
    const TopoNode& node = *nodes_[i];
    by_lane_id_.emplace(node.lane_->GetId(), static_cast<std::int32_t>(i));
    auto pair_key = pair_keys.try_emplace({node.road_.get(), node.section_.get()}, kNone);
    if (pair_key.second) {
      pair_key.first->second =
          section_keys_.emplace(SectionText(node), static_cast<std::int32_t>(section_keys_.size())).first->second;
    }
    section_key_[i] = pair_key.first->second;
    section_length_[i] = node.section_ ? node.section_->GetLength() : 0.0;
    PointENU_t middle{0.0, 0.0, 0.0};  // what ParticularPoint gives for a lane without centre line
    has_middle_[i] = node.FindParticularPoint(0.5, &middle) ? 1 : 0;
    middle_[i] = middle;
  }

  // Arcs in a fixed order (by target, then cost), whatever the order of the
  // edge sets. An edge whose end lane has no node in the graph is left out, as
  // the search would skip it.
  // The number of each node object, for the edges' end nodes: with every
  // lane id once it is the number Find gives; an end node that is not one of
  // them is looked up by its lane id.
  std::unordered_map<const TopoNode*, std::int32_t> numbers;
  std::size_t edges = 0;
  if (by_lane_id_.size() == n) {
    numbers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) numbers.emplace(nodes_[i].get(), static_cast<std::int32_t>(i));
  }
  for (std::size_t i = 0; i < n; ++i) edges += nodes_[i]->out_edges_.size();
  arc_begin_.reserve(n + 1);
  arc_begin_.push_back(0);
  arcs_.reserve(edges);
  double ratio = kMaxCostPerMetre;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t first = arcs_.size();
    for (const auto& edge : nodes_[i]->out_edges_) {
      if (!edge || !edge->to_ || !edge->to_->lane_) continue;
      const auto number = numbers.find(edge->to_.get());
      const std::int32_t to = number != numbers.end() ? number->second : Find(edge->to_->lane_->GetId());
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
      const double charged = Charged(arcs_.back());
      const double distance = Distance2d(middle_[i], middle_[static_cast<std::size_t>(to)]);
      if (distance > 0.0 && charged / distance < ratio) ratio = charged / distance;
    }
    std::sort(arcs_.begin() + static_cast<std::ptrdiff_t>(first), arcs_.end(), [](const Arc& a, const Arc& b) {
      return std::tie(a.to, a.cost, a.uturn) < std::tie(b.to, b.cost, b.uturn);
    });
    arc_begin_.push_back(static_cast<std::uint32_t>(arcs_.size()));
  }
  // Why this never overestimates: every move u -> v of a path costs at least
  // ratio x |mid(u) mid(v)|, so a path costs at least ratio times the sum of
  // those distances, which by the triangle inequality is at least the straight
  // distance between the middle points of its first and last node. The bound
  // also never drops by more than a move costs (it is consistent).
  cost_per_metre_ = ratio >= 0.0 ? ratio * (1.0 - kBoundMargin) : 0.0;
  ChooseLandmarks();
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
void TopoSearchIndex::ChooseLandmarks() {
  const std::size_t n = nodes_.size();
  if (n == 0) return;
  // Arcs the other way round, with the cost the search charges.
  std::vector<std::uint32_t> in_begin(n + 1, 0);
  for (const Arc& arc : arcs_) ++in_begin[static_cast<std::size_t>(arc.to) + 1];
  for (std::size_t i = 0; i < n; ++i) in_begin[i + 1] += in_begin[i];
  std::vector<std::pair<std::int32_t, double>> in_arcs(arcs_.size());
  std::vector<double> out_charged(arcs_.size());  // the charged cost of each arc, in arcs_ order
  std::vector<std::uint32_t> fill(in_begin.begin(), in_begin.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t a = arc_begin_[i]; a < arc_begin_[i + 1]; ++a) {
      const Arc& arc = arcs_[a];
      out_charged[a] = Charged(arc);
      in_arcs[fill[static_cast<std::size_t>(arc.to)]++] = {static_cast<std::int32_t>(i), out_charged[a]};
    }
  }

  std::size_t first = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (middle_[i].x + middle_[i].y < middle_[first].x + middle_[first].y) first = i;
  }
  std::vector<std::vector<double>> from, to;
  std::vector<double> least(n, kInfinity);  // least over the landmarks of the costs to and from it
  std::int32_t next = static_cast<std::int32_t>(first);
  while (from.size() < kLandmarks) {
    from.push_back(CheapestCosts(next, true, out_charged, in_begin, in_arcs));
    to.push_back(CheapestCosts(next, false, out_charged, in_begin, in_arcs));
    least[static_cast<std::size_t>(next)] = 0.0;
    std::int32_t farthest = kNone;
    double farthest_sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sum = from.back()[i] + to.back()[i];
      if (sum < least[i]) least[i] = sum;
      if (least[i] < kLandmarkLimit && least[i] > farthest_sum) {
        farthest = static_cast<std::int32_t>(i);
        farthest_sum = least[i];
      }
    }
    if (farthest == kNone) break;  // nothing reachable both ways that is not a landmark
    next = farthest;
  }
  landmarks_ = from.size();
  landmark_costs_.resize(n * landmarks_ * 2);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < landmarks_; ++l) {
      landmark_costs_[(i * landmarks_ + l) * 2] = from[l][i];
      landmark_costs_[(i * landmarks_ + l) * 2 + 1] = to[l][i];
    }
  }
}

double TopoSearchIndex::Charged(const Arc& arc) const {
  return arc.same_section ? arc.cost : arc.cost + nodes_[static_cast<std::size_t>(arc.to)]->cost_;
}

std::vector<double> TopoSearchIndex::CheapestCosts(std::int32_t source, bool forward,
                                                   const std::vector<double>& out_charged,
                                                   const std::vector<std::uint32_t>& in_begin,
                                                   const std::vector<std::pair<std::int32_t, double>>& in_arcs) const {
  // Each node's cost is the least of cost(u) + charge(u, node) over its
  // predecessors u, whatever order equal keys leave the open list in: the
  // result does not depend on the kind of open list.
  std::vector<double> cost(nodes_.size(), kInfinity);
  RadixHeap open;
  cost[static_cast<std::size_t>(source)] = 0.0;
  open.Push(0.0, source);
  while (!open.Empty()) {
    double c = 0.0;
    const std::int32_t cur = open.Pop(&c);
    const auto u = static_cast<std::size_t>(cur);
    if (c > cost[u]) continue;
    auto visit = [&](std::int32_t next, double step) {
      const double candidate = c + step;
      double& known = cost[static_cast<std::size_t>(next)];
      if (candidate < known) {
        known = candidate;
        open.Push(candidate, next);
      }
    };
    if (forward) {
      for (std::uint32_t a = arc_begin_[u]; a < arc_begin_[u + 1]; ++a) visit(arcs_[a].to, out_charged[a]);
    } else {
      for (std::uint32_t a = in_begin[u]; a < in_begin[u + 1]; ++a) visit(in_arcs[a].first, in_arcs[a].second);
    }
  }
  return cost;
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

std::int32_t TopoSearchIndex::Find(std::string_view lane_id) const {
  const auto it = by_lane_id_.find(lane_id);
  return it == by_lane_id_.end() ? kNone : it->second;
}

std::int32_t TopoSearchIndex::SectionKeyOf(const TopoNode& node) const {
  const auto it = section_keys_.find(SectionText(node));
  return it == section_keys_.end() ? kNone : it->second;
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
