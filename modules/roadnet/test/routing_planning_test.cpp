// Route planning over the lane topology graph, on a map loaded into the
// process-wide map (each case is its own process):
//
//   r1: s1 x 0..99 lanes a (left), b | s2 x 99..198 lanes c, d   (continuity links a->c, b->d)
//   junction_1 over x 198..210 (overlapped by c and d); junction_0 over x 140..160, behind the end of c
//   c -> e through a 12 m reference line, d -> f a continuity link
//   r2: s3 x 210..309 lanes e, f
//   rx: sx x 0..50 at y -200, lanes bus, bicycle, emergency, driving
//   rp: sp x 100..150 at y -200, lanes p0 (bicycle, no change to its right), p1, p2
//
// Lanes are 99 m long with 3.5 m widths, so a lane costs 49.5 and r1 (198 m)
// gets no outer-lane extra.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "geoframe/coordinate_converter.h"
#include "groundwork/testing/log_capture.h"
#include "roadnet/hdmap.h"
#include "route_map_builder.h"
#include "routing/routing_impl.h"

namespace orvanta {
namespace hdm {
namespace {

using routing::RoutingNode;
using routing::RoutingResponse;
using testutil::RouteMapBuilder;
using testutil::Straight;

RouteMapBuilder PlanningMap(PointLLH_t origin = PointLLH_t{116.3, 39.9, 50.0}) {
  RouteMapBuilder b(origin);
  b.AddSection("r1", "s1", 0.0, 0.0, 99.0, {{"a"}, {"b"}});
  b.AddSection("r1", "s2", 99.0, 0.0, 99.0, {{"c"}, {"d"}});
  b.AddSection("r2", "s3", 210.0, 0.0, 99.0, {{"e"}, {"f"}});
  b.LinkLanes("a_c", "a", "c");
  b.LinkLanes("b_d", "b", "d");
  b.LinkLanes("c_e", "c", "e", Straight(198, 5.25, 210, 5.25, 12));
  b.LinkLanes("d_f", "d", "f");
  b.AddJunction("junction_0", {{140, 0, 0}, {160, 0, 0}, {160, 7, 0}, {140, 7, 0}}, {"c"});
  b.AddJunction("junction_1", {{198, 0, 0}, {210, 0, 0}, {210, 7, 0}, {198, 7, 0}}, {"c", "d"});
  b.AddSection("rx", "sx", 0.0, -200.0, 50.0,
               {{"xbus", LANE_TYPE_BUS}, {"xbike", LANE_TYPE_BICYCLE}, {"xemg", LANE_TYPE_EMERGENCY}, {"xdrv"}});
  b.AddSection("rp", "sp", 100.0, -200.0, 50.0, {{"p0", LANE_TYPE_BICYCLE}, {"p1"}, {"p2"}});
  b.Lane("p0")->right_neighbor_lane.change = false;
  return b;
}

HDMap& Map() { return HDMapUtil::GetInstance(); }

void LoadAndInit(const HDMapData& data) {
  ASSERT_EQ(Map().LoadMap(data), MAP_OK);
  ASSERT_EQ(Map().InitRoutingGraph(), MAP_OK);
}

/// "lane" for a lane element, "<junction>" for a connection element.
std::vector<std::string> Elements(const RoutingResponse& route) {
  std::vector<std::string> out;
  for (const RoutingNode& node : route.nodes) {
    out.push_back(node.type == routing::ROUTING_NODE_LANE ? node.lane_id : "<" + node.section_id + ">");
  }
  return out;
}

/// A response whose every field the planner may write holds a marker.
RoutingResponse Marked() {
  RoutingResponse route;
  route.stamp = 42;
  route.destination = {1, 2, 3};
  route.nodes.resize(1);
  route.nodes[0].lane_id = "old";
  return route;
}

void ExpectUntouched(const RoutingResponse& route) {
  EXPECT_EQ(route.stamp, 42u);
  EXPECT_EQ(Elements(route), std::vector<std::string>{"old"});
  EXPECT_EQ(route.destination.x, 1.0);
  EXPECT_EQ(route.destination.y, 2.0);
}

class PlanningTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadAndInit(PlanningMap().Build()); }
};

// ---- request states ------------------------------------------------------------------

TEST_F(PlanningTest, NoWayPointLeavesTheResponseUntouched) {
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{}, &route, false, false, {}), MAP_ROUTE_NOT_FOUND);
  ExpectUntouched(route);
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find mid lane"));
}

TEST_F(PlanningTest, OneWayPointStampsAndRefinesButKeepsTheOldNodes) {
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{30.4, 4.0, 0}}, &route, false, false, {}), MAP_ROUTE_NOT_FOUND);
  EXPECT_GT(route.stamp, 1700000000000000000u);
  EXPECT_EQ(Elements(route), std::vector<std::string>{"old"});
  EXPECT_DOUBLE_EQ(route.destination.x, 30.0);  // on a's centre line
  EXPECT_DOUBLE_EQ(route.destination.y, 5.25);
  EXPECT_TRUE(capture.Contains("routing error midways should have at least two sections!"));
  EXPECT_TRUE(capture.Contains("[ROUTING] find route failed"));
  EXPECT_TRUE(capture.Contains("[ROUTING_NODE] ori: (30.4, 4, 0)"));
  EXPECT_TRUE(capture.Contains("[ROUTING_NODE] new: (30, 5.25, 0)"));
}

TEST_F(PlanningTest, TwoWayPointsOnOneLaneGiveOneElement) {
  RoutingResponse route = Marked();
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {80, 5, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), std::vector<std::string>{"a"});
  EXPECT_DOUBLE_EQ(route.nodes[0].length, 99.0);
  EXPECT_EQ(route.nodes[0].road_id, "r1");
  EXPECT_EQ(route.nodes[0].section_id, "s1");
}

TEST_F(PlanningTest, AConnectionElementOnlyForANonContinuityLink) {
  RoutingResponse route;
  ASSERT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {250.3, 5, 0}}, &route, false, false, {}), MAP_OK);
  ASSERT_EQ(Elements(route), (std::vector<std::string>{"a", "c", "<junction_1>", "e"}));
  const RoutingNode& connection = route.nodes[2];
  EXPECT_TRUE(connection.lane_id.empty());
  EXPECT_TRUE(connection.road_id.empty());
  EXPECT_EQ(connection.connection.from_section_id, "s2");
  EXPECT_EQ(connection.connection.to_section_id, "s3");
  EXPECT_EQ(connection.connection.from_lane_id, "c");
  EXPECT_EQ(connection.connection.to_lane_id, "e");
  // Lane lengths add up; the road change costs the lane-link edge: c's cost
  // (49.5) plus its 12 m reference line.
  EXPECT_DOUBLE_EQ(route.nodes[0].length, 99.0);
  EXPECT_DOUBLE_EQ(route.nodes[1].length, 198.0);
  EXPECT_DOUBLE_EQ(connection.length, 198.0 + 61.5);
  EXPECT_DOUBLE_EQ(route.nodes[3].length, 198.0 + 61.5 + 99.0);
  EXPECT_DOUBLE_EQ(route.destination.x, 250.0);
  EXPECT_DOUBLE_EQ(route.destination.y, 5.25);

  ASSERT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 1, 0}, {250, 1, 0}}, &route, false, false, {}), MAP_OK);
  ASSERT_EQ(Elements(route), (std::vector<std::string>{"b", "d", "f"}));  // d -> f joins directly
  EXPECT_DOUBLE_EQ(route.nodes[2].length, 198.0 + 49.5 + 99.0);
}

TEST_F(PlanningTest, GeodeticWayPointsMeetTheSameLanes) {
  const auto geo = [](const PointENU_t& p) {
    PointLLH_t out;
    EXPECT_EQ(CoordinateConverter::GetInstance().ENU2LLA(p, &out), 0);
    return out;
  };
  RoutingResponse route;
  ASSERT_EQ(Map().FindRoute(std::vector<PointLLH_t>{geo({10, 5, 0}), geo({250, 5, 0})}, &route, false, false, {}),
            MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"a", "c", "<junction_1>", "e"}));
  std::vector<std::string> roads;
  EXPECT_EQ(Map().FindRoadRoute({geo({10, 5, 0}), geo({250, 5, 0})}, &roads, false), MAP_OK);
  EXPECT_EQ(roads, (std::vector<std::string>{"r1", "", "r2"}));
  EXPECT_EQ(Map().FindRoadRoute({geo({10, 1, 0}), geo({250, 1, 0})}, &roads, false), MAP_OK);
  EXPECT_EQ(roads, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(Map().FindRoadRoute({geo({10, 1, 0})}, &roads, false), MAP_ROUTE_NOT_FOUND);
  EXPECT_EQ(roads, (std::vector<std::string>{"r1", "r2"}));  // untouched on failure
  EXPECT_EQ(Map().FindRoadRoute({}, nullptr, false), MAP_INVALID_INPUT);
}

TEST_F(PlanningTest, NullResponseIsRefused) {
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}}, nullptr, false, false, {}), MAP_INVALID_INPUT);
  EXPECT_EQ(Map().FindRoute(std::vector<PointLLH_t>{}, nullptr, false, false, {}), MAP_INVALID_INPUT);
}

// ---- snapping ---------------------------------------------------------------------------

TEST_F(PlanningTest, ASectionExactlyFiftyMetresAwayIsAccepted) {
  RoutingResponse route = Marked();
  // s1's polygon ends at y 7: 50 m above it is still accepted.
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{20, 57, 0}, {60, 57, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), std::vector<std::string>{"a"});
  route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{20, 57, 0}, {60, 57.001, 0}}, &route, false, false, {}),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("can't find nearest section or dis to section is > 50"));
  ExpectUntouched(route);
}

TEST_F(PlanningTest, AWayPointOnNoLaneFailsTheRequest) {
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {1000, 1000, 0}, {250, 5, 0}}, &route, false, false,
                            {}),
            MAP_ROUTE_NOT_FOUND);
  ExpectUntouched(route);  // never a route that skips the point
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find mid lane"));
}

TEST_F(PlanningTest, DrivingLanesAreNeverBusBicycleOrEmergencyLanes) {
  for (double y : {-187.75, -191.25, -194.75, -198.25}) {  // inside each of the four lanes
    const LanePtr lane = RoutingImpl::ClosestDrivingLane({25, y, 0});
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->GetId(), "xdrv") << y;
  }
  // On the line between a and b both are at distance 0: the first wins.
  EXPECT_EQ(RoutingImpl::ClosestDrivingLane({50, 3.5, 0})->GetId(), "a");
  EXPECT_EQ(RoutingImpl::ClosestDrivingLane({50, 2.0, 0})->GetId(), "b");
}

TEST(ParkLaneTest, ByPlaceInTheSectionAndTheDrivingSide) {
  for (bool right_hand_drive : {false, true}) {
    RouteMapBuilder b = PlanningMap();
    b.SetRightHandDrive(right_hand_drive);
    LoadAndInit(b.Build());
    const LanePtr lane = RoutingImpl::ClosestParkLane({125, -195, 0});
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->GetId(), right_hand_drive ? "p2" : "p1");
  }
  RouteMapBuilder b = PlanningMap();
  b.Lane("p0")->right_neighbor_lane.change = true;  // a bicycle lane one may leave is taken
  LoadAndInit(b.Build());
  EXPECT_EQ(RoutingImpl::ClosestParkLane({125, -195, 0})->GetId(), "p0");
  EXPECT_FALSE(RoutingImpl::ClosestParkLane({125, -500, 0}));
}

TEST_F(PlanningTest, ParkingAtTheEndSnapsTheLastWayPointToTheParkLane) {
  RoutingResponse route;
  // The last point lies on p2, but p1 is the section's park lane.
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{110, -195, 0}, {140, -198, 0}}, &route, true, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{110, -195, 0}, {140, -198, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"p1", "p2"}));
}

// ---- blacklist -----------------------------------------------------------------------------

const std::vector<PointENU_t> kBToD = {{10, 1, 0}, {180, 1, 0}};
const PointENU_t kOnD{150, 1.75, 0};

TEST_F(PlanningTest, ABlacklistAppliesToItsOwnSearchOnly) {
  RoutingResponse route;
  ASSERT_EQ(Map().FindRoute(kBToD, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "d"}));
  // With d entered through a lane link forbidden, the route changes into it.
  ASSERT_EQ(Map().FindRoute(kBToD, &route, false, false, {kOnD}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "a", "c", "d"}));
  ASSERT_EQ(Map().FindRoute(kBToD, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "d"}));
}

TEST_F(PlanningTest, ABlacklistIsClearedAfterAFailedSearch) {
  RoutingResponse route;
  testing::LogCapture capture;
  // Nothing leads from b to the bus section.
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 1, 0}, {25, -198.25, 0}}, &route, false, false, {kOnD}),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("[ROUTING] failed to find path by node."));
  ASSERT_EQ(Map().FindRoute(kBToD, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "d"}));
}

TEST(PlanningGraphTest, ABlacklistIsClearedWhenAForbiddenLaneHasNoNode) {
  LoadAndInit(PlanningMap().Build());
  RouteMapBuilder later = PlanningMap();
  later.AddSection("rn", "sn", 0.0, 300.0, 50.0, {{"new"}});
  ASSERT_EQ(Map().LoadMap(later.Build()), MAP_OK);  // the graph still has no node for "new"
  RoutingResponse route;
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(kBToD, &route, false, false, {kOnD, {25, 301.75, 0}}), MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find new"));
  ASSERT_EQ(Map().FindRoute(kBToD, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"b", "d"}));
}

TEST_F(PlanningTest, RequestsAtOnceKeepTheirOwnBlacklistsWhileTheGraphIsRebuilt) {
  // Planners route the same way points at once, half of them with d
  // blacklisted, while another thread rebuilds the graph: every request gets
  // the route of its own blacklist. `scripts/test --tsan` runs it with the
  // library instrumented.
  constexpr int kPlanners = 4;
  constexpr int kRounds = 20;
  constexpr int kRebuilds = 5;
  std::vector<std::vector<std::vector<std::string>>> got(kPlanners);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPlanners; ++t) {
    threads.emplace_back([t, &got] {
      const std::vector<PointENU_t> black_list = t % 2 == 0 ? std::vector<PointENU_t>{} : std::vector<PointENU_t>{kOnD};
      for (int round = 0; round < kRounds; ++round) {
        RoutingResponse route;
        if (Map().FindRoute(kBToD, &route, false, false, black_list) != MAP_OK) route.nodes.clear();
        got[static_cast<std::size_t>(t)].push_back(Elements(route));
      }
    });
  }
  std::vector<int> rebuilt;
  threads.emplace_back([&rebuilt] {
    for (int round = 0; round < kRebuilds; ++round) rebuilt.push_back(Map().InitRoutingGraph());
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(rebuilt, std::vector<int>(kRebuilds, MAP_OK));
  for (int t = 0; t < kPlanners; ++t) {
    SCOPED_TRACE(t % 2 == 0 ? "without blacklist" : "with d blacklisted");
    const std::vector<std::string> expected =
        t % 2 == 0 ? std::vector<std::string>{"b", "d"} : std::vector<std::string>{"b", "a", "c", "d"};
    EXPECT_EQ(got[static_cast<std::size_t>(t)], std::vector<std::vector<std::string>>(kRounds, expected));
  }
}

// ---- faults ----------------------------------------------------------------------------------

TEST(PlanningGraphTest, BeforeTheGraphIsBuiltNoLaneHasANode) {
  ASSERT_EQ(Map().LoadMap(PlanningMap().Build()), MAP_OK);
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {80, 5, 0}}, &route, false, false, {}),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find a"));
  EXPECT_EQ(Elements(route), std::vector<std::string>{"old"});
}

TEST(PlanningFaultTest, ARoadChangeOutOfNoJunctionFailsInsteadOfCuttingTheRoute) {
  RouteMapBuilder b = PlanningMap();
  b.Lane("c")->overlap_ids.clear();
  LoadAndInit(b.Build());
  RoutingResponse route = Marked();
  testing::LogCapture capture;
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {250, 5, 0}}, &route, false, false, {}),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("[ROUTING] c doesn't overlap any junction"));
  EXPECT_EQ(Elements(route), std::vector<std::string>{"old"});
}

TEST(PlanningFaultTest, OfSeveralJunctionsTheOneAheadOrNone) {
  RouteMapBuilder b = PlanningMap();
  LoadAndInit(b.Build());
  RoutingResponse route;
  ASSERT_EQ(Map().FindRoute(std::vector<PointENU_t>{{150, 5, 0}, {250, 5, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"c", "<junction_1>", "e"}));  // junction_0 lies behind the end of c
  b.Lane("c")->overlap_ids = {"junction_0", "junction_0"};
  LoadAndInit(b.Build());
  ASSERT_EQ(Map().FindRoute(std::vector<PointENU_t>{{150, 5, 0}, {250, 5, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"c", "<>", "e"}));
}

TEST(PlanningFaultTest, WithoutAMapOriginGeodeticWayPointsFail) {
  LoadAndInit(PlanningMap(PointLLH_t{}).Build());  // never sets the converter's origin
  RoutingResponse route = Marked();
  // (0, 0, 0) in map coordinates lies on lane b: converting would have routed from there.
  EXPECT_EQ(Map().FindRoute(std::vector<PointLLH_t>{{116.3, 39.9, 0}, {116.3, 39.9, 0}}, &route, false, false, {}),
            MAP_ROUTE_NOT_FOUND);
  ExpectUntouched(route);
  EXPECT_EQ(Map().FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {80, 5, 0}}, &route, false, false, {}), MAP_OK);
}

TEST(PlanningFacadeTest, AnyFacadePlansOnTheProcessWideMap) {
  ASSERT_EQ(Map().LoadMap(PlanningMap().Build()), MAP_OK);
  HDMap other;  // never loaded
  ASSERT_EQ(other.InitRoutingGraph(), MAP_OK);
  RoutingResponse route;
  EXPECT_EQ(other.FindRoute(std::vector<PointENU_t>{{10, 5, 0}, {150, 5, 0}}, &route, false, false, {}), MAP_OK);
  EXPECT_EQ(Elements(route), (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
