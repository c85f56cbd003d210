// Route records: what route planning and route files hand to the client. Plain
// values owned by the caller; operations that fill one take a pointer,
// operations that read one take a const reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "groundwork/geo_types.h"

namespace orvanta {
namespace routing {

/// Kinds of route element (`RoutingNode::type`).
enum RoutingNodeType : std::uint32_t {
  ROUTING_NODE_LANE = 0,
  ROUTING_NODE_CONNECTION = 1,  // a road change between two lane elements
};

/// The road change that a connection element stands for.
struct Connection {
  std::string from_section_id;  // section of the lane before the change
  std::string to_section_id;    // section of the lane after the change
  std::string from_lane_id;
  std::string to_lane_id;
};

/// One element of a route.
struct RoutingNode {
  /// Lane element: the lane's section. Connection element: the junction that
  /// the road change passes, or empty when none was chosen.
  std::string section_id;
  std::uint32_t type = ROUTING_NODE_LANE;
  std::string lane_id;  // lane element only
  std::string road_id;  // lane element only
  /// Metres from the start of the route to the end of this element.
  double length = 0.0;
  Connection connection;  // connection element only; empty strings otherwise
};

/// A whole route.
struct RoutingResponse {
  /// When the route was made: nanoseconds of the system clock.
  std::uint64_t stamp = 0;
  /// Reserved: no operation of the library reads or writes it.
  double reserved_value = 0.0;
  /// Route elements in driving order.
  std::vector<RoutingNode> nodes;
  /// Reserved: never filled or read by the library.
  std::vector<std::uint64_t> reserved_items;
  /// Destination in the map's local frame (metres).
  PointENU_t destination;
};

}  // namespace routing
}  // namespace orvanta
