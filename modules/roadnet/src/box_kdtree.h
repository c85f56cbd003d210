// Box KD-tree over map elements in the east/north plane.
//
// Each node splits its box at the middle of its longer side; objects whose box
// lies wholly on one side go to that child, objects that straddle the split
// stay with the node, kept twice: ascending by lower bound and descending by
// upper bound on the split axis, so a scan stops at the first object that
// cannot reach the query. Answers are measured by the element's own shape
// distance (0 inside a polygon); boxes only steer the search.
//
// Layout: the whole tree lives in flat arrays owned by the root. Objects are
// referred to by their position in the list the root was built from (a dense
// index), nodes by their position in pre-order, and the per-node object lists
// are slices of two shared arrays (with their bounds beside them). Because the
// slices are laid out in pre-order, the objects of a subtree form one
// contiguous run, so taking a whole subtree is a single copy loop. The build
// partitions one index array in place and allocates nothing per node; queries
// allocate nothing but their output. Callers that keep side tables by object
// position (the stores' lane lists per section) use the index-based queries.
//
// T supplies `GetPoly2d()` returning a shape with min_x/max_x/min_y/max_y and
// `DistanceTo(Vec2d)`. A tree is built once and is read-only afterwards, so
// any number of threads may query it at once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>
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
  /// "No object" for the index-based nearest search.
  static constexpr std::uint32_t kNoObject = std::numeric_limits<std::uint32_t>::max();

  enum SplitAxis : int { SPLIT_X = 1, SPLIT_Y = 2 };

  /// Builds the whole tree over `objects`; `depth` is the depth of this root.
  BoxKDTree2dNode(const ObjectList& objects, const BoxKDTreeParams& params, int depth)
      : owned_(std::make_unique<Tree>()), tree_(owned_.get()), node_(0) {
    Build(owned_.get(), objects, params, depth);
  }

  BoxKDTree2dNode(BoxKDTree2dNode&&) noexcept = default;
  BoxKDTree2dNode& operator=(BoxKDTree2dNode&&) noexcept = default;
  BoxKDTree2dNode(const BoxKDTree2dNode&) = delete;
  BoxKDTree2dNode& operator=(const BoxKDTree2dNode&) = delete;
  ~BoxKDTree2dNode() = default;

  /// Appends every object whose shape distance to p is at most `distance`.
  void GetObjectsInternal(const Vec2d& p, double distance, ObjectList* output) const {
    const ObjectList& all = tree_->objects;
    ForEachObjectInRange(p, distance, [&](std::uint32_t i) { output->push_back(all[i]); });
  }

  /// Calls visit(i) for every object whose shape distance to p is at most
  /// `distance`, i being its position in the list the root was built from;
  /// same objects in the same order as GetObjectsInternal.
  template <class Visit>
  void ForEachObjectInRange(const Vec2d& p, double distance, Visit&& visit) const {
    Range(node_, p, distance, visit);
  }

  /// Replaces *object and *distance by an object strictly nearer than
  /// *distance, searching the near side first; ends once the best distance is
  /// within the tolerance.
  void GetNearestObjectInternal(const Vec2d& p, ObjectPtr* object, double* distance) const {
    std::uint32_t index = kNoObject;
    Nearest(node_, p, &index, distance);
    if (index != kNoObject) *object = tree_->objects[index];
  }

  /// GetNearestObjectInternal by position: *index (kNoObject or an earlier
  /// find) and *distance are replaced only by a strictly nearer object.
  void GetNearestIndex(const Vec2d& p, std::uint32_t* index, double* distance) const {
    Nearest(node_, p, index, distance);
  }

  /// Appends every object of the subtree: own objects, low subtree, high subtree.
  void GetAllObjects(ObjectList* output) const {
    const Node& n = tree_->nodes[node_];
    const ObjectList& all = tree_->objects;
    output->reserve(output->size() + (n.subtree_end - n.own_begin));
    for (std::uint32_t i = n.own_begin; i < n.subtree_end; ++i) output->push_back(all[tree_->by_min[i]]);
  }

  /// The object list the root was built from; the index-based queries give
  /// positions in it.
  const ObjectList& all_objects() const { return tree_->objects; }

  // Read access to the layout, for tests and diagnostics.
  int depth() const { return tree_->nodes[node_].depth; }
  int split_axis() const { return tree_->nodes[node_].split_axis; }
  double split_value() const { return tree_->nodes[node_].split_value; }
  /// This node's own objects, ascending by lower bound.
  ObjectList objects() const {
    const Node& n = tree_->nodes[node_];
    ObjectList out;
    for (std::uint32_t i = n.own_begin; i < n.own_begin + n.own_count; ++i) {
      out.push_back(tree_->objects[tree_->by_min[i]]);
    }
    return out;
  }
  const BoxKDTree2dNode* low_child() const { return View(tree_->nodes[node_].low); }
  const BoxKDTree2dNode* high_child() const { return View(tree_->nodes[node_].high); }
  double min_x() const { return tree_->nodes[node_].min_x; }
  double max_x() const { return tree_->nodes[node_].max_x; }
  double min_y() const { return tree_->nodes[node_].min_y; }
  double max_y() const { return tree_->nodes[node_].max_y; }

 private:
  static constexpr std::int32_t kNoChild = -1;

  struct Box {
    double min_x, max_x, min_y, max_y;
  };

  struct Node {
    double min_x = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    double center_x = 0.0;
    double center_y = 0.0;
    double split_value = 0.0;
    int split_axis = SPLIT_X;
    int depth = 0;
    // Own objects: [own_begin, own_begin + own_count) of by_min/min_bounds and
    // of by_max/max_bounds; the subtree's objects: [own_begin, subtree_end) of
    // by_min.
    std::uint32_t own_begin = 0;
    std::uint32_t own_count = 0;
    std::uint32_t subtree_end = 0;
    std::int32_t low = kNoChild;
    std::int32_t high = kNoChild;
  };

  struct Tree {
    ObjectList objects;               // as given to the root
    std::vector<const T*> raw;        // objects[i].get()
    std::vector<Node> nodes;          // pre-order; nodes[0] is the root
    std::vector<std::uint32_t> by_min;  // object positions, ascending lower bound per node
    std::vector<double> min_bounds;
    std::vector<std::uint32_t> by_max;  // object positions, descending upper bound per node
    std::vector<double> max_bounds;
    std::vector<BoxKDTree2dNode> views;  // views[k - 1] stands for nodes[k], k >= 1
  };

  /// State of one build, dropped when it ends.
  struct Builder {
    Tree* tree;
    const BoxKDTreeParams& params;
    std::vector<Box> boxes;
    std::vector<std::uint32_t> order;    // partitioned in place, node by node
    std::vector<std::uint32_t> scratch;  // the partition's second buffer
    std::vector<std::pair<double, std::uint32_t>> keyed;
  };

  BoxKDTree2dNode(const Tree* tree, std::uint32_t node) : tree_(tree), node_(node) {}

  const BoxKDTree2dNode* View(std::int32_t node) const {
    return node == kNoChild ? nullptr : &tree_->views[static_cast<std::size_t>(node) - 1];
  }

  static void Build(Tree* tree, const ObjectList& objects, const BoxKDTreeParams& params, int depth) {
    tree->objects = objects;
    const std::size_t n = objects.size();
    Builder b{tree, params, {}, {}, {}, {}};
    tree->raw.reserve(n);
    b.boxes.reserve(n);
    b.order.resize(n);
    b.scratch.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const T* object = objects[i].get();
      const auto& shape = object->GetPoly2d();
      tree->raw.push_back(object);
      b.boxes.push_back({shape.min_x(), shape.max_x(), shape.min_y(), shape.max_y()});
      b.order[i] = static_cast<std::uint32_t>(i);
    }
    tree->by_min.reserve(n);
    tree->min_bounds.reserve(n);
    tree->by_max.reserve(n);
    tree->max_bounds.reserve(n);
    BuildNode(&b, 0, static_cast<std::uint32_t>(n), depth);
    tree->nodes.shrink_to_fit();
    tree->views.reserve(tree->nodes.size() - 1);
    for (std::size_t k = 1; k < tree->nodes.size(); ++k) {
      tree->views.push_back(BoxKDTree2dNode(tree, static_cast<std::uint32_t>(k)));
    }
  }

  /// Builds the node over order[begin, end) and its subtree; returns its position.
  static std::int32_t BuildNode(Builder* b, std::uint32_t begin, std::uint32_t end, int depth) {
    Tree* tree = b->tree;
    const auto self = static_cast<std::int32_t>(tree->nodes.size());
    tree->nodes.emplace_back();
    Node node;
    node.depth = depth;
    for (std::uint32_t i = begin; i < end; ++i) {
      const Box& box = b->boxes[b->order[i]];
      node.min_x = std::fmin(node.min_x, box.min_x);
      node.max_x = std::fmax(node.max_x, box.max_x);
      node.min_y = std::fmin(node.min_y, box.min_y);
      node.max_y = std::fmax(node.max_y, box.max_y);
    }
    node.center_x = (node.min_x + node.max_x) * 0.5;
    node.center_y = (node.min_y + node.max_y) * 0.5;
    const double big = std::numeric_limits<double>::max();
    const bool infinite_box = std::fabs(node.max_x) > big || std::fabs(node.max_y) > big ||
                              std::fabs(node.min_x) > big || std::fabs(node.min_y) > big;
    if (infinite_box) std::perror("the provided object box size is infinity\n");

    const double width = node.max_x - node.min_x;
    const double height = node.max_y - node.min_y;
    if (width >= height) {
      node.split_axis = SPLIT_X;
      node.split_value = (node.min_x + node.max_x) * 0.5;
    } else {
      node.split_axis = SPLIT_Y;
      node.split_value = (node.min_y + node.max_y) * 0.5;
    }

    const auto n = static_cast<long long>(end - begin);
    // A box that is not finite cannot be halved: such a node stays a leaf so
    // the build always ends.
    const bool leaf = infinite_box || !(width == width && height == height) ||
                      (b->params.max_depth >= 0 && depth >= b->params.max_depth) ||
                      n <= std::max(b->params.max_leaf_size, 1) ||
                      (b->params.max_leaf_dimension >= 0.0 &&
                       std::max(width, height) <= b->params.max_leaf_dimension);
    if (leaf) {
      InitObjects(b, &node, begin, end);
      node.subtree_end = static_cast<std::uint32_t>(tree->by_min.size());
      tree->nodes[self] = node;
      return self;
    }

    // Stable three-way partition of order[begin, end) into low | high | own.
    const bool on_x = node.split_axis == SPLIT_X;
    std::uint32_t low_count = 0;
    std::uint32_t high_count = 0;
    for (std::uint32_t i = begin; i < end; ++i) {
      const Box& box = b->boxes[b->order[i]];
      if ((on_x ? box.max_x : box.max_y) <= node.split_value) {
        ++low_count;
      } else if ((on_x ? box.min_x : box.min_y) >= node.split_value) {
        ++high_count;
      }
    }
    // A split that separates nothing (its value rounded onto a bound, or the
    // midpoint of two huge bounds overflowed) would repeat in the child for
    // ever: this node stays a leaf instead.
    if (low_count == end - begin || high_count == end - begin) {
      InitObjects(b, &node, begin, end);
      node.subtree_end = static_cast<std::uint32_t>(tree->by_min.size());
      tree->nodes[self] = node;
      return self;
    }
    std::uint32_t next_low = begin;
    std::uint32_t next_high = begin + low_count;
    std::uint32_t next_own = begin + low_count + high_count;
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t object = b->order[i];
      const Box& box = b->boxes[object];
      if ((on_x ? box.max_x : box.max_y) <= node.split_value) {
        b->scratch[next_low++] = object;
      } else if ((on_x ? box.min_x : box.min_y) >= node.split_value) {
        b->scratch[next_high++] = object;
      } else {
        b->scratch[next_own++] = object;
      }
    }
    std::copy(b->scratch.begin() + begin, b->scratch.begin() + end, b->order.begin() + begin);

    InitObjects(b, &node, begin + low_count + high_count, end);
    tree->nodes[self] = node;
    const std::uint32_t high_begin = begin + low_count;
    if (low_count > 0) {
      const std::int32_t low = BuildNode(b, begin, high_begin, depth + 1);
      tree->nodes[self].low = low;
    }
    if (high_count > 0) {
      const std::int32_t high = BuildNode(b, high_begin, high_begin + high_count, depth + 1);
      tree->nodes[self].high = high;
    }
    tree->nodes[self].subtree_end = static_cast<std::uint32_t>(tree->by_min.size());
    return self;
  }

  /// Takes order[begin, end) as the node's own objects, in both orders.
  static void InitObjects(Builder* b, Node* node, std::uint32_t begin, std::uint32_t end) {
    Tree* tree = b->tree;
    const bool on_x = node->split_axis == SPLIT_X;
    node->own_begin = static_cast<std::uint32_t>(tree->by_min.size());
    node->own_count = end - begin;
    auto& keyed = b->keyed;
    keyed.clear();
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t object = b->order[i];
      keyed.emplace_back(on_x ? b->boxes[object].min_x : b->boxes[object].min_y, object);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [bound, object] : keyed) {
      tree->by_min.push_back(object);
      tree->min_bounds.push_back(bound);
    }
    keyed.clear();
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t object = b->order[i];
      keyed.emplace_back(on_x ? b->boxes[object].max_x : b->boxes[object].max_y, object);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [bound, object] : keyed) {
      tree->by_max.push_back(object);
      tree->max_bounds.push_back(bound);
    }
  }

  static double BoxDistance(const Node& n, const Vec2d& p) {
    const double dx = p.x() < n.min_x ? n.min_x - p.x() : (p.x() > n.max_x ? p.x() - n.max_x : 0.0);
    const double dy = p.y() < n.min_y ? n.min_y - p.y() : (p.y() > n.max_y ? p.y() - n.max_y : 0.0);
    return std::hypot(dx, dy);
  }

  template <class Visit>
  void Range(std::uint32_t k, const Vec2d& p, double distance, Visit& visit) const {
    const Tree& t = *tree_;
    const Node& n = t.nodes[k];
    if (BoxDistance(n, p) > distance) return;
    const double fx = p.x() > n.center_x ? p.x() - n.min_x : p.x() - n.max_x;
    const double fy = p.y() > n.center_y ? p.y() - n.min_y : p.y() - n.max_y;
    if (distance >= std::hypot(fx, fy)) {
      for (std::uint32_t i = n.own_begin; i < n.subtree_end; ++i) visit(t.by_min[i]);
      return;
    }
    const double c = n.split_axis == SPLIT_X ? p.x() : p.y();
    const std::uint32_t own_end = n.own_begin + n.own_count;
    if (c < n.split_value) {
      for (std::uint32_t i = n.own_begin; i < own_end; ++i) {
        if (t.min_bounds[i] > c + distance) break;
        const std::uint32_t object = t.by_min[i];
        if (t.raw[object]->GetPoly2d().DistanceTo(p) <= distance) visit(object);
      }
    } else {
      for (std::uint32_t i = n.own_begin; i < own_end; ++i) {
        if (c - distance > t.max_bounds[i]) break;
        const std::uint32_t object = t.by_max[i];
        if (t.raw[object]->GetPoly2d().DistanceTo(p) <= distance) visit(object);
      }
    }
    if (n.low != kNoChild) Range(static_cast<std::uint32_t>(n.low), p, distance, visit);
    if (n.high != kNoChild) Range(static_cast<std::uint32_t>(n.high), p, distance, visit);
  }

  void Nearest(std::uint32_t k, const Vec2d& p, std::uint32_t* object, double* distance) const {
    const Tree& t = *tree_;
    const Node& n = t.nodes[k];
    if (BoxDistance(n, p) >= *distance - kMathEpsilon) return;
    const double c = n.split_axis == SPLIT_X ? p.x() : p.y();
    const bool near_is_low = n.split_value > c;
    const std::int32_t near_child = near_is_low ? n.low : n.high;
    const std::int32_t far_child = near_is_low ? n.high : n.low;
    if (near_child != kNoChild) {
      Nearest(static_cast<std::uint32_t>(near_child), p, object, distance);
      if (*distance <= kMathEpsilon) return;
    }
    const std::uint32_t own_end = n.own_begin + n.own_count;
    if (near_is_low) {
      for (std::uint32_t i = n.own_begin; i < own_end; ++i) {
        if (t.min_bounds[i] > c && t.min_bounds[i] - c > *distance) break;
        Consider(t.by_min[i], p, object, distance);
      }
    } else {
      for (std::uint32_t i = n.own_begin; i < own_end; ++i) {
        if (t.max_bounds[i] < c && c - t.max_bounds[i] > *distance) break;
        Consider(t.by_max[i], p, object, distance);
      }
    }
    if (*distance <= kMathEpsilon) return;
    if (far_child != kNoChild) Nearest(static_cast<std::uint32_t>(far_child), p, object, distance);
  }

  void Consider(std::uint32_t candidate, const Vec2d& p, std::uint32_t* object, double* distance) const {
    const double d = tree_->raw[candidate]->GetPoly2d().DistanceTo(p);
    if (d < *distance) {
      *distance = d;
      *object = candidate;
    }
  }

  std::unique_ptr<Tree> owned_;  // the root owns the tree; child views do not
  const Tree* tree_ = nullptr;
  std::uint32_t node_ = 0;
};

/// The index of one element kind: the tree (absent when built from no
/// elements) and the elements it was built from. Replaced whole on a rebuild.
/// The tree's dense object positions are positions in `objects`.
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
