// Box KD-tree over map elements in the east/north plane.
//
// Each node splits its box at the middle of its longer side; objects whose box
// lies wholly on one side go to that child, objects that straddle the split
// stay with the node, kept twice: ascending by lower bound and descending by
// upper bound on the split axis, so a scan stops at the first object that
// cannot reach the query. Answers are measured by the element's own shape
// distance (0 inside a polygon); boxes only steer the search.
//
// T supplies `GetPoly2d()` returning a shape with min_x/max_x/min_y/max_y and
// `DistanceTo(Vec2d)`. A tree is built once and is read-only afterwards, so
// any number of threads may query it at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "roadnet/math_util.h"

namespace orvanta {
namespace hdm {

struct BoxKDTreeParams {
  int max_depth = -1;                 // a node at this depth or deeper is a leaf; < 0: no limit
  int max_leaf_size = -1;             // at most max(this, 1) objects make a leaf
  double max_leaf_dimension = -1.0;   // a box at most this wide and high is a leaf; < 0: off
};

template <class T>
class BoxKDTree2dNode {
 public:
  using ObjectPtr = std::shared_ptr<const T>;
  using ObjectList = std::vector<ObjectPtr>;

  enum SplitAxis : int { SPLIT_X = 1, SPLIT_Y = 2 };

  BoxKDTree2dNode(const ObjectList& objects, const BoxKDTreeParams& params, int depth) : depth_(depth) {
    for (const auto& object : objects) {
      const auto& shape = object->GetPoly2d();
      min_x_ = std::fmin(min_x_, shape.min_x());
      max_x_ = std::fmax(max_x_, shape.max_x());
      min_y_ = std::fmin(min_y_, shape.min_y());
      max_y_ = std::fmax(max_y_, shape.max_y());
    }
    center_x_ = (min_x_ + max_x_) * 0.5;
    center_y_ = (min_y_ + max_y_) * 0.5;
    const double big = std::numeric_limits<double>::max();
    const bool infinite_box = std::fabs(max_x_) > big || std::fabs(max_y_) > big || std::fabs(min_x_) > big ||
                              std::fabs(min_y_) > big;
    if (infinite_box) std::perror("the provided object box size is infinity\n");

    const double width = max_x_ - min_x_;
    const double height = max_y_ - min_y_;
    if (width >= height) {
      split_axis_ = SPLIT_X;
      split_value_ = (min_x_ + max_x_) * 0.5;
    } else {
      split_axis_ = SPLIT_Y;
      split_value_ = (min_y_ + max_y_) * 0.5;
    }

    const auto n = static_cast<long long>(objects.size());
    // A box that is not finite cannot be halved: such a node stays a leaf so
    // the build always ends.
    const bool leaf = infinite_box || !(width == width && height == height) ||
                      (params.max_depth >= 0 && depth_ >= params.max_depth) ||
                      n <= std::max(params.max_leaf_size, 1) ||
                      (params.max_leaf_dimension >= 0.0 && std::max(width, height) <= params.max_leaf_dimension);
    if (leaf) {
      InitObjects(objects);
      return;
    }

    ObjectList low;
    ObjectList high;
    ObjectList own;
    for (const auto& object : objects) {
      if (UpperBound(*object) <= split_value_) {
        low.push_back(object);
      } else if (LowerBound(*object) >= split_value_) {
        high.push_back(object);
      } else {
        own.push_back(object);
      }
    }
    // A split that separates nothing (its value rounded onto a bound, or the
    // midpoint of two huge bounds overflowed) would repeat in the child for
    // ever: this node stays a leaf instead.
    if (low.size() == objects.size() || high.size() == objects.size()) {
      InitObjects(objects);
      return;
    }
    InitObjects(own);
    if (!low.empty()) low_child_ = std::make_unique<BoxKDTree2dNode>(low, params, depth_ + 1);
    if (!high.empty()) high_child_ = std::make_unique<BoxKDTree2dNode>(high, params, depth_ + 1);
  }

  ~BoxKDTree2dNode() {
    high_child_.reset();
    low_child_.reset();
  }

  BoxKDTree2dNode(const BoxKDTree2dNode&) = delete;
  BoxKDTree2dNode& operator=(const BoxKDTree2dNode&) = delete;

  /// Appends every object whose shape distance to p is at most `distance`.
  void GetObjectsInternal(const Vec2d& p, double distance, ObjectList* output) const {
    if (BoxDistance(p) > distance) return;
    const double fx = p.x() > center_x_ ? p.x() - min_x_ : p.x() - max_x_;
    const double fy = p.y() > center_y_ ? p.y() - min_y_ : p.y() - max_y_;
    if (distance >= std::hypot(fx, fy)) {
      GetAllObjects(output);
      return;
    }
    const double c = split_axis_ == SPLIT_X ? p.x() : p.y();
    if (c < split_value_) {
      for (int i = 0; i < object_count_; ++i) {
        if (min_bounds_[i] > c + distance) break;
        if (objects_by_min_[i]->GetPoly2d().DistanceTo(p) <= distance) output->push_back(objects_by_min_[i]);
      }
    } else {
      for (int i = 0; i < object_count_; ++i) {
        if (c - distance > max_bounds_[i]) break;
        if (objects_by_max_[i]->GetPoly2d().DistanceTo(p) <= distance) output->push_back(objects_by_max_[i]);
      }
    }
    if (low_child_) low_child_->GetObjectsInternal(p, distance, output);
    if (high_child_) high_child_->GetObjectsInternal(p, distance, output);
  }

  /// Replaces *object and *distance by an object strictly nearer than
  /// *distance, searching the near side first; ends once the best distance is
  /// within the tolerance.
  void GetNearestObjectInternal(const Vec2d& p, ObjectPtr* object, double* distance) const {
    if (BoxDistance(p) >= *distance - kMathEpsilon) return;
    const double c = split_axis_ == SPLIT_X ? p.x() : p.y();
    const bool near_is_low = split_value_ > c;
    const auto& near_child = near_is_low ? low_child_ : high_child_;
    const auto& far_child = near_is_low ? high_child_ : low_child_;
    if (near_child) {
      near_child->GetNearestObjectInternal(p, object, distance);
      if (*distance <= kMathEpsilon) return;
    }
    if (near_is_low) {
      for (int i = 0; i < object_count_; ++i) {
        if (min_bounds_[i] > c && min_bounds_[i] - c > *distance) break;
        Consider(objects_by_min_[i], p, object, distance);
      }
    } else {
      for (int i = 0; i < object_count_; ++i) {
        if (max_bounds_[i] < c && c - max_bounds_[i] > *distance) break;
        Consider(objects_by_max_[i], p, object, distance);
      }
    }
    if (*distance <= kMathEpsilon) return;
    if (far_child) far_child->GetNearestObjectInternal(p, object, distance);
  }

  /// Appends every object of the subtree: own objects, low subtree, high subtree.
  void GetAllObjects(ObjectList* output) const {
    output->insert(output->end(), objects_by_min_.begin(), objects_by_min_.end());
    if (low_child_) low_child_->GetAllObjects(output);
    if (high_child_) high_child_->GetAllObjects(output);
  }

  // Read access to the layout, for tests and diagnostics.
  int depth() const { return depth_; }
  int split_axis() const { return split_axis_; }
  double split_value() const { return split_value_; }
  const ObjectList& objects() const { return objects_by_min_; }
  const BoxKDTree2dNode* low_child() const { return low_child_.get(); }
  const BoxKDTree2dNode* high_child() const { return high_child_.get(); }
  double min_x() const { return min_x_; }
  double max_x() const { return max_x_; }
  double min_y() const { return min_y_; }
  double max_y() const { return max_y_; }

 private:
  void InitObjects(const ObjectList& objects) {
    object_count_ = static_cast<int>(objects.size());
    objects_by_min_ = objects;
    std::sort(objects_by_min_.begin(), objects_by_min_.end(),
              [this](const ObjectPtr& a, const ObjectPtr& b) { return LowerBound(*a) < LowerBound(*b); });
    objects_by_max_ = objects;
    std::sort(objects_by_max_.begin(), objects_by_max_.end(),
              [this](const ObjectPtr& a, const ObjectPtr& b) { return UpperBound(*a) > UpperBound(*b); });
    min_bounds_.clear();
    max_bounds_.clear();
    for (const auto& o : objects_by_min_) min_bounds_.push_back(LowerBound(*o));
    for (const auto& o : objects_by_max_) max_bounds_.push_back(UpperBound(*o));
  }

  double LowerBound(const T& object) const {
    return split_axis_ == SPLIT_X ? object.GetPoly2d().min_x() : object.GetPoly2d().min_y();
  }
  double UpperBound(const T& object) const {
    return split_axis_ == SPLIT_X ? object.GetPoly2d().max_x() : object.GetPoly2d().max_y();
  }

  double BoxDistance(const Vec2d& p) const {
    const double dx = p.x() < min_x_ ? min_x_ - p.x() : (p.x() > max_x_ ? p.x() - max_x_ : 0.0);
    const double dy = p.y() < min_y_ ? min_y_ - p.y() : (p.y() > max_y_ ? p.y() - max_y_ : 0.0);
    return std::hypot(dx, dy);
  }

  static void Consider(const ObjectPtr& candidate, const Vec2d& p, ObjectPtr* object, double* distance) {
    const double d = candidate->GetPoly2d().DistanceTo(p);
    if (d < *distance) {
      *distance = d;
      *object = candidate;
    }
  }

  int object_count_ = 0;
  ObjectList objects_by_min_;
  ObjectList objects_by_max_;
  std::vector<double> min_bounds_;
  std::vector<double> max_bounds_;
  int depth_ = 0;
  double min_x_ = std::numeric_limits<double>::infinity();
  double max_x_ = -std::numeric_limits<double>::infinity();
  double min_y_ = std::numeric_limits<double>::infinity();
  double max_y_ = -std::numeric_limits<double>::infinity();
  double center_x_ = 0.0;
  double center_y_ = 0.0;
  int split_axis_ = SPLIT_X;
  double split_value_ = 0.0;
  std::unique_ptr<BoxKDTree2dNode> low_child_;
  std::unique_ptr<BoxKDTree2dNode> high_child_;
};

/// The index of one element kind: the tree (absent when built from no
/// elements) and the elements it was built from. Replaced whole on a rebuild.
template <class T>
struct BoxKDTreeIndex {
  std::unique_ptr<BoxKDTree2dNode<T>> root;
  std::vector<std::shared_ptr<const T>> objects;

  BoxKDTreeIndex() = default;
  BoxKDTreeIndex(std::vector<std::shared_ptr<const T>> list, const BoxKDTreeParams& params)
      : objects(std::move(list)) {
    if (!objects.empty()) root = std::make_unique<BoxKDTree2dNode<T>>(objects, params, 0);
  }
};

}  // namespace hdm
}  // namespace orvanta
