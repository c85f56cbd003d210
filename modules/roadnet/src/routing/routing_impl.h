// The routing engine behind HDMap's routing operations: route files, the
// navigation line of a route and the position of the vehicle in a route.
//
// Map access: routing reads the map only through the process-wide map
// HDMapUtil::GetInstance(), one locked query at a time, never through the
// facade that owns this engine. Coordinates convert with the process-wide
// converter CoordinateConverter::GetInstance(); a conversion that fails (no
// origin set yet) fails the request instead of producing (0, 0, 0).
//
// Threads: SaveRoute, ToNavigationLine and CurrentPosIndex keep no state.
// FindIndexInRoutingResponse keeps the index reached in the current route
// under its own lock, so concurrent callers never see a torn value.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "groundwork/geo_types.h"
#include "roadnet/routing/routing_response.h"

namespace orvanta {
namespace hdm {

class RoutingImpl {
 public:
  RoutingImpl();
  ~RoutingImpl();
  RoutingImpl(const RoutingImpl&) = delete;
  RoutingImpl& operator=(const RoutingImpl&) = delete;

  // ---- route files -----------------------------------------------------------------
  /// Writes one line per lane of the route (connection elements and lanes
  /// that the map lacks write none) to the file named by RouteFilePath. The
  /// file appears whole or not at all: MAP_OK; MAP_ROUTE_FILE_NOT_WRITABLE
  /// when the file cannot be written (an earlier file of that name stays);
  /// MAP_ROUTE_NOT_FOUND when a lane has no centre-line points, an id holds
  /// ',' or a line break, or a point cannot be converted (nothing written).
  int SaveRoute(const std::string& path, const routing::RoutingResponse& route);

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
