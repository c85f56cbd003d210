#include "roadnet/hdmap.h"

#include <utility>

#include "hdmap_impl.h"
#include "routing/routing_impl.h"

// Every map operation holds the mutex for the whole forwarded call; the engine
// has no lock of its own and never calls back into the facade.

namespace orvanta {
namespace hdm {

HDMap::HDMap() : map_impl_(std::make_unique<HDMapImpl>()), routing_impl_(std::make_unique<RoutingImpl>()) {}

HDMap::~HDMap() = default;

int HDMap::LoadMap(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->LoadMap(path);
}

int HDMap::LoadMap(const HDMapData& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->LoadMap(data);
}

int HDMap::LoadMap(HDMapData&& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->LoadMap(std::move(data));
}

int HDMap::LoadMapOrigin(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->LoadMapOrigin(path);
}

int HDMap::Init(const HDMapParam& param) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Init(param);
}

HDMapParam HDMap::GetParam() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetParam();
}

Header HDMap::GetHeader() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetHeader();
}

bool HDMap::IsRightHandDrive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->IsRightHandDrive();
}

void HDMap::ReadEngine(const std::function<void(const HDMapImpl&)>& read) {
  std::lock_guard<std::mutex> lock(mutex_);
  read(*map_impl_);
}

int HDMap::GetAllSection(SectionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllSection(output);
}

int HDMap::GetAllLane(LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllLane(output);
}

int HDMap::GetAllJunction(JunctionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllJunction(output);
}

int HDMap::GetAllRoad(RoadList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllRoad(output);
}

int HDMap::GetAllLaneLink(LaneLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllLaneLink(output);
}

int HDMap::GetAllSectionLink(SectionLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllSectionLink(output);
}

int HDMap::GetAllRoadLink(RoadLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllRoadLink(output);
}

int HDMap::GetAllGroupTrafficLight(GroupTrafficLightList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllGroupTrafficLight(output);
}

int HDMap::GetAllLine(LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllLine(output);
}

int HDMap::GetAllGuideSign(std::vector<GuideSignPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllGuideSign(output);
}

int HDMap::GetAllTrafficLight(std::vector<TrafficLightPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllTrafficLight(output);
}

int HDMap::GetAllObstacle(std::vector<ObstaclePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllObstacle(output);
}

int HDMap::GetAllStopLine(std::vector<StopLinePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllStopLine(output);
}

int HDMap::GetAllRoadMarker(std::vector<RoadMarkerPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllRoadMarker(output);
}

int HDMap::GetAllCrosswalk(std::vector<CrosswalkPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllCrosswalk(output);
}

int HDMap::GetAllParkArea(std::vector<ParkAreaPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllParkArea(output);
}

int HDMap::GetAllSidewalk(std::vector<SidewalkPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllSidewalk(output);
}

int HDMap::GetAllPole(std::vector<PolePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetAllPole(output);
}

LanePtr HDMap::GetLaneById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneById(id);
}

SectionPtr HDMap::GetSectionById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSectionById(id);
}

RoadPtr HDMap::GetRoadById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRoadById(id);
}

JunctionPtr HDMap::GetJunctionById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetJunctionById(id);
}

LaneLinkPtr HDMap::GetLaneLinkById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinkById(id);
}

SectionLinkPtr HDMap::GetSectionLinkById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSectionLinkById(id);
}

RoadLinkPtr HDMap::GetRoadLinkById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRoadLinkById(id);
}

GroupTrafficLightPtr HDMap::GetGroupTrafficLightById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetGroupTrafficLightById(id);
}

LinePtr HDMap::GetLineById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLineById(id);
}

GuideSignPtr HDMap::GetGuideSignById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetGuideSignById(id);
}

TrafficLightPtr HDMap::GetTrafficLightById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetTrafficLightById(id);
}

ObstaclePtr HDMap::GetObstacleById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetObstacleById(id);
}

StopLinePtr HDMap::GetStopLineById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetStopLineById(id);
}

RoadMarkerPtr HDMap::GetRoadMarkerById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRoadMarkerById(id);
}

CrosswalkPtr HDMap::GetCrosswalkById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCrosswalkById(id);
}

ParkAreaPtr HDMap::GetParkAreaById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetParkAreaById(id);
}

SidewalkPtr HDMap::GetSideWalkById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSideWalkById(id);
}

PolePtr HDMap::GetPoleById(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPoleById(id);
}

int HDMap::GetSuccessorLinks(const LanePtr& lane, LaneLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(lane, output);
}

int HDMap::GetSuccessorLinks(const SectionPtr& section, SectionLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(section, output);
}

int HDMap::GetSuccessorLinks(const RoadPtr& road, RoadLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(road, output);
}

int HDMap::GetPredecessorLinks(const LanePtr& lane, LaneLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(lane, output);
}

int HDMap::GetPredecessorLinks(const SectionPtr& section, SectionLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(section, output);
}

int HDMap::GetPredecessorLinks(const RoadPtr& road, RoadLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(road, output);
}

int HDMap::GetSuccessors(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(lane, output);
}

int HDMap::GetSuccessors(const SectionPtr& section, SectionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(section, output);
}

int HDMap::GetSuccessors(const RoadPtr& road, RoadList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessors(road, output);
}

int HDMap::GetPredecessors(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(lane, output);
}

int HDMap::GetPredecessors(const SectionPtr& section, SectionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(section, output);
}

int HDMap::GetPredecessors(const RoadPtr& road, RoadList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessors(road, output);
}

LanePtr HDMap::GetSuccessor(const LaneLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessor(link);
}

SectionPtr HDMap::GetSuccessor(const SectionLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessor(link);
}

RoadPtr HDMap::GetSuccessor(const RoadLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSuccessor(link);
}

LanePtr HDMap::GetPredecessor(const LaneLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessor(link);
}

SectionPtr HDMap::GetPredecessor(const SectionLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessor(link);
}

RoadPtr HDMap::GetPredecessor(const RoadLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetPredecessor(link);
}

LanePtr HDMap::GetLeftNeighborLane(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLeftNeighborLane(lane);
}

LanePtr HDMap::GetRightNeighborLane(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRightNeighborLane(lane);
}

LaneLinkPtr HDMap::GetLaneLinkBetweenLanes(const LanePtr& from, const LanePtr& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinkBetweenLanes(from, to);
}

SectionLinkPtr HDMap::GetSectionLinkBetweenSections(const SectionPtr& from, const SectionPtr& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetSectionLinkBetweenSections(from, to);
}

RoadLinkPtr HDMap::GetRoadLinkBetweenRoads(const RoadPtr& from, const RoadPtr& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRoadLinkBetweenRoads(from, to);
}

int HDMap::GetLaneLinkOfJunction(const JunctionPtr& junction, LaneLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinkOfJunction(junction, output);
}

bool HDMap::IsIntoWaiting(const LaneLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->IsIntoWaiting(link);
}

int HDMap::GetRoadsBySections(const SectionList& sections, RoadList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRoadsBySections(sections, output);
}

int HDMap::GetLanesBySections(const SectionList& sections, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLanesBySections(sections, output);
}

int HDMap::GetLanesBySection(const SectionPtr& section, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLanesBySection(section, output);
}

int HDMap::GetLaneLinkByLanes(const LaneList& lanes, LaneLinkList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinkByLanes(lanes, output);
}

std::uint64_t HDMap::GetStraightLaneRankOfSection(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetStraightLaneRankOfSection(lane);
}

std::uint64_t HDMap::GetDrivableLaneRankOfSection(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetDrivableLaneRankOfSection(lane);
}

int HDMap::GetStraightLanesOfSection(const SectionPtr& section, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetStraightLanesOfSection(section, output);
}

int HDMap::GetDrivableLanesOfSection(const SectionPtr& section, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetDrivableLanesOfSection(section, output);
}

int HDMap::GetRangeSections(const PointENU_t& point, double radius, SectionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeSections(point, radius, output);
}

int HDMap::GetRangeJunctions(const PointENU_t& point, double radius, JunctionList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeJunctions(point, radius, output);
}

int HDMap::GetRangeLanes(const PointENU_t& point, double radius, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeLanes(point, radius, output);
}

int HDMap::GetRangeTrafficLights(const PointENU_t& point, double radius, std::vector<TrafficLightPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeTrafficLights(point, radius, output);
}

int HDMap::GetRangeStopLines(const PointENU_t& point, double radius, std::vector<StopLinePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeStopLines(point, radius, output);
}

int HDMap::GetRangeSidewalks(const PointENU_t& point, double radius, std::vector<SidewalkPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeSidewalks(point, radius, output);
}

int HDMap::GetRangePoles(const PointENU_t& point, double radius, std::vector<PolePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangePoles(point, radius, output);
}

int HDMap::GetRangeRoadMarkers(const PointENU_t& point, double radius, std::vector<RoadMarkerPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeRoadMarkers(point, radius, output);
}

int HDMap::GetRangeCrosswalks(const PointENU_t& point, double radius, std::vector<CrosswalkPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeCrosswalks(point, radius, output);
}

int HDMap::GetRangeParkAreas(const PointENU_t& point, double radius, std::vector<ParkAreaPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeParkAreas(point, radius, output);
}

int HDMap::GetRangeGuideSigns(const PointENU_t& point, double radius, std::vector<GuideSignPtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeGuideSigns(point, radius, output);
}

int HDMap::GetRangeObstacles(const PointENU_t& point, double radius, std::vector<ObstaclePtr>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeObstacles(point, radius, output);
}

JunctionPtr HDMap::GetCurrentJunction(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentJunction(point);
}

JunctionPtr HDMap::GetNearestJunction(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetNearestJunction(point);
}

SectionPtr HDMap::GetCurrentSection(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentSection(point);
}

SectionPtr HDMap::GetNearestSection(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetNearestSection(point);
}

RoadPtr HDMap::GetCurrentRoad(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentRoad(point);
}

RoadPtr HDMap::GetNearestRoad(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetNearestRoad(point);
}

CrosswalkPtr HDMap::GetCurrentCrosswalk(const PointENU_t& point) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentCrosswalk(point);
}

LanePtr HDMap::GetCurrentLane(const PointENU_t& point, SectionPtr hint) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentLane(point, std::move(hint));
}

LanePtr HDMap::GetNearestLane(const PointENU_t& point, SectionPtr hint) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetNearestLane(point, std::move(hint));
}

JunctionPtr HDMap::GetForwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetForwardNearestJunction(point, heading, lane);
}

JunctionPtr HDMap::GetBackwardNearestJunction(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetBackwardNearestJunction(point, heading, lane);
}

int HDMap::GetLeftLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLeftLaneLineGeo(lane, output);
}

int HDMap::GetRightLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRightLaneLineGeo(lane, output);
}

int HDMap::GetCenterLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCenterLaneLineGeo(lane, output);
}

int HDMap::GetCenterPoint(const SectionPtr& section, PointENU_t* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCenterPoint(section, output);
}

int HDMap::GetCenterPoint(const LanePtr& lane, PointENU_t* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCenterPoint(lane, output);
}

int HDMap::GetCenterPoint(const JunctionPtr& junction, PointENU_t* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCenterPoint(junction, output);
}

int HDMap::GetGoStraightLanes(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetGoStraightLanes(lane, output);
}

int HDMap::GetTurnLeftLanes(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetTurnLeftLanes(lane, output);
}

int HDMap::GetTurnRightLanes(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetTurnRightLanes(lane, output);
}

int HDMap::GetTurnLeftAroundLanes(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetTurnLeftAroundLanes(lane, output);
}

int HDMap::GetTurnRightAroundLanes(const LanePtr& lane, LaneList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetTurnRightAroundLanes(lane, output);
}

LinePtr HDMap::GetLeftLaneLine(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLeftLaneLine(lane);
}

LinePtr HDMap::GetRightLaneLine(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRightLaneLine(lane);
}

LinePtr HDMap::GetCenterLaneLine(const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCenterLaneLine(lane);
}

LinePtr HDMap::GetLeftSectionBound(const SectionPtr& section) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLeftSectionBound(section);
}

LinePtr HDMap::GetRightSectionBound(const SectionPtr& section) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRightSectionBound(section);
}

int HDMap::GetLaneLinesBySections(const SectionList& sections, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinesBySections(sections, output);
}

int HDMap::GetLinesBySections(const SectionList& sections, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetLaneLinesBySections(sections, output);
}

int HDMap::GetRangeLines(const PointENU_t& point, double radius, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeLines(point, radius, output);
}

bool HDMap::IsAlongTheLane(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->IsAlongTheLane(point, heading, lane);
}

double HDMap::GetCurrentLaneWidth(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetCurrentLaneWidth(point, std::move(lane));
}

double HDMap::Dis2LeftLaneLine(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2LeftLaneLine(point, std::move(lane));
}

double HDMap::Dis2RightLaneLine(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2RightLaneLine(point, std::move(lane));
}

double HDMap::Dis2LaneEnd(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2LaneEnd(point, std::move(lane));
}

double HDMap::Dis2LaneBegin(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2LaneBegin(point, std::move(lane));
}

double HDMap::Dis2RoadEnd(const PointENU_t& point, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2RoadEnd(point, lane);
}

double HDMap::Dis2RoadBegin(const PointENU_t& point, LanePtr lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2RoadBegin(point, std::move(lane));
}

double HDMap::Dis2ForwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2ForwardJunction(point, heading, lane);
}

double HDMap::Dis2BackwardJunction(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2BackwardJunction(point, heading, lane);
}

int HDMap::GetForwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetForwardSectionIds(point, output, lane);
}

int HDMap::GetBackwardSectionIds(const PointENU_t& point, std::vector<std::string>* output, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetBackwardSectionIds(point, output, lane);
}

int HDMap::QueryNearestRefLines(const PointENU_t& point, double heading, LaneLinkList* output,
                                JunctionPtr junction, double max_heading_gap, double max_distance,
                                std::size_t max_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->QueryNearestRefLines(point, heading, std::move(junction), max_heading_gap, max_distance, max_count,
                                         output);
}

StopLinePtr HDMap::GetForwardNearestStopLine(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetForwardNearestStopLine(point, heading, lane);
}

double HDMap::Dis2ForwardStopLine(const PointENU_t& point, double heading, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->Dis2ForwardStopLine(point, heading, lane);
}

LinePtr HDMap::GetRefLine(const LaneLinkPtr& link) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRefLine(link);
}

int HDMap::GetRefLinesByLaneLinks(const LaneLinkList& links, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRefLinesByLaneLinks(links, output);
}

int HDMap::GetRefLinesByPredecessor(const LanePtr& lane, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRefLinesByPredecessor(lane, output);
}

int HDMap::GetRefLinesBySuccessor(const LanePtr& lane, LineList* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRefLinesBySuccessor(lane, output);
}

int HDMap::GetForwardGroupTrafficLights(const PointENU_t& point, GroupTrafficLightList* output, const LanePtr& lane) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetForwardGroupTrafficLights(point, output, lane);
}

int HDMap::GetRangeHDMapData(const PointENU_t& point, double radius, HDMapData* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeHDMapData(point, output, radius);
}

int HDMap::GetRangeHDMapData(const PointENU_t& point, HDMapData* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetRangeHDMapData(point, output, -1.0);
}

int HDMap::ComputeFreeSpace(const PointENU_t& point, double heading) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->ComputeFreeSpace(point, heading);
}

int HDMap::GetFreeSpace(std::vector<std::vector<cv::Point2f>>* contours, std::vector<cv::Vec4i>* hierarchy) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetFreeSpace(contours, hierarchy);
}

int HDMap::GetVehicleCoorFreeSpace(const PointENU_t& point, double heading,
                                   std::vector<std::vector<cv::Point2f>>* contours,
                                   std::vector<cv::Vec4i>* hierarchy) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_impl_->GetVehicleCoorFreeSpace(point, heading, contours, hierarchy);
}

// ---- routing: forwarded without the mutex ----------------------------------------------

int HDMap::InitRoutingGraph() { return routing_impl_->Init(); }

int HDMap::FindRoute(const std::vector<PointLLH_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                     bool allow_uturn, const std::vector<PointLLH_t>& black_list) {
  return routing_impl_->FindRoute(way_points, response, park_at_end, allow_uturn, black_list);
}

int HDMap::FindRoute(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                     bool allow_uturn, const std::vector<PointENU_t>& black_list) {
  return routing_impl_->FindRoute(way_points, response, park_at_end, allow_uturn, black_list);
}

int HDMap::FindRoadRoute(const std::vector<PointLLH_t>& way_points, std::vector<std::string>* road_ids,
                         bool park_at_end) {
  return routing_impl_->FindRoadRoute(way_points, road_ids, park_at_end);
}

int HDMap::LoadRoute(const std::string& path, routing::RoutingResponse* route, bool replan, bool allow_uturn) {
  return routing_impl_->LoadRoute(path, route, replan, allow_uturn);
}

int HDMap::SaveRoute(const std::string& path, const routing::RoutingResponse& route) {
  return routing_impl_->SaveRoute(path, route);
}

int HDMap::ToNavigationLine(const std::vector<routing::RoutingNode>& nodes, const PointLLH_t& start,
                            const PointLLH_t& end, std::vector<PointLLH_t>* output) {
  return routing_impl_->ToNavigationLine(nodes, start, end, output);
}

std::uint64_t HDMap::FindIndexInRoutingResponse(const PointENU_t& position, const routing::RoutingResponse& route) {
  return routing_impl_->FindIndexInRoutingResponse(position, route);
}

HDMap& HDMapUtil::GetInstance() {
  static HDMap hdmap_;
  return hdmap_;
}

}  // namespace hdm
}  // namespace orvanta
