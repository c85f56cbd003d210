// The routing-map store: lanes, sections, roads, junctions, their links and
// the traffic-light groups of one loaded map, in id tables, with box KD-tree
// indexes over sections and junctions.
//
// Threads: no lock. Loading and Reset write the tables in place and must not
// overlap with each other or with queries (the map facade serialises every
// call); queries only read. Elements are handed out as shared pointers to
// const and stay valid across later loads.
//
// Status codes (roadnet/map_status.h): MAP_OK done, MAP_INVALID_INPUT null
// output or empty required input, MAP_MISSING_ELEMENT missing element/line or
// nothing of the kind, MAP_NOT_INITIALIZED no map loaded (index queries).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "box_kdtree.h"
#include "roadnet/map_data.h"
#include "roadnet/map_elements.h"
#include "roadnet/map_status.h"
#include "roadnet/routing_map/junction.h"
#include "roadnet/routing_map/lane.h"
#include "roadnet/routing_map/road.h"
#include "roadnet/routing_map/section.h"
#include "roadnet/semantic_map/line.h"

namespace orvanta {
namespace hdm {

using LineTable = std::unordered_map<std::string, std::shared_ptr<Line>>;

class RoutingMapImpl {
 public:
  RoutingMapImpl();
  ~RoutingMapImpl();
  RoutingMapImpl(const RoutingMapImpl&) = delete;
  RoutingMapImpl& operator=(const RoutingMapImpl&) = delete;

  // ---- loading -------------------------------------------------------------
  /// Builds every element of `data` (lane and section polygons from `lines`)
  /// and the two indexes, then puts them in place of the previous map.
  /// MAP_MISSING_ELEMENT when a lane or section boundary line is missing; the
  /// previous map then stays whole.
  int LoadRoutingMap(RoutingMapData&& data, const LineTable& lines);
  int LoadRoutingMap(const RoutingMapData& data, const LineTable& lines);
  void BuildSectionKDTree();
  void BuildJunctionDTree();
  /// Empties every table and drops both indexes.
  void Reset();

  // ---- lookups by id -------------------------------------------------------
  LanePtr GetLaneById(const std::string& id) const;
  SectionPtr GetSectionById(const std::string& id) const;
  RoadPtr GetRoadById(const std::string& id) const;
  JunctionPtr GetJunctionById(const std::string& id) const;
  LaneLinkPtr GetLaneLinkById(const std::string& id) const;
  SectionLinkPtr GetSectionLinkById(const std::string& id) const;
  RoadLinkPtr GetRoadLinkById(const std::string& id) const;
  GroupTrafficLightPtr GetGroupTrafficLightById(const std::string& id) const;

  // ---- table entries by id: the stored handle, null when absent, for bulk
  // readers that copy a handle only when they keep it -----------------------
  const std::shared_ptr<Lane>* FindLane(const std::string& id) const;
  const std::shared_ptr<Section>* FindSection(const std::string& id) const;
  const std::shared_ptr<Road>* FindRoad(const std::string& id) const;
  const std::shared_ptr<LaneLink>* FindLaneLink(const std::string& id) const;

  // ---- one-step neighbours -------------------------------------------------
  LanePtr GetLeftNeighborLane(const LanePtr& lane) const;
  LanePtr GetRightNeighborLane(const LanePtr& lane) const;
  LanePtr GetSuccessor(const LaneLinkPtr& link) const;
  SectionPtr GetSuccessor(const SectionLinkPtr& link) const;
  RoadPtr GetSuccessor(const RoadLinkPtr& link) const;
  LanePtr GetPredecessor(const LaneLinkPtr& link) const;
  SectionPtr GetPredecessor(const SectionLinkPtr& link) const;
  RoadPtr GetPredecessor(const RoadLinkPtr& link) const;

  LaneLinkPtr GetLaneLinkBetweenLanes(const LanePtr& from, const LanePtr& to) const;
  SectionLinkPtr GetSectionLinkBetweenSections(const SectionPtr& from, const SectionPtr& to) const;
  RoadLinkPtr GetRoadLinkBetweenRoads(const RoadPtr& from, const RoadPtr& to) const;

  // ---- links of an element (append) ----------------------------------------
  int GetSuccessors(const LanePtr& lane, LaneLinkList* output) const;
  int GetSuccessors(const SectionPtr& section, SectionLinkList* output) const;
  int GetSuccessors(const RoadPtr& road, RoadLinkList* output) const;
  int GetPredecessors(const LanePtr& lane, LaneLinkList* output) const;
  int GetPredecessors(const SectionPtr& section, SectionLinkList* output) const;
  int GetPredecessors(const RoadPtr& road, RoadLinkList* output) const;

  // ---- elements that follow or precede (clear) -------------------------------
  int GetSuccessors(const LanePtr& lane, LaneList* output) const;
  int GetSuccessors(const SectionPtr& section, SectionList* output) const;
  int GetSuccessors(const RoadPtr& road, RoadList* output) const;
  int GetPredecessors(const LanePtr& lane, LaneList* output) const;
  int GetPredecessors(const SectionPtr& section, SectionList* output) const;
  int GetPredecessors(const RoadPtr& road, RoadList* output) const;

  // ---- every element of a kind (append) ------------------------------------
  int GetAllLane(LaneList* output) const;
  int GetAllSection(SectionList* output) const;
  int GetAllRoad(RoadList* output) const;
  int GetAllJunction(JunctionList* output) const;
  int GetAllLaneLink(LaneLinkList* output) const;
  int GetAllSectionLink(SectionLinkList* output) const;
  int GetAllRoadLink(RoadLinkList* output) const;
  int GetAllGroupTrafficLight(GroupTrafficLightList* output) const;

  // ---- elements of a group (clear) -----------------------------------------
  int GetRoadsBySections(const SectionList& sections, RoadList* output) const;
  int GetLanesBySection(const SectionPtr& section, LaneList* output) const;
  int GetLanesBySections(const SectionList& sections, LaneList* output) const;
  int GetLaneLinkByLanes(const LaneList& lanes, LaneLinkList* output) const;
  int GetSectionLinkBySections(const SectionList& sections, SectionLinkList* output) const;
  int GetRoadLinkByRoads(const RoadList& roads, RoadLinkList* output) const;
  int GetGroupTLsBySections(const SectionList& sections, GroupTrafficLightList* output) const;
  int GetOverlapJunctions(RoadPtr road, JunctionList* output) const;
  int GetLaneLinkOfJunction(const JunctionPtr& junction, LaneLinkList* output) const;

  int GetStraightLanesOfSection(const SectionPtr& section, LaneList* output) const;
  int GetDrivableLanesOfSection(const SectionPtr& section, LaneList* output) const;
  std::size_t GetStraightLaneRankOfSection(const LanePtr& lane) const;
  std::size_t GetDrivableLaneRankOfSection(const LanePtr& lane, bool right_hand_drive) const;
  bool IsIntoWaiting(const LaneLinkPtr& link) const;

  /// Where a section stands in the section list of its own road (the road
  /// its road id names), worked out once per load: `sections` is that road's
  /// list resolved (one entry per section id, in list order, empty for an id
  /// the map lacks), `first` and `last` the section's first and last entry
  /// in it. `sections` is null when the road is missing or does not list the
  /// section. Valid until the next load or Reset.
  struct RoadPlace {
    const std::vector<const Section*>* sections = nullptr;
    std::size_t first = 0;
    std::size_t last = 0;
  };
  RoadPlace GetRoadPlace(const Section& section) const;

  /// The successor links and the section of every lane of the lane table,
  /// resolved once per load so that bulk readers follow them instead of
  /// looking ids up: for each link id of the lane, in its order, the table
  /// entry the id names and the entry of that link's to lane id; the entry
  /// of the lane's section id and, for each lane id of that section, in its
  /// order, the entry the id names (null where the table has none, as
  /// FindLaneLink, FindLane and FindSection answer). The lanes are sorted by
  /// address; a lane's links are links[links_begin] up to links[links_end],
  /// its section's lanes start at section_lanes[section_lanes_begin]. Valid
  /// until the next load or Reset.
  struct ResolvedLink {
    const std::shared_ptr<LaneLink>* link = nullptr;
    const std::shared_ptr<Lane>* to = nullptr;
  };
  struct ResolvedLane {
    const Lane* lane = nullptr;
    std::uint32_t links_begin = 0;
    std::uint32_t links_end = 0;
    const std::shared_ptr<Section>* section = nullptr;
    std::uint32_t section_lanes_begin = 0;
  };
  struct ResolvedLanes {
    std::vector<ResolvedLane> lanes;
    std::vector<ResolvedLink> links;
    std::vector<const std::shared_ptr<Lane>*> section_lanes;
  };
  const ResolvedLanes& GetResolvedLanes() const { return tables_.resolved; }

  // ---- spatial queries -----------------------------------------------------
  int GetNearestSection(const PointENU_t& point, SectionPtr* section, double* distance) const;
  int GetNearestJunction(const PointENU_t& point, JunctionPtr* junction, double* distance) const;
  int GetCurrentSection(const PointENU_t& point, SectionPtr* section) const;
  int GetCurrentJunction(const PointENU_t& point, JunctionPtr* junction) const;
  int GetNearestLane(const PointENU_t& point, LanePtr* lane, SectionPtr section) const;
  int GetCurrentLane(const PointENU_t& point, LanePtr* lane, SectionPtr section) const;
  int GetNearestRoad(const PointENU_t& point, RoadPtr* road, double* distance) const;
  int GetCurrentRoad(const PointENU_t& point, RoadPtr* road) const;
  int GetRangeSections(const PointENU_t& point, double radius, SectionList* output) const;
  int GetRangeJunctions(const PointENU_t& point, double radius, JunctionList* output) const;
  int GetRangeLanes(const PointENU_t& point, double radius, LaneList* output) const;
  int GetRangeRoads(const PointENU_t& point, double radius, RoadList* output) const;
  int GetForwardNearestJunction(const PointENU_t& point, double heading, JunctionPtr* junction, double* distance,
                                const LanePtr& lane) const;
  int GetBackwardNearestJunction(const PointENU_t& point, double heading, JunctionPtr* junction, double* distance,
                                 const LanePtr& lane) const;

 private:
  struct Tables {
    std::unordered_map<std::string, std::shared_ptr<Lane>> lanes;
    std::unordered_map<std::string, std::shared_ptr<Section>> sections;
    std::unordered_map<std::string, std::shared_ptr<Road>> roads;
    std::unordered_map<std::string, std::shared_ptr<Junction>> junctions;
    std::unordered_map<std::string, std::shared_ptr<LaneLink>> lane_links;
    std::unordered_map<std::string, std::shared_ptr<SectionLink>> section_links;
    std::unordered_map<std::string, std::shared_ptr<RoadLink>> road_links;
    std::unordered_map<std::string, std::shared_ptr<GroupTrafficLight>> group_traffic_lights;
    // Each road's resolved section list and each listed section's place in
    // its own road's list (GetRoadPlace).
    std::unordered_map<const Road*, std::vector<const Section*>> road_sections;
    std::unordered_map<const Section*, RoadPlace> road_places;
    ResolvedLanes resolved;
  };

  static int BuildTables(RoutingMapData&& data, const LineTable& lines, Tables* tables);
  int NearestJunctionOnSide(const PointENU_t& point, double heading, JunctionPtr* junction, double* distance,
                            const LanePtr& lane, bool forward) const;
  int SectionsInRange(const PointENU_t& point, double radius, SectionList* sections) const;
  int LaneOfSection(const PointENU_t& point, LanePtr* lane, const SectionPtr& section) const;
  /// LaneOfSection for the section at `index` of the section index, through
  /// its lane list instead of the lane table.
  int LaneOfIndexedSection(const PointENU_t& point, LanePtr* lane, std::uint32_t index) const;
  /// Position in the section index of the section nearest to the point (and
  /// its distance); BoxKDTree2dNode<Section>::kNoObject when there is none.
  /// Logs as GetNearestSection does.
  int NearestSectionIndex(const PointENU_t& point, std::uint32_t* index, double* distance) const;

  Tables tables_;
  std::unique_ptr<BoxKDTreeIndex<Section>> section_index_;
  std::unique_ptr<BoxKDTreeIndex<Junction>> junction_index_;
  // The lanes of each indexed section, looked up once when the index is
  // built, so that spatial queries never look a lane up by its id: the lanes
  // of section_index_->objects[i] are section_lanes_[section_lane_begin_[i]]
  // up to section_lanes_[section_lane_begin_[i + 1]], in lane-id order, an
  // empty pointer standing for an id without a lane.
  std::vector<LanePtr> section_lanes_;
  std::vector<std::uint32_t> section_lane_begin_;
};

}  // namespace hdm
}  // namespace orvanta
