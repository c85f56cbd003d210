#include "routing/topo_graph/topo_build_cache.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "hdmap_impl.h"

namespace orvanta {
namespace hdm {
namespace {

/// A table entry's lane, only ever compared (the lookup's lanes are those the
/// graph's nodes hold).
const Lane* Stored(const std::shared_ptr<Lane>* lane) { return lane ? lane->get() : nullptr; }

/// A table entry's handle, copied: a load after the lookup may empty the
/// tables.
template <class T>
std::shared_ptr<const T> Held(const std::shared_ptr<T>* entry) {
  return entry ? std::shared_ptr<const T>(*entry) : nullptr;
}

/// Points whose distances cannot add up to the map's "no distance" value.
constexpr double kBound = 1e300;
bool Bounded(const Line& line) {
  for (const auto& p : line.GetGeometry()) {
    if (!(std::fabs(p.x) < 1e150 && std::fabs(p.y) < 1e150)) return false;
  }
  return true;
}

}  // namespace

// ---- RoadDistances -----------------------------------------------------------

const RoadDistances::Place* RoadDistances::PlaceOf(const TopoNode& node, const LinePtr& center) {
  if (!node.section_ || !center || center->GetGeometry().empty() || !Bounded(*center) ||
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
  return it->second.sections ? &it->second : nullptr;
}

double RoadDistances::Distance(const Place& place, const PointENU_t& point, const TopoNode& node, const Line& center,
                               bool end) {
  // Dis2LaneEnd (Dis2LaneBegin); PlaceOf made sure neither gives the map's
  // "no distance" value.
  const double to_end = center.GetRemainLength(point);
  double distance = end ? to_end : node.lane_->GetLength() - to_end;
  // The sections beyond this one, nearest first, added one by one in that
  // order, as the map adds them (the order fixes the rounding of the sum).
  const std::vector<double>& lengths = place.sections->lengths;
  if (end) {
    for (std::size_t k = place.first + 1; k < lengths.size(); ++k) distance += lengths[k];
  } else {
    for (std::size_t k = place.last; k-- > 0;) distance += lengths[k];
  }
  return distance;
}

const RoadDistances::RoadSectionList& RoadDistances::RoadSections(const RoadPtr& road) {
  // Empty when an id names no section (the map notes each of those).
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

// ---- LaneLookup ----------------------------------------------------------------

void LaneLookup::Lookup(HDMap& map, const LaneList& lanes) {
  entries_.assign(lanes.size(), LaneEntry{});
  slots_.Reset(lanes.size());
  last_lane_ = nullptr;
  last_entry_ = nullptr;
  links_.clear();
  sections_.clear();
  // Each lane's address with its place in `lanes`, sorted by address.
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> by_address;
  by_address.reserve(lanes.size());
  for (std::uint32_t i = 0; i < lanes.size(); ++i) {
    if (!lanes[i]) continue;
    slots_.Slot(lanes[i].get()) = static_cast<std::int32_t>(i);
    by_address.emplace_back(reinterpret_cast<std::uintptr_t>(lanes[i].get()), i);
  }
  std::sort(by_address.begin(), by_address.end());
  // The places in `lanes` of the lanes whose successors the map misses.
  std::vector<std::uint32_t> missed_lanes;
  map.ReadEngine([&](const HDMapImpl& engine) {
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
      while (next_resolved < store.lanes.size() && std::less<const Lane*>()(store.lanes[next_resolved].lane, &lane)) {
        ++next_resolved;
      }
      // Null for a lane not in the store's table: its ids are looked up.
      const RoutingMapImpl::ResolvedLane* found =
          next_resolved < store.lanes.size() && store.lanes[next_resolved].lane == &lane ? &store.lanes[next_resolved]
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
          entry.section_facts =
              &SectionLanes(routing, entry.section.get(), store.section_lanes.data() + found->section_lanes_begin);
        }
      } else {
        entry.section = Held(routing.FindSection(lane.GetSectionId()));
        if (entry.section) entry.section_facts = &SectionLanes(routing, entry.section.get(), nullptr);
      }
      before = &lane;
      before_entry = &entry;
      entry.center = Held(line(lane.GetCenterLineId()));
      entry.left = Neighbour(routing, entry, lane.GetLeftNeighborId());
      entry.right = Neighbour(routing, entry, lane.GetRightNeighborId());
      entry.links_begin = links_.size();
      // The links the map finds, in the order of the lane's link ids; a link
      // id that names no link, or a link whose to lane is absent, is a miss.
      bool missed = false;
      auto add_link = [&](const std::shared_ptr<LaneLink>* link, const std::shared_ptr<Lane>* to) {
        if (link == nullptr) {
          missed = true;
          return;
        }
        missed = missed || to == nullptr;
        LinkFacts facts;
        facts.link = *link;
        facts.to = Stored(to);
        const std::string& ref = facts.link->GetRefLineId();
        facts.line = Held(ref.empty() ? empty_id_line : line(ref));
        links_.push_back(std::move(facts));
      };
      if (found) {
        for (std::uint32_t k = found->links_begin; k < found->links_end; ++k) {
          add_link(store.links[k].link, store.links[k].to);
        }
      } else {
        for (const auto& id : lane.GetSuccessorLinkIds()) {
          const std::shared_ptr<LaneLink>* link = routing.FindLaneLink(id);
          add_link(link, link ? routing.FindLane((*link)->GetToLaneId()) : nullptr);
        }
      }
      entry.links_end = links_.size();
      if (missed) missed_lanes.push_back(i);
    }
    // Each miss is written once, here, by the map's own successor question,
    // so that its lines read as the map writes them; in the order of `lanes`
    // rather than of addresses, so that a map gives the same log every run.
    std::sort(missed_lanes.begin(), missed_lanes.end());
    LaneList successors;
    for (const std::uint32_t i : missed_lanes) routing.GetSuccessors(lanes[i], &successors);
  });
  handles_.resize(links_.size());
  for (std::size_t k = 0; k < links_.size(); ++k) handles_[k] = &links_[k].link;
}

LaneLookup::LaneEntry* LaneLookup::Entry(const Lane* lane) {
  if (lane == last_lane_ && last_entry_ != nullptr) return last_entry_;
  const std::int32_t index = slots_.Find(lane);
  last_lane_ = lane;
  last_entry_ = index == ObjectTable::kNone ? nullptr : &entries_[static_cast<std::size_t>(index)];
  return last_entry_;
}

void LaneLookup::TakeSectionLanes(TopoNode::SectionLanes* out) {
  out->reserve(sections_.size());
  for (auto& [section, facts] : sections_) {
    if (facts.whole) (*out)[section] = std::move(facts.lanes);
  }
}

void LaneLookup::BindNodes(const TopoNodeTable& nodes) {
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
    if (!entry.node) continue;
    // GetSuccessors skips the links whose to lane is absent: the first
    // successor is the to lane of the first link that has one.
    const LinkFacts* first = nullptr;
    for (std::size_t k = entry.links_begin; k < entry.links_end && !first; ++k) {
      if (links_[k].to) first = &links_[k];
    }
    if (first && !first->to_node) continue;  // a lane the build does not know: the map answers
    entry.first_known = true;
    entry.first = first ? first->to_node : nullptr;
  }
}

const LaneLookup::SectionFacts& LaneLookup::SectionLanes(const RoutingMapImpl& routing, const Section* section,
                                                         const std::shared_ptr<Lane>* const* resolved) {
  // Worked out once per section; `resolved`, when given, holds the table
  // entries of its lane ids.
  auto [it, fresh] = sections_.try_emplace(section);
  SectionFacts& s = it->second;
  if (!fresh) return s;
  s.whole = true;
  const std::vector<std::string>& ids = section->GetLaneIds();
  s.lanes.reserve(ids.size());
  s.drivable.reserve(ids.size());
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

const Lane* LaneLookup::Neighbour(const RoutingMapImpl& routing, const LaneEntry& entry, const std::string& id) {
  // The lane the map finds under a neighbour id: most often one of the
  // entry's section lanes, whose ids are compared before the table is asked.
  const SectionFacts* s = entry.section_facts;
  if (s && s->whole) {
    const std::vector<std::string>& ids = entry.section->GetLaneIds();
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == id) return s->lanes[k].get();
    }
  }
  return Stored(routing.FindLane(id));
}

// ---- TopoBuildCache --------------------------------------------------------------

TopoBuildCache::TopoBuildCache(HDMap& map)
    : map_(map), lanes_(nullptr), right_hand_drive_(map.IsRightHandDrive()), distances_(map) {}

TopoBuildCache::TopoBuildCache(HDMap& map, LaneLookup& lanes)
    : map_(map), lanes_(&lanes), right_hand_drive_(map.IsRightHandDrive()), distances_(map) {}

TopoBuildCache::Links TopoBuildCache::SuccessorLinks(const LanePtr& lane) {
  current_begin_ = current_end_ = nullptr;
  if (LaneLookup::LaneEntry* entry = Entry(lane.get())) {
    current_begin_ = lanes_->LinksBegin(*entry);
    current_end_ = lanes_->LinksEnd(*entry);
    return Links{lanes_->HandlesBegin(*entry), lanes_->HandlesEnd(*entry)};
  }
  // A lane the lookup does not know (or no lookup): the map's answer, kept.
  LaneLinkList& links = links_asked_.emplace_back();
  map_.GetSuccessorLinks(lane, &links);
  std::vector<const LaneLinkPtr*>& handles = link_lists_.emplace_back();
  handles.reserve(links.size());
  for (const LaneLinkPtr& link : links) handles.push_back(&link);
  return Links{handles.data(), handles.data() + handles.size()};
}

LaneLookup::LinkFacts* TopoBuildCache::CurrentFacts(const LaneLinkPtr& link) {
  for (LaneLookup::LinkFacts* facts = current_begin_; facts != current_end_; ++facts) {
    if (facts->link == link) return facts;
  }
  return nullptr;
}

std::optional<Kept<TopoNodePtr>> TopoBuildCache::ToNode(const LaneLinkPtr& link) {
  static const TopoNodePtr kNone;
  const LaneLookup::LinkFacts* facts = CurrentFacts(link);
  if (!facts) return std::nullopt;
  return Kept<TopoNodePtr>(facts->to_node ? *facts->to_node : kNone);
}

Kept<LanePtr> TopoBuildCache::To(const LaneLinkPtr& link) {
  static const LanePtr kNone;
  if (const auto node = ToNode(link)) return Kept<LanePtr>(**node ? (**node)->lane_ : kNone);
  return Keep(map_.GetSuccessor(link), &lanes_asked_);
}

Kept<LinePtr> TopoBuildCache::LineById(const LaneLinkPtr& link) {
  if (const LaneLookup::LinkFacts* facts = CurrentFacts(link)) return Kept<LinePtr>(facts->line);
  return Keep(map_.GetLineById(link->GetRefLineId()), &lines_asked_);
}

Kept<LinePtr> TopoBuildCache::RefLine(const LaneLinkPtr& link) {
  if (!link->GetRefLineId().empty()) return LineById(link);
  // Without an id the map notes that on its debug log: asked every time.
  return Keep(map_.GetRefLine(link), &lines_asked_);
}

std::uint64_t TopoBuildCache::DrivableRank(const LanePtr& lane, const LaneLinkPtr* link) {
  const LaneLookup::LaneEntry* entry = Ranked(lane, link);
  return entry && entry->whole ? entry->rank : map_.GetDrivableLaneRankOfSection(lane);
}

std::uint64_t TopoBuildCache::DrivableCount(const LanePtr& lane, const LaneLinkPtr* link) {
  const LaneLookup::LaneEntry* entry = Ranked(lane, link);
  if (entry && entry->whole) return entry->drivable;
  LaneList drivable;
  map_.GetDrivableLanesOfSection(map_.GetSectionById(lane->GetSectionId()), &drivable);
  return drivable.size();
}

const LaneLookup::LaneEntry* TopoBuildCache::Ranked(const LanePtr& lane, const LaneLinkPtr* link) {
  if (lanes_ == nullptr) return nullptr;
  // A link's to lane given by its node is the lane of the entry found for the
  // link when the nodes became known.
  const LaneLookup::LinkFacts* facts = link ? CurrentFacts(*link) : nullptr;
  LaneLookup::LaneEntry* found =
      facts && facts->to_node && *facts->to_node ? facts->to_entry : Entry(lane.get());
  if (!found) return nullptr;
  LaneLookup::LaneEntry& entry = *found;
  if (entry.ranked) return &entry;
  entry.ranked = true;
  // The section the map finds under the lane's section id, whose lanes the
  // lookup asked for.
  if (!entry.section_facts || !entry.section_facts->whole) return &entry;
  const LaneLookup::SectionFacts& s = *entry.section_facts;
  entry.whole = true;
  entry.drivable = s.drivable.size();
  // Not among the drivable lanes: the outermost rank on the driving side.
  const std::size_t count = entry.section->GetLaneIds().size();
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

LanePtr TopoBuildCache::FirstSuccessor(const LanePtr& lane) {
  const LaneLookup::LaneEntry* entry = Entry(lane.get());
  if (entry && entry->first_known) return entry->first ? (*entry->first)->lane_ : nullptr;
  map_.GetSuccessors(lane, &scratch_);
  return scratch_.empty() ? nullptr : scratch_.front();
}

void TopoBuildCache::Neighbours(const TopoNode& node, bool left, bool right, TopoNodePtr* left_node,
                                TopoNodePtr* right_node) {
  const LaneLookup::LaneEntry* entry = Entry(node.lane_.get());
  if (!entry) return;
  const Lane* left_lane = entry->left;
  const Lane* right_lane = entry->right;
  auto node_of = [this](const Lane* lane) -> const TopoNodePtr* {
    const LaneLookup::LaneEntry* found = lane ? Entry(lane) : nullptr;
    return found ? found->node : nullptr;
  };
  const TopoNodePtr* found = left ? node_of(left_lane) : nullptr;
  if (found) *left_node = *found;
  found = right ? node_of(right_lane) : nullptr;
  if (found) *right_node = *found;
}

const Line* TopoBuildCache::KnownCenterLine(const TopoNode& node) {
  const LaneLookup::LaneEntry* entry = Entry(node.lane_.get());
  return entry ? entry->center.get() : nullptr;
}

LinePtr TopoBuildCache::CenterLine(const TopoNode& from) {
  const LaneLookup::LaneEntry* entry = Entry(from.lane_.get());
  return entry ? entry->center : map_.GetCenterLaneLine(from.lane_);
}

double TopoBuildCache::RoadDistance(const PointENU_t& point, const TopoNode& from, bool end) {
  LaneLookup::LaneEntry* entry = Entry(from.lane_.get());
  if (entry && !entry->place_known) {
    entry->place_known = true;
    entry->place = distances_.PlaceOf(**entry->node, entry->center);
  }
  const RoadDistances::Place* place = entry ? entry->place : nullptr;
  if (!place) return end ? map_.Dis2RoadEnd(point, from.lane_) : map_.Dis2RoadBegin(point, from.lane_);
  return RoadDistances::Distance(*place, point, **entry->node, *entry->center, end);
}

}  // namespace hdm
}  // namespace orvanta
