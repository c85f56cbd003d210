// Saving routes to CSV files through the map facade. Routing reads the
// process-wide map, so each case loads its map there (each case is its own
// process).
//
//   r1: section s1, x 0..99, lanes a (left), b (right)
//   r2: section s2, x 110..209, lanes c (left), d (right)
//   a -> c through a lane link with a reference line, inside junction junction_1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geoframe/coordinate_converter.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"
#include "roadnet/hdmap.h"
#include "route_map_builder.h"
#include "routing/route_file.h"

namespace orvanta {
namespace hdm {
namespace {

namespace fs = std::filesystem;
using routing::RoutingNode;
using routing::RoutingResponse;
using testutil::RouteMapBuilder;
using testutil::Straight;

// Matched byte for byte, line break included, at the top of saved files. The load tests put the
// same text before their hand-written rows, and a file whose first line is anything else is
// refused, so a change of columns has to reach both directions.
const std::string kHeaderLine = "road_id,section_id,lane_id,longitude,latitude,height\n";

// Both sections are two lanes wide, so a and c have their centre at y 5.25 and b and d at 1.75.
// a_c is the only lane link: b gets to c only by changing to a first, and d cannot be reached from
// r1. Several load cases depend on these gaps, so an added link would change what they expect.
RouteMapBuilder TwoRoads(PointLLH_t origin = PointLLH_t{116.3, 39.9, 50.0}) {
  RouteMapBuilder b(origin);
  b.AddSection("r1", "s1", 0.0, 0.0, 99.0, {{"a"}, {"b"}});
  b.AddSection("r2", "s2", 110.0, 0.0, 99.0, {{"c"}, {"d"}});
  // The sections have to be added first, because LinkLanes and AddJunction look up their lanes and
  // use the record found. The reference line bridges the gap from x 99 to 110 in 11 steps of one
  // metre.
  b.LinkLanes("a_c", "a", "c", Straight(99, 5.25, 110, 5.25, 11));
  b.AddJunction("junction_1", {{99, 0, 0}, {110, 0, 0}, {110, 7, 0}, {99, 7, 0}}, {"a", "b"});
  return b;
}

// Sets only the ids. The type keeps its default, and the coordinates expected in a saved file come
// from the centre line in the map, not from the node.
RoutingNode LaneNode(const std::string& road, const std::string& section, const std::string& lane) {
  RoutingNode node;
  node.section_id = section;
  node.lane_id = lane;
  node.road_id = road;
  return node;
}

// A connection carries the junction id in section_id, the field that Elements prints in angle
// brackets. The four connection strings go in as both sections first, then both lanes; swapped
// arguments would still compile.
RoutingNode Connection(const std::string& junction, const std::string& from_section, const std::string& to_section,
                       const std::string& from_lane, const std::string& to_lane) {
  RoutingNode node;
  node.section_id = junction;
  node.type = routing::ROUTING_NODE_CONNECTION;
  node.connection = {from_section, to_section, from_lane, to_lane};
  return node;
}

// AFolderGetsATimeStampedFile repeats the default stamp as a literal to work out the expected file
// name, so the two values must change together.
RoutingResponse Route(std::vector<RoutingNode> nodes, std::uint64_t stamp = 1765000000123456789ULL) {
  RoutingResponse route;
  route.stamp = stamp;
  route.nodes = std::move(nodes);
  return route;
}

// A file that cannot be opened reads as an empty string, just like an empty file. Comparisons with
// non-empty text still catch a missing file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The data line the file should hold for a lane whose middle centre-line
/// point is `middle` (local coordinates).
std::string ExpectedLine(const std::string& road, const std::string& section, const std::string& lane,
                         const PointENU_t& middle) {
  PointLLH_t point;
  // The conversion uses the process-wide origin, so a map with an origin must be loaded before
  // this is called. EXPECT is used because gtest's ASSERT macros need a function that returns
  // void.
  EXPECT_EQ(CoordinateConverter::GetInstance().ENU2LLA(middle, &point), 0);
  // The text comes from the same FormatRouteLine that the routing code offers, so these tests
  // check which lanes and points are written and in what order, not the number format by itself.
  return FormatRouteLine({road, section, lane, point}) + "\n";
}

// Loads the two-road map before each case, which also gives ExpectedLine its origin. No routing
// graph is built, as saving works from the map alone. A failed load in SetUp stops the case before
// its body runs.
class SaveRouteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(TwoRoads().Build()), MAP_OK); }

  HDMap& map() { return HDMapUtil::GetInstance(); }
  testing::TempDir dir_{"route_save"};
};

TEST_F(SaveRouteTest, AnEmptyRouteGivesTheHeaderAlone) {
  const std::string path = dir_.File("empty.csv");
  // A response without nodes counts as valid input: the call succeeds and still creates the file.
  EXPECT_EQ(map().SaveRoute(path, RoutingResponse{}), MAP_OK);
  EXPECT_EQ(ReadAll(path), kHeaderLine);
}

TEST_F(SaveRouteTest, OneLinePerLaneAtItsMiddleCentrePoint) {
  const std::string path = dir_.File("route.csv");
  // The connection in the middle must leave no row of its own: three nodes go in and two data
  // lines come out.
  const RoutingResponse route =
      Route({LaneNode("r1", "s1", "a"), Connection("junction_1", "s1", "s2", "a", "c"), LaneNode("r2", "s2", "c")});
  testing::LogCapture capture;
  EXPECT_EQ(map().SaveRoute(path, route), MAP_OK);
  // 100 centre-line points: the middle one is index 50, at x 50 (a) and 160 (c).
  EXPECT_EQ(ReadAll(path), kHeaderLine + ExpectedLine("r1", "s1", "a", {50, 5.25, 0}) +
                               ExpectedLine("r2", "s2", "c", {160, 5.25, 0}));
  EXPECT_TRUE(capture.Contains("[ROUTING] save route " + path + " success"));
}

TEST_F(SaveRouteTest, LanesTheMapLacksAreLeftOut) {
  const std::string path = dir_.File("route.csv");
  // An unknown lane is no error when saving. Its row is dropped, the call still returns MAP_OK,
  // and d keeps its row at x 110 + 50 = 160 and y 0.5 * 3.5 = 1.75.
  EXPECT_EQ(map().SaveRoute(path, Route({LaneNode("r1", "s1", "gone"), LaneNode("r2", "s2", "d")})), MAP_OK);
  EXPECT_EQ(ReadAll(path), kHeaderLine + ExpectedLine("r2", "s2", "d", {160, 1.75, 0}));
}

TEST_F(SaveRouteTest, AFolderGetsATimeStampedFile) {
  // The folder is given with and without a closing slash. Both routes have the same stamp and so
  // the same file name, which means the second save has to replace the first file.
  for (const std::string& folder : {dir_.path(), dir_.path() + "/"}) {
    EXPECT_EQ(map().SaveRoute(folder, Route({LaneNode("r1", "s1", "a")})), MAP_OK);
  }
  const std::string expected = RouteFilePath(dir_.path(), 1765000000123456789ULL);
  ASSERT_TRUE(fs::exists(expected)) << expected;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  // Comparing the whole listing also catches a second name or a temporary file left behind.
  EXPECT_EQ(names, std::vector<std::string>{fs::path(expected).filename().string()});
}

TEST_F(SaveRouteTest, AGivenNameKeepsItsBlanksAndColons) {
  // The path names a file and not a folder, so it must be used character for character, with no
  // time stamp added.
  const std::string path = dir_.File("my route 12:30.csv");
  EXPECT_EQ(map().SaveRoute(path, Route({LaneNode("r1", "s1", "a")})), MAP_OK);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SaveRouteTest, AFileThatCannotBeWrittenGivesTwo) {
  testing::LogCapture capture;
  // The parent folder does not exist, and saving does not create it. The route is empty, so the
  // failure cannot come from a lane or a conversion.
  EXPECT_EQ(map().SaveRoute(dir_.File("missing/route.csv"), Route({})), MAP_ROUTE_FILE_NOT_WRITABLE);
  EXPECT_TRUE(capture.Contains("File not found . can't open " + dir_.File("missing/route.csv")));
  // An existing folder, but with ".csv" inside its name. Unlike the plain folders above, it gets
  // no time-stamped file: the call fails and the folder stays empty.
  fs::create_directory(dir_.File("x.csv.d"));
  EXPECT_EQ(map().SaveRoute(dir_.File("x.csv.d/"), Route({})), MAP_ROUTE_FILE_NOT_WRITABLE);
  EXPECT_TRUE(fs::is_empty(dir_.File("x.csv.d")));
}

TEST(SaveRouteFaultTest, ALaneWithoutCentrePointsFailsAndKeepsTheEarlierFile) {
  RouteMapBuilder b = TwoRoads();
  // Two ways to have no centre points: the line of c exists but has no vertices, while d names a
  // line that is not in the map. LoadMap accepts both, so the fault only shows when a route is
  // saved.
  b.Line("c_centre")->geometry.clear();
  b.Lane("d")->center_line_id = "no_such_line";
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(b.Build()), MAP_OK);
  testing::TempDir dir("route_save");
  const std::string path = dir.Write("route.csv", "earlier\n");
  for (const char* lane : {"c", "d"}) {
    testing::LogCapture capture;
    // The good lane a comes before the faulty one. A save that wrote row by row into the target
    // would already have destroyed the earlier text when it reached the second lane.
    EXPECT_EQ(HDMapUtil::GetInstance().SaveRoute(path, Route({LaneNode("r1", "s1", "a"), LaneNode("r2", "s2", lane)})),
              MAP_ROUTE_NOT_FOUND);
    EXPECT_TRUE(capture.Contains("routing error center line's geometry's size need > 0"));
    EXPECT_EQ(ReadAll(path), "earlier\n");
  }
  // Only route.csv may remain, so a failed save must not leave a partly written file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The same ids go into the map and into the route node. The lane is therefore found, and the
// refusal can only come from the characters in its ids.
struct BadIdCase {
  const char* name;
  const char* road;
  const char* section;
  const char* lane;
};

// gtest finds this by argument-dependent lookup and prints the case name in failure messages;
// without it the struct would be shown as raw bytes.
void PrintTo(const BadIdCase& c, std::ostream* os) { *os << c.name; }

class SaveRouteBadIdTest : public ::testing::TestWithParam<BadIdCase> {};

TEST_P(SaveRouteBadIdTest, AnIdThatWouldBreakTheFileIsRefused) {
  const BadIdCase& c = GetParam();
  RouteMapBuilder b;
  b.AddSection(c.road, c.section, 0.0, 0.0, 50.0, {{c.lane}});
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(b.Build()), MAP_OK);
  testing::TempDir dir("route_save");
  testing::LogCapture capture;
  EXPECT_EQ(HDMapUtil::GetInstance().SaveRoute(dir.File("route.csv"), Route({LaneNode(c.road, c.section, c.lane)})),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir.File("route.csv")));
  EXPECT_TRUE(capture.Contains("holds ',' or a line break"));
}

// A comma adds a field and a line break ends the row early: road "r,1" would give seven fields
// instead of six. The case names become part of the test names, where gtest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SaveRouteBadIdTest,
                         ::testing::Values(BadIdCase{"CommaInRoad", "r,1", "s1", "a"},
                                           BadIdCase{"LineBreakInSection", "r1", "s\n1", "a"},
                                           BadIdCase{"CommaInLane", "r1", "s1", "a,b"},
                                           BadIdCase{"LineBreakInLane", "r1", "s1", "a\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaveRouteFaultTest, WithoutAMapOriginNothingIsWritten) {
  // A map whose origin is (0, 0, 0) never sets the converter's origin.
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(TwoRoads(PointLLH_t{}).Build()), MAP_OK);
  testing::TempDir dir("route_save");
  // The lane is one that saves well elsewhere, so the failure comes from the conversion. This
  // needs a process of its own: a zero origin is not set on the converter, so the origin of a map
  // loaded earlier would still be in place.
  EXPECT_EQ(HDMapUtil::GetInstance().SaveRoute(dir.File("route.csv"), Route({LaneNode("r1", "s1", "a")})),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir.File("route.csv")));
  // An empty route needs no conversion.
  EXPECT_EQ(HDMapUtil::GetInstance().SaveRoute(dir.File("route.csv"), RoutingResponse{}), MAP_OK);
}

TEST(SaveRouteFaultTest, APointWithoutAFinitePositionIsNotWritten) {
  // A lane far beyond the earth: its middle has no finite longitude and
  // latitude, and a file holding "nan" could not be loaded back.
  RouteMapBuilder b;
  // 1e160 is itself a finite double, but its square would be 1e320, beyond the largest double of
  // about 1.8e308. The 50 m of length vanish in rounding, so all vertices share one x.
  b.AddSection("r1", "s1", 1e160, 0.0, 50.0, {{"far"}});
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(b.Build()), MAP_OK);
  testing::TempDir dir("route_save");
  testing::LogCapture capture;
  EXPECT_EQ(HDMapUtil::GetInstance().SaveRoute(dir.File("route.csv"), Route({LaneNode("r1", "s1", "far")})),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir.File("route.csv")));
  EXPECT_TRUE(capture.Contains("the middle point of lane far cannot be converted"));
}

TEST(SaveRouteFacadeTest, AnyFacadeSavesFromTheProcessWideMap) {
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(TwoRoads().Build()), MAP_OK);
  HDMap other;  // never loaded
  testing::TempDir dir("route_save");
  // The object called holds no map, yet lane b is found and its middle converted, so both the
  // lookup and the origin come from the process-wide state.
  EXPECT_EQ(other.SaveRoute(dir.File("route.csv"), Route({LaneNode("r1", "s1", "b")})), MAP_OK);
  EXPECT_EQ(ReadAll(dir.File("route.csv")), kHeaderLine + ExpectedLine("r1", "s1", "b", {50, 1.75, 0}));
}

// ---- loading -------------------------------------------------------------------------

/// "lane" for a lane element, "<junction>" for a connection element.
std::vector<std::string> Elements(const RoutingResponse& route) {
  std::vector<std::string> out;
  for (const RoutingNode& node : route.nodes) {
    // Every type other than a lane is printed as a connection, whose section_id holds the junction
    // id.
    out.push_back(node.type == routing::ROUTING_NODE_LANE ? node.lane_id : "<" + node.section_id + ">");
  }
  return out;
}

// Writes the input rows of the load tests in the format that saving uses. The lane id need not
// exist and the point need not lie on that lane, which lets a case pair an unknown id with a
// usable position.
std::string DataLine(const std::string& road, const std::string& section, const std::string& lane,
                     const PointENU_t& point) {
  return ExpectedLine(road, section, lane, point);
}

// Loading needs the routing graph as well as the map. The graph is built from the map loaded at
// that moment, so InitRoutingGraph has to follow LoadMap; a later LoadMap does not add nodes to
// it.
class LoadRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(map().LoadMap(TwoRoads().Build()), MAP_OK);
    ASSERT_EQ(map().InitRoutingGraph(), MAP_OK);
  }
  HDMap& map() { return HDMapUtil::GetInstance(); }
  /// A marked route whose stamp and destination loading must not touch on failure.
  static RoutingResponse Marked() {
    RoutingResponse route;
    route.stamp = 42;
    route.destination = {1, 2, 3};
    // Two blank nodes make the clearing visible: if the route started empty, a failed load that
    // left the nodes alone would look the same as one that emptied them.
    route.nodes.resize(2);
    return route;
  }
  // Expects a route made by Marked. A failed load empties the nodes but leaves the stamp and
  // destination as they were, so the caller must not read an unchanged stamp as a valid route.
  static void ExpectFailedLoad(const RoutingResponse& route) {
    EXPECT_TRUE(route.nodes.empty());
    EXPECT_EQ(route.stamp, 42u);
    EXPECT_EQ(route.destination.x, 1.0);
  }
  testing::TempDir dir_{"route_load"};
};

TEST_F(LoadRouteTest, ASavedRouteLoadsBackWithItsLastLaneAsDestination) {
  RoutingResponse planned;
  // Both points lie in the left lanes, whose y range is 3.5 to 7: the start 10 m into a, the goal
  // 40 m into c.
  ASSERT_EQ(map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {150, 5, 0}}, &planned, false, false, {}), MAP_OK);
  ASSERT_EQ(Elements(planned), (std::vector<std::string>{"a", "<junction_1>", "c"}));
  const std::string path = dir_.File("route.csv");
  ASSERT_EQ(map().SaveRoute(path, planned), MAP_OK);
  for (bool replan : {false, true}) {
    RoutingResponse loaded = Marked();
    ASSERT_EQ(map().LoadRoute(path, &loaded, replan, false), MAP_OK);
    ASSERT_EQ(Elements(loaded), Elements(planned));
    for (std::size_t i = 0; i < planned.nodes.size(); ++i) {
      // The file has columns for ids and a position only, so lengths and connections must be
      // worked out again from the map and still equal the planned ones.
      EXPECT_DOUBLE_EQ(loaded.nodes[i].length, planned.nodes[i].length) << i;
      EXPECT_EQ(loaded.nodes[i].road_id, planned.nodes[i].road_id) << i;
      EXPECT_EQ(loaded.nodes[i].connection.to_lane_id, planned.nodes[i].connection.to_lane_id) << i;
    }
    EXPECT_GE(loaded.stamp, planned.stamp);
    // The middle of c, not the planned destination; the file's 10 decimals
    // of a degree hold it to about 11 micrometres.
    EXPECT_NEAR(loaded.destination.x, 160.0, 1e-4);
    EXPECT_NEAR(loaded.destination.y, 5.25, 1e-4);
  }
}

TEST_F(LoadRouteTest, ReplanningRoutesThroughTheFileLanes) {
  // b and c are known lanes, but the only link into c starts at a. Replanning may add what is
  // missing: a change from b to a within s1, then the link through the junction.
  const std::string path = dir_.Write("route.csv", kHeaderLine + DataLine("r1", "s1", "b", {50, 1.75, 0}) +
                                                       DataLine("r2", "s2", "c", {160, 5.25, 0}));
  RoutingResponse route = Marked();
  EXPECT_EQ(map().LoadRoute(path, &route, false, false), MAP_ROUTE_NOT_FOUND);  // as listed: no link joins them
  ExpectFailedLoad(route);
  ASSERT_EQ(map().LoadRoute(path, &route, true, false), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "a", "<junction_1>", "c"}));

  const std::string one = dir_.Write("one.csv", kHeaderLine + DataLine("r1", "s1", "b", {50, 1.75, 0}));
  for (bool replan : {false, true}) {
    // The route still holds the result of the load before, so it is marked afresh for each mode.
    route = Marked();
    ASSERT_EQ(map().LoadRoute(one, &route, replan, false), MAP_OK) << replan;
    EXPECT_EQ(Elements(route), (std::vector<std::string>{"b"}));
  }
}

TEST_F(LoadRouteTest, AOneLaneRouteRoundTripsWithAndWithoutReplanning) {
  RoutingResponse planned;
  // Both points fall in lane a, so the plan is one node and the saved file has one data row.
  // Replanning must cope with start and destination coming from that same row.
  ASSERT_EQ(map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {80, 5, 0}}, &planned, false, false, {}), MAP_OK);
  ASSERT_EQ(Elements(planned), std::vector<std::string>{"a"});
  const std::string path = dir_.File("route.csv");
  ASSERT_EQ(map().SaveRoute(path, planned), MAP_OK);
  for (bool replan : {false, true}) {
    RoutingResponse loaded = Marked();
    ASSERT_EQ(map().LoadRoute(path, &loaded, replan, false), MAP_OK) << replan;
    EXPECT_EQ(Elements(loaded), Elements(planned));
    EXPECT_DOUBLE_EQ(loaded.nodes[0].length, planned.nodes[0].length);
  }
}

/// A route file of lanes (ids and the points they are written with) that is
/// loaded without replanning.
struct LinkCase {
  const char* name;
  std::vector<std::vector<std::string>> lines;  // road, section, lane, then the point's x and y
  std::vector<std::string> elements;            // empty: refused
  const char* refusal;                          // "from -> to" named by the refusal
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Takes the map and graph set-up from LoadRouteTest and adds the parameter through
// WithParamInterface. TestWithParam would not do here, as it brings in a second gtest Test base.
class LoadRouteLinkTest : public LoadRouteTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LoadRouteLinkTest, WithoutReplanningEachLaneMustLeadToTheNext) {
  const LinkCase& c = GetParam();
  std::string text = kHeaderLine;
  for (const auto& l : c.lines) text += DataLine(l[0], l[1], l[2], {std::stod(l[3]), std::stod(l[4]), 0});
  const std::string path = dir_.Write("route.csv", text);
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  // An empty element list marks a case that must be refused. Only then is refusal read; "b is
  // followed by lane c" completes a message that begins "lane b is followed by lane c".
  if (c.elements.empty()) {
    EXPECT_EQ(map().LoadRoute(path, &route, false, false), MAP_ROUTE_NOT_FOUND);
    ExpectFailedLoad(route);
    EXPECT_TRUE(capture.Contains("[ROUTING] can't load route file " + path + ": lane " + c.refusal +
                                 ", but neither a lane link nor a lane change within one section joins them"))
        << ::testing::PrintToString(capture.Texts());
  } else {
    ASSERT_EQ(map().LoadRoute(path, &route, false, false), MAP_OK);
    EXPECT_EQ(Elements(route), c.elements);
  }
}

// Lane changes count in both directions within a section, but a link only counts forwards, so c to
// a fails, also between the two halves of RouteRepeated. A known id given twice in a row merges
// into one element. Unknown ids do not: both rows are placed by their point (50, 5.25), which
// gives lane a twice, and a does not lead to itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadRouteLinkTest,
    ::testing::Values(
        LinkCase{"LaneLink",
                 {{"r1", "s1", "a", "50", "5.25"}, {"r2", "s2", "c", "160", "5.25"}},
                 {"a", "<junction_1>", "c"},
                 ""},
        LinkCase{"LaneChangeLeftThenRight",
                 {{"r1", "s1", "b", "50", "1.75"}, {"r1", "s1", "a", "50", "5.25"}, {"r1", "s1", "b", "50", "1.75"}},
                 {"b", "a", "b"},
                 ""},
        LinkCase{"RepeatedIdCollapses", {{"r1", "s1", "a", "50", "5.25"}, {"r1", "s1", "a", "50", "5.25"}}, {"a"}, ""},
        LinkCase{"NoLinkAcrossRoads",
                 {{"r1", "s1", "b", "50", "1.75"}, {"r2", "s2", "c", "160", "5.25"}},
                 {},
                 "b is followed by lane c"},
        LinkCase{"BackwardsAlongALink",
                 {{"r2", "s2", "c", "160", "5.25"}, {"r1", "s1", "a", "50", "5.25"}},
                 {},
                 "c is followed by lane a"},
        LinkCase{"RouteRepeated",
                 {{"r1", "s1", "a", "50", "5.25"},
                  {"r2", "s2", "c", "160", "5.25"},
                  {"r1", "s1", "a", "50", "5.25"},
                  {"r2", "s2", "c", "160", "5.25"}},
                 {},
                 "c is followed by lane a"},
        LinkCase{"UnknownLanesSnappedToOneLane",
                 {{"r1", "s1", "gone_1", "50", "5.25"}, {"r1", "s1", "gone_2", "50", "5.25"}},
                 {},
                 "a is followed by lane a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadRouteTest, UnknownLanesAtOnePointReplanToThatLane) {
  std::string text = kHeaderLine;
  // Every row has a different unknown id but the same point, the middle of a. Taken as listed, a
  // would have to follow itself and the file is refused; replanned, all 2000 rows come down to the
  // single lane a.
  for (int i = 0; i < 2000; ++i) text += DataLine("r1", "s1", "gone_" + std::to_string(i), {50, 5.25, 0});
  const std::string path = dir_.Write("route.csv", text);
  RoutingResponse route = Marked();
  EXPECT_EQ(map().LoadRoute(path, &route, false, false), MAP_ROUTE_NOT_FOUND);
  ExpectFailedLoad(route);
  ASSERT_EQ(map().LoadRoute(path, &route, true, false), MAP_OK);
  EXPECT_EQ(Elements(route), std::vector<std::string>{"a"});
}

TEST(LoadRouteMapTest, AMapWithALaneOutsideItsSectionsIsRefusedSoNoRouteCanUseTheLane) {
  RouteMapBuilder b = TwoRoads();
  // Section s2 still lists d, but the lane now names a section that does not exist. The whole map
  // is refused, which is why d cannot be looked up afterwards either.
  b.Lane("d")->section_id = "s9";
  testing::LogCapture capture;
  EXPECT_EQ(HDMapUtil::GetInstance().LoadMap(b.Build()), MAP_MISSING_ELEMENT);
  EXPECT_TRUE(capture.Contains("[HDMAP] map refused: lane \"d\" names section \"s9\", which the map lacks"));
  EXPECT_FALSE(HDMapUtil::GetInstance().GetLaneById("d"));
}

TEST_F(LoadRouteTest, AnUnknownLaneFallsBackToThePoints) {
  // One unknown id is enough to give up on the id sequence, and the lanes are then found from the
  // points of the rows. (50, 5.25) lies on a, which links to c, so the result still passes the
  // check that each lane leads to the next.
  const std::string path = dir_.Write("route.csv", kHeaderLine + DataLine("r1", "s1", "gone", {50, 5.25, 0}) +
                                                       DataLine("r2", "s2", "c", {160, 5.25, 0}));
  RoutingResponse route;
  testing::LogCapture capture;
  ASSERT_EQ(map().LoadRoute(path, &route, false, false), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"a", "<junction_1>", "c"}));
  EXPECT_TRUE(capture.Contains("[ROUTING] build topo node from lane_seq failed"));
  EXPECT_TRUE(capture.Contains("[ROUTING] build topo node from points success"));
}

TEST_F(LoadRouteTest, ALaneWithoutGraphNodeFailsInsteadOfBeingFollowed) {
  RouteMapBuilder later = TwoRoads();
  // The map is replaced after SetUp built the graph, so the map knows the lane "new" but the graph
  // does not. Its row has the exact middle of the lane, x 25 and y 300 + 1.75, so neither the id
  // nor the point can lead to a node.
  later.AddSection("rn", "sn", 0.0, 300.0, 50.0, {{"new"}});
  ASSERT_EQ(map().LoadMap(later.Build()), MAP_OK);  // the graph has no node for "new"
  const std::string path = dir_.Write("route.csv", kHeaderLine + DataLine("r1", "s1", "a", {50, 5.25, 0}) +
                                                       DataLine("rn", "sn", "new", {25, 301.75, 0}));
  for (bool replan : {false, true}) {
    RoutingResponse route = Marked();
    testing::LogCapture capture;
    EXPECT_EQ(map().LoadRoute(path, &route, replan, false), MAP_ROUTE_NOT_FOUND);
    ExpectFailedLoad(route);
    EXPECT_TRUE(capture.Contains("[ROUTING] build topo node from points failed"));
  }
}

struct BadFileCase {
  const char* name;
  std::string text;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class LoadRouteBadFileTest : public LoadRouteTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(LoadRouteBadFileTest, GivesFiveWithTheNodesEmpty) {
  const std::string path = dir_.Write("route.csv", GetParam().text);
  for (bool replan : {false, true}) {
    RoutingResponse route = Marked();
    testing::LogCapture capture;
    EXPECT_EQ(map().LoadRoute(path, &route, replan, false), MAP_ROUTE_NOT_FOUND);
    ExpectFailedLoad(route);
    // Only the part up to the colon is compared; the reason that follows differs from case to
    // case.
    EXPECT_TRUE(capture.Contains("[ROUTING] can't load route file " + path + ": "));
  }
}

// HeaderOnly is the very file that saving an empty route produces, so such a route can be saved
// but not loaded back. TooFewFields lacks the height, and BadNumber has a word as its latitude.
// OtherHeader has six fields, so counting the columns is not enough to accept a header.
INSTANTIATE_TEST_SUITE_P(Cases, LoadRouteBadFileTest,
                         ::testing::Values(BadFileCase{"Empty", ""}, BadFileCase{"HeaderOnly", kHeaderLine},
                                           BadFileCase{"TooFewFields", kHeaderLine + "r1,s1,a,116.3,39.9\n"},
                                           BadFileCase{"BadNumber", kHeaderLine + "r1,s1,a,116.3,north,0\n"},
                                           // Read as a header, the first lane would be lost unread.
                                           BadFileCase{"NoHeader", "r1,s1,a,116.3,39.9,0\nr1,s1,a,116.3,39.9,0\n"},
                                           BadFileCase{"OtherHeader", "a,b,c,d,e,f\nr1,s1,a,116.3,39.9,0\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadRouteTest, NullRouteAndMissingFile) {
  // The file does not exist either, so this result shows that the null route is reported ahead of
  // the missing file.
  EXPECT_EQ(map().LoadRoute(dir_.File("route.csv"), nullptr, false, false), MAP_INVALID_INPUT);
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(map().LoadRoute(dir_.File("route.csv"), &route, false, false), MAP_ROUTE_NOT_FOUND);
  ExpectFailedLoad(route);
  EXPECT_TRUE(capture.Contains("[ROUTING] Cannot open Path file: " + dir_.File("route.csv")));
}

TEST_F(LoadRouteTest, TheNameASaveWasGivenLoadsIt) {
  RoutingResponse planned;
  ASSERT_EQ(map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {150, 5, 0}}, &planned, false, false, {}), MAP_OK);
  // Blanks and a colon must survive on the loading side too, so that the caller can pass the same
  // string to both calls.
  const std::string path = dir_.File("route 2026-12-14 21:30.csv");
  ASSERT_EQ(map().SaveRoute(path, planned), MAP_OK);
  RoutingResponse loaded;
  EXPECT_EQ(map().LoadRoute(path, &loaded, false, false), MAP_OK);
  EXPECT_EQ(Elements(loaded), Elements(planned));
}

TEST(LoadRouteFaultTest, WithoutAMapOriginTheDestinationCannotBeSetAndLoadingFails) {
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(TwoRoads(PointLLH_t{}).Build()), MAP_OK);
  ASSERT_EQ(HDMapUtil::GetInstance().InitRoutingGraph(), MAP_OK);
  testing::TempDir dir("route_load");
  // The coordinates are written out by hand because DataLine needs an origin to convert a point,
  // and this map has none. Lane a is known and has a graph node; what fails is turning the
  // position back into a local destination.
  const std::string path = dir.Write("route.csv", kHeaderLine + "r1,s1,a,116.3,39.9,0\n");
  RoutingResponse route;
  route.stamp = 42;
  EXPECT_EQ(HDMapUtil::GetInstance().LoadRoute(path, &route, false, false), MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(route.nodes.empty());
  EXPECT_EQ(route.stamp, 42u);
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
