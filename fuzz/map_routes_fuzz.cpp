// Routes on a fuzzed HD map: the map file loaded through the map facade and
// its routing graph built; routes planned between the centre-line middles of
// its first lanes (one lane with itself too), saved to a route file and
// loaded back as they stand and with replanning; then a fuzzed route file
// loaded on the same map both ways.
// Input: the map file, optionally followed by a line "%%" and a route file.
// Invariants: a planned route that was saved loads back as it stands with the
// same elements; a loaded route holds only lanes of the map and, loaded
// without replanning, each lane is joined to the next by a lane link or a
// neighbour change; a failed load leaves no elements.
#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "roadnet/hdmap.h"

namespace {

using namespace orvanta;
using namespace orvanta::hdm;

constexpr std::size_t kEnds = 4;  // lanes whose middles are routed between, each pair

const std::string& RouteFile() {
  static const std::string path = orvanta::fuzz::ScratchFolder("orvanta_map_routes_fuzz") + "/route.csv";
  return path;
}

/// Lane elements of the route, in order.
std::vector<std::string> Lanes(const routing::RoutingResponse& route) {
  std::vector<std::string> lanes;
  for (const auto& node : route.nodes) {
    if (node.type == routing::ROUTING_NODE_LANE) lanes.push_back(node.lane_id);
  }
  return lanes;
}

bool Joined(HDMap& map, const std::string& from_id, const std::string& to_id) {
  const LanePtr from = map.GetLaneById(from_id);
  if (!from) return false;
  if (from->GetLeftNeighborId() == to_id || from->GetRightNeighborId() == to_id) return true;
  LaneLinkList links;
  map.GetSuccessorLinks(from, &links);
  for (const auto& link : links) {
    if (link && link->GetToLaneId() == to_id) return true;
  }
  // The planner takes a link between the lanes its own record names, also
  // when another lane lists it among its successors.
  links.clear();
  map.GetAllLaneLink(&links);
  for (const auto& link : links) {
    if (link && link->GetFromLaneId() == from_id && link->GetToLaneId() == to_id) return true;
  }
  return false;
}

/// The checks every loaded route passes.
void CheckLoaded(HDMap& map, int status, const routing::RoutingResponse& route, bool replan) {
  if (status != MAP_OK) {
    if (!route.nodes.empty()) std::abort();
    return;
  }
  const std::vector<std::string> lanes = Lanes(route);
  if (lanes.empty()) std::abort();
  for (const auto& id : lanes) {
    if (!map.GetLaneById(id)) std::abort();
  }
  if (replan) return;
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    if (!Joined(map, lanes[i - 1], lanes[i])) std::abort();
  }
}

void PlanSaveLoad(HDMap& map) {
  LaneList all;
  map.GetAllLane(&all);
  std::vector<PointENU_t> middles;
  for (const auto& lane : all) {
    if (middles.size() >= kEnds) break;
    std::vector<PointENU_t> centre;
    if (!lane || map.GetCenterLaneLineGeo(lane, &centre) != MAP_OK || centre.empty()) continue;
    middles.push_back(centre[centre.size() / 2]);
  }
  for (std::size_t i = 0; i < middles.size(); ++i) {
    for (std::size_t j = 0; j < middles.size(); ++j) {
      const bool uturn = (i + j) % 2 == 1;
      routing::RoutingResponse planned;
      if (map.FindRoute(std::vector<PointENU_t>{middles[i], middles[j]}, &planned, false, uturn, {}) != MAP_OK) {
        continue;
      }
      if (map.SaveRoute(RouteFile(), planned) != MAP_OK) continue;
      routing::RoutingResponse as_saved;
      const int status = map.LoadRoute(RouteFile(), &as_saved, false, uturn);
      if (status != MAP_OK || Lanes(as_saved) != Lanes(planned) || as_saved.nodes.size() != planned.nodes.size()) {
        std::abort();
      }
      CheckLoaded(map, status, as_saved, false);
      routing::RoutingResponse replanned;
      CheckLoaded(map, map.LoadRoute(RouteFile(), &replanned, true, uturn), replanned, true);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string separator = "\n%%\n";
  const std::size_t at = input.find(separator);
  const std::string map_text = input.substr(0, at);
  HDMapData record;
  try {
    std::istringstream in(map_text);
    ReadMapFile(in, &record);
  } catch (const std::exception&) {
    return 0;  // refused: the reader's usual way
  }
  HDMap& map = HDMapUtil::GetInstance();
  if (map.LoadMap(std::move(record)) != MAP_OK) return 0;
  if (map.InitRoutingGraph() != MAP_OK) std::abort();
  PlanSaveLoad(map);
  if (at != std::string::npos) {
    {
      std::ofstream out(RouteFile(), std::ios::binary | std::ios::trunc);
      out << input.substr(at + separator.size());
    }
    for (bool replan : {false, true}) {
      routing::RoutingResponse route;
      CheckLoaded(map, map.LoadRoute(RouteFile(), &route, replan, replan), route, replan);
    }
  }
  return 0;
}
