// The HD map file: read, loaded into the semantic and routing stores (which
// builds every spatial index), then spatial queries around fixed points and a
// walk over the topology of the first elements. Every way of reading a map
// text (from a stream that can go back, from one that cannot, and through
// cereal's own JSON archive behind the configuration reader's checks) must
// read the same values, or refuse with the same text.
#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <streambuf>
#include <sstream>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "groundwork/config_utils/base/configuration_reader.h"
#include "map_json_writer.h"
#include "routing_map/routing_map_impl.h"
#include "semantic_map/semantic_map_impl.h"

namespace {

using namespace orvanta;
using namespace orvanta::hdm;

// Upper bound on the lanes, sections, roads and junctions each walk visits, so that the time spent
// on one input does not grow with the size of the map.
constexpr std::size_t kMaxWalk = 32;

// Drives the lookups of both stores and drops the results: no answer is checked here, the calls
// themselves are what is exercised. Both stores must already be loaded.
void Query(const SemanticMapImpl& semantic, const RoutingMapImpl& routing) {
  const PointENU_t points[] = {{0.0, 0.0, 0.0}, {10.0, 5.0, 0.0}, {-120.0, 48.5, 1.0}, {1e6, -1e6, 0.0}};
  for (const auto& p : points) {
    // Four points times three radii give 12 rounds of range queries, from the degenerate radius 0
    // up to 200. Each list is fresh per round, so nothing carries over between radii.
    for (double radius : {0.0, 5.0, 200.0}) {
      std::vector<PolePtr> poles;
      semantic.GetRangePoles(p, radius, &poles);
      std::vector<CrosswalkPtr> crosswalks;
      semantic.GetRangeCrosswalks(p, radius, &crosswalks);
      std::vector<StopLinePtr> stop_lines;
      semantic.GetRangeStopLines(p, radius, &stop_lines);
      std::vector<TrafficLightPtr> lights;
      semantic.GetRangeTrafficLights(p, radius, &lights);
      std::vector<GuideSignPtr> signs;
      semantic.GetRangeGuideSigns(p, radius, &signs);
      std::vector<ObstaclePtr> obstacles;
      semantic.GetRangeObstacles(p, radius, &obstacles);
      std::vector<SidewalkPtr> sidewalks;
      semantic.GetRangeSidewalks(p, radius, &sidewalks);
      std::vector<RoadMarkerPtr> markers;
      semantic.GetRangeRoadMarkers(p, radius, &markers);
      std::vector<ParkAreaPtr> parks;
      semantic.GetRangeParkAreas(p, radius, &parks);
      SectionList sections;
      routing.GetRangeSections(p, radius, &sections);
      JunctionList junctions;
      routing.GetRangeJunctions(p, radius, &junctions);
      LaneList lanes;
      routing.GetRangeLanes(p, radius, &lanes);
      RoadList roads;
      routing.GetRangeRoads(p, radius, &roads);
    }
    semantic.GetCurrentCrosswalk(p);
    // Starts null for each point and is shared by the section lookups and the two lane lookups
    // after them. Those therefore take whatever section was left here, or null if none was set;
    // the lane is handed on to the junction lookups in the same way.
    SectionPtr section;
    double distance = 0.0;
    routing.GetNearestSection(p, &section, &distance);
    JunctionPtr junction;
    routing.GetNearestJunction(p, &junction, &distance);
    routing.GetCurrentSection(p, &section);
    routing.GetCurrentJunction(p, &junction);
    LanePtr lane;
    routing.GetNearestLane(p, &lane, section);
    routing.GetCurrentLane(p, &lane, section);
    RoadPtr road;
    routing.GetNearestRoad(p, &road, &distance);
    routing.GetCurrentRoad(p, &road);
    routing.GetForwardNearestJunction(p, 0.5, &junction, &distance, lane);
    routing.GetBackwardNearestJunction(p, -2.0, &junction, &distance, lane);
  }

  LaneList lanes;
  routing.GetAllLane(&lanes);
  // Shrinks only: resizing a shorter list up to the limit would append null pointers to the walk.
  if (lanes.size() > kMaxWalk) lanes.resize(kMaxWalk);
  for (const auto& lane : lanes) {
    routing.GetLeftNeighborLane(lane);
    routing.GetRightNeighborLane(lane);
    LaneLinkList links;
    routing.GetSuccessors(lane, &links);
    // The list already used for the successors is passed again, so the loop below runs over
    // whatever this second call leaves in it.
    routing.GetPredecessors(lane, &links);
    for (const auto& link : links) {
      routing.GetSuccessor(link);
      routing.GetPredecessor(link);
      routing.IsIntoWaiting(link);
    }
    LaneList next;
    routing.GetSuccessors(lane, &next);
    routing.GetPredecessors(lane, &next);
    routing.GetStraightLaneRankOfSection(lane);
    routing.GetDrivableLaneRankOfSection(lane, true);
    routing.GetDrivableLaneRankOfSection(lane, false);
  }
  SectionList sections;
  routing.GetAllSection(&sections);
  if (sections.size() > kMaxWalk) sections.resize(kMaxWalk);
  for (const auto& section : sections) {
    LaneList of_section;
    routing.GetLanesBySection(section, &of_section);
    routing.GetStraightLanesOfSection(section, &of_section);
    routing.GetDrivableLanesOfSection(section, &of_section);
    SectionList next;
    routing.GetSuccessors(section, &next);
    routing.GetPredecessors(section, &next);
  }
  RoadList roads;
  // Works from the section list as trimmed above, so only roads belonging to at most 32 sections
  // are reached, and the roads are then capped in turn.
  routing.GetRoadsBySections(sections, &roads);
  if (roads.size() > kMaxWalk) roads.resize(kMaxWalk);
  for (const auto& road : roads) {
    JunctionList junctions;
    routing.GetOverlapJunctions(road, &junctions);
    RoadList next;
    routing.GetSuccessors(road, &next);
  }
  JunctionList junctions;
  routing.GetAllJunction(&junctions);
  if (junctions.size() > kMaxWalk) junctions.resize(kMaxWalk);
  for (const auto& junction : junctions) {
    LaneLinkList links;
    routing.GetLaneLinkOfJunction(junction, &links);
  }
}

/// A stream that cannot go back, as a pipe.
class OneWayBuffer : public std::streambuf {
 public:
  // The get area points straight into the string without a copy, so the text must outlive the
  // buffer. The cast is needed because setg takes non-const pointers; nothing here writes through
  // them. No seek function is overridden, and the base class versions report failure, which is
  // what makes the stream one-way. At the end of the area the default underflow reports end of
  // file.
  explicit OneWayBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

/// What one way of reading makes of a map text: its values written out again
/// (every number in its shortest exact form), or the refusal's text.
std::string Outcome(const std::function<void(HDMapData*)>& read, HDMapData* map) {
  // A refusal is turned into text so that it can be compared like a result, which makes the
  // wording of the message part of the check. Only exceptions derived from std::exception count as
  // refusals; any other type escapes and ends the run. After a refusal the map may be partly
  // filled.
  try {
    read(map);
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
  std::ostringstream values;
  bench::MapJsonWriter(values).Write(*map);
  return values.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HDMapData map;
  // This seekable read is the reference for the other two, and its map is the one loaded into the
  // stores later.
  const std::string outcome = Outcome(
      [&text](HDMapData* read) {
        std::istringstream in(text);
        ReadMapFile(in, read);
      },
      &map);
  HDMapData other;
  const std::string one_way = Outcome(
      [&text](HDMapData* read) {
        OneWayBuffer buffer(text);
        std::istream in(&buffer);
        ReadMapFile(in, read);
      },
      &other);
  if (one_way != outcome) std::abort();
  // Cleared before reuse: values left by the one-way read could otherwise stand in for fields the
  // archive does not set and hide a difference.
  other = HDMapData();
  const std::string archive = Outcome(
      [&text](HDMapData* read) {
        std::istringstream in(text);
        common::utils::ParseCheckedJson(in, [read](cereal::JSONInputArchive& ar) { ar(*read); });
      },
      &other);
  if (archive != outcome) std::abort();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
  // refusal is a valid outcome once all three readers agree on it, but there is no map to load.
  if (outcome.rfind("refused: ", 0) == 0) return 0;
  SemanticMapImpl semantic;
  RoutingMapImpl routing;
  // The semantic store goes first because the routing store is loaded with its line table. Each
  // call moves its half out of the map, so the comparisons above have to be finished by now. A map
  // the semantic store rejects ends the input without queries.
  if (semantic.LoadSemanticMap(std::move(map.semantic_map_data)) != 0) return 0;
  routing.LoadRoutingMap(std::move(map.routing_map_data), semantic.GetLineTable());
  Query(semantic, routing);
  return 0;
}
