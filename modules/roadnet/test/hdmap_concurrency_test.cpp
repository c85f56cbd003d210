// Loads against queries on one map from two threads, and the route position
// shared by two threads; `scripts/test --tsan` runs them with the library
// instrumented.
#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"

namespace orvanta {
namespace hdm {
namespace {

/// The small map with every id prefixed and every point moved east by `dx`.
HDMapData Variant(const std::string& prefix, double dx) {
  HDMapData m = testutil::ReadSmallMap();
  m.header.version = prefix;
  m.header.vendor = "vendor " + prefix;
  m.header.origin.lon += dx / 1000.0;
  auto rename = [&](std::string& id) {
    if (!id.empty()) id = prefix + id;
  };
  for (auto& line : m.semantic_map_data.lines) {
    rename(line.id);
    for (auto& p : line.geometry) p.x += dx;
  }
  for (auto& lane : m.routing_map_data.lanes) {
    rename(lane.id);
    rename(lane.left_line_id);
    rename(lane.right_line_id);
    rename(lane.center_line_id);
  }
  for (auto& section : m.routing_map_data.sections) {
    rename(section.left_boundary_id);
    rename(section.right_boundary_id);
    for (auto& id : section.lane_ids) rename(id);
  }
  return m;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

TEST(HDMapConcurrencyTest, LookupsDuringLoadsSeeOneWholeMap) {
  const HDMapData a = Variant("A", 0.0);
  const HDMapData b = Variant("B", 1000.0);
  HDMap map;
  ASSERT_EQ(map.LoadMap(a), MAP_OK);

  constexpr int kLoads = 20;
  std::atomic<bool> loading{true};
  std::thread loader([&] {
    for (int i = 0; i < kLoads; ++i) EXPECT_EQ(map.LoadMap(i % 2 == 0 ? b : a), MAP_OK);
    loading = false;
  });

  // Each query is checked on its own; the reader yields after every one so
  // that the loader gets the lock between any two queries.
  const std::vector<std::function<void()>> queries = {
      [&] {
        const Header header = map.GetHeader();
        EXPECT_TRUE((header.version == "A" && header.vendor == "vendor A") ||
                    (header.version == "B" && header.vendor == "vendor B"))
            << header.version << " / " << header.vendor;
      },
      [&] {
        LaneList lanes;
        ASSERT_EQ(map.GetAllLane(&lanes), MAP_OK);
        ASSERT_EQ(lanes.size(), 8u);
        const std::string prefix = lanes[0]->GetId().substr(0, 1);
        for (const auto& lane : lanes) EXPECT_TRUE(StartsWith(lane->GetId(), prefix)) << lane->GetId();
      },
      [&] {
        // A lane found at a point belongs to the map whose geometry lies there.
        const auto at_a = map.GetCurrentLane({10, 1, 0}, nullptr);
        if (at_a) {
          EXPECT_EQ(at_a->GetId(), "Alane_1_1_0");
        }
        const auto at_b = map.GetNearestLane({1010, 1, 0}, nullptr);
        ASSERT_TRUE(at_b);
        EXPECT_TRUE(at_b->GetId() == "Alane_2_2_0" || at_b->GetId() == "Blane_1_1_0") << at_b->GetId();
      },
      [&] {
        SectionList sections;
        EXPECT_EQ(map.GetRangeSections({10, 3, 0}, 1.0, &sections), MAP_OK);
        EXPECT_LE(sections.size(), 1u);
      },
      [&] {
        // A lane kept from one map and asked about after the other was loaded:
        // its line is simply missing there.
        std::vector<PointENU_t> points;
        const auto lane = map.GetLaneById("Alane_1_1_0");
        if (lane) {
          const int status = map.GetCenterLaneLineGeo(lane, &points);
          EXPECT_TRUE(status == MAP_OK || status == MAP_MISSING_ELEMENT) << status;
        }
      },
      [&] { EXPECT_TRUE(map.GetNearestJunction({47, 3, 0})); },
      [&] { map.IsRightHandDrive(); },
  };
  int rounds = 0;
  while (loading || rounds < 3) {
    ++rounds;
    for (const auto& query : queries) {
      query();
      std::this_thread::yield();
    }
  }
  loader.join();
  EXPECT_EQ(map.GetHeader().version, "A");  // an even number of loads ends on the first map
}

TEST(HDMapConcurrencyTest, RoutePositionSharedByTwoThreadsOnlyMovesForward) {
  HDMap& map = HDMapUtil::GetInstance();
  ASSERT_EQ(map.LoadMap(testutil::ReadSmallMap()), MAP_OK);
  routing::RoutingResponse route;
  route.stamp = 1;
  std::vector<PointENU_t> positions;
  for (const char* id : {"lane_1_1_0", "lane_1_2_0", "lane_2_1_0", "lane_2_2_0"}) {
    const LanePtr lane = map.GetLaneById(id);
    ASSERT_TRUE(lane);
    routing::RoutingNode node;
    node.lane_id = lane->GetId();
    node.section_id = lane->GetSectionId();
    node.road_id = lane->GetRoadId();
    route.nodes.push_back(node);
    PointENU_t centre;
    ASSERT_EQ(map.GetCenterPoint(lane, &centre), MAP_OK);
    positions.push_back(centre);
  }
  std::atomic<bool> ordered{true};
  const auto drive = [&] {
    std::uint64_t previous = 0;
    for (int round = 0; round < 50; ++round) {
      for (const PointENU_t& p : positions) {
        const std::uint64_t index = map.FindIndexInRoutingResponse(p, route);
        if (index < previous || index >= route.nodes.size()) ordered = false;
        previous = index;
      }
    }
  };
  std::thread first(drive);
  std::thread second(drive);
  first.join();
  second.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(map.FindIndexInRoutingResponse(positions.front(), route), 3u);
}

TEST(HDMapConcurrencyTest, ProcessWideMapIsOneObject) {
  HDMap* first = nullptr;
  HDMap* second = nullptr;
  std::thread t1([&] { first = &HDMapUtil::GetInstance(); });
  std::thread t2([&] { second = &HDMapUtil::GetInstance(); });
  t1.join();
  t2.join();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, &HDMapUtil::GetInstance());
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
