// Free space: sections and junctions minus obstacles, rasterised around a pose
// and traced back into map coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "roadnet/hdmap.h"
#include "roadnet/map_status.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
// A pose whose coordinates a float holds exactly.
constexpr double kX = 1000.0;
constexpr double kY = 2000.0;

using Contours = std::vector<std::vector<cv::Point2f>>;
using Hierarchy = std::vector<cv::Vec4i>;

/// One section, 20 m along x by 10 m along y, centred on the pose; with
/// `obstacle`, a 2 m square obstacle at its centre.
HDMapData RectangleMap(bool obstacle) {
  HDMapData map;
  auto& s = map.semantic_map_data;
  LineData left;
  left.id = "left";
  LineData right;
  right.id = "right";
  // Both lines have 21 points, 1 m apart, running towards +x from 990 to 1010. Left of that
  // direction is +y, so the left line lies at y = 2005 and the right at 1995.
  for (int i = 0; i <= 20; ++i) {
    left.geometry.push_back({kX - 10 + i, kY + 5, 0});
    right.geometry.push_back({kX - 10 + i, kY - 5, 0});
  }
  s.lines = {left, right};
  SectionData section;
  section.id = "section";
  section.road_id = "road";
  // The section finds its boundaries by line id, and the road lists the section by id, so these
  // strings must match the ones set above and below.
  section.left_boundary_id = "left";
  section.right_boundary_id = "right";
  map.routing_map_data.sections.push_back(section);
  RoadData road;
  road.id = "road";
  road.section_ids = {"section"};
  map.routing_map_data.roads.push_back(road);
  if (obstacle) {
    // Corners run counter-clockwise from (999, 1999) to (1001, 2001), wholly within the section,
    // so the cut leaves a hole and does not touch the outline.
    s.obstacles.push_back({"obstacle", {{kX - 1, kY - 1, 0}, {kX + 1, kY - 1, 0}, {kX + 1, kY + 1, 0}, {kX - 1, kY + 1, 0}}});
  }
  return map;
}

// Each test gets a fresh fixture, so no map or kept free space carries over. Entry i of the
// hierarchy describes contour i.
class FreeSpaceTest : public ::testing::Test {
 protected:
  HDMap map_;
  Contours contours_;
  Hierarchy hierarchy_;
};

TEST_F(FreeSpaceTest, NothingKeptBeforeTheFirstComputation) {
  // Filled beforehand so that empty results prove the calls clear their outputs; having nothing
  // computed yet is reported as success.
  contours_.resize(2);
  hierarchy_.resize(2);
  EXPECT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  EXPECT_TRUE(contours_.empty());
  EXPECT_TRUE(hierarchy_.empty());
  EXPECT_EQ(map_.GetVehicleCoorFreeSpace({0, 0, 0}, 0.0, &contours_, &hierarchy_), MAP_OK);
  EXPECT_TRUE(contours_.empty());
  EXPECT_EQ(map_.GetFreeSpace(nullptr, &hierarchy_), MAP_INVALID_INPUT);
  EXPECT_EQ(map_.GetVehicleCoorFreeSpace({0, 0, 0}, 0.0, &contours_, nullptr), MAP_INVALID_INPUT);
}

TEST_F(FreeSpaceTest, ThePoseIsThePixelThatMapsBackToItExactly) {
  // A section whose corner is the pose: forward 0..10 m, left -5..0 m. The
  // corner pixel is (600, 600) and comes back as the pose itself.
  HDMapData map = RectangleMap(false);
  // Moves x from 990..1010 to 1000..1020 and y from 1995..2005 to 1990..2000, which puts the first
  // point of the left line on the pose.
  for (auto& line : map.semantic_map_data.lines) {
    for (auto& p : line.geometry) {
      p.x += 10.0;
      p.y -= 5.0;
    }
  }
  ASSERT_EQ(map_.LoadMap(std::move(map)), MAP_OK);
  ASSERT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, 0.0), MAP_OK);
  ASSERT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  ASSERT_EQ(contours_.size(), 1u);
  bool pose_found = false;
  // Exact comparison works because 1000 and 2000 have no rounding in a float. The whole contour is
  // searched since the trace may start at another vertex.
  for (const auto& p : contours_[0]) pose_found |= p.x == static_cast<float>(kX) && p.y == static_cast<float>(kY);
  EXPECT_TRUE(pose_found);
  // Reads the same kept free space in the frame of the given pose, where the pose itself is the
  // origin. It overwrites the contours, so the flag is reset before the second search.
  ASSERT_EQ(map_.GetVehicleCoorFreeSpace({kX, kY, 0}, 0.0, &contours_, &hierarchy_), MAP_OK);
  pose_found = false;
  for (const auto& p : contours_[0]) pose_found |= p.x == 0.0f && p.y == 0.0f;
  EXPECT_TRUE(pose_found);
}

class FreeSpaceHeadingTest : public FreeSpaceTest, public ::testing::WithParamInterface<double> {};

TEST_P(FreeSpaceHeadingTest, OneContourForTheSectionAndAHoleForTheObstacle) {
  const double heading = GetParam();
  // One pixel in any direction; two when the pixel grid is turned against the
  // map axes (vertex truncation and the contour trace each lose up to one).
  const double step = (std::fmod(heading, kHalfPi) == 0.0 ? 1.0 : 2.0) * 0.25 * std::sqrt(2.0);
  ASSERT_EQ(map_.LoadMap(RectangleMap(false)), MAP_OK);
  ASSERT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, heading), MAP_OK);
  ASSERT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  ASSERT_EQ(contours_.size(), 1u);
  ASSERT_EQ(hierarchy_.size(), 1u);
  // The fields are next, previous, first child and parent; -1 in all four means a lone contour
  // without a hole.
  EXPECT_EQ(hierarchy_[0], cv::Vec4i(-1, -1, -1, -1));
  for (const auto& p : contours_[0]) {
    EXPECT_LE(std::fabs(p.x - kX), 10.0 + step) << p.x << ", " << p.y;
    EXPECT_LE(std::fabs(p.y - kY), 5.0 + step) << p.x << ", " << p.y;
  }
  // In the vehicle frame of the pose every point lies within half the window.
  ASSERT_EQ(map_.GetVehicleCoorFreeSpace({kX, kY, 0}, heading, &contours_, &hierarchy_), MAP_OK);
  for (const auto& p : contours_[0]) {
    EXPECT_LE(std::fabs(p.x), 150.0f);
    EXPECT_LE(std::fabs(p.y), 150.0f);
  }

  // The second computation replaces the first result: two contours are expected below, not three.
  ASSERT_EQ(map_.LoadMap(RectangleMap(true)), MAP_OK);
  ASSERT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, heading), MAP_OK);
  ASSERT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  ASSERT_EQ(contours_.size(), 2u);
  ASSERT_EQ(hierarchy_.size(), 2u);
  // The order of the two contours is not assumed. The one without a parent is the outline, and the
  // links must then agree both ways: the hole names it as parent, and it names the hole as first
  // child.
  const int outer = hierarchy_[0][3] == -1 ? 0 : 1;
  const int hole = 1 - outer;
  EXPECT_EQ(hierarchy_[outer][3], -1);
  EXPECT_EQ(hierarchy_[hole][3], outer);
  EXPECT_EQ(hierarchy_[outer][2], hole);
  for (const auto& p : contours_[hole]) {
    EXPECT_LE(std::fabs(p.x - kX), 1.0 + step) << p.x << ", " << p.y;
    EXPECT_LE(std::fabs(p.y - kY), 1.0 + step) << p.x << ", " << p.y;
  }
}

// An empty vertex list must neither fail the computation nor open a hole, so the single outline
// remains.
TEST_F(FreeSpaceTest, ObstacleWithoutVerticesCutsNothing) {
  HDMapData map = RectangleMap(false);
  map.semantic_map_data.obstacles.push_back({"empty_obstacle", {}});
  ASSERT_EQ(map_.LoadMap(std::move(map)), MAP_OK);
  ASSERT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, 0.0), MAP_OK);
  ASSERT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  EXPECT_EQ(contours_.size(), 1u);
}

// The first two headings keep the pixel grid aligned with the map axes; -2.5 turns it against them
// and uses the wider allowance.
INSTANTIATE_TEST_SUITE_P(Headings, FreeSpaceHeadingTest, ::testing::Values(0.0, kHalfPi, -2.5));

struct WindowCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  double range, resolution;
};

class FreeSpaceWindowTest : public FreeSpaceTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(FreeSpaceWindowTest, UnusableWindowIsRefusedAndTheKeptFreeSpaceStays) {
  ASSERT_EQ(map_.LoadMap(RectangleMap(false)), MAP_OK);
  // A good computation has to come first, so that there is a kept result for the refused one to
  // leave alone.
  ASSERT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, 0.0), MAP_OK);
  HDMapParam param;
  param.range = GetParam().range;
  param.resolution = GetParam().resolution;
  // Init accepts the values as they are; the refusal comes from ComputeFreeSpace. Neither call
  // discards the contour kept from before.
  ASSERT_EQ(map_.Init(param), MAP_OK);
  EXPECT_EQ(map_.ComputeFreeSpace({kX, kY, 0}, 0.0), MAP_INVALID_INPUT);
  ASSERT_EQ(map_.GetFreeSpace(&contours_, &hierarchy_), MAP_OK);
  EXPECT_EQ(contours_.size(), 1u);
}

// The window's side in pixels is range / resolution: 0.1 / 0.25 = 0.4 is less than one pixel, and
// 1e12 / 1e-3 = 1e15 exceeds a 32-bit int. NaN has its own case because it makes every ordered
// comparison false, so a plain "not positive" check would let it through.
INSTANTIATE_TEST_SUITE_P(
    Parameters, FreeSpaceWindowTest,
    ::testing::Values(WindowCase{"zero_resolution", 300.0, 0.0}, WindowCase{"negative_resolution", 300.0, -0.25},
                      WindowCase{"zero_range", 0.0, 0.25}, WindowCase{"negative_range", -300.0, 0.25},
                      WindowCase{"nan_range", std::numeric_limits<double>::quiet_NaN(), 0.25},
                      WindowCase{"range_below_one_pixel", 0.1, 0.25},
                      WindowCase{"side_beyond_an_int", 1e12, 1e-3}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hdm
}  // namespace orvanta
