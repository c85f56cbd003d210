/*
 * Checks how a map object loads, reloads and refuses maps, and how it answers position, geometry
 * and link queries. The file tests write JSON text, often an edited copy of one small map, to a
 * temporary folder and load it by path; the others edit the parsed data in memory before loading
 * it. A load either replaces the whole map or leaves the previous one in place, and many
 * expectations compare the state before and after. The origin goes to a coordinate converter
 * shared by the whole process, so the case that needs an unset converter runs in a new process.
 */
#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>

#include "groundwork/testing/temp_dir.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "geoframe/coordinate_converter.h"
#include "groundwork/testing/address_space.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/sigterm_child.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"
#include "roadnet/routing/routing_response.h"

namespace orvanta {
namespace hdm {
namespace {

// Compared with == against a heading computed by the map, so the literal needs all the digits of
// the double.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

// Order is kept and nulls become "<null>", so comparing with a list of ids also checks the order
// of the result.
template <class List>
std::vector<std::string> Ids(const List& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e ? e->GetId() : std::string("<null>"));
  return ids;
}

// A null lane gives an empty id, which lets the position table write "" for "no lane".
std::string IdOf(const LanePtr& lane) { return lane ? lane->GetId() : std::string(); }

/// A private folder for the files of one test, removed with the object.
class TempFolder {
 public:
  // Returns the path of the written file, ready to be passed to a load.
  std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }
  // Only composes a path and creates nothing, which is how the tests get the path of a file that
  // does not exist.
  std::string PathOf(const std::string& name) const { return dir_.File(name); }
  const std::string& path() const { return dir_.path(); }

 private:
  // The files exist only as long as this member, so the folder object must outlive each load that
  // uses one of its paths.
  orvanta::testing::TempDir dir_{"roadnet_hdmap"};
};

// Reads the file again on each call, so an edit made for one case cannot show up in another.
std::string SmallMapText() { return testutil::ReadFile(testutil::FixturePath("small_map.json")); }

using Json = nlohmann::ordered_json;

/// The small map's text after `edit` changed its routing-map data.
std::string EditedSmallMap(const std::function<void(Json&)>& edit) {
  // `edit` receives a reference into this document, so its changes are part of the text dumped
  // below. The ordered JSON type keeps the keys in the order of the file.
  auto doc = Json::parse(SmallMapText());
  edit(doc["hd_map"]["routing_map_data"]);
  return doc.dump();
}

// Exact comparison is fine here, because the same decimal numbers read from the file and written
// in the test give the same doubles.
bool SameOrigin(const PointLLH_t& a, const PointLLH_t& b) {
  return a.lon == b.lon && a.lat == b.lat && a.height == b.height;
}

// ---- loading -------------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::function<std::string()> text;  // nullptr: no file at the path
  int code;
  std::vector<std::string> log_fragments;  // "%PATH%" stands for the file's path
};

// Runs each case through one body: write the text, load it by path, then check the code, the log
// and what the map answers afterwards.
class LoadOutcomeTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadOutcomeTest, CodeLogAndMap) {
  const LoadCase& c = GetParam();
  TempFolder folder;
  // Without a text function nothing is written, and the load gets a path at which no file exists.
  const std::string path = c.text ? folder.Write("map.json", c.text()) : folder.PathOf("absent.json");
  testing::LogCapture capture;
  HDMap map;
  EXPECT_EQ(map.LoadMap(path), c.code);
  // The fragment is copied because the placeholder is replaced in it, and the parameter itself is
  // const.
  for (std::string fragment : c.log_fragments) {
    const auto at = fragment.find("%PATH%");
    // 6 is the length of "%PATH%". One replacement is enough, since no fragment holds the
    // placeholder twice.
    if (at != std::string::npos) fragment.replace(at, 6, path);
    EXPECT_TRUE(capture.Contains(fragment)) << fragment;
  }
  const Header header = map.GetHeader();
  // The expected values on success are those of the small map's header; no case that loads changes
  // them.
  if (c.code == MAP_OK) {
    EXPECT_EQ(header.version, "1.0");
    EXPECT_EQ(header.date, "2026-12-14");
    EXPECT_EQ(header.vendor, "orvanta test");
    EXPECT_TRUE(header.right_hand_drive);
    EXPECT_TRUE(SameOrigin(header.origin, PointLLH_t{121.4737, 31.2304, 4.0}));
    EXPECT_TRUE(map.GetLaneById("lane_1_1_0"));
  } else {
    // The map stays as it was: empty.
    EXPECT_EQ(header.version, "");
    EXPECT_FALSE(map.IsRightHandDrive());
    EXPECT_FALSE(map.GetLaneById("lane_1_1_0"));
    SectionList sections;
    // After a refused first load the map counts as never loaded, so range queries report that it
    // is not initialized instead of finding nothing.
    EXPECT_EQ(map.GetRangeSections({10, 3, 0}, 5, &sections), MAP_NOT_INITIALIZED);
  }
}

// The codes separate two stages. A file that cannot be opened or parsed into a map gives
// MAP_FILE_ERROR; one that parses but whose ids dangle or repeat gives MAP_MISSING_ELEMENT and a
// message naming the element.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadOutcomeTest,
    ::testing::Values(
        LoadCase{
            "missing_path", nullptr, MAP_FILE_ERROR, {"[MAP] failed to open json file: %PATH%", "Invalid arguments"}},
        LoadCase{"not_json",
                 [] { return std::string("this is not a map"); },
                 MAP_FILE_ERROR,
                 {"[MAP] Cereal-based reader failed due to: "}},
        LoadCase{"without_routing_map_data",
                 [] {
                   auto doc = nlohmann::ordered_json::parse(SmallMapText());
                   // Removes the whole key, so the parser itself fails, and its message has to
                   // name the missing part.
                   doc["hd_map"].erase("routing_map_data");
                   return doc.dump();
                 },
                 MAP_FILE_ERROR,
                 {"[MAP] Cereal-based reader failed due to: ", "routing_map_data"}},
        LoadCase{"valid", SmallMapText, MAP_OK, {"[HDMAP] load map file %PATH% success"}},
        // A dangling or repeated id refuses the whole map.
        LoadCase{"lane_names_a_missing_section",
                 [] { return EditedSmallMap([](Json& r) { r["lanes"][0]["section_id"] = "section_gone"; }); },
                 MAP_MISSING_ELEMENT,
                 {"[MAP] map file %PATH% refused: lane \"lane_1_1_0\" names section \"section_gone\", which the map "
                  "lacks"}},
        LoadCase{"lane_names_a_missing_road",
                 [] { return EditedSmallMap([](Json& r) { r["lanes"][3]["road_id"] = "road_gone"; }); },
                 MAP_MISSING_ELEMENT,
                 {"refused: lane \"lane_1_2_1\" names road \"road_gone\""}},
        LoadCase{"section_names_a_missing_road",
                 [] { return EditedSmallMap([](Json& r) { r["sections"][1]["road_id"] = ""; }); },
                 MAP_MISSING_ELEMENT,
                 {"refused: section \"section_1_2\" names road \"\", which the map lacks"}},
        LoadCase{"section_names_a_missing_lane",
                 [] { return EditedSmallMap([](Json& r) { r["sections"][0]["lane_ids"].push_back("lane_gone"); }); },
                 MAP_MISSING_ELEMENT,
                 {"refused: section \"section_1_1\" names lane \"lane_gone\""}},
        LoadCase{"duplicate_lane",
                 [] { return EditedSmallMap([](Json& r) { r["lanes"].push_back(r["lanes"][0]); }); },
                 MAP_MISSING_ELEMENT,
                 {"[MAP] map file %PATH% refused: two lanes have the id \"lane_1_1_0\""}},
        LoadCase{"duplicate_section",
                 [] { return EditedSmallMap([](Json& r) { r["sections"][2]["id"] = "section_1_1"; }); },
                 MAP_MISSING_ELEMENT,
                 {"refused: two sections have the id \"section_1_1\""}},
        LoadCase{"duplicate_lane_link",
                 [] { return EditedSmallMap([](Json& r) { r["lane_links"][1]["id"] = r["lane_links"][0]["id"]; }); },
                 MAP_MISSING_ELEMENT,
                 {"refused: two lane links have the id \"lane_link_1_1_0\""}},
        LoadCase{"duplicate_line",
                 [] {
                   auto doc = nlohmann::ordered_json::parse(SmallMapText());
                   auto& lines = doc["hd_map"]["semantic_map_data"]["lines"];
                   // Appends a copy of the first line, so the two records are identical; the
                   // repeated id alone is enough for a refusal.
                   lines.push_back(lines[0]);
                   return doc.dump();
                 },
                 MAP_MISSING_ELEMENT,
                 {"refused: two lines have the id \"line_1_1_b0\""}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// What is not a regular file is refused at once, naming it and its kind, by
// the map and the route readers alike: a pipe waited in open() for a writer
// (a SIGTERM, handled as the programs do, could not end it) and an endless one
// was read until memory ran out, as /dev/zero was; a directory failed with a
// string error. The child's address space is bounded (not under the
// sanitizers) so that a reader that reads on ends there.
struct NotAFileCase {
  const char* name;
  // Creates what the case needs inside the folder and returns its path, or an empty string when
  // that failed.
  std::function<std::string(TempFolder&)> path;
  // The wording expected between "is" and "not a regular file" in the log message.
  const char* kind;
};
// gtest finds this function by its name and uses it to print the parameter; without it the struct
// would be shown as raw bytes.
void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class NotAFileTest : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFileTest, IsRefusedAtOnceByTheMapAndTheRouteReaders) {
  TempFolder folder;
  const std::string path = GetParam().path(folder);
  // Stops here when the pipe could not be created, so a setup failure is not mistaken for a reader
  // that refused correctly.
  ASSERT_FALSE(path.empty());
  const std::string named = path + " is " + GetParam().kind + ", not a regular file";
  // The body runs in a child process, so a reader that blocks or uses up its memory cannot take
  // the test program with it. The lambda's return value comes back as the result, and each check
  // has its own number.
  const int result = testing::RunThenTerminate(
      [&] {
        // 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB. The code 10 means that the
        // bound could not be set, so nothing was tested.
        if (!testing::LimitAddressSpace(rlim_t{512} << 20)) return 10;
        try {
          testing::LogCapture capture;
          HDMap map;
          if (map.LoadMap(path) != MAP_FILE_ERROR) return 1;
          if (!capture.Contains(named)) return 2;
          routing::RoutingResponse route;
          // The route reader reports the same path with a different code from the map reader, but
          // with the same wording in the log.
          if (map.LoadRoute(path, &route, false, false) != MAP_ROUTE_NOT_FOUND) return 3;
          int lines = 0;
          // One capture covers both readers, so exactly two lines must name the path: one from
          // LoadMap and one from LoadRoute.
          for (const auto& line : capture.Lines()) lines += line.text.find(named) != std::string::npos ? 1 : 0;
          if (lines != 2) return 4;
          return 0;
        } catch (const std::exception&) {
          return 5;
        }
      },
      30);
  EXPECT_EQ(result, 0) << "1, 3: another code; 2, 4: not named; 5: threw; -1: did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotAFileTest,
    ::testing::Values(NotAFileCase{"Pipe",
                                   [](TempFolder& folder) {
                                     const std::string path = folder.PathOf("map.fifo");
                                     // The path is handed on only if the pipe was really created;
                                     // the empty string makes the test stop at its first check.
                                     return ::mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
                                   },
                                   "a pipe"},
                      NotAFileCase{"EndlessDevice", [](TempFolder&) { return std::string("/dev/zero"); }, "a device"},
                      NotAFileCase{"Directory", [](TempFolder& folder) { return folder.path(); }, "a directory"}),
    [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

// Holds the parsed small map and a map object that is not loaded yet. Each test edits data_ as it
// needs and loads it itself.
class HDMapTest : public ::testing::Test {
 protected:
  // The file is parsed anew for each test, so edits to data_ stay within one test.
  void SetUp() override { data_ = testutil::ReadSmallMap(); }
  HDMapData data_;
  HDMap map_;
};

TEST_F(HDMapTest, DrivingSideIsDefinedBeforeAnyLoad) {
  // Both ways of asking must give false on a map without a header, so that callers get a defined
  // side before the first load.
  EXPECT_FALSE(map_.IsRightHandDrive());
  EXPECT_FALSE(map_.GetHeader().right_hand_drive);
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  EXPECT_TRUE(map_.IsRightHandDrive());
}

TEST_F(HDMapTest, LoadSetsTheConverterOrigin) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  PointLLH_t origin;
  // The converter is one object for the whole process, so the origin set by a load is visible
  // without going through the map.
  ASSERT_EQ(CoordinateConverter::GetInstance().GetOrigin(&origin), 0);
  EXPECT_DOUBLE_EQ(origin.lon, 121.4737);
  EXPECT_DOUBLE_EQ(origin.lat, 31.2304);
  EXPECT_DOUBLE_EQ(origin.height, 4.0);
}

/// Loads a first map at origin 0, 0, 0 and exits with 0 when the load
/// succeeded, the header is the map's and the converter still has no origin.
void LoadAtZeroOriginAndExit(HDMapData data) {
  // Only the origin changes. The rest of the small map is valid, so the load itself has to
  // succeed.
  data.header.origin = PointLLH_t{0.0, 0.0, 0.0};
  HDMap map;
  const bool loaded = map.LoadMap(std::move(data)) == MAP_OK;
  const bool header_replaced = map.GetHeader().version == "1.0";
  testing::LogCapture capture;
  PointLLH_t origin;
  // GetOrigin answers 0 once an origin is set, as the other tests check; here it has to answer -4
  // instead.
  const bool unset = CoordinateConverter::GetInstance().GetOrigin(&origin) == -4;
  // The child reports through its exit code, so the three findings are folded into 0 or 1 and the
  // function does not return.
  std::exit(loaded && header_replaced && unset ? 0 : 1);
}

TEST_F(HDMapTest, FirstMapAtZeroOriginLeavesTheConverterUnset) {
  // The converter belongs to the process and cannot be unset again: look at
  // it in a freshly started copy of this test program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LoadAtZeroOriginAndExit(data_), ::testing::ExitedWithCode(0), "");
}

TEST_F(HDMapTest, ReloadAtTheSameOriginReplacesTheWholeHeader) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  // A copy with the same origin but a different version, vendor and driving side. All three must
  // change, which shows that an unchanged origin does not cut the header update short.
  HDMapData second = data_;
  second.header.version = "2.0";
  second.header.vendor = "another vendor";
  second.header.right_hand_drive = false;
  ASSERT_EQ(map_.LoadMap(std::move(second)), MAP_OK);
  const Header header = map_.GetHeader();
  EXPECT_EQ(header.version, "2.0");
  EXPECT_EQ(header.vendor, "another vendor");
  EXPECT_FALSE(map_.IsRightHandDrive());
}

TEST_F(HDMapTest, FailedReloadKeepsTheWholePreviousMap) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  // Kept so that the lane object itself, and not just its id, can be compared after the failed
  // load.
  const auto lane = map_.GetLaneById("lane_1_1_0");
  // The new map adds a line (it would load into the semantic store) but one
  // lane names a boundary line it lacks, so the routing store fails.
  HDMapData broken = data_;
  // Version and origin differ from the first map, so that a partly applied load would be visible
  // in either.
  broken.header.version = "2.0";
  broken.header.origin = PointLLH_t{10.0, 50.0, 0.0};
  broken.semantic_map_data.lines.push_back(LineData{"line_extra", {{0, 0, 0}, {1, 0, 0}}, 0.1, 0});
  // A missing boundary line refuses the load, whereas CenterPoints loads a map with a missing
  // centre line.
  broken.routing_map_data.lanes[2].left_line_id = "line_absent";
  testing::LogCapture capture;
  EXPECT_EQ(map_.LoadMap(broken), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't find line_absent"));
  EXPECT_TRUE(capture.Contains("[HDMAP] load routing map failed"));

  EXPECT_EQ(map_.GetHeader().version, "1.0");
  EXPECT_FALSE(map_.GetLineById("line_extra"));
  // Compares pointers: the map must still hold the very same object, not one rebuilt from equal
  // data.
  EXPECT_EQ(map_.GetLaneById("lane_1_1_0"), lane);
  EXPECT_EQ(IdOf(map_.GetCurrentLane({10, 1, 0}, nullptr)), "lane_1_1_0");
  PointLLH_t origin;
  ASSERT_EQ(CoordinateConverter::GetInstance().GetOrigin(&origin), 0);
  // The converter still has the first map's origin. A load may therefore pass its origin on only
  // after both stores have been built, as a later failure could not take it back.
  EXPECT_DOUBLE_EQ(origin.lon, 121.4737);
}

TEST_F(HDMapTest, ElementsStayValidAcrossALoad) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  const auto old_lane = map_.GetLaneById("lane_1_1_0");
  HDMapData moved = data_;
  for (auto& line : moved.semantic_map_data.lines) {
    for (auto& p : line.geometry) p.x += 1000;
  }
  ASSERT_EQ(map_.LoadMap(std::move(moved)), MAP_OK);
  ASSERT_TRUE(old_lane);
  // The lane kept from the first load holds its own geometry: it still starts at x 0, while the
  // lane with the same id in the new map starts at 1000.
  EXPECT_EQ(old_lane->GetPoly2d().min_x(), 0.0);
  EXPECT_EQ(map_.GetLaneById("lane_1_1_0")->GetPoly2d().min_x(), 1000.0);
  // The point lay on a lane of the old map; queries on the map see only the new data.
  EXPECT_FALSE(map_.GetCurrentLane({10, 1, 0}, nullptr));
}

TEST_F(HDMapTest, LoadMapOriginSetsOnlyTheConverter) {
  TempFolder folder;
  const std::string path = folder.Write("map.json", SmallMapText());
  // Tried first, so the failing call is seen to report the same code that LoadMap gives for a
  // missing file.
  EXPECT_EQ(map_.LoadMapOrigin(folder.PathOf("absent.json")), MAP_FILE_ERROR);
  EXPECT_EQ(map_.LoadMapOrigin(path), MAP_OK);
  PointLLH_t origin;
  ASSERT_EQ(CoordinateConverter::GetInstance().GetOrigin(&origin), 0);
  EXPECT_DOUBLE_EQ(origin.lat, 31.2304);
  // Only the converter was touched: the header stays empty, no lane is found and range queries
  // still treat the map as not loaded.
  EXPECT_EQ(map_.GetHeader().version, "");
  EXPECT_FALSE(map_.GetLaneById("lane_1_1_0"));
  SectionList sections;
  EXPECT_EQ(map_.GetRangeSections({10, 3, 0}, 5, &sections), MAP_NOT_INITIALIZED);
}

TEST_F(HDMapTest, ParametersAreKeptAsGiven) {
  const HDMapParam defaults = map_.GetParam();
  EXPECT_EQ(defaults.range, 300.0);
  EXPECT_EQ(defaults.reserved, 1);
  EXPECT_EQ(defaults.resolution, 0.25);
  // A negative range and a zero resolution are accepted and stored without correction, so whoever
  // uses the parameters has to cope with such values.
  EXPECT_EQ(map_.Init(HDMapParam{-5.0, 42, 0.0}), MAP_OK);
  const HDMapParam param = map_.GetParam();
  EXPECT_EQ(param.range, -5.0);
  EXPECT_EQ(param.reserved, 42);
  EXPECT_EQ(param.resolution, 0.0);
}

// ---- a map that was never loaded ----------------------------------------------------

TEST_F(HDMapTest, NeverLoadedMapAnswersEmpty) {
  testing::LogCapture capture;
  const PointENU_t p{10, 3, 0};
  // The output types differ, so each query is wrapped in a function without arguments that returns
  // only the code. The lambdas refer to p and map_ and must run while both are alive, as they do
  // in the loop below.
  const std::vector<std::pair<const char*, std::function<int()>>> range_queries = {
      {"sections", [&] { SectionList o; return map_.GetRangeSections(p, 10, &o); }},
      {"junctions", [&] { JunctionList o; return map_.GetRangeJunctions(p, 10, &o); }},
      {"lanes", [&] { LaneList o; return map_.GetRangeLanes(p, 10, &o); }},
      {"traffic lights", [&] { std::vector<TrafficLightPtr> o; return map_.GetRangeTrafficLights(p, 10, &o); }},
      {"stop lines", [&] { std::vector<StopLinePtr> o; return map_.GetRangeStopLines(p, 10, &o); }},
      {"sidewalks", [&] { std::vector<SidewalkPtr> o; return map_.GetRangeSidewalks(p, 10, &o); }},
      {"poles", [&] { std::vector<PolePtr> o; return map_.GetRangePoles(p, 10, &o); }},
      {"road markers", [&] { std::vector<RoadMarkerPtr> o; return map_.GetRangeRoadMarkers(p, 10, &o); }},
      {"crosswalks", [&] { std::vector<CrosswalkPtr> o; return map_.GetRangeCrosswalks(p, 10, &o); }},
      {"park areas", [&] { std::vector<ParkAreaPtr> o; return map_.GetRangeParkAreas(p, 10, &o); }},
      {"guide signs", [&] { std::vector<GuideSignPtr> o; return map_.GetRangeGuideSigns(p, 10, &o); }},
      {"obstacles", [&] { std::vector<ObstaclePtr> o; return map_.GetRangeObstacles(p, 10, &o); }},
  };
  // The label is added to the failure message, because all the queries share this one check.
  for (const auto& q : range_queries) EXPECT_EQ(q.second(), MAP_NOT_INITIALIZED) << q.first;
  EXPECT_TRUE(capture.Contains("[HDMAP] hdmap is not initialized"));

  EXPECT_FALSE(map_.GetLaneById("lane_1_1_0"));
  EXPECT_FALSE(map_.GetLineById("line_1_1_b0"));
  EXPECT_FALSE(map_.GetGroupTrafficLightById("group_traffic_light_1"));
  LaneList lanes;
  // Asking for everything succeeds with an empty list on an unloaded map, while the range queries
  // above report an error. Callers cannot use this code to tell whether a map is loaded.
  EXPECT_EQ(map_.GetAllLane(&lanes), MAP_OK);
  EXPECT_TRUE(lanes.empty());
  std::vector<PolePtr> poles;
  EXPECT_EQ(map_.GetAllPole(&poles), MAP_OK);
  EXPECT_TRUE(poles.empty());
  // Queries that return one element have no code; a null pointer is their answer here.
  EXPECT_FALSE(map_.GetCurrentLane(p, nullptr));
  EXPECT_FALSE(map_.GetNearestLane(p, nullptr));
  EXPECT_FALSE(map_.GetNearestSection(p));
  EXPECT_FALSE(map_.GetNearestJunction(p));
  EXPECT_FALSE(map_.GetNearestRoad(p));
  EXPECT_FALSE(map_.GetCurrentCrosswalk(p));
  EXPECT_FALSE(map_.GetForwardNearestJunction(p, 0.0, nullptr));
}

// ---- current versus nearest -------------------------------------------------------------

struct PositionCase {
  const char* name;
  PointENU_t point;
  const char* hint;  // section id, or "" for none
  bool lanes_reversed;  // section_1_1 lists its lanes the other way round
  // Expected ids from here on. An empty string means that nothing is found, which only the current
  // lane and section may show.
  const char* current_lane;
  const char* nearest_lane;
  const char* current_section;
  const char* nearest_section;
};

TEST_F(HDMapTest, CurrentVersusNearestLane) {
  // section_1_1 widened to y = 10 on its left: the band 7 < y < 10 lies in the
  // section but in none of its lanes.
  data_.semantic_map_data.lines.push_back(LineData{"line_wide", {{0, 10, 0}, {10, 10, 0}, {20, 10, 0}}, 0.1, 0});
  // The first section is section_1_1. Only its outline grows; its lanes still end at y 7.
  data_.routing_map_data.sections[0].left_boundary_id = "line_wide";
  // Copied after the widening, so both maps have the same shape and differ only in the order of
  // the two lane ids.
  HDMapData reversed = data_;
  auto& ids = reversed.routing_map_data.sections[0].lane_ids;
  std::swap(ids[0], ids[1]);

  // At y 9 the point is inside the section but 2 m outside its upper lane, so the current lane
  // falls back to the nearest one of that section. At y 3.5 both lanes are equally near and the
  // first listed id wins, so reversing the ids changes the answer. A hinted section replaces the
  // search for the lanes, but the section queries take no hint.
  const PositionCase cases[] = {
      {"in the section, outside its lanes", {10, 9, 0}, "", false, "lane_1_1_1", "lane_1_1_1", "section_1_1",
       "section_1_1"},
      {"on the shared lane border: first id wins", {10, 3.5, 0}, "", false, "lane_1_1_0", "lane_1_1_0",
       "section_1_1", "section_1_1"},
      {"tie with the ids reversed", {10, 3.5, 0}, "", true, "lane_1_1_1", "lane_1_1_1", "section_1_1",
       "section_1_1"},
      {"off the map", {10, -5, 0}, "", false, "", "lane_1_1_0", "", "section_1_1"},
      {"hint far from the point", {10, 5, 0}, "section_2_2", false, "lane_2_2_1", "lane_2_2_1", "section_1_1",
       "section_1_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloads for each case, since the tie cases need different id orders in the same map object.
    ASSERT_EQ(map_.LoadMap(c.lanes_reversed ? reversed : data_), MAP_OK);
    const SectionPtr hint = *c.hint ? map_.GetSectionById(c.hint) : nullptr;
    EXPECT_EQ(IdOf(map_.GetCurrentLane(c.point, hint)), c.current_lane);
    EXPECT_EQ(IdOf(map_.GetNearestLane(c.point, hint)), c.nearest_lane);
    const auto current = map_.GetCurrentSection(c.point);
    EXPECT_EQ(current ? current->GetId() : "", c.current_section);
    EXPECT_EQ(map_.GetNearestSection(c.point)->GetId(), c.nearest_section);
    const auto road = map_.GetCurrentRoad(c.point);
    // A road is expected exactly where a current section is expected.
    EXPECT_EQ(road ? road->GetId() : "", *c.current_section ? "road_1" : "");
    EXPECT_EQ(map_.GetNearestRoad(c.point)->GetId(), "road_1");
  }
}

TEST_F(HDMapTest, CurrentJunctionAndCrosswalk) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  EXPECT_EQ(map_.GetCurrentJunction({47, 3, 0})->GetId(), "junction_1");
  EXPECT_FALSE(map_.GetCurrentJunction({10, 3, 0}));
  // The nearest junction is returned although its centroid at x 47.5 is more than 37 m from the
  // point; "nearest" needs no containment.
  EXPECT_EQ(map_.GetNearestJunction({10, 3, 0})->GetId(), "junction_1");
  EXPECT_EQ(map_.GetCurrentCrosswalk({58, 3, 0})->GetId(), "crosswalk_1");
  EXPECT_FALSE(map_.GetCurrentCrosswalk({50, 3, 0}));
}

TEST_F(HDMapTest, JunctionAheadAndBehindByHeadingGap) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  const auto junction = map_.GetJunctionById("junction_1");
  const auto lane = map_.GetLaneById("lane_1_1_0");  // on road_1, which overlaps junction_1
  // Straight south of the junction's centroid: the heading to it is exactly pi/2.
  const Vec2d& c = junction->GetPoly2d().centroid();
  // Using the centroid's own x makes the horizontal difference exactly zero. Any rounding there
  // would move the heading off pi/2.
  const PointENU_t point{c.x(), c.y() - 23.5, 0};
  // A fatal and exact check, because the cases at 0.0 and -1e-9 lie on either side of the bound
  // only if this heading is exactly pi/2.
  ASSERT_EQ(junction->HeadingFromPoint2Junction(point), kHalfPi);

  struct Case {
    double heading;
    bool ahead;
  };
  // The last case needs the folding: 2 pi - 6 is about 0.28, well within pi/2, whereas an unfolded
  // gap of 6 would put the junction behind.
  const Case cases[] = {
      {kHalfPi, true},             // gap 0
      {0.0, true},                 // gap exactly pi/2 counts as ahead
      {kPi, true},                 // gap pi/2 from the other side
      {-1e-9, false},              // just beyond pi/2
      {-kHalfPi, false},           // gap pi
      {kHalfPi + 6.0, true},       // gap 6 folds to 2 pi - 6
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.heading);
    const auto forward = map_.GetForwardNearestJunction(point, k.heading, lane);
    const auto backward = map_.GetBackwardNearestJunction(point, k.heading, lane);
    EXPECT_EQ(forward != nullptr, k.ahead);
    // Ahead and behind exclude each other: for each heading exactly one of the two queries finds
    // the junction.
    EXPECT_EQ(backward != nullptr, !k.ahead);
  }
  // Without a lane the point's current road is used: off every road, none.
  EXPECT_FALSE(map_.GetForwardNearestJunction(point, kHalfPi, nullptr));
  // Here the point lies on road_1, so the road can be found without a lane and the junction it
  // overlaps is returned.
  EXPECT_EQ(map_.GetForwardNearestJunction({10, 3, 0}, 0.0, nullptr), junction);
}

// ---- lane geometry and centre points ------------------------------------------------------

TEST_F(HDMapTest, LaneLinePoints) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  const auto lane = map_.GetLaneById("lane_1_1_0");
  // The old point must be gone after the first call, which shows that the output is replaced
  // rather than extended.
  std::vector<PointENU_t> points{{9, 9, 9}};
  ASSERT_EQ(map_.GetLeftLaneLineGeo(lane, &points), MAP_OK);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_TRUE(Equal(points[2], PointENU_t{20, 3.5, 0}));
  ASSERT_EQ(map_.GetRightLaneLineGeo(lane, &points), MAP_OK);
  EXPECT_TRUE(Equal(points[0], PointENU_t{0, 0, 0}));
  ASSERT_EQ(map_.GetCenterLaneLineGeo(lane, &points), MAP_OK);
  EXPECT_TRUE(Equal(points[1], PointENU_t{10, 1.75, 0}));

  testing::LogCapture capture;
  // Null lanes and null outputs are both refused as invalid input and logged.
  EXPECT_EQ(map_.GetLeftLaneLineGeo(nullptr, &points), MAP_INVALID_INPUT);
  EXPECT_EQ(map_.GetCenterLaneLineGeo(lane, nullptr), MAP_INVALID_INPUT);
  EXPECT_TRUE(capture.Contains("null pointer"));

  // A lane kept from an earlier map whose left line the current map lacks.
  HDMapData other = data_;
  for (auto& line : other.semantic_map_data.lines) {
    if (line.id == "line_1_1_b1") line.id = "line_renamed";
  }
  // The references are renamed along with the line, so the new map is consistent and loads. The
  // border is named as left line by one lane and as right line by its neighbour, hence both
  // checks.
  for (auto& l : other.routing_map_data.lanes) {
    if (l.left_line_id == "line_1_1_b1") l.left_line_id = "line_renamed";
    if (l.right_line_id == "line_1_1_b1") l.right_line_id = "line_renamed";
  }
  ASSERT_EQ(map_.LoadMap(std::move(other)), MAP_OK);
  points = {{9, 9, 9}};
  // The old lane knows its lines by id only, and the id is looked up in the current map. The
  // lookup fails, and the output keeps its earlier point.
  EXPECT_EQ(map_.GetLeftLaneLineGeo(lane, &points), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] can't findline_1_1_b1"));
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(Equal(points[0], PointENU_t{9, 9, 9}));
}

TEST_F(HDMapTest, CenterPoints) {
  auto& lines = data_.semantic_map_data.lines;
  for (auto& line : lines) {
    // Four points with different heights, so the expected point can be told apart by its z as
    // well.
    if (line.id == "line_1_1_c0") line.geometry = {{0, 1.75, 0}, {5, 1.75, 1}, {10, 1.75, 2}, {20, 1.75, 3}};
    // A single point is the smallest line with a middle: 1 / 2 gives index 0.
    if (line.id == "line_2_1_c0") line.geometry = {{7, 5, 9}};
  }
  // The load accepts the missing centre line, and only asking for this lane's centre fails below.
  data_.routing_map_data.lanes[7].center_line_id = "line_absent";  // lane_2_2_1
  for (auto& b : data_.routing_map_data.junctions[0].boundaries) {
    // The corners are raised to z 5, but the centre is expected at z 0: a junction's centre takes
    // no height from its boundary.
    for (auto& p : b.geometry) p.z = 5.0;
  }
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);

  PointENU_t out{-1, -1, -1};
  EXPECT_EQ(map_.GetCenterPoint(map_.GetLaneById("lane_1_1_0"), &out), MAP_OK);
  EXPECT_TRUE(Equal(out, PointENU_t{10, 1.75, 2}));  // 4 points: index 2
  EXPECT_EQ(map_.GetCenterPoint(map_.GetLaneById("lane_2_1_0"), &out), MAP_OK);
  EXPECT_TRUE(Equal(out, PointENU_t{7, 5, 9}));  // 1 point: that one
  EXPECT_EQ(map_.GetCenterPoint(map_.GetSectionById("section_1_1"), &out), MAP_OK);
  // Both choices take the index count / 2. Two lanes give index 1, lane_1_1_1, and the three
  // points of its centre line give index 1 again, the point at x 10.
  EXPECT_TRUE(Equal(out, PointENU_t{10, 5.25, 0}));  // lane 1 of 2, its 3-point line's middle
  EXPECT_EQ(map_.GetCenterPoint(map_.GetJunctionById("junction_1"), &out), MAP_OK);
  EXPECT_DOUBLE_EQ(out.x, 47.5);
  EXPECT_DOUBLE_EQ(out.y, 3.5);
  EXPECT_EQ(out.z, 0.0);

  testing::LogCapture capture;
  // Reset so that the final check can tell whether any of the failing calls wrote to the output.
  out = PointENU_t{-1, -1, -1};
  EXPECT_EQ(map_.GetCenterPoint(map_.GetLaneById("lane_2_2_1"), &out), MAP_MISSING_ELEMENT);
  // A null lane counts as a missing element, while a null section or junction is invalid input.
  // Callers that compare codes have to keep the two apart.
  EXPECT_EQ(map_.GetCenterPoint(LanePtr(), &out), MAP_MISSING_ELEMENT);
  EXPECT_EQ(map_.GetCenterPoint(SectionPtr(), &out), MAP_INVALID_INPUT);
  EXPECT_EQ(map_.GetCenterPoint(JunctionPtr(), &out), MAP_INVALID_INPUT);
  EXPECT_EQ(map_.GetCenterPoint(map_.GetLaneById("lane_1_1_0"), nullptr), MAP_INVALID_INPUT);
  EXPECT_TRUE(Equal(out, PointENU_t{-1, -1, -1}));
}

// ---- turn lanes and ranks -------------------------------------------------------------------

TEST_F(HDMapTest, TurnLanes) {
  // A link that leads to an unknown lane does not refuse the map, unlike a lane that names an
  // unknown section or road.
  data_.routing_map_data.lane_links[5].to_lane_id = "lane_gone";  // lane_2_1_1 -> nowhere
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  const auto lane = [&](const char* id) { return map_.GetLaneById(id); };

  // Starts with an unrelated lane, so the first query also shows that the earlier content is
  // dropped.
  LaneList out{lane("lane_1_1_0")};
  // The link's turn type decides which query returns the lane: the link from lane_1_2_1 to
  // lane_2_1_1 counts as left, so the straight query below finds nothing for the same lane.
  EXPECT_EQ(map_.GetTurnLeftLanes(lane("lane_1_2_1"), &out), MAP_OK);
  EXPECT_EQ(Ids(out), std::vector<std::string>{"lane_2_1_1"});
  EXPECT_EQ(map_.GetGoStraightLanes(lane("lane_1_2_1"), &out), MAP_OK);
  EXPECT_TRUE(out.empty());  // emptied although nothing was found
  EXPECT_EQ(map_.GetGoStraightLanes(lane("lane_1_2_0"), &out), MAP_OK);
  EXPECT_EQ(Ids(out), std::vector<std::string>{"lane_2_1_0"});
  EXPECT_EQ(map_.GetTurnRightLanes(lane("lane_1_2_0"), &out), MAP_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(map_.GetTurnLeftAroundLanes(lane("lane_1_2_1"), &out), MAP_OK);
  // Lanes without a matching link are not an error: the code is MAP_OK and the list comes back
  // empty.
  EXPECT_EQ(map_.GetTurnRightAroundLanes(lane("lane_1_2_1"), &out), MAP_OK);
  EXPECT_TRUE(out.empty());
  // The straight link of lane_2_1_1 leads to a lane the map lacks: skipped.
  EXPECT_EQ(map_.GetGoStraightLanes(lane("lane_2_1_1"), &out), MAP_OK);
  EXPECT_TRUE(out.empty());

  testing::LogCapture capture;
  // Null arguments are the one case here that gives an error code, for the lane and for the output
  // alike.
  EXPECT_EQ(map_.GetTurnLeftLanes(nullptr, &out), MAP_INVALID_INPUT);
  EXPECT_EQ(map_.GetTurnLeftLanes(lane("lane_1_2_1"), nullptr), MAP_INVALID_INPUT);
  EXPECT_TRUE(capture.Contains("null pointer"));
}

TEST_F(HDMapTest, DrivableRankFollowsTheLoadedDrivingSide) {
  // lane_2_2_1 is a bus lane, not drivable, in a section of two lane ids.
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  // The rank comes from the lane's place in the section's id list, and the lane gets one although
  // it is not drivable itself. With the map's driving side it is counted from the first id:
  // lane_2_2_0 has 0 and lane_2_2_1 has 1.
  EXPECT_EQ(map_.GetDrivableLaneRankOfSection(map_.GetLaneById("lane_2_2_1")), 1u);
  EXPECT_EQ(map_.GetDrivableLaneRankOfSection(map_.GetLaneById("lane_2_2_0")), 0u);
  data_.header.right_hand_drive = false;
  // The side is read from the loaded header, so changing data_ takes effect only with a new load.
  // Counting then starts at the other end and lane_2_2_1 gets rank 0.
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  EXPECT_EQ(map_.GetDrivableLaneRankOfSection(map_.GetLaneById("lane_2_2_1")), 0u);
  EXPECT_EQ(map_.GetStraightLaneRankOfSection(map_.GetLaneById("lane_1_2_1")), 1u);
}

TEST_F(HDMapTest, LinksAndNeighboursThroughTheFacade) {
  ASSERT_EQ(map_.LoadMap(data_), MAP_OK);
  const auto from = map_.GetLaneById("lane_1_2_1");
  LaneLinkList links;
  EXPECT_EQ(map_.GetSuccessorLinks(from, &links), MAP_OK);
  EXPECT_EQ(map_.GetPredecessorLinks(from, &links), MAP_OK);  // appends
  // Successors were asked for first, so links[0] leads out of the lane and links[1] leads into it.
  // The checks below rely on these positions.
  EXPECT_EQ(Ids(links), (std::vector<std::string>{"lane_link_1_2_1", "lane_link_1_1_1"}));
  EXPECT_EQ(map_.GetSuccessor(links[0])->GetId(), "lane_2_1_1");
  EXPECT_EQ(map_.GetPredecessor(links[1])->GetId(), "lane_1_1_1");
  EXPECT_TRUE(map_.IsIntoWaiting(links[0]));
  // Compares pointers: the search between two lanes must return the same link object that the
  // successor query gave.
  EXPECT_EQ(map_.GetLaneLinkBetweenLanes(from, map_.GetLaneById("lane_2_1_1")), links[0]);
  RoadList roads;
  EXPECT_EQ(map_.GetSuccessors(map_.GetRoadById("road_1"), &roads), MAP_OK);
  EXPECT_EQ(Ids(roads), std::vector<std::string>{"road_2"});
  LaneList lanes;
  EXPECT_EQ(map_.GetLanesBySections({map_.GetSectionById("section_1_1"), map_.GetSectionById("section_2_2")},
                                     &lanes),
            MAP_OK);
  // Lanes come section by section in the order the sections were passed, and within a section in
  // the order of its ids. The sections need not be neighbours.
  EXPECT_EQ(Ids(lanes), (std::vector<std::string>{"lane_1_1_0", "lane_1_1_1", "lane_2_2_0", "lane_2_2_1"}));
}

// ---- route records ------------------------------------------------------------------------------

TEST(RoutingResponseTest, DefaultsAreEmpty) {
  // Both records are default-constructed as const objects, so the values checked can only come
  // from the types' own initialisers.
  const routing::RoutingResponse response;
  EXPECT_EQ(response.stamp, 0u);
  EXPECT_TRUE(response.nodes.empty());
  EXPECT_TRUE(response.reserved_items.empty());
  EXPECT_TRUE(Equal(response.destination, PointENU_t{0, 0, 0}));
  const routing::RoutingNode node;
  EXPECT_EQ(node.type, routing::ROUTING_NODE_LANE);
  EXPECT_EQ(node.length, 0.0);
  // One check covers the four ids of the connection, so a failure here does not tell which of them
  // was set.
  EXPECT_TRUE(node.connection.from_section_id.empty() && node.connection.to_section_id.empty() &&
              node.connection.from_lane_id.empty() && node.connection.to_lane_id.empty());
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
