#include "routing_map/routing_map_impl.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <unordered_set>
#include <utility>

#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "store_log.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "HDMAP";
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kHalfPi = 1.5707963267948966;

const BoxKDTreeParams kSectionTreeParams{-1, 2, 5.0};
const BoxKDTreeParams kJunctionTreeParams{-1, 1, 5.0};

/// The tree of `index` for a "current" query; null, logged as the nearest
/// queries log it, before a load or for a kind without elements.
template <class T>
const BoxKDTree2dNode<T>* CurrentQueryRoot(const std::unique_ptr<BoxKDTreeIndex<T>>& index) {
  if (!index) {
    ORV_WARN(kTag) << "hdmap is not initialized";
    return nullptr;
  }
  if (!index->root) {
    ORV_FILE_DEBUG(kTag) << "kdtree root is nullptr";
  }
  return index->root.get();
}

/// The element of `index` whose shape holds the point: MAP_OK, else
/// MAP_MISSING_ELEMENT.
template <class T>
int CurrentElement(const std::unique_ptr<BoxKDTreeIndex<T>>& index, const PointENU_t& point,
                   std::shared_ptr<const T>* out) {
  const BoxKDTree2dNode<T>* root = CurrentQueryRoot(index);
  std::shared_ptr<const T> holder = root ? root->Holder(Vec2d(point.x, point.y)) : nullptr;
  if (!holder) return MAP_MISSING_ELEMENT;
  *out = std::move(holder);
  return MAP_OK;
}

/// Lanes that carry a fixed pair of danger points for the outside client.
struct DangerLane {
  const char* id;
  PointENU_t first;
  PointENU_t second;
};
const DangerLane kDangerLanes[] = {
    {"lane_4981", {-2839.8292, 1228.5096, 0.0}, {-2837.6195, 1254.319, 0.0}},
    {"lane_4982", {-2842.5693, 1227.0954, 0.0}, {-2841.4202, 1259.8875, 0.0}},
};

template <class Table>
std::shared_ptr<const typename Table::mapped_type::element_type> Find(const Table& table, const std::string& id) {
  const auto it = table.find(id);
  if (it == table.end()) return nullptr;
  return it->second;
}

template <class Table>
const typename Table::mapped_type* FindEntry(const Table& table, const std::string& id) {
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

/// Builds one element per record into a fresh table; a later record with the
/// same id replaces the earlier one.
template <class Element, class Record, class Table>
void BuildSimple(std::vector<Record>& records, Table* table) {
  table->reserve(records.size());
  for (auto& record : records) {
    auto element = std::make_shared<Element>(std::move(record));
    (*table)[element->GetId()] = std::move(element);
  }
}

template <class Table, class Output>
int AppendAll(const Table& table, Output* output) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->reserve(output->size() + table.size());
  for (const auto& entry : table) output->push_back(entry.second);
  return MAP_OK;
}

/// The links named by `ids`, appended in order; missing ids are logged and
/// skipped ("can't find" directly followed by the id).
template <class Table, class Output>
void AppendLinks(const std::vector<std::string>& ids, const Table& table, Output* output, bool successors) {
  for (const auto& id : ids) {
    auto link = Find(table, id);
    if (link) {
      output->push_back(std::move(link));
    } else if (successors) {
      ORV_ERROR(kTag) << "can't find" << id;
    } else {
      ORV_WARN(kTag) << "can't find" << id;
    }
  }
}

/// The element stored under the id that `end` picks of the link (its to or
/// from element); null, with an error line naming the link's `kind`, for a
/// null link.
template <class LinkPtr, class End, class Table>
std::shared_ptr<const typename Table::mapped_type::element_type> LinkEnd(const LinkPtr& link, End end,
                                                                         const Table& table, const char* kind) {
  if (!link) {
    ORV_ERROR(kTag) << "input " << kind << " link is nullptr";
    return nullptr;
  }
  return Find(table, ((*link).*end)());
}

/// The element of `index` nearest to `point` and its distance:
/// MAP_INVALID_INPUT for a null output, MAP_NOT_INITIALIZED before the store
/// was loaded, MAP_OK otherwise (an empty index leaves both outputs as they
/// were and writes "kdtree root is nullptr" to the file log).
template <class Index, class ElementPtr>
int NearestQuery(const Index& index, const PointENU_t& point, ElementPtr* element, double* distance) {
  if (element == nullptr || distance == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  if (!index) {
    ORV_WARN(kTag) << "hdmap is not initialized";
    return MAP_NOT_INITIALIZED;
  }
  if (!index->root) {
    ORV_FILE_DEBUG(kTag) << "kdtree root is nullptr";
    return MAP_OK;
  }
  *distance = kMaxDouble;
  index->root->GetNearestObjectInternal(Vec2d(point.x, point.y), element, distance);
  return MAP_OK;
}

/// The links an element names by `ids` (its successor or predecessor link
/// ids), as AppendLinks gives them; MAP_INVALID_INPUT for a null element or
/// output.
template <class ElementPtr, class Ids, class Table, class Output>
int LinksOf(const ElementPtr& element, Ids ids, const Table& table, Output* output, bool successors) {
  if (!element || output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  AppendLinks(((*element).*ids)(), table, output, successors);
  return MAP_OK;
}

/// The elements at the far end of `links`, by the id that `end_id` picks.
template <class Links, class Table, class Output, class EndId>
void AppendLinkEnds(const Links& links, const Table& table, Output* output, EndId end_id, const char* separator) {
  for (const auto& link : links) {
    const std::string& id = end_id(*link);
    auto element = Find(table, id);
    if (element) {
      output->push_back(std::move(element));
    } else {
      ORV_WARN(kTag) << "can't find " << id << separator << link->GetId();
    }
  }
}

/// The first successor link of `from` (by its stored link ids) that leads to `to`.
template <class Table, class FromPtr, class ToPtr, class ToId>
auto LinkBetween(const Table& table, const FromPtr& from, const ToPtr& to, ToId to_id, const char* empty_text)
    -> std::shared_ptr<const typename Table::mapped_type::element_type> {
  if (!from || !to) {
    ORV_ERROR(kTag) << empty_text;
    return nullptr;
  }
  for (const auto& id : from->GetSuccessorIds()) {
    auto link = Find(table, id);
    if (link && to_id(*link) == to->GetId()) return link;
  }
  return nullptr;
}

/// Link ids of several elements, each once; then the links.
template <class Elements, class Table, class Output>
int LinksOfElements(const Elements& elements, const Table& table, Output* output, const char* empty_text) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  std::set<std::string> ids;
  for (const auto& element : elements) {
    if (!element) {
      ORV_ERROR(kTag) << empty_text;
      return MAP_MISSING_ELEMENT;
    }
    ids.insert(element->GetSuccessorIds().begin(), element->GetSuccessorIds().end());
    ids.insert(element->GetPredecessorIds().begin(), element->GetPredecessorIds().end());
  }
  for (const auto& id : ids) {
    auto link = Find(table, id);
    if (!link) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_MISSING_ELEMENT;
    }
    output->push_back(std::move(link));
  }
  return MAP_OK;
}

// Lanes name their links with other accessors than sections and roads.
struct LaneLinkIds {
  const Lane& lane;
  const std::vector<std::string>& GetSuccessorIds() const { return lane.GetSuccessorLinkIds(); }
  const std::vector<std::string>& GetPredecessorIds() const { return lane.GetPredecessorLinkIds(); }
  const std::string& GetId() const { return lane.GetId(); }
};

}  // namespace

RoutingMapImpl::RoutingMapImpl() = default;
RoutingMapImpl::~RoutingMapImpl() = default;

// ---- loading -------------------------------------------------------------------

int RoutingMapImpl::BuildTables(RoutingMapData&& data, const LineTable& lines, Tables* t) {
  t->lanes.reserve(data.lanes.size());
  for (auto& record : data.lanes) {
    auto lane = std::make_shared<Lane>(std::move(record));
    const auto left = lines.find(lane->GetLeftLineId());
    if (left == lines.end()) {
      ORV_ERROR(kTag) << "can't find " << lane->GetLeftLineId();
      return MAP_MISSING_ELEMENT;
    }
    const auto right = lines.find(lane->GetRightLineId());
    if (right == lines.end()) {
      ORV_ERROR(kTag) << "can't find " << lane->GetRightLineId();
      return MAP_MISSING_ELEMENT;
    }
    lane->SetPolygon(left->second, right->second);
    for (const auto& danger : kDangerLanes) {
      if (lane->GetId() == danger.id) lane->SetDangerPoints(danger.first, danger.second);
    }
    t->lanes[lane->GetId()] = std::move(lane);
  }

  t->sections.reserve(data.sections.size());
  for (auto& record : data.sections) {
    auto section = std::make_shared<Section>(std::move(record));
    const auto left = lines.find(section->GetLeftBoundId());
    if (left == lines.end()) {
      ORV_ERROR(kTag) << "can't find " << section->GetLeftBoundId() << " of " << section->GetId();
      return MAP_MISSING_ELEMENT;
    }
    const auto right = lines.find(section->GetRightBoundId());
    if (right == lines.end()) {
      ORV_ERROR(kTag) << "can't find " << section->GetRightBoundId() << " of " << section->GetId();
      return MAP_MISSING_ELEMENT;
    }
    section->SetPolygon(left->second, right->second);
    t->sections[section->GetId()] = std::move(section);
  }

  BuildSimple<Road>(data.roads, &t->roads);
  BuildSimple<Junction>(data.junctions, &t->junctions);
  BuildSimple<LaneLink>(data.lane_links, &t->lane_links);
  BuildSimple<SectionLink>(data.section_links, &t->section_links);
  BuildSimple<RoadLink>(data.road_links, &t->road_links);
  BuildSimple<GroupTrafficLight>(data.group_traffic_lights, &t->group_traffic_lights);

  // Distances along a road sum the lengths of its sections in list order;
  // resolving the lists once keeps those sums free of id lookups.
  t->road_sections.reserve(t->roads.size());
  t->road_places.reserve(t->sections.size());
  for (const auto& [road_id, road] : t->roads) {
    std::vector<const Section*>& order = t->road_sections[road.get()];
    order.reserve(road->GetSectionIds().size());
    for (const auto& id : road->GetSectionIds()) {
      const auto it = t->sections.find(id);
      order.push_back(it == t->sections.end() ? nullptr : it->second.get());
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Section* section = order[k];
      if (section == nullptr || section->GetRoadId() != road_id) continue;
      auto [place, fresh] = t->road_places.try_emplace(section, RoadPlace{&order, k, k});
      if (!fresh) place->second.last = k;
    }
  }

  // The graph build follows every lane's successor links to their to lanes
  // and reads the lanes of its section; resolved here, once, the build reads
  // them without hashing an id. The entries live in the tables' nodes, which
  // stay put when the tables move.
  ResolvedLanes& out = t->resolved;
  out.lanes.reserve(t->lanes.size());
  for (const auto& entry : t->lanes) {
    ResolvedLane resolved;
    resolved.lane = entry.second.get();
    out.lanes.push_back(resolved);
  }
  std::sort(out.lanes.begin(), out.lanes.end(),
            [](const ResolvedLane& a, const ResolvedLane& b) { return std::less<const Lane*>()(a.lane, b.lane); });
  // In address order, so that a reader walking the lanes so reads the links
  // in order too.
  for (ResolvedLane& resolved : out.lanes) {
    resolved.links_begin = static_cast<std::uint32_t>(out.links.size());
    for (const auto& id : resolved.lane->GetSuccessorLinkIds()) {
      ResolvedLink link;
      link.link = FindEntry(t->lane_links, id);
      if (link.link) link.to = FindEntry(t->lanes, (*link.link)->GetToLaneId());
      out.links.push_back(link);
    }
    resolved.links_end = static_cast<std::uint32_t>(out.links.size());
  }
  // Each section's lanes once, however many lanes name the section; lanes
  // next to each other mostly share their section id.
  std::unordered_map<const Section*, std::uint32_t> section_lanes_begin;
  section_lanes_begin.reserve(t->sections.size());
  const ResolvedLane* before = nullptr;
  for (ResolvedLane& resolved : out.lanes) {
    const std::string& section_id = resolved.lane->GetSectionId();
    if (before && section_id == before->lane->GetSectionId()) {
      resolved.section = before->section;
      resolved.section_lanes_begin = before->section_lanes_begin;
    } else {
      resolved.section = FindEntry(t->sections, section_id);
      if (resolved.section) {
        const Section* section = resolved.section->get();
        const auto [it, fresh] = section_lanes_begin.try_emplace(
            section, static_cast<std::uint32_t>(out.section_lanes.size()));
        if (fresh) {
          for (const auto& id : section->GetLaneIds()) out.section_lanes.push_back(FindEntry(t->lanes, id));
        }
        resolved.section_lanes_begin = it->second;
      }
    }
    before = &resolved;
  }
  return MAP_OK;
}

int RoutingMapImpl::LoadRoutingMap(RoutingMapData&& data, const LineTable& lines) {
  // Everything is built aside and swapped in only when the whole map is good,
  // so a failed load leaves the previous map whole and consistent.
  Tables next;
  const int status = BuildTables(std::move(data), lines, &next);
  if (status != MAP_OK) return status;
  tables_ = std::move(next);
  BuildSectionKDTree();
  BuildJunctionDTree();
  return MAP_OK;
}

int RoutingMapImpl::LoadRoutingMap(const RoutingMapData& data, const LineTable& lines) {
  RoutingMapData copy = data;
  return LoadRoutingMap(std::move(copy), lines);
}

void RoutingMapImpl::BuildSectionKDTree() {
  SectionList sections;
  sections.reserve(tables_.sections.size());
  for (const auto& entry : tables_.sections) sections.push_back(entry.second);
  section_index_ = std::make_unique<BoxKDTreeIndex<Section>>(std::move(sections), kSectionTreeParams);
  section_lanes_.clear();
  section_lane_begin_.clear();
  section_lane_begin_.reserve(section_index_->objects.size() + 1);
  for (const auto& section : section_index_->objects) {
    section_lane_begin_.push_back(static_cast<std::uint32_t>(section_lanes_.size()));
    for (const auto& id : section->GetLaneIds()) section_lanes_.push_back(Find(tables_.lanes, id));
  }
  section_lane_begin_.push_back(static_cast<std::uint32_t>(section_lanes_.size()));
}

void RoutingMapImpl::BuildJunctionDTree() {
  JunctionList junctions;
  junctions.reserve(tables_.junctions.size());
  for (const auto& entry : tables_.junctions) junctions.push_back(entry.second);
  junction_index_ = std::make_unique<BoxKDTreeIndex<Junction>>(std::move(junctions), kJunctionTreeParams);
}

RoutingMapImpl::RoadPlace RoutingMapImpl::GetRoadPlace(const Section& section) const {
  const auto it = tables_.road_places.find(&section);
  return it == tables_.road_places.end() ? RoadPlace{} : it->second;
}

void RoutingMapImpl::Reset() {
  tables_ = Tables{};
  section_index_.reset();
  junction_index_.reset();
  section_lanes_.clear();
  section_lane_begin_.clear();
}

// ---- lookups by id ---------------------------------------------------------------

LanePtr RoutingMapImpl::GetLaneById(const std::string& id) const { return Find(tables_.lanes, id); }
SectionPtr RoutingMapImpl::GetSectionById(const std::string& id) const { return Find(tables_.sections, id); }
RoadPtr RoutingMapImpl::GetRoadById(const std::string& id) const { return Find(tables_.roads, id); }
JunctionPtr RoutingMapImpl::GetJunctionById(const std::string& id) const { return Find(tables_.junctions, id); }
LaneLinkPtr RoutingMapImpl::GetLaneLinkById(const std::string& id) const { return Find(tables_.lane_links, id); }
SectionLinkPtr RoutingMapImpl::GetSectionLinkById(const std::string& id) const {
  return Find(tables_.section_links, id);
}
RoadLinkPtr RoutingMapImpl::GetRoadLinkById(const std::string& id) const { return Find(tables_.road_links, id); }
GroupTrafficLightPtr RoutingMapImpl::GetGroupTrafficLightById(const std::string& id) const {
  return Find(tables_.group_traffic_lights, id);
}

const std::shared_ptr<Lane>* RoutingMapImpl::FindLane(const std::string& id) const {
  return FindEntry(tables_.lanes, id);
}
const std::shared_ptr<Section>* RoutingMapImpl::FindSection(const std::string& id) const {
  return FindEntry(tables_.sections, id);
}
const std::shared_ptr<Road>* RoutingMapImpl::FindRoad(const std::string& id) const {
  return FindEntry(tables_.roads, id);
}
const std::shared_ptr<LaneLink>* RoutingMapImpl::FindLaneLink(const std::string& id) const {
  return FindEntry(tables_.lane_links, id);
}

// ---- one-step neighbours ---------------------------------------------------------

LanePtr RoutingMapImpl::GetLeftNeighborLane(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  return Find(tables_.lanes, lane->GetLeftNeighborId());
}

LanePtr RoutingMapImpl::GetRightNeighborLane(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  return Find(tables_.lanes, lane->GetRightNeighborId());
}

LanePtr RoutingMapImpl::GetSuccessor(const LaneLinkPtr& link) const {
  return LinkEnd(link, &LaneLink::GetToLaneId, tables_.lanes, "lane");
}
SectionPtr RoutingMapImpl::GetSuccessor(const SectionLinkPtr& link) const {
  return LinkEnd(link, &SectionLink::GetToSectionId, tables_.sections, "section");
}
RoadPtr RoutingMapImpl::GetSuccessor(const RoadLinkPtr& link) const {
  return LinkEnd(link, &RoadLink::GetToRoadId, tables_.roads, "road");
}
LanePtr RoutingMapImpl::GetPredecessor(const LaneLinkPtr& link) const {
  return LinkEnd(link, &LaneLink::GetFromLaneId, tables_.lanes, "lane");
}
SectionPtr RoutingMapImpl::GetPredecessor(const SectionLinkPtr& link) const {
  return LinkEnd(link, &SectionLink::GetFromSectionId, tables_.sections, "section");
}
RoadPtr RoutingMapImpl::GetPredecessor(const RoadLinkPtr& link) const {
  return LinkEnd(link, &RoadLink::GetFromRoadId, tables_.roads, "road");
}

LaneLinkPtr RoutingMapImpl::GetLaneLinkBetweenLanes(const LanePtr& from, const LanePtr& to) const {
  if (!from || !to) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return nullptr;
  }
  const LaneLinkIds ids{*from};
  return LinkBetween(tables_.lane_links, &ids, to, [](const LaneLink& l) -> const std::string& { return l.GetToLaneId(); },
                     "input lane is nullptr");
}

SectionLinkPtr RoutingMapImpl::GetSectionLinkBetweenSections(const SectionPtr& from, const SectionPtr& to) const {
  return LinkBetween(tables_.section_links, from, to,
                     [](const SectionLink& l) -> const std::string& { return l.GetToSectionId(); },
                     "input section is nullptr");
}

RoadLinkPtr RoutingMapImpl::GetRoadLinkBetweenRoads(const RoadPtr& from, const RoadPtr& to) const {
  return LinkBetween(tables_.road_links, from, to, [](const RoadLink& l) -> const std::string& { return l.GetToRoadId(); },
                     "input road is nullptr");
}

// ---- links of an element -----------------------------------------------------------

int RoutingMapImpl::GetSuccessors(const LanePtr& lane, LaneLinkList* output) const {
  return LinksOf(lane, &Lane::GetSuccessorLinkIds, tables_.lane_links, output, true);
}
int RoutingMapImpl::GetSuccessors(const SectionPtr& section, SectionLinkList* output) const {
  return LinksOf(section, &Section::GetSuccessorIds, tables_.section_links, output, true);
}
int RoutingMapImpl::GetSuccessors(const RoadPtr& road, RoadLinkList* output) const {
  return LinksOf(road, &Road::GetSuccessorIds, tables_.road_links, output, true);
}
int RoutingMapImpl::GetPredecessors(const LanePtr& lane, LaneLinkList* output) const {
  return LinksOf(lane, &Lane::GetPredecessorLinkIds, tables_.lane_links, output, false);
}
int RoutingMapImpl::GetPredecessors(const SectionPtr& section, SectionLinkList* output) const {
  return LinksOf(section, &Section::GetPredecessorIds, tables_.section_links, output, false);
}
int RoutingMapImpl::GetPredecessors(const RoadPtr& road, RoadLinkList* output) const {
  return LinksOf(road, &Road::GetPredecessorIds, tables_.road_links, output, false);
}

// ---- elements that follow or precede -------------------------------------------------

#define ORV_HDMAP_LINK_ENDS(ElementPtr, Output, LinkList, Direction, Table, EndAccessor, Separator) \
  int RoutingMapImpl::Direction(const ElementPtr& element, Output* output) const {                  \
    if (output == nullptr) {                                                                        \
      HDMAP_LOG_NULL_POINTER();                                                                     \
      return MAP_INVALID_INPUT;                                                                     \
    }                                                                                               \
    LinkList links;                                                                                 \
    const int status = Direction(element, &links);                                                  \
    if (status != MAP_OK) return status;                                                            \
    output->clear();                                                                                \
    AppendLinkEnds(links, tables_.Table, output,                                                    \
                   [](const auto& l) -> const std::string& { return l.EndAccessor(); }, Separator); \
    return MAP_OK;                                                                                  \
  }

ORV_HDMAP_LINK_ENDS(LanePtr, LaneList, LaneLinkList, GetSuccessors, lanes, GetToLaneId, " of ")
ORV_HDMAP_LINK_ENDS(SectionPtr, SectionList, SectionLinkList, GetSuccessors, sections, GetToSectionId, ", of ")
ORV_HDMAP_LINK_ENDS(RoadPtr, RoadList, RoadLinkList, GetSuccessors, roads, GetToRoadId, ", of ")
ORV_HDMAP_LINK_ENDS(LanePtr, LaneList, LaneLinkList, GetPredecessors, lanes, GetFromLaneId, ", of ")
ORV_HDMAP_LINK_ENDS(SectionPtr, SectionList, SectionLinkList, GetPredecessors, sections, GetFromSectionId, ", of ")
ORV_HDMAP_LINK_ENDS(RoadPtr, RoadList, RoadLinkList, GetPredecessors, roads, GetFromRoadId, ", of ")
#undef ORV_HDMAP_LINK_ENDS

// ---- every element of a kind ---------------------------------------------------------

int RoutingMapImpl::GetAllLane(LaneList* output) const { return AppendAll(tables_.lanes, output); }
int RoutingMapImpl::GetAllSection(SectionList* output) const { return AppendAll(tables_.sections, output); }
int RoutingMapImpl::GetAllRoad(RoadList* output) const { return AppendAll(tables_.roads, output); }
int RoutingMapImpl::GetAllJunction(JunctionList* output) const { return AppendAll(tables_.junctions, output); }
int RoutingMapImpl::GetAllLaneLink(LaneLinkList* output) const { return AppendAll(tables_.lane_links, output); }
int RoutingMapImpl::GetAllSectionLink(SectionLinkList* output) const {
  return AppendAll(tables_.section_links, output);
}
int RoutingMapImpl::GetAllRoadLink(RoadLinkList* output) const { return AppendAll(tables_.road_links, output); }
int RoutingMapImpl::GetAllGroupTrafficLight(GroupTrafficLightList* output) const {
  if (output == nullptr) {
    ORV_ERROR("hdmap") << "input is nullptr";
    return MAP_INVALID_INPUT;
  }
  return AppendAll(tables_.group_traffic_lights, output);
}

// ---- elements of a group -------------------------------------------------------------

int RoutingMapImpl::GetRoadsBySections(const SectionList& sections, RoadList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  std::set<std::string> ids;
  for (const auto& section : sections) {
    if (!section) {
      ORV_ERROR(kTag) << "input secs is nullptr";
      return MAP_MISSING_ELEMENT;
    }
    ids.insert(section->GetRoadId());
  }
  for (const auto& id : ids) {
    auto road = Find(tables_.roads, id);
    if (!road) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_MISSING_ELEMENT;
    }
    output->push_back(std::move(road));
  }
  return MAP_OK;
}

int RoutingMapImpl::GetLanesBySection(const SectionPtr& section, LaneList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  return GetLanesBySections(SectionList{section}, output);
}

int RoutingMapImpl::GetLanesBySections(const SectionList& sections, LaneList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  for (const auto& section : sections) {
    if (!section) {
      ORV_ERROR(kTag) << "input secs is nullptr";
      return MAP_MISSING_ELEMENT;
    }
    for (const auto& id : section->GetLaneIds()) {
      auto lane = Find(tables_.lanes, id);
      if (!lane) {
        ORV_ERROR(kTag) << "can't find " << id;
        return MAP_MISSING_ELEMENT;
      }
      output->push_back(std::move(lane));
    }
  }
  return MAP_OK;
}

int RoutingMapImpl::GetLaneLinkByLanes(const LaneList& lanes, LaneLinkList* output) const {
  std::vector<std::unique_ptr<LaneLinkIds>> views;
  std::vector<const LaneLinkIds*> elements;
  for (const auto& lane : lanes) {
    if (lane) views.push_back(std::make_unique<LaneLinkIds>(LaneLinkIds{*lane}));
    elements.push_back(lane ? views.back().get() : nullptr);
  }
  return LinksOfElements(elements, tables_.lane_links, output, "input lanes is nullptr");
}

int RoutingMapImpl::GetSectionLinkBySections(const SectionList& sections, SectionLinkList* output) const {
  return LinksOfElements(sections, tables_.section_links, output, "input sections is nullptr");
}

int RoutingMapImpl::GetRoadLinkByRoads(const RoadList& roads, RoadLinkList* output) const {
  return LinksOfElements(roads, tables_.road_links, output, "input roads is nullptr");
}

int RoutingMapImpl::GetGroupTLsBySections(const SectionList& sections, GroupTrafficLightList* output) const {
  if (output == nullptr) {
    ORV_ERROR(kTag) << "input group_tls is nullptr";
    return MAP_INVALID_INPUT;
  }
  output->clear();
  std::set<std::string> ids;
  for (const auto& section : sections) {
    if (!section) {
      ORV_ERROR(kTag) << "input sections is nullptr";
      return MAP_MISSING_ELEMENT;
    }
    for (auto& id : section->GetGroupTLIds()) ids.insert(std::move(id));
  }
  for (const auto& id : ids) {
    auto group = Find(tables_.group_traffic_lights, id);
    if (!group) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_MISSING_ELEMENT;
    }
    output->push_back(std::move(group));
  }
  return MAP_OK;
}

int RoutingMapImpl::GetOverlapJunctions(RoadPtr road, JunctionList* output) const {
  if (!road || output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  const auto ids = road->GetJunctionIds();
  if (ids.empty()) {
    ORV_ERROR(kTag) << road->GetId() << "doesn't have overlapped junction";
    return MAP_MISSING_ELEMENT;
  }
  for (const auto& id : ids) {
    auto junction = Find(tables_.junctions, id);
    if (junction) {
      output->push_back(std::move(junction));
    } else {
      ORV_FILE_DEBUG(kTag) << "can't find " << id;
    }
  }
  return MAP_OK;
}

int RoutingMapImpl::GetLaneLinkOfJunction(const JunctionPtr& junction, LaneLinkList* output) const {
  if (!junction || output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->clear();
  std::unordered_set<LaneLinkPtr> links;
  for (const auto& lane_id : junction->GetLaneIds()) {
    const auto lane = Find(tables_.lanes, lane_id);
    if (!lane) {
      ORV_FILE_DEBUG(kTag) << "can't find " << lane_id << " of" << junction->GetId();
      continue;
    }
    LaneLinkList successors;
    LaneLinkList predecessors;
    GetSuccessors(lane, &successors);
    GetPredecessors(lane, &predecessors);
    links.insert(successors.begin(), successors.end());
    links.insert(predecessors.begin(), predecessors.end());
  }
  for (const auto& link : links) {
    if (!link->IsContinuity() || IsIntoWaiting(link)) output->push_back(link);
  }
  return MAP_OK;
}

bool RoutingMapImpl::IsIntoWaiting(const LaneLinkPtr& link) const {
  if (!link) {
    ORV_ERROR(kTag) << "input lanelink is nullptr";
    return false;
  }
  const auto lane = Find(tables_.lanes, link->GetToLaneId());
  if (!lane) {
    ORV_FILE_DEBUG(kTag) << "can't find " << link->GetToLaneId();
    return false;
  }
  return lane->GetLaneType() == LANE_TYPE_LEFT_WAITING || lane->GetLaneType() == LANE_TYPE_RIGHT_WAITING;
}

int RoutingMapImpl::GetStraightLanesOfSection(const SectionPtr& section, LaneList* output) const {
  const int status = GetLanesBySection(section, output);
  if (status != MAP_OK) return status;
  LaneList kept;
  for (auto& lane : *output) {
    if (lane->CanGoStraight()) kept.push_back(std::move(lane));
  }
  output->swap(kept);
  return MAP_OK;
}

int RoutingMapImpl::GetDrivableLanesOfSection(const SectionPtr& section, LaneList* output) const {
  const int status = GetLanesBySection(section, output);
  if (status != MAP_OK) return status;
  if (output->empty()) return MAP_MISSING_ELEMENT;
  LaneList kept;
  for (auto& lane : *output) {
    if (lane->IsDrivable()) kept.push_back(std::move(lane));
  }
  output->swap(kept);
  return output->empty() ? MAP_MISSING_ELEMENT : MAP_OK;
}

std::size_t RoutingMapImpl::GetStraightLaneRankOfSection(const LanePtr& lane) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return 0;
  }
  const auto section = Find(tables_.sections, lane->GetSectionId());
  if (!section) {
    ORV_ERROR(kTag) << "can't find " << lane->GetSectionId() << " of " << lane->GetId();
    return 0;
  }
  LaneList lanes;
  GetStraightLanesOfSection(section, &lanes);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i]->GetId() == lane->GetId()) return i;
  }
  return 0;
}

std::size_t RoutingMapImpl::GetDrivableLaneRankOfSection(const LanePtr& lane, bool right_hand_drive) const {
  if (!lane) {
    ORV_ERROR(kTag) << "input lane is nullptr";
    return 0;
  }
  const auto section = Find(tables_.sections, lane->GetSectionId());
  if (!section) {
    ORV_ERROR(kTag) << "can't find " << lane->GetSectionId() << " of " << lane->GetId();
    return 0;
  }
  LaneList lanes;
  GetDrivableLanesOfSection(section, &lanes);
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    if (lanes[i]->GetId() == lane->GetId()) return i;
  }
  // Not among the drivable lanes: the outermost rank on the driving side. A
  // section without lane ids has no such rank (and must not wrap round).
  const std::size_t count = section->GetLaneIds().size();
  return right_hand_drive && count > 0 ? count - 1 : 0;
}

// ---- spatial queries -----------------------------------------------------------------

int RoutingMapImpl::GetNearestSection(const PointENU_t& point, SectionPtr* section, double* distance) const {
  return NearestQuery(section_index_, point, section, distance);
}

int RoutingMapImpl::GetNearestJunction(const PointENU_t& point, JunctionPtr* junction, double* distance) const {
  return NearestQuery(junction_index_, point, junction, distance);
}

int RoutingMapImpl::GetCurrentSection(const PointENU_t& point, SectionPtr* section) const {
  if (section == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  return CurrentElement(section_index_, point, section);
}

int RoutingMapImpl::GetCurrentJunction(const PointENU_t& point, JunctionPtr* junction) const {
  if (junction == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  return CurrentElement(junction_index_, point, junction);
}

int RoutingMapImpl::LaneOfSection(const PointENU_t& point, LanePtr* lane, const SectionPtr& section) const {
  const auto& ids = section->GetLaneIds();
  if (ids.empty()) {
    ORV_ERROR(kTag) << section->GetId() << " does't have lanes";
    return MAP_MISSING_ELEMENT;
  }
  double best = kMaxDouble;
  const Vec2d p(point.x, point.y);
  for (const auto& id : ids) {
    auto candidate = Find(tables_.lanes, id);
    if (!candidate) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_MISSING_ELEMENT;
    }
    const double d = candidate->GetPoly2d().DistanceTo(p);
    if (d < best) {
      best = d;
      *lane = std::move(candidate);
    }
  }
  return MAP_OK;
}

int RoutingMapImpl::LaneOfIndexedSection(const PointENU_t& point, LanePtr* lane, std::uint32_t index) const {
  const Section& section = *section_index_->objects[index];
  const auto& ids = section.GetLaneIds();
  if (ids.empty()) {
    ORV_ERROR(kTag) << section.GetId() << " does't have lanes";
    return MAP_MISSING_ELEMENT;
  }
  double best = kMaxDouble;
  const LanePtr* best_lane = nullptr;
  const Vec2d p(point.x, point.y);
  const std::uint32_t begin = section_lane_begin_[index];
  for (std::uint32_t k = 0; k < ids.size(); ++k) {
    const LanePtr& candidate = section_lanes_[begin + k];
    if (!candidate) {
      if (best_lane != nullptr) *lane = *best_lane;
      ORV_ERROR(kTag) << "can't find " << ids[k];
      return MAP_MISSING_ELEMENT;
    }
    const double d = candidate->GetPoly2d().DistanceTo(p);
    if (d < best) {
      best = d;
      best_lane = &candidate;
    }
  }
  if (best_lane != nullptr) *lane = *best_lane;
  return MAP_OK;
}

int RoutingMapImpl::NearestSectionIndex(const PointENU_t& point, std::uint32_t* index, double* distance) const {
  *index = BoxKDTree2dNode<Section>::kNoObject;
  *distance = kMaxDouble;
  if (!section_index_) {
    ORV_WARN(kTag) << "hdmap is not initialized";
    return MAP_NOT_INITIALIZED;
  }
  if (!section_index_->root) {
    ORV_FILE_DEBUG(kTag) << "kdtree root is nullptr";
    return MAP_OK;
  }
  section_index_->root->GetNearestIndex(Vec2d(point.x, point.y), index, distance);
  return MAP_OK;
}

int RoutingMapImpl::GetNearestLane(const PointENU_t& point, LanePtr* lane, SectionPtr section) const {
  if (lane == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  if (section) return LaneOfSection(point, lane, section);
  std::uint32_t index = 0;
  double distance = kMaxDouble;
  if (NearestSectionIndex(point, &index, &distance) != MAP_OK || index == BoxKDTree2dNode<Section>::kNoObject) {
    return MAP_MISSING_ELEMENT;
  }
  return LaneOfIndexedSection(point, lane, index);
}

int RoutingMapImpl::GetCurrentLane(const PointENU_t& point, LanePtr* lane, SectionPtr section) const {
  if (lane == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  if (section) return LaneOfSection(point, lane, section);
  // The current section is the nearest one when the point lies in it.
  const BoxKDTree2dNode<Section>* root = CurrentQueryRoot(section_index_);
  const std::uint32_t index = root ? root->HolderIndex(Vec2d(point.x, point.y)) : BoxKDTree2dNode<Section>::kNoObject;
  if (index == BoxKDTree2dNode<Section>::kNoObject) return MAP_MISSING_ELEMENT;
  return LaneOfIndexedSection(point, lane, index);
}

int RoutingMapImpl::GetNearestRoad(const PointENU_t& point, RoadPtr* road, double* distance) const {
  if (road == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  SectionPtr section;
  if (GetNearestSection(point, &section, distance) != MAP_OK || !section) return MAP_MISSING_ELEMENT;
  *road = Find(tables_.roads, section->GetRoadId());
  if (!*road) {
    ORV_ERROR(kTag) << "can't find " << section->GetRoadId();
    return MAP_MISSING_ELEMENT;
  }
  return MAP_OK;
}

int RoutingMapImpl::GetCurrentRoad(const PointENU_t& point, RoadPtr* road) const {
  if (road == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  SectionPtr section;
  if (GetCurrentSection(point, &section) != MAP_OK || !section) return MAP_MISSING_ELEMENT;
  *road = Find(tables_.roads, section->GetRoadId());
  if (!*road) {
    ORV_ERROR(kTag) << "can't find " << section->GetRoadId();
    return MAP_MISSING_ELEMENT;
  }
  return MAP_OK;
}

int RoutingMapImpl::SectionsInRange(const PointENU_t& point, double radius, SectionList* sections) const {
  return RangeQuery(section_index_, point, radius, sections);
}

int RoutingMapImpl::GetRangeSections(const PointENU_t& point, double radius, SectionList* output) const {
  return RangeQuery(section_index_, point, radius, output);
}

int RoutingMapImpl::GetRangeJunctions(const PointENU_t& point, double radius, JunctionList* output) const {
  return RangeQuery(junction_index_, point, radius, output);
}

int RoutingMapImpl::GetRangeLanes(const PointENU_t& point, double radius, LaneList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  if (!section_index_) {
    ORV_WARN(kTag) << "hdmap is not initialized";
    return MAP_NOT_INITIALIZED;
  }
  output->clear();
  if (!section_index_->root) {
    ORV_FILE_DEBUG(kTag) << "root is nullptr";
    return MAP_OK;
  }
  section_index_->root->ForEachObjectInRange(Vec2d(point.x, point.y), radius, [&](std::uint32_t index) {
    const std::uint32_t end = section_lane_begin_[index + 1];
    for (std::uint32_t k = section_lane_begin_[index]; k < end; ++k) {
      // An id without a lane is left out rather than handed out as an empty entry.
      if (section_lanes_[k]) output->push_back(section_lanes_[k]);
    }
  });
  return MAP_OK;
}

int RoutingMapImpl::GetRangeRoads(const PointENU_t& point, double radius, RoadList* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  SectionList sections;
  const int status = SectionsInRange(point, radius, &sections);
  if (status != MAP_OK) return status;
  std::set<std::string> ids;
  for (const auto& section : sections) ids.insert(section->GetRoadId());
  output->clear();
  for (const auto& id : ids) {
    auto road = Find(tables_.roads, id);
    if (road) output->push_back(std::move(road));
  }
  return MAP_OK;
}

int RoutingMapImpl::NearestJunctionOnSide(const PointENU_t& point, double heading, JunctionPtr* junction,
                                          double* distance, const LanePtr& lane, bool forward) const {
  if (junction == nullptr || distance == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const char* side = forward ? "forward" : "backward";
  RoadPtr road;
  if (lane) {
    road = Find(tables_.roads, lane->GetRoadId());
  } else {
    GetCurrentRoad(point, &road);
  }
  if (!road) {
    ORV_DEBUG(kTag) << "there is no " << side << " nearest junction, because vehicle does't in any road";
    return MAP_MISSING_ELEMENT;
  }
  JunctionList candidates;
  if (GetOverlapJunctions(road, &candidates) != MAP_OK) {
    ORV_ERROR(kTag) << "there is no " << side << " nearest junction, because " << road->GetId()
                    << " doesn't have overlaped junction";
    return MAP_MISSING_ELEMENT;
  }
  double best = kMaxDouble;
  for (const auto& candidate : candidates) {
    const double h = candidate->HeadingFromPoint2Junction(point);
    double delta = std::fabs(heading - h);
    if (delta > kPi) delta = kTwoPi - delta;
    const bool wanted = forward ? delta <= kHalfPi : delta > kHalfPi;
    if (!wanted) continue;
    const double d = candidate->Distance2Point(point);
    if (d < best) {
      best = d;
      *distance = d;
      *junction = candidate;
    }
  }
  return MAP_OK;
}

int RoutingMapImpl::GetForwardNearestJunction(const PointENU_t& point, double heading, JunctionPtr* junction,
                                              double* distance, const LanePtr& lane) const {
  return NearestJunctionOnSide(point, heading, junction, distance, lane, true);
}

int RoutingMapImpl::GetBackwardNearestJunction(const PointENU_t& point, double heading, JunctionPtr* junction,
                                               double* distance, const LanePtr& lane) const {
  return NearestJunctionOnSide(point, heading, junction, distance, lane, false);
}

}  // namespace hdm
}  // namespace orvanta
