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
#include "hdmap_impl.h"
#include "routing/topo_graph/object_table.h"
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

/// Answers the map questions of the building graph and of its lane-link and
/// lane-change edges. During a build it looks every lane's elements up in one
/// pass (Lookup), asks the rest once per link, lane, section and road, and
/// keeps the answers (found by object, not by id text); a question whose
/// answer the map would report a line for is asked again every time, so the
/// log stays as without the cache. Disabled, every question goes to the map.
class TopoBuildCache : public LaneChangeFacts {
 public:
  TopoBuildCache(HDMap& map, bool enabled)
      : map_(map), enabled_(enabled), right_hand_drive_(enabled && map.IsRightHandDrive()) {}

  /// Asks the map about every lane at once, under one hold of its mutex:
  /// its road, section, centre line and neighbour lanes, its successor links
  /// with their to lanes and reference lines, the lanes of its section. The
  /// lanes are visited in the order they lie in memory, which is about the
  /// order of the map's records, so that neighbouring lookups touch
  /// neighbouring memory. Nothing is logged: what the map would report is
  /// left to be asked again when it comes up.
  void Lookup(const LaneList& lanes) {
    entries_.resize(lanes.size());
    slots_.Reset(lanes.size());
    last_known_ = false;
    // Each lane's address with its place in `lanes`, sorted by address.
    std::vector<std::pair<std::uintptr_t, std::uint32_t>> by_address;
    by_address.reserve(lanes.size());
    for (std::uint32_t i = 0; i < lanes.size(); ++i) {
      if (!lanes[i]) continue;
      slots_.Slot(lanes[i].get()) = static_cast<std::int32_t>(i);
      by_address.emplace_back(reinterpret_cast<std::uintptr_t>(lanes[i].get()), i);
    }
    if (!enabled_) return;
    std::sort(by_address.begin(), by_address.end());
    map_.ReadEngine([&](const HDMapImpl& engine) {
      const RoutingMapImpl& routing = engine.GetRoutingMap();
      const LineTable& lines = engine.GetSemanticMap().GetLineTable();
      auto line = [&lines](const std::string& id) -> const std::shared_ptr<Line>* {
        const auto it = lines.find(id);
        return it == lines.end() ? nullptr : &it->second;
      };
      const std::shared_ptr<Line>* empty_id_line = line(std::string());
      // The lanes of a section mostly lie next to each other: a lane with the
      // road and section ids of the one before shares its answers.
      const Lane* before = nullptr;
      const LaneEntry* before_entry = nullptr;
      // The store's lanes with their links and sections resolved at load,
      // sorted by address like `by_address`: walked side by side.
      const RoutingMapImpl::ResolvedLanes& store = routing.GetResolvedLanes();
      std::size_t next_resolved = 0;
      for (const auto& [address, i] : by_address) {
        const Lane& lane = *lanes[i];
        LaneEntry& entry = entries_[i];
        entry.lane = &lane;
        while (next_resolved < store.lanes.size() &&
               std::less<const Lane*>()(store.lanes[next_resolved].lane, &lane)) {
          ++next_resolved;
        }
        // Null for a lane not in the store's table: its ids are looked up.
        const RoutingMapImpl::ResolvedLane* found =
            next_resolved < store.lanes.size() && store.lanes[next_resolved].lane == &lane
                ? &store.lanes[next_resolved]
                : nullptr;
        if (before && lane.GetRoadId() == before->GetRoadId()) {
          entry.road = before_entry->road;
        } else {
          entry.road = Held(routing.FindRoad(lane.GetRoadId()));
        }
        if (before && lane.GetSectionId() == before->GetSectionId()) {
          entry.section = before_entry->section;
          entry.section_facts = before_entry->section_facts;
        } else if (found) {
          entry.section = Held(found->section);
          if (entry.section) {
            entry.section_facts = &SectionLanes(routing, entry.section.get(),
                                                store.section_lanes.data() + found->section_lanes_begin);
          }
        } else {
          entry.section = Held(routing.FindSection(lane.GetSectionId()));
          if (entry.section) entry.section_facts = &SectionLanes(routing, entry.section.get(), nullptr);
        }
        before = &lane;
        before_entry = &entry;
        entry.center = Held(line(lane.GetCenterLineId()));
        entry.center_known = true;
        entry.left = Neighbour(routing, entry, lane.GetLeftNeighborId());
        entry.right = Neighbour(routing, entry, lane.GetRightNeighborId());
        entry.links_begin = links_.size();
        bool resolved = true;
        auto add_link = [&](const std::shared_ptr<LaneLink>* link, const std::shared_ptr<Lane>* to) {
          LinkFacts facts;
          facts.link = link->get();
          facts.held = *link;
          facts.to = Stored(to);
          const std::string& ref = facts.link->GetRefLineId();
          facts.line = Held(ref.empty() ? empty_id_line : line(ref));
          facts.line_known = true;
          links_.push_back(std::move(facts));
        };
        if (found) {
          for (std::uint32_t k = found->links_begin; k < found->links_end; ++k) {
            const RoutingMapImpl::ResolvedLink& link = store.links[k];
            if (link.link == nullptr) {
              resolved = false;
              break;
            }
            add_link(link.link, link.to);
          }
        } else {
          for (const auto& id : lane.GetSuccessorLinkIds()) {
            const std::shared_ptr<LaneLink>* link = routing.FindLaneLink(id);
            if (link == nullptr) {
              resolved = false;
              break;
            }
            add_link(link, routing.FindLane((*link)->GetToLaneId()));
          }
        }
        if (!resolved) links_.resize(entry.links_begin);
        entry.links_end = links_.size();
        entry.resolved = resolved;
      }
    });
  }

  /// The lane's road and section as the map finds them by the lane's ids
  /// (empty when it lacks them); `index` is the lane's place in Lookup's list.
  const RoadPtr& RoadOf(std::size_t index) const { return entries_[index].road; }
  const SectionPtr& SectionOf(std::size_t index) const { return entries_[index].section; }

  /// GetLanesBySection of every section Lookup found whole (the map would
  /// report nothing for them).
  void SectionLanesOf(TopoNode::SectionLanes* out) {
    out->reserve(sections_.size());
    for (auto& [section, facts] : sections_) {
      if (facts.whole) (*out)[section] = std::move(facts.lanes);
    }
  }

  /// Makes the graph's nodes known by their lane object. The nodes are those
  /// of the map's lanes as they are now, Lookup's list: the node of a lane id
  /// holds the lane the map finds under that id.
  void SetNodes(const std::unordered_map<std::string, TopoNodePtr>& nodes) {
    nodes_ = &nodes;
    visits_.clear();
    visits_.reserve(nodes.size());
    for (const auto& node : nodes) {
      const std::int32_t index = slots_.Find(node.second->lane_.get());
      LaneEntry* entry = index == ObjectTable::kNone ? nullptr : &entries_[static_cast<std::size_t>(index)];
      if (entry) entry->node = &node.second;
      visits_.push_back(entry);
    }
    for (LinkFacts& facts : links_) {
      facts.to_entry = facts.to ? Entry(facts.to) : nullptr;
      facts.to_node = facts.to_entry ? facts.to_entry->node : nullptr;
    }
    for (LaneEntry& entry : entries_) {
      if (!entry.node || !entry.resolved) continue;
      // The walk asks GetSuccessors, which reports every link or lane it
      // misses: then it keeps asking the map.
      bool whole = true;
      for (std::size_t k = entry.links_begin; k < entry.links_end; ++k) whole = whole && links_[k].to;
      if (!whole) continue;
      entry.first_known = true;
      entry.first = entry.links_begin == entry.links_end ? nullptr : links_[entry.links_begin].to_node;
    }
  }

  /// The graph's nodes of the neighbour lanes (by their ids) on the sides
  /// asked for, empty when none.
  void Neighbours(const TopoNode& node, bool left, bool right, TopoNodePtr* left_node, TopoNodePtr* right_node) {
    const LaneEntry* entry = Entry(node.lane_.get());
    if (!entry) return;
    const Lane* left_lane = entry->left;
    const Lane* right_lane = entry->right;
    const TopoNodePtr* found = left ? NodeOf(left_lane) : nullptr;
    if (found) *left_node = *found;
    found = right ? NodeOf(right_lane) : nullptr;
    if (found) *right_node = *found;
  }

  /// Before the build's passes reach the node at `place` in the order of the
  /// nodes SetNodes was given (the order the passes visit them): makes its
  /// entry the one the next questions find first, and starts fetching what
  /// the passes will read of the nodes a few places further on, so that the
  /// memory of a large map arrives before it is needed. `changes`: for the
  /// lane-change pass, else for the lane-link pass.
  void Visit(std::size_t place, bool changes) {
    if (!enabled_ || place >= visits_.size()) return;
    if (LaneEntry* entry = visits_[place]) {
      last_known_ = true;
      last_lane_ = entry->lane;
      last_entry_ = entry;
    }
    if (const LaneEntry* far = Ahead(place, kFarAhead)) {
      const char* bytes = reinterpret_cast<const char*>(far);
      for (std::size_t at = 0; at < sizeof(LaneEntry); at += 64) __builtin_prefetch(bytes + at);
      __builtin_prefetch(far->node);
      __builtin_prefetch(far->lane);
    }
    if (const LaneEntry* near = Ahead(place, kNearAhead)) {
      if (near->node) __builtin_prefetch(near->node->get());
      if (changes) {
        if (near->first) __builtin_prefetch(near->first);
        if (near->center) __builtin_prefetch(near->center.get());
        slots_.Prefetch(near->left);
        slots_.Prefetch(near->right);
      } else {
        for (std::size_t k = near->links_begin; k < near->links_end; ++k) {
          __builtin_prefetch(&links_[k]);
          __builtin_prefetch(links_[k].link);
          if (links_[k].to_node) __builtin_prefetch(links_[k].to_node);
          if (links_[k].line) __builtin_prefetch(links_[k].line.get());
        }
      }
    }
    if (const LaneEntry* next = Ahead(place, kNextAhead)) {
      if (changes) {
        if (next->first && *next->first) __builtin_prefetch(next->first->get());
        for (const Lane* side : {next->left, next->right}) {
          const std::int32_t index = side ? slots_.Find(side) : ObjectTable::kNone;
          if (index != ObjectTable::kNone) __builtin_prefetch(&entries_[static_cast<std::size_t>(index)].node);
        }
        if (next->center) {
          const auto& points = next->center->GetGeometry();
          if (!points.empty()) __builtin_prefetch(points.data() + (points.size() - 1) / 2);
        }
      } else {
        for (std::size_t k = next->links_begin; k < next->links_end; ++k) {
          if (links_[k].to_node && *links_[k].to_node) __builtin_prefetch(links_[k].to_node->get());
        }
      }
    }
    if (const LaneEntry* last = Ahead(place, kLastAhead)) {
      if (changes) {
        if (last->first && *last->first) __builtin_prefetch((*last->first)->lane_.get());
        for (const Lane* side : {last->left, last->right}) {
          const std::int32_t index = side ? slots_.Find(side) : ObjectTable::kNone;
          const TopoNodePtr* node =
              index == ObjectTable::kNone ? nullptr : entries_[static_cast<std::size_t>(index)].node;
          if (node) __builtin_prefetch(node);
        }
      } else {
        for (std::size_t k = last->links_begin; k < last->links_end; ++k) {
          const TopoNodePtr* to = links_[k].to_node;
          if (to && *to) __builtin_prefetch((*to)->in_edges_.data() + (*to)->in_edges_.size());
        }
      }
    }
  }

  bool RightHandDrive() { return enabled_ ? right_hand_drive_ : map_.IsRightHandDrive(); }

  /// GetSuccessorLinks, as the handles the cache keeps: they and the links'
  /// facts stay until the next call.
  const std::vector<const LaneLinkPtr*>& SuccessorLinks(const LanePtr& lane) {
    current_links_.clear();
    LaneEntry* entry = enabled_ ? Entry(lane.get()) : nullptr;
    if (entry && entry->resolved) {
      // Every link id names a link: the map would report nothing.
      current_begin_ = links_.data() + entry->links_begin;
      current_end_ = links_.data() + entry->links_end;
      for (const LinkFacts* facts = current_begin_; facts != current_end_; ++facts) {
        current_links_.push_back(&facts->held);
      }
      return current_links_;
    }
    asked_links_.clear();
    map_.GetSuccessorLinks(lane, &asked_links_);
    for (const auto& link : asked_links_) current_links_.push_back(&link);
    if (!enabled_) return current_links_;
    asked_.clear();
    for (const auto& link : asked_links_) {
      LinkFacts facts;
      facts.link = link.get();
      facts.held = link;
      // The map's lane of the to lane id (GetSuccessor) is the lane of the
      // graph's node of that id.
      const auto it = nodes_->find(link->GetToLaneId());
      if (it != nodes_->end()) facts.to = it->second->lane_.get();
      facts.to_entry = facts.to ? Entry(facts.to) : nullptr;
      facts.to_node = facts.to_entry ? facts.to_entry->node : nullptr;
      asked_.push_back(std::move(facts));
    }
    current_begin_ = asked_.data();
    current_end_ = asked_.data() + asked_.size();
    return current_links_;
  }

  /// The link's to lane (GetSuccessor); valid until the next call.
  const LanePtr& To(const LaneLinkPtr& link) {
    static const LanePtr kNone;
    const TopoNodePtr* node = ToNode(link);
    if (node) return *node ? (*node)->lane_ : kNone;
    asked_to_ = map_.GetSuccessor(link);
    return asked_to_;
  }
  /// The graph's node of the link's to lane id when the link is one of the
  /// last SuccessorLinks (empty when the lane has none); null otherwise.
  const TopoNodePtr* ToNode(const LaneLinkPtr& link) {
    static const TopoNodePtr kNone;
    const LinkFacts* facts = Current(link);
    if (!facts) return nullptr;
    const TopoNodePtr* node = facts->to_node;
    return node ? node : &kNone;
  }
  /// The line stored under the link's reference line id (GetLineById); valid
  /// until the next call.
  const LinePtr& LineById(const LaneLinkPtr& link) {
    LinkFacts* facts = Current(link);
    if (!facts) {
      asked_line_ = map_.GetLineById(link->GetRefLineId());
      return asked_line_;
    }
    if (!facts->line_known) {
      facts->line = link->GetRefLineId().empty() ? EmptyIdLine() : map_.GetLineById(link->GetRefLineId());
      facts->line_known = true;
    }
    return facts->line;
  }
  /// GetRefLine; valid until the next call.
  const LinePtr& RefLine(const LaneLinkPtr& link) {
    if (!link->GetRefLineId().empty()) return LineById(link);
    // Without an id the map notes that on its debug log: asked every time.
    asked_ref_line_ = map_.GetRefLine(link);
    return asked_ref_line_;
  }

  /// GetDrivableLaneRankOfSection. `link`, when given, is a link whose to
  /// lane `lane` is (To): its entry is then known without a lookup.
  std::uint64_t DrivableRank(const LanePtr& lane, const LaneLinkPtr* link = nullptr) {
    const LaneEntry* entry = Ranked(lane, link);
    return entry && entry->whole ? entry->rank : map_.GetDrivableLaneRankOfSection(lane);
  }
  /// How many drivable lanes the section of `lane` (by its section id) has;
  /// `link` as for DrivableRank.
  std::uint64_t DrivableCount(const LanePtr& lane, const LaneLinkPtr* link = nullptr) {
    const LaneEntry* entry = Ranked(lane, link);
    if (entry && entry->whole) return entry->drivable;
    LaneList drivable;
    map_.GetDrivableLanesOfSection(map_.GetSectionById(lane->GetSectionId()), &drivable);
    return drivable.size();
  }

  /// The first of the lane's successor lanes (GetSuccessors), null when
  /// none; the handle stays valid until the next call.
  const LanePtr* FirstSuccessor(const LanePtr& lane) {
    const LaneEntry* entry = enabled_ ? Entry(lane.get()) : nullptr;
    if (entry && entry->first_known) return entry->first ? &(*entry->first)->lane_ : nullptr;
    map_.GetSuccessors(lane, &scratch_);
    // `lane` may be the last answer: replaced only once the map has answered.
    first_ = scratch_.empty() ? nullptr : scratch_.front();
    return first_ ? &first_ : nullptr;
  }

  /// The centre line of the node's lane as far as the build has found it;
  /// null when not yet asked or when the map has none.
  const Line* KnownCenterLine(const TopoNode& node) {
    const LaneEntry* entry = enabled_ ? Entry(node.lane_.get()) : nullptr;
    return entry && entry->center_known ? entry->center.get() : nullptr;
  }

  LinePtr CenterLine(const TopoNode& from) override {
    LaneEntry* entry = enabled_ ? Entry(from.lane_.get()) : nullptr;
    if (!entry) return map_.GetCenterLaneLine(from.lane_);
    return CenterLineOf(*entry);
  }
  double Dis2RoadEnd(const PointENU_t& point, const TopoNode& from) override { return RoadDistance(point, from, true); }
  double Dis2RoadBegin(const PointENU_t& point, const TopoNode& from) override {
    return RoadDistance(point, from, false);
  }

 private:
  struct LaneEntry;
  struct LinkFacts {
    const LaneLink* link = nullptr;
    LaneLinkPtr held;
    const Lane* to = nullptr;                           // the map's lane of the to lane id
    LaneEntry* to_entry = nullptr;                      // the entry of `to`, once SetNodes has run
    const TopoNodePtr* to_node = nullptr;               // and its node
    bool line_known = false;
    LinePtr line;
  };
  struct SectionFacts {
    bool whole = false;  // every lane id of the section names a lane
    LaneList lanes;  // when whole, until SectionLanesOf
    std::vector<const Lane*> drivable;
  };
  /// A road's sections by its list of ids, with their lengths side by side so
  /// that the sums over them read one array.
  struct RoadSectionList {
    std::vector<const Section*> sections;
    std::vector<double> lengths;
  };
  /// Where a section stands in the resolved section list of its road
  /// (RoutingMapImpl::RoadPlace as the map works it out); `sections` null
  /// when the map would report something on the way to the sum.
  struct SectionPlace {
    const RoadSectionList* sections = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  struct LaneEntry {
    const TopoNodePtr* node = nullptr;  // the graph's node of the lane
    const Lane* lane = nullptr;         // the lane itself
    // Lookup's answers.
    RoadPtr road;
    SectionPtr section;
    const Lane* left = nullptr;
    const Lane* right = nullptr;
    const SectionFacts* section_facts = nullptr;  // of `section`
    bool resolved = false;        // every successor link id names a link
    std::size_t links_begin = 0;  // its links' facts in links_
    std::size_t links_end = 0;
    bool first_known = false;
    const TopoNodePtr* first = nullptr;  // the node of the first successor
    bool ranked = false;
    bool whole = false;  // its section exists and is whole: nothing to report
    std::uint64_t rank = 0;
    std::uint64_t drivable = 0;
    bool center_known = false;
    LinePtr center;
    bool place_known = false;
    const SectionPlace* place = nullptr;  // null: ask the map
  };

  LaneEntry* Entry(const Lane* lane) {
    // The questions about one lane mostly come one after another.
    if (last_known_ && lane == last_lane_) return last_entry_;
    const std::int32_t index = slots_.Find(lane);
    last_known_ = true;
    last_lane_ = lane;
    last_entry_ = index == ObjectTable::kNone ? nullptr : &entries_[static_cast<std::size_t>(index)];
    return last_entry_;
  }

  /// The graph's node of a lane of the map, null when none.
  const TopoNodePtr* NodeOf(const Lane* lane) {
    if (lane == nullptr) return nullptr;
    const LaneEntry* entry = Entry(lane);
    return entry ? entry->node : nullptr;
  }
  /// A table entry's lane, only ever compared (Lookup's lanes are those the
  /// graph's nodes hold).
  static const Lane* Stored(const std::shared_ptr<Lane>* lane) { return lane ? lane->get() : nullptr; }
  /// A table entry's handle, copied: a load after Lookup may empty the tables.
  template <class T>
  static std::shared_ptr<const T> Held(const std::shared_ptr<T>* entry) {
    return entry ? std::shared_ptr<const T>(*entry) : nullptr;
  }

  /// The section's lanes (SectionFacts), worked out once per section;
  /// `resolved`, when given, holds the table entries of its lane ids.
  const SectionFacts& SectionLanes(const RoutingMapImpl& routing, const Section* section,
                                   const std::shared_ptr<Lane>* const* resolved) {
    auto [it, fresh] = sections_.try_emplace(section);
    SectionFacts& s = it->second;
    if (!fresh) return s;
    s.whole = true;
    s.lanes.reserve(section->GetLaneIds().size());
    s.drivable.reserve(section->GetLaneIds().size());
    const std::vector<std::string>& ids = section->GetLaneIds();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::shared_ptr<Lane>* lane = resolved ? resolved[k] : routing.FindLane(ids[k]);
      if (lane == nullptr) {
        s.whole = false;
        s.lanes.clear();
        s.drivable.clear();
        break;
      }
      s.lanes.push_back(*lane);
      if ((*lane)->IsDrivable()) s.drivable.push_back(lane->get());
    }
    return s;
  }

  /// The lane the map finds under a neighbour id: most often one of the
  /// entry's section lanes, whose ids are compared before the table is asked.
  static const Lane* Neighbour(const RoutingMapImpl& routing, const LaneEntry& entry, const std::string& id) {
    const SectionFacts* s = entry.section_facts;
    if (s && s->whole) {
      const std::vector<std::string>& ids = entry.section->GetLaneIds();
      for (std::size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] == id) return s->lanes[k].get();
      }
    }
    return Stored(routing.FindLane(id));
  }

  LinkFacts* Current(const LaneLinkPtr& link) {
    for (LinkFacts* facts = current_begin_; facts != current_end_; ++facts) {
      if (facts->link == link.get()) return facts;
    }
    return nullptr;
  }

  /// The line under the empty id, asked once.
  const LinePtr& EmptyIdLine() {
    if (!empty_id_line_known_) {
      empty_id_line_ = map_.GetLineById(std::string());
      empty_id_line_known_ = true;
    }
    return empty_id_line_;
  }

  const LinePtr& CenterLineOf(LaneEntry& entry) {
    if (!entry.center_known) {
      entry.center = map_.GetCenterLaneLine((*entry.node)->lane_);
      entry.center_known = true;
    }
    return entry.center;
  }

  /// Dis2RoadEnd / Dis2RoadBegin: worked out here when the map would report
  /// nothing but the centre line's own notes, else asked of the map.
  double RoadDistance(const PointENU_t& point, const TopoNode& from, bool end) {
    LaneEntry* entry = enabled_ ? Entry(from.lane_.get()) : nullptr;
    const SectionPlace* place = entry ? Place(*entry) : nullptr;
    if (!place) return end ? map_.Dis2RoadEnd(point, from.lane_) : map_.Dis2RoadBegin(point, from.lane_);
    // Dis2LaneEnd (Dis2LaneBegin); Place() made sure neither gives the map's
    // "no distance" value.
    const double to_end = CenterLineOf(*entry)->GetRemainLength(point);
    double distance = end ? to_end : from.lane_->GetLength() - to_end;
    // The sections beyond this one, nearest first, added one by one in that
    // order, as the map adds them (the order fixes the rounding of the sum).
    const std::vector<double>& lengths = place->sections->lengths;
    if (end) {
      for (std::size_t k = place->first + 1; k < lengths.size(); ++k) distance += lengths[k];
    } else {
      for (std::size_t k = place->last; k-- > 0;) distance += lengths[k];
    }
    return distance;
  }

  /// The place of the entry's section in its road, worked out once per
  /// section; null when the map would report anything but the centre line's
  /// own notes on the way to a road distance: no section, no road, a road
  /// that does not list the section or lists a section the map lacks, no
  /// centre line or one without points, or lengths so large that a distance
  /// could reach the map's "no distance" value.
  const SectionPlace* Place(LaneEntry& entry) {
    if (entry.place_known) return entry.place;
    entry.place_known = true;
    const TopoNode& node = **entry.node;
    const LinePtr& line = CenterLineOf(entry);
    if (!node.section_ || !line || line->GetGeometry().empty() || !Bounded(*line) ||
        !(std::fabs(node.lane_->GetLength()) < kBound)) {
      return nullptr;
    }
    auto [it, fresh] = places_.try_emplace(node.section_.get());
    if (fresh) {
      const Section* section = node.section_.get();
      const RoadPtr road = map_.GetRoadById(section->GetRoadId());
      const RoadSectionList* sections = road ? &RoadSections(road) : nullptr;
      if (sections != nullptr) {
        bool found = false;
        for (std::size_t k = 0; k < sections->sections.size(); ++k) {
          if (sections->sections[k] != section) continue;
          if (!found) it->second.first = k;
          it->second.last = k;
          found = true;
        }
        if (found) it->second.sections = sections;
      }
    }
    entry.place = it->second.sections ? &it->second : nullptr;
    return entry.place;
  }

  /// The road's sections by its list of ids; empty when an id names no
  /// section (the map notes each of those).
  const RoadSectionList& RoadSections(const RoadPtr& road) {
    auto [it, fresh] = road_sections_.try_emplace(road.get());
    if (fresh) {
      roads_held_.push_back(road);
      RoadSectionList& list = it->second;
      for (const auto& id : road->GetSectionIds()) {
        const SectionPtr section = map_.GetSectionById(id);
        if (!section) {
          list.sections.clear();
          list.lengths.clear();
          break;
        }
        list.sections.push_back(section.get());
        list.lengths.push_back(section->GetLength());
        sections_held_.push_back(section);
      }
    }
    return it->second;
  }

  /// Points whose distances cannot add up to the map's "no distance" value.
  static constexpr double kBound = 1e300;
  static bool Bounded(const Line& line) {
    for (const auto& p : line.GetGeometry()) {
      if (!(std::fabs(p.x) < 1e150 && std::fabs(p.y) < 1e150)) return false;
    }
    return true;
  }

  /// The lane's drivable rank and count, worked out on first use; empty for a
  /// lane without a node.
  const LaneEntry* Ranked(const LanePtr& lane, const LaneLinkPtr* link) {
    if (!enabled_) return nullptr;
    // A link's to lane given by its node is the lane of the entry found for
    // the link when the nodes became known.
    const LinkFacts* facts = link ? Current(*link) : nullptr;
    LaneEntry* found = facts && facts->to_node && *facts->to_node ? facts->to_entry : Entry(lane.get());
    if (!found) return nullptr;
    LaneEntry& entry = *found;
    if (entry.ranked) return &entry;
    entry.ranked = true;
    // The section the map finds under the lane's section id, whose lanes
    // Lookup asked for.
    if (!entry.section_facts || !entry.section_facts->whole) return &entry;
    const SectionFacts& s = *entry.section_facts;
    const Section* section = entry.section.get();
    entry.whole = true;
    entry.drivable = s.drivable.size();
    // Not among the drivable lanes: the outermost rank on the driving side.
    const std::size_t count = section->GetLaneIds().size();
    entry.rank = right_hand_drive_ && count > 0 ? count - 1 : 0;
    for (std::size_t i = 0; i < s.drivable.size(); ++i) {
      // One lane object per id in the map: the same object is the same id.
      if (s.drivable[i] == lane.get()) {
        entry.rank = i;
        break;
      }
    }
    return &entry;
  }

  HDMap& map_;
  const bool enabled_;
  const bool right_hand_drive_;
  const std::unordered_map<std::string, TopoNodePtr>* nodes_ = nullptr;
  std::vector<LaneEntry> entries_;
  std::vector<LaneEntry*> visits_;  // of the nodes given to SetNodes, in their order
  /// How many nodes ahead of the visited one Visit starts fetching: the
  /// entry, the node's handle and the lane first, what they point to later.
  static constexpr std::size_t kFarAhead = 16;
  static constexpr std::size_t kNearAhead = 8;
  static constexpr std::size_t kNextAhead = 4;
  static constexpr std::size_t kLastAhead = 2;
  /// The entry `ahead` places on from `place`; null past the end or for a
  /// node without one.
  const LaneEntry* Ahead(std::size_t place, std::size_t ahead) const {
    return place + ahead < visits_.size() ? visits_[place + ahead] : nullptr;
  }
  ObjectTable slots_;  // lane objects to their place in entries_
  bool last_known_ = false;  // the last Entry asked for, while entries_ stays
  const Lane* last_lane_ = nullptr;
  LaneEntry* last_entry_ = nullptr;
  std::vector<LinkFacts> links_;  // of the resolved lanes, lane by lane
  std::vector<LinkFacts> asked_;  // of the last lane that asks the map
  LinkFacts* current_begin_ = nullptr;  // of the last SuccessorLinks
  LinkFacts* current_end_ = nullptr;
  std::unordered_map<const Section*, SectionFacts> sections_;
  std::unordered_map<const Section*, SectionPlace> places_;
  std::unordered_map<const Road*, RoadSectionList> road_sections_;
  std::vector<SectionPtr> sections_held_;  // hold the keys of places_
  std::vector<RoadPtr> roads_held_;        // and of road_sections_
  bool empty_id_line_known_ = false;
  LinePtr empty_id_line_;
  LaneList scratch_;
  LanePtr first_;  // the last FirstSuccessor the map answered
  LanePtr asked_to_;  // the last To the map answered
  LinePtr asked_line_;      // the last LineById the map answered
  LinePtr asked_ref_line_;  // the last RefLine the map answered
  LaneLinkList asked_links_;                   // the last SuccessorLinks the map answered
  std::vector<const LaneLinkPtr*> current_links_;  // the last SuccessorLinks
};

namespace {

/// Planar length of the link's reference line; DBL_MAX when it has none.
double RefLineLength(TopoBuildCache& facts, const LaneLinkPtr& link) {
  const LinePtr& line = facts.RefLine(link);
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
  const LinePtr& line = facts.RefLine(link);
  c.has_ref = static_cast<bool>(line);
  c.ref_length = line ? line->GetRemainLength(0) : DBL_MAX;
  const LanePtr& to = facts.To(link);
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
  TopoBuildCache cache(map, true);
  cache.Lookup(lanes);
  TopoNode::SectionLanes section_lanes;
  cache.SectionLanesOf(&section_lanes);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const LanePtr& lane = lanes[i];
    if (!lane) continue;
    RoadPtr road = cache.RoadOf(i);
    SectionPtr section = cache.SectionOf(i);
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
  {
    cache.SetNodes(nodes_);
    // Unset on every way out of this block.
    struct Using {
      TopoBuildCache*& slot;
      ~Using() { slot = nullptr; }
    } using_cache{cache_};
    cache_ = &cache;
    std::size_t place = 0;
    for (const auto& entry : nodes_) {
      cache.Visit(place++, false);
      SetLaneLinkEdges(entry.second, true);
    }
    place = 0;
    for (const auto& entry : nodes_) {
      cache.Visit(place++, true);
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
  const TopoNodePtr* cached_to = cache_ ? cache_->ToNode(link) : nullptr;
  TopoNodePtr found_to;
  if (!cached_to) found_to = GetNode(link->GetToLaneId());
  const TopoNodePtr& to = cached_to ? *cached_to : found_to;
  if (!from || !to) return;
  auto edge = cache_ ? std::make_shared<TopoEdge>(from, to, link, cache_->To(link), cache_->LineById(link))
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
  if (!cache_) uncached.emplace(map, false);
  TopoBuildCache& facts = cache_ ? *cache_ : *uncached;
  // Handles the cache keeps while this lane's edges are made: no copies.
  const std::vector<const LaneLinkPtr*>& links = facts.SuccessorLinks(node->lane_);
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
        } else if (facts.To(link)) {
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
      const LanePtr& to = facts.To(*held);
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
    const LanePtr& to = facts.To(*held);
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
