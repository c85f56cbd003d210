// The A* route search over the lane topology graph: the rules it adds (U-turn
// gate, lane-change cap per section), its results and failures, and a property
// test on generated grid maps against a plain Dijkstra over the same graph.
#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../bench/reference_route_search.h"
#include "../bench/routing_grid_generator.h"
#include "groundwork/testing/log_capture.h"
#include "roadnet/hdmap.h"
#include "roadnet/math_util.h"
#include "route_test_map.h"
#include "routing/strategy/astar_strategy.h"
#include "routing/topo_graph/topo_graph.h"

namespace orvanta {
namespace hdm {
namespace {

using testutil::RouteTestMap;
using Path = std::vector<std::shared_ptr<const TopoNode>>;

std::vector<std::string> Ids(const Path& path) {
  std::vector<std::string> ids;
  for (const auto& node : path) ids.push_back(node->lane_->GetId());
  return ids;
}

class AStarTest : public ::testing::Test {
 protected:
  void Build() {
    ASSERT_EQ(m_.Load(), 0);
    auto graph = std::make_shared<TopoGraph>();
    ASSERT_EQ(graph->BuildTopoGraph(), 0);
    graph_ = graph;
    mutable_graph_ = graph;
  }
  int Find(const std::string& from, const std::string& to, Path* path, bool allow_uturn = false,
           const std::vector<std::string>& forbidden = {}) {
    return AStarStrategy().FindRoute(graph_, mutable_graph_->GetNode(from), mutable_graph_->GetNode(to), path,
                                     allow_uturn, forbidden);
  }
  /// A section `id` of road `road` at x from x0, length `length`, with
  /// `lanes` lanes (id "<id>_<i>", lane 0 leftmost) that may change to their
  /// neighbours.
  void Lanes(const std::string& road, const std::string& id, double x0, double length, int lanes) {
    m_.Section(id, road, length);
    for (int i = 0; i < lanes; ++i) {
      const double y = -3.5 * i;
      m_.Lane(id + "_" + std::to_string(i), id, {x0, y, 0}, {x0 + length, y, 0});
      if (i > 0) m_.Neighbors(id + "_" + std::to_string(i - 1), id + "_" + std::to_string(i));
    }
  }

  RouteTestMap m_;
  std::shared_ptr<const TopoGraph> graph_;
  std::shared_ptr<TopoGraph> mutable_graph_;
};

TEST_F(AStarTest, StartIsTheDestination) {
  m_.Road("r", 150.0);
  Lanes("r", "s", 0.0, 100.0, 2);
  Build();
  Path path;
  EXPECT_EQ(Find("s_0", "s_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"s_0"}));
}

TEST_F(AStarTest, UTurnLinksOnlyWhenAllowed) {
  m_.Road("east", 150.0);
  m_.Road("west", 150.0);
  Lanes("east", "e", 0.0, 50.0, 1);
  m_.Section("w", "west", 50.0);
  m_.Lane("w_0", "w", {50, 5, 0}, {0, 5, 0});
  m_.Link("u", "e_0", "w_0", TURN_LINK_LEFT_AROUND, 8.0);
  Build();
  Path path;
  testing::LogCapture capture;
  EXPECT_EQ(Find("e_0", "w_0", &path, false), MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find w_0"));
  EXPECT_EQ(Find("e_0", "w_0", &path, true), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"e_0", "w_0"}));
}

TEST_F(AStarTest, LaneChangesInARowAreCappedBySectionLength) {
  // Four lanes side by side, no other way: three changes are needed. A 150 m
  // section allows two in a row, a 200 m one three.
  for (const double length : {150.0, 199.9, 200.0}) {
    SCOPED_TRACE(length);
    m_ = RouteTestMap();
    m_.Road("r", length);
    Lanes("r", "s", 0.0, length, 4);
    Build();
    Path path;
    const int result = Find("s_0", "s_3", &path);
    if (length < 200.0) {
      EXPECT_EQ(result, MAP_ROUTE_NOT_FOUND);
      EXPECT_TRUE(path.empty());
    } else {
      EXPECT_EQ(result, MAP_OK);
      EXPECT_EQ(Ids(path), (std::vector<std::string>{"s_0", "s_1", "s_2", "s_3"}));
    }
  }
}

TEST_F(AStarTest, LaneChangesOfAnEarlierSectionDoNotCount) {
  // Two 50 m sections (one change each): change, follow the link, change.
  m_.Road("r", 100.0);
  Lanes("r", "a", 0.0, 50.0, 2);
  Lanes("r", "b", 50.0, 50.0, 2);
  m_.Link("ab", "a_1", "b_1", TURN_LINK_STRAIGHT);
  Build();
  Path path;
  EXPECT_EQ(Find("a_0", "b_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a_0", "a_1", "b_1", "b_0"}));
}

TEST_F(AStarTest, ForbiddenLaneIsAvoidedWhileThereIsAnotherWayAndUsedWhenNot) {
  // a -> b -> d and a -> c -> d; c is the longer way round.
  m_.Road("r", 150.0);
  m_.Section("sa", "r", 40.0);
  m_.Section("sm", "r", 40.0);
  m_.Section("sd", "r", 40.0);
  m_.Lane("a", "sa", {0, 0, 0}, {40, 0, 0});
  m_.Lane("b", "sm", {40, 0, 0}, {80, 0, 0});
  m_.Lane("c", "sm", {40, -3.5, 0}, {80, -3.5, 0});
  m_.Lane("d", "sd", {80, 0, 0}, {120, 0, 0});
  m_.Link("ab", "a", "b", TURN_LINK_NONE);
  m_.Link("bd", "b", "d", TURN_LINK_NONE);
  m_.Link("ac", "a", "c", TURN_LINK_NONE, 30.0);
  m_.Link("cd", "c", "d", TURN_LINK_NONE, 30.0);
  Build();
  Path path;
  ASSERT_EQ(Find("a", "d", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a", "b", "d"}));

  path.clear();
  ASSERT_EQ(Find("a", "d", &path, false, {"b", "no such lane"}), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a", "c", "d"}));

  path.clear();
  ASSERT_EQ(Find("a", "d", &path, false, {"c", "b"}), MAP_OK);  // no way of finite cost: still a route
  EXPECT_EQ(path.size(), 3u);

  // The blacklist belonged to those searches only.
  path.clear();
  ASSERT_EQ(Find("a", "d", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(AStarTest, PathIsAppendedAndKeptOnFailure) {
  m_.Road("r", 150.0);
  Lanes("r", "a", 0.0, 50.0, 1);
  Lanes("r", "b", 50.0, 50.0, 1);
  m_.Section("island", "r", 10.0);
  m_.Lane("far", "island", {500, 0, 0}, {510, 0, 0});
  m_.Link("ab", "a_0", "b_0", TURN_LINK_STRAIGHT);
  Build();
  Path path{mutable_graph_->GetNode("far"), mutable_graph_->GetNode("far")};
  EXPECT_EQ(Find("a_0", "b_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"far", "far", "a_0", "b_0"}));

  testing::LogCapture capture;
  EXPECT_EQ(Find("a_0", "far", &path), MAP_ROUTE_NOT_FOUND);
  EXPECT_EQ(path.size(), 4u);
  EXPECT_EQ(Find("b_0", "a_0", &path), MAP_ROUTE_NOT_FOUND);  // links are one-way
  EXPECT_EQ(path.size(), 4u);
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find a_0"));
}

TEST_F(AStarTest, NullArgumentsAreRefused) {
  m_.Road("r", 150.0);
  Lanes("r", "a", 0.0, 50.0, 1);
  Build();
  const auto node = mutable_graph_->GetNode("a_0");
  Path path;
  testing::LogCapture capture;
  const AStarStrategy search;
  EXPECT_EQ(search.FindRoute(nullptr, node, node, &path, false, {}), MAP_INVALID_INPUT);
  EXPECT_EQ(search.FindRoute(graph_, nullptr, node, &path, false, {}), MAP_INVALID_INPUT);
  EXPECT_EQ(search.FindRoute(graph_, node, nullptr, &path, false, {}), MAP_INVALID_INPUT);
  EXPECT_EQ(search.FindRoute(graph_, node, node, nullptr, false, {}), MAP_INVALID_INPUT);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(capture.Contains("null pointer"));
}

TEST_F(AStarTest, LanesWithoutCenterLineStillRoute) {
  m_.Road("r", 150.0);
  Lanes("r", "a", 0.0, 50.0, 1);
  Lanes("r", "b", 50.0, 50.0, 1);
  m_.Link("ab", "a_0", "b_0", TURN_LINK_STRAIGHT);
  m_.FindLine("C_a_0").geometry.clear();
  m_.FindLane("b_0").center_line_id = "gone";
  Build();
  Path path;
  testing::LogCapture capture;
  EXPECT_EQ(Find("a_0", "b_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a_0", "b_0"}));
  EXPECT_TRUE(capture.Contains("get center line failed"));
}

TEST_F(AStarTest, ZeroCostCycleStillEnds) {
  // a_0 and b_0 link into each other; their negative record lengths make
  // both lanes and both links cost nothing (and forbid changes out of them).
  m_.Road("r", 150.0);
  Lanes("r", "a", 0.0, 50.0, 2);
  Lanes("r", "b", 50.0, 50.0, 2);
  m_.Link("a0b0", "a_0", "b_0", TURN_LINK_STRAIGHT);
  m_.Link("b0a0", "b_0", "a_0", TURN_LINK_STRAIGHT);
  for (const char* id : {"a_0", "b_0"}) m_.FindLane(id).length = -1e4;
  Build();
  EXPECT_EQ(mutable_graph_->GetEdge("a_0", "b_0")->Cost(), 0.0);
  EXPECT_EQ(mutable_graph_->GetEdge("b_0", "a_0")->Cost(), 0.0);
  Path path;
  EXPECT_EQ(Find("a_0", "b_1", &path), MAP_ROUTE_NOT_FOUND);
  EXPECT_EQ(Find("a_1", "b_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a_1", "a_0", "b_0"}));
}

TEST_F(AStarTest, CheapestRouteWhereLaneRecordsAreShorterThanTheirCentreLines) {
  // s -> x -> g costs 20 but x's centre line runs 1 km (its record says
  // 10 m); s -> y -> g costs 410 and y lies next to g. An estimate of one cost
  // unit per metre would put x behind y and end with the dear route.
  m_.Road("r", 150.0);
  for (const char* id : {"ss", "sx", "sy", "sg"}) m_.Section(id, "r", 10.0);
  m_.Lane("s", "ss", {0, 0, 0}, {10, 0, 0});
  m_.Lane("x", "sx", {10, 0, 0}, {1010, 0, 0}).length = 10.0;
  m_.Lane("y", "sy", {1000, -3.5, 0}, {1010, -3.5, 0}).length = 400.0;
  m_.Lane("g", "sg", {1010, 0, 0}, {1020, 0, 0});
  m_.Link("sx", "s", "x", TURN_LINK_NONE);
  m_.Link("xg", "x", "g", TURN_LINK_NONE);
  m_.Link("sy", "s", "y", TURN_LINK_NONE);
  m_.Link("yg", "y", "g", TURN_LINK_NONE);
  Build();
  Path path;
  ASSERT_EQ(Find("s", "g", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"s", "x", "g"}));
}

TEST_F(AStarTest, EdgeAddedToABuiltGraphIsFollowed) {
  m_.Road("r", 150.0);
  Lanes("r", "a", 0.0, 50.0, 1);
  Lanes("r", "b", 50.0, 50.0, 1);
  Build();
  Path path;
  ASSERT_EQ(Find("a_0", "b_0", &path), MAP_ROUTE_NOT_FOUND);

  // The map gains the link; the graph is given its edge without a rebuild.
  m_.Link("ab", "a_0", "b_0", TURN_LINK_STRAIGHT);
  ASSERT_EQ(m_.Load(), 0);
  const LaneLinkPtr link = HDMapUtil::GetInstance().GetLaneLinkById("ab");
  ASSERT_TRUE(link);
  mutable_graph_->SetLaneLinkEdge(link, 0.0);
  ASSERT_EQ(Find("a_0", "b_0", &path), MAP_OK);
  EXPECT_EQ(Ids(path), (std::vector<std::string>{"a_0", "b_0"}));
}

// ---- property: generated grids --------------------------------------------------------

struct GridCase {
  int rows, sections, lanes;
  std::uint64_t seed;
};

class AStarGridTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(AStarGridTest, PathsFollowEdgesAndCostAsMuchAsTheReference) {
  const GridCase& c = GetParam();
  routing_grid::GridSpec spec;
  spec.rows = c.rows;
  spec.sections = c.sections;
  spec.lanes = c.lanes;
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(routing_grid::GenerateRoutingGrid(spec)), 0);
  auto graph = std::make_shared<TopoGraph>();
  ASSERT_EQ(graph->BuildTopoGraph(), 0);
  const std::shared_ptr<const TopoGraph> const_graph = graph;

  std::mt19937_64 rng(c.seed);
  auto any_lane = [&] {
    const bool east = rng() % 2 == 0;
    return routing_grid::LaneId(east, static_cast<int>(rng() % c.rows), static_cast<int>(rng() % c.sections),
                                static_cast<int>(rng() % c.lanes));
  };
  const AStarStrategy search;
  for (int pair = 0; pair < 40; ++pair) {
    const auto start = graph->GetNode(any_lane());
    const auto end = graph->GetNode(any_lane());
    ASSERT_TRUE(start && end);
    SCOPED_TRACE(start->lane_->GetId() + " to " + end->lane_->GetId());
    Path path;
    ASSERT_EQ(search.FindRoute(const_graph, start, end, &path, false, {}), MAP_OK);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), start);
    EXPECT_EQ(path.back(), end);
    bool joined = false;
    const double cost = reference::PathCost(path, &joined);
    EXPECT_TRUE(joined);
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      EXPECT_TRUE(graph->GetEdge(path[i]->lane_->GetId(), path[i + 1]->lane_->GetId()));
    }
    const auto best = reference::Dijkstra(start.get(), end.get(), false);
    ASSERT_TRUE(best.found);
    EXPECT_NEAR(cost, best.cost, 1e-9 * (1.0 + best.cost));
  }
}

TEST_P(AStarGridTest, EstimatesNeverExceedTheCheapestCost) {
  // The search's estimates of the rest of a route, at every lane the
  // reference reaches, against the reference's cheapest cost from that lane.
  const GridCase& c = GetParam();
  routing_grid::GridSpec spec;
  spec.rows = c.rows;
  spec.sections = c.sections;
  spec.lanes = c.lanes;
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(routing_grid::GenerateRoutingGrid(spec)), 0);
  auto graph = std::make_shared<TopoGraph>();
  ASSERT_EQ(graph->BuildTopoGraph(), 0);
  const auto index = graph->SearchIndex();
  ASSERT_GT(index->LandmarkCount(), 0u);

  std::mt19937_64 rng(c.seed);
  for (int pair = 0; pair < 20; ++pair) {
    const std::int32_t from = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(index->size()));
    const std::int32_t to = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(index->size()));
    const auto best = reference::Dijkstra(index->Node(from).get(), index->Node(to).get(), true);
    ASSERT_TRUE(best.found);
    SCOPED_TRACE(index->Node(from)->lane_->GetId() + " to " + index->Node(to)->lane_->GetId());
    const double distance = Distance2d(index->Middle(from), index->Middle(to));
    EXPECT_LE(index->DistanceBound(distance), best.cost);
    EXPECT_LE(index->LandmarkBound(from, to), best.cost);
  }
}

TEST_P(AStarGridTest, ForbiddenLanesCostAsMuchAsInTheReference) {
  // Every tenth lane forbidden (not the ends): the search must price them as
  // its blacklist says, although the graph's compact form knows nothing of it.
  const GridCase& c = GetParam();
  routing_grid::GridSpec spec;
  spec.rows = c.rows;
  spec.sections = c.sections;
  spec.lanes = c.lanes;
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(routing_grid::GenerateRoutingGrid(spec)), 0);
  auto graph = std::make_shared<TopoGraph>();
  ASSERT_EQ(graph->BuildTopoGraph(), 0);
  const std::shared_ptr<const TopoGraph> const_graph = graph;
  const auto index = graph->SearchIndex();

  std::mt19937_64 rng(c.seed);
  const AStarStrategy search;
  for (int pair = 0; pair < 20; ++pair) {
    const std::int32_t from = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(index->size()));
    const std::int32_t to = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(index->size()));
    std::vector<std::string> forbidden_ids;
    reference::Forbidden forbidden;
    for (std::int32_t i = static_cast<std::int32_t>(rng() % 10); i < index->size(); i += 10) {
      if (i == from || i == to) continue;
      forbidden_ids.push_back(index->Node(i)->lane_->GetId());
      forbidden.insert(index->Node(i).get());
    }
    const auto start = index->Node(from);
    const auto end = index->Node(to);
    SCOPED_TRACE(start->lane_->GetId() + " to " + end->lane_->GetId());
    Path path;
    EXPECT_EQ(search.FindRoute(const_graph, start, end, &path, false, forbidden_ids), MAP_OK);
    bool joined = false;
    const double cost = reference::PathCost(path, &joined, forbidden);
    EXPECT_TRUE(joined);
    const auto best = reference::Dijkstra(start.get(), end.get(), false, forbidden);
    ASSERT_TRUE(best.found);
    if (best.cost >= DBL_MAX) {  // no way round the forbidden lanes
      EXPECT_GE(cost, DBL_MAX);
    } else {
      EXPECT_NEAR(cost, best.cost, 1e-9 * (1.0 + best.cost));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Grids, AStarGridTest,
                         ::testing::Values(GridCase{2, 6, 3, 1}, GridCase{4, 8, 3, 2}, GridCase{6, 5, 3, 3},
                                           GridCase{3, 12, 4, 4}),
                         [](const ::testing::TestParamInfo<GridCase>& info) {
                           const GridCase& c = info.param;
                           return std::to_string(c.rows) + "x" + std::to_string(c.sections) + "x" +
                                  std::to_string(c.lanes) + "Seed" + std::to_string(c.seed);
                         });

}  // namespace
}  // namespace hdm
}  // namespace orvanta
