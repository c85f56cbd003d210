#include "rigconf/ad_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config_fixture.h"
#include "groundwork/testing/log_capture.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace common {
namespace utils {
namespace {

using testing::ExtrinsicFile;
using testing::Matrix;
using testing::MatrixData;
using testing::Object;
using testing::Quote;

/// A rigid transform: rotation about z by `yaw`, then the translation.
cv::Mat_<float> Pose(float yaw, float x, float y, float z) {
  cv::Mat_<float> m = cv::Mat_<float>::eye(4, 4);
  m(0, 0) = std::cos(yaw);
  m(0, 1) = -std::sin(yaw);
  m(1, 0) = std::sin(yaw);
  m(1, 1) = std::cos(yaw);
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

void ExpectNear(const cv::Mat_<float>& actual, const cv::Mat_<float>& expected, const std::string& label) {
  ASSERT_EQ(actual.rows, 4) << label;
  ASSERT_EQ(actual.cols, 4) << label;
  EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-5) << label << "\n" << actual << "\n" << expected;
}

class FrameTreeTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    sensorconfig::ResetSensorConfigManager();
    CoordinateTransformUtility::reset();
  }
  void TearDown() override {
    CoordinateTransformUtility::reset();
    sensorconfig::ResetSensorConfigManager();
    TempFolder::TearDown();
  }

  CoordinateTransformUtility* tree() { return CoordinateTransformUtility::get_shared_instance(); }

  /// Loads the configuration folder written so far.
  void LoadConfiguration() {
    Write("empty_device/.keep", "");
    ASSERT_EQ(sensorconfig::SensorConfigManager::GetInstance()->Init(root_), AD_STATUS_SUCCESS);
  }

  /// A frame tree file; `elements` are {frame, parent, matrix data}.
  std::string TreeFile(const std::vector<std::vector<std::string>>& elements, bool with_version = true) {
    std::string list = "[";
    for (const auto& e : elements) {
      if (list.size() > 1) list += ", ";
      list += Object({{"frame_id", Quote(e[0])}, {"parent_frame_id", Quote(e[1])}, {"transform", e[2]}});
    }
    list += "]";
    testing::Members record{{"tf_relationship", list}};
    if (with_version) record["version"] = Quote("1.0");
    return Write("tf_tree.json", Object({{"tf_tree", Object(record)}}));
  }

  static std::string MatrixText(const cv::Mat_<float>& m) { return Matrix(m.rows, m.cols, MatrixData(m)); }
};

TEST_F(FrameTreeTest, ConfigurationWithoutExtrinsicsGivesVehicleAndCarCenter) {
  LoadConfiguration();
  cv::Mat_<float> out;
  EXPECT_FALSE(tree()->get_transform("vehicle", "car_center", out));  // not initialised yet
  EXPECT_TRUE(tree()->get_frame_list().empty());
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), (std::vector<std::string>{"vehicle", "car_center"}));
  ASSERT_TRUE(tree()->get_transform("vehicle", "car_center", out));
  ExpectNear(out, cv::Mat_<float>::eye(4, 4), "vehicle to car_center");
  ASSERT_TRUE(tree()->get_transform("car_center", "car_center", out));
  ExpectNear(out, cv::Mat_<float>::eye(4, 4), "to itself");
  Frame* vehicle = nullptr;
  ASSERT_TRUE(tree()->get_frame("vehicle", vehicle));
  EXPECT_EQ(vehicle->parent, nullptr);
  ASSERT_EQ(vehicle->children.size(), 1u);
  EXPECT_EQ(vehicle->children[0]->name, "car_center");
}

TEST_F(FrameTreeTest, ExtrinsicPairsInEitherDirectionCompose) {
  const cv::Mat_<float> lidar = Pose(0.3f, 1.0f, -0.5f, 1.8f);   // lidar -> car_center
  const cv::Mat_<float> camera = Pose(-1.2f, 0.2f, 0.1f, 0.0f);  // camera -> lidar
  const cv::Mat_<float> radar = Pose(0.7f, -3.0f, 0.0f, 0.4f);   // car_center -> radar, written that way
  Write("lidar/extrinsic.json", ExtrinsicFile("lidar_top", "car_center", lidar));
  Write("camera/extrinsic.json", ExtrinsicFile("camera_front", "lidar_top", camera, 0, "camera"));
  Write("radar/extrinsic.json", ExtrinsicFile("car_center", "radar_front", radar, 0, "radar"));
  LoadConfiguration();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);

  cv::Mat_<float> out;
  ASSERT_TRUE(tree()->get_transform("lidar_top", "car_center", out));
  ExpectNear(out, lidar, "lidar to car_center");
  ASSERT_TRUE(tree()->get_transform("car_center", "lidar_top", out));
  ExpectNear(out, cv::Mat_<float>(lidar.inv()), "car_center to lidar");
  ASSERT_TRUE(tree()->get_transform("camera_front", "car_center", out));
  ExpectNear(out, cv::Mat_<float>(lidar * camera), "camera to car_center");
  ASSERT_TRUE(tree()->get_transform("camera_front", "vehicle", out));
  ExpectNear(out, cv::Mat_<float>(lidar * camera), "camera to vehicle");
  ASSERT_TRUE(tree()->get_transform("radar_front", "car_center", out));
  ExpectNear(out, cv::Mat_<float>(radar.inv()), "radar to car_center");
  ASSERT_TRUE(tree()->get_transform("camera_front", "radar_front", out));
  ExpectNear(out, cv::Mat_<float>(radar * lidar * camera), "camera to radar");

  const Frame* radar_frame = tree()->get_frame("radar_front");
  ASSERT_NE(radar_frame, nullptr);
  EXPECT_EQ(radar_frame->parent->name, "car_center");
  ExpectNear(radar_frame->transform, cv::Mat_<float>(radar.inv()), "stored radar transform");
  auto frames = tree()->get_frame_list();
  EXPECT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0], "vehicle");
  EXPECT_EQ(frames[1], "car_center");
  EXPECT_EQ(frames.back(), "camera_front");

  // Building again from the same configuration changes nothing.
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), frames);
  ASSERT_TRUE(tree()->get_transform("camera_front", "radar_front", out));
  ExpectNear(out, cv::Mat_<float>(radar * lidar * camera), "camera to radar, built twice");

  orvanta::testing::LogCapture capture;
  EXPECT_FALSE(tree()->get_transform("nowhere", "car_center", out));
  EXPECT_TRUE(capture.Contains("[TFTree] get src frame error"));
  EXPECT_FALSE(tree()->get_transform("car_center", "nowhere", out));
  EXPECT_TRUE(capture.Contains("[TFTree] get dst frame error"));
}

TEST_F(FrameTreeTest, TriangleOfPairsGivesTwoParents) {
  const cv::Mat_<float> m = Pose(0.1f, 1, 2, 3);
  Write("a/1.json", ExtrinsicFile("lidar_a", "car_center", m));
  Write("a/2.json", ExtrinsicFile("lidar_a", "lidar_b", m));
  Write("a/3.json", ExtrinsicFile("lidar_b", "car_center", m));
  LoadConfiguration();
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_TF_TREE_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("[TFTree] two parents point to one child"));
  EXPECT_TRUE(tree()->get_frame_list().empty());  // not initialised
}

TEST_F(FrameTreeTest, TriangleAwayFromCarCenterIsLeftOver) {
  const cv::Mat_<float> m = Pose(0.1f, 1, 2, 3);
  Write("a/1.json", ExtrinsicFile("x", "y", m));
  Write("a/2.json", ExtrinsicFile("y", "z", m));
  Write("a/3.json", ExtrinsicFile("z", "x", m));
  LoadConfiguration();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), (std::vector<std::string>{"vehicle", "car_center"}));
}

TEST_F(FrameTreeTest, SingularExtrinsicFailsTheInitialisation) {
  Write("a/1.json", ExtrinsicFile("car_center", "lidar_a", cv::Mat_<float>::zeros(4, 4)));
  LoadConfiguration();
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_TF_TREE_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("[TFTree] cannot invert the extrinsic matrix of car_center to lidar_a"));
}

TEST_F(FrameTreeTest, RepeatedQueriesComeFromTheCache) {
  const cv::Mat_<float> m = Pose(0.5f, 4, 5, 6);
  Write("a/1.json", ExtrinsicFile("lidar_a", "car_center", m));
  LoadConfiguration();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);
  cv::Mat_<float> first;
  ASSERT_TRUE(tree()->get_transform("lidar_a", "vehicle", first));
  first(0, 3) = 1000.0f;  // the answer is a copy

  // Changing a frame behind the tree's back shows which answers are cached.
  Frame* lidar = tree()->get_frame("lidar_a");
  ASSERT_NE(lidar, nullptr);
  lidar->transform(0, 3) = -7.0f;
  cv::Mat_<float> second;
  ASSERT_TRUE(tree()->get_transform("lidar_a", "vehicle", second));
  ExpectNear(second, m, "cached");
  cv::Mat_<float> uncached;
  ASSERT_TRUE(tree()->get_transform("lidar_a", "car_center", uncached));
  EXPECT_EQ(uncached(0, 3), -7.0f);

  // update_frame drops cached transforms that may run through the frame.
  ASSERT_TRUE(tree()->update_frame("car_center", "lidar_a", m));
  ASSERT_TRUE(tree()->get_transform("lidar_a", "car_center", uncached));
  ExpectNear(uncached, m, "after update_frame");
}

TEST_F(FrameTreeTest, UpdateFrameRules) {
  const cv::Mat_<float> m1 = Pose(0, 1, 0, 0);
  const cv::Mat_<float> m2 = Pose(0, 2, 0, 0);
  EXPECT_TRUE(tree()->update_frame("a", "b", m1));
  ASSERT_NE(tree()->get_frame("b"), nullptr);
  EXPECT_TRUE(tree()->get_frame_list().empty());  // frames exist, the tree is not initialised
  EXPECT_TRUE(tree()->update_frame("a", "b", m2));
  EXPECT_EQ(tree()->get_frame("b")->transform(0, 3), 2.0f);
  EXPECT_TRUE(tree()->update_frame("a", "d", m1));
  EXPECT_FALSE(tree()->update_frame("d", "b", m1));  // b hangs under a
  // Under a parent that does not exist b would keep hanging under a with a
  // matrix meant for another parent: refused, and no frame is created.
  EXPECT_FALSE(tree()->update_frame("c", "b", m1));
  EXPECT_EQ(tree()->get_frame("c"), nullptr);
  EXPECT_FALSE(tree()->update_frame("b", "a", m1));  // a is a root
  EXPECT_FALSE(tree()->update_frame("e", "e", m1));
  EXPECT_EQ(tree()->get_frame("b")->transform(0, 3), 2.0f);

  // The matrix is stored as single-channel float, deep-copied.
  cv::Mat doubles = cv::Mat::eye(4, 4, CV_64FC1);
  doubles.at<double>(1, 3) = 2.5;
  EXPECT_TRUE(tree()->update_frame("a", "b", doubles));
  doubles.at<double>(1, 3) = 0;
  EXPECT_EQ(tree()->get_frame("b")->transform.type(), CV_32FC1);
  EXPECT_EQ(tree()->get_frame("b")->transform(1, 3), 2.5f);
  cv::Mat channels(4, 2, CV_32FC2, cv::Scalar(1.0f, 2.0f));
  EXPECT_TRUE(tree()->update_frame("a", "b", channels));
  EXPECT_EQ(tree()->get_frame("b")->transform.size(), cv::Size(4, 4));
  EXPECT_EQ(tree()->get_frame("b")->transform(0, 1), 2.0f);
  EXPECT_FALSE(tree()->update_frame("a", "b", cv::Mat(4, 4, CV_64FC2)));

  // Two separate trees are not connected.
  EXPECT_TRUE(tree()->update_frame("w", "x", m1));
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(TreeFile({})), AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), (std::vector<std::string>{"a", "w", "b", "d", "x"}));
  cv::Mat_<float> out = cv::Mat_<float>::zeros(4, 4);
  orvanta::testing::LogCapture capture;
  EXPECT_FALSE(tree()->get_transform("b", "x", out));
  EXPECT_TRUE(capture.Contains("[TFTree] frames b and x are not connected"));
  EXPECT_EQ(cv::countNonZero(out), 0);
  ASSERT_TRUE(tree()->get_transform("b", "d", out));
  ExpectNear(out, cv::Mat_<float>(m1.inv() * tree()->get_frame("b")->transform), "b to d");
}

TEST_F(FrameTreeTest, TreeFileInBothElementOrders) {
  const cv::Mat_<float> bw = Pose(0.4f, 1, 2, 0);   // B -> W
  const cv::Mat_<float> lb = Pose(-0.2f, 0, 1, 2);  // L -> B
  // Parent first: one tree W, B, L.
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(
                TreeFile({{"B", "W", MatrixText(bw)}, {"L", "B", MatrixText(lb)}})),
            AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), (std::vector<std::string>{"W", "B", "L"}));
  cv::Mat_<float> out;
  ASSERT_TRUE(tree()->get_transform("L", "W", out));
  ExpectNear(out, cv::Mat_<float>(bw * lb), "L to W");

  // Child first: B becomes a root and stays one; W is not created.
  CoordinateTransformUtility::reset();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(
                TreeFile({{"L", "B", MatrixText(lb)}, {"B", "W", MatrixText(bw)}})),
            AD_STATUS_SUCCESS);
  EXPECT_EQ(tree()->get_frame_list(), (std::vector<std::string>{"B", "L"}));
  orvanta::testing::LogCapture capture;
  EXPECT_FALSE(tree()->get_transform("L", "W", out));
  EXPECT_TRUE(capture.Contains("get dst frame error"));
  ASSERT_TRUE(tree()->get_transform("L", "B", out));
  ExpectNear(out, lb, "L to B");
}

TEST_F(FrameTreeTest, TreeFileRefinesTheConfiguredTree) {
  Write("a/1.json", ExtrinsicFile("lidar_a", "car_center", Pose(0, 1, 1, 1)));
  LoadConfiguration();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);
  const cv::Mat_<float> lifted = Pose(0, 0, 0, 0.5f);
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(
                TreeFile({{"car_center", "vehicle", MatrixText(lifted)},
                          {"car_center", "lidar_a", MatrixText(Pose(0, 9, 9, 9))},
                          {"gnss", "car_center", MatrixText(Pose(0, -1, 0, 0))}})),
            AD_STATUS_SUCCESS);
  cv::Mat_<float> out;
  ASSERT_TRUE(tree()->get_transform("car_center", "vehicle", out));
  ExpectNear(out, lifted, "car_center replaced");
  ASSERT_TRUE(tree()->get_transform("gnss", "vehicle", out));
  ExpectNear(out, cv::Mat_<float>(lifted * Pose(0, -1, 0, 0)), "gnss attached");
  EXPECT_EQ(tree()->get_frame("car_center")->parent->name, "vehicle");
}

TEST_F(FrameTreeTest, TreeFileFailures) {
  const std::string identity = MatrixText(cv::Mat_<float>::eye(4, 4));
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(CoordinateTransformUtility::init_with_configuration(TreeFile({{"a", "b", identity}}, false)),
            AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(capture.Contains("version"));
  EXPECT_EQ(CoordinateTransformUtility::init_with_configuration(root_ + "/absent.json"), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(
      CoordinateTransformUtility::init_with_configuration(Write(
          "bad.json", R"({"t": {"version": "1", "tf_relationship": [{"frame_id": "a", "parent_frame_id": "b"}]}})")),
      AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(tree()->get_frame("a"), nullptr);
  cv::Mat_<float> out;
  EXPECT_FALSE(tree()->get_transform("a", "a", out));  // still not initialised

  // An empty list initialises without frames.
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(TreeFile({})), AD_STATUS_SUCCESS);
  EXPECT_TRUE(tree()->get_frame_list().empty());

  // A transform that is not 4x4 is stored, and transforms through it fail.
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(
                TreeFile({{"a", "b", Matrix(3, 3, "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]")}})),
            AD_STATUS_SUCCESS);
  capture.Clear();
  EXPECT_FALSE(tree()->get_transform("a", "b", out));
  EXPECT_TRUE(capture.Contains("[TFTree] cannot form the transform from a to b"));
}

TEST_F(FrameTreeTest, PointTransforms) {
  const cv::Mat_<float> m = Pose(static_cast<float>(M_PI / 2), 10, 0, 1);  // lidar -> car_center
  Write("a/1.json", ExtrinsicFile("lidar_a", "car_center", m));
  LoadConfiguration();
  cv::Point3f result(-1, -1, -1);
  EXPECT_FALSE(tree()->get_transformed_positon("lidar_a", "car_center", {1, 0, 0}, result));
  EXPECT_EQ(result, cv::Point3f(-1, -1, -1));
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), AD_STATUS_SUCCESS);

  // Identity: car_center into vehicle changes nothing, in all three forms.
  const std::vector<cv::Point3f> points = {{1.5f, -2.0f, 0.25f}, {0, 0, 0}, {100, 200, -300}};
  std::vector<cv::Point3f> moved;
  ASSERT_TRUE(tree()->get_transformed_positons("car_center", "vehicle", points, moved));
  EXPECT_EQ(moved, points);
  ASSERT_TRUE(tree()->get_transformed_positon("car_center", "vehicle", points[0], result));
  EXPECT_EQ(result, points[0]);

  // (1, 0, 0) in the lidar frame, turned a quarter and lifted: (10, 1, 1).
  ASSERT_TRUE(tree()->get_transformed_positon("lidar_a", "car_center", {1, 0, 0}, result));
  EXPECT_NEAR(result.x, 10.0f, 1e-5);
  EXPECT_NEAR(result.y, 1.0f, 1e-5);
  EXPECT_NEAR(result.z, 1.0f, 1e-5);
  ASSERT_TRUE(tree()->get_transformed_positon("lidar_a", "lidar_a", {3, 4, 5}, result));
  EXPECT_NEAR(cv::norm(result - cv::Point3f(3, 4, 5)), 0.0, 1e-5);

  ASSERT_TRUE(tree()->get_transformed_positons("lidar_a", "car_center", {}, moved));
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(tree()->get_transformed_positons("nowhere", "car_center", points, moved));
  EXPECT_EQ(moved, std::vector<cv::Point3f>(3, cv::Point3f(0, 0, 0)));

  for (int n : {1, 4}) {
    cv::Mat input(3, n, CV_32FC1);
    for (int j = 0; j < n; ++j) {
      input.at<float>(0, j) = static_cast<float>(j);
      input.at<float>(1, j) = 1.0f;
      input.at<float>(2, j) = -1.0f;
    }
    cv::Mat output;
    ASSERT_TRUE(tree()->get_transformed_positons("lidar_a", "car_center", input, output)) << n;
    ASSERT_EQ(output.size(), cv::Size(n, 3));
    ASSERT_EQ(output.type(), CV_32FC1);
    for (int j = 0; j < n; ++j) {
      cv::Point3f single;
      tree()->get_transformed_positon("lidar_a", "car_center", {static_cast<float>(j), 1, -1}, single);
      EXPECT_NEAR(output.at<float>(0, j), single.x, 1e-5);
      EXPECT_NEAR(output.at<float>(1, j), single.y, 1e-5);
      EXPECT_NEAR(output.at<float>(2, j), single.z, 1e-5);
    }
  }
  cv::Mat untouched = cv::Mat::ones(1, 1, CV_32FC1);
  EXPECT_FALSE(tree()->get_transformed_positons("lidar_a", "car_center", cv::Mat::ones(2, 3, CV_32FC1), untouched));
  EXPECT_FALSE(tree()->get_transformed_positons("lidar_a", "car_center", cv::Mat::ones(3, 3, CV_64FC1), untouched));
  EXPECT_FALSE(tree()->get_transformed_positons("nowhere", "car_center", cv::Mat::ones(3, 3, CV_32FC1), untouched));
  EXPECT_EQ(untouched.size(), cv::Size(1, 1));
}

TEST(PlaneHelpersTest, ExactCases) {
  const cv::Point2f turned = rotate({1, 0}, static_cast<float>(M_PI / 2), {2, 0});
  EXPECT_NEAR(turned.x, 1.0f, 1e-6);
  EXPECT_NEAR(turned.y, 1.0f, 1e-6);
  EXPECT_EQ(rotate({5, 5}, 0.0f, {2, 3}), cv::Point2f(2, 3));

  EXPECT_EQ(utm2car({3, -4}, 0.7f, 0.7f), cv::Point2f(3, -4));
  const cv::Point2f car = utm2car({1, 0}, 0.25f, 0.25f + static_cast<float>(M_PI));
  EXPECT_NEAR(car.x, -1.0f, 1e-6);
  EXPECT_NEAR(car.y, 0.0f, 1e-6);

  float gx = 0, gy = 0;
  warp_r2a(1, 0, 10, 20, static_cast<float>(M_PI / 2), &gx, &gy);
  EXPECT_NEAR(gx, 10.0f, 1e-5);
  EXPECT_NEAR(gy, 21.0f, 1e-5);
  float lx = 0, ly = 0;
  warp_a2r(gx, gy, 10, 20, static_cast<float>(M_PI / 2), &lx, &ly);
  EXPECT_NEAR(lx, 1.0f, 1e-5);
  EXPECT_NEAR(ly, 0.0f, 1e-5);
  for (const float angle : {-2.5f, 0.0f, 0.3f, 3.0f}) {
    warp_r2a(3.5f, -1.25f, -7, 2, angle, &gx, &gy);
    warp_a2r(gx, gy, -7, 2, angle, &lx, &ly);
    EXPECT_NEAR(lx, 3.5f, 1e-5) << angle;
    EXPECT_NEAR(ly, -1.25f, 1e-5) << angle;
  }

  const cv::Mat R = cv::Mat::eye(2, 2, CV_32FC1);
  const cv::Mat T = (cv::Mat_<float>(2, 1) << 1, 2);
  EXPECT_EQ(TransformPointCoordbyRTMatrix(R, T, {3, 4}), cv::Point2f(4, 6));
  const cv::Mat quarter = (cv::Mat_<float>(2, 2) << 0, -1, 1, 0);
  EXPECT_EQ(TransformPointCoordbyRTMatrix(quarter, T, {3, 4}), cv::Point2f(-3, 5));

  orvanta::testing::LogCapture capture;
  const cv::Point2f refused = TransformPointCoordbyRTMatrix(cv::Mat::eye(2, 2, CV_64FC1), T, {3, 4});
  EXPECT_TRUE(std::isnan(refused.x) && std::isnan(refused.y));
  EXPECT_TRUE(std::isnan(TransformPointCoordbyRTMatrix(R, cv::Mat::zeros(1, 2, CV_32FC1), {3, 4}).x));
  EXPECT_EQ(capture.Count(), 2u);
}

}  // namespace
}  // namespace utils
}  // namespace common
}  // namespace orvanta
