// The semantic-map store: lines and the nine kinds of road objects of one
// loaded map, in id tables, with one box KD-tree index per object kind.
//
// Threads: no lock. Loading and Reset write in place and must not overlap with
// each other or with queries (the map facade serialises every call).
//
// Status codes (roadnet/map_status.h): MAP_OK done, MAP_INVALID_INPUT null
// output, MAP_NOT_INITIALIZED no map loaded.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "box_kdtree.h"
#include "roadnet/map_data.h"
#include "roadnet/map_elements.h"
#include "roadnet/map_status.h"
#include "roadnet/semantic_map/line.h"
#include "roadnet/semantic_map/road_objects.h"
#include "routing_map/routing_map_impl.h"

namespace orvanta {
namespace hdm {

class SemanticMapImpl {
 public:
  SemanticMapImpl();
  ~SemanticMapImpl();
  SemanticMapImpl(const SemanticMapImpl&) = delete;
  SemanticMapImpl& operator=(const SemanticMapImpl&) = delete;

  /// Builds every line and object of `data` and the nine indexes, then puts
  /// them in place of the previous map. Always MAP_OK.
  int LoadSemanticMap(SemanticMapData&& data);
  int LoadSemanticMap(const SemanticMapData& data);
  /// Empties every table and drops every index.
  void Reset();

  const LineTable& GetLineTable() const { return lines_; }

  LinePtr GetLineById(const std::string& id) const;
  GuideSignPtr GetGuideSignById(const std::string& id) const;
  CrosswalkPtr GetCrosswalkById(const std::string& id) const;
  TrafficLightPtr GetTrafficLightById(const std::string& id) const;
  ObstaclePtr GetObstacleById(const std::string& id) const;
  SidewalkPtr GetSideWalkById(const std::string& id) const;
  StopLinePtr GetStopLineById(const std::string& id) const;
  PolePtr GetPoleById(const std::string& id) const;
  RoadMarkerPtr GetRoadMarkerById(const std::string& id) const;
  ParkAreaPtr GetParkAreaById(const std::string& id) const;

  /// Elements whose shape lies within `radius` of the point (x, y), in index
  /// order; the output is emptied first. MAP_INVALID_INPUT null output,
  /// MAP_NOT_INITIALIZED never loaded.
  int GetRangeGuideSigns(const PointENU_t& point, double radius, std::vector<GuideSignPtr>* output) const;
  int GetRangeCrosswalks(const PointENU_t& point, double radius, std::vector<CrosswalkPtr>* output) const;
  int GetRangeTrafficLights(const PointENU_t& point, double radius, std::vector<TrafficLightPtr>* output) const;
  int GetRangeObstacles(const PointENU_t& point, double radius, std::vector<ObstaclePtr>* output) const;
  int GetRangeSidewalks(const PointENU_t& point, double radius, std::vector<SidewalkPtr>* output) const;
  int GetRangeStopLines(const PointENU_t& point, double radius, std::vector<StopLinePtr>* output) const;
  int GetRangePoles(const PointENU_t& point, double radius, std::vector<PolePtr>* output) const;
  int GetRangeRoadMarkers(const PointENU_t& point, double radius, std::vector<RoadMarkerPtr>* output) const;
  int GetRangeParkAreas(const PointENU_t& point, double radius, std::vector<ParkAreaPtr>* output) const;

  /// The crosswalk that contains the point (or has it on its boundary).
  CrosswalkPtr GetCurrentCrosswalk(const PointENU_t& point) const;

  /// Append every element of the kind; MAP_INVALID_INPUT for a null output.
  int GetAllLine(std::vector<LinePtr>* output) const;
  int GetAllGuideSign(std::vector<GuideSignPtr>* output) const;
  int GetAllCrosswalk(std::vector<CrosswalkPtr>* output) const;
  int GetAllTrafficLight(std::vector<TrafficLightPtr>* output) const;
  int GetAllObstacle(std::vector<ObstaclePtr>* output) const;
  int GetAllSidewalk(std::vector<SidewalkPtr>* output) const;
  int GetAllStopLine(std::vector<StopLinePtr>* output) const;
  int GetAllPole(std::vector<PolePtr>* output) const;
  int GetAllRoadMarker(std::vector<RoadMarkerPtr>* output) const;
  int GetAllParkArea(std::vector<ParkAreaPtr>* output) const;

  void BuildGuideSignKDTree();
  void BuildCrosswalkKDTree();
  void BuildTrafficLightKDTree();
  void BuildObstacleKDTree();
  void BuildSideWalkKDTree();
  void BuildStopLineKDTree();
  void BuildPoleKDTree();
  void BuildRoadMarkerKDTree();
  void BuildParkAreaKDTree();

 private:
  template <class T>
  using Table = std::unordered_map<std::string, std::shared_ptr<T>>;
  template <class T>
  using Index = std::unique_ptr<BoxKDTreeIndex<T>>;

  LineTable lines_;
  Table<GuideSign> guide_signs_;
  Table<Crosswalk> crosswalks_;
  Table<TrafficLight> traffic_lights_;
  Table<Obstacle> obstacles_;
  Table<Sidewalk> sidewalks_;
  Table<StopLine> stop_lines_;
  Table<Pole> poles_;
  Table<RoadMarker> road_markers_;
  Table<ParkArea> park_areas_;
  Index<Crosswalk> crosswalk_index_;
  Index<GuideSign> guide_sign_index_;
  Index<TrafficLight> traffic_light_index_;
  Index<Obstacle> obstacle_index_;
  Index<Sidewalk> sidewalk_index_;
  Index<StopLine> stop_line_index_;
  Index<Pole> pole_index_;
  Index<RoadMarker> road_marker_index_;
  Index<ParkArea> park_area_index_;
};

}  // namespace hdm
}  // namespace orvanta
