#include "semantic_map/semantic_map_impl.h"

#include <limits>
#include <utility>

#include "groundwork/log.h"
#include "store_log.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "HDMAP";
const BoxKDTreeParams kObjectTreeParams{-1, 1, 5.0};

template <class T, class Record>
std::unordered_map<std::string, std::shared_ptr<T>> BuildTable(std::vector<Record>& records) {
  std::unordered_map<std::string, std::shared_ptr<T>> table;
  table.reserve(records.size());
  for (auto& record : records) {
    auto element = std::make_shared<T>(std::move(record));
    table[element->GetId()] = std::move(element);  // the later record of an id wins
  }
  return table;
}

template <class T>
std::unique_ptr<BoxKDTreeIndex<T>> BuildIndex(const std::unordered_map<std::string, std::shared_ptr<T>>& table) {
  std::vector<std::shared_ptr<const T>> objects;
  objects.reserve(table.size());
  for (const auto& entry : table) objects.push_back(entry.second);
  return std::make_unique<BoxKDTreeIndex<T>>(std::move(objects), kObjectTreeParams);
}

template <class T>
std::shared_ptr<const T> Find(const std::unordered_map<std::string, std::shared_ptr<T>>& table,
                              const std::string& id) {
  const auto it = table.find(id);
  if (it == table.end()) return nullptr;
  return it->second;
}


template <class T>
int All(const std::unordered_map<std::string, std::shared_ptr<T>>& table,
        std::vector<std::shared_ptr<const T>>* output) {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  output->reserve(output->size() + table.size());
  for (const auto& entry : table) output->push_back(entry.second);
  return MAP_OK;
}

}  // namespace

SemanticMapImpl::SemanticMapImpl() = default;
SemanticMapImpl::~SemanticMapImpl() = default;

int SemanticMapImpl::LoadSemanticMap(SemanticMapData&& data) {
  // Every element is built from the new records (none is carried over from an
  // earlier map), and the tables are replaced together.
  auto lines = BuildTable<Line>(data.lines);
  auto traffic_lights = BuildTable<TrafficLight>(data.traffic_lights);
  auto obstacles = BuildTable<Obstacle>(data.obstacles);
  auto sidewalks = BuildTable<Sidewalk>(data.sidewalks);
  auto stop_lines = BuildTable<StopLine>(data.stop_lines);
  auto poles = BuildTable<Pole>(data.poles);
  auto road_markers = BuildTable<RoadMarker>(data.road_markers);
  auto crosswalks = BuildTable<Crosswalk>(data.crosswalks);
  auto park_areas = BuildTable<ParkArea>(data.park_areas);
  auto guide_signs = BuildTable<GuideSign>(data.guide_signs);
  // Nothing below can throw: the tables change together.
  lines_ = std::move(lines);
  traffic_lights_ = std::move(traffic_lights);
  obstacles_ = std::move(obstacles);
  sidewalks_ = std::move(sidewalks);
  stop_lines_ = std::move(stop_lines);
  poles_ = std::move(poles);
  road_markers_ = std::move(road_markers);
  crosswalks_ = std::move(crosswalks);
  park_areas_ = std::move(park_areas);
  guide_signs_ = std::move(guide_signs);

  BuildCrosswalkKDTree();
  BuildGuideSignKDTree();
  BuildTrafficLightKDTree();
  BuildObstacleKDTree();
  BuildSideWalkKDTree();
  BuildStopLineKDTree();
  BuildPoleKDTree();
  BuildRoadMarkerKDTree();
  BuildParkAreaKDTree();
  return MAP_OK;
}

int SemanticMapImpl::LoadSemanticMap(const SemanticMapData& data) {
  SemanticMapData copy = data;
  return LoadSemanticMap(std::move(copy));
}

void SemanticMapImpl::Reset() {
  lines_.clear();
  guide_signs_.clear();
  crosswalks_.clear();
  traffic_lights_.clear();
  obstacles_.clear();
  sidewalks_.clear();
  stop_lines_.clear();
  poles_.clear();
  road_markers_.clear();
  park_areas_.clear();
  crosswalk_index_.reset();
  guide_sign_index_.reset();
  traffic_light_index_.reset();
  obstacle_index_.reset();
  sidewalk_index_.reset();
  stop_line_index_.reset();
  pole_index_.reset();
  road_marker_index_.reset();
  park_area_index_.reset();
}

void SemanticMapImpl::BuildGuideSignKDTree() { guide_sign_index_ = BuildIndex(guide_signs_); }
void SemanticMapImpl::BuildCrosswalkKDTree() { crosswalk_index_ = BuildIndex(crosswalks_); }
void SemanticMapImpl::BuildTrafficLightKDTree() { traffic_light_index_ = BuildIndex(traffic_lights_); }
void SemanticMapImpl::BuildObstacleKDTree() { obstacle_index_ = BuildIndex(obstacles_); }
void SemanticMapImpl::BuildSideWalkKDTree() { sidewalk_index_ = BuildIndex(sidewalks_); }
void SemanticMapImpl::BuildStopLineKDTree() { stop_line_index_ = BuildIndex(stop_lines_); }
void SemanticMapImpl::BuildPoleKDTree() { pole_index_ = BuildIndex(poles_); }
void SemanticMapImpl::BuildRoadMarkerKDTree() { road_marker_index_ = BuildIndex(road_markers_); }
void SemanticMapImpl::BuildParkAreaKDTree() { park_area_index_ = BuildIndex(park_areas_); }

LinePtr SemanticMapImpl::GetLineById(const std::string& id) const { return Find(lines_, id); }
GuideSignPtr SemanticMapImpl::GetGuideSignById(const std::string& id) const { return Find(guide_signs_, id); }
CrosswalkPtr SemanticMapImpl::GetCrosswalkById(const std::string& id) const { return Find(crosswalks_, id); }
TrafficLightPtr SemanticMapImpl::GetTrafficLightById(const std::string& id) const {
  return Find(traffic_lights_, id);
}
ObstaclePtr SemanticMapImpl::GetObstacleById(const std::string& id) const { return Find(obstacles_, id); }
SidewalkPtr SemanticMapImpl::GetSideWalkById(const std::string& id) const { return Find(sidewalks_, id); }
StopLinePtr SemanticMapImpl::GetStopLineById(const std::string& id) const { return Find(stop_lines_, id); }
PolePtr SemanticMapImpl::GetPoleById(const std::string& id) const { return Find(poles_, id); }
RoadMarkerPtr SemanticMapImpl::GetRoadMarkerById(const std::string& id) const { return Find(road_markers_, id); }
ParkAreaPtr SemanticMapImpl::GetParkAreaById(const std::string& id) const { return Find(park_areas_, id); }

int SemanticMapImpl::GetRangeGuideSigns(const PointENU_t& point, double radius,
                                        std::vector<GuideSignPtr>* output) const {
  return RangeQuery(guide_sign_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeCrosswalks(const PointENU_t& point, double radius,
                                        std::vector<CrosswalkPtr>* output) const {
  return RangeQuery(crosswalk_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeTrafficLights(const PointENU_t& point, double radius,
                                           std::vector<TrafficLightPtr>* output) const {
  return RangeQuery(traffic_light_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeObstacles(const PointENU_t& point, double radius,
                                       std::vector<ObstaclePtr>* output) const {
  return RangeQuery(obstacle_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeSidewalks(const PointENU_t& point, double radius,
                                       std::vector<SidewalkPtr>* output) const {
  return RangeQuery(sidewalk_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeStopLines(const PointENU_t& point, double radius,
                                       std::vector<StopLinePtr>* output) const {
  return RangeQuery(stop_line_index_, point, radius, output);
}
int SemanticMapImpl::GetRangePoles(const PointENU_t& point, double radius, std::vector<PolePtr>* output) const {
  return RangeQuery(pole_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeRoadMarkers(const PointENU_t& point, double radius,
                                         std::vector<RoadMarkerPtr>* output) const {
  return RangeQuery(road_marker_index_, point, radius, output);
}
int SemanticMapImpl::GetRangeParkAreas(const PointENU_t& point, double radius,
                                       std::vector<ParkAreaPtr>* output) const {
  return RangeQuery(park_area_index_, point, radius, output);
}

CrosswalkPtr SemanticMapImpl::GetCurrentCrosswalk(const PointENU_t& point) const {
  if (!crosswalk_index_) {
    ORV_WARN(kTag) << "hdmap is not initialized";
    return nullptr;
  }
  if (!crosswalk_index_->root) {
    ORV_FILE_DEBUG(kTag) << "kdtree root is nullptr";
    return nullptr;
  }
  return crosswalk_index_->root->Holder(Vec2d(point.x, point.y));
}

int SemanticMapImpl::GetAllLine(std::vector<LinePtr>* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  for (const auto& entry : lines_) output->push_back(entry.second);
  return MAP_OK;
}
int SemanticMapImpl::GetAllGuideSign(std::vector<GuideSignPtr>* output) const { return All(guide_signs_, output); }
int SemanticMapImpl::GetAllCrosswalk(std::vector<CrosswalkPtr>* output) const { return All(crosswalks_, output); }
int SemanticMapImpl::GetAllTrafficLight(std::vector<TrafficLightPtr>* output) const {
  return All(traffic_lights_, output);
}
int SemanticMapImpl::GetAllObstacle(std::vector<ObstaclePtr>* output) const { return All(obstacles_, output); }
int SemanticMapImpl::GetAllSidewalk(std::vector<SidewalkPtr>* output) const { return All(sidewalks_, output); }
int SemanticMapImpl::GetAllStopLine(std::vector<StopLinePtr>* output) const { return All(stop_lines_, output); }
int SemanticMapImpl::GetAllPole(std::vector<PolePtr>* output) const { return All(poles_, output); }
int SemanticMapImpl::GetAllRoadMarker(std::vector<RoadMarkerPtr>* output) const { return All(road_markers_, output); }
int SemanticMapImpl::GetAllParkArea(std::vector<ParkAreaPtr>* output) const { return All(park_areas_, output); }

}  // namespace hdm
}  // namespace orvanta
