// Plans a lane-level route on a map with the installed orvanta package and
// prints it:
//
//   plan_route MAP_FILE [X1 Y1 X2 Y2]
//
// The way points are map coordinates in metres (default: from the start of
// road_1 to the end of road_2 of the sample map, installed as
// share/orvanta/maps/small_map.json; modules/roadnet/test/data/small_map.json
// in the source tree).
//
// Routing always reads the process-wide map, HDMapUtil::GetInstance(): load
// the map there, build the routing graph once, then plan. A route planned on
// another HDMap object finds no lane near the way points.
#include <roadnet/hdmap.h>
#include <roadnet/map_status.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace hdm = orvanta::hdm;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 6) {
    std::cerr << "usage: plan_route MAP_FILE [X1 Y1 X2 Y2]\n";
    return 2;
  }
  std::vector<orvanta::PointENU_t> way_points{{5.0, 1.75, 0.0}, {90.0, 1.75, 0.0}};
  if (argc == 6) {
    way_points = {{std::atof(argv[2]), std::atof(argv[3]), 0.0}, {std::atof(argv[4]), std::atof(argv[5]), 0.0}};
  }

  hdm::HDMap& map = hdm::HDMapUtil::GetInstance();
  if (map.LoadMap(argv[1]) != hdm::MAP_OK) {
    std::cerr << "plan_route: cannot load the map " << argv[1] << "\n";
    return 1;
  }
  map.InitRoutingGraph();

  orvanta::routing::RoutingResponse route;
  const int status = map.FindRoute(way_points, &route, /*park_at_end=*/false, /*allow_uturn=*/false, {});
  if (status != hdm::MAP_OK) {
    std::cerr << "plan_route: no route (status " << status << ")\n";
    return 1;
  }
  std::cout << "route of " << route.nodes.size() << " elements:\n";
  for (const orvanta::routing::RoutingNode& node : route.nodes) {
    if (node.type == orvanta::routing::ROUTING_NODE_LANE) {
      std::cout << "  lane " << node.lane_id << " (road " << node.road_id << ", section " << node.section_id << ") to "
                << node.length << " m\n";
    } else {
      std::cout << "  road change " << node.connection.from_lane_id << " -> " << node.connection.to_lane_id
                << (node.section_id.empty() ? std::string() : " through " + node.section_id) << "\n";
    }
  }
  return 0;
}
