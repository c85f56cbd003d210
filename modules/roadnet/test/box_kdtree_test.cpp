#include "box_kdtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "roadnet/polygon2d.h"

namespace orvanta {
namespace hdm {
namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();

template <class Shape>
struct Shaped {
  int id;
  Shape shape;
  const Shape& GetPoly2d() const { return shape; }
};
using Poly = Shaped<Polygon2d>;
using Line2 = Shaped<Polyline2d>;

template <class T>
using List = std::vector<std::shared_ptr<const T>>;

std::shared_ptr<const Poly> Box(int id, double x0, double y0, double x1, double y1) {
  return std::make_shared<const Poly>(Poly{id, Polygon2d({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}})});
}

/// Random convex-ish polygons (a jittered ring around a centre) and polylines.
List<Poly> RandomPolygons(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> centre(-500, 500), radius(0.5, 30), jitter(0.6, 1.0);
  List<Poly> out;
  for (int i = 0; i < n; ++i) {
    const double cx = centre(rng), cy = centre(rng), r = radius(rng);
    const int k = 3 + i % 6;
    std::vector<Vec2d> ring;
    for (int j = 0; j < k; ++j) {
      const double a = 2 * M_PI * j / k;
      ring.emplace_back(cx + r * jitter(rng) * std::cos(a), cy + r * jitter(rng) * std::sin(a));
    }
    out.push_back(std::make_shared<const Poly>(Poly{i, Polygon2d(ring)}));
  }
  return out;
}

List<Line2> RandomPolylines(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> start(-500, 500), step(-8, 8);
  List<Line2> out;
  for (int i = 0; i < n; ++i) {
    Vec2d p(start(rng), start(rng));
    std::vector<Vec2d> pts{p};
    for (int j = 0; j < 2 + i % 10; ++j) {
      p += Vec2d(step(rng), step(rng));
      pts.push_back(p);
    }
    out.push_back(std::make_shared<const Line2>(Line2{i, Polyline2d(pts)}));
  }
  return out;
}

/// The pre-order number of the node that keeps each object.
template <class T>
std::map<const T*, int> NodeNumbers(const BoxKDTree2dNode<T>& root) {
  std::map<const T*, int> numbers;
  int next = 0;
  auto walk = [&](const BoxKDTree2dNode<T>* node, auto& self) -> void {
    if (node == nullptr) return;
    const int number = next++;
    for (const auto& o : node->objects()) numbers[o.get()] = number;
    self(node->low_child(), self);
    self(node->high_child(), self);
  };
  walk(&root, walk);
  return numbers;
}

template <class T>
void CheckAgainstOracle(const List<T>& objects, const BoxKDTreeParams& params, std::mt19937_64& rng) {
  const BoxKDTree2dNode<T> root(objects, params, 0);
  const std::map<const T*, int> node_of = NodeNumbers(root);
  std::uniform_real_distribution<double> coord(-600, 600);
  for (int q = 0; q < 300; ++q) {
    const Vec2d p(coord(rng), coord(rng));
    // Nearest.
    double brute = kMaxDouble;
    for (const auto& o : objects) brute = std::min(brute, o->GetPoly2d().DistanceTo(p));
    std::shared_ptr<const T> found;
    double distance = kMaxDouble;
    root.GetNearestObjectInternal(p, &found, &distance);
    ASSERT_TRUE(found);
    EXPECT_NEAR(distance, brute, 1e-9);
    EXPECT_EQ(found->GetPoly2d().DistanceTo(p), distance);
    // Range, several radii.
    for (double r : {0.0, 5.0, 40.0, 150.0, 2000.0}) {
      std::set<int> expected;
      for (const auto& o : objects) {
        if (o->GetPoly2d().DistanceTo(p) <= r) expected.insert(o->id);
      }
      List<T> out;
      root.GetObjectsInternal(p, r, &out);
      std::multiset<int> got;
      for (const auto& o : out) got.insert(o->id);
      EXPECT_EQ(got.size(), out.size());
      EXPECT_EQ(std::set<int>(got.begin(), got.end()), expected) << "r=" << r;
      EXPECT_EQ(got.size(), expected.size()) << "each object once, r=" << r;
      // Depth first: a node's own objects, then its low subtree, then its
      // high subtree, so the keeping nodes come in pre-order.
      for (std::size_t k = 1; k < out.size(); ++k) {
        EXPECT_LE(node_of.at(out[k - 1].get()), node_of.at(out[k].get())) << "r=" << r;
      }
      // The position-based form visits the same objects in the same order.
      std::vector<const T*> visited;
      root.ForEachObjectInRange(p, r, [&](std::uint32_t i) { visited.push_back(objects[i].get()); });
      ASSERT_EQ(visited.size(), out.size()) << "r=" << r;
      for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(visited[k], out[k].get()) << "r=" << r;
    }
    std::uint32_t index = BoxKDTree2dNode<T>::kNoObject;
    double by_index = kMaxDouble;
    root.GetNearestIndex(p, &index, &by_index);
    ASSERT_NE(index, BoxKDTree2dNode<T>::kNoObject);
    EXPECT_EQ(objects[index], found);
    EXPECT_EQ(by_index, distance);
    // A search that only asks which object holds the point finds the same
    // first holder as the full search (overlapping polygons included), and
    // nothing at distance 0 where the point lies in none.
    const std::uint32_t holder = root.HolderIndex(p);
    ASSERT_EQ(holder != BoxKDTree2dNode<T>::kNoObject, distance == 0.0);
    EXPECT_EQ(root.Holder(p), distance == 0.0 ? found : nullptr);
    if (distance == 0.0) {
      EXPECT_EQ(objects[holder], found);
    }
  }
}

TEST(BoxKDTreeTest, MatchesBruteForceOnRandomPolygons) {
  std::mt19937_64 rng(1234);
  const auto polygons = RandomPolygons(rng, 400);
  CheckAgainstOracle(polygons, {-1, 1, 5.0}, rng);
  CheckAgainstOracle(polygons, {-1, 2, 5.0}, rng);
  CheckAgainstOracle(polygons, {3, 1, -1.0}, rng);
}

TEST(BoxKDTreeTest, ATreeOverABorrowedListAnswersLikeOneOverItsOwnCopy) {
  std::mt19937_64 rng(77);
  const auto polygons = RandomPolygons(rng, 200);
  const BoxKDTree2dNode<Poly> owned(polygons, {-1, 2, 5.0}, 0);
  const BoxKDTree2dNode<Poly> borrowed(&polygons, {-1, 2, 5.0}, 0);
  EXPECT_EQ(&borrowed.all_objects(), &polygons);
  std::uniform_real_distribution<double> coord(-600, 600);
  for (int q = 0; q < 100; ++q) {
    const Vec2d p(coord(rng), coord(rng));
    List<Poly> a, b;
    owned.GetObjectsInternal(p, 60.0, &a);
    borrowed.GetObjectsInternal(p, 60.0, &b);
    EXPECT_EQ(a, b);
  }
}

TEST(BoxKDTreeTest, ARadiusEqualToTheShapeDistanceReachesTheShape) {
  // The boxes answer for shapes clearly in or out of range; at the very edge
  // the shape distance itself decides, at small and at large coordinates.
  struct Case {
    const char* label;
    double offset;  // where the unit square's corner lies
  };
  const Case cases[] = {{"near the origin", 0.0}, {"far from the origin", 4.0e6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const double o = c.offset;
    const List<Poly> objects = {Box(0, o, o, o + 1, o + 1), Box(1, o + 50, o, o + 51, o + 1)};
    const BoxKDTree2dNode<Poly> root(objects, {-1, 1, -1.0}, 0);
    const Vec2d p(o - 3.0, o + 0.5);  // 3 m left of the first square
    const double exact = objects[0]->GetPoly2d().DistanceTo(p);
    const double far_corner = std::hypot(4.0, 0.5);
    for (const double r : {exact, std::nextafter(exact, 0.0), far_corner, std::nextafter(far_corner, 0.0)}) {
      List<Poly> out;
      root.GetObjectsInternal(p, r, &out);
      const bool expected = objects[0]->GetPoly2d().DistanceTo(p) <= r;
      EXPECT_EQ(out.size(), expected ? 1u : 0u) << "r=" << r;
    }
    std::shared_ptr<const Poly> found;
    double distance = kMaxDouble;
    root.GetNearestObjectInternal(p, &found, &distance);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 0);
    EXPECT_EQ(distance, exact);
  }
}

TEST(BoxKDTreeTest, MatchesBruteForceOnRandomPolylines) {
  std::mt19937_64 rng(99);
  CheckAgainstOracle(RandomPolylines(rng, 400), {-1, 1, 5.0}, rng);
}

TEST(BoxKDTreeTest, EveryObjectLivesAtExactlyOneNode) {
  std::mt19937_64 rng(5);
  const auto polygons = RandomPolygons(rng, 300);
  const BoxKDTree2dNode<Poly> root(polygons, {-1, 1, 5.0}, 0);
  List<Poly> all;
  root.GetAllObjects(&all);
  std::set<int> ids;
  for (const auto& o : all) ids.insert(o->id);
  EXPECT_EQ(all.size(), polygons.size());
  EXPECT_EQ(ids.size(), polygons.size());
}

TEST(BoxKDTreeTest, SplitAndLeafRules) {
  // Split value 10 on x (box 0..20 wide, 1 high).
  const List<Poly> objects = {Box(0, 0, 0, 1, 1),   Box(1, 19, 0, 20, 1), Box(2, 8, 0, 10, 1),
                              Box(3, 10, 0, 12, 1), Box(4, 9, 0, 11, 1),  Box(5, 10, 0, 10, 1)};
  const BoxKDTree2dNode<Poly> root(objects, {-1, 1, 5.0}, 0);
  EXPECT_EQ(root.split_axis(), 1);
  EXPECT_EQ(root.split_value(), 10.0);
  ASSERT_EQ(root.objects().size(), 1u);
  EXPECT_EQ(root.objects()[0]->id, 4);  // straddles the split
  auto ids = [](const BoxKDTree2dNode<Poly>* node) {
    List<Poly> out;
    node->GetAllObjects(&out);
    std::set<int> s;
    for (const auto& o : out) s.insert(o->id);
    return s;
  };
  ASSERT_NE(root.low_child(), nullptr);
  ASSERT_NE(root.high_child(), nullptr);
  EXPECT_EQ(ids(root.low_child()), (std::set<int>{0, 2, 5}));  // zero width at 10 goes low
  EXPECT_EQ(ids(root.high_child()), (std::set<int>{1, 3}));
  EXPECT_EQ(root.low_child()->depth(), 1);

  // Leaves: one object; two with leaf size 2; a common box within 5 m x 5 m.
  const BoxKDTree2dNode<Poly> one({Box(0, 0, 0, 100, 100)}, {-1, 1, 5.0}, 0);
  EXPECT_EQ(one.objects().size(), 1u);
  const List<Poly> far_apart = {Box(0, 0, 0, 1, 1), Box(1, 100, 0, 101, 1)};
  const BoxKDTree2dNode<Poly> pair2(far_apart, {-1, 2, 5.0}, 0);
  EXPECT_EQ(pair2.objects().size(), 2u);
  EXPECT_EQ(pair2.low_child(), nullptr);
  const BoxKDTree2dNode<Poly> pair1(far_apart, {-1, 1, 5.0}, 0);
  EXPECT_EQ(pair1.objects().size(), 0u);
  EXPECT_NE(pair1.low_child(), nullptr);
  List<Poly> small;
  for (int i = 0; i < 20; ++i) small.push_back(Box(i, 0.2 * i, 0, 0.2 * i + 1, 4));
  const BoxKDTree2dNode<Poly> compact(small, {-1, 1, 5.0}, 0);
  EXPECT_EQ(compact.objects().size(), 20u);
  // A depth limit makes a leaf regardless of size.
  const BoxKDTree2dNode<Poly> shallow(far_apart, {0, 1, -1.0}, 0);
  EXPECT_EQ(shallow.objects().size(), 2u);
}

TEST(BoxKDTreeTest, TiesGoToTheFirstObjectMet) {
  // Two identical squares in one leaf: the first of the scan order wins.
  const List<Poly> twins = {Box(0, 0, 0, 2, 2), Box(1, 0, 0, 2, 2)};
  const BoxKDTree2dNode<Poly> leaf(twins, {-1, 2, 5.0}, 0);
  std::shared_ptr<const Poly> found;
  double distance = kMaxDouble;
  leaf.GetNearestObjectInternal({-3, 1}, &found, &distance);
  ASSERT_TRUE(found);
  EXPECT_EQ(found, leaf.objects()[0]);
  EXPECT_EQ(distance, 3.0);

  // Equal distance on both sides of a split: a point on the split value looks
  // at the high side first and keeps what it found there.
  const List<Poly> sides = {Box(0, 0, 0, 1, 1), Box(1, 9, 0, 10, 1)};
  const BoxKDTree2dNode<Poly> split(sides, {-1, 1, -1.0}, 0);
  ASSERT_EQ(split.split_value(), 5.0);
  found.reset();
  distance = kMaxDouble;
  split.GetNearestObjectInternal({5, 0.5}, &found, &distance);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 1);
  EXPECT_EQ(distance, 4.0);
  // An incoming distance of 0 changes nothing.
  std::shared_ptr<const Poly> kept = sides[0];
  distance = 0.0;
  split.GetNearestObjectInternal({9.5, 0.5}, &kept, &distance);
  EXPECT_EQ(kept->id, 0);
}

TEST(BoxKDTreeTest, RadiusZeroNegativeAndEmptyTree) {
  const List<Poly> objects = {Box(0, 0, 0, 10, 10), Box(1, 10, 0, 20, 10), Box(2, 30, 30, 40, 40)};
  const BoxKDTree2dNode<Poly> root(objects, {-1, 1, 5.0}, 0);
  List<Poly> out;
  root.GetObjectsInternal({10, 5}, 0.0, &out);  // on the shared edge
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  root.GetObjectsInternal({5, 5}, -1.0, &out);
  EXPECT_TRUE(out.empty());

  const BoxKDTree2dNode<Poly> empty(List<Poly>{}, {-1, 1, 5.0}, 0);
  empty.GetObjectsInternal({0, 0}, 1e300, &out);
  EXPECT_TRUE(out.empty());
  std::shared_ptr<const Poly> found;
  double distance = kMaxDouble;
  empty.GetNearestObjectInternal({0, 0}, &found, &distance);
  EXPECT_FALSE(found);
  EXPECT_EQ(distance, kMaxDouble);
}

TEST(BoxKDTreeTest, InfiniteBoxesEndTheBuild) {
  // An object with an infinite coordinate cannot be split away: the node stays
  // a leaf instead of recursing without end.
  const double inf = std::numeric_limits<double>::infinity();
  const List<Poly> objects = {Box(0, 0, 0, inf, 1), Box(1, 0, 0, inf, 1), Box(2, 5, 5, 6, 6)};
  const BoxKDTree2dNode<Poly> root(objects, {-1, 1, 5.0}, 0);
  EXPECT_EQ(root.objects().size(), 3u);
}

TEST(BoxKDTreeTest, SplitThatSeparatesNothingMakesALeaf) {
  // Two poles (single-point shapes) on one line whose midpoint either
  // overflows to infinity or rounds onto the upper pole: every object would
  // fall to one child again and again.
  struct Case {
    const char* label;
    double low_x;
    double high_x;
  };
  const double two56 = std::ldexp(1.0, 56);
  const Case cases[] = {
      {"midpoint overflows", 1e308, 1.7e308},
      {"midpoint rounds onto the upper bound", two56 + 16, two56 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const List<Poly> poles = {std::make_shared<const Poly>(Poly{0, Polygon2d({{c.low_x, 5.0}})}),
                              std::make_shared<const Poly>(Poly{1, Polygon2d({{c.high_x, 5.0}})})};
    const BoxKDTree2dNode<Poly> root(poles, {-1, 1, -1.0}, 0);
    EXPECT_EQ(root.objects().size(), 2u);
    EXPECT_EQ(root.low_child(), nullptr);
    EXPECT_EQ(root.high_child(), nullptr);
    std::shared_ptr<const Poly> found;
    double distance = kMaxDouble;
    root.GetNearestObjectInternal({c.high_x, 5.0}, &found, &distance);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, 1);
    EXPECT_EQ(distance, 0.0);
    List<Poly> out;
    root.GetObjectsInternal({c.low_x, 5.0}, 0.0, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->id, 0);
  }
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
