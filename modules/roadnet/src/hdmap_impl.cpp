#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include "hdmap_impl.h"

#include <fstream>
#include <limits>
#include <utility>

#include "geoframe/coordinate_converter.h"
#include "groundwork/log.h"
#include "groundwork/status.h"
#include "roadnet/math_util.h"
#include "store_log.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr char kTag[] = "HDMAP";
constexpr char kFileTag[] = "MAP";

}  // namespace

HDMapImpl::HDMapImpl()
    : routing_map_(std::make_unique<RoutingMapImpl>()), semantic_map_(std::make_unique<SemanticMapImpl>()) {}

HDMapImpl::~HDMapImpl() = default;

int HDMapImpl::Init(const HDMapParam& param) {
  param_ = param;
  return MAP_OK;
}

// ---- loading ---------------------------------------------------------------------

int HDMapImpl::LoadMapDataFromFile(const std::string& path, HDMapData* out) const {
  if (out == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    ORV_ERROR(kFileTag) << "failed to open json file: " << path;
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return MAP_FILE_ERROR;
  }
  try {
    cereal::JSONInputArchive archive(in);
    archive(*out);
  } catch (const std::exception& e) {
    ORV_ERROR(kFileTag) << "Cereal-based reader failed due to: " << e.what();
    return MAP_FILE_ERROR;
  }
  ORV_INFO(kTag) << "load map file " << path << " success";
  return MAP_OK;
}

int HDMapImpl::LoadMap(const std::string& path) {
  HDMapData data;
  const int status = LoadMapDataFromFile(path, &data);
  if (status != MAP_OK) return status;
  return LoadMap(std::move(data));
}

int HDMapImpl::LoadMap(const HDMapData& data) {
  HDMapData copy = data;
  return LoadMap(std::move(copy));
}

int HDMapImpl::LoadMap(HDMapData&& data) {
  // Both stores are built aside and put in place together with the header only
  // when both loads succeeded: a failure leaves the previous map whole, and a
  // routing store never meets the lines of another map.
  auto semantic = std::make_unique<SemanticMapImpl>();
  if (semantic->LoadSemanticMap(std::move(data.semantic_map_data)) != MAP_OK) {
    ORV_ERROR(kTag) << "load semantic map failed";
    return MAP_MISSING_ELEMENT;
  }
  auto routing = std::make_unique<RoutingMapImpl>();
  if (routing->LoadRoutingMap(std::move(data.routing_map_data), semantic->GetLineTable()) != MAP_OK) {
    ORV_ERROR(kTag) << "load routing map failed";
    return MAP_MISSING_ELEMENT;
  }
  // The converter is shared by the process; it is set only when the origin
  // moves (a first map at 0, 0, 0 therefore leaves it without an origin).
  const bool origin_moved = !Equal(data.header.origin, header_.origin);
  semantic_map_.swap(semantic);
  routing_map_.swap(routing);
  header_ = std::move(data.header);
  if (origin_moved) CoordinateConverter::GetInstance().SetOrigin(header_.origin);
  return MAP_OK;
}

int HDMapImpl::LoadMapOrigin(const std::string& path) {
  HDMapData data;
  const int status = LoadMapDataFromFile(path, &data);
  if (status == MAP_OK) CoordinateConverter::GetInstance().SetOrigin(data.header.origin);
  return status;
}

// ---- position queries ------------------------------------------------------------

SectionPtr HDMapImpl::GetCurrentSection(const PointENU_t& point) const {
  SectionPtr section;
  routing_map_->GetCurrentSection(point, &section);
  return section;
}

SectionPtr HDMapImpl::GetNearestSection(const PointENU_t& point) const {
  SectionPtr section;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestSection(point, &section, &distance);
  return section;
}

JunctionPtr HDMapImpl::GetCurrentJunction(const PointENU_t& point) const {
  JunctionPtr junction;
  routing_map_->GetCurrentJunction(point, &junction);
  return junction;
}

JunctionPtr HDMapImpl::GetNearestJunction(const PointENU_t& point) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestJunction(point, &junction, &distance);
  return junction;
}

RoadPtr HDMapImpl::GetCurrentRoad(const PointENU_t& point) const {
  RoadPtr road;
  routing_map_->GetCurrentRoad(point, &road);
  return road;
}

RoadPtr HDMapImpl::GetNearestRoad(const PointENU_t& point) const {
  RoadPtr road;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetNearestRoad(point, &road, &distance);
  return road;
}

LanePtr HDMapImpl::GetCurrentLane(const PointENU_t& point, SectionPtr hint) const {
  LanePtr lane;
  routing_map_->GetCurrentLane(point, &lane, std::move(hint));
  return lane;
}

LanePtr HDMapImpl::GetNearestLane(const PointENU_t& point, SectionPtr hint) const {
  LanePtr lane;
  routing_map_->GetNearestLane(point, &lane, std::move(hint));
  return lane;
}

JunctionPtr HDMapImpl::GetForwardNearestJunction(const PointENU_t& point, double heading,
                                                 const LanePtr& lane) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetForwardNearestJunction(point, heading, &junction, &distance, lane);
  return junction;
}

JunctionPtr HDMapImpl::GetBackwardNearestJunction(const PointENU_t& point, double heading,
                                                  const LanePtr& lane) const {
  JunctionPtr junction;
  double distance = std::numeric_limits<double>::max();
  routing_map_->GetBackwardNearestJunction(point, heading, &junction, &distance, lane);
  return junction;
}

// ---- lane geometry -----------------------------------------------------------------

int HDMapImpl::LaneLineGeo(const LanePtr& lane, LaneLineSide side, std::vector<PointENU_t>* output) const {
  if (output == nullptr || !lane) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const std::string& id = side == LaneLineSide::kLeft    ? lane->GetLeftLineId()
                          : side == LaneLineSide::kRight ? lane->GetRightLineId()
                                                         : lane->GetCenterLineId();
  const auto line = semantic_map_->GetLineById(id);
  if (!line) {
    ORV_ERROR(kTag) << "can't find" << id;
    return MAP_MISSING_ELEMENT;
  }
  *output = line->GetGeometry();
  return MAP_OK;
}

int HDMapImpl::GetLeftLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kLeft, output);
}

int HDMapImpl::GetRightLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kRight, output);
}

int HDMapImpl::GetCenterLaneLineGeo(const LanePtr& lane, std::vector<PointENU_t>* output) const {
  return LaneLineGeo(lane, LaneLineSide::kCenter, output);
}

int HDMapImpl::GetCenterPoint(const LanePtr& lane, PointENU_t* output) const {
  if (output == nullptr) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  // No lane, no centre line or a line without points: nothing to take.
  std::vector<PointENU_t> points;
  LaneLineGeo(lane, LaneLineSide::kCenter, &points);
  if (points.empty()) return MAP_MISSING_ELEMENT;
  *output = points[points.size() / 2];
  return MAP_OK;
}

int HDMapImpl::GetCenterPoint(const SectionPtr& section, PointENU_t* output) const {
  if (output == nullptr || !section) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  LaneList lanes;
  routing_map_->GetLanesBySection(section, &lanes);  // a missing lane shortens the list
  if (lanes.empty()) return MAP_MISSING_ELEMENT;
  return GetCenterPoint(lanes[lanes.size() / 2], output);
}

int HDMapImpl::GetCenterPoint(const JunctionPtr& junction, PointENU_t* output) const {
  if (output == nullptr || !junction) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  const Vec2d& centroid = junction->GetPoly2d().centroid();
  *output = PointENU_t{centroid.x(), centroid.y(), 0.0};
  return MAP_OK;
}

// ---- turn lanes ----------------------------------------------------------------------

int HDMapImpl::TurnLanes(const LanePtr& lane, TurnLink turn, LaneList* output) const {
  if (output == nullptr || !lane) {
    HDMAP_LOG_NULL_POINTER();
    return MAP_INVALID_INPUT;
  }
  LaneLinkList links;
  routing_map_->GetSuccessors(lane, &links);
  output->clear();
  for (const auto& link : links) {
    if (link->GetFromLaneId() != lane->GetId() || link->GetTurnLink() != turn) continue;
    auto to = routing_map_->GetLaneById(link->GetToLaneId());
    if (to) {
      output->push_back(std::move(to));
    } else {
      ORV_FILE_DEBUG(kTag) << "can't find " << link->GetToLaneId();
    }
  }
  return MAP_OK;
}

int HDMapImpl::GetGoStraightLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_STRAIGHT, output);
}

int HDMapImpl::GetTurnLeftLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_LEFT, output);
}

int HDMapImpl::GetTurnRightLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_RIGHT, output);
}

int HDMapImpl::GetTurnLeftAroundLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_LEFT_AROUND, output);
}

int HDMapImpl::GetTurnRightAroundLanes(const LanePtr& lane, LaneList* output) const {
  return TurnLanes(lane, TURN_LINK_RIGHT_AROUND, output);
}

}  // namespace hdm
}  // namespace orvanta
