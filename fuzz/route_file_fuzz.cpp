// Route CSV files: read by the route file reader and then loaded through the
// routing engine against a small map (lane ids looked up in the map and the
// topology graph, points converted and snapped to lanes), as is and with
// re-planning. Every input must be refused with a status or give a route
// whose elements name lanes of the map, each lane of a route taken as it
// stands joined to the next.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "roadnet/hdmap.h"
#include "routing/route_file.h"

namespace {

using namespace orvanta;
using namespace orvanta::hdm;

fuzz::MemoryFile* file = nullptr;

/// A lane link or a neighbour change leads from one lane to the other.
bool Joined(HDMap& map, const std::string& from_id, const std::string& to_id) {
  const LanePtr from = map.GetLaneById(from_id);
  if (!from) return false;
  if (from->GetLeftNeighborId() == to_id || from->GetRightNeighborId() == to_id) return true;
  LaneLinkList links;
  map.GetSuccessorLinks(from, &links);
  for (const auto& link : links) {
    if (link && link->GetToLaneId() == to_id) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  HDMap& map = HDMapUtil::GetInstance();
  if (map.LoadMap(ORVANTA_ROUTE_FUZZ_MAP) != MAP_OK || map.InitRoutingGraph() != MAP_OK) std::abort();
  file = new fuzz::MemoryFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::vector<RouteFileLine> lines;
  std::string error;
  const bool parsed = ParseRouteFile(in, &lines, &error);
  if (parsed == lines.empty()) std::abort();  // lines exactly when accepted

  HDMap& map = HDMapUtil::GetInstance();
  const std::string& path = file->Write(data, size);
  for (bool replan : {false, true}) {
    routing::RoutingResponse route;
    const int status = map.LoadRoute(path, &route, replan, replan);
    if (status != MAP_OK && !route.nodes.empty()) std::abort();
    if (status == MAP_OK && !parsed) std::abort();
    const routing::RoutingNode* previous = nullptr;
    for (const auto& node : route.nodes) {
      if (node.type != routing::ROUTING_NODE_LANE) continue;
      if (!map.GetLaneById(node.lane_id)) std::abort();
      if (!replan && previous != nullptr && !Joined(map, previous->lane_id, node.lane_id)) std::abort();
      previous = &node;
    }
  }
  return 0;
}
