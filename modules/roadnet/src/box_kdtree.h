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
#include <mutex>
#include <utility>
#include <vector>

#include "roadnet/math_util.h"

namespace orvanta {
namespace hdm {

/// An axis-aligned box in the east/north plane.
struct PlaneBox {
  double min_x, max_x, min_y, max_y;
};

namespace box_kdtree_detail {

// std::fmin / std::fmax of a running bound and a new value, without the
// library call and without a branch: the bound starts at +-infinity and only
// ever takes values that are numbers, so it is never NaN, and a NaN value
// fails the comparison and is ignored, as std::fmin / std::fmax ignore it.
inline double MinInto(double bound, double value) { return value < bound ? value : bound; }
inline double MaxInto(double bound, double value) { return value > bound ? value : bound; }

/// Whether std::hypot(x, y) > r (kOrEqual: >= r). Decided from the squares
/// when they settle it with a wide margin (far beyond the rounding of either
/// side), else by std::hypot itself, so the answer is always that of
/// std::hypot.
template <bool kOrEqual>
inline bool HypotBeyond(double x, double y, double r) {
  const double s = x * x + y * y;
  if (s == 0.0) return kOrEqual ? 0.0 >= r : 0.0 > r;  // hypot(+-0, +-0) is exactly 0
  if (r >= 0.0 && s > 1e-200 && s < 1e200 && r > 1e-100 && r < 1e100) {
    const double r2 = r * r;
    if (r2 < s * (1.0 - 1e-9)) return true;
    if (r2 > s * (1.0 + 1e-9)) return false;
  } else if (r < 0.0 && s == s) {
    return true;
  } else if (r >= 1e100 && s < 1e200) {
    return false;  // hypot below 1e100
  }
  const double h = std::hypot(x, y);
  return kOrEqual ? h >= r : h > r;
}

/// Whether std::hypot(x, y) > r.
inline bool HypotAbove(double x, double y, double r) { return HypotBeyond<false>(x, y, r); }

/// Whether std::hypot(x, y) >= r, decided the same way.
inline bool HypotAtLeast(double x, double y, double r) { return HypotBeyond<true>(x, y, r); }

}  // namespace box_kdtree_detail

/// A shape inside `box` is surely farther than `limit` from p: the box itself
/// is, by more than any rounding or tolerance of a shape distance. False when
/// it cannot tell.
inline bool ShapeSurelyBeyond(const PlaneBox& box, const Vec2d& p, double limit) {
  const double margin = limit * (1.0 + 1e-9) + 1e-9;
  if (!(margin >= 0.0 && margin < 1e100)) return false;
  const double dx = p.x() < box.min_x ? box.min_x - p.x() : (p.x() > box.max_x ? p.x() - box.max_x : 0.0);
  const double dy = p.y() < box.min_y ? box.min_y - p.y() : (p.y() > box.max_y ? p.y() - box.max_y : 0.0);
  return dx * dx + dy * dy > margin * margin;
}

/// A shape with at least one point inside `box` is surely within `limit` of
/// p: the box's farthest corner is, by more than any rounding of a shape
/// distance. False when it cannot tell.
inline bool ShapeSurelyWithin(const PlaneBox& box, const Vec2d& p, double limit) {
  const double margin = limit * (1.0 - 1e-9) - 1e-9;
  if (!(margin > 0.0 && margin < 1e100)) return false;
  const double fx = std::max(std::fabs(p.x() - box.min_x), std::fabs(p.x() - box.max_x));
  const double fy = std::max(std::fabs(p.y() - box.min_y), std::fabs(p.y() - box.max_y));
  return fx * fx + fy * fy < margin * margin;
}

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
    owned_->own_objects = objects;
    Build(owned_.get(), &owned_->own_objects, params, depth);
  }

  /// Builds the whole tree over `*objects` without copying the list: the
  /// caller keeps that list alive and unchanged while the tree lives (as the
  /// stores' index objects do with their element list).
  BoxKDTree2dNode(const ObjectList* objects, const BoxKDTreeParams& params, int depth)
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
    const ObjectList& all = (*tree_->objects);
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
    if (index != kNoObject) *object = (*tree_->objects)[index];
  }

  /// GetNearestObjectInternal by position: *index (kNoObject or an earlier
  /// find) and *distance are replaced only by a strictly nearer object.
  void GetNearestIndex(const Vec2d& p, std::uint32_t* index, double* distance) const {
    Nearest(node_, p, index, distance);
  }

  /// The object whose shape holds p (distance exactly 0) as the nearest
  /// search from the largest double meets it, kNoObject when that search
  /// ends above 0. The search starts just above the tolerance instead: it
  /// visits in the same order and never prunes a box that touches p, so it
  /// meets the same first object within the tolerance, but it also prunes
  /// every box that does not touch p and measures only shapes whose box does.
  std::uint32_t HolderIndex(const Vec2d& p) const {
    std::uint32_t index = kNoObject;
    double distance = 2.0 * kMathEpsilon;
    Nearest(node_, p, &index, &distance);
    return distance == 0.0 ? index : kNoObject;
  }

  /// HolderIndex as the object; empty when none holds p.
  ObjectPtr Holder(const Vec2d& p) const {
    const std::uint32_t index = HolderIndex(p);
    return index == kNoObject ? nullptr : (*tree_->objects)[index];
  }

  /// Appends every object of the subtree: own objects, low subtree, high subtree.
  void GetAllObjects(ObjectList* output) const {
    const Node& n = tree_->nodes[node_];
    const ObjectList& all = (*tree_->objects);
    output->reserve(output->size() + (n.subtree_end - n.own_begin));
    for (std::uint32_t i = n.own_begin; i < n.subtree_end; ++i) output->push_back(all[tree_->by_min[i]]);
  }

  /// The object list the root was built from; the index-based queries give
  /// positions in it.
  const ObjectList& all_objects() const { return (*tree_->objects); }

  // Read access to the layout, for tests and diagnostics.
  int depth() const { return tree_->nodes[node_].depth; }
  int split_axis() const { return tree_->nodes[node_].split_axis; }
  double split_value() const { return tree_->nodes[node_].split_value(); }
  /// This node's own objects, ascending by lower bound.
  ObjectList objects() const {
    const Node& n = tree_->nodes[node_];
    ObjectList out;
    for (std::uint32_t i = n.own_begin; i < n.own_begin + n.own_count; ++i) {
      out.push_back((*tree_->objects)[tree_->by_min[i]]);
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

  using Box = PlaneBox;

  // One cache line per node: a descent touches one line per level.
  struct alignas(64) Node {
    double min_x = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    // Own objects: [own_begin, own_begin + own_count) of by_min/min_bounds and
    // of by_max/max_bounds; the subtree's objects: [own_begin, subtree_end) of
    // by_min.
    std::uint32_t own_begin = 0;
    std::uint32_t own_count = 0;
    std::uint32_t subtree_end = 0;
    std::int32_t low = kNoChild;
    std::int32_t high = kNoChild;
    std::int32_t depth = 0;
    std::int32_t split_axis = SPLIT_X;
    // The position after the subtree's last node: in pre-order a subtree's
    // nodes are one run, so a search skips a subtree by going there.
    std::uint32_t after = 0;
    // The middle of the box (as the range search's corner test takes it),
    // and the split value, the middle on the split axis (not stored: the
    // same expression gives the same value every time).
    double center_x() const { return (min_x + max_x) * 0.5; }
    double center_y() const { return (min_y + max_y) * 0.5; }
    double split_value() const { return split_axis == SPLIT_X ? center_x() : center_y(); }
  };

  struct Tree {
    ObjectList own_objects;           // a copy of the list, unless borrowed
    const ObjectList* objects = nullptr;  // as given to the root
    std::vector<Box> slot_boxes;      // the shapes' boxes, in by_min order (scans read them in turn)
    std::vector<Node> nodes;          // pre-order; nodes[0] is the root
    std::vector<std::uint32_t> by_min;  // object positions, ascending lower bound per node
    std::vector<double> min_bounds;
    std::vector<std::uint32_t> by_max;  // by_min slots of the node's objects, descending upper bound
    std::vector<double> max_bounds;
    // Node objects for the layout accessors, views[k - 1] standing for
    // nodes[k]; made on the first call of low_child() or high_child().
    mutable std::once_flag views_made;
    mutable std::vector<BoxKDTree2dNode> views;
  };

  /// State of one build, dropped when it ends.
  struct Builder {
    Tree* tree;
    const BoxKDTreeParams& params;
    std::vector<Box> boxes;  // by object
    std::vector<std::uint32_t> order;    // partitioned in place, node by node
    std::vector<std::uint32_t> scratch;  // the partition's second buffer
    std::vector<std::pair<double, std::uint32_t>> keyed;
  };

  BoxKDTree2dNode(const Tree* tree, std::uint32_t node) : tree_(tree), node_(node) {}

  const BoxKDTree2dNode* View(std::int32_t node) const {
    if (node == kNoChild) return nullptr;
    std::call_once(tree_->views_made, [this] {
      tree_->views.reserve(tree_->nodes.size() - 1);
      for (std::size_t k = 1; k < tree_->nodes.size(); ++k) {
        tree_->views.push_back(BoxKDTree2dNode(tree_, static_cast<std::uint32_t>(k)));
      }
    });
    return &tree_->views[static_cast<std::size_t>(node) - 1];
  }

  static constexpr Box kEmptyBox{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};

  static void Widen(Box* box, const Box& by) {
    box->min_x = box_kdtree_detail::MinInto(box->min_x, by.min_x);
    box->max_x = box_kdtree_detail::MaxInto(box->max_x, by.max_x);
    box->min_y = box_kdtree_detail::MinInto(box->min_y, by.min_y);
    box->max_y = box_kdtree_detail::MaxInto(box->max_y, by.max_y);
  }

  static void Build(Tree* tree, const ObjectList* objects, const BoxKDTreeParams& params, int depth) {
    tree->objects = objects;
    const std::size_t n = objects->size();
    Builder b{tree, params, {}, {}, {}, {}};
    b.boxes.reserve(n);
    b.order.resize(n);
    b.scratch.resize(n);
    Box root_box = kEmptyBox;
    for (std::size_t i = 0; i < n; ++i) {
      const T* object = (*objects)[i].get();
      const auto& shape = object->GetPoly2d();
      b.boxes.push_back({shape.min_x(), shape.max_x(), shape.min_y(), shape.max_y()});
      Widen(&root_box, b.boxes.back());
      b.order[i] = static_cast<std::uint32_t>(i);
    }
    tree->by_min.reserve(n);
    tree->min_bounds.reserve(n);
    tree->by_max.reserve(n);
    tree->slot_boxes.reserve(n);
    tree->max_bounds.reserve(n);
    tree->nodes.reserve(n + 1);
    BuildNode(&b, 0, static_cast<std::uint32_t>(n), depth, root_box);
  }

  /// Builds the node over order[begin, end), whose objects' boxes span `box`,
  /// and its subtree; returns its position.
  static std::int32_t BuildNode(Builder* b, std::uint32_t begin, std::uint32_t end, int depth, const Box& box) {
    Tree* tree = b->tree;
    const auto self = static_cast<std::int32_t>(tree->nodes.size());
    tree->nodes.emplace_back();
    Node node;
    node.depth = depth;
    node.min_x = box.min_x;
    node.max_x = box.max_x;
    node.min_y = box.min_y;
    node.max_y = box.max_y;
    const double big = std::numeric_limits<double>::max();
    const bool infinite_box = std::fabs(node.max_x) > big || std::fabs(node.max_y) > big ||
                              std::fabs(node.min_x) > big || std::fabs(node.min_y) > big;
    if (infinite_box) std::perror("the provided object box size is infinity\n");

    const double width = node.max_x - node.min_x;
    const double height = node.max_y - node.min_y;
    if (width >= height) {
      node.split_axis = SPLIT_X;
    } else {
      node.split_axis = SPLIT_Y;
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
      node.after = static_cast<std::uint32_t>(tree->nodes.size());
      tree->nodes[self] = node;
      return self;
    }

    // One pass sorts the objects into low (scratch, from the front), high
    // (scratch, from the back) and own (compacted at the front of order),
    // widening the children's boxes on the way. The pass has no branch on the
    // data: each object is written to all three places and only the counter
    // of its own group moves on (a slot written in passing is free: it lies
    // beyond its group's end, at or before the object just read).
    Partition counts;
    if (node.split_axis == SPLIT_X) {
      PartitionOn<true>(b, begin, end, node.split_value(), &counts);
    } else {
      PartitionOn<false>(b, begin, end, node.split_value(), &counts);
    }
    const std::uint32_t low_count = counts.low;
    const std::uint32_t high_count = counts.high;
    const std::uint32_t own_count = counts.own;
    const Box& low_box = counts.low_box;
    const Box& high_box = counts.high_box;
    // A split that separates nothing (its value rounded onto a bound, or the
    // midpoint of two huge bounds overflowed) would repeat in the child for
    // ever: this node stays a leaf instead, over the objects in their order.
    if (low_count == end - begin || high_count == end - begin) {
      for (std::uint32_t k = 0; k < end - begin; ++k) {
        b->order[begin + k] = low_count == end - begin ? b->scratch[begin + k] : b->scratch[end - 1 - k];
      }
      InitObjects(b, &node, begin, end);
      node.subtree_end = static_cast<std::uint32_t>(tree->by_min.size());
      node.after = static_cast<std::uint32_t>(tree->nodes.size());
      tree->nodes[self] = node;
      return self;
    }
    InitObjects(b, &node, begin, begin + own_count);
    tree->nodes[self] = node;
    // The children's objects, in their original order.
    const std::uint32_t high_begin = begin + low_count;
    std::copy(b->scratch.begin() + begin, b->scratch.begin() + high_begin, b->order.begin() + begin);
    for (std::uint32_t k = 0; k < high_count; ++k) b->order[high_begin + k] = b->scratch[end - 1 - k];
    if (low_count > 0) {
      const std::int32_t low = BuildNode(b, begin, high_begin, depth + 1, low_box);
      tree->nodes[self].low = low;
    }
    if (high_count > 0) {
      const std::int32_t high = BuildNode(b, high_begin, high_begin + high_count, depth + 1, high_box);
      tree->nodes[self].high = high;
    }
    tree->nodes[self].subtree_end = static_cast<std::uint32_t>(tree->by_min.size());
    tree->nodes[self].after = static_cast<std::uint32_t>(tree->nodes.size());
    return self;
  }

  struct Partition {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    std::uint32_t own = 0;
    Box low_box = kEmptyBox;
    Box high_box = kEmptyBox;
  };

  /// The partition pass of BuildNode on one axis.
  template <bool kOnX>
  static void PartitionOn(Builder* b, std::uint32_t begin, std::uint32_t end, double split, Partition* out) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    std::uint32_t low_count = 0;
    std::uint32_t high_count = 0;
    std::uint32_t own_count = 0;
    Box low_box = kEmptyBox;
    Box high_box = kEmptyBox;
    std::uint32_t* order = b->order.data();
    std::uint32_t* scratch = b->scratch.data();
    const Box* boxes = b->boxes.data();
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t object = order[i];
      const Box& box = boxes[object];
      const bool is_low = (kOnX ? box.max_x : box.max_y) <= split;
      const bool is_high = ((kOnX ? box.min_x : box.min_y) >= split) & !is_low;
      scratch[begin + low_count] = object;
      scratch[end - 1 - high_count] = object;
      order[begin + own_count] = object;
      low_count += static_cast<std::uint32_t>(is_low);
      high_count += static_cast<std::uint32_t>(is_high);
      own_count += static_cast<std::uint32_t>(!(is_low | is_high));
      low_box.min_x = box_kdtree_detail::MinInto(low_box.min_x, is_low ? box.min_x : kInf);
      low_box.max_x = box_kdtree_detail::MaxInto(low_box.max_x, is_low ? box.max_x : -kInf);
      low_box.min_y = box_kdtree_detail::MinInto(low_box.min_y, is_low ? box.min_y : kInf);
      low_box.max_y = box_kdtree_detail::MaxInto(low_box.max_y, is_low ? box.max_y : -kInf);
      high_box.min_x = box_kdtree_detail::MinInto(high_box.min_x, is_high ? box.min_x : kInf);
      high_box.max_x = box_kdtree_detail::MaxInto(high_box.max_x, is_high ? box.max_x : -kInf);
      high_box.min_y = box_kdtree_detail::MinInto(high_box.min_y, is_high ? box.min_y : kInf);
      high_box.max_y = box_kdtree_detail::MaxInto(high_box.max_y, is_high ? box.max_y : -kInf);
    }
    out->low = low_count;
    out->high = high_count;
    out->own = own_count;
    out->low_box = low_box;
    out->high_box = high_box;
  }

  /// Takes order[begin, end) as the node's own objects, in both orders.
  static void InitObjects(Builder* b, Node* node, std::uint32_t begin, std::uint32_t end) {
    Tree* tree = b->tree;
    const bool on_x = node->split_axis == SPLIT_X;
    const auto first_slot = static_cast<std::uint32_t>(tree->by_min.size());
    node->own_begin = first_slot;
    node->own_count = end - begin;
    auto push_min = [&](std::uint32_t object, double bound) {
      tree->by_min.push_back(object);
      tree->min_bounds.push_back(bound);
      tree->slot_boxes.push_back(b->boxes[object]);
    };
    auto push_max = [&](std::uint32_t slot, double bound) {
      tree->by_max.push_back(slot);
      tree->max_bounds.push_back(bound);
    };
    if (end - begin == 1) {
      const std::uint32_t object = b->order[begin];
      const Box& box = b->boxes[object];
      push_min(object, on_x ? box.min_x : box.min_y);
      push_max(first_slot, on_x ? box.max_x : box.max_y);
      return;
    }
    if (end - begin == 2) {  // the usual leaf of the section index
      const std::uint32_t first = b->order[begin];
      const std::uint32_t second = b->order[begin + 1];
      const Box& a = b->boxes[first];
      const Box& c = b->boxes[second];
      const double a_low = on_x ? a.min_x : a.min_y;
      const double c_low = on_x ? c.min_x : c.min_y;
      const bool swap_low = c_low < a_low;
      push_min(swap_low ? second : first, swap_low ? c_low : a_low);
      push_min(swap_low ? first : second, swap_low ? a_low : c_low);
      // The slots of first and second.
      const std::uint32_t slot_a = first_slot + (swap_low ? 1u : 0u);
      const std::uint32_t slot_c = first_slot + (swap_low ? 0u : 1u);
      const double a_high = on_x ? a.max_x : a.max_y;
      const double c_high = on_x ? c.max_x : c.max_y;
      const bool swap_high = c_high > a_high;
      push_max(swap_high ? slot_c : slot_a, swap_high ? c_high : a_high);
      push_max(swap_high ? slot_a : slot_c, swap_high ? a_high : c_high);
      return;
    }
    auto& keyed = b->keyed;
    keyed.clear();
    for (std::uint32_t i = begin; i < end; ++i) {
      const std::uint32_t object = b->order[i];
      keyed.emplace_back(on_x ? b->boxes[object].min_x : b->boxes[object].min_y, object);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [bound, object] : keyed) push_min(object, bound);
    keyed.clear();
    for (std::uint32_t slot = first_slot; slot < first_slot + (end - begin); ++slot) {
      const Box& box = tree->slot_boxes[slot];
      keyed.emplace_back(on_x ? box.max_x : box.max_y, slot);
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    for (const auto& [bound, slot] : keyed) push_max(slot, bound);
  }

  static double BoxDx(const Node& n, const Vec2d& p) {
    return p.x() < n.min_x ? n.min_x - p.x() : (p.x() > n.max_x ? p.x() - n.max_x : 0.0);
  }
  static double BoxDy(const Node& n, const Vec2d& p) {
    return p.y() < n.min_y ? n.min_y - p.y() : (p.y() > n.max_y ? p.y() - n.max_y : 0.0);
  }

  /// The range search over the subtree of node k: a node's own objects, then
  /// its low subtree, then its high subtree. That is pre-order, the order the
  /// nodes are stored in, so the search walks the node array forwards: into
  /// a node's first child by the next position, past a subtree it prunes or
  /// takes whole by that node's `after`.
  template <class Visit>
  void Range(std::uint32_t k, const Vec2d& p, double distance, Visit& visit) const {
    const Tree& t = *tree_;
    const std::uint32_t end = t.nodes[k].after;
    for (std::uint32_t i = k; i < end;) {
      const Node& n = t.nodes[i];
      if (box_kdtree_detail::HypotAbove(BoxDx(n, p), BoxDy(n, p), distance)) {
        i = n.after;
        continue;
      }
      const double fx = p.x() > n.center_x() ? p.x() - n.min_x : p.x() - n.max_x;
      const double fy = p.y() > n.center_y() ? p.y() - n.min_y : p.y() - n.max_y;
      if (!box_kdtree_detail::HypotAbove(fx, fy, distance)) {
        for (std::uint32_t j = n.own_begin; j < n.subtree_end; ++j) visit(t.by_min[j]);
        i = n.after;
        continue;
      }
      const double c = n.split_axis == SPLIT_X ? p.x() : p.y();
      const std::uint32_t own_end = n.own_begin + n.own_count;
      if (c < n.split_value()) {
        for (std::uint32_t j = n.own_begin; j < own_end; ++j) {
          if (t.min_bounds[j] > c + distance) break;
          if (InRange(j, p, distance)) visit(t.by_min[j]);
        }
      } else {
        for (std::uint32_t j = n.own_begin; j < own_end; ++j) {
          if (c - distance > t.max_bounds[j]) break;
          const std::uint32_t slot = t.by_max[j];
          if (InRange(slot, p, distance)) visit(t.by_min[slot]);
        }
      }
      ++i;  // the first child, or past a leaf
    }
  }

  void Nearest(std::uint32_t k, const Vec2d& p, std::uint32_t* object, double* distance) const {
    const Tree& t = *tree_;
    const Node& n = t.nodes[k];
    if (box_kdtree_detail::HypotAtLeast(BoxDx(n, p), BoxDy(n, p), *distance - kMathEpsilon)) return;
    const double c = n.split_axis == SPLIT_X ? p.x() : p.y();
    const bool near_is_low = n.split_value() > c;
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
        Consider(i, p, object, distance);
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

  /// The shape test of the range search, DistanceTo(p) <= distance, for the
  /// object in by_min slot `slot`, its box answering first where it settles
  /// the outcome.
  bool InRange(std::uint32_t slot, const Vec2d& p, double distance) const {
    const Box& box = tree_->slot_boxes[slot];
    if (ShapeSurelyBeyond(box, p, distance)) return false;
    const auto& shape = (*tree_->objects)[tree_->by_min[slot]]->GetPoly2d();
    // An empty shape is infinitely far, wherever its box.
    if (shape.point_count() > 0 && ShapeSurelyWithin(box, p, distance)) return true;
    return shape.DistanceTo(p) <= distance;
  }

  /// Takes the object in by_min slot `slot` when its shape is strictly nearer
  /// than *distance; one whose box is clearly farther cannot be and is not
  /// measured.
  void Consider(std::uint32_t slot, const Vec2d& p, std::uint32_t* object, double* distance) const {
    if (ShapeSurelyBeyond(tree_->slot_boxes[slot], p, *distance)) return;
    const std::uint32_t candidate = tree_->by_min[slot];
    const double d = (*tree_->objects)[candidate]->GetPoly2d().DistanceTo(p);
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
    // The tree works on this object's list, which it neither copies nor outlives.
    if (!objects.empty()) root = std::make_unique<BoxKDTree2dNode<T>>(&objects, params, 0);
  }
  // The tree refers to `objects` by address.
  BoxKDTreeIndex(const BoxKDTreeIndex&) = delete;
  BoxKDTreeIndex& operator=(const BoxKDTreeIndex&) = delete;
  ~BoxKDTreeIndex() { root.reset(); }
};

}  // namespace hdm
}  // namespace orvanta
