// The HD map: load a JSON map file (or a map record) and ask lane-level
// questions about it.
//
//   orvanta::hdm::HDMap map;
//   if (map.LoadMap("/maps/site.json") != orvanta::hdm::MAP_OK) { ... }
//   auto lane = map.GetCurrentLane(point, nullptr);
//
// Threads: every operation takes the map's mutex for its whole call, so calls
// on one map run one at a time and a load never overlaps a query; any number
// of threads may share a map. A load replaces the whole map (header included)
// only when it succeeds; a failed load leaves the previous map as it was.
// Element pointers handed out stay valid while the caller holds them, also
// across later loads. The header and the parameters are handed out as copies
// for the same reason.
//
// The geodetic converter (CoordinateConverter::GetInstance) is shared by the
// whole process and has no lock: a load sets its origin when the new map's
// origin differs from the current one, so loads must not run while another
// thread converts coordinates.
//
// Results: int codes of roadnet/map_status.h; lookups give an empty pointer
// when there is no such element. Whether an operation empties its output
// vector first or appends to it is told with each operation.
#pragma once

#include <opencv2/core/types.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "roadnet/map_data.h"
#include "roadnet/map_elements.h"
#include "roadnet/map_status.h"
#include "roadnet/routing/routing_response.h"

namespace orvanta {
namespace hdm {

class HDMapImpl;
class RoutingImpl;

class HDMap {
 public:
  /// An empty map with default parameters.
  HDMap();
  ~HDMap();
  HDMap(const HDMap&) = delete;
  HDMap& operator=(const HDMap&) = delete;

  // ---- loading ---------------------------------------------------------------
  /// Reads the map file and loads it: MAP_OK; MAP_FILE_ERROR when the file
  /// cannot be opened or parsed; MAP_MISSING_ELEMENT when two elements of one
  /// kind share an id, a lane names a road or section the map lacks, a
  /// section a road or lane, or a lane or section a boundary line: such a map
  /// is refused whole. On failure the previous map stays.
  int LoadMap(const std::string& path);
  int LoadMap(const HDMapData& data);
  /// As above; the records are moved out of `data`.
  int LoadMap(HDMapData&& data);
  /// Reads the map file and only sets the process-wide converter's origin to
  /// the file's origin: MAP_OK or MAP_FILE_ERROR. The map is not touched.
  int LoadMapOrigin(const std::string& path);

  // ---- parameters and header -------------------------------------------------
  /// Takes the three values as they are; always MAP_OK.
  int Init(const HDMapParam& param);
  HDMapParam GetParam();
  /// The loaded map's header; empty strings, right_hand_drive false and
  /// origin 0, 0, 0 before the first load.
  Header GetHeader();
  bool IsRightHandDrive();

  // ---- every element of a kind (append; MAP_INVALID_INPUT for a null output) --
  int GetAllSection(SectionList* output);
  int GetAllLane(LaneList* output);
  int GetAllJunction(JunctionList* output);
  int GetAllRoad(RoadList* output);
  int GetAllLaneLink(LaneLinkList* output);
  int GetAllSectionLink(SectionLinkList* output);
  int GetAllRoadLink(RoadLinkList* output);
  int GetAllGroupTrafficLight(GroupTrafficLightList* output);
  int GetAllLine(LineList* output);
  int GetAllGuideSign(std::vector<GuideSignPtr>* output);
  int GetAllTrafficLight(std::vector<TrafficLightPtr>* output);
  int GetAllObstacle(std::vector<ObstaclePtr>* output);
  int GetAllStopLine(std::vector<StopLinePtr>* output);
  int GetAllRoadMarker(std::vector<RoadMarkerPtr>* output);
  int GetAllCrosswalk(std::vector<CrosswalkPtr>* output);
  int GetAllParkArea(std::vector<ParkAreaPtr>* output);
  int GetAllSidewalk(std::vector<SidewalkPtr>* output);
  int GetAllPole(std::vector<PolePtr>* output);

  // ---- by id (empty when absent) -----------------------------------------------
  LanePtr GetLaneById(const std::string& id);
  SectionPtr GetSectionById(const std::string& id);
  RoadPtr GetRoadById(const std::string& id);
  JunctionPtr GetJunctionById(const std::string& id);
  LaneLinkPtr GetLaneLinkById(const std::string& id);
  SectionLinkPtr GetSectionLinkById(const std::string& id);
  RoadLinkPtr GetRoadLinkById(const std::string& id);
  GroupTrafficLightPtr GetGroupTrafficLightById(const std::string& id);
  LinePtr GetLineById(const std::string& id);
  GuideSignPtr GetGuideSignById(const std::string& id);
  TrafficLightPtr GetTrafficLightById(const std::string& id);
  ObstaclePtr GetObstacleById(const std::string& id);
  StopLinePtr GetStopLineById(const std::string& id);
  RoadMarkerPtr GetRoadMarkerById(const std::string& id);
  CrosswalkPtr GetCrosswalkById(const std::string& id);
  ParkAreaPtr GetParkAreaById(const std::string& id);
  SidewalkPtr GetSideWalkById(const std::string& id);
  PolePtr GetPoleById(const std::string& id);

  // ---- links ---------------------------------------------------------------------
  /// The element's successor (predecessor) links in the order of its link ids,
  /// appended; missing links are logged and skipped. MAP_INVALID_INPUT for a
  /// null element or output.
  int GetSuccessorLinks(const LanePtr& lane, LaneLinkList* output);
  int GetSuccessorLinks(const SectionPtr& section, SectionLinkList* output);
  int GetSuccessorLinks(const RoadPtr& road, RoadLinkList* output);
  int GetPredecessorLinks(const LanePtr& lane, LaneLinkList* output);
  int GetPredecessorLinks(const SectionPtr& section, SectionLinkList* output);
  int GetPredecessorLinks(const RoadPtr& road, RoadLinkList* output);
  /// The elements at the end (start) of those links; the output is replaced.
  int GetSuccessors(const LanePtr& lane, LaneList* output);
  int GetSuccessors(const SectionPtr& section, SectionList* output);
  int GetSuccessors(const RoadPtr& road, RoadList* output);
  int GetPredecessors(const LanePtr& lane, LaneList* output);
  int GetPredecessors(const SectionPtr& section, SectionList* output);
  int GetPredecessors(const RoadPtr& road, RoadList* output);
  /// The element a link leads to (comes from).
  LanePtr GetSuccessor(const LaneLinkPtr& link);
  SectionPtr GetSuccessor(const SectionLinkPtr& link);
  RoadPtr GetSuccessor(const RoadLinkPtr& link);
  LanePtr GetPredecessor(const LaneLinkPtr& link);
  SectionPtr GetPredecessor(const SectionLinkPtr& link);
  RoadPtr GetPredecessor(const RoadLinkPtr& link);
  LanePtr GetLeftNeighborLane(const LanePtr& lane);
  LanePtr GetRightNeighborLane(const LanePtr& lane);
  /// The first successor link of `from` that leads to `to`.
  LaneLinkPtr GetLaneLinkBetweenLanes(const LanePtr& from, const LanePtr& to);
  SectionLinkPtr GetSectionLinkBetweenSections(const SectionPtr& from, const SectionPtr& to);
  RoadLinkPtr GetRoadLinkBetweenRoads(const RoadPtr& from, const RoadPtr& to);
  /// The links of the junction's lanes that have a reference line or lead into
  /// a waiting lane; the output is replaced, order unspecified.
  int GetLaneLinkOfJunction(const JunctionPtr& junction, LaneLinkList* output);
  /// True when the link's to-lane is a left or right waiting lane.
  bool IsIntoWaiting(const LaneLinkPtr& link);

  // ---- by sections (the output is replaced) --------------------------------------
  int GetRoadsBySections(const SectionList& sections, RoadList* output);
  int GetLanesBySections(const SectionList& sections, LaneList* output);
  int GetLanesBySection(const SectionPtr& section, LaneList* output);
  int GetLaneLinkByLanes(const LaneList& lanes, LaneLinkList* output);

  // ---- lane ranks ----------------------------------------------------------------
  std::uint64_t GetStraightLaneRankOfSection(const LanePtr& lane);
  /// Uses the loaded map's driving side for a lane that is not drivable.
  std::uint64_t GetDrivableLaneRankOfSection(const LanePtr& lane);
  int GetStraightLanesOfSection(const SectionPtr& section, LaneList* output);
  int GetDrivableLanesOfSection(const SectionPtr& section, LaneList* output);

  // ---- range (the output is replaced; MAP_NOT_INITIALIZED before the first load) --
  int GetRangeSections(const PointENU_t& point, double radius, SectionList* output);
  int GetRangeJunctions(const PointENU_t& point, double radius, JunctionList* output);
  int GetRangeLanes(const PointENU_t& point, double radius, LaneList* output);
  int GetRangeTrafficLights(const PointENU_t& point, double radius, std::vector<TrafficLightPtr>* output);
  int GetRangeStopLines(const PointENU_t& point, double radius, std::vector<StopLinePtr>* output);
  int GetRangeSidewalks(const PointENU_t& point, double radius, std::vector<SidewalkPtr>* output);
  int GetRangePoles(const PointENU_t& point, double radius, std::vector<PolePtr>* output);
  int GetRangeRoadMarkers(const PointENU_t& point, double radius, std::vector<RoadMarkerPtr>* output);
  int GetRangeCrosswalks(const PointENU_t& point, double radius, std::vector<CrosswalkPtr>* output);
  int GetRangeParkAreas(const PointENU_t& point, double radius, std::vector<ParkAreaPtr>* output);
  int GetRangeGuideSigns(const PointENU_t& point, double radius, std::vector<GuideSignPtr>* output);
  int GetRangeObstacles(const PointENU_t& point, double radius, std::vector<ObstaclePtr>* output);

  // ---- position ------------------------------------------------------------------
  /// Current: the element that contains the point. Nearest: the closest
  /// element at any distance. Empty when there is none (or nothing is loaded).
  JunctionPtr GetCurrentJunction(const PointENU_t& point);
  JunctionPtr GetNearestJunction(const PointENU_t& point);
  SectionPtr GetCurrentSection(const PointENU_t& point);
  SectionPtr GetNearestSection(const PointENU_t& point);
  RoadPtr GetCurrentRoad(const PointENU_t& point);
  RoadPtr GetNearestRoad(const PointENU_t& point);
  CrosswalkPtr GetCurrentCrosswalk(const PointENU_t& point);
  /// The lane of the section (`hint`, or else the point's current / nearest
  /// section) whose polygon is closest to the point; the first of equals wins.
  LanePtr GetCurrentLane(const PointENU_t& point, SectionPtr hint);
  LanePtr GetNearestLane(const PointENU_t& point, SectionPtr hint);
  /// The closest junction on the road (of `lane`, or else the point's current
  /// road) that lies ahead of (behind) `heading` (radians): ahead when the
  /// heading gap is at most pi/2.
  JunctionPtr GetForwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane);
  JunctionPtr GetBackwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane);

  // ---- lane geometry -------------------------------------------------------------
  /// The points of the lane's left (right, centre) line; the output is
  /// replaced. MAP_INVALID_INPUT for a null lane or output, MAP_MISSING_ELEMENT
  /// (output untouched) when the line is missing.
  int GetLeftLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output);
  int GetRightLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output);
  int GetCenterLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output);
  /// Lane: the middle point (index n / 2) of its centre line;
  /// MAP_MISSING_ELEMENT when there is no point to take (also for a null
  /// lane). Section: that of its middle lane (index n / 2);
  /// MAP_MISSING_ELEMENT without lanes. Junction: the area centroid of its
  /// polygon, z 0. MAP_INVALID_INPUT for a null output, section or junction.
  int GetCenterPoint(const SectionPtr& section, PointENU_t* output);
  int GetCenterPoint(const LanePtr& lane, PointENU_t* output);
  int GetCenterPoint(const JunctionPtr& junction, PointENU_t* output);

  // ---- turn lanes (the output is replaced) --------------------------------------
  int GetGoStraightLanes(const LanePtr& lane, LaneList* output);
  int GetTurnLeftLanes(const LanePtr& lane, LaneList* output);
  int GetTurnRightLanes(const LanePtr& lane, LaneList* output);
  int GetTurnLeftAroundLanes(const LanePtr& lane, LaneList* output);
  int GetTurnRightAroundLanes(const LanePtr& lane, LaneList* output);

  // ---- lines -----------------------------------------------------------------------
  /// The lane's left (right, centre) line; empty for a null lane (logged) or a
  /// line the map lacks.
  LinePtr GetLeftLaneLine(const LanePtr& lane);
  LinePtr GetRightLaneLine(const LanePtr& lane);
  LinePtr GetCenterLaneLine(const LanePtr& lane);
  LinePtr GetLeftSectionBound(const SectionPtr& section);
  LinePtr GetRightSectionBound(const SectionPtr& section);
  /// Appends, per section, left and centre line of each lane and then the right
  /// line of its last lane: every lane boundary once. MAP_MISSING_ELEMENT at the
  /// first section without lanes or missing lane or line (what was appended
  /// stays); MAP_INVALID_INPUT for a null output or section.
  int GetLaneLinesBySections(const SectionList& sections, LineList* output);
  /// The same as GetLaneLinesBySections.
  int GetLinesBySections(const SectionList& sections, LineList* output);
  /// The lane lines of the sections within `radius`; the output is replaced.
  /// MAP_MISSING_ELEMENT when the range query fails (nothing loaded).
  int GetRangeLines(const PointENU_t& point, double radius, LineList* output);

  // ---- distances (a null lane: the point's current lane, for this call only) -------
  /// True when `heading` (radians) is within pi/2 of the lane's centre line at
  /// its vertex nearest to the point; false for a null lane.
  bool IsAlongTheLane(const PointENU_t& point, double heading, const LanePtr& lane);
  /// The lane's stored width at the centre-line vertex nearest to the point; -1.0
  /// when it cannot be read.
  double GetCurrentLaneWidth(const PointENU_t& point, LanePtr lane);
  /// Unsigned planar distances; DBL_MAX when they cannot be computed.
  double Dis2LeftLaneLine(const PointENU_t& point, LanePtr lane);
  double Dis2RightLaneLine(const PointENU_t& point, LanePtr lane);
  /// Along the centre line from its vertex nearest to the point to its end.
  double Dis2LaneEnd(const PointENU_t& point, LanePtr lane);
  /// The lane's record length minus Dis2LaneEnd.
  double Dis2LaneBegin(const PointENU_t& point, LanePtr lane);
  /// Dis2LaneEnd (Dis2LaneBegin) plus the lengths of the road's sections ahead
  /// (behind).
  double Dis2RoadEnd(const PointENU_t& point, const LanePtr& lane);
  double Dis2RoadBegin(const PointENU_t& point, LanePtr lane);
  /// The distance to the nearest junction of the road ahead of (behind) the
  /// heading; DBL_MAX when there is none.
  double Dis2ForwardJunction(const PointENU_t& point, double heading, const LanePtr& lane);
  double Dis2BackwardJunction(const PointENU_t& point, double heading, const LanePtr& lane);
  /// The ids of the sections of the road after (before, nearest first) the
  /// section of `lane` or of the point; the output is replaced.
  /// MAP_INVALID_INPUT for a null output, MAP_MISSING_ELEMENT for no section or
  /// road.
  int GetForwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane);
  int GetBackwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane);

  // ---- junction guidance -----------------------------------------------------------
  /// The lane links of `junction` (or the point's current junction) whose
  /// reference line lies within `max_distance` of the point and runs within
  /// `max_heading_gap` of `heading`, nearest first, at most `max_count`; the
  /// output is replaced. MAP_MISSING_ELEMENT for no junction or a missing
  /// reference line (of a link not into a waiting lane).
  int QueryNearestRefLines(const PointENU_t& point, double heading, LaneLinkList* output, JunctionPtr junction,
                           double max_heading_gap, double max_distance, std::size_t max_count);
  /// The nearest stop line of the road (of `lane`, or the point's current
  /// road) that lies ahead (heading gap at most pi/2); empty when none.
  StopLinePtr GetForwardNearestStopLine(const PointENU_t& point, double heading, const LanePtr& lane);
  double Dis2ForwardStopLine(const PointENU_t& point, double heading, const LanePtr& lane);
  /// The link's reference line; empty when it has none.
  LinePtr GetRefLine(const LaneLinkPtr& link);
  /// The reference lines of the links, in order; the output is replaced.
  int GetRefLinesByLaneLinks(const LaneLinkList& links, LineList* output);
  int GetRefLinesByPredecessor(const LanePtr& lane, LineList* output);
  int GetRefLinesBySuccessor(const LanePtr& lane, LineList* output);
  /// The traffic-light groups of the road (of `lane`, or the point's current
  /// road; a waiting road: the road leading into it). At a point on no road the
  /// road of the previous successful call on this map stands in (forgotten when
  /// a map is loaded); MAP_MISSING_ELEMENT when there is none.
  int GetForwardGroupTrafficLights(const PointENU_t& point, GroupTrafficLightList* output, const LanePtr& lane);

  // ---- sub-map -----------------------------------------------------------------------
  /// Copies the part of the map within `radius` of the point (the sections,
  /// their lanes, roads, links, lane lines and the reference lines of the
  /// links, and the junctions and objects in range) into `output`, a record
  /// that loads as a map. The header is always replaced; the rest only on
  /// success. MAP_MISSING_ELEMENT when a step fails, MAP_INVALID_INPUT for a
  /// null output. Without a radius the parameter range is used.
  int GetRangeHDMapData(const PointENU_t& point, double radius, HDMapData* output);
  int GetRangeHDMapData(const PointENU_t& point, HDMapData* output);

  // ---- free space ----------------------------------------------------------------------
  /// Rasterises sections and junctions minus obstacles in a square window of
  /// side range around the pose (heading up, resolution metres per pixel) and
  /// keeps the outer and hole contours in map coordinates. MAP_INVALID_INPUT
  /// (nothing kept changes) when range or resolution is not positive.
  int ComputeFreeSpace(const PointENU_t& point, double heading);
  /// The kept contours (map coordinates) and their OpenCV hierarchy
  /// (next, previous, first child, parent); MAP_INVALID_INPUT for a null output.
  int GetFreeSpace(std::vector<std::vector<cv::Point2f>>* contours, std::vector<cv::Vec4i>* hierarchy);
  /// The kept contours in the frame of the given pose: x ahead, y to the left.
  int GetVehicleCoorFreeSpace(const PointENU_t& point, double heading,
                              std::vector<std::vector<cv::Point2f>>* contours, std::vector<cv::Vec4i>* hierarchy);

  // ---- bulk reading ------------------------------------------------------------
  /// Runs `read` on the map engine while holding the map's mutex, so that a
  /// reader of many elements takes the mutex once; `read` must not call back
  /// into the map. For the library's own bulk readers (the lane graph build):
  /// the engine's type is internal to it.
  void ReadEngine(const std::function<void(const HDMapImpl&)>& read);

 // ---- routing ---------------------------------------------------------------------------
  // Routing operations do not take the map's mutex: they read the map of the
  // process-wide instance (HDMapUtil::GetInstance()) one locked query at a
  // time (the graph build also in one ReadEngine pass), whichever map they are
  // called on. Route requests (FindRoute,
  // FindRoadRoute, LoadRoute) on one map may run at once, each with its own
  // blacklist; InitRoutingGraph waits for them and they for it.

  /// Builds the routing graph from the process-wide map as it is now; call it
  /// after loading that map and before planning. MAP_OK.
  int InitRoutingGraph();
  /// A lane-level route through the way points (longitude, latitude,
  /// height), in order; blacklist points exclude their lanes from this
  /// search. MAP_INVALID_INPUT for a null response; MAP_ROUTE_NOT_FOUND, with
  /// the response untouched, when there is no way point, one snaps to no lane
  /// (none within 50 m) or no map origin is set; MAP_ROUTE_NOT_FOUND with a
  /// new stamp and destination but the old nodes when no route exists.
  int FindRoute(const std::vector<PointLLH_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                bool allow_uturn, const std::vector<PointLLH_t>& black_list);
  /// The same with way points and blacklist in map coordinates.
  int FindRoute(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                bool allow_uturn, const std::vector<PointENU_t>& black_list);
  /// The road ids along the route (no U-turns), consecutive repeats
  /// collapsed; a road change through a junction shows as an empty id. The
  /// output is replaced on success only.
  int FindRoadRoute(const std::vector<PointLLH_t>& way_points, std::vector<std::string>* road_ids, bool park_at_end);
  /// Reads a route file written by SaveRoute and rebuilds the route from its
  /// lanes (or, when a lane is unknown, from its points), planning through
  /// them again with `replan`; without it each lane must be joined to the
  /// next by a lane link or a lane change within one section.
  /// MAP_INVALID_INPUT for a null route; MAP_ROUTE_NOT_FOUND when the file
  /// cannot be read, is malformed or yields no route (the nodes are then
  /// empty, stamp and destination unchanged).
  int LoadRoute(const std::string& path, routing::RoutingResponse* route, bool replan, bool allow_uturn);
  /// Writes the route's lanes to a CSV file: `path` itself when it contains
  /// ".csv", else <path>/base_route_<time of the route's stamp>.csv. The file
  /// appears whole or not at all. MAP_OK; MAP_ROUTE_FILE_NOT_WRITABLE when it
  /// cannot be written; MAP_ROUTE_NOT_FOUND when a lane has no centre-line
  /// points, an id holds ',' or a line break, or no map origin is set.
  int SaveRoute(const std::string& path, const routing::RoutingResponse& route);
  /// The route as a geodetic polyline (every 20th centre-line vertex) from the
  /// vertex nearest to `start` up to before the vertex nearest to `end`; the
  /// output is replaced. MAP_INVALID_INPUT for a null output;
  /// MAP_ROUTE_NOT_FOUND for an empty route, a connection without lane link,
  /// no map origin, or fewer than 5 vertices (which stay in the output).
  int ToNavigationLine(const std::vector<routing::RoutingNode>& nodes, const PointLLH_t& start,
                       const PointLLH_t& end, std::vector<PointLLH_t>* output);
  /// The element of `route` that the position belongs to, searching forward
  /// from the element found by the previous call on the same route (a new
  /// route starts at 0). Always below the route's element count, 0 for an
  /// empty route.
  std::uint64_t FindIndexInRoutingResponse(const PointENU_t& position, const routing::RoutingResponse& route);

 private:
  std::mutex mutex_;
  std::unique_ptr<HDMapImpl> map_impl_;
  std::unique_ptr<RoutingImpl> routing_impl_;  // destroyed before the map engine
};

/// The process-wide map, through which routing reads the map. Constructed on
/// first use (thread-safely), destroyed at process exit.
class HDMapUtil {
 public:
  static HDMap& GetInstance();
};

}  // namespace hdm
}  // namespace orvanta
