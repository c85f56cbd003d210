// The tree of coordinate frames of the vehicle ("vehicle", its centre
// "car_center" and every sensor), linked child to parent by 4x4 homogeneous
// transforms, and the transforms between any two named frames.
//
//   using orvanta::common::utils::CoordinateTransformUtility;
//   CoordinateTransformUtility::init_with_configuration();   // from the extrinsics
//   cv::Mat_<float> lidar_to_car;
//   CoordinateTransformUtility::get_shared_instance()->get_transform("lidar_top", "car_center", lidar_to_car);
//
// A transform M satisfies p_dst = M x p_src for homogeneous column vectors
// (x, y, z, 1). The tree is process-wide and takes no lock: build it and
// query it from one thread (the nodes do so during start-up).
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/status.h"

namespace orvanta {

/// One frame. `transform` takes this frame's coordinates into the parent's;
/// a root's transform is not used.
struct Frame {
  std::string name;
  Frame* parent = nullptr;
  std::vector<Frame*> children;  // in attachment order
  cv::Mat_<float> transform;
};

namespace common {
namespace utils {

class CoordinateTransformUtility {
 public:
  /// The one utility object on which the queries are called.
  static CoordinateTransformUtility* get_shared_instance();

  /// Builds the tree under "vehicle" -> "car_center" from the extrinsic pairs
  /// of the configuration manager. AD_STATUS_SUCCESS, or
  /// AD_STATUS_TF_TREE_INIT_ERROR when the pairs or a matrix cannot be fetched,
  /// a matrix cannot be inverted, or a frame would get two parents.
  static int init_with_configuration();
  /// Attaches every frame listed in a frame tree file. AD_STATUS_SUCCESS, or
  /// AD_STATUS_INVALID_ARGUMENTS when the file cannot be read (the tree is
  /// then unchanged).
  static int init_with_configuration(const std::string& path);
  /// Discards every frame and cached transform; the tree is uninitialised.
  static void reset();

  /// The transform from frame `src` into frame `dst`. False before an
  /// initialisation, for an unknown frame, for frames of two separate trees
  /// and for transforms that cannot be formed; `out` is then untouched.
  bool get_transform(const std::string& src, const std::string& dst, cv::Mat_<float>& out);

  /// Stores `m` (as single-channel float, copied) as the transform of `child`
  /// under `parent`, creating either frame when it does not exist (a missing
  /// parent becomes a new root). False, with nothing changed, when `child`
  /// already hangs under another frame or is a root, or when `m` cannot be
  /// brought to single-channel float.
  bool update_frame(const std::string& parent, const std::string& child, const cv::Mat& m);

  /// The frame of that name, or null. Valid until reset().
  Frame* get_frame(const std::string& name);
  bool get_frame(const std::string& name, Frame*& out);

  /// Every frame name, breadth first from the roots; empty before an
  /// initialisation.
  std::vector<std::string> get_frame_list() const;

  /// `point` of frame `src` in frame `dst` coordinates.
  bool get_transformed_positon(const std::string& src, const std::string& dst, const cv::Point3_<float>& point,
                               cv::Point3_<float>& result);
  /// Each point in `dst` coordinates. When the frames are known, `results`
  /// has one entry per point; when they are not, as many zero points.
  bool get_transformed_positons(const std::string& src, const std::string& dst,
                                const std::vector<cv::Point3_<float>>& points,
                                std::vector<cv::Point3_<float>>& results);
  /// `points`: 3 x N single-precision matrix, one point per column; `results`
  /// becomes 3 x N likewise.
  bool get_transformed_positons(const std::string& src, const std::string& dst, const cv::Mat& points,
                                cv::Mat& results);

 private:
  static Frame* find_frame(const std::string& name);

  static std::vector<Frame*> frame_trees_;  // roots, in creation order
  static std::vector<std::unique_ptr<Frame>> frame_storage_;  // owns every frame
  static std::map<std::string, cv::Mat_<float>> cached_frame_data_;  // "src,dst" -> transform
  static bool initialized;
};

// Plane helpers, single precision, angles in radians.

/// Local (relative) to global: rotate (x, y) by `angle`, then add the origin.
void warp_r2a(float x, float y, float origin_x, float origin_y, float angle, float* out_x, float* out_y);
/// Global to local, the inverse of warp_r2a.
void warp_a2r(float x, float y, float origin_x, float origin_y, float angle, float* out_x, float* out_y);
/// `point` turned by `angle` about `center` (counter-clockwise for a positive
/// angle, x right and y up).
cv::Point_<float> rotate(const cv::Point_<float>& center, const float& angle, cv::Point_<float> point);
/// `point` turned about the origin by `second_angle` - `first_angle`.
cv::Point_<float> utm2car(const cv::Point_<float>& point, const float& first_angle, const float& second_angle);
/// R x (x, y) + T for a 2x2 R and a 2x1 T of type CV_32FC1. Other matrices
/// are refused with an ERROR line and a point of NaNs.
cv::Point_<float> TransformPointCoordbyRTMatrix(const cv::Mat& R, const cv::Mat& T, cv::Point_<float> point);

}  // namespace utils
}  // namespace common
}  // namespace orvanta
