// The navigation line of a route and the position of the vehicle in a route,
// on routes written by hand over a map loaded into the process-wide map:
//
//   r1: s1 x 0..99 lanes a, b | s2 x 99..198 lanes c, d   (continuity links a->c, b->d)
//   junction_1 over x 198..210; c -> e with a reference line (41 points), d -> f a continuity link
//   r2: s3 x 210..309 lanes e, f
//   r3: six 20 m sections k0..k5 of one lane each at y 100
//
// Every centre line has a point per metre, so lanes of 99 m have 100 points.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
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

RouteMapBuilder NavigationMap(PointLLH_t origin = PointLLH_t{116.3, 39.9, 50.0}) {
  RouteMapBuilder b(origin);
  b.AddSection("r1", "s1", 0.0, 0.0, 99.0, {{"a"}, {"b"}});
  b.AddSection("r1", "s2", 99.0, 0.0, 99.0, {{"c"}, {"d"}});
  b.AddSection("r2", "s3", 210.0, 0.0, 99.0, {{"e"}, {"f"}});
  b.LinkLanes("a_c", "a", "c");
  b.LinkLanes("b_d", "b", "d");
  b.LinkLanes("c_e", "c", "e", Straight(198, 5.25, 210, 5.25, 40));
  b.LinkLanes("d_f", "d", "f");
  b.AddJunction("junction_1", {{198, 0, 0}, {210, 0, 0}, {210, 7, 0}, {198, 7, 0}}, {"c", "d"});
  for (int k = 0; k < 6; ++k) {
    const std::string id = std::to_string(k);
    b.AddSection("r3", "sk" + id, 20.0 * k, 100.0, 20.0, {{"k" + id}});
  }
  return b;
}

RoutingNode LaneNode(const std::string& road, const std::string& section, const std::string& lane) {
  RoutingNode node;
  node.section_id = section;
  node.lane_id = lane;
  node.road_id = road;
  return node;
}

RoutingNode Connection(const std::string& from_section, const std::string& to_section, const std::string& from_lane,
                       const std::string& to_lane) {
  RoutingNode node;
  node.section_id = "junction_1";
  node.type = routing::ROUTING_NODE_CONNECTION;
  node.connection = {from_section, to_section, from_lane, to_lane};
  return node;
}

PointLLH_t Geo(const PointENU_t& p) {
  PointLLH_t out;
  EXPECT_EQ(CoordinateConverter::GetInstance().ENU2LLA(p, &out), 0);
  return out;
}

/// The local x of each vertex of a navigation line (all lines here run along x).
std::vector<double> Xs(const std::vector<PointLLH_t>& line) {
  std::vector<double> xs;
  for (const auto& p : line) {
    PointENU_t local;
    EXPECT_EQ(CoordinateConverter::GetInstance().LLA2ENU(p, &local), 0);
    xs.push_back(std::round(local.x * 1000.0) / 1000.0);
  }
  return xs;
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(map().LoadMap(NavigationMap().Build()), MAP_OK);  // sets the converter's origin
    far_before_ = Geo({-500, 5.25, 0});
    far_after_ = Geo({5000, 5.25, 0});
  }
  HDMap& map() { return HDMapUtil::GetInstance(); }

  PointLLH_t far_before_;
  PointLLH_t far_after_;
};

// ---- navigation line -------------------------------------------------------------------

TEST_F(NavigationTest, OneLaneOfHundredPointsGivesEveryTwentiethAndTheEndVertexIsCut) {
  std::vector<PointLLH_t> line{PointLLH_t{}};
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s1", "a")}, Geo({0, 5.25, 0}), Geo({80, 5.25, 0}), &line),
            MAP_ROUTE_NOT_FOUND);  // 4 vertices are too few; they stay
  EXPECT_EQ(Xs(line), (std::vector<double>{0, 20, 40, 60}));
  EXPECT_DOUBLE_EQ(line[1].lon, Geo({20, 5.25, 0}).lon);
  EXPECT_DOUBLE_EQ(line[1].lat, Geo({20, 5.25, 0}).lat);
}

TEST_F(NavigationTest, SectionsAndReferenceLinesJoinAndAreCutAtStartAndEnd) {
  const std::vector<RoutingNode> route = {LaneNode("r1", "s1", "a"), LaneNode("r1", "s2", "c"),
                                          Connection("s2", "s3", "c", "e"), LaneNode("r2", "s3", "e")};
  std::vector<PointLLH_t> line;
  EXPECT_EQ(map().ToNavigationLine(route, far_before_, far_after_, &line), MAP_OK);
  EXPECT_EQ(Xs(line), (std::vector<double>{0, 20, 40, 60, 80, 99, 119, 139, 159, 179, 198, 204, 210, 210, 230, 250,
                                           270}));  // the last vertex (290) is nearest to the far end
  EXPECT_EQ(map().ToNavigationLine(route, Geo({41, 5, 0}), Geo({236, 5, 0}), &line), MAP_OK);
  EXPECT_EQ(Xs(line), (std::vector<double>{40, 60, 80, 99, 119, 139, 159, 179, 198, 204, 210, 210}));
}

TEST_F(NavigationTest, ALaneChangeInsideASectionAddsNothing) {
  std::vector<PointLLH_t> line;
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s1", "a"), LaneNode("r1", "s1", "b"), LaneNode("r1", "s2", "d")},
                                   far_before_, far_after_, &line),
            MAP_OK);
  EXPECT_EQ(Xs(line), (std::vector<double>{0, 20, 40, 60, 80, 99, 119, 139, 159}));
}

TEST_F(NavigationTest, AContinuityConnectionAddsNothingAndDoesNotFail) {
  std::vector<PointLLH_t> line;
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s2", "d"), Connection("s2", "s3", "d", "f"),
                                    LaneNode("r2", "s3", "f")},
                                   far_before_, far_after_, &line),
            MAP_OK);
  EXPECT_EQ(Xs(line), (std::vector<double>{99, 119, 139, 159, 179, 210, 230, 250, 270}));
}

TEST_F(NavigationTest, AConnectionWithoutLaneLinkFailsLeavingTheLineUncut) {
  testing::LogCapture capture;
  std::vector<PointLLH_t> line;
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s1", "a"), Connection("s1", "s3", "a", "e"),
                                    LaneNode("r2", "s3", "e")},
                                   Geo({41, 5, 0}), Geo({60, 5, 0}), &line),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_EQ(Xs(line), (std::vector<double>{0, 20, 40, 60, 80}));
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find lane link between a and e"));
}

TEST_F(NavigationTest, UnknownElementsAndLanesWithoutCentreLineAddNothing) {
  RoutingNode odd = LaneNode("r1", "s2", "c");
  odd.type = 7;
  testing::LogCapture capture;
  std::vector<PointLLH_t> line;
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s0", "gone"), odd, LaneNode("r1", "s1", "a")}, far_before_,
                                   far_after_, &line),
            MAP_ROUTE_NOT_FOUND);  // only a's five vertices, the last cut
  EXPECT_EQ(Xs(line), (std::vector<double>{0, 20, 40, 60}));
  EXPECT_TRUE(capture.Contains("[ROUTING] can't find center line of gone"));
  EXPECT_TRUE(capture.Contains("[ROUTING] Not recognized RoutingNode type."));
}

TEST_F(NavigationTest, NoOutputOrNoElements) {
  testing::LogCapture capture;
  EXPECT_EQ(map().ToNavigationLine({LaneNode("r1", "s1", "a")}, far_before_, far_after_, nullptr), MAP_INVALID_INPUT);
  EXPECT_TRUE(capture.Contains("null pointer"));
  std::vector<PointLLH_t> line{PointLLH_t{1, 2, 3}};
  EXPECT_EQ(map().ToNavigationLine({}, far_before_, far_after_, &line), MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(capture.Contains("[ROUTING] node_list is empty!"));
  EXPECT_EQ(line.size(), 1u);  // untouched
}

TEST(NavigationFaultTest, WithoutAMapOriginTheLineFails) {
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(NavigationMap(PointLLH_t{}).Build()), MAP_OK);
  std::vector<PointLLH_t> line;
  EXPECT_EQ(HDMapUtil::GetInstance().ToNavigationLine({LaneNode("r1", "s1", "a"), LaneNode("r1", "s2", "c")},
                                                      PointLLH_t{}, PointLLH_t{}, &line),
            MAP_ROUTE_NOT_FOUND);
  EXPECT_TRUE(line.empty());
}

// ---- nearest vertex ----------------------------------------------------------------------

TEST(CurrentPosIndexTest, NearestInLongitudeAndLatitudeFirstOfEquals) {
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({1, 1, 0}, {}), -1);
  const std::vector<PointLLH_t> line = {{0, 0, 0}, {2, 0, 0}, {1, 2, 0}, {0, 2, 1000}};
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({1, 0, 0}, line), 0);    // 0 and 1 are equally near
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({1, 1.9, 0}, line), 2);
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({0, 2, 1000}, line), 3);
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({0.1, 2, -1e9}, line), 3);  // heights never matter
}

TEST(CurrentPosIndexTest, ANonEmptyLineAlwaysGivesAVertex) {
  const std::vector<PointLLH_t> line = {{0, 0, 0}, {2, 0, 0}};
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({NAN, 0, 0}, line), 0);
  EXPECT_EQ(RoutingImpl::CurrentPosIndex({1e300, 1e300, 0}, line), 0);
}

// ---- position in a route -------------------------------------------------------------------

RoutingResponse SixSections(std::uint64_t stamp = 1) {
  RoutingResponse route;
  route.stamp = stamp;
  for (int k = 0; k < 6; ++k) route.nodes.push_back(LaneNode("r3", "sk" + std::to_string(k), "k" + std::to_string(k)));
  return route;
}

/// The middle of lane kN.
PointENU_t OnK(int k) { return {20.0 * k + 10.0, 101.75, 0.0}; }

TEST_F(NavigationTest, TheSearchNeverGoesBackwardsWithinARoute) {
  const RoutingResponse route = SixSections();
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(3), route), 3u);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(5), route), 5u);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(1), route), 5u);
  const RoutingResponse copy = route;  // the same route in another record
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(1), copy), 5u);
}

TEST_F(NavigationTest, ANewRouteStartsAgainAtItsFirstElement) {
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(5), SixSections(1)), 5u);
  RoutingResponse shorter = SixSections(2);
  shorter.nodes.resize(4);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(1), shorter), 1u);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(5), shorter), 1u);  // k5 is not in it: stays
  // The same stamp with other elements is another route too.
  RoutingResponse replanned = SixSections(2);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(0), replanned), 0u);
}

TEST_F(NavigationTest, ALaneOfTheSameSectionMatchesWhenTheLaneItselfIsNotInTheRoute) {
  RoutingResponse route;
  route.stamp = 7;
  route.nodes = {LaneNode("r1", "s1", "a"), LaneNode("r1", "s2", "c"), Connection("s2", "s3", "c", "e"),
                 LaneNode("r2", "s3", "e")};
  EXPECT_EQ(map().FindIndexInRoutingResponse({50, 1.75, 0}, route), 0u);   // on b: s1
  EXPECT_EQ(map().FindIndexInRoutingResponse({150, 1.75, 0}, route), 1u);  // on d: s2
  EXPECT_EQ(map().FindIndexInRoutingResponse({250, 1.75, 0}, route), 3u);  // on f: s3, past the connection
  // Within a section the lane itself wins over an earlier section match.
  route.stamp = 8;
  route.nodes = {LaneNode("r1", "s1", "a"), LaneNode("r1", "s1", "b"), LaneNode("r1", "s2", "d")};
  EXPECT_EQ(map().FindIndexInRoutingResponse({50, 1.75, 0}, route), 1u);
}

TEST_F(NavigationTest, AnEmptyRouteGivesZero) {
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(5), SixSections()), 5u);
  EXPECT_EQ(map().FindIndexInRoutingResponse(OnK(5), RoutingResponse{}), 0u);
}

TEST(RoutePositionTest, WithoutAMapThePositionStaysWhereItWas) {
  HDMap facade;  // the process-wide map was never loaded
  testing::LogCapture capture;
  EXPECT_EQ(facade.FindIndexInRoutingResponse({0, 0, 0}, SixSections()), 0u);
  EXPECT_TRUE(capture.Contains("[ROUTING] nearest lane is nullptr"));
}

TEST(RoutePositionTest, EachFacadeKeepsItsOwnPosition) {
  ASSERT_EQ(HDMapUtil::GetInstance().LoadMap(NavigationMap().Build()), MAP_OK);
  HDMap first;
  HDMap second;
  EXPECT_EQ(first.FindIndexInRoutingResponse(OnK(4), SixSections()), 4u);
  EXPECT_EQ(second.FindIndexInRoutingResponse(OnK(2), SixSections()), 2u);
  EXPECT_EQ(first.FindIndexInRoutingResponse(OnK(2), SixSections()), 4u);
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
