/*
 * Checks the lane, section, junction, road, line and road-object classes of the map on small
 * hand-made shapes whose answers can be worked out on paper. Lines are built first and handed to
 * lanes and sections, which join a left and a right line into one polygon; junctions and road
 * objects get their shape from their own data at construction. The checks then read points,
 * distances, headings, ids and type bits back. Several tests also capture the log, so the number
 * and text of messages are part of the expected behaviour. Null, empty and single-point input is
 * covered next to the normal cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "roadnet/map_status.h"
#include "roadnet/routing_map/junction.h"
#include "roadnet/routing_map/lane.h"
#include "roadnet/routing_map/road.h"
#include "roadnet/routing_map/section.h"
#include "roadnet/semantic_map/line.h"
#include "roadnet/semantic_map/road_objects.h"

namespace orvanta {
namespace hdm {
namespace {

// The distance expected from an element that has no shape, so that it can never win a nearest
// search.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kPi = std::acos(-1.0);

// Wraps the points in a new shared line, the form in which SetPolygon and GetWidth take their
// lines. The default type 0 sets no type bit, so the line is not virtual and its nearest-point
// walk goes one point at a time.
std::shared_ptr<const Line> MakeLine(std::vector<PointENU_t> pts, std::uint16_t type = 0, const char* id = "line") {
  LineData d;
  d.id = id;
  d.geometry = std::move(pts);
  d.line_type = type;
  return std::make_shared<const Line>(std::move(d));
}

// ---- lanes ---------------------------------------------------------------------

TEST(LaneTest, PolygonVertexOrderAndEndPoints) {
  Lane lane(LaneData{});
  const auto left = MakeLine({{0, 3, 1}, {5, 3, 2}, {10, 3, 3}});
  const auto right = MakeLine({{0, 0, 5}, {5, 0, 6}, {10, 0, 7}});
  ASSERT_EQ(lane.SetPolygon(left, right), MAP_OK);
  // The ring runs along the left line forwards and back along the right line in reverse. Joining
  // both lines forwards would make the outline cross itself.
  const std::vector<Vec2d> expected = {{0, 3}, {5, 3}, {10, 3}, {10, 0}, {5, 0}, {0, 0}};
  EXPECT_EQ(lane.GetPoly2d().points(), expected);
  // Begin and end are the midpoints of the two lines' first and last points, z included: at the
  // begin y = (3 + 0) / 2 = 1.5 and z = (1 + 5) / 2 = 3.
  EXPECT_TRUE(Equal(lane.GetBeginPoint(), PointENU_t{0, 1.5, 3}));
  EXPECT_TRUE(Equal(lane.GetEndPoint(), PointENU_t{10, 1.5, 5}));
  EXPECT_TRUE(lane.IsPointIn({5, 1, 100}));  // z plays no part
  EXPECT_TRUE(lane.IsPointIn({10, 1, 0}));   // boundary
  // The nearest edge is the left line at y = 3, so the distance is 5 - 3 = 2.
  EXPECT_EQ(lane.Distance2Point({5, 5, 0}), 2.0);

  // Lines of different lengths.
  ASSERT_EQ(lane.SetPolygon(MakeLine({{0, 3, 0}, {10, 3, 0}}), MakeLine({{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}, {10, 0, 0}})), MAP_OK);
  // 2 left and 5 right points give 7 vertices: the lines need not pair up, and points on a
  // straight run are kept.
  EXPECT_EQ(lane.GetPoly2d().point_count(), 7u);
}

TEST(LaneTest, MissingLineLeavesTheLaneAndLogsOnce) {
  testing::LogCapture capture;
  Lane lane(LaneData{});
  // A lane has no polygon until SetPolygon succeeds: it is infinitely far from a point and
  // contains none.
  EXPECT_EQ(lane.Distance2Point({0, 0, 0}), kInf);
  EXPECT_FALSE(lane.IsPointIn({0, 0, 0}));
  EXPECT_EQ(lane.SetPolygon(MakeLine({{0, 3, 0}, {1, 3, 0}}), nullptr), MAP_MISSING_ELEMENT);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains("[MAP] left/right line is empty"));
  EXPECT_EQ(capture.Lines()[0].level, kLogError);
  // The failed call must not leave half a polygon made from the one line that was given.
  EXPECT_EQ(lane.GetPoly2d().point_count(), 0u);
  EXPECT_EQ(lane.SetPolygon(nullptr, MakeLine({{0, 3, 0}})), MAP_MISSING_ELEMENT);
  // An earlier failure does not stick; the same lane accepts a complete pair afterwards.
  EXPECT_EQ(lane.SetPolygon(MakeLine({{0, 3, 0}, {1, 3, 0}}), MakeLine({{0, 0, 0}, {1, 0, 0}})), MAP_OK);
  EXPECT_EQ(lane.GetPoly2d().point_count(), 4u);
}

TEST(LaneTest, EmptyBoundaryLinesAreReadSafely) {
  Lane lane(LaneData{});
  // An empty line is not a missing one: null gives MAP_MISSING_ELEMENT, while a line without
  // points gives MAP_OK and adds no vertices.
  EXPECT_EQ(lane.SetPolygon(MakeLine({}), MakeLine({})), MAP_OK);
  EXPECT_EQ(lane.GetPoly2d().point_count(), 0u);
  EXPECT_EQ(lane.Distance2Point({0, 0, 0}), kInf);
  EXPECT_TRUE(Equal(lane.GetEndPoint(), PointENU_t{}));
  EXPECT_EQ(lane.SetPolygon(MakeLine({}), MakeLine({{1, 2, 3}, {4, 5, 6}})), MAP_OK);
  // With points on one side only there is no midpoint to take, so the ends of that side are
  // returned as they are.
  EXPECT_TRUE(Equal(lane.GetBeginPoint(), PointENU_t{1, 2, 3}));
  EXPECT_TRUE(Equal(lane.GetEndPoint(), PointENU_t{4, 5, 6}));
}

TEST(LaneTest, TurnPredicates) {
  using Pred = bool (Lane::*)() const;
  // Each of these predicates compares the whole value, not single bits. The value 21 = 16 + 4 + 1
  // satisfies StraightLeftWithAround, but neither GoStraight (16) nor TurnLeft (1).
  struct Exact {
    const char* name;
    Pred pred;
    std::uint16_t value;
  } exact[] = {
      {"TurnLeft", &Lane::TurnLeft, 1},
      {"TurnRight", &Lane::TurnRight, 2},
      {"TurnLeftRight", &Lane::TurnLeftRight, 3},
      {"LeftAround", &Lane::LeftAround, 4},
      {"TurnLeftWithAround", &Lane::TurnLeftWithAround, 5},
      {"RightAround", &Lane::RightAround, 8},
      {"TurnRightWithAround", &Lane::TurnRightWithAround, 10},
      {"GoStraight", &Lane::GoStraight, 16},
      {"StraightLeft", &Lane::StraightLeft, 17},
      {"StraightRight", &Lane::StraightRight, 18},
      {"StraightLeftAround", &Lane::StraightLeftAround, 20},
      {"StraightLeftWithAround", &Lane::StraightLeftWithAround, 21},
      {"StraightRightAround", &Lane::StraightRightAround, 24},
      {"StraightRightWithAround", &Lane::StraightRightWithAround, 26},
      {"Free2Go", &Lane::Free2Go, 0xFFFF},
  };
  // The order matters: entry b is checked against bit b of the turn type, so CanTurnLeft stands
  // for 1 and CanGoStraight for 16.
  const Pred bits[] = {&Lane::CanTurnLeft, &Lane::CanTurnRight, &Lane::CanLeftAround, &Lane::CanRightAround,
                       &Lane::CanGoStraight};
  for (std::uint16_t value : {0, 1, 2, 3, 4, 5, 8, 10, 16, 17, 18, 20, 21, 24, 26, 0xFFFF}) {
    LaneData d;
    d.turn_type = value;
    const Lane lane(d);
    for (const auto& e : exact) EXPECT_EQ((lane.*e.pred)(), value == e.value) << e.name << " " << value;
    // The shift binds tighter than the mask. For 10 (binary 01010) just entries 1 and 3 are true,
    // right turn and right around; for 0xFFFF all five are, though Free2Go is then the one exact
    // match.
    for (int b = 0; b < 5; ++b) EXPECT_EQ((lane.*bits[b])(), (value >> b & 1) != 0) << b << " " << value;
  }
}

TEST(LaneTest, LaneTypesNeighboursDangerPointsAndOverlaps) {
  // The waiting types count as drivable too. The last two rows cast plain integers, and such
  // values must answer false to both questions.
  struct Case {
    LaneType type;
    bool drivable;
    bool waiting;
  } cases[] = {
      {LANE_TYPE_NONE, false, false},         {LANE_TYPE_DRIVING, true, false},
      {LANE_TYPE_LEFT_WAITING, true, true},   {LANE_TYPE_RIGHT_WAITING, true, true},
      {LANE_TYPE_STRAIGHT_WAITING, true, true}, {LANE_TYPE_BUS, false, false},
      {LANE_TYPE_BICYCLE, false, false},      {LANE_TYPE_EMERGENCY, false, false},
      {static_cast<LaneType>(-1), false, false}, {static_cast<LaneType>(9), false, false},
  };
  for (const auto& c : cases) {
    LaneData d;
    d.lane_type = c.type;
    EXPECT_EQ(Lane(d).IsDrivable(), c.drivable) << c.type;
    EXPECT_EQ(Lane(d).IsWaitingZone(), c.waiting) << c.type;
  }

  LaneData d;
  // The fields are the id, the forward flag and the can-change flag. An empty id alone means there
  // is no neighbour, even with both flags set.
  d.left_neighbor_lane = {"", true, true};
  d.right_neighbor_lane = {"lane_9", false, true};
  // The ids are sorted out by the text they contain, not by how they begin: old_junction_9 is also
  // returned as a junction. The order of the list is kept.
  d.overlap_ids = {"junction_1", "stop_line_3", "group_traffic_light_2", "junction_2", "old_junction_9"};
  Lane lane(std::move(d));
  EXPECT_TRUE(d.overlap_ids.empty());  // taken over
  EXPECT_FALSE(lane.IsLeftNeighborExist());
  EXPECT_TRUE(lane.IsLeftNeighborForward());
  EXPECT_TRUE(lane.IsRightNeighborExist());
  EXPECT_EQ(lane.GetRightNeighborId(), "lane_9");
  EXPECT_TRUE(lane.RightNeighborCanChange());
  EXPECT_EQ(lane.GetJunctionIds(), (std::vector<std::string>{"junction_1", "junction_2", "old_junction_9"}));
  EXPECT_EQ(lane.GetStopLineIds(), std::vector<std::string>{"stop_line_3"});
  EXPECT_EQ(lane.GetGroupTLIds(), std::vector<std::string>{"group_traffic_light_2"});

  EXPECT_FALSE(lane.HasDangerArea());
  // The x and y of the first point decide. With both 0 there is no danger area, although z is 5
  // and the second point is set; a y of 0.1 is enough to have one.
  lane.SetDangerPoints({0, 0, 5}, {1, 1, 1});
  EXPECT_FALSE(lane.HasDangerArea());
  EXPECT_EQ(lane.SetDangerPoints({0, 0.1, 0}, {7, 8, 9}), MAP_OK);
  EXPECT_TRUE(lane.HasDangerArea());
  EXPECT_TRUE(Equal(lane.GetDangerPoints().second, PointENU_t{7, 8, 9}));
}

TEST(LaneTest, WidthAtNearestCentrePoint) {
  testing::LogCapture capture;
  LaneData d;
  // Widths belong to the centre points by index. The point (1.2, 0.5) is about 0.54 from centre
  // point 1 and farther from the others, so the answer is widths[1] = 3.6, with no interpolation.
  d.widths = {3.5, 3.6, 3.7};
  const Lane lane(d);
  const auto centre = MakeLine({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  EXPECT_EQ(lane.GetWidth({1.2, 0.5, 0}, centre), 3.6);
  EXPECT_EQ(capture.Count(), 0u);
  // Three widths against two points cannot be paired, so the result is -1 and an error text, not a
  // width from a wrong index.
  EXPECT_EQ(lane.GetWidth({1.2, 0.5, 0}, MakeLine({{0, 0, 0}, {1, 0, 0}})), -1.0);
  EXPECT_TRUE(capture.Contains("[HDMAP] widths.size != geometry.size"));
  // Zero widths match zero points in number, but there is still nothing to read, so this is -1 as
  // well.
  EXPECT_EQ(Lane(LaneData{}).GetWidth({0, 0, 0}, MakeLine({})), -1.0);
  EXPECT_EQ(lane.GetWidth({0, 0, 0}, nullptr), -1.0);
}

TEST(LaneLinkTest, ContinuityIsAnEmptyReferenceLine) {
  LaneLinkData d{"lane_link_1", "lane_a", "lane_b", "", TURN_LINK_STRAIGHT};
  EXPECT_TRUE(LaneLink(d).IsContinuity());
  // Any non-empty id ends the continuity. The link holds just the id, so it makes no difference
  // whether such a line exists.
  d.ref_line_id = "line_missing";
  const LaneLink link(d);
  EXPECT_FALSE(link.IsContinuity());
  EXPECT_EQ(link.GetTurnLink(), TURN_LINK_STRAIGHT);
  EXPECT_EQ(link.GetToLaneId(), "lane_b");
}

// ---- sections, roads, junctions ------------------------------------------------

TEST(SectionTest, PolygonAndEndPoint) {
  testing::LogCapture capture;
  Section section(SectionData{});
  EXPECT_EQ(section.Distance2Point({0, 0, 0}), kInf);
  EXPECT_EQ(section.SetPolygon(nullptr, MakeLine({{0, 0, 0}})), MAP_MISSING_ELEMENT);
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(section.GetPoly2d().point_count(), 0u);
  const auto a = MakeLine({{0, 4, 0}, {1, 4, 0}, {2, 4, 0}, {3, 4, 2}});
  const auto b = MakeLine({{0, 0, 0}, {3, 0, 4}});
  ASSERT_EQ(section.SetPolygon(a, b), MAP_OK);
  // Same rule as for a lane: the first line forwards, then the second in reverse, here with 4 and
  // 2 points.
  const std::vector<Vec2d> expected = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {3, 0}, {0, 0}};
  EXPECT_EQ(section.GetPoly2d().points(), expected);
  // The midpoint of the last points (3, 4, 2) and (3, 0, 4).
  EXPECT_TRUE(Equal(section.GetEndPoint(), PointENU_t{3, 2, 3}));
  EXPECT_TRUE(section.IsPointIn({1, 1, 0}));
  EXPECT_EQ(section.Distance2Point({5, 2, 0}), 2.0);
}

TEST(JunctionTest, PolygonFromConcatenatedBoundaries) {
  JunctionData d;
  d.id = "junction_1";
  // The boundary pieces are strung together in list order into one ring; the second piece adds
  // just the fourth corner.
  d.boundaries = {{false, {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}}}, {false, {{0, 4, 0}}}};
  const std::vector<Vec2d> expected = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
  EXPECT_EQ(Junction(d).GetPoly2d().points(), expected);
  // Neither a virtual piece nor an empty one changes the ring: the first still gives its points,
  // the second has none to give.
  d.boundaries[1].is_virtual = true;
  d.boundaries.push_back({false, {}});
  const Junction junction(d);
  EXPECT_EQ(junction.GetPoly2d().points(), expected);
  // The heading points to the middle of the square, (2, 2). From (-3, 2) that is straight along x,
  // and from (2, -3) straight along y.
  EXPECT_DOUBLE_EQ(junction.HeadingFromPoint2Junction({-3, 2, 0}), 0.0);
  EXPECT_DOUBLE_EQ(junction.HeadingFromPoint2Junction({2, -3, 0}), kPi / 2);
  EXPECT_EQ(junction.Distance2Point({2, 2, 0}), 0.0);
  EXPECT_EQ(junction.Distance2Point({7, 0, 0}), 3.0);

  const Junction empty(JunctionData{});
  EXPECT_FALSE(empty.IsPointIn({0, 0, 0}));
  EXPECT_EQ(empty.Distance2Point({0, 0, 0}), kInf);

  JunctionData o;
  // Matching by text applies here too, so road_marker_3 comes back among the road ids.
  o.overlap_ids = {"lane_1", "road_marker_3", "section_5"};
  const Junction overlaps(o);
  EXPECT_EQ(overlaps.GetLaneIds(), std::vector<std::string>{"lane_1"});
  EXPECT_EQ(overlaps.GetRoadIds(), std::vector<std::string>{"road_marker_3"});
  EXPECT_EQ(overlaps.GetSectionIds(), std::vector<std::string>{"section_5"});
}

TEST(RoadTest, OverlapFiltersRepeatAndLengthIsAReference) {
  RoadData d;
  d.length = 42.5;
  d.overlap_ids = {"junction_7", "stop_line_1", "junction_7"};
  const Road road(d);
  // Repeated overlap ids are passed on, so a caller that needs each junction once has to remove
  // duplicates.
  EXPECT_EQ(road.GetJunctionIds(), (std::vector<std::string>{"junction_7", "junction_7"}));
  // The addresses are equal because GetLength returns a reference into the road's own data; it
  // must not be used after the road is gone.
  EXPECT_EQ(&road.GetLength(), &road.GetData().length);
  EXPECT_EQ(road.GetLength(), 42.5);
}

TEST(GroupTrafficLightTest, ContainPredicates) {
  GroupTrafficLightData d;
  // 21 = 16 + 4 + 1: straight, left around and left. These predicates test single bits, so several
  // hold at once.
  d.turn_type = 21;
  const GroupTrafficLight g(d);
  EXPECT_TRUE(g.ContainGoStraight());
  EXPECT_TRUE(g.ContainTurnLeft());
  EXPECT_TRUE(g.ContainLeftAround());
  EXPECT_FALSE(g.ContainTurnRight());
  EXPECT_FALSE(g.ContainRightAround());
  d.turn_type = 0xFFFF;
  const GroupTrafficLight all(d);
  EXPECT_TRUE(all.ContainTurnRight() && all.ContainRightAround() && all.ContainGoStraight());
}

// ---- lines ---------------------------------------------------------------------

TEST(LineTest, NearestIndexWalk) {
  // The walk goes from point 0 while the distance does not rise, then compares the last point as
  // well. In the second case it stops at once (9, then about 13.5), but the last point is 1 away
  // and wins with index 3. In the third it stops after index 1, so the exact hit at index 3 is not
  // seen. An empty line also answers 0, which is then not a valid index.
  struct Case {
    const char* name;
    std::vector<PointENU_t> pts;
    PointENU_t p;
    std::uint64_t expected;
  } cases[] = {
      {"stops at the rise", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {1.2, 0.5, 0}, 1},
      {"last point wins", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {0, 9, 0}, 3},
      {"first local minimum only", {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {5, 1, 0}, {20, 0, 0}}, {5, 1, 0}, 1},
      {"ties keep the earlier", {{-1, 0, 0}, {1, 0, 0}, {3, 0, 0}}, {0, 0, 0}, 0},
      {"one point", {{4, 4, 0}}, {0, 0, 0}, 0},
      {"no point", {}, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeLine(c.pts)->GetNearestIdx(c.p), c.expected) << c.name;
  }
}

TEST(LineTest, VirtualLineJumpsWhileFar) {
  std::vector<PointENU_t> pts;
  for (int i = 0; i < 100; ++i) pts.push_back({11.0 + 0.01 * i, 0, 0});
  // Point 0 is 11 m away: a virtual line jumps trunc((11 - 1) / 0.2) = 50 points,
  // where the distance (11.5) has risen, so the walk stops and keeps index 0.
  testing::FileLogCapture file_capture(kLogDebug);
  EXPECT_EQ(MakeLine(pts, LINE_VIRTUAL)->GetNearestIdx({0, 0, 0}), 0u);
  ASSERT_EQ(file_capture.Count(), 1u);
  EXPECT_EQ(file_capture.Texts()[0], "[HDMAP] last dis:11, cur dis:11.5");
  // Cleared so that Texts()[0] below belongs to the second call. The plain line steps by one point
  // and therefore compares 11 with 11.01.
  file_capture.Clear();
  EXPECT_EQ(MakeLine(pts)->GetNearestIdx({0, 0, 0}), 0u);
  EXPECT_EQ(file_capture.Texts()[0], "[HDMAP] last dis:11, cur dis:11.01");

  // A jump past the end ends the walk; the last point may still win.
  const auto short_line = MakeLine({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, LINE_VIRTUAL);
  // The jump of about five million points leaves the line at once. The last point is 2 nearer than
  // the first, so index 2 wins.
  EXPECT_EQ(short_line->GetNearestIdx({1e6, 0, 0}), 2u);
  // Here the jump is far larger than a 64-bit index can hold, and the walk must still end. At
  // 1e300 a shift of 2 is lost in a double, so the last point is not nearer and index 0 stays.
  EXPECT_EQ(short_line->GetNearestIdx({-1e300, 1e300, 0}), 0u);
}

TEST(LineTest, HeadingRemainLengthAndDistance) {
  const auto bend = MakeLine({{0, 0, 0}, {0, 1, 0}, {1, 1, 0}});
  EXPECT_DOUBLE_EQ(bend->GetHeading(std::uint64_t{0}), kPi / 2);
  // At an inner point the result is the direction from the point before to the point after, (0, 0)
  // to (1, 1). The end points use their single segment, and an index past the end gives pi / 4
  // here, not the last point's 0.
  EXPECT_DOUBLE_EQ(bend->GetHeading(std::uint64_t{1}), kPi / 4);
  EXPECT_DOUBLE_EQ(bend->GetHeading(std::uint64_t{2}), 0.0);
  EXPECT_DOUBLE_EQ(bend->GetHeading(std::uint64_t{7}), kPi / 4);
  EXPECT_DOUBLE_EQ(bend->GetHeading(PointENU_t{-0.1, 0.1, 0}), kPi / 2);

  testing::LogCapture capture;
  const auto steps = MakeLine({{0, 0, 0}, {3, 4, 0}, {3, 10, 0}});
  // The segments are 5 (a 3-4-5 triangle) and 6 long, so 11 remain from the start.
  EXPECT_EQ(steps->GetRemainLength(std::uint64_t{0}), 11.0);
  EXPECT_EQ(steps->GetRemainLength(std::uint64_t{1}), 6.0);
  EXPECT_EQ(steps->GetRemainLength(std::uint64_t{2}), 0.0);
  EXPECT_EQ(capture.Count(), 0u);
  // Index 3 equals the number of points and is the first invalid one: it gives 0 like the last
  // point does, but also logs.
  EXPECT_EQ(steps->GetRemainLength(std::uint64_t{3}), 0.0);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains("[HDMAP] index 3invalid"));
  // The length counts from the nearest point, not from the projection onto the line: point 1 is
  // 0.5 away, so the result is 6 and not 5.5.
  EXPECT_EQ(steps->GetRemainLength(PointENU_t{3, 4.5, 0}), 6.0);

  const auto seg = MakeLine({{0, 0, 0}, {10, 0, 0}});
  EXPECT_EQ(seg->Distance2Point({5, 3, 0}), 3.0);
  EXPECT_EQ(seg->Distance2Point({-3, 4, 0}), 5.0);
  EXPECT_EQ(seg->Distance2Point({-3, 4, 12}), 13.0);  // z counts before the start
  EXPECT_EQ(seg->Distance2Point({13, 4, 12}), 5.0);   // and not after the end
  // Both points coincide, so the segment has no direction to project onto; the result is the
  // distance to the point, with offsets 3 and 4.
  EXPECT_EQ(MakeLine({{1, 1, 1}, {1, 1, 1}})->Distance2Point({4, 5, 1}), 5.0);
}

TEST(LineTest, ShortLinesNeverReadPastTheEnd) {
  const auto one = MakeLine({{2, 2, 0}});
  // A heading needs two points; with one, both a valid and an invalid index give 0.
  EXPECT_EQ(one->GetHeading(std::uint64_t{0}), 0.0);
  EXPECT_EQ(one->GetHeading(std::uint64_t{1}), 0.0);
  EXPECT_EQ(one->GetRemainLength(std::uint64_t{0}), 0.0);
  EXPECT_EQ(one->Distance2Point({5, 6, 0}), 5.0);  // the distance to the point
  EXPECT_EQ(one->Distance2Point({2, 2, 0}), 0.0);

  testing::LogCapture capture;
  const auto none = MakeLine({});
  EXPECT_EQ(none->GetHeading(std::uint64_t{0}), 0.0);
  EXPECT_EQ(none->GetHeading(PointENU_t{1, 1, 1}), 0.0);
  // On an empty line even index 0 is out of range, which is where the message checked below comes
  // from.
  EXPECT_EQ(none->GetRemainLength(std::uint64_t{0}), 0.0);
  EXPECT_EQ(none->Distance2Point({0, 0, 0}), kInf);
  EXPECT_TRUE(capture.Contains("index 0invalid"));
}

TEST(LineTest, TypeBits) {
  // 21 = 16 + 4 + 1, so three type bits are set together and colour, solidity and virtuality can
  // be asked for independently.
  const auto line = MakeLine({}, 21);
  EXPECT_TRUE(line->IsWhite());
  EXPECT_TRUE(line->IsSolid());
  EXPECT_TRUE(line->IsVirtual());
  EXPECT_FALSE(line->IsYellow());
  EXPECT_FALSE(line->IsRoadSide());
}

// ---- road objects --------------------------------------------------------------

TEST(RoadObjectTest, ShapesFromGeometry) {
  CrosswalkData cw{"crosswalk_1", {{0, 0, 1}, {4, 0, 1}, {4, 3, 1}, {0, 3, 1}}, {"lane_1"}};
  // The copy has to be built before the move, which empties cw; both must end up with the same
  // shape.
  const Crosswalk copied(cw);
  const Crosswalk moved(std::move(cw));
  EXPECT_TRUE(cw.id.empty());
  EXPECT_EQ(moved.GetPoly2d().points(), copied.GetPoly2d().points());
  EXPECT_EQ(moved.GetPoly2d().max_x(), 4.0);
  EXPECT_EQ(moved.GetPoly2d().max_y(), 3.0);
  EXPECT_EQ(moved.GetPoly2d().DistanceTo({2, 1}), 0.0);
  EXPECT_EQ(moved.GetPoly2d().DistanceTo({6, 0}), 2.0);
  EXPECT_EQ(moved.GetContainIds(), std::vector<std::string>{"lane_1"});

  const StopLine stop(ObjectData{"stop_line_1", {{0, 0, 0}, {0, 5, 0}}});
  EXPECT_EQ(stop.GetPoly2d().DistanceTo({1, 2}), 1.0);
  // Two points make a line without area, so a point beside it is not inside, however near.
  EXPECT_FALSE(stop.GetPoly2d().IsPointIn({0.5, 2}));

  // The text must come back byte for byte: the braces are not treated as a format placeholder and
  // the non-ASCII bytes are kept.
  const GuideSign sign(GuideSignData{"guide_sign_1", {{0, 0, 0}}, "Speed {60} \xe2\x82\xac"});
  EXPECT_EQ(sign.GetType(), "Speed {60} \xe2\x82\xac");
  const Obstacle collinear(ObjectData{"obstacle_1", {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}}});
  // Points on one line enclose nothing, yet all three are kept.
  EXPECT_EQ(collinear.GetPoly2d().point_count(), 3u);
  const Pole empty(ObjectData{"pole_1", {}});
  EXPECT_EQ(empty.GetPoly2d().DistanceTo({0, 0}), kInf);
  const Sidewalk nothing(ObjectData{"sidewalk_1", {}});
  EXPECT_FALSE(nothing.GetPoly2d().IsPointIn({0, 0}));
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
