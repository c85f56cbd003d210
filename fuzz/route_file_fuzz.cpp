// Route CSV files: read by the route file reader and then loaded through the
// routing engine against a small map (lane ids looked up in the map and the
// topology graph, points converted and snapped to lanes), as is and with
// re-planning. Every input must be refused with a status or give a route
// whose elements name lanes of the map.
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
    for (const auto& node : route.nodes) {
      if (node.type == routing::ROUTING_NODE_LANE && !map.GetLaneById(node.lane_id)) std::abort();
    }
  }
  return 0;
}
