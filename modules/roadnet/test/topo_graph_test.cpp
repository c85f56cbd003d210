// The lane topology graph: node costs, the lane-change test, edge costs and
// the ranking of alternative lane links, on small maps loaded into the
// process-wide map.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "roadnet/hdmap.h"
#include "route_test_map.h"
#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {
namespace {

using testutil::RouteTestMap;

HDMap& Map() { return HDMapUtil::GetInstance(); }

TopoNode NodeOf(const std::string& lane_id) {
  const LanePtr lane = Map().GetLaneById(lane_id);
  return TopoNode(Map().GetRoadById(lane->GetRoadId()), Map().GetSectionById(lane->GetSectionId()), lane);
}

std::shared_ptr<TopoGraph> BuildGraph() {
  auto graph = std::make_shared<TopoGraph>();
  EXPECT_EQ(graph->BuildTopoGraph(), 0);
  return graph;
}

// ---- node cost ---------------------------------------------------------------------

struct NodeCostCase {
  const char* name;
  double road_length;
  std::vector<LaneType> lanes;  // of the section, left to right
  int lane;                     // the lane under test
  double lane_length;
  double end_width;  // the last width; negative: no widths at all
  double expected;
};

class NodeCostTest : public ::testing::TestWithParam<NodeCostCase> {};

TEST_P(NodeCostTest, CostOfTheLane) {
  const NodeCostCase& c = GetParam();
  RouteTestMap m;
  m.Road("r", c.road_length);
  m.Section("s", "r", c.road_length);
  for (std::size_t i = 0; i < c.lanes.size(); ++i) {
    const double y = -3.5 * static_cast<double>(i);
    LaneData& lane = m.Lane("l" + std::to_string(i), "s", {0, y, 0}, {c.lane_length, y, 0});
    lane.lane_type = c.lanes[i];
    lane.length = c.lane_length;
    if (c.end_width < 0) {
      lane.widths.clear();
    } else {
      lane.widths.back() = c.end_width;
    }
  }
  ASSERT_EQ(m.Load(), 0);
  testing::LogCapture capture;
  const TopoNode node = NodeOf("l" + std::to_string(c.lane));
  EXPECT_DOUBLE_EQ(node.cost_, c.expected);
  EXPECT_DOUBLE_EQ(node.Cost(), c.expected);
  EXPECT_EQ(capture.Contains("has no widths"), c.end_width < 0);
}

constexpr LaneType D = LANE_TYPE_DRIVING;

INSTANTIATE_TEST_SUITE_P(
    Table, NodeCostTest,
    ::testing::Values(
        NodeCostCase{"ShortRoadWideEnough", 150.0, {D}, 0, 40.0, 0.2, 20.0},
        NodeCostCase{"ShortRoadTooNarrowAtEnd", 150.0, {D}, 0, 40.0, 0.19, 4020.0},
        NodeCostCase{"NotDrivable", 150.0, {LANE_TYPE_BICYCLE}, 0, 40.0, 3.5, 4020.0},
        NodeCostCase{"WaitingZoneIsDrivable", 150.0, {LANE_TYPE_LEFT_WAITING}, 0, 40.0, 3.5, 20.0},
        NodeCostCase{"NoWidthsCountAsTooNarrow", 150.0, {D}, 0, 40.0, -1.0, 4020.0},
        NodeCostCase{"LongRoadFirstOfThree", 200.0, {D, D, D}, 0, 20.0, 3.5, 11.0},
        NodeCostCase{"LongRoadMiddleOfThree", 200.0, {D, D, D}, 1, 20.0, 3.5, 10.0},
        NodeCostCase{"LongRoadLastOfThree", 200.0, {D, D, D}, 2, 20.0, 3.5, 11.0},
        NodeCostCase{"JustShortRoad", 199.9, {D, D, D}, 0, 20.0, 3.5, 10.0},
        NodeCostCase{"LongRoadTwoDrivable", 200.0, {D, D}, 0, 20.0, 3.5, 10.0},
        NodeCostCase{"OuterExtraCappedAt4", 200.0, {D, D, D}, 2, 100.0, 3.5, 54.0},
        NodeCostCase{"FirstDrivableBesideABusLane", 200.0, {LANE_TYPE_BUS, D, D, D}, 1, 20.0, 3.5, 11.0},
        NodeCostCase{"BusLaneNotCountedAsOuter", 200.0, {LANE_TYPE_BUS, D, D}, 1, 20.0, 3.5, 10.0},
        NodeCostCase{"NegativeLengthCostsNothing", 150.0, {D}, 0, -40.0, 3.5, 0.0}),
    [](const ::testing::TestParamInfo<NodeCostCase>& info) { return std::string(info.param.name); });

TEST(TopoNodeTest, EqualityIsIdentityOfTheElements) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s", "r", 150.0);
  m.Lane("a", "s", {0, 0, 0}, {40, 0, 0});
  m.Lane("b", "s", {0, -3.5, 0}, {40, -3.5, 0});
  ASSERT_EQ(m.Load(), 0);
  EXPECT_TRUE(NodeOf("a") == NodeOf("a"));
  EXPECT_FALSE(NodeOf("a") == NodeOf("b"));
  // A copy of the lane with the same id is another lane.
  TopoNode copy = NodeOf("a");
  copy.lane_ = std::make_shared<Lane>(copy.lane_->GetData());
  EXPECT_FALSE(copy == NodeOf("a"));
}

// ---- lane-change test ------------------------------------------------------------

struct ChangeCase {
  const char* name;
  double lane_length;
  bool change;
  bool forward;
  std::vector<std::pair<double, bool>> successors;  // length, may change to that side
  bool expected;
};

class LaneChangeTest : public ::testing::TestWithParam<std::tuple<ChangeCase, bool>> {};

TEST_P(LaneChangeTest, MoreThan30MetresAhead) {
  const ChangeCase& c = std::get<0>(GetParam());
  const bool left = std::get<1>(GetParam());
  RouteTestMap m;
  m.Road("r", 150.0);
  double x = 0.0;
  auto add = [&](const std::string& id, double length, bool change, bool forward) {
    m.Section("s_" + id, "r", length);
    LaneData& lane = m.Lane(id, "s_" + id, {x, 0, 0}, {x + length, 0, 0});
    lane.length = length;
    // An if rather than a conditional lvalue: GCC 12 crashes on the latter
    // inside this lambda under -fsanitize=address,undefined.
    if (left) {
      lane.left_neighbor_lane = {"n_" + id, forward, change};
    } else {
      lane.right_neighbor_lane = {"n_" + id, forward, change};
    }
    x += length;
  };
  add("a", c.lane_length, c.change, c.forward);
  std::string previous = "a";
  for (std::size_t i = 0; i < c.successors.size(); ++i) {
    const std::string id = "s" + std::to_string(i);
    add(id, c.successors[i].first, c.successors[i].second, true);
    m.Link("ll_" + id, previous, id, TURN_LINK_STRAIGHT);
    previous = id;
  }
  ASSERT_EQ(m.Load(), 0);
  const TopoNode node = NodeOf("a");
  EXPECT_EQ(left ? node.ChangeToLeft() : node.ChangeToRight(), c.expected);
  EXPECT_FALSE(left ? node.ChangeToRight() : node.ChangeToLeft());  // no record on the other side
  bool to_left = !c.expected, to_right = true;
  node.ChangeToSides(&to_left, &to_right);
  EXPECT_EQ(left ? to_left : to_right, c.expected);
  EXPECT_FALSE(left ? to_right : to_left);
}

// Both sides walk the same successors; each must stop where its own walk does.
TEST(TopoNodeTest, OneWalkForBothSidesStopsEachSideWhereItsOwnWalkStops) {
  struct Case {
    double length;
    std::vector<std::pair<bool, bool>> successors;  // may change to the left, to the right (each 5 m)
  };
  const Case cases[] = {
      {29.0, {{true, false}}},
      {29.0, {{false, true}}},
      {26.0, {{true, true}, {false, true}}},
      {20.0, {{true, true}, {true, false}, {true, true}}},
      {31.0, {{false, false}}},
  };
  for (const Case& c : cases) {
    RouteTestMap m;
    m.Road("r", 150.0);
    double x = 0.0;
    auto add = [&](const std::string& id, double length, bool left, bool right) {
      m.Section("s_" + id, "r", length);
      LaneData& lane = m.Lane(id, "s_" + id, {x, 0, 0}, {x + length, 0, 0});
      lane.length = length;
      lane.left_neighbor_lane = {"l_" + id, true, left};
      lane.right_neighbor_lane = {"r_" + id, true, right};
      x += length;
    };
    add("a", c.length, true, true);
    std::string previous = "a";
    for (std::size_t i = 0; i < c.successors.size(); ++i) {
      const std::string id = "s" + std::to_string(i);
      add(id, 5.0, c.successors[i].first, c.successors[i].second);
      m.Link("ll_" + id, previous, id, TURN_LINK_STRAIGHT);
      previous = id;
    }
    ASSERT_EQ(m.Load(), 0);
    const TopoNode node = NodeOf("a");
    bool left = false, right = false;
    node.ChangeToSides(&left, &right);
    SCOPED_TRACE(c.length);
    EXPECT_EQ(left, node.ChangeToLeft());
    EXPECT_EQ(right, node.ChangeToRight());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneChangeTest,
    ::testing::Combine(
        ::testing::Values(ChangeCase{"Exactly30", 30.0, true, true, {}, false},
                          ChangeCase{"Exactly30ThenMore", 30.0, true, true, {{5.0, true}}, false},
                          ChangeCase{"Over30", 31.0, true, true, {}, true},
                          ChangeCase{"ShortThenAllowing", 29.0, true, true, {{5.0, true}}, true},
                          ChangeCase{"ShortThenForbidding", 29.0, true, true, {{5.0, false}}, false},
                          ChangeCase{"ShortThenTwoShortAllowing", 29.0, true, true, {{0.5, true}, {0.6, true}}, true},
                          ChangeCase{"NoChangeFlag", 40.0, false, true, {}, false},
                          ChangeCase{"NotForward", 40.0, true, false, {}, false}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ChangeCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Left" : "Right");
    });

TEST(TopoNodeTest, ChangeWalkEndsOnASuccessorCycleOfZeroLengthLanes) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s1", "r", 1.0);
  m.Section("s2", "r", 1.0);
  m.Lane("a", "s1", {0, 0, 0}, {1, 0, 0}).length = 0.0;
  m.Lane("b", "s2", {1, 0, 0}, {2, 0, 0}).length = 0.0;
  m.FindLane("a").left_neighbor_lane = {"x", true, true};
  m.FindLane("b").left_neighbor_lane = {"y", true, true};
  m.Link("ab", "a", "b", TURN_LINK_STRAIGHT);
  m.Link("ba", "b", "a", TURN_LINK_STRAIGHT);
  ASSERT_EQ(m.Load(), 0);
  EXPECT_FALSE(NodeOf("a").ChangeToLeft());
}

// ---- middle points ----------------------------------------------------------------

struct PointCase {
  const char* name;
  int points;
  double ratio;
  double expected_x;  // the centre line runs from x 0 to x 30
};

class ParticularPointTest : public ::testing::TestWithParam<PointCase> {};

TEST_P(ParticularPointTest, PointOfTheRatio) {
  const PointCase& c = GetParam();
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s", "r", 30.0);
  m.Lane("a", "s", {0, 0, 0}, {30, 0, 0}, c.points);
  ASSERT_EQ(m.Load(), 0);
  const PointENU_t p = NodeOf("a").ParticularPoint(c.ratio);
  EXPECT_DOUBLE_EQ(p.x, c.expected_x);
  EXPECT_DOUBLE_EQ(p.y, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Table, ParticularPointTest,
                         ::testing::Values(PointCase{"BelowZero", 5, -1.0, 0.0}, PointCase{"AboveOne", 5, 2.0, 30.0},
                                           PointCase{"HalfOfOdd", 5, 0.5, 15.0},
                                           PointCase{"HalfOfEvenTakesLower", 4, 0.5, 10.0},  // 0, 10, 20, 30
                                           PointCase{"Truncated", 2, 0.99, 0.0},
                                           PointCase{"OnePoint", 1, 1.0, 0.0},
                                           PointCase{"NaN", 5, std::nan(""), 0.0}),
                         [](const ::testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

TEST(TopoNodeTest, ParticularPointWithoutCenterLinePointsIsOriginAndLogged) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s", "r", 30.0);
  m.Lane("a", "s", {5, 5, 0}, {30, 5, 0});
  m.Lane("b", "s", {5, 1, 0}, {30, 1, 0}).center_line_id = "no_such_line";
  m.FindLine("C_a").geometry.clear();
  ASSERT_EQ(m.Load(), 0);
  testing::LogCapture capture;
  for (const char* id : {"a", "b"}) {
    const PointENU_t p = NodeOf(id).ParticularPoint(0.5);
    EXPECT_EQ(p.x, 0.0);
    EXPECT_EQ(p.y, 0.0);
    EXPECT_EQ(p.z, 0.0);
  }
  EXPECT_TRUE(capture.Contains("[ROUTING] get center line failed"));
}

// ---- edge costs -------------------------------------------------------------------

/// Two lanes side by side in the first section of a road; `right` may change
/// to the left. The road's further sections add `behind` metres before and
/// `ahead` after the lanes' section.
void TwoLaneRoad(RouteTestMap* m, double section_length, double behind, double ahead) {
  m->Road("r", behind + section_length + ahead);
  if (behind > 0) m->Section("before", "r", behind);
  m->Section("s", "r", section_length);
  if (ahead > 0) m->Section("after", "r", ahead);
  m->Lane("left", "s", {behind, 3.5, 0}, {behind + section_length, 3.5, 0});
  m->Lane("right", "s", {behind, 0, 0}, {behind + section_length, 0, 0});
  m->Neighbors("left", "right");
}

float Single(double v) { return static_cast<float>(v); }

TEST(TopoEdgeTest, LaneChangeCostAtTheMiddleOfTheRoad) {
  for (const double road : {150.0, 300.0}) {
    SCOPED_TRACE(road);
    RouteTestMap m;
    TwoLaneRoad(&m, road, 0.0, 0.0);
    ASSERT_EQ(m.Load(), 0);
    const auto graph = BuildGraph();
    const auto edge = graph->GetEdge("right", "left");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->type_, CHANGE_TO_LEFT);
    EXPECT_NEAR(edge->Cost(), road < 200.0 ? 24.0 : 12.0, 1e-5);
    ASSERT_TRUE(graph->GetEdge("left", "right"));
    EXPECT_EQ(graph->GetEdge("left", "right")->type_, CHANGE_TO_RIGHT);
  }
}

TEST(TopoEdgeTest, LaneChangeCostIsSinglePrecision) {
  // Lane 100 m in the first section of a 300 m road: its middle lies 50 m
  // from the road's beginning and 250 m from its end.
  RouteTestMap m;
  TwoLaneRoad(&m, 100.0, 0.0, 200.0);
  ASSERT_EQ(m.Load(), 0);
  const auto edge = BuildGraph()->GetEdge("right", "left");
  ASSERT_TRUE(edge);
  const double expected = static_cast<double>(Single(1.0 + 50.0 / (250.0 + 1e-6)) * 6.0f);
  EXPECT_EQ(edge->Cost(), expected);
}

// The distances to the road's end and beginning that lane changes are charged
// by follow the road's own section list: from the lane's section's first
// entry on towards the end, from its last entry back towards the beginning,
// skipping ids the map lacks; a section its road does not list counts only
// its own lane.
TEST(TopoEdgeTest, RoadDistancesFollowTheSectionListOfTheRoad) {
  RouteTestMap m;
  m.Road("r", 400.0);
  for (const char* id : {"s1", "s2", "s3", "lone"}) m.Section(id, "r", 100.0);
  m.data().routing_map_data.roads[0].section_ids = {"s1", "gone", "s2", "s1", "s3"};
  m.Lane("a", "s1", {0, 0, 0}, {100, 0, 0});
  m.Lane("b", "s2", {100, 0, 0}, {200, 0, 0});
  m.Lane("c", "s3", {200, 0, 0}, {300, 0, 0});
  m.Lane("d", "lone", {300, 0, 0}, {400, 0, 0});
  ASSERT_EQ(m.Load(), 0);
  struct Case {
    const char* lane;
    double x;  // the point on the lane, its middle
    double to_end, to_begin;
    std::vector<std::string> ahead, behind;
  } cases[] = {
      {"a", 50, 50 + 100 + 100 + 100, 50 + 100 + 100, {"gone", "s2", "s1", "s3"}, {"s2", "gone", "s1"}},
      {"b", 150, 50 + 100 + 100, 50 + 100, {"s1", "s3"}, {"gone", "s1"}},
      {"c", 250, 50, 50 + 100 + 100 + 100, {}, {"s1", "s2", "gone", "s1"}},
      {"d", 350, 50, 50, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lane);
    const LanePtr lane = Map().GetLaneById(c.lane);
    const PointENU_t p{c.x, 0, 0};
    EXPECT_EQ(Map().Dis2RoadEnd(p, lane), c.to_end);
    EXPECT_EQ(Map().Dis2RoadBegin(p, lane), c.to_begin);
    std::vector<std::string> ids;
    EXPECT_EQ(Map().GetForwardSectionIds(p, &ids, lane), MAP_OK);
    EXPECT_EQ(ids, c.ahead);
    EXPECT_EQ(Map().GetBackwardSectionIds(p, &ids, lane), MAP_OK);
    EXPECT_EQ(ids, c.behind);
  }
}

TEST(TopoEdgeTest, LaneChangeFromALaneWithoutCenterLinePointsIsChargedAsMidRoad) {
  RouteTestMap m;
  TwoLaneRoad(&m, 150.0, 0.0, 0.0);
  m.FindLine("C_right").geometry.clear();
  ASSERT_EQ(m.Load(), 0);
  testing::LogCapture capture;
  const auto edge = BuildGraph()->GetEdge("right", "left");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->Cost(), 24.0);
  EXPECT_TRUE(capture.Contains("lane right has no center line point"));
}

TEST(TopoEdgeTest, LaneChangeCostNeverNegative) {
  // A record length far below the centre line's puts the lane's middle
  // "before" the road's beginning; the cost is held at 0.
  RouteTestMap m;
  TwoLaneRoad(&m, 150.0, 0.0, 0.0);
  m.FindLane("right").length = -1000.0;
  ASSERT_EQ(m.Load(), 0);
  const auto from = std::make_shared<const TopoNode>(NodeOf("right"));
  const auto to = std::make_shared<const TopoNode>(NodeOf("left"));
  EXPECT_EQ(TopoEdge(from, to, CHANGE_TO_LEFT, nullptr, nullptr, nullptr).Cost(), 0.0);
}

struct LinkCostCase {
  const char* name;
  LaneType to_type;
  double ref_length;  // as RouteTestMap::Link
  double expected;    // from node cost 20 (a 40 m lane)
};

class LaneLinkCostTest : public ::testing::TestWithParam<LinkCostCase> {};

TEST_P(LaneLinkCostTest, CostOfTheLink) {
  const LinkCostCase& c = GetParam();
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s1", "r", 40.0);
  m.Section("s2", "r", 40.0);
  m.Lane("a", "s1", {0, 0, 0}, {40, 0, 0});
  m.Lane("b", "s2", {40, 0, 0}, {80, 0, 0}).lane_type = c.to_type;
  m.Link("ab", "a", "b", TURN_LINK_NONE, c.ref_length);
  ASSERT_EQ(m.Load(), 0);
  const auto edge = BuildGraph()->GetEdge("a->b");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->type_, LANE_LINK);
  EXPECT_DOUBLE_EQ(edge->Cost(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LaneLinkCostTest,
    ::testing::Values(LinkCostCase{"Continuity", D, 0.0, 20.0}, LinkCostCase{"WithReferenceLine", D, 12.0, 32.0},
                      LinkCostCase{"MissingReferenceLine", D, -1.0, 20.0},
                      LinkCostCase{"IntoABusLane", LANE_TYPE_BUS, 12.0, DBL_MAX}),
    [](const ::testing::TestParamInfo<LinkCostCase>& info) { return std::string(info.param.name); });

TEST(TopoEdgeTest, LaneLinkEdgeWithoutLinkAndUnknownTypeCostNothing) {
  RouteTestMap m;
  TwoLaneRoad(&m, 150.0, 0.0, 0.0);
  ASSERT_EQ(m.Load(), 0);
  testing::LogCapture capture;
  const auto from = std::make_shared<const TopoNode>(NodeOf("left"));
  const auto to = std::make_shared<const TopoNode>(NodeOf("right"));
  EXPECT_EQ(TopoEdge(from, to, LANE_LINK, nullptr, nullptr, nullptr).Cost(), 0.0);
  EXPECT_TRUE(capture.Contains("[ROUTING] lane_link is empty"));
  EXPECT_EQ(TopoEdge(from, to, static_cast<TopoEdgeType>(7), nullptr, nullptr, nullptr).Cost(), 0.0);
  EXPECT_TRUE(capture.Contains("[ROUTING] Unknown TopoEdgeType"));
  EXPECT_EQ(TopoEdge(from, to, LANE_LINK, nullptr, nullptr, nullptr).Id(), "left->right");
}

// ---- ranking of lane links ----------------------------------------------------------

/// The lane "in" ends at the origin heading east; the map's other lanes are
/// added by the test. The extra of an edge is what its cost holds beyond the
/// from-node's cost and the reference line.
class LinkRankingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void Reset() {
    m_ = RouteTestMap();
    m_.Road("r_in", 150.0);
    m_.Section("s_in", "r_in", 50.0);
    m_.Lane("in", "s_in", {-50, 0, 0}, {0, 0, 0});
    m_.Road("r_out", 150.0);
    m_.Section("s_out", "r_out", 50.0);
  }
  void Build() {
    ASSERT_EQ(m_.Load(), 0);
    graph_ = BuildGraph();
  }
  /// The extra of the edge in->to; NaN when there is no such edge.
  double Extra(const std::string& to, double ref_length) {
    const auto edge = graph_->GetEdge("in", to);
    if (!edge) return std::nan("");
    return edge->Cost() - 25.0 - ref_length;  // "in": 50 m, node cost 25
  }
  RouteTestMap m_;
  std::shared_ptr<TopoGraph> graph_;
};

TEST_F(LinkRankingTest, StraightLinksTurningAwayRankByReferenceLineAndShortFirstLineWidensTheStep) {
  for (const double first : {9.9, 10.0}) {
    SCOPED_TRACE(first);
    Reset();
    // The to lanes head north-east: the first link's heading gap is 45 degrees.
    m_.Lane("t0", "s_out", {0, 0, 0}, {30, 30, 0});
    m_.Lane("t1", "s_out", {0, -3.5, 0}, {30, 26.5, 0});
    m_.Lane("t2", "s_out", {0, -7, 0}, {30, 23, 0});
    m_.Link("l0", "in", "t0", TURN_LINK_STRAIGHT, 30.0);
    m_.Link("l1", "in", "t1", TURN_LINK_STRAIGHT, first);
    m_.Link("l2", "in", "t2", TURN_LINK_STRAIGHT, 20.0);
    Build();
    const double step = first < 10.0 ? 150.0 : 15.0;
    EXPECT_NEAR(Extra("t1", first), 0.0, 1e-9);
    EXPECT_NEAR(Extra("t2", 20.0), step, 1e-9);
    EXPECT_NEAR(Extra("t0", 30.0), 2 * step, 1e-9);
  }
}

TEST_F(LinkRankingTest, StraightLinksWithinFiveDegreesRankByLateralOffset) {
  m_.Lane("t_a", "s_out", {0, 3.5, 0}, {50, 3.5, 0});
  m_.Lane("t_b", "s_out", {0, 0, 0}, {50, 0, 0});
  m_.Lane("t_c", "s_out", {0, -7, 0}, {50, -7, 0});
  m_.Link("la", "in", "t_a", TURN_LINK_STRAIGHT, 20.0);
  m_.Link("lb", "in", "t_b", TURN_LINK_STRAIGHT, 30.0);
  m_.Link("lc", "in", "t_c", TURN_LINK_STRAIGHT, 10.0);
  Build();
  EXPECT_NEAR(Extra("t_b", 30.0), 0.0, 1e-9);   // offset 0
  EXPECT_NEAR(Extra("t_a", 20.0), 15.0, 1e-9);  // offset 3.5
  EXPECT_NEAR(Extra("t_c", 10.0), 30.0, 1e-9);  // offset 7
}

TEST_F(LinkRankingTest, StraightLinkKeepingTheLanePositionComesFirst) {
  // "in" is the second of two straight lanes; of the two drivable to lanes
  // only the second keeps that position, though it lies farther off.
  m_.Lane("in0", "s_in", {-50, 3.5, 0}, {0, 3.5, 0});
  auto& sections = m_.data().routing_map_data.sections;
  sections[0].lane_ids = {"in0", "in"};
  m_.FindLane("in").turn_type = TURN_STRAIGHT;
  m_.FindLane("in0").turn_type = TURN_STRAIGHT;
  m_.Lane("t0", "s_out", {0, 0, 0}, {50, 0, 0});
  m_.Lane("t1", "s_out", {0, -20, 0}, {50, -20, 0});
  m_.Link("l0", "in", "t0", TURN_LINK_STRAIGHT, 12.0);
  m_.Link("l1", "in", "t1", TURN_LINK_STRAIGHT, 12.0);
  Build();
  EXPECT_NEAR(Extra("t1", 12.0), 0.0, 1e-9);
  EXPECT_NEAR(Extra("t0", 12.0), 15.0, 1e-9);
}

TEST_F(LinkRankingTest, TurnsAcrossTrafficKeepOnlyTheShortestNearSideTurnsAreRanked) {
  for (const bool right_hand_drive : {false, true}) {
    SCOPED_TRACE(right_hand_drive);
    Reset();
    m_.RightHandDrive(right_hand_drive);
    const TurnLink far = right_hand_drive ? TURN_LINK_RIGHT : TURN_LINK_LEFT;
    const TurnLink near = right_hand_drive ? TURN_LINK_LEFT : TURN_LINK_RIGHT;
    for (int i = 0; i < 7; ++i) m_.Lane("t" + std::to_string(i), "s_out", {0, -3.5 * i, 0}, {50, -3.5 * i, 0});
    m_.FindLane("t6").lane_type = LANE_TYPE_BICYCLE;
    m_.Link("f0", "in", "t0", far, 20.0);
    m_.Link("f1", "in", "t1", far, 12.0);
    m_.Link("f2", "in", "t2", far, 12.0);  // as short as f1 but later
    m_.Link("f6", "in", "t6", far, 5.0);   // shortest, but not into a drivable lane
    m_.Link("n3", "in", "t3", near, 30.0);
    m_.Link("n4", "in", "t4", near, 10.0);
    m_.Link("n5", "in", "t5", near, 20.0);
    Build();
    EXPECT_TRUE(std::isnan(Extra("t0", 20.0)));
    EXPECT_NEAR(Extra("t1", 12.0), 0.0, 1e-9);
    EXPECT_TRUE(std::isnan(Extra("t2", 12.0)));
    EXPECT_TRUE(std::isnan(Extra("t6", 5.0)));
    EXPECT_NEAR(Extra("t4", 10.0), 0.0, 1e-9);
    EXPECT_NEAR(Extra("t5", 20.0), 15.0, 1e-9);
    EXPECT_NEAR(Extra("t3", 30.0), 30.0, 1e-9);
  }
}

TEST_F(LinkRankingTest, UTurnsRankSecondLaneFirstFirstLaneLastAndLinksWithoutLineAfterAll) {
  for (int i = 0; i < 5; ++i) m_.Lane("t" + std::to_string(i), "s_out", {0, -3.5 * i, 0}, {50, -3.5 * i, 0});
  m_.Link("u0", "in", "t0", TURN_LINK_LEFT_AROUND, 5.0);
  m_.Link("u1", "in", "t1", TURN_LINK_RIGHT_AROUND, 50.0);
  m_.Link("u2", "in", "t2", TURN_LINK_LEFT_AROUND, 30.0);
  m_.Link("u3", "in", "t3", TURN_LINK_LEFT_AROUND, 20.0);
  m_.Link("u4", "in", "t4", TURN_LINK_LEFT_AROUND, 0.0);
  Build();
  EXPECT_NEAR(Extra("t1", 50.0), 0.0, 1e-9);
  EXPECT_NEAR(Extra("t3", 20.0), 15.0, 1e-9);
  EXPECT_NEAR(Extra("t2", 30.0), 30.0, 1e-9);
  EXPECT_NEAR(Extra("t0", 5.0), 45.0, 1e-9);
  EXPECT_NEAR(Extra("t4", 0.0), 60.0, 1e-9);
}

// ---- the graph --------------------------------------------------------------------

TEST(TopoGraphTest, TwoLinksBetweenTheSameLanesGiveTwoEdgesAndOneTableEntry) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s1", "r", 40.0);
  m.Section("s2", "r", 40.0);
  m.Lane("a", "s1", {0, 0, 0}, {40, 0, 0});
  m.Lane("b", "s2", {40, 0, 0}, {80, 0, 0});
  m.Link("first", "a", "b", TURN_LINK_NONE);
  m.Link("second", "a", "b", TURN_LINK_NONE);
  ASSERT_EQ(m.Load(), 0);
  const auto graph = BuildGraph();
  const auto a = graph->GetNode("a");
  const auto b = graph->GetNode("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->out_edges_.size(), 2u);
  EXPECT_EQ(b->in_edges_.size(), 2u);
  const auto edge = graph->GetEdge("a", "b");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->lane_link_->GetId(), "second");
  EXPECT_EQ(edge, graph->GetEdge("a->b"));
  EXPECT_EQ(edge->from_, a);
  EXPECT_EQ(edge->to_, b);
  EXPECT_FALSE(graph->GetEdge("b", "a"));
  EXPECT_FALSE(graph->GetEdge("nothing"));
  EXPECT_FALSE(graph->GetNode("c"));
}

// Lane ids may hold "->": an edge id then cuts more than one way, and the
// edge added last under that id is the one found.
TEST(TopoGraphTest, EdgeIdsOfLaneIdsWithArrowsFindTheEdgeAddedLast) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s1", "r", 40.0);
  m.Section("s2", "r", 40.0);
  m.Lane("a", "s1", {0, 0, 0}, {40, 0, 0});
  m.Lane("a->b", "s1", {0, 4, 0}, {40, 4, 0});
  m.Lane("b->c", "s2", {40, 0, 0}, {80, 0, 0});
  m.Lane("c", "s2", {40, 4, 0}, {80, 4, 0});
  m.Link("first", "a", "b->c", TURN_LINK_NONE);
  m.Link("second", "a->b", "c", TURN_LINK_NONE);
  ASSERT_EQ(m.Load(), 0);
  const auto graph = BuildGraph();
  const auto a = graph->GetNode("a");
  const auto ab = graph->GetNode("a->b");
  ASSERT_TRUE(a && ab);
  HDMap& map = HDMapUtil::GetInstance();
  // Each link added once more, in turn: the newer edge wins every cut.
  for (const char* link : {"second", "first", "second"}) {
    graph->SetLaneLinkEdge(map.GetLaneLinkById(link), 0.0);
    const auto& latest = std::string(link) == "first" ? a->out_edges_.back() : ab->out_edges_.back();
    EXPECT_EQ(latest->lane_link_->GetId(), link);
    EXPECT_EQ(graph->GetEdge("a->b->c"), latest) << link;
    EXPECT_EQ(graph->GetEdge("a", "b->c"), latest) << link;
    EXPECT_EQ(graph->GetEdge("a->b", "c"), latest) << link;
  }
  EXPECT_FALSE(graph->GetEdge("a->b->"));
  EXPECT_FALSE(graph->GetEdge("a->c"));
}

TEST(TopoGraphTest, LinkToALaneOutsideTheMapGivesNoEdge) {
  RouteTestMap m;
  m.Road("r", 150.0);
  m.Section("s1", "r", 40.0);
  m.Lane("a", "s1", {0, 0, 0}, {40, 0, 0});
  m.data().routing_map_data.lane_links.push_back({"ghost", "a", "nowhere", "", TURN_LINK_NONE});
  m.FindLane("a").successor_ids.push_back("ghost");
  m.data().routing_map_data.lane_links.push_back({"ghost_s", "a", "nowhere", "ref", TURN_LINK_STRAIGHT});
  m.FindLane("a").successor_ids.push_back("ghost_s");
  ASSERT_EQ(m.Load(), 0);
  const auto graph = BuildGraph();
  EXPECT_TRUE(graph->GetNode("a")->out_edges_.empty());
}

// A lane naming a link the map lacks and a link into a lane the map lacks:
// the build reports each miss once, although the link pass and two
// lane-change walks (from the lane itself and from the lane before it) ask
// about the lane's successors; a lane that no walk passes ("z", without
// neighbours) has its miss reported once as well.
TEST(TopoGraphTest, EachSuccessorMissOfTheMapIsReportedOnce) {
  RouteTestMap m;
  TwoLaneRoad(&m, 150.0, 10.0, 20.0);
  m.Lane("z", "after", {160, 0, 0}, {180, 0, 0});
  m.data().routing_map_data.lane_links.push_back({"z_out", "z", "no_such_lane_z", "", TURN_LINK_NONE});
  m.FindLane("z").successor_ids.push_back("z_out");
  m.Lane("x", "before", {0, 0, 0}, {10, 0, 0});
  m.Lane("y", "before", {0, -3.5, 0}, {10, -3.5, 0});
  m.Neighbors("x", "y");
  m.Link("into", "x", "left", TURN_LINK_NONE);
  m.FindLane("left").successor_ids.push_back("no_such_link");
  m.data().routing_map_data.lane_links.push_back({"to_nowhere", "left", "no_such_lane", "", TURN_LINK_NONE});
  m.FindLane("left").successor_ids.push_back("to_nowhere");
  ASSERT_EQ(m.Load(), 0);
  testing::LogCapture capture;
  const auto graph = BuildGraph();
  auto count = [&capture](const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : capture.Texts()) n += line.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("can't findno_such_link"), 1u);
  EXPECT_EQ(count("can't find no_such_lane of to_nowhere"), 1u);
  EXPECT_EQ(count("can't find no_such_lane_z of z_out"), 1u);
  // The misses change nothing else: x's link gives its edge, left has none
  // out but its lane changes.
  ASSERT_TRUE(graph->GetEdge("x", "left"));
  EXPECT_TRUE(graph->GetEdge("left", "right"));
  EXPECT_TRUE(graph->GetEdge("x", "y"));
  EXPECT_EQ(graph->GetNode("left")->out_edges_.size(), 1u);
}

TEST(TopoGraphTest, BuildWithoutLanesGivesAnEmptyGraph) {
  TopoGraph graph;  // nothing loaded into the process-wide map
  EXPECT_EQ(graph.BuildTopoGraph(), 0);
  EXPECT_FALSE(graph.GetNode(""));
  EXPECT_FALSE(graph.GetEdge("->"));
}

TEST(TopoGraphTest, RebuildDropsTheLanesOfThePreviousMapAndReleasesItsNodes) {
  RouteTestMap first;
  TwoLaneRoad(&first, 150.0, 0.0, 0.0);
  ASSERT_EQ(first.Load(), 0);
  auto graph = BuildGraph();
  std::weak_ptr<TopoNode> old = graph->GetNode("left");
  ASSERT_FALSE(old.expired());

  RouteTestMap second;
  second.Road("q", 150.0);
  second.Section("t", "q", 40.0);
  second.Lane("only", "t", {0, 0, 0}, {40, 0, 0});
  ASSERT_EQ(second.Load(), 0);
  EXPECT_EQ(graph->BuildTopoGraph(), 0);
  EXPECT_FALSE(graph->GetNode("left"));
  EXPECT_FALSE(graph->GetEdge("right", "left"));
  EXPECT_TRUE(graph->GetNode("only"));
  EXPECT_TRUE(old.expired());  // nodes and edges held each other; the cycle was broken

  std::weak_ptr<TopoNode> only = graph->GetNode("only");
  graph.reset();
  EXPECT_TRUE(only.expired());
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
