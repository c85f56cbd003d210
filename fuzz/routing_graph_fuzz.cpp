// The HD map file as routing sees it: read, loaded into the process-wide map,
// the lane topology graph built over it (costs, lane-change walks, ranking of
// links) and A* searches between the first lanes, with and without U-turns.
// Hostile maps (empty centre lines and widths, NaN or negative lengths,
// successor cycles, links to missing lanes) must neither crash nor hang.
#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "roadnet/hdmap.h"
#include "routing/strategy/astar_strategy.h"
#include "routing/topo_graph/topo_graph.h"

namespace {

using namespace orvanta;
using namespace orvanta::hdm;

constexpr std::size_t kMaxEnds = 6;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HDMapData map;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    ReadMapFile(in, &map);
  } catch (const std::exception&) {
    return 0;  // refused: the reader's usual way
  }
  HDMap& instance = HDMapUtil::GetInstance();
  if (instance.LoadMap(std::move(map)) != MAP_OK) return 0;
  auto graph = std::make_shared<TopoGraph>();
  graph->BuildTopoGraph();

  LaneList lanes;
  instance.GetAllLane(&lanes);
  std::vector<std::shared_ptr<const TopoNode>> ends;
  for (const auto& lane : lanes) {
    if (ends.size() >= kMaxEnds) break;
    if (lane) ends.push_back(graph->GetNode(lane->GetId()));
  }
  const std::shared_ptr<const TopoGraph> const_graph = graph;
  const AStarStrategy search;
  for (const auto& from : ends) {
    for (const auto& to : ends) {
      for (const bool uturn : {false, true}) {
        std::vector<std::shared_ptr<const TopoNode>> path;
        search.FindRoute(const_graph, from, to, &path, uturn, {});
      }
    }
  }
  return 0;
}
