/*
 * Runs a semantic map store through its life: queried before any load, loaded from the small
 * fixture map, reloaded with changed data, and reset. Loading fills both the lookups by id and the
 * spatial indexes, and the tests query the two separately because a reload or reset has to replace
 * both. Range queries report through a status code and an output vector, so the checks cover what
 * happens to old vector contents as well as what is found. Coordinates, ids and counts are tied to
 * the fixture file.
 */
#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "roadnet/map_status.h"
#include "semantic_map/semantic_map_impl.h"

namespace orvanta {
namespace hdm {
namespace {

// gtest builds a new fixture for each test, so every test starts with an unloaded store and its
// own copy of the map, which it may move from or edit freely.
class SemanticMapTest : public ::testing::Test {
 protected:
  void SetUp() override { map_ = testutil::ReadSmallMap(); }
  HDMapData map_;
  SemanticMapImpl store_;
};

TEST_F(SemanticMapTest, NotLoadedAndNullOutputs) {
  testing::LogCapture capture;
  std::vector<PolePtr> poles = {nullptr};
  EXPECT_EQ(store_.GetRangePoles({0, 0, 0}, 10, &poles), MAP_NOT_INITIALIZED);
  EXPECT_EQ(poles.size(), 1u);  // untouched
  EXPECT_TRUE(capture.Contains("[HDMAP] hdmap is not initialized"));
  EXPECT_FALSE(store_.GetCurrentCrosswalk({58, 3, 0}));
  capture.Clear();
  // The store is still unloaded here, so getting MAP_INVALID_INPUT shows that the null check comes
  // before the initialization check. The single log entry confirms that only the first failure is
  // reported.
  EXPECT_EQ(store_.GetRangePoles({0, 0, 0}, 10, nullptr), MAP_INVALID_INPUT);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_NE(capture.Texts()[0].find("null pointer"), std::string::npos);
  EXPECT_EQ(store_.GetAllCrosswalk(nullptr), MAP_INVALID_INPUT);
  std::vector<LinePtr> lines;
  // Unlike range queries, a full listing succeeds on an unloaded store and adds nothing.
  EXPECT_EQ(store_.GetAllLine(&lines), MAP_OK);
  EXPECT_TRUE(lines.empty());
}

TEST_F(SemanticMapTest, LookupsListingsAndRanges) {
  ASSERT_EQ(store_.LoadSemanticMap(std::move(map_.semantic_map_data)), MAP_OK);
  EXPECT_EQ(store_.GetLineTable().size(), 22u);
  EXPECT_EQ(store_.GetGuideSignById("guide_sign_1")->GetType(), "speed_limit_60");
  // An id is looked up only among elements of the requested type, so a guide sign's id finds no
  // obstacle.
  EXPECT_FALSE(store_.GetObstacleById("guide_sign_1"));

  std::vector<CrosswalkPtr> crosswalks;
  EXPECT_EQ(store_.GetAllCrosswalk(&crosswalks), MAP_OK);
  EXPECT_EQ(store_.GetAllCrosswalk(&crosswalks), MAP_OK);
  EXPECT_EQ(crosswalks.size(), 2u);  // listings append

  std::vector<SidewalkPtr> sidewalks;
  EXPECT_EQ(store_.GetRangeSidewalks({10, -2, 0}, 0, &sidewalks), MAP_OK);
  ASSERT_EQ(sidewalks.size(), 1u);
  EXPECT_EQ(sidewalks[0]->GetId(), "sidewalk_1");
  // A negative radius is not an error: it matches nothing, and the sidewalk left by the previous
  // query is cleared.
  EXPECT_EQ(store_.GetRangeSidewalks({10, -2, 0}, -1, &sidewalks), MAP_OK);
  EXPECT_TRUE(sidewalks.empty());
  // The point lies 2 from the sidewalk, so 1.99 misses and 2.0 finds it: the radius is inclusive.
  EXPECT_EQ(store_.GetRangeSidewalks({10, 1, 0}, 1.99, &sidewalks), MAP_OK);
  EXPECT_TRUE(sidewalks.empty());
  EXPECT_EQ(store_.GetRangeSidewalks({10, 1, 0}, 2.0, &sidewalks), MAP_OK);
  EXPECT_EQ(sidewalks.size(), 1u);

  std::vector<StopLinePtr> stop_lines;
  EXPECT_EQ(store_.GetRangeStopLines({39, 3, 0}, 0, &stop_lines), MAP_OK);  // on the line
  EXPECT_EQ(stop_lines.size(), 1u);
  std::vector<PolePtr> poles;
  EXPECT_EQ(store_.GetRangePoles({30, -1.5, 0}, 1.0, &poles), MAP_OK);  // a vertical pole: one plane point
  EXPECT_EQ(poles.size(), 1u);
  std::vector<TrafficLightPtr> lights;
  EXPECT_EQ(store_.GetRangeTrafficLights({41, 3.5, 0}, 7, &lights), MAP_OK);
  EXPECT_EQ(lights.size(), 2u);

  testing::FileLogCapture file_log(kLogDebug);
  // The stale null entry must disappear: on a loaded store the output is cleared even when the
  // type has no elements, whereas an unloaded store leaves it untouched.
  std::vector<ParkAreaPtr> parks = {nullptr};
  EXPECT_EQ(store_.GetRangeParkAreas({0, 0, 0}, 100, &parks), MAP_OK);
  EXPECT_TRUE(parks.empty());
  EXPECT_TRUE(file_log.Contains("[HDMAP] root is nullptr"));
  EXPECT_EQ(store_.GetAllParkArea(&parks), MAP_OK);
  EXPECT_TRUE(parks.empty());
}

TEST_F(SemanticMapTest, CurrentCrosswalk) {
  ASSERT_EQ(store_.LoadSemanticMap(map_.semantic_map_data), MAP_OK);
  struct Case {
    // Points on the outline count as inside, such as the edge at x 60 and the corner (56, 0),
    // while 0.01 beyond it is outside.
    PointENU_t p;
    bool inside;
  } cases[] = {{{58, 3, 0}, true}, {{60, 3, 0}, true}, {{56, 0, 0}, true}, {{60.01, 3, 0}, false},
               {{58, -0.01, 0}, false}, {{10, 3, 0}, false}};
  for (const auto& c : cases) {
    const auto crosswalk = store_.GetCurrentCrosswalk(c.p);
    EXPECT_EQ(static_cast<bool>(crosswalk), c.inside) << c.p.x << "," << c.p.y;
    if (crosswalk) {
      EXPECT_EQ(crosswalk->GetId(), "crosswalk_1");
    }
  }
  SemanticMapData none = map_.semantic_map_data;
  none.crosswalks.clear();
  ASSERT_EQ(store_.LoadSemanticMap(std::move(none)), MAP_OK);
  testing::FileLogCapture file_log(kLogDebug);
  EXPECT_FALSE(store_.GetCurrentCrosswalk({58, 3, 0}));
  EXPECT_TRUE(file_log.Contains("[HDMAP] kdtree root is nullptr"));
}

TEST_F(SemanticMapTest, ReloadBuildsEveryElementAnewAndLaterDuplicatesWin) {
  ASSERT_EQ(store_.LoadSemanticMap(map_.semantic_map_data), MAP_OK);
  const auto old_stop = store_.GetStopLineById("stop_line_1");
  SemanticMapData second = map_.semantic_map_data;
  second.stop_lines[0].geometry = {{100, 0, 0}, {100, 7, 0}};
  ObjectData twin = second.poles[0];
  twin.geometry = {{200, 0, 0}, {200, 1, 0}};
  second.poles.push_back(twin);
  ASSERT_EQ(store_.LoadSemanticMap(std::move(second)), MAP_OK);
  const auto stop = store_.GetStopLineById("stop_line_1");
  EXPECT_NE(stop, old_stop);
  EXPECT_EQ(stop->GetPoly2d().min_x(), 100.0);
  std::vector<StopLinePtr> stop_lines;
  // The stop line used to be found at (39, 3) and now lies at x 100, so a hit here would mean the
  // old index survived the reload.
  EXPECT_EQ(store_.GetRangeStopLines({39, 3, 0}, 1, &stop_lines), MAP_OK);
  EXPECT_TRUE(stop_lines.empty());
  EXPECT_EQ(store_.GetRangeStopLines({100, 3, 0}, 0, &stop_lines), MAP_OK);
  EXPECT_EQ(stop_lines.size(), 1u);
  EXPECT_EQ(store_.GetPoleById("pole_1")->GetPoly2d().min_x(), 200.0);
}

TEST_F(SemanticMapTest, ResetClearsTablesAndIndexes) {
  ASSERT_EQ(store_.LoadSemanticMap(map_.semantic_map_data), MAP_OK);
  store_.Reset();
  EXPECT_FALSE(store_.GetLineById("line_1_1_b0"));
  EXPECT_TRUE(store_.GetLineTable().empty());
  std::vector<TrafficLightPtr> lights;
  // The radius of 100 covers the lights that a radius of 7 finds when loaded, so the empty result
  // comes from the reset.
  EXPECT_EQ(store_.GetRangeTrafficLights({41, 3.5, 0}, 100, &lights), MAP_NOT_INITIALIZED);
  EXPECT_TRUE(lights.empty());
  EXPECT_FALSE(store_.GetCurrentCrosswalk({58, 3, 0}));
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
