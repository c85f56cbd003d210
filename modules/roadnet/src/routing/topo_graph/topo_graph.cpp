#include "routing/topo_graph/topo_graph.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"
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

/// Answers the map questions of the lane-link and lane-change edges. During a
/// build it asks the map once per link, lane and section and keeps the answer
/// (keyed by object, not by id text); a question whose answer the map would
/// report an ERROR or WARN line for is asked again every time, so the log
/// stays as without the cache. Disabled, every question goes to the map.
class TopoBuildCache {
 public:
  TopoBuildCache(HDMap& map, bool enabled)
      : map_(map), enabled_(enabled), right_hand_drive_(enabled && map.IsRightHandDrive()) {}

  /// Makes the graph's nodes known by their lane object.
  void SetNodes(const std::unordered_map<std::string, TopoNodePtr>& nodes) {
    lanes_.reserve(nodes.size());
    for (const auto& entry : nodes) lanes_[entry.second->lane_.get()].node = entry.second;
  }
  /// The graph's node of this lane object, empty when unknown.
  TopoNodePtr NodeOf(const Lane* lane) const {
    const auto it = lanes_.find(lane);
    return it == lanes_.end() ? nullptr : it->second.node;
  }

  bool RightHandDrive() { return enabled_ ? right_hand_drive_ : map_.IsRightHandDrive(); }

  /// GetSuccessorLinks. The links' facts are kept until the next call, and
  /// the lane's first successor for the successor walk.
  void SuccessorLinks(const LanePtr& lane, LaneLinkList* links) {
    map_.GetSuccessorLinks(lane, links);
    if (!enabled_) return;
    current_.clear();
    bool whole = links->size() == lane->GetSuccessorLinkIds().size();
    for (const auto& link : *links) {
      LinkFacts facts;
      facts.link = link.get();
      facts.to = map_.GetSuccessor(link);
      whole = whole && facts.to;
      current_.push_back(std::move(facts));
    }
    // The walk asks GetSuccessors, which reports every link or lane it misses:
    // then it keeps asking the map.
    if (!whole) return;
    const auto it = lanes_.find(lane.get());
    if (it == lanes_.end()) return;
    it->second.first_known = true;
    it->second.first = current_.empty() ? nullptr : current_.front().to;
  }

  /// The link's to lane (GetSuccessor).
  LanePtr To(const LaneLinkPtr& link) {
    const LinkFacts* facts = Current(link);
    return facts ? facts->to : map_.GetSuccessor(link);
  }
  /// The line stored under the link's reference line id (GetLineById).
  LinePtr LineById(const LaneLinkPtr& link) {
    LinkFacts* facts = Current(link);
    if (!facts) return map_.GetLineById(link->GetRefLineId());
    if (!facts->line_known) {
      facts->line = map_.GetLineById(link->GetRefLineId());
      facts->line_known = true;
    }
    return facts->line;
  }
  /// GetRefLine.
  LinePtr RefLine(const LaneLinkPtr& link) {
    // Without an id the map notes that on its debug log: asked every time.
    return link->GetRefLineId().empty() ? map_.GetRefLine(link) : LineById(link);
  }

  /// GetDrivableLaneRankOfSection.
  std::uint64_t DrivableRank(const LanePtr& lane) {
    const LaneEntry* entry = Ranked(lane);
    return entry && entry->whole ? entry->rank : map_.GetDrivableLaneRankOfSection(lane);
  }
  /// How many drivable lanes the section of `lane` (by its section id) has.
  std::uint64_t DrivableCount(const LanePtr& lane) {
    const LaneEntry* entry = Ranked(lane);
    if (entry && entry->whole) return entry->drivable;
    LaneList drivable;
    map_.GetDrivableLanesOfSection(map_.GetSectionById(lane->GetSectionId()), &drivable);
    return drivable.size();
  }

  /// The first of the lane's successor lanes (GetSuccessors), empty when none.
  LanePtr FirstSuccessor(const LanePtr& lane) {
    if (enabled_) {
      const auto it = lanes_.find(lane.get());
      if (it != lanes_.end() && it->second.first_known) return it->second.first;
    }
    map_.GetSuccessors(lane, &scratch_);
    return scratch_.empty() ? nullptr : scratch_.front();
  }

 private:
  struct LinkFacts {
    const LaneLink* link = nullptr;
    LanePtr to;
    bool line_known = false;
    LinePtr line;
  };
  struct SectionFacts {
    bool whole = false;  // every lane id of the section names a lane
    LaneList drivable;
  };
  struct LaneEntry {
    TopoNodePtr node;  // holds the key
    bool first_known = false;
    LanePtr first;
    bool ranked = false;
    bool whole = false;  // its section exists and is whole: nothing to report
    std::uint64_t rank = 0;
    std::uint64_t drivable = 0;
  };

  LinkFacts* Current(const LaneLinkPtr& link) {
    if (!enabled_) return nullptr;
    for (auto& facts : current_) {
      if (facts.link == link.get()) return &facts;
    }
    return nullptr;
  }

  /// The lane's drivable rank and count, worked out on first use; empty for a
  /// lane without a node.
  const LaneEntry* Ranked(const LanePtr& lane) {
    if (!enabled_) return nullptr;
    const auto it = lanes_.find(lane.get());
    if (it == lanes_.end()) return nullptr;
    LaneEntry& entry = it->second;
    if (entry.ranked) return &entry;
    entry.ranked = true;
    const SectionPtr section = map_.GetSectionById(lane->GetSectionId());
    if (!section) return &entry;
    auto [sit, fresh] = sections_.try_emplace(section.get());
    SectionFacts& s = sit->second;
    if (fresh) {
      s.whole = true;
      for (const auto& id : section->GetLaneIds()) {
        LanePtr l = map_.GetLaneById(id);
        if (!l) {
          s.whole = false;
          s.drivable.clear();
          break;
        }
        if (l->IsDrivable()) s.drivable.push_back(std::move(l));
      }
      sections_held_.push_back(section);
    }
    if (!s.whole) return &entry;
    entry.whole = true;
    entry.drivable = s.drivable.size();
    // Not among the drivable lanes: the outermost rank on the driving side.
    const std::size_t count = section->GetLaneIds().size();
    entry.rank = right_hand_drive_ && count > 0 ? count - 1 : 0;
    for (std::size_t i = 0; i < s.drivable.size(); ++i) {
      if (s.drivable[i]->GetId() == lane->GetId()) {
        entry.rank = i;
        break;
      }
    }
    return &entry;
  }

  HDMap& map_;
  const bool enabled_;
  const bool right_hand_drive_;
  std::unordered_map<const Lane*, LaneEntry> lanes_;
  std::vector<LinkFacts> current_;  // of the last SuccessorLinks
  std::unordered_map<const Section*, SectionFacts> sections_;
  std::vector<SectionPtr> sections_held_;  // hold the keys of sections_
  LaneList scratch_;
};

namespace {

/// Planar length of the link's reference line; DBL_MAX when it has none.
double RefLineLength(TopoBuildCache& facts, const LaneLinkPtr& link) {
  const LinePtr line = facts.RefLine(link);
  return line ? line->GetRemainLength(0) : DBL_MAX;
}

/// Facts of one candidate link, read once before ranking.
struct Candidate {
  LaneLinkPtr link;
  double ref_length = DBL_MAX;  // DBL_MAX without a reference line
  bool has_ref = false;
  bool keeps_position = false;  // straight links
  std::uint64_t to_rank = 0;    // drivable rank of the to lane in its section
};

Candidate MakeCandidate(TopoBuildCache& facts, const LaneLinkPtr& link) {
  Candidate c;
  c.link = link;
  const LinePtr line = facts.RefLine(link);
  c.has_ref = static_cast<bool>(line);
  c.ref_length = line ? line->GetRemainLength(0) : DBL_MAX;
  const LanePtr to = facts.To(link);
  if (to) c.to_rank = facts.DrivableRank(to);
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
  TopoNode::SectionLanes section_lanes;
  for (const auto& lane : lanes) {
    if (!lane) continue;
    RoadPtr road = map.GetRoadById(lane->GetRoadId());
    SectionPtr section = map.GetSectionById(lane->GetSectionId());
    if (!road || !section) {
      ORV_ERROR(kTag) << "lane " << lane->GetId() << " lacks its " << (road ? "section " : "road ")
                      << (road ? lane->GetSectionId() : lane->GetRoadId());
    }
    auto node = std::make_shared<TopoNode>(std::move(road), std::move(section), lane, &section_lanes);
    auto [it, inserted] = nodes_.try_emplace(lane->GetId(), node);
    if (inserted) {
      order_.push_back(std::move(node));
    } else {  // a repeated lane id: the later lane replaces the node
      std::replace(order_.begin(), order_.end(), it->second, node);
      it->second = std::move(node);
    }
  }
  {
    TopoBuildCache cache(map, true);
    cache.SetNodes(nodes_);
    // Unset on every way out of this block.
    struct Using {
      TopoBuildCache*& slot;
      ~Using() { slot = nullptr; }
    } using_cache{cache_};
    cache_ = &cache;
    for (const auto& entry : nodes_) SetLaneLinkEdges(entry.second, true);
    for (const auto& entry : nodes_) SetChangeLaneEdges(entry.second, true);
  }
  auto index = std::make_shared<const TopoSearchIndex>(order_);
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
  const TopoNodePtr from = own ? node : GetNode(link->GetFromLaneId());
  const TopoNodePtr to = ToNode(link);
  if (!from || !to) return;
  auto edge = cache_ ? std::make_shared<TopoEdge>(from, to, link, cache_->To(link), cache_->LineById(link))
                     : std::make_shared<TopoEdge>(from, to, LANE_LINK, link, nullptr, nullptr);
  edge->cost_ += extra;
  AddEdge(edge, from, to);
}

TopoNodePtr TopoGraph::ToNode(const LaneLinkPtr& link) const {
  if (cache_) {
    // The node of the lane the map finds under the to lane id is the graph's
    // node of that id when its lane still carries the id.
    const LanePtr lane = cache_->To(link);
    TopoNodePtr node = lane ? cache_->NodeOf(lane.get()) : nullptr;
    if (node && node->lane_->GetId() == link->GetToLaneId()) return node;
  }
  return GetNode(link->GetToLaneId());
}

void TopoGraph::SetLaneLinkEdges(const TopoNodePtr& node) {
  if (!node || !node->lane_) return;
  SetLaneLinkEdges(node, GetNode(node->lane_->GetId()) == node);
}

void TopoGraph::SetLaneLinkEdges(const TopoNodePtr& node, bool graphs) {
  if (!node || !node->lane_) return;
  const TopoNodePtr hint = graphs ? node : nullptr;
  HDMap& map = HDMapUtil::GetInstance();
  TopoBuildCache uncached(map, false);
  TopoBuildCache& facts = cache_ ? *cache_ : uncached;
  LaneLinkList links;
  facts.SuccessorLinks(node->lane_, &links);
  if (links.empty()) return;

  LaneLinkList straight, left, right, uturn;
  for (const auto& link : links) {
    if (!link) continue;
    switch (link->GetTurnLink()) {
      case TURN_LINK_RIGHT:
        right.push_back(link);
        break;
      case TURN_LINK_LEFT:
        left.push_back(link);
        break;
      case TURN_LINK_STRAIGHT:
        if (link->IsContinuity()) {
          SetLaneLinkEdgeFrom(hint, link, 0.0);
        } else if (facts.To(link)) {
          straight.push_back(link);
        }
        break;
      case TURN_LINK_LEFT_AROUND:
      case TURN_LINK_RIGHT_AROUND:
        uturn.push_back(link);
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
      const auto& link = straight[i];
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
    for (const auto& link : straight) {
      Candidate c = MakeCandidate(facts, link);
      const LanePtr to = facts.To(link);
      if (to) {
        const std::uint64_t n = facts.DrivableCount(to);
        c.keeps_position = n > 0 && c.to_rank * lane_count / n == lane_rank;
      }
      group.push_back(std::move(c));
    }
    auto offset_of = [&offsets](const Candidate& c) {
      const auto it = offsets.find(c.link.get());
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
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, group[i].link, static_cast<double>(i) * step);
  }

  // Turns across the oncoming traffic: only the shortest one into a drivable
  // lane. Turns on the near side: all of them, ranked.
  const bool right_hand_drive = facts.RightHandDrive();
  const LaneLinkList& far_side = right_hand_drive ? right : left;
  const LaneLinkList& near_side = right_hand_drive ? left : right;
  LaneLinkPtr chosen;
  double chosen_length = DBL_MAX;
  for (const auto& link : far_side) {
    const LanePtr to = facts.To(link);
    if (!to || !to->IsDrivable()) continue;
    const double length = RefLineLength(facts, link);
    if (!chosen || length < chosen_length) {
      chosen = link;
      chosen_length = length;
    }
  }
  if (chosen) SetLaneLinkEdgeFrom(hint, chosen, 0.0);

  if (!near_side.empty()) {
    std::vector<Candidate> group;
    for (const auto& link : near_side) group.push_back(MakeCandidate(facts, link));
    std::stable_sort(group.begin(), group.end(), ShorterRefLine);
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, group[i].link, static_cast<double>(i) * kRankStep);
  }

  if (!uturn.empty()) {
    std::vector<Candidate> group;
    for (const auto& link : uturn) group.push_back(MakeCandidate(facts, link));
    std::stable_sort(group.begin(), group.end(), UTurnBefore);
    for (std::size_t i = 0; i < group.size(); ++i) SetLaneLinkEdgeFrom(hint, group[i].link, static_cast<double>(i) * kRankStep);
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
    node->ChangeToSides(&to_left, &to_right, [&facts](const LanePtr& lane) { return facts.FirstSuccessor(lane); });
  } else {
    node->ChangeToSides(&to_left, &to_right);
  }
  if (to_left) left = neighbour(node->lane_->GetLeftNeighborId());
  if (to_right) right = neighbour(node->lane_->GetRightNeighborId());
  TopoEdgePtr left_edge;
  if (left) {
    left_edge = std::make_shared<TopoEdge>(node, left, CHANGE_TO_LEFT, nullptr, nullptr, nullptr);
    AddEdge(left_edge, node, left);
  }
  if (right) {
    // Both changes start from the same lane and cost the same.
    auto edge = left_edge ? std::make_shared<TopoEdge>(node, right, CHANGE_TO_RIGHT, *left_edge)
                          : std::make_shared<TopoEdge>(node, right, CHANGE_TO_RIGHT, nullptr, nullptr, nullptr);
    AddEdge(edge, node, right);
  }
}

}  // namespace hdm
}  // namespace orvanta
