// The routing engine behind HDMap's routing operations: route planning over
// the lane topology graph, route files, the navigation line of a route and the
// position of the vehicle in a route.
//
//   RoutingImpl routing;                 // owned by an HDMap
//   HDMapUtil::GetInstance().LoadMap(path);
//   routing.Init();                      // builds the graph from that map
//   routing.FindRoute(way_points, &route, false, false, {});
//
// Map access: routing reads the map only through the process-wide map
// HDMapUtil::GetInstance(), one locked query at a time, never through the
// facade that owns this engine. Coordinates convert with the process-wide
// converter CoordinateConverter::GetInstance(); a conversion that fails (no
// origin set yet) fails the request instead of producing (0, 0, 0).
//
// Results: MAP_OK; MAP_INVALID_INPUT for a null output or graph node;
// MAP_ROUTE_NOT_FOUND for a lane, node, junction or route that cannot be
// found. A request never reports success for a route that is shorter than
// asked: a way point on no lane, a missing graph node or a road change that
// cannot be described fails the whole request.
//
// Threads: route requests and route loading only read the graph (a request's
// blacklist and search tables are its own, see Strategy::FindRoute), so any
// number of them run at once; Init rebuilds the graph and waits for them, as
// they wait for it (a shared lock of this engine). SaveRoute,
// ToNavigationLine and CurrentPosIndex keep no state. FindIndexInRoutingResponse keeps the index
// reached in the current route under its own lock, so concurrent callers
// never see a torn value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "groundwork/geo_types.h"
#include "roadnet/map_elements.h"
#include "roadnet/routing/routing_response.h"
#include "routing/strategy/strategy.h"
#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {

class RoutingImpl {
 public:
  RoutingImpl();
  ~RoutingImpl();
  RoutingImpl(const RoutingImpl&) = delete;
  RoutingImpl& operator=(const RoutingImpl&) = delete;

  /// Builds the topology graph from the process-wide map as it is now; MAP_OK.
  int Init();

  // ---- route planning ------------------------------------------------------------------
  /// A lane-level route through the way points, in order. Every way point is
  /// snapped to a lane of its nearest section within 50 m (the last one, with
  /// `park_at_end`, to the section's lane for parking); blacklist points
  /// exclude their lanes from this search. Result: MAP_INVALID_INPUT for a
  /// null response; MAP_ROUTE_NOT_FOUND, response untouched, when a point
  /// cannot be converted, a way point snaps to no lane or there is no way
  /// point; otherwise the response's stamp and destination (the last way
  /// point moved onto its lane's centre line) are set, and its nodes are
  /// replaced only when the route is found (MAP_OK).
  int FindRoute(const std::vector<PointLLH_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                bool allow_uturn, const std::vector<PointLLH_t>& black_list);
  int FindRoute(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response, bool park_at_end,
                bool allow_uturn, const std::vector<PointENU_t>& black_list);
  /// The road ids along the route through the way points (U-turns not
  /// allowed), consecutive repeats collapsed; a connection element through a
  /// non-continuity link shows as an empty id. The output is replaced on
  /// success only. MAP_INVALID_INPUT for a null output, MAP_ROUTE_NOT_FOUND.
  int FindRoadRoute(const std::vector<PointLLH_t>& way_points, std::vector<std::string>* road_ids, bool park_at_end);

  // ---- snapping steps of planning --------------------------------------------------------
  /// The lane of the point's nearest section (at most 50 m away) nearest to
  /// the point, never a bus, bicycle or emergency lane; the first of equals.
  static LanePtr ClosestDrivingLane(const PointENU_t& point);
  /// The lane of the point's nearest section (at most 50 m away) to park in,
  /// by its place in the section's lane order: walking from the first lane
  /// (from the last with right-hand drive), the first that is not a bicycle
  /// or emergency lane, or is one whose right (left) neighbour allows a
  /// change.
  static LanePtr ClosestParkLane(const PointENU_t& point);
  /// The point moved to its nearest vertex of the lane's centre line;
  /// unchanged when the lane or its centre line is missing or empty.
  static PointENU_t RefineDestination(const PointENU_t& point, const std::string& lane_id);

  // ---- route files -----------------------------------------------------------------
  /// Writes one line per lane of the route (connection elements and lanes
  /// that the map lacks write none) to the file named by RouteFilePath. The
  /// file appears whole or not at all: MAP_OK; MAP_ROUTE_FILE_NOT_WRITABLE
  /// when the file cannot be written (an earlier file of that name stays);
  /// MAP_ROUTE_NOT_FOUND when a lane has no centre-line points, an id holds
  /// ',' or a line break, or a point cannot be converted (nothing written).
  int SaveRoute(const std::string& path, const routing::RoutingResponse& route);
  /// Reads a route file and rebuilds the route: from its lane ids (repeats in
  /// a row collapsed), or, when one of them is not in the map or graph, from
  /// its points snapped to their nearest lanes; with `replan` the planner
  /// routes through those lanes (a single lane is a route that starts and
  /// ends on it). Without `replan` the lanes are the route, and each must be
  /// joined to the next by a lane link of the map or a lane change to a
  /// neighbour of its section (a lane repeated from snapped points is not).
  /// MAP_INVALID_INPUT for a null route; MAP_ROUTE_NOT_FOUND when the file
  /// cannot be opened, is malformed or holds no route line, no lanes, lanes
  /// that are not joined or no route result, or a point cannot be converted.
  /// On success nodes, stamp (now) and destination (the last line's point)
  /// are replaced; on any later failure nodes are left empty and stamp and
  /// destination unchanged.
  int LoadRoute(const std::string& path, routing::RoutingResponse* route, bool replan, bool allow_uturn);

  // ---- navigation line and route position -----------------------------------------
  /// The route as a geodetic polyline: every 20th vertex of each section's
  /// first lane centre line and of each connection's reference line, cut to
  /// start at the vertex nearest to `start` and to end before the vertex
  /// nearest to `end`. The output is replaced. MAP_INVALID_INPUT for a null
  /// output; MAP_ROUTE_NOT_FOUND for an empty route, a connection without
  /// lane link or a failed conversion (the vertices appended before stay,
  /// uncut), and for a line of fewer than 5 vertices (they stay).
  int ToNavigationLine(const std::vector<routing::RoutingNode>& nodes, const PointLLH_t& start,
                       const PointLLH_t& end, std::vector<PointLLH_t>* output);
  /// Index of the vertex nearest to the point in longitude and latitude (the
  /// first of equals); -1 for an empty line.
  static int CurrentPosIndex(const PointLLH_t& point, const std::vector<PointLLH_t>& line);
  /// Index of the route element that the position belongs to: the first lane
  /// element at or after the index reached by the previous call on the same
  /// route whose lane is the position's nearest lane, else the last element of
  /// the walk in that lane's section, else the previous index. The search
  /// never goes backwards within a route; a different route (other stamp or
  /// other elements) starts again at 0. The index is always below the route's
  /// element count (0 for an empty route).
  std::uint64_t FindIndexInRoutingResponse(const PointENU_t& position, const routing::RoutingResponse& route);

 private:
  using NodeList = std::vector<TopoNodePtr>;
  using Path = std::vector<TopoNodeConstPtr>;

  // Steps of planning and loading; the caller holds planning_mutex_ (shared).
  int FindRouteUnlocked(const std::vector<PointENU_t>& way_points, routing::RoutingResponse* response,
                        bool park_at_end, bool allow_uturn, const std::vector<PointENU_t>& black_list);
  int FindRoute(const std::vector<std::string>& lane_ids, routing::RoutingResponse* response, bool allow_uturn,
                const std::vector<std::string>& forbidden_ids);
  int FindRoute(const NodeList& way_nodes, Path* path, bool allow_uturn,
                const std::vector<std::string>& forbidden_ids) const;
  int ToNodeList(const Path& path, std::vector<routing::RoutingNode>* nodes) const;
  int BuildTopoNode(const std::vector<std::string>& lane_ids, NodeList* nodes) const;
  int BuildTopoNode(const std::vector<PointLLH_t>& points, NodeList* nodes) const;
  /// True when a route may go from `from` straight on to `to`: a move of the
  /// graph, a lane change to a neighbour within the section, or a lane link
  /// of the map.
  bool Joined(const Lane& from, const Lane& to) const;
  /// The graph node of a lane whose section and road the map resolves;
  /// MAP_ROUTE_NOT_FOUND (logged) otherwise.
  int NodeOfLane(const LanePtr& lane, NodeList* nodes) const;
  /// The junction a road change out of `lane` passes: its only junction, or
  /// of several the first that lies ahead of the lane's end; empty when none
  /// lies ahead. MAP_ROUTE_NOT_FOUND when the lane overlaps no junction or a
  /// junction is missing.
  int JunctionOfRoadChange(const Lane& lane, std::string* junction_id) const;
  double RoadChangeCost(const std::string& from_lane_id, const std::string& to_lane_id) const;

  /// Init holds it exclusively while it rebuilds graph_; planning and loading
  /// hold it shared while they read graph_.
  std::shared_mutex planning_mutex_;
  std::unique_ptr<Strategy> strategy_;
  std::shared_ptr<TopoGraph> graph_;

  /// What identifies the route whose position index is kept.
  struct RouteKey {
    std::uint64_t stamp = 0;
    std::vector<routing::RoutingNode> nodes;
  };
  static bool SameRoute(const RouteKey& key, const routing::RoutingResponse& route);

  std::mutex position_mutex_;  // guards position_route_ and last_idx_
  RouteKey position_route_;
  std::uint64_t last_idx_ = 0;
};

}  // namespace hdm
}  // namespace orvanta
