// The map engine behind HDMap: the header, the parameters and the two stores,
// loading, and the queries that combine store answers.
//
// Threads: no lock of its own; the owning HDMap holds its mutex around every
// call. Composite queries call the stores directly, never the facade.
//
// Loading builds a fresh semantic store and then a fresh routing store (whose
// lanes and sections take their polygons from the new semantic store's lines)
// and puts both, with the new header, in place only when both succeeded. A
// failed load therefore leaves the previous map, header included, untouched.
// A successful load also forgets the road remembered by the traffic-light
// query (it belongs to the map it came from); the kept free space stays, as it
// describes the map it was computed on.
#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "roadnet/map_data.h"
#include "roadnet/map_elements.h"
#include "roadnet/map_status.h"
#include "routing_map/routing_map_impl.h"
#include "semantic_map/semantic_map_impl.h"

namespace orvanta {
namespace hdm {

class HDMapImpl {
 public:
  HDMapImpl();
  ~HDMapImpl();
  HDMapImpl(const HDMapImpl&) = delete;
  HDMapImpl& operator=(const HDMapImpl&) = delete;

  // ---- parameters, header, loading ---------------------------------------------
  int Init(const HDMapParam& param);
  const HDMapParam& GetParam() const { return param_; }
  const Header& GetHeader() const { return header_; }
  bool IsRightHandDrive() const { return header_.right_hand_drive; }
  /// The two stores, for bulk readers under the facade's mutex.
  const RoutingMapImpl& GetRoutingMap() const { return *routing_map_; }
  const SemanticMapImpl& GetSemanticMap() const { return *semantic_map_; }

  /// Reads a map file into `out`: MAP_OK, MAP_INVALID_INPUT for a null
  /// output, MAP_FILE_ERROR when the file cannot be opened or parsed (what
  /// was read before a parse failure stays in `out`).
  int LoadMapDataFromFile(const std::string& path, HDMapData* out) const;
  /// Loads a map that passes CheckMapIntegrity (map_integrity.h); a map that
  /// does not is refused whole with MAP_MISSING_ELEMENT and the previous map
  /// stays.
  int LoadMap(const std::string& path);
  int LoadMap(const HDMapData& data);
  int LoadMap(HDMapData&& data);
  int LoadMapOrigin(const std::string& path);

  // ---- forwarded to the stores ---------------------------------------------------
  int GetAllSection(SectionList* output) const { return routing_map_->GetAllSection(output); }
  int GetAllLane(LaneList* output) const { return routing_map_->GetAllLane(output); }
  int GetAllJunction(JunctionList* output) const { return routing_map_->GetAllJunction(output); }
  int GetAllRoad(RoadList* output) const { return routing_map_->GetAllRoad(output); }
  int GetAllLaneLink(LaneLinkList* output) const { return routing_map_->GetAllLaneLink(output); }
  int GetAllSectionLink(SectionLinkList* output) const { return routing_map_->GetAllSectionLink(output); }
  int GetAllRoadLink(RoadLinkList* output) const { return routing_map_->GetAllRoadLink(output); }
  int GetAllGroupTrafficLight(GroupTrafficLightList* output) const {
    return routing_map_->GetAllGroupTrafficLight(output);
  }
  int GetAllLine(LineList* output) const { return semantic_map_->GetAllLine(output); }
  int GetAllGuideSign(std::vector<GuideSignPtr>* output) const { return semantic_map_->GetAllGuideSign(output); }
  int GetAllTrafficLight(std::vector<TrafficLightPtr>* output) const {
    return semantic_map_->GetAllTrafficLight(output);
  }
  int GetAllObstacle(std::vector<ObstaclePtr>* output) const { return semantic_map_->GetAllObstacle(output); }
  int GetAllStopLine(std::vector<StopLinePtr>* output) const { return semantic_map_->GetAllStopLine(output); }
  int GetAllRoadMarker(std::vector<RoadMarkerPtr>* output) const { return semantic_map_->GetAllRoadMarker(output); }
  int GetAllCrosswalk(std::vector<CrosswalkPtr>* output) const { return semantic_map_->GetAllCrosswalk(output); }
  int GetAllParkArea(std::vector<ParkAreaPtr>* output) const { return semantic_map_->GetAllParkArea(output); }
  int GetAllSidewalk(std::vector<SidewalkPtr>* output) const { return semantic_map_->GetAllSidewalk(output); }
  int GetAllPole(std::vector<PolePtr>* output) const { return semantic_map_->GetAllPole(output); }

  LanePtr GetLaneById(const std::string& id) const { return routing_map_->GetLaneById(id); }
  SectionPtr GetSectionById(const std::string& id) const { return routing_map_->GetSectionById(id); }
  RoadPtr GetRoadById(const std::string& id) const { return routing_map_->GetRoadById(id); }
  JunctionPtr GetJunctionById(const std::string& id) const { return routing_map_->GetJunctionById(id); }
  LaneLinkPtr GetLaneLinkById(const std::string& id) const { return routing_map_->GetLaneLinkById(id); }
  SectionLinkPtr GetSectionLinkById(const std::string& id) const { return routing_map_->GetSectionLinkById(id); }
  RoadLinkPtr GetRoadLinkById(const std::string& id) const { return routing_map_->GetRoadLinkById(id); }
  GroupTrafficLightPtr GetGroupTrafficLightById(const std::string& id) const {
    return routing_map_->GetGroupTrafficLightById(id);
  }
  LinePtr GetLineById(const std::string& id) const { return semantic_map_->GetLineById(id); }
  GuideSignPtr GetGuideSignById(const std::string& id) const { return semantic_map_->GetGuideSignById(id); }
  TrafficLightPtr GetTrafficLightById(const std::string& id) const { return semantic_map_->GetTrafficLightById(id); }
  ObstaclePtr GetObstacleById(const std::string& id) const { return semantic_map_->GetObstacleById(id); }
  StopLinePtr GetStopLineById(const std::string& id) const { return semantic_map_->GetStopLineById(id); }
  RoadMarkerPtr GetRoadMarkerById(const std::string& id) const { return semantic_map_->GetRoadMarkerById(id); }
  CrosswalkPtr GetCrosswalkById(const std::string& id) const { return semantic_map_->GetCrosswalkById(id); }
  ParkAreaPtr GetParkAreaById(const std::string& id) const { return semantic_map_->GetParkAreaById(id); }
  SidewalkPtr GetSideWalkById(const std::string& id) const { return semantic_map_->GetSideWalkById(id); }
  PolePtr GetPoleById(const std::string& id) const { return semantic_map_->GetPoleById(id); }

  template <class ElementPtr, class Output>
  int GetSuccessors(const ElementPtr& element, Output* output) const {
    return routing_map_->GetSuccessors(element, output);
  }
  template <class ElementPtr, class Output>
  int GetPredecessors(const ElementPtr& element, Output* output) const {
    return routing_map_->GetPredecessors(element, output);
  }
  template <class LinkPtr>
  auto GetSuccessor(const LinkPtr& link) const {
    return routing_map_->GetSuccessor(link);
  }
  template <class LinkPtr>
  auto GetPredecessor(const LinkPtr& link) const {
    return routing_map_->GetPredecessor(link);
  }
  LanePtr GetLeftNeighborLane(const LanePtr& lane) const { return routing_map_->GetLeftNeighborLane(lane); }
  LanePtr GetRightNeighborLane(const LanePtr& lane) const { return routing_map_->GetRightNeighborLane(lane); }
  LaneLinkPtr GetLaneLinkBetweenLanes(const LanePtr& from, const LanePtr& to) const {
    return routing_map_->GetLaneLinkBetweenLanes(from, to);
  }
  SectionLinkPtr GetSectionLinkBetweenSections(const SectionPtr& from, const SectionPtr& to) const {
    return routing_map_->GetSectionLinkBetweenSections(from, to);
  }
  RoadLinkPtr GetRoadLinkBetweenRoads(const RoadPtr& from, const RoadPtr& to) const {
    return routing_map_->GetRoadLinkBetweenRoads(from, to);
  }
  int GetLaneLinkOfJunction(const JunctionPtr& junction, LaneLinkList* output) const {
    return routing_map_->GetLaneLinkOfJunction(junction, output);
  }
  bool IsIntoWaiting(const LaneLinkPtr& link) const { return routing_map_->IsIntoWaiting(link); }

  int GetRoadsBySections(const SectionList& sections, RoadList* output) const {
    return routing_map_->GetRoadsBySections(sections, output);
  }
  int GetLanesBySections(const SectionList& sections, LaneList* output) const {
    return routing_map_->GetLanesBySections(sections, output);
  }
  int GetLanesBySection(const SectionPtr& section, LaneList* output) const {
    return routing_map_->GetLanesBySection(section, output);
  }
  int GetLaneLinkByLanes(const LaneList& lanes, LaneLinkList* output) const {
    return routing_map_->GetLaneLinkByLanes(lanes, output);
  }
  int GetSectionLinkBySections(const SectionList& sections, SectionLinkList* output) const {
    return routing_map_->GetSectionLinkBySections(sections, output);
  }
  int GetRoadLinkByRoads(const RoadList& roads, RoadLinkList* output) const {
    return routing_map_->GetRoadLinkByRoads(roads, output);
  }
  int GetStraightLanesOfSection(const SectionPtr& section, LaneList* output) const {
    return routing_map_->GetStraightLanesOfSection(section, output);
  }
  int GetDrivableLanesOfSection(const SectionPtr& section, LaneList* output) const {
    return routing_map_->GetDrivableLanesOfSection(section, output);
  }
  std::uint64_t GetStraightLaneRankOfSection(const LanePtr& lane) const {
    return routing_map_->GetStraightLaneRankOfSection(lane);
  }
  std::uint64_t GetDrivableLaneRankOfSection(const LanePtr& lane) const {
    return routing_map_->GetDrivableLaneRankOfSection(lane, header_.right_hand_drive);
  }

  int GetRangeSections(const PointENU_t& point, double radius, SectionList* output) const {
    return routing_map_->GetRangeSections(point, radius, output);
  }
  int GetRangeJunctions(const PointENU_t& point, double radius, JunctionList* output) const {
    return routing_map_->GetRangeJunctions(point, radius, output);
  }
  int GetRangeLanes(const PointENU_t& point, double radius, LaneList* output) const {
    return routing_map_->GetRangeLanes(point, radius, output);
  }
  int GetRangeTrafficLights(const PointENU_t& point, double radius, std::vector<TrafficLightPtr>* output) const {
    return semantic_map_->GetRangeTrafficLights(point, radius, output);
  }
  int GetRangeStopLines(const PointENU_t& point, double radius, std::vector<StopLinePtr>* output) const {
    return semantic_map_->GetRangeStopLines(point, radius, output);
  }
  int GetRangeSidewalks(const PointENU_t& point, double radius, std::vector<SidewalkPtr>* output) const {
    return semantic_map_->GetRangeSidewalks(point, radius, output);
  }
  int GetRangePoles(const PointENU_t& point, double radius, std::vector<PolePtr>* output) const {
    return semantic_map_->GetRangePoles(point, radius, output);
  }
  int GetRangeRoadMarkers(const PointENU_t& point, double radius, std::vector<RoadMarkerPtr>* output) const {
    return semantic_map_->GetRangeRoadMarkers(point, radius, output);
  }
  int GetRangeCrosswalks(const PointENU_t& point, double radius, std::vector<CrosswalkPtr>* output) const {
    return semantic_map_->GetRangeCrosswalks(point, radius, output);
  }
  int GetRangeParkAreas(const PointENU_t& point, double radius, std::vector<ParkAreaPtr>* output) const {
    return semantic_map_->GetRangeParkAreas(point, radius, output);
  }
  int GetRangeGuideSigns(const PointENU_t& point, double radius, std::vector<GuideSignPtr>* output) const {
    return semantic_map_->GetRangeGuideSigns(point, radius, output);
  }
  int GetRangeObstacles(const PointENU_t& point, double radius, std::vector<ObstaclePtr>* output) const {
    return semantic_map_->GetRangeObstacles(point, radius, output);
  }
  CrosswalkPtr GetCurrentCrosswalk(const PointENU_t& point) const { return semantic_map_->GetCurrentCrosswalk(point); }

  // ---- position queries (the stores' codes are dropped) --------------------------
  SectionPtr GetCurrentSection(const PointENU_t& point) const;
  SectionPtr GetNearestSection(const PointENU_t& point) const;
  JunctionPtr GetCurrentJunction(const PointENU_t& point) const;
  JunctionPtr GetNearestJunction(const PointENU_t& point) const;
  RoadPtr GetCurrentRoad(const PointENU_t& point) const;
  RoadPtr GetNearestRoad(const PointENU_t& point) const;
  LanePtr GetCurrentLane(const PointENU_t& point, SectionPtr hint) const;
  LanePtr GetNearestLane(const PointENU_t& point, SectionPtr hint) const;
  JunctionPtr GetForwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane) const;
  JunctionPtr GetBackwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane) const;

  // ---- lane geometry and turn lanes ------------------------------------------------
  int GetLeftLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const;
  int GetRightLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const;
  int GetCenterLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const;
  int GetCenterPoint(const SectionPtr& section, PointENU_t* output) const;
  int GetCenterPoint(const LanePtr& lane, PointENU_t* output) const;
  int GetCenterPoint(const JunctionPtr& junction, PointENU_t* output) const;
  int GetGoStraightLanes(const LanePtr& lane, LaneList* output) const;
  int GetTurnLeftLanes(const LanePtr& lane, LaneList* output) const;
  int GetTurnRightLanes(const LanePtr& lane, LaneList* output) const;
  int GetTurnLeftAroundLanes(const LanePtr& lane, LaneList* output) const;
  int GetTurnRightAroundLanes(const LanePtr& lane, LaneList* output) const;

  // ---- lines and distances along the lane ------------------------------------------
  LinePtr GetLeftLaneLine(const LanePtr& lane) const;
  LinePtr GetRightLaneLine(const LanePtr& lane) const;
  LinePtr GetCenterLaneLine(const LanePtr& lane) const;
  LinePtr GetLeftSectionBound(const SectionPtr& section) const;
  LinePtr GetRightSectionBound(const SectionPtr& section) const;
  bool IsAlongTheLane(const PointENU_t& point, double heading, const LanePtr& lane) const;
  int GetLaneLinesBySections(const SectionList& sections, LineList* output) const;
  int GetRangeLines(const PointENU_t& point, double radius, LineList* output) const;
  double GetCurrentLaneWidth(const PointENU_t& point, LanePtr lane) const;
  double Dis2LeftLaneLine(const PointENU_t& point, LanePtr lane) const;
  double Dis2RightLaneLine(const PointENU_t& point, LanePtr lane) const;
  double Dis2LaneEnd(const PointENU_t& point, LanePtr lane) const;
  double Dis2LaneBegin(const PointENU_t& point, LanePtr lane) const;
  int GetForwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane) const;
  int GetBackwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane) const;
  double Dis2RoadEnd(const PointENU_t& point, const LanePtr& lane) const;
  double Dis2RoadBegin(const PointENU_t& point, LanePtr lane) const;
  double Dis2ForwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) const;
  double Dis2BackwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) const;

  // ---- junction guidance -------------------------------------------------------------
  int QueryNearestRefLines(const PointENU_t& point, double heading, JunctionPtr junction, double max_heading_gap,
                           double max_distance, std::size_t max_count, LaneLinkList* output) const;
  StopLinePtr GetForwardNearestStopLine(const PointENU_t& point, double heading, const LanePtr& lane) const;
  double Dis2ForwardStopLine(const PointENU_t& point, double heading, const LanePtr& lane) const;
  LinePtr GetRefLine(const LaneLinkPtr& link) const;
  int GetRefLinesByLaneLinks(const LaneLinkList& links, LineList* output) const;
  int GetRefLinesByPredecessor(const LanePtr& lane, LineList* output) const;
  int GetRefLinesBySuccessor(const LanePtr& lane, LineList* output) const;
  /// Remembers the road it used, so that a point on no road (inside a
  /// junction) keeps the groups of the road last driven on this map.
  int GetForwardGroupTrafficLights(const PointENU_t& point, GroupTrafficLightList* output, const LanePtr& lane);

  // ---- sub-map and free space --------------------------------------------------------
  /// Radius -1.0 stands for the parameter range.
  int GetRangeHDMapData(const PointENU_t& point, HDMapData* output, double radius) const;
  int ComputeFreeSpace(const PointENU_t& point, double heading);
  int GetFreeSpace(std::vector<std::vector<cv::Point2f>>* contours, std::vector<cv::Vec4i>* hierarchy) const;
  int GetVehicleCoorFreeSpace(const PointENU_t& point, double heading,
                              std::vector<std::vector<cv::Point2f>>* contours,
                              std::vector<cv::Vec4i>* hierarchy) const;

 private:
  enum class LaneLineSide { kLeft, kRight, kCenter };

  /// Builds both stores from a checked map and puts them in place.
  int InstallMap(HDMapData&& data);

  int LaneLineGeo(const LanePtr& lane, LaneLineSide side, std::vector<PointENU_t>* output) const;
  int TurnLanes(const LanePtr& lane, TurnLink turn, LaneList* output) const;
  /// The lane's section (the point's current section without a lane) and its
  /// place in its road's section list; MAP_MISSING_ELEMENT when the section
  /// or its road is missing. A road that does not list the section gives
  /// MAP_OK with no place (`sections` null). Each failure is logged.
  int PlaceAlongRoad(const PointENU_t& point, const LanePtr& lane, SectionPtr* section,
                     RoutingMapImpl::RoadPlace* place) const;
  int SectionIdsAlongRoad(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane,
                          bool forward) const;
  double Dis2RoadEndOrBegin(const PointENU_t& point, const LanePtr& lane, bool end) const;
  int RefLinesByLinks(const LanePtr& lane, LineList* output, bool successors) const;

  Header header_;
  HDMapParam param_;
  std::unique_ptr<RoutingMapImpl> routing_map_;
  std::unique_ptr<SemanticMapImpl> semantic_map_;
  // The road the latest GetForwardGroupTrafficLights used; empty after a load.
  RoadPtr last_road_;
  // Free space of the latest ComputeFreeSpace, map coordinates.
  std::vector<std::vector<cv::Point2f>> free_space_contours_;
  std::vector<cv::Vec4i> free_space_hierarchy_;
};

}  // namespace hdm
}  // namespace orvanta
