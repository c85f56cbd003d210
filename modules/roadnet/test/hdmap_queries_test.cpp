// Lines and distances along lanes and roads, junction guidance (reference
// lines, stop lines, traffic-light groups) and sub-maps, on a small map built
// in code:
//
//   road_a: sections a1 [0, 10], a2 [10, 20], a3 [20, 30] along +x, each with
//           lanes l (y 3.5..7) and r (y 0..3.5), listed left to right;
//   junction_1: x 30..40, y 0..7, overlapping the lanes of a3;
//   road_b: section b1 [40, 50]; the links of a3's lanes through the junction
//           carry reference lines eastbound at y 1.75 (ref_r) and 5.25 (ref_l)
//           and one westbound at y 3.5 (ref_w).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"

namespace orvanta {
namespace hdm {
namespace {

// The tests place headings exactly on the quarter-turn bound and 1e-9 beyond it, so this must stay
// at full double precision. A short literal such as 1.5708 is already larger than pi/2 and would
// flip the cases that expect the bound itself to pass.
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;

// Keeps the list's order and writes "<null>" for a null element, so one comparison checks order,
// count and the position of nulls.
template <class List>
std::vector<std::string> Ids(const List& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e ? e->GetId() : std::string("<null>"));
  return ids;
}

// Returns steps + 1 points including both ends, so 10 steps over 10 m give 11 points 1 m apart.
// The order of the ends gives the line its direction. `steps` must be at least 1, because 0 would
// divide zero by zero and yield NaN coordinates.
std::vector<PointENU_t> Straight(double x0, double y0, double x1, double y1, int steps) {
  std::vector<PointENU_t> points;
  for (int i = 0; i <= steps; ++i) {
    // Multiplying before dividing makes the last point land on x1, y1 for the coordinates used
    // here, which the tests on exact bounds need.
    points.push_back({x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 0.0});
  }
  return points;
}

// Takes the geometry by value and moves it in. The remaining fields of LineData keep their
// defaults.
LineData MakeLine(const std::string& id, std::vector<PointENU_t> geometry) {
  LineData line;
  line.id = id;
  line.geometry = std::move(geometry);
  return line;
}

/// One section [x0, x0 + 10] of a road with lanes l (left) and r (right).
void AddSection(HDMapData* map, const std::string& road, const std::string& tag, double x0) {
  auto& r = map->routing_map_data;
  auto& s = map->semantic_map_data;
  const double x1 = x0 + 10.0;
  // Borders are numbered from right to left: b0 at y 0, b1 at 3.5, b2 at 7. Both lanes share b1.
  // With the two centre lines below, a section owns five lines, a number that several tests count
  // on.
  for (int i = 0; i < 3; ++i) s.lines.push_back(MakeLine(tag + "_b" + std::to_string(i), Straight(x0, i * 3.5, x1, i * 3.5, 10)));
  s.lines.push_back(MakeLine(tag + "_cl", Straight(x0, 5.25, x1, 5.25, 10)));
  s.lines.push_back(MakeLine(tag + "_cr", Straight(x0, 1.75, x1, 1.75, 10)));
  SectionData section;
  section.id = "sec_" + tag;
  section.road_id = road;
  section.length = 10.0;
  // Travel is along +x, so left means the larger y and the left boundary is b2.
  section.left_boundary_id = tag + "_b2";
  section.right_boundary_id = tag + "_b0";
  // Sections of road_b name no light groups, so groups returned for a point on road_b must have
  // come from another road.
  if (road == "road_a") section.overlap_ids = {"group_traffic_light_1", "group_traffic_light_2"};
  // "l" goes first because lane_ids has to run from left to right; the line-order expectations
  // depend on it.
  for (const char* side : {"l", "r"}) {
    LaneData lane;
    lane.id = "lane_" + tag + "_" + side;
    lane.road_id = road;
    lane.section_id = section.id;
    // For tag a2, side l gets a2_b2 on its left and a2_b1 on its right, while side r gets a2_b1
    // and a2_b0. The centre line is a2_cl or a2_cr.
    lane.left_line_id = tag + (side[0] == 'l' ? "_b2" : "_b1");
    lane.right_line_id = tag + (side[0] == 'l' ? "_b1" : "_b0");
    lane.center_line_id = tag + "_c" + side;
    lane.lane_type = LANE_TYPE_DRIVING;
    lane.length = 10.0;
    // One width for each of the 11 points that Straight produces with 10 steps.
    lane.widths.assign(11, 3.5);
    // The id has to be copied before the lane is moved away on the next line.
    section.lane_ids.push_back(lane.id);
    r.lanes.push_back(std::move(lane));
  }
  r.sections.push_back(std::move(section));
}

// Returns a pointer into the lane vector, which is valid only until lanes are added or removed.
// Callers dereference it at once without a null check, so the id must be one that AddSection
// created.
LaneData* FindLane(HDMapData* map, const std::string& id) {
  for (auto& lane : map->routing_map_data.lanes) {
    if (lane.id == id) return &lane;
  }
  return nullptr;
}

// Builds a new, independent map on each call, so a test can edit its copy before loading it. The
// sections are added first because FindLane needs the lanes to exist and their vector to have
// stopped growing.
HDMapData BuildMap() {
  HDMapData map;
  map.header.version = "1.0";
  map.header.origin = PointLLH_t{121.0, 31.0, 0.0};
  auto& r = map.routing_map_data;
  auto& s = map.semantic_map_data;
  AddSection(&map, "road_a", "a1", 0.0);
  AddSection(&map, "road_a", "a2", 10.0);
  AddSection(&map, "road_a", "a3", 20.0);
  AddSection(&map, "road_b", "b1", 40.0);
  RoadData a;
  a.id = "road_a";
  a.type = ROAD_TYPE_NORMAL;
  a.section_ids = {"sec_a1", "sec_a2", "sec_a3"};
  a.successor_ids = {"road_link_ab"};
  // Only road_a names the junction, the stop lines and the light groups; road_b has no overlaps at
  // all.
  a.overlap_ids = {"junction_1", "stop_line_ahead", "stop_line_behind", "stop_line_beside",
                   "group_traffic_light_1", "group_traffic_light_2"};
  RoadData b;
  b.id = "road_b";
  b.type = ROAD_TYPE_NORMAL;
  b.section_ids = {"sec_b1"};
  b.predecessor_ids = {"road_link_ab"};
  // The roads are copied here, so both must be complete by now; a later change to a or b would not
  // reach the map.
  r.roads = {a, b};
  r.road_links.push_back({"road_link_ab", "road_a", "road_b", TURN_LINK_STRAIGHT});
  r.section_links.push_back({"section_link_12", "sec_a1", "sec_a2", TURN_LINK_STRAIGHT});
  r.section_links.push_back({"section_link_23", "sec_a2", "sec_a3", TURN_LINK_STRAIGHT});
  // Lane links on the plain road exist only between the left lanes of a1 and a2. Sections a2 and
  // a3 are joined by a section link alone.
  FindLane(&map, "lane_a1_l")->successor_ids = {"ll_a1_l"};
  FindLane(&map, "lane_a2_l")->predecessor_ids = {"ll_a1_l"};
  r.lane_links.push_back({"ll_a1_l", "lane_a1_l", "lane_a2_l", "", TURN_LINK_STRAIGHT});

  JunctionData junction;
  junction.id = "junction_1";
  junction.overlap_ids = {"lane_a3_l", "lane_a3_r"};
  // The ring lists its four corners once, counter-clockwise, without repeating the first point at
  // the end.
  junction.boundaries.push_back({false, {{30, 0, 0}, {40, 0, 0}, {40, 7, 0}, {30, 7, 0}}});
  r.junctions.push_back(junction);
  r.lane_links.push_back({"ll_r", "lane_a3_r", "lane_b1_r", "ref_r", TURN_LINK_STRAIGHT});
  r.lane_links.push_back({"ll_l", "lane_a3_l", "lane_b1_l", "ref_l", TURN_LINK_STRAIGHT});
  r.lane_links.push_back({"ll_w", "lane_a3_l", "lane_b1_r", "ref_w", TURN_LINK_RIGHT});
  FindLane(&map, "lane_a3_r")->successor_ids = {"ll_r"};
  // The order of the link ids here and on the next line is the order in which the reference lines
  // are expected back in RefLinesOfLinks.
  FindLane(&map, "lane_a3_l")->successor_ids = {"ll_l", "ll_w"};
  FindLane(&map, "lane_b1_r")->predecessor_ids = {"ll_r", "ll_w"};
  FindLane(&map, "lane_b1_l")->predecessor_ids = {"ll_l"};
  s.lines.push_back(MakeLine("ref_r", Straight(30, 1.75, 40, 1.75, 10)));
  s.lines.push_back(MakeLine("ref_l", Straight(30, 5.25, 40, 5.25, 10)));
  // Listed from x 40 down to 30, so the line points west although its link leads from road_a to
  // road_b. That gives the heading filter a line to reject when the query faces east.
  s.lines.push_back(MakeLine("ref_w", Straight(40, 3.5, 30, 3.5, 10)));

  // Seen from (20, 3.5) heading east: one 8 m ahead, one just behind, one
  // exactly beside (its vertex mean lies due north: heading gap pi/2).
  s.stop_lines.push_back({"stop_line_ahead", {{28, 0, 0}, {28, 7, 0}}});
  s.stop_lines.push_back({"stop_line_behind", {{19, 0, 0}, {19, 3, 0}}});
  s.stop_lines.push_back({"stop_line_beside", {{20, 5, 0}, {20, 7, 0}}});
  r.group_traffic_lights.push_back({"group_traffic_light_1", {"tl_1"}, 16});
  r.group_traffic_lights.push_back({"group_traffic_light_2", {"tl_2"}, 1});
  s.traffic_lights.push_back({"tl_1", {{29, 8, 5}, {29.5, 8, 5}, {29.5, 8.5, 5}}, "vehicle"});
  s.traffic_lights.push_back({"tl_2", {{29, 9, 5}, {29.5, 9, 5}, {29.5, 9.5, 5}}, "vehicle"});
  return map;
}

// Gives each test its own map object with BuildMap loaded, so state that a map remembers between
// queries does not leak from one test to the next.
class QueriesTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the bodies may rely on a loaded
  // map.
  void SetUp() override { ASSERT_EQ(map_.LoadMap(BuildMap()), MAP_OK); }
  HDMap map_;
};

// ---- lines -------------------------------------------------------------------------

TEST_F(QueriesTest, LaneLinesRunLeftCentreAndCloseWithTheLastRightLine) {
  LineList lines;
  ASSERT_EQ(map_.GetLaneLinesBySections({map_.GetSectionById("sec_a1")}, &lines), MAP_OK);
  // Each lane gives its left line and then its centre line: b2, cl for l and b1, cr for r. The
  // right line of the last lane, b0, closes the list, so the shared b1 appears once and two lanes
  // give five lines.
  EXPECT_EQ(Ids(lines), (std::vector<std::string>{"a1_b2", "a1_cl", "a1_b1", "a1_cr", "a1_b0"}));
  LineList same;
  ASSERT_EQ(map_.GetLinesBySections({map_.GetSectionById("sec_a1")}, &same), MAP_OK);
  EXPECT_EQ(Ids(same), Ids(lines));
}

TEST(QueriesPartialTest, LaneLinesStopAtTheFirstMissingLineKeepingWhatCameBefore) {
  HDMapData data = BuildMap();
  // LoadMap accepts a lane whose centre line is missing, so the failure only shows when the lines
  // are queried.
  FindLane(&data, "lane_a2_r")->center_line_id = "absent_centre";
  HDMap map;
  ASSERT_EQ(map.LoadMap(std::move(data)), MAP_OK);
  testing::LogCapture capture;
  // No line is called "earlier", so the list starts with a null pointer, which Ids shows as
  // "<null>".
  LineList lines{map.GetLineById("earlier")};  // appended to, not replaced
  EXPECT_EQ(map.GetLaneLinesBySections({map.GetSectionById("sec_a1"), map.GetSectionById("sec_a2")}, &lines),
            MAP_MISSING_ELEMENT);
  // The null entry, five lines of a1 and three of a2 make nine. The walk ends at the missing
  // centre line of lane_a2_r, so a2_b0 is not reached.
  EXPECT_EQ(Ids(lines), (std::vector<std::string>{"<null>", "a1_b2", "a1_cl", "a1_b1", "a1_cr", "a1_b0", "a2_b2",
                                                  "a2_cl", "a2_b1"}));
  EXPECT_TRUE(capture.Contains("can't find absent_centre"));
}

TEST_F(QueriesTest, RangeLinesReplaceTheOutputAndFailBeforeAnyLoad) {
  // The null entry would make the count six if the query appended instead of replacing.
  LineList lines{nullptr};
  EXPECT_EQ(map_.GetRangeLines({5, 1, 0}, 1.0, &lines), MAP_OK);
  // A 1 m circle around (5, 1) reaches only section a1, yet all five of its lines come back, even
  // a1_b2, which is 6 m away. The radius selects sections, not single lines.
  EXPECT_EQ(lines.size(), 5u);
  // Finding nothing is a success with an emptied list; only a map without data reports a missing
  // element.
  EXPECT_EQ(map_.GetRangeLines({500, 500, 0}, 1.0, &lines), MAP_OK);
  EXPECT_TRUE(lines.empty());
  HDMap never_loaded;
  EXPECT_EQ(never_loaded.GetRangeLines({5, 1, 0}, 1.0, &lines), MAP_MISSING_ELEMENT);
  EXPECT_EQ(map_.GetRangeLines({5, 1, 0}, 1.0, nullptr), MAP_INVALID_INPUT);
}

TEST_F(QueriesTest, BoundaryLinesAndDirection) {
  const auto lane = map_.GetLaneById("lane_a2_r");
  EXPECT_EQ(map_.GetLeftLaneLine(lane)->GetId(), "a2_b1");
  EXPECT_EQ(map_.GetRightLaneLine(lane)->GetId(), "a2_b0");
  EXPECT_EQ(map_.GetCenterLaneLine(lane)->GetId(), "a2_cr");
  EXPECT_EQ(map_.GetLeftSectionBound(map_.GetSectionById("sec_a2"))->GetId(), "a2_b2");
  EXPECT_EQ(map_.GetRightSectionBound(map_.GetSectionById("sec_a2"))->GetId(), "a2_b0");
  // A null lane or section gives a null line back, so callers can chain these lookups and check
  // once at the end.
  EXPECT_FALSE(map_.GetLeftLaneLine(nullptr));
  EXPECT_FALSE(map_.GetLeftSectionBound(nullptr));
  const PointENU_t p{15, 1.75, 0};
  EXPECT_TRUE(map_.IsAlongTheLane(p, kHalfPi, lane));  // the gap pi/2 itself is along
  EXPECT_TRUE(map_.IsAlongTheLane(p, -kHalfPi, lane));
  // The lane heads along 0, so the gap here exceeds pi/2 by 1e-9. That is far above the rounding
  // of a double of this size, so the result is a real step past the bound.
  EXPECT_FALSE(map_.IsAlongTheLane(p, kHalfPi + 1e-9, lane));
  // A null lane is never along, even where the heading would match.
  EXPECT_FALSE(map_.IsAlongTheLane(p, 0.0, nullptr));
}

// ---- distances ---------------------------------------------------------------------

struct DistanceCase {
  const char* name;
  PointENU_t point;
  const char* lane;  // "": the point's current lane
  // Expected values in metres. DBL_MAX stands for "no lane found" and also tells the test body to
  // expect the width -1.
  double to_lane_end, to_lane_begin, to_road_end, to_road_begin, to_left, to_right;
};

// QueriesTest is a plain fixture, so the parameter access has to be mixed in through
// WithParamInterface rather than TestWithParam.
class DistanceTest : public QueriesTest, public ::testing::WithParamInterface<DistanceCase> {};

TEST_P(DistanceTest, AlongAndAcross) {
  const DistanceCase& c = GetParam();
  // An empty name becomes a null lane, which makes the map look up the lane under the point
  // itself.
  const LanePtr lane = c.lane[0] ? map_.GetLaneById(c.lane) : nullptr;
  EXPECT_DOUBLE_EQ(map_.Dis2LaneEnd(c.point, lane), c.to_lane_end);
  EXPECT_DOUBLE_EQ(map_.Dis2LaneBegin(c.point, lane), c.to_lane_begin);
  EXPECT_DOUBLE_EQ(map_.Dis2RoadEnd(c.point, lane), c.to_road_end);
  EXPECT_DOUBLE_EQ(map_.Dis2RoadBegin(c.point, lane), c.to_road_begin);
  EXPECT_DOUBLE_EQ(map_.Dis2LeftLaneLine(c.point, lane), c.to_left);
  EXPECT_DOUBLE_EQ(map_.Dis2RightLaneLine(c.point, lane), c.to_right);
  EXPECT_DOUBLE_EQ(map_.GetCurrentLaneWidth(c.point, lane), c.to_lane_end == DBL_MAX ? -1.0 : 3.5);
}

// For middle_lane, x 17 in a2 [10, 20] leaves 3 m to the lane end and 7 m from its start. Adding
// the 10 m of a3 gives 13 to the road end, and the 10 m of a1 gives 17 from the road start. At y
// 1.0 between the borders 3.5 and 0, 2.5 m remain to the left and 1.0 to the right.
INSTANTIATE_TEST_SUITE_P(
    Lanes, DistanceTest,
    ::testing::Values(
        DistanceCase{"middle_lane", {17, 1.0, 0}, "lane_a2_r", 3, 7, 13, 17, 2.5, 1.0},
        DistanceCase{"current_lane", {17, 1.0, 0}, "", 3, 7, 13, 17, 2.5, 1.0},
        DistanceCase{"last_vertex", {20, 1.75, 0}, "lane_a2_r", 0, 10, 10, 20, 1.75, 1.75},
        DistanceCase{"last_section", {27, 5.0, 0}, "lane_a3_l", 3, 7, 3, 27, 2.0, 1.5},
        DistanceCase{"first_section", {2, 5.0, 0}, "lane_a1_l", 8, 2, 28, 2, 2.0, 1.5},
        DistanceCase{"off_the_map", {500, 500, 0}, "", DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX}),
    [](const ::testing::TestParamInfo<DistanceCase>& info) { return std::string(info.param.name); });

// One code is expected from both directions. An empty lane name means the section is found from
// the point.
struct SectionIdsCase {
  const char* name;
  PointENU_t point;
  const char* lane;
  int code;
  std::vector<std::string> ahead, behind;
};

class SectionIdsTest : public QueriesTest, public ::testing::WithParamInterface<SectionIdsCase> {};

TEST_P(SectionIdsTest, AheadInRoadOrderBehindNearestFirst) {
  const SectionIdsCase& c = GetParam();
  const LanePtr lane = c.lane[0] ? map_.GetLaneById(c.lane) : nullptr;
  // The stale entry must vanish in each case, also when the query fails: no_section expects an
  // error together with empty lists.
  std::vector<std::string> ids{"stale"};
  EXPECT_EQ(map_.GetForwardSectionIds(c.point, &ids, lane), c.code);
  EXPECT_EQ(ids, c.ahead);
  ids = {"stale"};
  EXPECT_EQ(map_.GetBackwardSectionIds(c.point, &ids, lane), c.code);
  EXPECT_EQ(ids, c.behind);
}

// In last_by_lane the point (0, 0) belongs to the start of a1, but the given lane decides. Counted
// from a3 there is nothing ahead, and behind come a2 and then a1.
INSTANTIATE_TEST_SUITE_P(
    Roads, SectionIdsTest,
    ::testing::Values(SectionIdsCase{"first", {5, 1, 0}, "", MAP_OK, {"sec_a2", "sec_a3"}, {}},
                      SectionIdsCase{"middle", {15, 1, 0}, "", MAP_OK, {"sec_a3"}, {"sec_a1"}},
                      SectionIdsCase{"last_by_lane", {0, 0, 0}, "lane_a3_l", MAP_OK, {}, {"sec_a2", "sec_a1"}},
                      SectionIdsCase{"no_section", {500, 500, 0}, "", MAP_MISSING_ELEMENT, {}, {}}),
    [](const ::testing::TestParamInfo<SectionIdsCase>& info) { return std::string(info.param.name); });

TEST_F(QueriesTest, SectionIdsNeedAnOutput) {
  EXPECT_EQ(map_.GetForwardSectionIds({5, 1, 0}, nullptr, nullptr), MAP_INVALID_INPUT);
}

TEST_F(QueriesTest, JunctionDistanceAheadAndBehind) {
  const auto lane = map_.GetLaneById("lane_a3_r");
  // The junction starts at x 30, so from x 25 it is 5 m away. Facing east it is ahead and nothing
  // is behind; turned by pi the same junction is behind at the same distance.
  EXPECT_DOUBLE_EQ(map_.Dis2ForwardJunction({25, 1.75, 0}, 0.0, lane), 5.0);
  EXPECT_EQ(map_.Dis2BackwardJunction({25, 1.75, 0}, 0.0, lane), DBL_MAX);
  EXPECT_DOUBLE_EQ(map_.Dis2BackwardJunction({25, 1.75, 0}, kPi, lane), 5.0);
}

// ---- junction guidance -------------------------------------------------------------

struct RefLineCase {
  const char* name;
  // Bounds in radians and metres. Both are inclusive, as the paired cases on and just below each
  // bound show.
  double heading, max_gap, max_distance;
  // Applied after sorting by distance, so 1 keeps the nearest link. 0 gives an empty list and
  // still succeeds.
  std::size_t max_count;
  std::vector<std::string> links;
};

class RefLineQueryTest : public QueriesTest, public ::testing::WithParamInterface<RefLineCase> {};

// From (35, 2) the reference lines lie 0.25 (ref_r), 1.5 (ref_w, westbound)
// and 3.25 m (ref_l) away.
TEST_P(RefLineQueryTest, FilteredSortedAndCut) {
  const RefLineCase& c = GetParam();
  LaneLinkList links{nullptr};
  // With a null junction the map uses the one that contains the point, here junction_1.
  EXPECT_EQ(map_.QueryNearestRefLines({35, 2, 0}, c.heading, &links, nullptr, c.max_gap, c.max_distance,
                                      c.max_count),
            MAP_OK);
  EXPECT_EQ(Ids(links), c.links);
}

// along_only drops ll_w although it is nearer than ll_l, since its line points west. With heading
// pi/2 the eastbound and westbound lines are both exactly pi/2 off, so all three pass at that
// bound and none passes 1e-9 below it.
INSTANTIATE_TEST_SUITE_P(
    Junction, RefLineQueryTest,
    ::testing::Values(RefLineCase{"along_only", 0.0, kHalfPi, 10.0, 10, {"ll_r", "ll_l"}},
                      RefLineCase{"any_direction", 0.0, kPi, 10.0, 10, {"ll_r", "ll_w", "ll_l"}},
                      RefLineCase{"gap_bound_inclusive", kHalfPi, kHalfPi, 10.0, 10, {"ll_r", "ll_w", "ll_l"}},
                      RefLineCase{"gap_just_below", kHalfPi, kHalfPi - 1e-9, 10.0, 10, {}},
                      RefLineCase{"distance_bound_inclusive", 0.0, kHalfPi, 3.25, 10, {"ll_r", "ll_l"}},
                      RefLineCase{"distance_just_below", 0.0, kHalfPi, 3.2499, 10, {"ll_r"}},
                      RefLineCase{"count_one", 0.0, kPi, 10.0, 1, {"ll_r"}},
                      RefLineCase{"count_zero", 0.0, kPi, 10.0, 0, {}}),
    [](const ::testing::TestParamInfo<RefLineCase>& info) { return std::string(info.param.name); });

TEST_F(QueriesTest, RefLineQueryOutsideAJunctionWithoutOne) {
  LaneLinkList links{nullptr};
  // Here the failure leaves the output alone, unlike the section id queries, which empty it.
  EXPECT_EQ(map_.QueryNearestRefLines({5, 2, 0}, 0.0, &links, nullptr, kPi, 10.0, 10), MAP_MISSING_ELEMENT);
  EXPECT_EQ(links.size(), 1u);  // untouched
  // With the junction given, the point may lie outside it. All three lines then start about 25 m
  // away, and their small sideways offsets still give the order r, w, l, provided the distance
  // limit is wide enough.
  EXPECT_EQ(map_.QueryNearestRefLines({5, 2, 0}, 0.0, &links, map_.GetJunctionById("junction_1"), kPi, 100.0, 10),
            MAP_OK);
  EXPECT_EQ(Ids(links), (std::vector<std::string>{"ll_r", "ll_w", "ll_l"}));
}

struct MissingRefCase {
  const char* name;
  LaneType to_lane_type;
  int code;
  std::size_t links_left;
};

class MissingRefLineTest : public ::testing::TestWithParam<MissingRefCase> {};

// Points one link at a reference line the map lacks and varies only the type of the lane it leads
// to. The load succeeds either way; the query then skips the link or fails, depending on that
// type.
TEST_P(MissingRefLineTest, SkippedIntoAWaitingLaneOtherwiseFatal) {
  const MissingRefCase& c = GetParam();
  HDMapData data = BuildMap();
  for (auto& link : data.routing_map_data.lane_links) {
    if (link.id == "ll_l") link.ref_line_id = "ref_absent";
  }
  // The target lane is changed, not the lane the link comes from.
  FindLane(&data, "lane_b1_l")->lane_type = c.to_lane_type;
  HDMap map;
  ASSERT_EQ(map.LoadMap(std::move(data)), MAP_OK);
  testing::LogCapture capture;
  LaneLinkList links;
  EXPECT_EQ(map.QueryNearestRefLines({35, 2, 0}, 0.0, &links, nullptr, kPi, 10.0, 10), c.code);
  if (c.code == MAP_OK) {
    EXPECT_EQ(Ids(links), (std::vector<std::string>{"ll_r", "ll_w"}));
  } else {
    EXPECT_LE(links.size(), 2u);  // what was accepted before the missing line
    EXPECT_TRUE(capture.Contains("can't find ref_absent"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Junction, MissingRefLineTest,
    ::testing::Values(MissingRefCase{"into_left_waiting", LANE_TYPE_LEFT_WAITING, MAP_OK, 2},
                      MissingRefCase{"into_right_waiting", LANE_TYPE_RIGHT_WAITING, MAP_OK, 2},
                      MissingRefCase{"into_driving_lane", LANE_TYPE_DRIVING, MAP_MISSING_ELEMENT, 0}),
    [](const ::testing::TestParamInfo<MissingRefCase>& info) { return std::string(info.param.name); });

TEST_F(QueriesTest, RefLinesOfLinks) {
  LineList lines{nullptr};
  ASSERT_EQ(map_.GetRefLinesBySuccessor(map_.GetLaneById("lane_a3_l"), &lines), MAP_OK);
  EXPECT_EQ(Ids(lines), (std::vector<std::string>{"ref_l", "ref_w"}));
  ASSERT_EQ(map_.GetRefLinesByPredecessor(map_.GetLaneById("lane_b1_r"), &lines), MAP_OK);
  EXPECT_EQ(Ids(lines), (std::vector<std::string>{"ref_r", "ref_w"}));
  // A link without a reference line contributes none.
  ASSERT_EQ(map_.GetRefLinesBySuccessor(map_.GetLaneById("lane_a1_l"), &lines), MAP_OK);
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(map_.GetRefLine(nullptr));
  // The good link comes first, so its line stays in the output when the null link ends the walk
  // with an error.
  EXPECT_EQ(map_.GetRefLinesByLaneLinks({map_.GetLaneLinkById("ll_r"), nullptr}, &lines), MAP_MISSING_ELEMENT);
  EXPECT_EQ(Ids(lines), (std::vector<std::string>{"ref_r"}));
  EXPECT_EQ(map_.GetRefLinesBySuccessor(nullptr, &lines), MAP_MISSING_ELEMENT);
}

TEST_F(QueriesTest, StopLineBesideCountsAsAheadOneBehindNever) {
  const auto lane = map_.GetLaneById("lane_a2_l");
  const PointENU_t p{20, 3.5, 0};
  // The one behind is nearest (about 1.1 m) but never counts; the one beside
  // (1.5 m, gap exactly pi/2) beats the one ahead (8 m).
  const auto stop_line = map_.GetForwardNearestStopLine(p, 0.0, lane);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_TRUE(stop_line);
  EXPECT_EQ(stop_line->GetId(), "stop_line_beside");
  EXPECT_DOUBLE_EQ(map_.Dis2ForwardStopLine(p, 0.0, lane), 1.5);
  // Turned a hair further, the one beside falls behind too.
  EXPECT_EQ(map_.GetForwardNearestStopLine(p, -1e-9, lane)->GetId(), "stop_line_ahead");
  // Off the map with no lane given there is no stop line to measure to, which is reported as
  // DBL_MAX rather than as an error code.
  EXPECT_EQ(map_.Dis2ForwardStopLine({500, 500, 0}, 0.0, nullptr), DBL_MAX);
}

TEST_F(QueriesTest, TrafficLightGroupsOfTheRoadAreRememberedPerMap) {
  GroupTrafficLightList groups;
  // This query also makes the map remember road_a, so it has to run before the one inside the
  // junction.
  ASSERT_EQ(map_.GetForwardGroupTrafficLights({5, 1, 0}, &groups, nullptr), MAP_OK);
  const std::vector<std::string> expected{"group_traffic_light_1", "group_traffic_light_2"};
  EXPECT_EQ(Ids(groups), expected);
  // Inside the junction (on no road) the road driven last stands in.
  groups.clear();
  // The list was cleared just before, so these groups must come from this call and not from the
  // first.
  EXPECT_EQ(map_.GetForwardGroupTrafficLights({35, 3, 0}, &groups, nullptr), MAP_OK);
  EXPECT_EQ(Ids(groups), expected);
  // Another map has remembered nothing.
  HDMap other;
  ASSERT_EQ(other.LoadMap(BuildMap()), MAP_OK);
  EXPECT_EQ(other.GetForwardGroupTrafficLights({35, 3, 0}, &groups, nullptr), MAP_MISSING_ELEMENT);
  // Loading a map forgets the remembered road.
  ASSERT_EQ(map_.LoadMap(BuildMap()), MAP_OK);
  EXPECT_EQ(map_.GetForwardGroupTrafficLights({35, 3, 0}, &groups, nullptr), MAP_MISSING_ELEMENT);
  EXPECT_EQ(map_.GetForwardGroupTrafficLights({5, 1, 0}, nullptr, nullptr), MAP_INVALID_INPUT);
}

// road_b names no groups of its own. Its predecessor road link leads back to road_a, and with
// road_b marked as waiting the groups of road_a are returned.
TEST(QueriesWaitingRoadTest, WaitingRoadTakesTheGroupsOfTheRoadLeadingIntoIt) {
  HDMapData data = BuildMap();
  for (auto& road : data.routing_map_data.roads) {
    if (road.id == "road_b") road.type = ROAD_TYPE_WAITING;
  }
  HDMap map;
  ASSERT_EQ(map.LoadMap(std::move(data)), MAP_OK);
  GroupTrafficLightList groups;
  ASSERT_EQ(map.GetForwardGroupTrafficLights({45, 1, 0}, &groups, nullptr), MAP_OK);
  EXPECT_EQ(Ids(groups), (std::vector<std::string>{"group_traffic_light_1", "group_traffic_light_2"}));
}

// ---- sub-map -----------------------------------------------------------------------

template <class Records>
std::vector<std::string> RecordIds(const Records& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  // Sorted so that two sub-maps compare equal whatever order their records were written in. Ids,
  // by contrast, keeps the order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(QueriesTest, SubMapWithoutRadiusUsesTheRangeParameter) {
  HDMapParam param;
  param.range = 12.0;  // from (5, 1): a1 and a2, not a3 (15 m) nor b1
  // The parameters are set after the load, so the default range must be read when a query runs.
  ASSERT_EQ(map_.Init(param), MAP_OK);
  HDMapData by_default;
  HDMapData explicit_range;
  ASSERT_EQ(map_.GetRangeHDMapData({5, 1, 0}, &by_default), MAP_OK);
  ASSERT_EQ(map_.GetRangeHDMapData({5, 1, 0}, 12.0, &explicit_range), MAP_OK);
  EXPECT_EQ(RecordIds(by_default.routing_map_data.sections), (std::vector<std::string>{"sec_a1", "sec_a2"}));
  EXPECT_EQ(RecordIds(by_default.routing_map_data.sections), RecordIds(explicit_range.routing_map_data.sections));
  EXPECT_EQ(RecordIds(by_default.semantic_map_data.lines), RecordIds(explicit_range.semantic_map_data.lines));
  EXPECT_EQ(by_default.header.version, "1.0");
  // Two sections of two lanes: 2 x 2 + 1 lines each.
  EXPECT_EQ(by_default.semantic_map_data.lines.size(), 10u);
  // -1.0 exactly selects the parameter; any other value is taken as it is.
  HDMapData tiny;
  // A negative radius other than -1.0 reaches no section. The call still succeeds and gives an
  // empty sub-map.
  ASSERT_EQ(map_.GetRangeHDMapData({5, 1, 0}, -0.5, &tiny), MAP_OK);
  EXPECT_TRUE(tiny.routing_map_data.sections.empty());
  EXPECT_EQ(map_.GetRangeHDMapData({5, 1, 0}, 12.0, nullptr), MAP_INVALID_INPUT);
}

TEST(SubMapTest, FailureKeepsTheDataButReplacesTheHeader) {
  HDMap never_loaded;
  // The output starts as a full map so that it is visible which parts a failing call overwrites.
  HDMapData out = BuildMap();
  testing::LogCapture capture;
  EXPECT_EQ(never_loaded.GetRangeHDMapData({5, 1, 0}, 10.0, &out), MAP_MISSING_ELEMENT);
  EXPECT_EQ(out.header.version, "");
  EXPECT_FALSE(out.routing_map_data.sections.empty());
  EXPECT_TRUE(capture.Contains("get range sections failed at  (5, 1)"));
}

/// The answers near a point that a sub-map around it must reproduce.
struct NearAnswers {
  std::string lane, section, road, junction_link;
  std::vector<std::string> lines, ahead, ref_lines, groups;
  double to_lane_end = 0.0;
  double to_road_end = 0.0;
  double to_junction = 0.0;

  // Runs the queries in a fixed order and ignores their codes. A failing query therefore shows up
  // as a differing or empty answer in the comparison.
  static NearAnswers Of(HDMap& map, const PointENU_t& p) {
    NearAnswers a;
    const auto lane = map.GetCurrentLane(p, nullptr);
    a.lane = lane ? lane->GetId() : "";
    a.section = map.GetCurrentSection(p) ? map.GetCurrentSection(p)->GetId() : "";
    a.road = map.GetCurrentRoad(p) ? map.GetCurrentRoad(p)->GetId() : "";
    LineList lines;
    // A radius of 3 m around x 25 covers x 22 to 28 and so stays inside a3, a section the sub-map
    // must hold completely.
    map.GetRangeLines(p, 3.0, &lines);
    a.lines = Ids(lines);
    map.GetForwardSectionIds(p, &a.ahead, nullptr);
    map.GetRefLinesBySuccessor(lane, &lines);
    a.ref_lines = Ids(lines);
    GroupTrafficLightList groups;
    map.GetForwardGroupTrafficLights(p, &groups, nullptr);
    a.groups = Ids(groups);
    a.to_lane_end = map.Dis2LaneEnd(p, nullptr);
    a.to_road_end = map.Dis2RoadEnd(p, nullptr);
    a.to_junction = map.Dis2ForwardJunction(p, 0.0, nullptr);
    LaneLinkList links;
    // Asked at a fixed point inside the junction rather than at p, so that the junction's links
    // and reference lines are checked as well.
    map.QueryNearestRefLines({35, 2, 0}, 0.0, &links, nullptr, kHalfPi, 10.0, 1);
    a.junction_link = links.empty() ? "" : links.front()->GetId();
    return a;
  }
  // Distances are compared exactly, without tolerance: the sub-map must carry the same geometry
  // and not merely something close to it.
  bool operator==(const NearAnswers& o) const {
    return lane == o.lane && section == o.section && road == o.road && junction_link == o.junction_link &&
           lines == o.lines && ahead == o.ahead && ref_lines == o.ref_lines && groups == o.groups &&
           to_lane_end == o.to_lane_end && to_road_end == o.to_road_end && to_junction == o.to_junction;
  }
};

/// Extracts the sub-map around a point of lane a3 (reaching the junction but
/// not road b), drops the source map, loads the sub-map into a new map object
/// and exits with 0 when the answers near the point are the same.
void SubMapAnswersAloneAndExit() {
  // A 12 m radius around x 25 spans x 13 to 37. It touches a2, a3 and the junction, while a1 ends
  // at 10 and b1 starts at 40, both 15 m away.
  const PointENU_t p{25, 1.75, 0};
  NearAnswers expected;
  HDMapData sub;
  {
    // The source lives only in this block, so it is destroyed before the sub-map is loaded and
    // cannot help to answer.
    HDMap source;
    if (source.LoadMap(BuildMap()) != MAP_OK) std::exit(2);
    expected = NearAnswers::Of(source, p);
    // Each step has its own exit code: 2 for the source load, 3 for the extraction, 4 for wrong
    // sections, 5 for loading the sub-map and 1 for differing answers.
    if (source.GetRangeHDMapData(p, 12.0, &sub) != MAP_OK) std::exit(3);
  }
  if (RecordIds(sub.routing_map_data.sections) != std::vector<std::string>{"sec_a2", "sec_a3"}) std::exit(4);
  HDMap alone;
  if (alone.LoadMap(std::move(sub)) != MAP_OK) std::exit(5);
  // The lane id is checked as well, because two maps that both found nothing would also compare
  // equal.
  std::exit(NearAnswers::Of(alone, p) == expected && expected.lane == "lane_a3_r" ? 0 : 1);
}

TEST(SubMapTest, LoadsAsAMapInAFreshProcessWithTheSameAnswersNearThePoint) {
  // The threadsafe style starts the test program anew for the child, so state held by the process,
  // such as a converter origin set by earlier tests, is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SubMapAnswersAloneAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
