#include "routing/routing_impl.h"

#include <cfloat>
#include <sstream>
#include <string>
#include <utility>

#include "geoframe/coordinate_converter.h"
#include "groundwork/log.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"
#include "routing/route_file.h"

namespace orvanta {
namespace hdm {

namespace {

constexpr const char* kTag = "ROUTING";
/// Every how many vertices a navigation line takes one.
constexpr std::size_t kNavigationStep = 20;
/// A navigation line needs at least this many vertices.
constexpr std::size_t kMinNavigationPoints = 5;

HDMap& Map() { return HDMapUtil::GetInstance(); }

void LogStatus(int line, const char* kind, const std::string& detail) {
  LogManager::Instance()->ERROR("{}:{} {} {}", ORV_LOG_FILE, line, kind, detail);
}

/// Every kNavigationStep-th vertex, starting with the first.
void AppendSampled(const std::vector<PointENU_t>& vertices, std::vector<PointENU_t>* out) {
  for (std::size_t i = 0; i < vertices.size(); i += kNavigationStep) out->push_back(vertices[i]);
}

}  // namespace

RoutingImpl::RoutingImpl() = default;
RoutingImpl::~RoutingImpl() = default;

// ---- route files ---------------------------------------------------------------------

int RoutingImpl::SaveRoute(const std::string& path, const routing::RoutingResponse& route) {
  const std::string file_name = RouteFilePath(path, route.stamp);
  const CoordinateConverter& converter = CoordinateConverter::GetInstance();
  std::string content = std::string(kRouteFileHeader) + "\n";
  for (const routing::RoutingNode& node : route.nodes) {
    const LanePtr lane = Map().GetLaneById(node.lane_id);
    if (!lane) continue;  // connection elements and lanes the map lacks write nothing
    std::vector<PointENU_t> centre;
    Map().GetCenterLaneLineGeo(lane, &centre);
    if (centre.empty()) {
      LogStatus(__LINE__, "routing error", "center line's geometry's size need > 0");
      return MAP_ROUTE_NOT_FOUND;
    }
    RouteFileLine line{lane->GetRoadId(), lane->GetSectionId(), lane->GetId(), PointLLH_t{}};
    for (const std::string* id : {&line.road_id, &line.section_id, &line.lane_id}) {
      if (!IsWritableRouteId(*id)) {
        ORV_ERROR(kTag) << "can't save route: the id \"" << *id << "\" of lane " << lane->GetId()
                        << " holds ',' or a line break";
        return MAP_ROUTE_NOT_FOUND;
      }
    }
    if (converter.ENU2LLA(centre[centre.size() / 2], &line.point) != 0) {
      ORV_ERROR(kTag) << "can't save route: the middle point of lane " << lane->GetId() << " cannot be converted";
      return MAP_ROUTE_NOT_FOUND;
    }
    content += FormatRouteLine(line);
    content += '\n';
  }
  std::string error;
  if (!WriteFileAtomically(file_name, content, &error)) {
    LogStatus(__LINE__, "File not found", ". can't open " + file_name + " (" + error + ")");
    return MAP_ROUTE_FILE_NOT_WRITABLE;
  }
  ORV_INFO(kTag) << "save route " << file_name << " success";
  return MAP_OK;
}

// ---- navigation line and route position ---------------------------------------------

int RoutingImpl::ToNavigationLine(const std::vector<routing::RoutingNode>& nodes, const PointLLH_t& start,
                                  const PointLLH_t& end, std::vector<PointLLH_t>* output) {
  if (output == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  if (nodes.empty()) {
    ORV_ERROR(kTag) << "node_list is empty!";
    return MAP_ROUTE_NOT_FOUND;
  }
  output->clear();
  const CoordinateConverter& converter = CoordinateConverter::GetInstance();
  std::string section_id;
  for (const routing::RoutingNode& node : nodes) {
    std::vector<PointENU_t> points;
    if (node.type == routing::ROUTING_NODE_CONNECTION) {
      const LanePtr from = Map().GetLaneById(node.connection.from_lane_id);
      const LanePtr to = Map().GetLaneById(node.connection.to_lane_id);
      const LaneLinkPtr link = Map().GetLaneLinkBetweenLanes(from, to);
      if (!link) {
        ORV_ERROR(kTag) << "can't find lane link between " << node.connection.from_lane_id << " and "
                        << node.connection.to_lane_id;
        return MAP_ROUTE_NOT_FOUND;
      }
      const LinePtr ref_line = Map().GetLineById(link->GetRefLineId());
      if (ref_line) AppendSampled(ref_line->GetGeometry(), &points);
    } else if (node.type == routing::ROUTING_NODE_LANE) {
      // One centre line per section: a lane change inside a section adds nothing.
      if (node.section_id == section_id) continue;
      section_id = node.section_id;
      const LinePtr centre = Map().GetCenterLaneLine(Map().GetLaneById(node.lane_id));
      if (!centre) {
        ORV_ERROR(kTag) << "can't find center line of " << node.lane_id;
        continue;
      }
      AppendSampled(centre->GetGeometry(), &points);
    } else {
      ORV_WARN(kTag) << "Not recognized RoutingNode type.";
      continue;
    }
    for (const PointENU_t& point : points) {
      PointLLH_t geodetic;
      if (converter.ENU2LLA(point, &geodetic) != 0) {
        ORV_ERROR(kTag) << "can't convert the navigation line: no map origin";
        return MAP_ROUTE_NOT_FOUND;
      }
      output->push_back(geodetic);
    }
  }
  if (!output->empty()) {
    const int first = CurrentPosIndex(start, *output);
    output->erase(output->begin(), output->begin() + first);
    const int last = CurrentPosIndex(end, *output);
    output->erase(output->begin() + last, output->end());
  }
  return output->size() < kMinNavigationPoints ? MAP_ROUTE_NOT_FOUND : MAP_OK;
}

int RoutingImpl::CurrentPosIndex(const PointLLH_t& point, const std::vector<PointLLH_t>& line) {
  int best_index = -1;
  double best = DBL_MAX;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const double d_lon = line[i].lon - point.lon;
    const double d_lat = line[i].lat - point.lat;
    const double gap = d_lon * d_lon + d_lat * d_lat;
    if (gap < best || best_index < 0) {
      best = gap;
      best_index = static_cast<int>(i);
    }
  }
  return best_index;
}

bool RoutingImpl::SameRoute(const RouteKey& key, const routing::RoutingResponse& route) {
  if (key.stamp != route.stamp || key.nodes.size() != route.nodes.size()) return false;
  for (std::size_t i = 0; i < key.nodes.size(); ++i) {
    const routing::RoutingNode& a = key.nodes[i];
    const routing::RoutingNode& b = route.nodes[i];
    if (a.type != b.type || a.section_id != b.section_id || a.lane_id != b.lane_id || a.road_id != b.road_id ||
        a.connection.from_lane_id != b.connection.from_lane_id || a.connection.to_lane_id != b.connection.to_lane_id) {
      return false;
    }
  }
  return true;
}

std::uint64_t RoutingImpl::FindIndexInRoutingResponse(const PointENU_t& position,
                                                      const routing::RoutingResponse& route) {
  const LanePtr lane = Map().GetNearestLane(position, nullptr);
  std::lock_guard<std::mutex> lock(position_mutex_);
  if (!SameRoute(position_route_, route)) {
    position_route_.stamp = route.stamp;
    position_route_.nodes = route.nodes;
    last_idx_ = 0;
  }
  if (!lane) {
    ORV_ERROR(kTag) << "nearest lane is nullptr";
    return last_idx_;
  }
  for (std::size_t i = last_idx_; i < route.nodes.size(); ++i) {
    const routing::RoutingNode& node = route.nodes[i];
    if (node.type == routing::ROUTING_NODE_CONNECTION) continue;
    if (node.lane_id == lane->GetId()) {
      last_idx_ = i;
      return last_idx_;
    }
    if (node.section_id == lane->GetSectionId()) last_idx_ = i;
  }
  return last_idx_;
}

}  // namespace hdm
}  // namespace orvanta
