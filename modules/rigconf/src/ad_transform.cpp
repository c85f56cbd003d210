/*
 * Keeps a forest of named coordinate frames, each child holding the matrix that takes its
 * coordinates into its parent's, and moves matrices and points between frames of one tree. Both
 * init_with_configuration overloads fill the forest through update_frame, one from the sensor
 * manager's pairwise extrinsics and one from a JSON file. Only then is initialized set, and until
 * that the transform queries return false. get_transform walks from both frames up to their roots,
 * joins the two chains and caches the product; the point functions build on it. The plane helpers
 * at the end share none of this state.
 */
#include "rigconf/ad_transform.h"

// Before anything else that includes rapidjson.
#include "serialization/tf_tree.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "groundwork/log.h"
#include "groundwork/status.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace common {
namespace utils {

// Roots only, as plain pointers into frame_storage_; other frames are reached through children.
std::vector<Frame*> CoordinateTransformUtility::frame_trees_;
// Owns the frames. Each sits behind its own unique_ptr, so the Frame pointers in parent, children
// and frame_trees_ stay valid when this vector grows.
std::vector<std::unique_ptr<Frame>> CoordinateTransformUtility::frame_storage_;
// Finished results of get_transform, keyed "src,dst". One entry serves one direction.
std::map<std::string, cv::Mat_<float>> CoordinateTransformUtility::cached_frame_data_;
bool CoordinateTransformUtility::initialized = false;

namespace {

/// The matrix as a separately owned single-channel float matrix: float
/// channels are laid side by side, other single-channel types are converted.
bool ToSingleChannelFloat(const cv::Mat& m, cv::Mat_<float>* out) {
  try {
    cv::Mat converted;
    if (m.depth() == CV_32F) {
      // reshape(1) only gives a new header over the same data, so a 4x1 matrix of four-channel
      // floats reads as 4x4; clone() then cuts the tie to the caller's buffer.
      converted = m.reshape(1).clone();
    } else if (m.channels() == 1) {
      // The depth is not float in this branch, so the conversion has to write a new buffer and the
      // result shares nothing with m.
      m.convertTo(converted, CV_32F, 1.0, 0.0);
    } else {
      return false;
    }
    *out = converted;
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

/// LU inverse of a square, non-singular matrix.
bool Invert(const cv::Mat& m, cv::Mat* inverse) {
  // cv::invert raises an error for a non-square matrix under DECOMP_LU; testing the shape first
  // makes that an ordinary false.
  if (m.empty() || m.dims != 2 || m.rows != m.cols || m.channels() != 1) return false;
  try {
    // With DECOMP_LU, cv::invert returns 0 for a singular matrix, and the inverse is then of no
    // use to the caller.
    return cv::invert(m, *inverse, cv::DECOMP_LU) != 0.0;
  } catch (const cv::Exception&) {
    return false;
  }
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

CoordinateTransformUtility* CoordinateTransformUtility::get_shared_instance() {
  static CoordinateTransformUtility instance;
  return &instance;
}

// --------------------------------------------------------------------------
// Frames

Frame* CoordinateTransformUtility::find_frame(const std::string& name) {
  // Breadth first over all trees at once, starting from the roots. Names are unique in the forest,
  // so the first match is the only one; null means the name is unknown.
  std::deque<Frame*> queue(frame_trees_.begin(), frame_trees_.end());
  while (!queue.empty()) {
    Frame* frame = queue.front();
    queue.pop_front();
    if (frame->name == name) return frame;
    queue.insert(queue.end(), frame->children.begin(), frame->children.end());
  }
  return nullptr;
}

Frame* CoordinateTransformUtility::get_frame(const std::string& name) { return find_frame(name); }

// Leaves out untouched when the name is unknown.
bool CoordinateTransformUtility::get_frame(const std::string& name, Frame*& out) {
  Frame* frame = find_frame(name);
  if (frame == nullptr) return false;
  out = frame;
  return true;
}

// Adds child under parent or replaces its transform, where m takes child coordinates into parent
// coordinates. A name that already stands as a root cannot be given a parent later: after
// update_frame("b", "c", m), b is a root and update_frame("a", "b", m) returns false.
bool CoordinateTransformUtility::update_frame(const std::string& parent, const std::string& child, const cv::Mat& m) {
  if (parent == child) return false;  // names stay unique, no frame is its own parent
  cv::Mat_<float> transform;
  // Converted before any frame is created, so a refused matrix leaves the forest as it was.
  if (!ToSingleChannelFloat(m, &transform)) return false;

  Frame* child_frame = find_frame(child);
  Frame* parent_frame = find_frame(parent);
  if (child_frame != nullptr) {
    // A frame keeps the parent it has: its transform is only replaced by one
    // into that same parent.
    if (child_frame->parent == nullptr || child_frame->parent != parent_frame) return false;
  } else {
    // An unknown parent becomes the root of a new tree. Its own transform is not filled in, and
    // the walks in get_transform stop before reading it.
    if (parent_frame == nullptr) {
      frame_storage_.push_back(std::make_unique<Frame>());
      parent_frame = frame_storage_.back().get();
      parent_frame->name = parent;
      frame_trees_.push_back(parent_frame);
    }
    frame_storage_.push_back(std::make_unique<Frame>());
    child_frame = frame_storage_.back().get();
    child_frame->name = child;
    child_frame->parent = parent_frame;
    parent_frame->children.push_back(child_frame);
  }
  child_frame->transform = transform;
  // Cached transforms may run through this frame.
  cached_frame_data_.clear();
  return true;
}

// Lists the roots first, then the other frames level by level. Empty until an init has finished,
// even if update_frame has already added frames.
std::vector<std::string> CoordinateTransformUtility::get_frame_list() const {
  std::vector<std::string> names;
  if (!initialized) return names;
  std::deque<Frame*> queue;
  for (Frame* root : frame_trees_) {
    names.push_back(root->name);
    queue.push_back(root);
  }
  while (!queue.empty()) {
    Frame* frame = queue.front();
    queue.pop_front();
    for (Frame* child : frame->children) {
      names.push_back(child->name);
      queue.push_back(child);
    }
  }
  return names;
}

// Frees every frame, so pointers obtained from get_frame must not be used after this call.
void CoordinateTransformUtility::reset() {
  frame_trees_.clear();
  frame_storage_.clear();
  cached_frame_data_.clear();
  initialized = false;
}

// --------------------------------------------------------------------------
// Building the tree

int CoordinateTransformUtility::init_with_configuration() {
  // The sensor manager has to be loaded before this call. With no extrinsic pairs at all the
  // result is still a success, with just "vehicle" and "car_center" in the tree.
  auto* manager = sensorconfig::SensorConfigManager::GetInstance();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (manager->GetRelationshipPair(&pairs) != AD_STATUS_SUCCESS) return AD_STATUS_TF_TREE_INIT_ERROR;

  CoordinateTransformUtility* tree = get_shared_instance();
  // The identity makes "car_center" coincide with "vehicle"; the sensors are hung below
  // "car_center".
  tree->update_frame("vehicle", "car_center", cv::Mat_<float>::eye(4, 4));
  std::vector<std::string> attached{"car_center"};
  std::vector<std::string> stack{"car_center"};

  // Depth first from "car_center": every pair that names the current frame
  // hangs its other sensor under it, so each extrinsic is used once and in
  // whichever direction it was written.
  while (!stack.empty()) {
    const std::string current = stack.back();
    stack.pop_back();
    std::size_t i = 0;
    while (i < pairs.size()) {
      const auto [first, second] = pairs[i];
      cv::Mat m;
      if (manager->GetExternalCalibConfig(first, second, &m) != AD_STATUS_SUCCESS) return AD_STATUS_TF_TREE_INIT_ERROR;
      std::string attach;
      if (current == first) {
        attach = second;
      } else if (current == second) {
        attach = first;
      } else {
        // This pair does not touch the current frame. It stays in the list for the frame that will
        // reach it.
        ++i;
        continue;
      }
      // Both ends of the pair are already placed, so the pairs form a loop. With (lidar,
      // car_center), (cam, car_center) and (cam, lidar), the first two place both sensors; cam is
      // then popped first, and its remaining pair names lidar again.
      if (Contains(attached, attach)) {
        ORV_ERROR("TFTree") << "two parents point to one child";
        return AD_STATUS_TF_TREE_INIT_ERROR;
      }
      if (current == first) {
        // m takes first into second; the child second needs the inverse.
        cv::Mat inverse;
        if (!Invert(m, &inverse)) {
          ORV_ERROR("TFTree") << "cannot invert the extrinsic matrix of " << first << " to " << second;
          return AD_STATUS_TF_TREE_INIT_ERROR;
        }
        tree->update_frame(first, second, inverse);
      } else {
        tree->update_frame(second, first, m);
      }
      stack.push_back(attach);
      attached.push_back(attach);
      // i stays where it is, because erasing moves the next pair into this index. Erasing also
      // keeps the pair from being met again from its other end, where it would look like a loop.
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  // Reached only when the whole walk succeeded; the error returns above leave the flag as it was.
  // Pairs with no link to "car_center" are still in the list here and get no frame.
  initialized = true;
  return AD_STATUS_SUCCESS;
}

int CoordinateTransformUtility::init_with_configuration(const std::string& path) {
  StructTFTree tree_file;
  if (CerealMethod<StructTFTree>::LoadJSON(path, &tree_file) != AD_STATUS_SUCCESS) return AD_STATUS_INVALID_ARGUMENTS;
  CoordinateTransformUtility* tree = get_shared_instance();
  // Pairs are applied in file order on top of what the forest already holds, so a frame's own pair
  // has to come before the pairs that hang others under it.
  for (const auto& pair : tree_file.tf_relationship) {
    tree->update_frame(pair.parent_frame_id, pair.frame_id, pair.transform);
  }
  initialized = true;
  return AD_STATUS_SUCCESS;
}

// --------------------------------------------------------------------------
// Transforms

bool CoordinateTransformUtility::get_transform(const std::string& src, const std::string& dst, cv::Mat_<float>& out) {
  if (!initialized) return false;
  const std::string key = src + "," + dst;
  const auto cached = cached_frame_data_.find(key);
  if (cached != cached_frame_data_.end()) {
    // A clone, so that a caller writing into its result does not alter the cached matrix.
    out = cached->second.clone();
    return true;
  }
  Frame* src_frame = find_frame(src);
  if (src_frame == nullptr) {
    ORV_ERROR("TFTree") << "get src frame error";
    return false;
  }
  Frame* dst_frame = find_frame(dst);
  if (dst_frame == nullptr) {
    ORV_ERROR("TFTree") << "get dst frame error";
    return false;
  }
  try {
    // Each chain takes its frame's coordinates into its root's.
    cv::Mat_<float> to_root_a = cv::Mat_<float>::eye(4, 4);
    Frame* root_a = src_frame;
    // Each parent step multiplies from the left because it is applied after the steps below it.
    // For cam under lidar under car_center the product grows as T_cam, then T_lidar * T_cam.
    for (; root_a->parent != nullptr; root_a = root_a->parent) to_root_a = root_a->transform * to_root_a;
    cv::Mat_<float> to_root_b = cv::Mat_<float>::eye(4, 4);
    Frame* root_b = dst_frame;
    for (; root_b->parent != nullptr; root_b = root_b->parent) to_root_b = root_b->transform * to_root_b;
    // Different roots mean that no chain of transforms joins the two frames.
    if (root_a != root_b) {
      ORV_ERROR("TFTree") << "frames " << src << " and " << dst << " are not connected";
      return false;
    }
    cv::Mat from_root_b;
    if (!Invert(to_root_b, &from_root_b)) {
      ORV_ERROR("TFTree") << "cannot invert the transform of frame " << dst;
      return false;
    }
    // Up from src to the shared root, then down into dst. If src is shifted by 2 along x in the
    // root and dst by 0.5, the origin of src goes to 2 in the root and to 2 - 0.5 = 1.5 in dst.
    cv::Mat_<float> result = cv::Mat_<float>(from_root_b) * to_root_a;
    cached_frame_data_[key] = result;
    out = result.clone();
    return true;
  } catch (const cv::Exception& e) {
    // update_frame does not check sizes, so a transform that does not fit the chain shows up here
    // as a failed multiplication.
    ORV_ERROR("TFTree") << "cannot form the transform from " << src << " to " << dst << ": " << e.what();
    return false;
  }
}

bool CoordinateTransformUtility::get_transformed_positon(const std::string& src, const std::string& dst,
                                                         const cv::Point3_<float>& point,
                                                         cv::Point3_<float>& result) {
  if (!initialized) return false;
  cv::Mat_<float> m;
  if (!get_transform(src, dst, m)) return false;
  // The fourth coordinate of 1 lets the translation column of m take effect. The fourth coordinate
  // of the product is dropped without dividing by it.
  const cv::Mat_<float> column = (cv::Mat_<float>(4, 1) << point.x, point.y, point.z, 1.0f);
  const cv::Mat_<float> moved = m * column;
  result = cv::Point3_<float>(moved(0), moved(1), moved(2));
  return true;
}

bool CoordinateTransformUtility::get_transformed_positons(const std::string& src, const std::string& dst,
                                                          const std::vector<cv::Point3_<float>>& points,
                                                          std::vector<cv::Point3_<float>>& results) {
  if (!initialized) return false;
  // Sized and zeroed before the lookup, so an unknown frame leaves one zero point per input.
  // points must be a different vector, since it is read only afterwards.
  results.assign(points.size(), cv::Point3_<float>(0.0f, 0.0f, 0.0f));
  cv::Mat_<float> m;
  if (!get_transform(src, dst, m)) return false;
  cv::Mat_<float> column(4, 1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    column(0) = points[i].x;
    column(1) = points[i].y;
    column(2) = points[i].z;
    column(3) = 1.0f;
    const cv::Mat_<float> moved = m * column;
    results[i] = cv::Point3_<float>(moved(0), moved(1), moved(2));
  }
  return true;
}

bool CoordinateTransformUtility::get_transformed_positons(const std::string& src, const std::string& dst,
                                                          const cv::Mat& points, cv::Mat& results) {
  if (!initialized) return false;
  if (points.dims != 2 || points.rows != 3 || points.cols < 1 || points.type() != CV_32FC1) {
    ORV_ERROR("TFTree") << "points must be a 3 x N single-precision matrix";
    return false;
  }
  cv::Mat_<float> m;
  if (!get_transform(src, dst, m)) return false;
  cv::Mat homogeneous;
  // Adds a row of ones, so that one multiplication moves all N columns: 3x5 points become 4x5
  // here, and the first three rows of the product are the result.
  cv::vconcat(points, cv::Mat::ones(1, points.cols, CV_32FC1), homogeneous);
  const cv::Mat moved = m * homogeneous;
  results = moved.rowRange(0, 3).clone();
  return true;
}

// --------------------------------------------------------------------------
// Plane helpers

void warp_r2a(float x, float y, float origin_x, float origin_y, float angle, float* out_x, float* out_y) {
  // Rotates by angle in radians, then adds the origin. With origin (10, 5) and a quarter turn, (1,
  // 0) becomes (0, 1) and then (10, 6).
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  *out_x = c * x - s * y + origin_x;
  *out_y = s * x + c * y + origin_y;
}

// Undoes warp_r2a for the same origin and angle: the origin is taken off first, then the rotation
// is reversed. (10, 6) with origin (10, 5) and a quarter turn gives back (1, 0).
void warp_a2r(float x, float y, float origin_x, float origin_y, float angle, float* out_x, float* out_y) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  const float dx = x - origin_x;
  const float dy = y - origin_y;
  *out_x = c * dx + s * dy;
  *out_y = c * dy - s * dx;
}

// Turns point about center from the x axis toward the y axis, angle in radians. A quarter turn of
// (2, 1) about (1, 1) gives (1, 2).
cv::Point_<float> rotate(const cv::Point_<float>& center, const float& angle, cv::Point_<float> point) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  const float dx = point.x - center.x;
  const float dy = point.y - center.y;
  return cv::Point_<float>(center.x + c * dx - s * dy, center.y + s * dx + c * dy);
}

cv::Point_<float> utm2car(const cv::Point_<float>& point, const float& first_angle, const float& second_angle) {
  return rotate(cv::Point_<float>(0.0f, 0.0f), second_angle - first_angle, point);
}

cv::Point_<float> TransformPointCoordbyRTMatrix(const cv::Mat& R, const cv::Mat& T, cv::Point_<float> point) {
  const bool r_ok = R.dims == 2 && R.rows == 2 && R.cols == 2 && R.type() == CV_32FC1;
  const bool t_ok = T.dims == 2 && T.rows == 2 && T.cols == 1 && T.type() == CV_32FC1;
  if (!r_ok || !t_ok) {
    ORV_ERROR("TransformPointCoordbyRTMatrix") << "R must be 2x2 and T 2x1, both CV_32FC1";
    // The return type has no room for a status, so wrong shapes are answered with NaN. Callers
    // have to test with std::isnan, as NaN compares unequal even to itself.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return cv::Point_<float>(nan, nan);
  }
  const cv::Mat_<float> column = (cv::Mat_<float>(2, 1) << point.x, point.y);
  const cv::Mat_<float> moved = R * column + T;
  return cv::Point_<float>(moved(0), moved(1));
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
