/*
 * Plans lane-level routes: way points snap to lanes, the lanes become nodes of graph_, strategy_
 * searches between neighbouring nodes leg by leg, and the resulting path is turned into lane and
 * connection elements with running lengths. The same elements can be saved as a route CSV file,
 * rebuilt from one, thinned into a navigation line, or searched for a vehicle's progress. Init
 * builds the graph that planning and loading read. It holds planning_mutex_ exclusively, while the
 * point-based entries and LoadRoute hold it shared and the inner overloads take no lock. Progress
 * along a route is separate state under position_mutex_.
 */
#include "routing/routing_impl.h"

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>

#include "clockwork/clockwork.h"
#include "geoframe/coordinate_converter.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"
#include "groundwork/math_constants.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"
#include "routing/route_file.h"
#include "routing/strategy/astar_strategy.h"

namespace orvanta {
namespace hdm {

namespace {

constexpr const char* kTag = "ROUTING";
/// A way point farther than this from its nearest section snaps to no lane.
constexpr double kMaxSnapDistance = 50.0;  // metres
/// Heading gap up to which a junction lies ahead of a lane's end.
constexpr double kHalfPi = kPi / 2.0;
/// Every how many vertices a navigation line takes one.
constexpr std::size_t kNavigationStep = 20;
/// A navigation line needs at least this many vertices.
constexpr std::size_t kMinNavigationPoints = 5;

HDMap& Map() { return HDMapUtil::GetInstance(); }

// The line number comes in as an argument because __LINE__ written here would name this helper
// instead of the place that failed.
void LogStatus(int line, const char* kind, const std::string& detail) {
  LogManager::Instance()->ERROR("{}:{} {} {}", ORV_LOG_FILE, line, kind, detail);
}

/// A point as "(a, b, c)".
struct Pt {
  // Longitude, latitude and height, or x, y and z, depending on which Show overload filled it.
  double a, b, c;
};
std::ostream& operator<<(std::ostream& os, const Pt& p) { return os << "(" << p.a << ", " << p.b << ", " << p.c << ")"; }
Pt Show(const PointLLH_t& p) { return {p.lon, p.lat, p.height}; }
Pt Show(const PointENU_t& p) { return {p.x, p.y, p.z}; }

// Nanoseconds, the unit RouteFilePath expects when it splits a route's stamp into seconds and
// milliseconds for the file name.
std::uint64_t StampNow() { return time::ToNanoseconds(time::NativeNow()); }

/// The nearest section of the point when it lies within kMaxSnapDistance.
SectionPtr SnapSection(const PointENU_t& point) {
  SectionPtr section = Map().GetNearestSection(point);
  // The comparison is strict, so a section exactly 50 metres away still counts. The null test must
  // come first because the distance is asked of the section itself.
  if (!section || section->Distance2Point(point) > kMaxSnapDistance) {
    ORV_ERROR(kTag) << "can't find nearest section or dis to section is > 50";
    return nullptr;
  }
  return section;
}

/// Every kNavigationStep-th vertex, starting with the first.
void AppendSampled(const std::vector<PointENU_t>& vertices, std::vector<PointENU_t>* out) {
  // With 45 vertices this takes indexes 0, 20 and 40. The last vertex is taken only when its index
  // is a multiple of the step, and an empty line adds nothing.
  for (std::size_t i = 0; i < vertices.size(); i += kNavigationStep) out->push_back(vertices[i]);
}

}  // namespace

// The graph object exists from construction on, so a lookup made before Init meets a graph and not
// a null pointer.
RoutingImpl::RoutingImpl() : strategy_(std::make_unique<AStarStrategy>()), graph_(std::make_shared<TopoGraph>()) {}
RoutingImpl::~RoutingImpl() = default;

int RoutingImpl::Init() {
  // Exclusive: waits until running planners release their shared locks and keeps new ones out, so
  // no search reads the graph while it is being built.
  std::unique_lock<std::shared_mutex> lock(planning_mutex_);
  return graph_->BuildTopoGraph();
}

// ---- route planning --------------------------------------------------------------------

int RoutingImpl::FindRoute(const std::vector<PointLLH_t>& way_points, routing::RoutingResponse* response,
                           bool park_at_end, bool allow_uturn, const std::vector<PointLLH_t>& black_list) {
  if (response == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  const CoordinateConverter& converter = CoordinateConverter::GetInstance();
  // A point that cannot be converted (no map origin yet) would route from
  // (0, 0, 0): the request fails instead.
  const auto convert = [&converter](const std::vector<PointLLH_t>& in, const char* name,
                                    std::vector<PointENU_t>* out) {
    // Stops at the first point that fails. The output may then hold the points before it, which
    // does no harm because the request ends there and the local lists are dropped.
    for (const PointLLH_t& point : in) {
      ORV_INFO(kTag) << name << "[LLH]: " << Show(point);
      PointENU_t local;
      if (converter.LLA2ENU(point, &local) != 0) {
        ORV_ERROR(kTag) << "can't convert " << name << " " << Show(point) << " to map coordinates";
        return false;
      }
      ORV_INFO(kTag) << name << "[ENU]: " << Show(local);
      out->push_back(local);
    }
    return true;
  };
  std::vector<PointENU_t> local_way_points;
  std::vector<PointENU_t> local_black_list;
  if (!convert(way_points, "way_point", &local_way_points) || !convert(black_list, "black_list", &local_black_list)) {
    return MAP_ROUTE_NOT_FOUND;
  }
  // Taken after the conversions, which don't touch the graph, and held through the whole search.
  // The overloads called from here on rely on it and must not lock again: a thread may not lock a
  // std::shared_mutex it already holds.
  std::shared_lock<std::shared_mutex> lock(planning_mutex_);
  return FindRouteUnlocked(local_way_points, response, park_at_end, allow_uturn, local_black_list);
}

int RoutingImpl::FindRoute(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response,
                           bool park_at_end, bool allow_uturn, const std::vector<PointENU_t>& black_list) {
  if (response == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  std::shared_lock<std::shared_mutex> lock(planning_mutex_);
  return FindRouteUnlocked(way_points, response, park_at_end, allow_uturn, black_list);
}

// The caller must hold planning_mutex_. Snaps each way point to one lane and passes the lane ids
// on. The stamp and destination are written before the search, the nodes only once it has
// succeeded.
int RoutingImpl::FindRouteUnlocked(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response,
                                   bool park_at_end, bool allow_uturn, const std::vector<PointENU_t>& black_list) {
  std::vector<std::string> lane_ids;
  for (std::size_t i = 0; i < way_points.size(); ++i) {
    // Only the last way point may use the parking rules: of three points, the one at index 2.
    // Points on the way always need a driving lane.
    const bool park = park_at_end && i + 1 == way_points.size();
    const LanePtr lane = park ? ClosestParkLane(way_points[i]) : ClosestDrivingLane(way_points[i]);
    if (!lane) {
      // Dropping the point would plan a route that skips it.
      ORV_ERROR(kTag) << "can't find mid lane";
      return MAP_ROUTE_NOT_FOUND;
    }
    lane_ids.push_back(lane->GetId());
  }
  // Reached with an empty list when there were no way points at all. It also guards the two back()
  // calls below, which need at least one element.
  if (lane_ids.empty()) {
    ORV_ERROR(kTag) << "can't find mid lane";
    return MAP_ROUTE_NOT_FOUND;
  }
  std::vector<std::string> forbidden_ids;
  for (const PointENU_t& point : black_list) {
    const LanePtr lane = ClosestDrivingLane(point);
    if (!lane) {
      ORV_ERROR(kTag) << "can't find forbidden lane";
      // A black-list point off any usable lane forbids nothing and is passed over, whereas a way
      // point without a lane fails the request.
      continue;
    }
    forbidden_ids.push_back(lane->GetId());
  }
  response->stamp = StampNow();
  // Both back() calls speak of the same point, since each way point has added exactly one lane id
  // or ended the request.
  response->destination = RefineDestination(way_points.back(), lane_ids.back());
  return FindRoute(lane_ids, response, allow_uturn, forbidden_ids);
}

// Takes no lock of its own. Lane ids are resolved to graph nodes, while forbidden ids are only
// checked to exist in the graph and go to the strategy as ids. One unknown id of either kind fails
// the request.
int RoutingImpl::FindRoute(const std::vector<std::string>& lane_ids, routing::RoutingResponse* response,
                           bool allow_uturn, const std::vector<std::string>& forbidden_ids) {
  NodeList way_nodes;
  for (const std::string& id : lane_ids) {
    ORV_INFO(kTag) << "mid lane id:" << id;
    TopoNodePtr node = graph_->GetNode(id);
    if (!node) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_ROUTE_NOT_FOUND;
    }
    way_nodes.push_back(std::move(node));
  }
  for (const std::string& id : forbidden_ids) {
    ORV_INFO(kTag) << "forbidden lane id:" << id;
    if (!graph_->GetNode(id)) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_ROUTE_NOT_FOUND;
    }
  }
  Path path;
  if (FindRoute(way_nodes, &path, allow_uturn, forbidden_ids) != MAP_OK) {
    ORV_ERROR(kTag) << "find route failed";
    return MAP_ROUTE_NOT_FOUND;
  }
  std::vector<routing::RoutingNode> nodes;
  if (ToNodeList(path, &nodes) != MAP_OK) {
    // A route cut short at a road change it cannot describe is no route.
    ORV_ERROR(kTag) << "find route failed";
    return MAP_ROUTE_NOT_FOUND;
  }
  // Assigned only after both the search and the conversion have succeeded, so a failure above
  // leaves the caller's earlier nodes in place.
  response->nodes = std::move(nodes);
  return MAP_OK;
}

// Searches one leg per pair of neighbouring way nodes and lets the strategy append each leg to the
// same path. For nodes A, B, C the legs are A..B and B..C, and B appears once in the result. After
// a failure the path may hold the legs found so far. The caller must hold planning_mutex_.
int RoutingImpl::FindRoute(const NodeList& way_nodes, Path* path, bool allow_uturn,
                           const std::vector<std::string>& forbidden_ids) const {
  if (path == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  path->clear();
  // A single node gives no leg to search. LoadRoute therefore doubles a one-lane route before it
  // calls this, and the equal pair then yields a path of just that lane.
  if (way_nodes.size() < 2) {
    LogStatus(__LINE__, "routing error", "midways should have at least two sections!");
    return MAP_ROUTE_NOT_FOUND;
  }
  TopoNodeConstPtr current = way_nodes.front();
  if (!current) {
    LogStatus(__LINE__, "null pointer", "current topo node is nullptr");
    return MAP_INVALID_INPUT;
  }
  for (std::size_t i = 1; i < way_nodes.size(); ++i) {
    const TopoNodeConstPtr next = way_nodes[i];
    if (!next) {
      LogStatus(__LINE__, "null pointer", "next topo node is nullptr");
      return MAP_INVALID_INPUT;
    }
    // Compares the nodes themselves, not the pointers. Equal neighbours need no search, but the
    // node must still be added: for A, A, B the first leg adds A, the pop below removes it, and
    // the second leg brings it back as its start.
    if (*current == *next) {
      path->push_back(current);
    } else if (strategy_->FindRoute(graph_, current, next, path, allow_uturn, forbidden_ids) != MAP_OK) {
      ORV_CRITICAL(kTag) << "failed to find path by node.";
      return MAP_ROUTE_NOT_FOUND;
    }
    // Skipped on the final leg, whose end node is the destination and must stay.
    if (i + 1 < way_nodes.size()) path->pop_back();  // the next leg starts with it
    current = next;
  }
  return MAP_OK;
}

// Finds the junction a route crosses when it leaves this lane for another road. A lane with no
// junction is an error. With several, the result can be MAP_OK and an empty id, when none lies
// ahead or the lane has no centre line to judge by.
int RoutingImpl::JunctionOfRoadChange(const Lane& lane, std::string* junction_id) const {
  junction_id->clear();
  const std::vector<std::string> junction_ids = lane.GetJunctionIds();
  if (junction_ids.empty()) {
    ORV_ERROR(kTag) << lane.GetId() << " doesn't overlap any junction";
    return MAP_ROUTE_NOT_FOUND;
  }
  // With one candidate there is nothing to choose, so no centre line is needed and the heading
  // isn't tested.
  if (junction_ids.size() == 1) {
    *junction_id = junction_ids.front();
    return MAP_OK;
  }
  // Several: the first that lies ahead of the lane's end.
  const LinePtr centre = Map().GetCenterLaneLine(Map().GetLaneById(lane.GetId()));
  // Without a geometry there is no end point or heading to compare. The placeholders set below are
  // then never used, because the loop skips the test.
  const bool has_end = centre && !centre->GetGeometry().empty();
  const PointENU_t end = has_end ? centre->GetGeometry().back() : PointENU_t{};
  const double heading = has_end ? centre->GetHeading(centre->GetGeometry().size() - 1) : 0.0;
  for (const std::string& id : junction_ids) {
    const JunctionPtr junction = Map().GetJunctionById(id);
    if (!junction) {
      ORV_ERROR(kTag) << "can't find " << id;
      return MAP_ROUTE_NOT_FOUND;
    }
    // Comes after the lookup, so even without an end point an id that the map doesn't know is
    // still reported as an error.
    if (!has_end) continue;
    double gap = std::fabs(heading - junction->HeadingFromPoint2Junction(end));
    // Folds the difference across the wrap of the angle. Headings of 3.0 and -3.0 radians differ
    // by 6.0, which is really about 0.28 and so counts as ahead. The fold is right for differences
    // up to one full turn.
    if (gap > kPi) gap = kTwoPi - gap;
    if (gap <= kHalfPi) {
      *junction_id = id;
      break;
    }
  }
  return MAP_OK;
}

// Length to add for the step between two roads. The graph's own edge cost comes first, so the
// figures agree with those the planner worked with. Without an edge, the reference line of a
// matching successor link is measured, and 0.0 is returned when that is missing too.
double RoutingImpl::RoadChangeCost(const std::string& from_lane_id, const std::string& to_lane_id) const {
  const TopoEdgePtr edge = graph_->GetEdge(from_lane_id, to_lane_id);
  if (edge) return edge->Cost();
  LaneLinkList links;
  Map().GetSuccessorLinks(Map().GetLaneById(from_lane_id), &links);
  for (const LaneLinkPtr& link : links) {
    if (!link || link->GetToLaneId() != to_lane_id) continue;
    const LinePtr ref_line = Map().GetLineById(link->GetRefLineId());
    // A matching link whose reference line is missing doesn't end the loop: a later link to the
    // same lane may still supply the length.
    if (ref_line) return ref_line->GetRemainLength(std::uint64_t{0});
  }
  return 0.0;
}

// Each length is the distance from the route's start to the end of that element, not the element's
// own. Lanes of 100 and 50 metres on two roads with a change cost of 20 give 100 for the first
// lane, 120 for the connection and 170 for the second lane. An empty path gives an empty list and
// MAP_OK.
int RoutingImpl::ToNodeList(const Path& path, std::vector<routing::RoutingNode>* nodes) const {
  if (nodes == nullptr) {
    ORV_CRITICAL(kTag) << "nullptr of node_list!";
    return MAP_ROUTE_NOT_FOUND;
  }
  nodes->clear();
  // The total passed in is the distance up to where the lane begins, so the stored length is the
  // distance at its end.
  const auto lane_element = [](const TopoNode& node, double total) {
    routing::RoutingNode element;
    element.section_id = node.lane_->GetSectionId();
    element.type = routing::ROUTING_NODE_LANE;
    element.lane_id = node.lane_->GetId();
    element.road_id = node.lane_->GetRoadId();
    element.length = node.lane_->GetLength() + total;
    return element;
  };
  // The loop below works on pairs and would produce nothing for a path of one node.
  if (path.size() == 1) {
    nodes->push_back(lane_element(*path.front(), 0.0));
    return MAP_OK;
  }
  double total = 0.0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const TopoNode& before = *path[i - 1];
    const TopoNode& after = *path[i];
    // Each pass adds the earlier lane of its pair, and the last pass also adds the later one. For
    // A, B, C the first pass adds A and the second adds B and C, so every lane appears once.
    nodes->push_back(lane_element(before, total));
    total = nodes->back().length;
    if (before.lane_->GetRoadId() != after.lane_->GetRoadId()) {
      const LanePtr from = Map().GetLaneById(before.lane_->GetId());
      const LanePtr to = Map().GetLaneById(after.lane_->GetId());
      if (!from || !to) {
        // If the first lane was found, the second is the one missing, so the message names that
        // one.
        ORV_ERROR(kTag) << "can't find " << (from ? after : before).lane_->GetId();
        return MAP_ROUTE_NOT_FOUND;
      }
      routing::RoutingNode connection;
      // The junction's id is stored in the connection's section_id. This runs before the link is
      // looked at, so every road change needs a lane that overlaps a junction.
      if (JunctionOfRoadChange(*from, &connection.section_id) != MAP_OK) return MAP_ROUTE_NOT_FOUND;
      connection.type = routing::ROUTING_NODE_CONNECTION;
      connection.connection = {from->GetSectionId(), to->GetSectionId(), from->GetId(), to->GetId()};
      // Added to the total whether or not the connection element is kept, so in the example above
      // the second lane ends at 170 either way.
      total += RoadChangeCost(from->GetId(), to->GetId());
      connection.length = total;
      // A continuity link joins the lanes directly: nothing lies between them.
      const LaneLinkPtr link = Map().GetLaneLinkBetweenLanes(from, to);
      // A missing link also adds no element, because ToNavigationLine needs a link to draw a
      // connection.
      if (link && !link->IsContinuity()) nodes->push_back(std::move(connection));
    }
    if (i + 1 == path.size()) nodes->push_back(lane_element(after, total));
  }
  ORV_INFO(kTag) << "route start:";
  for (const routing::RoutingNode& node : *nodes) {
    if (node.type == routing::ROUTING_NODE_LANE) {
      ORV_INFO(kTag) << node.road_id << ", " << node.section_id << ", " << node.lane_id;
    } else {
      // For a connection this prints the junction id, which is what its section_id holds.
      ORV_INFO(kTag) << node.section_id;
    }
  }
  ORV_INFO(kTag) << "route end!";
  return MAP_OK;
}

// Tells whether a route may go from one lane straight to the other. The direction matters: the
// edge and the links are looked up from the first lane towards the second. The graph is read, so
// planning_mutex_ must be held.
bool RoutingImpl::Joined(const Lane& from, const Lane& to) const {
  if (graph_->GetEdge(from.GetId(), to.GetId())) return true;  // a move the planner makes
  // Sharing a section isn't enough: the lanes must also be direct neighbours. A jump over two
  // lanes in one step passes only if the graph has an edge for it.
  if (from.GetSectionId() == to.GetSectionId() &&
      (from.GetLeftNeighborId() == to.GetId() || from.GetRightNeighborId() == to.GetId())) {
    return true;
  }
  // A lane link that the graph's ranking left out (a longer turn) still joins them.
  LaneLinkList links;
  Map().GetSuccessorLinks(Map().GetLaneById(from.GetId()), &links);
  for (const LaneLinkPtr& link : links) {
    if (link && link->GetToLaneId() == to.GetId()) return true;
  }
  return false;
}

// Appends the lane's node only once its section, its road and the node have all been found, so a
// failure leaves the list as it was. The lane must not be null.
int RoutingImpl::NodeOfLane(const LanePtr& lane, NodeList* nodes) const {
  if (!Map().GetSectionById(lane->GetSectionId())) {
    ORV_ERROR(kTag) << "can't find " << lane->GetSectionId();
    return MAP_ROUTE_NOT_FOUND;
  }
  if (!Map().GetRoadById(lane->GetRoadId())) {
    ORV_ERROR(kTag) << "can't find " << lane->GetRoadId();
    return MAP_ROUTE_NOT_FOUND;
  }
  TopoNodePtr node = graph_->GetNode(lane->GetId());
  if (!node) {
    // The graph was built before this lane was loaded (or not at all).
    ORV_ERROR(kTag) << "can't find topo node of " << lane->GetId();
    return MAP_ROUTE_NOT_FOUND;
  }
  nodes->push_back(std::move(node));
  return MAP_OK;
}

// Works by id and fails as a whole at the first unknown lane, possibly leaving a partial list
// behind. LoadRoute can still fall back to the point version, which clears the list before it
// starts.
int RoutingImpl::BuildTopoNode(const std::vector<std::string>& lane_ids, NodeList* nodes) const {
  nodes->clear();
  for (std::size_t i = 0; i < lane_ids.size(); ++i) {
    // Compares with the previous id only: A, A, B becomes A, B, while A, B, A stays as it is
    // because the route really returns to A.
    if (i > 0 && lane_ids[i] == lane_ids[i - 1]) continue;  // consecutive repeats collapse
    const LanePtr lane = Map().GetLaneById(lane_ids[i]);
    if (!lane) {
      ORV_ERROR(kTag) << "can't find " << lane_ids[i];
      return MAP_ROUTE_NOT_FOUND;
    }
    if (NodeOfLane(lane, nodes) != MAP_OK) return MAP_ROUTE_NOT_FOUND;
  }
  return MAP_OK;
}

int RoutingImpl::BuildTopoNode(const std::vector<PointLLH_t>& points, NodeList* nodes) const {
  nodes->clear();
  const CoordinateConverter& converter = CoordinateConverter::GetInstance();
  for (const PointLLH_t& point : points) {
    PointENU_t local;
    if (converter.LLA2ENU(point, &local) != 0) {
      ORV_ERROR(kTag) << "can't convert " << Show(point) << " to map coordinates";
      return MAP_ROUTE_NOT_FOUND;
    }
    // Takes the nearest lane directly, without the section step, the 50 metre limit or the lane
    // type filter that way points go through.
    const LanePtr lane = Map().GetNearestLane(local, nullptr);
    if (!lane) {
      ORV_ERROR("HDMAP") << "vehicle at (" << local.x << ", " << local.y << ") doesn't at any lane";
      return MAP_ROUTE_NOT_FOUND;
    }
    if (NodeOfLane(lane, nodes) != MAP_OK) return MAP_ROUTE_NOT_FOUND;
  }
  return MAP_OK;
}

int RoutingImpl::FindRoadRoute(const std::vector<PointLLH_t>& way_points, std::vector<std::string>* road_ids,
                               bool park_at_end) {
  if (road_ids == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  routing::RoutingResponse route;
  if (FindRoute(way_points, &route, park_at_end, false, {}) != MAP_OK) {
    ORV_ERROR(kTag) << "find road route failed";
    return MAP_ROUTE_NOT_FOUND;
  }
  // Cleared only after the route was found, so a failed request leaves the caller's list
  // untouched.
  road_ids->clear();
  for (const routing::RoutingNode& node : route.nodes) {
    // Only neighbouring repeats collapse, so a road the route comes back to later is listed again.
    if (road_ids->empty() || node.road_id != road_ids->back()) road_ids->push_back(node.road_id);
  }
  return MAP_OK;
}

// ---- snapping ----------------------------------------------------------------------------

LanePtr RoutingImpl::ClosestDrivingLane(const PointENU_t& point) {
  const SectionPtr section = SnapSection(point);
  if (!section) return nullptr;
  // Stays null when each lane of the section is missing or of an excluded type. Callers must
  // handle that even for a point lying right on a section.
  LanePtr best;
  double best_distance = DBL_MAX;
  for (const std::string& id : section->GetLaneIds()) {
    const LanePtr lane = Map().GetLaneById(id);
    if (!lane) {
      ORV_ERROR(kTag) << "failed to get " << id;
      continue;
    }
    const LaneType type = lane->GetLaneType();
    if (type == LANE_TYPE_BUS || type == LANE_TYPE_BICYCLE || type == LANE_TYPE_EMERGENCY) continue;
    const double distance = lane->Distance2Point(point);
    // Strictly less, so of two lanes at the same distance the one listed first in the section
    // wins.
    if (distance < best_distance) {
      best_distance = distance;
      best = lane;
    }
  }
  return best;
}

// Chooses by position in the section's lane list, not by distance: the first acceptable lane wins,
// counted from the back of the list when right_hand_drive is set. Bus lanes are accepted here,
// unlike in ClosestDrivingLane.
LanePtr RoutingImpl::ClosestParkLane(const PointENU_t& point) {
  const SectionPtr section = SnapSection(point);
  if (!section) return nullptr;
  const bool right_hand_drive = Map().GetHeader().right_hand_drive;
  // A copy of its own, because the order may be reversed on the next line.
  std::vector<std::string> ids = section->GetLaneIds();
  if (right_hand_drive) std::reverse(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    LanePtr lane = Map().GetLaneById(id);
    if (!lane) {
      ORV_ERROR(kTag) << "failed to get " << id;
      continue;
    }
    const LaneType type = lane->GetLaneType();
    if (type != LANE_TYPE_BICYCLE && type != LANE_TYPE_EMERGENCY) return lane;
    // A bicycle or emergency lane is still accepted if a change to its neighbour is allowed: the
    // left one when walking the list from the back, the right one when walking from the front.
    if (right_hand_drive ? lane->LeftNeighborCanChange() : lane->RightNeighborCanChange()) return lane;
  }
  return nullptr;
}

PointENU_t RoutingImpl::RefineDestination(const PointENU_t& point, const std::string& lane_id) {
  const LinePtr centre = Map().GetCenterLaneLine(Map().GetLaneById(lane_id));
  if (!centre || centre->GetGeometry().empty()) return point;
  // Moves the destination to an existing vertex of the centre line and not to a point between two,
  // so the shift depends on how densely the line is drawn. Without a centre line the point is
  // returned unchanged above.
  const PointENU_t refined = centre->GetGeometry()[centre->GetNearestIdx(point)];
  ORV_INFO("ROUTING_NODE") << "ori: " << Show(point);
  ORV_INFO("ROUTING_NODE") << "new: " << Show(refined);
  return refined;
}

// ---- route files ---------------------------------------------------------------------

int RoutingImpl::SaveRoute(const std::string& path, const routing::RoutingResponse& route) {
  // Named from the route's own stamp and not from the time of saving, so saving one response twice
  // to the same folder replaces the first file.
  const std::string file_name = RouteFilePath(path, route.stamp);
  const CoordinateConverter& converter = CoordinateConverter::GetInstance();
  // The whole text is built in memory first. A lane that can't be written makes the method return
  // before anything on disk is touched.
  std::string content = std::string(kRouteFileHeader) + "\n";
  for (const routing::RoutingNode& node : route.nodes) {
    const LanePtr lane = Map().GetLaneById(node.lane_id);
    if (!lane) continue;  // connection elements and lanes the map lacks write nothing
    std::vector<PointENU_t> centre;
    Map().GetCenterLaneLineGeo(lane, &centre);
    // Also keeps the middle index used further down valid: size() / 2 is 0 for one vertex and 2
    // for five, but would point past the end of an empty line.
    if (centre.empty()) {
      LogStatus(__LINE__, "routing error", "center line's geometry's size need > 0");
      return MAP_ROUTE_NOT_FOUND;
    }
    RouteFileLine line{lane->GetRoadId(), lane->GetSectionId(), lane->GetId(), PointLLH_t{}};
    // The format has no quoting. A road id "a,b" would make seven fields instead of six, and
    // ParseRouteFile would reject the whole file.
    for (const std::string* id : {&line.road_id, &line.section_id, &line.lane_id}) {
      if (!IsWritableRouteId(*id)) {
        ORV_ERROR(kTag) << "can't save route: the id \"" << *id << "\" of lane " << lane->GetId()
                        << " holds ',' or a line break";
        return MAP_ROUTE_NOT_FOUND;
      }
    }
    // A point far beyond the earth converts to no finite position, and the
    // file could not be read back.
    if (converter.ENU2LLA(centre[centre.size() / 2], &line.point) != 0 || !std::isfinite(line.point.lon) ||
        !std::isfinite(line.point.lat) || !std::isfinite(line.point.height)) {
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

// Reads the file, finds its lanes by id or else by point, then either plans through them again or
// takes them as they stand. allow_uturn matters only when replanning. The road and section ids in
// the file aren't used: the map supplies them for each lane. The stamp, destination and nodes are
// set at the very end.
int RoutingImpl::LoadRoute(const std::string& path, routing::RoutingResponse* route, bool replan, bool allow_uturn) {
  if (route == nullptr) {
    LogManager::Instance()->ERROR("{}:{} {}", ORV_LOG_FILE, __LINE__, "null pointer");
    return MAP_INVALID_INPUT;
  }
  // Done before anything can go wrong with the file, so a failed load leaves an empty route and
  // not the earlier one.
  route->nodes.clear();
  // Only a regular file (a pipe or a device such as /dev/zero may never end).
  std::string open_error;
  const int fd = common::utils::FileSystem::OpenRegularFile(path, &open_error);
  if (fd < 0) {
    ORV_CRITICAL(kTag) << "Cannot open Path file: " << path << " (" << open_error << ")";
    return MAP_ROUTE_NOT_FOUND;
  }
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in);  // closes fd
  // Declared after the buffer it reads from, so it is destroyed before it.
  std::istream in(&file);
  std::vector<RouteFileLine> lines;
  std::string error;
  if (!ParseRouteFile(in, &lines, &error)) {
    ORV_ERROR(kTag) << "can't load route file " << path << ": " << error;
    return MAP_ROUTE_NOT_FOUND;
  }
  std::vector<std::string> lane_ids;
  std::vector<PointLLH_t> points;
  for (const RouteFileLine& line : lines) {
    lane_ids.push_back(line.lane_id);
    points.push_back(line.point);
  }
  // The file has been read and parsed by now, so a slow disk can't hold up Init. From here on the
  // graph is read until the method returns.
  std::shared_lock<std::shared_mutex> lock(planning_mutex_);
  NodeList way_nodes;
  if (BuildTopoNode(lane_ids, &way_nodes) == MAP_OK) {
    ORV_INFO(kTag) << "build topo node from lane_seq success";
  } else {
    ORV_ERROR(kTag) << "build topo node from lane_seq failed";
    // All or nothing: one unknown lane id sends every line to the point lookup, so lanes found by
    // id and by position don't mix.
    if (BuildTopoNode(points, &way_nodes) != MAP_OK) {
      ORV_ERROR(kTag) << "build topo node from points failed";
      return MAP_ROUTE_NOT_FOUND;
    }
    ORV_INFO(kTag) << "build topo node from points success";
  }
  Path route_path;
  if (replan) {
    // A route of one lane starts and ends on it, as the planner was asked.
    if (way_nodes.size() == 1) way_nodes.push_back(way_nodes.front());
    // Every lane in the file serves as a way point, so the new plan still passes through all of
    // them in order and only fills the gaps between them.
    if (FindRoute(way_nodes, &route_path, allow_uturn, {}) != MAP_OK) {
      ORV_ERROR(kTag) << "find route failed";
      return MAP_ROUTE_NOT_FOUND;
    }
  } else {
    // Taken as it stands, the route must be drivable lane by lane.
    for (std::size_t i = 1; i < way_nodes.size(); ++i) {
      const Lane& from = *way_nodes[i - 1]->lane_;
      const Lane& to = *way_nodes[i]->lane_;
      if (!Joined(from, to)) {
        ORV_ERROR(kTag) << "can't load route file " << path << ": lane " << from.GetId() << " is followed by lane "
                        << to.GetId() << ", but neither a lane link nor a lane change within one section joins them";
        return MAP_ROUTE_NOT_FOUND;
      }
    }
    route_path.assign(way_nodes.begin(), way_nodes.end());
  }
  std::vector<routing::RoutingNode> nodes;
  if (ToNodeList(route_path, &nodes) != MAP_OK) {
    ORV_ERROR(kTag) << "can't load route file " << path << ": the route breaks off at a road change";
    return MAP_ROUTE_NOT_FOUND;
  }
  PointENU_t destination;
  // The parser rejects a file without data lines, so back() is valid here. The destination is the
  // point stored for the last lane, which SaveRoute takes from the middle of its centre line.
  if (CoordinateConverter::GetInstance().LLA2ENU(points.back(), &destination) != 0) {
    ORV_ERROR(kTag) << "can't load route file " << path << ": the destination cannot be converted";
    return MAP_ROUTE_NOT_FOUND;
  }
  route->nodes = std::move(nodes);
  // A fresh stamp makes SameRoute see a new route, so the progress index starts again from zero.
  route->stamp = StampNow();
  route->destination = destination;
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
  // From here on the earlier content is gone, and later failures may leave a partly built line
  // behind.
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
      // A link without a reference line only leaves a gap in the drawing, while a missing link
      // above fails the whole request.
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
    // Cuts the line at the vertex nearest to the start, then looks for the end in what is left, so
    // the end can't fall before the start. With 12 vertices and a start nearest index 2, ten
    // remain; an end nearest index 6 of those keeps six, as that vertex itself is dropped. The
    // first cut leaves at least one vertex, so neither search returns -1.
    const int first = CurrentPosIndex(start, *output);
    output->erase(output->begin(), output->begin() + first);
    const int last = CurrentPosIndex(end, *output);
    output->erase(output->begin() + last, output->end());
  }
  // The count is taken after trimming: four points fail, five pass. The short line stays in the
  // output even when the result is a failure.
  return output->size() < kMinNavigationPoints ? MAP_ROUTE_NOT_FOUND : MAP_OK;
}

// Returns -1 only for an empty line. The squared gaps are in degrees and ignore height, so they
// serve to rank vertices and are not distances.
int RoutingImpl::CurrentPosIndex(const PointLLH_t& point, const std::vector<PointLLH_t>& line) {
  int best_index = -1;
  double best = DBL_MAX;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const double d_lon = line[i].lon - point.lon;
    const double d_lat = line[i].lat - point.lat;
    const double gap = d_lon * d_lon + d_lat * d_lat;
    // The second test takes the first vertex whatever its gap, even if that isn't a number, so a
    // line with vertices always gives a usable index. Equal gaps keep the earlier vertex.
    if (gap < best || best_index < 0) {
      best = gap;
      best_index = static_cast<int>(i);
    }
  }
  return best_index;
}

// The cheap stamp and size checks come first, then the ids one by one. Lengths aren't compared, so
// a route that differs only in them keeps its progress index.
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
  // Looked up before the lock is taken, so callers don't wait on each other's map search.
  const LanePtr lane = Map().GetNearestLane(position, nullptr);
  std::lock_guard<std::mutex> lock(position_mutex_);
  if (!SameRoute(position_route_, route)) {
    position_route_.stamp = route.stamp;
    position_route_.nodes = route.nodes;
    // A different route starts again at its first element, since the old index means nothing in it
    // and could lie past its end.
    last_idx_ = 0;
  }
  if (!lane) {
    ORV_ERROR(kTag) << "nearest lane is nullptr";
    // Without a lane the last known index is kept, so a brief loss of position doesn't reset the
    // progress.
    return last_idx_;
  }
  // Starts from the last index, so progress on one route never moves backwards. This matters when
  // a route passes the same lane twice.
  for (std::size_t i = last_idx_; i < route.nodes.size(); ++i) {
    const routing::RoutingNode& node = route.nodes[i];
    if (node.type == routing::ROUTING_NODE_CONNECTION) continue;
    if (node.lane_id == lane->GetId()) {
      last_idx_ = i;
      return last_idx_;
    }
    // A section match is only a provisional answer, and the search goes on for the exact lane. If
    // elements 2 and 3 are lanes of the vehicle's section but neither is its lane, the index moves
    // to 2, then 3, and 3 is returned unless the lane or its section turns up later. With no match
    // at all the index stays as it was.
    if (node.section_id == lane->GetSectionId()) last_idx_ = i;
  }
  return last_idx_;
}

}  // namespace hdm
}  // namespace orvanta
