#include "routing/topo_graph/topo_graph.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "routing/topo_graph/topo_build_cache.h"
#include "roadnet/hdmap.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "ROUTING";
/// Straight links are ranked by lateral offset only when the first one
/// continues the lane within 5 degrees.
constexpr double kStraightHeadingGate = 0.08726646259971647;
/// Extra charged per rank of alternative links out of one lane.
constexpr double kRankStep = 15.0;
/// Of straight links whose best reference line is shorter than kShortRefLine.
constexpr double kShortRankStep = 150.0;
constexpr float kShortRefLine = 10.0f;

}  // namespace

namespace {

/// Planar length of the link's reference line; DBL_MAX when it has none.
double RefLineLength(TopoBuildCache& facts, const LaneLinkPtr& link) {
  const LinePtr& line = *facts.RefLine(link);
  return line ? line->GetRemainLength(0) : DBL_MAX;
}

/// Facts of one candidate link, read once before ranking.
struct Candidate {
  const LaneLinkPtr* link = nullptr;
  double ref_length = DBL_MAX;  // DBL_MAX without a reference line
  bool has_ref = false;
  bool keeps_position = false;  // straight links
  std::uint64_t to_rank = 0;    // drivable rank of the to lane in its section
};

Candidate MakeCandidate(TopoBuildCache& facts, const LaneLinkPtr* held) {
  const LaneLinkPtr& link = *held;
  Candidate c;
  c.link = held;
  const LinePtr& line = *facts.RefLine(link);
  c.has_ref = static_cast<bool>(line);
  c.ref_length = line ? line->GetRemainLength(0) : DBL_MAX;
  const LanePtr& to = *facts.To(link);
  if (to) c.to_rank = facts.DrivableRank(to, held);
  return c;
}

/// Reference-line order: shorter first, links without one last.
bool ShorterRefLine(const Candidate& a, const Candidate& b) {
  if (!a.has_ref) return false;
  if (!b.has_ref) return true;
  return a.ref_length < b.ref_length;
}

/// U-turn order among links with a reference line: to-lane rank 1 first, rank
/// 0 last, the rest by reference-line length; links without one after all.
bool UTurnBefore(const Candidate& a, const Candidate& b) {
  if (a.has_ref != b.has_ref) return a.has_ref;
  if (!a.has_ref) return false;
  auto band = [](const Candidate& c) { return c.to_rank == 1 ? 0 : (c.to_rank == 0 ? 2 : 1); };
  if (band(a) != band(b)) return band(a) < band(b);
  if (band(a) != 1) return false;
  return a.ref_length < b.ref_length;
}

}  // namespace

TopoGraph::~TopoGraph() { Release(); }

void TopoGraph::Release() {
  // Edges hold their end nodes and nodes hold their edges: empty the edge sets
  // so that both are freed with the tables.
  for (auto& entry : nodes_) {
    entry.second->in_edges_.clear();
    entry.second->out_edges_.clear();
  }
  nodes_.clear();
  edge_count_ = 0;
  order_.clear();
  std::lock_guard<std::mutex> lock(index_mutex_);
  index_.reset();
}

int TopoGraph::BuildTopoGraph() {
  Release();
  HDMap& map = HDMapUtil::GetInstance();
  LaneList lanes;
  map.GetAllLane(&lanes);
  nodes_.reserve(lanes.size());
  order_.reserve(lanes.size());
  LaneLookup lookup;
  lookup.Lookup(map, lanes);
  TopoNode::SectionLanes section_lanes;
  lookup.TakeSectionLanes(&section_lanes);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LanePtr& lane = lanes[i];
    if (!lane) continue;
    RoadPtr road = lookup.At(i).road;
    SectionPtr section = lookup.At(i).section;
    if (!road || !section) {
      ORV_ERROR(kTag) << "lane " << lane->GetId() << " lacks its " << (road ? "section " : "road ")
                      << (road ? lane->GetSectionId() : lane->GetRoadId());
    }
    auto node = std::make_shared<TopoNode>(std::move(road), std::move(section), lane, &section_lanes);
    // Room for a move along each link and a change to each neighbour.
    const std::size_t sides = !lane->GetLeftNeighborId().empty() + !lane->GetRightNeighborId().empty();
    node->out_edges_.reserve(lane->GetSuccessorLinkIds().size() + sides);
    node->in_edges_.reserve(lane->GetPredecessorLinkIds().size() + sides);
    auto [it, inserted] = nodes_.try_emplace(lane->GetId(), node);
    if (inserted) {
      order_.push_back(std::move(node));
    } else {  // a repeated lane id: the later lane replaces the node
      std::replace(order_.begin(), order_.end(), it->second, node);
      it->second = std::move(node);
    }
  }
  lookup.BindNodes(nodes_);
  TopoBuildCache cache(map, lookup);
  {
    // Unset on every way out of this block.
    struct Using {
      TopoBuildCache*& slot;
      ~Using() { slot = nullptr; }
    } using_cache{cache_};
    cache_ = &cache;
    std::size_t place = 0;
    for (const auto& entry : nodes_) {
      lookup.Visit(place++);
      SetLaneLinkEdges(entry.second, true);
    }
    place = 0;
    for (const auto& entry : nodes_) {
      lookup.Visit(place++);
      SetChangeLaneEdges(entry.second, true);
    }
  }
  auto index = std::make_shared<const TopoSearchIndex>(
      order_, [&cache](const TopoNode& node) { return cache.KnownCenterLine(node); });
  std::lock_guard<std::mutex> lock(index_mutex_);
  index_ = std::move(index);
  return 0;
}

std::shared_ptr<const TopoSearchIndex> TopoGraph::SearchIndex() const {
  std::lock_guard<std::mutex> lock(index_mutex_);
  if (!index_) index_ = std::make_shared<const TopoSearchIndex>(order_);
  return index_;
}

TopoNodePtr TopoGraph::GetNode(const std::string& lane_id) const {
  const auto it = nodes_.find(lane_id);
  return it == nodes_.end() ? nullptr : it->second;
}

TopoEdgePtr TopoGraph::FindEdge(const std::string& from_lane_id, std::string_view to_lane_id) const {
  const auto it = nodes_.find(from_lane_id);
  if (it == nodes_.end()) return nullptr;
  const auto& out = it->second->out_edges_;
  for (auto edge = out.rbegin(); edge != out.rend(); ++edge) {
    const TopoNode* to = (*edge)->to_.get();
    if (to && to->lane_ && to->lane_->GetId() == to_lane_id) return std::const_pointer_cast<TopoEdge>(*edge);
  }
  return nullptr;
}

TopoEdgePtr TopoGraph::GetEdge(const std::string& edge_id) const {
  // Lane ids may hold "->" themselves: of every way to cut the id into from
  // and to lane id, the edge added last.
  TopoEdgePtr found;
  std::string from;
  for (std::size_t cut = edge_id.find("->"); cut != std::string::npos; cut = edge_id.find("->", cut + 1)) {
    from.assign(edge_id, 0, cut);
    TopoEdgePtr edge = FindEdge(from, std::string_view(edge_id).substr(cut + 2));
    if (edge && (!found || edge->serial_ > found->serial_)) found = std::move(edge);
  }
  return found;
}

TopoEdgePtr TopoGraph::GetEdge(const std::string& from_lane_id, const std::string& to_lane_id) const {
  return GetEdge(from_lane_id + "->" + to_lane_id);
}

void TopoGraph::AddEdge(const TopoEdgePtr& edge, const TopoNodePtr& from, const TopoNodePtr& to) {
  edge->serial_ = edge_count_++;
  from->out_edges_.push_back(edge);
  to->in_edges_.push_back(edge);
  // An edge added to a built graph: the next search remakes the compact form.
  std::lock_guard<std::mutex> lock(index_mutex_);
  index_.reset();
}

void TopoGraph::SetLaneLinkEdge(const LaneLinkPtr& link, double extra) { SetLaneLinkEdgeFrom(nullptr, link, extra); }

void TopoGraph::SetLaneLinkEdgeFrom(const TopoNodePtr& node, const LaneLinkPtr& link, double extra) {
  // `node`: empty, or the graph's node of its lane id.
  if (!link) return;
  const bool own = node && node->lane_->GetId() == link->GetFromLaneId();
  TopoNodePtr found_from;
  if (!own) found_from = GetNode(link->GetFromLaneId());
  const TopoNodePtr& from = own ? node : found_from;
  // The node of the link's to lane.
  const std::optional<Kept<TopoNodePtr>> cached_to = cache_ ? cache_->ToNode(link) : std::nullopt;
  TopoNodePtr found_to;
  if (!cached_to) found_to = GetNode(link->GetToLaneId());
  const TopoNodePtr& to = cached_to ? **cached_to : found_to;
  if (!from || !to) return;
  auto edge = cache_ ? std::make_shared<TopoEdge>(from, to, link, *cache_->To(link), *cache_->LineById(link))
                     : std::make_shared<TopoEdge>(from, to, LANE_LINK, link, nullptr, nullptr);
  edge->cost_ += extra;
  AddEdge(edge, from, to);
}

void TopoGraph::SetLaneLinkEdges(const TopoNodePtr& node) {
  if (!node || !node->lane_) return;
  SetLaneLinkEdges(node, GetNode(node->lane_->GetId()) == node);
}

void TopoGraph::SetLaneLinkEdges(const TopoNodePtr& node, bool graphs) {
  if (!node || !node->lane_) return;
  const TopoNodePtr hint = graphs ? node : nullptr;
  HDMap& map = HDMapUtil::GetInstance();
  // Outside a build every question goes to the map.
  std::optional<TopoBuildCache> uncached;
  if (!cache_) uncached.emplace(map);
  TopoBuildCache& facts = cache_ ? *cache_ : *uncached;
  // Handles the cache keeps: no copies.
  const TopoBuildCache::Links links = facts.SuccessorLinks(node->lane_);
  if (links.empty()) return;

  std::vector<const LaneLinkPtr*> straight, left, right, uturn;
  for (const LaneLinkPtr* held : links) {
    const LaneLinkPtr& link = *held;
    if (!link) continue;
    switch (link->GetTurnLink()) {
      case TURN_LINK_RIGHT:
        right.push_back(held);
        break;
      case TURN_LINK_LEFT:
        left.push_back(held);
        break;
      case TURN_LINK_STRAIGHT:
        if (link->IsContinuity()) {
          SetLaneLinkEdgeFrom(hint, link, 0.0);
        } else if (*facts.To(link)) {
          straight.push_back(held);
        }
        break;
      case TURN_LINK_LEFT_AROUND:
      case TURN_LINK_RIGHT_AROUND:
        uturn.push_back(held);
        break;
      default:
        SetLaneLinkEdgeFrom(hint, link, 0.0);
        break;
    }
  }

  if (!straight.empty()) {
    // Lateral offset of each link's to lane from the line that continues this
    // lane's end along its end heading; none at all when the first link turns
    // away by more than the gate.
    std::unordered_map<const LaneLink*, double> offsets;
    for (std::size_t i = 0; i < straight.size(); ++i) {
      const LaneLinkPtr& link = *straight[i];
      const LanePtr from = map.GetLaneById(link->GetFromLaneId());
      const LanePtr to = map.GetLaneById(link->GetToLaneId());
      if (!from || !to) {
        ORV_ERROR(kTag) << "from_node or to_node is nullptr";
        continue;
      }
      const LinePtr from_line = map.GetCenterLaneLine(from);
      const std::size_t n = from_line ? from_line->GetGeometry().size() : 0;
      if (n == 0) {
        ORV_ERROR(kTag) << "get center line failed: " << from->GetId();
        if (i == 0) break;  // no heading to gate with: rank by reference lines
        continue;
      }
      const double h = from_line->GetHeading(n - 1);
      if (i == 0) {
        const LinePtr to_line = map.GetCenterLaneLine(to);
        if (!to_line || to_line->GetGeometry().empty()) {
          ORV_ERROR(kTag) << "get center line failed: " << to->GetId();
          break;
        }
        double d = std::fabs(h - to_line->GetHeading(0));
        if (d > kPi) d = kTwoPi - d;
        if (d > kStraightHeadingGate) break;
      }
      const PointENU_t& b = to->GetBeginPoint();
      const PointENU_t& e = from->GetEndPoint();
      offsets[link.get()] = std::fabs((b.y - e.y) * std::cos(h) - (b.x - e.x) * std::sin(h));
    }

    // Whether a link keeps the lane's position among the straight lanes.
    LaneList straight_lanes;
    map.GetStraightLanesOfSection(node->section_, &straight_lanes);
    const std::uint64_t lane_count = straight_lanes.size();
    const std::uint64_t lane_rank = map.GetStraightLaneRankOfSection(node->lane_);
    std::vector<Candidate> group;
    group.reserve(straight.size());
    for (const LaneLinkPtr* held : straight) {
      Candidate c = MakeCandidate(facts, held);
      const LanePtr& to = *facts.To(*held);
      if (to) {
        const std::uint64_t n = facts.DrivableCount(to, held);
        c.keeps_position = n > 0 && c.to_rank * lane_count / n == lane_rank;
      }
      group.push_back(std::move(c));
    }
    auto offset_of = [&offsets](const Candidate& c) {
      const auto it = offsets.find(c.link->get());
      return it == offsets.end() ? 0.0 : it->second;
    };
    const bool by_offset = !offsets.empty();
    std::stable_sort(group.begin(), group.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.keeps_position != b.keeps_position) return a.keeps_position;
      if (by_offset) return offset_of(a) < offset_of(b);
      return a.ref_length < b.ref_length;
    });
    const double first = group.front().ref_length;
    const bool short_first = first < FLT_MAX && static_cast<float>(first) < kShortRefLine;
    const double step = short_first ? kShortRankStep : kRankStep;
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, *group[i].link, static_cast<double>(i) * step);
  }

  // Turns across the oncoming traffic: only the shortest one into a drivable
  // lane. Turns on the near side: all of them, ranked.
  const bool right_hand_drive = facts.RightHandDrive();
  const std::vector<const LaneLinkPtr*>& far_side = right_hand_drive ? right : left;
  const std::vector<const LaneLinkPtr*>& near_side = right_hand_drive ? left : right;
  const LaneLinkPtr* chosen = nullptr;
  double chosen_length = DBL_MAX;
  for (const LaneLinkPtr* held : far_side) {
    const LanePtr& to = *facts.To(*held);
    if (!to || !to->IsDrivable()) continue;
    const double length = RefLineLength(facts, *held);
    if (!chosen || length < chosen_length) {
      chosen = held;
      chosen_length = length;
    }
  }
  if (chosen) SetLaneLinkEdgeFrom(hint, *chosen, 0.0);

  if (!near_side.empty()) {
    std::vector<Candidate> group;
    for (const LaneLinkPtr* held : near_side) group.push_back(MakeCandidate(facts, held));
    std::stable_sort(group.begin(), group.end(), ShorterRefLine);
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, *group[i].link, static_cast<double>(i) * kRankStep);
  }

  if (!uturn.empty()) {
    std::vector<Candidate> group;
    for (const LaneLinkPtr* held : uturn) group.push_back(MakeCandidate(facts, held));
    std::stable_sort(group.begin(), group.end(), UTurnBefore);
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, *group[i].link, static_cast<double>(i) * kRankStep);
  }
}

void TopoGraph::SetChangeLaneEdges(const TopoNodePtr& node) { SetChangeLaneEdges(node, false); }

void TopoGraph::SetChangeLaneEdges(const TopoNodePtr& node, bool snapshot) {
  if (!node || !node->lane_) return;
  HDMap& map = HDMapUtil::GetInstance();
  auto neighbour = [&](const std::string& id) -> TopoNodePtr {
    if (snapshot) return GetNode(id);
    const LanePtr lane = map.GetLaneById(id);
    return lane ? GetNode(lane->GetId()) : nullptr;
  };
  TopoNodePtr left, right;
  bool to_left = false, to_right = false;
  if (cache_) {
    TopoBuildCache& facts = *cache_;
    node->ChangeToSidesBy(&to_left, &to_right, [&facts](const LanePtr& lane) { return facts.FirstSuccessor(lane); });
  } else {
    node->ChangeToSides(&to_left, &to_right);
  }
  if (cache_) {
    // The graph's node of the lane the map finds under the neighbour id.
    if (to_left || to_right) cache_->Neighbours(*node, to_left, to_right, &left, &right);
  } else {
    if (to_left) left = neighbour(node->lane_->GetLeftNeighborId());
    if (to_right) right = neighbour(node->lane_->GetRightNeighborId());
  }
  LaneChangeFacts from_map;
  LaneChangeFacts& facts = cache_ ? static_cast<LaneChangeFacts&>(*cache_) : from_map;
  TopoEdgePtr left_edge;
  if (left) {
    left_edge = std::make_shared<TopoEdge>(node, left, CHANGE_TO_LEFT, nullptr, facts);
    AddEdge(left_edge, node, left);
  }
  if (right) {
    // Both changes start from the same lane and cost the same.
    auto edge = std::make_shared<TopoEdge>(node, right, CHANGE_TO_RIGHT, left_edge.get(), facts);
    AddEdge(edge, node, right);
  }
}

}  // namespace hdm
}  // namespace orvanta
