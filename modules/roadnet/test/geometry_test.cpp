/*
 * Checks polygon and polyline queries (containment, distance, centroid, heading) and the point
 * arithmetic helpers, mostly against values worked out by hand. One test instead compares the
 * polygon class with a plain distance loop and a crossing-parity pass written here, over seeded
 * random rings. The small shapes at the top are constant inputs shared by the tests, which change
 * no common state and so can run in any order. For polygons the boundary counts as inside and a
 * contained point has distance zero, while open chains have no interior.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "roadnet/math_util.h"
#include "roadnet/polygon2d.h"

namespace orvanta {
namespace hdm {
namespace {

// Expected distance to a shape without points, and the starting value of the minimum search in
// PlainDistance.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kPi = std::acos(-1.0);

// Counter-clockwise. The next two rings trace the same square, so results must not depend on the
// winding or on a repeated closing vertex, which adds a fifth segment of length zero.
const std::vector<Vec2d> kSquare = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
const std::vector<Vec2d> kSquareCw = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
const std::vector<Vec2d> kSquareRepeated = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
// A 3-4-5 triangle, so the sloping side has length 5.
const std::vector<Vec2d> kTriangle = {{0, 0}, {4, 0}, {0, 3}};
// Concave: the unit square from (1, 1) to (2, 2) is within the bounding box but outside the ring.
const std::vector<Vec2d> kLShape = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
const std::vector<Vec2d> kSegmentX = {{0, 0}, {10, 0}};

struct PolygonCase {
  const char* name;
  // Not owned; the ring must outlive the table, which holds for the constants above.
  const std::vector<Vec2d>* ring;
  Vec2d p;
  bool inside;
  double distance;
};

TEST(Polygon2dTest, ContainmentAndDistanceTable) {
  const PolygonCase cases[] = {
      {"square centre", &kSquare, {0.5, 0.5}, true, 0.0},
      {"square edge", &kSquare, {1.0, 0.5}, true, 0.0},
      {"square corner", &kSquare, {1.0, 1.0}, true, 0.0},
      {"square right of", &kSquare, {1.5, 0.5}, false, 0.5},
      {"square diagonal", &kSquare, {2.0, 2.0}, false, std::sqrt(2.0)},
      {"square below corner ray", &kSquare, {-1.0, 0.0}, false, 1.0},
      {"clockwise centre", &kSquareCw, {0.5, 0.5}, true, 0.0},
      {"clockwise right of", &kSquareCw, {1.5, 0.5}, false, 0.5},
      {"repeated centre", &kSquareRepeated, {0.5, 0.5}, true, 0.0},
      {"repeated right of", &kSquareRepeated, {1.5, 0.5}, false, 0.5},
      {"triangle inside", &kTriangle, {1.0, 1.0}, true, 0.0},
      {"triangle hypotenuse side", &kTriangle, {4.0, 3.0}, false, 2.4},
      {"L notch", &kLShape, {1.5, 1.5}, false, 0.5},
      {"L arm", &kLShape, {0.5, 1.5}, true, 0.0},
      {"L inner corner", &kLShape, {1.0, 1.0}, true, 0.0},
      // Half a tolerance past a segment's end on its line is on the boundary,
      // ten tolerances past is not.
      {"just past end", &kSquare, {1.0 + 0.5e-10, 0.0}, true, 0.0},
      {"past end", &kSquare, {1.0 + 1e-9, 0.0}, false, 1e-9},
  };
  // Worked row: the triangle's sloping side is 3x + 4y = 12, so (4, 3) lies |12 + 12 - 12| / 5 =
  // 2.4 away.
  for (const auto& c : cases) {
    const Polygon2d poly(*c.ring);
    EXPECT_EQ(poly.IsPointIn(c.p), c.inside) << c.name;
    // The 1e-12 allowance is far below the smallest nonzero distance in the table, 1e-9, so that
    // row still tells outside from boundary.
    EXPECT_NEAR(poly.DistanceTo(c.p), c.distance, 1e-12) << c.name;
  }
}

/// The plain forms of the polygon queries: the least clamped distance over
/// every segment, and a boundary pass followed by a crossing-parity pass.
double PlainDistance(const std::vector<Vec2d>& ring, const Vec2d& p, bool inside) {
  // The loop below measures to the outline, which is positive for interior points, so the caller's
  // verdict has to settle them first.
  if (inside) return 0.0;
  double best = kInf;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Vec2d& a = ring[i];
    // The modulo joins the last vertex to the first and closes the ring.
    const Vec2d& b = ring[(i + 1) % ring.size()];
    const Vec2d d = b - a;
    const double length = d.norm();
    // A segment too short to divide by gets a zero direction. Then t is 0 and the first branch
    // measures to its start point, with no NaN.
    const Vec2d u = length <= kMathEpsilon ? Vec2d(0.0, 0.0) : Vec2d(d / length);
    const Vec2d v = p - a;
    const double t = InnerProd2d(v, u);
    double segment;
    // t is how far along the segment the point projects, in length units. For (4, 3) and the side
    // from (4, 0) to (0, 3), u is (-0.8, 0.6) and t is 1.8 of 5, so the last branch applies and
    // gives |0 * 0.6 - 3 * -0.8| = 2.4.
    if (t <= 0.0) {
      segment = v.norm();
    } else if (t >= length) {
      segment = Distance2d(p, b);
    } else {
      segment = std::fabs(CrossProd2d(v, u));
    }
    best = std::min(best, segment);
  }
  return best;
}

// Results are compared with ==, not within a tolerance, so a faster query in the class must round
// exactly as the plain form does.
TEST(Polygon2dTest, DistanceAndContainmentMatchThePlainFormsExactly) {
  // Jittered rings, points around and on them (vertices and edge midpoints).
  std::mt19937_64 rng(4242);
  std::uniform_real_distribution<double> centre(-1e3, 1e3), radius(0.01, 40), jitter(0.3, 1.0), around(-60, 60);
  for (int n = 0; n < 200; ++n) {
    const double cx = centre(rng), cy = centre(rng), r = radius(rng);
    // Vertex counts run from 3 to 42, and 200 rounds use each count five times.
    const int k = 3 + n % 40;
    std::vector<Vec2d> ring;
    for (int j = 0; j < k; ++j) {
      const double a = 2 * kPi * j / k;
      // x and y draw separate jitters, so a vertex leaves both the circle and its even angle. The
      // factors stay positive, which keeps it in its own quadrant around the centre.
      ring.emplace_back(cx + r * jitter(rng) * std::cos(a), cy + r * jitter(rng) * std::sin(a));
    }
    const Polygon2d poly(ring);
    std::vector<Vec2d> points;
    // Offsets reach 60 while the radius stays below 40, which gives a mix of points in and out of
    // the ring.
    for (int q = 0; q < 30; ++q) points.emplace_back(cx + around(rng), cy + around(rng));
    for (int j = 0; j < k; ++j) {
      points.push_back(ring[j]);
      points.push_back((ring[j] + ring[(j + 1) % k]) * 0.5);
    }
    for (const Vec2d& p : points) {
      // The boundary is asked first because crossing parity can go either way for a point on an
      // edge.
      const bool inside = poly.IsPointOnBoundary(p) || [&] {
        bool odd = false;
        for (int i = 0, j = k - 1; i < k; j = i++) {
          // An edge counts when exactly one end is strictly above the point. Horizontal edges drop
          // out, and a vertex at the point's height is not counted twice where the ring passes
          // through it.
          if ((ring[i].y() > p.y()) == (ring[j].y() > p.y())) continue;
          const double c = CrossProd2d(p, ring[i], ring[j]);
          // Counts edges that cross the ray towards +x. With p at (0, 0) and an edge rising from
          // (1, -1) to (1, 1), c is 1 * 1 - (-1) * 1 = 2, so the edge lies to the right and flips
          // the parity.
          if (ring[j].y() > ring[i].y() ? c > 0.0 : c < 0.0) odd = !odd;
        }
        return odd;
      }();
      ASSERT_EQ(poly.IsPointIn(p), inside) << p.transpose();
      ASSERT_EQ(poly.DistanceTo(p), PlainDistance(ring, p, inside)) << p.transpose();
    }
  }
}

TEST(Polygon2dTest, CentroidBoxAndSegments) {
  const Polygon2d square(kSquare);
  EXPECT_DOUBLE_EQ(square.centroid().x(), 0.5);
  EXPECT_DOUBLE_EQ(square.centroid().y(), 0.5);
  EXPECT_EQ(Polygon2d(kSquareCw).centroid(), square.centroid());
  const Polygon2d repeated(kSquareRepeated);
  EXPECT_EQ(repeated.centroid(), square.centroid());
  ASSERT_EQ(repeated.segment_lengths().size(), 5u);
  // The repeated vertex yields a zero length and a zero direction, not a NaN from 0 / 0, and the
  // index after the last wraps to 0.
  EXPECT_EQ(repeated.segment_lengths()[4], 0.0);
  EXPECT_EQ(repeated.unit_directions()[4], Vec2d(0, 0));
  EXPECT_EQ(repeated.Next(4), 0u);

  const Polygon2d triangle(kTriangle);
  EXPECT_DOUBLE_EQ(triangle.centroid().x(), 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(triangle.centroid().y(), 1.0);
  EXPECT_EQ(triangle.min_x(), 0.0);
  EXPECT_EQ(triangle.max_x(), 4.0);
  EXPECT_EQ(triangle.max_y(), 3.0);
  EXPECT_EQ(triangle.point_count(), 3u);
  // Segment i starts at vertex i, so this is the side from (4, 0) to (0, 3).
  EXPECT_EQ(triangle.segment_lengths()[1], 5.0);
}

TEST(Polygon2dTest, HeadingFromPointToCentroid) {
  const Polygon2d square(kSquare);
  // Angles are counter-clockwise from +x, taken from the point towards the centroid (0.5, 0.5);
  // from (2, 0.5) that direction is (-1.5, 0), hence pi.
  EXPECT_DOUBLE_EQ(square.HeadingFrom({-1.0, 0.5}), 0.0);
  EXPECT_DOUBLE_EQ(square.HeadingFrom({0.5, -1.0}), kPi / 2);
  EXPECT_DOUBLE_EQ(square.HeadingFrom({2.0, 0.5}), kPi);
}

TEST(Polygon2dTest, EmptyAndDegenerateShapes) {
  for (const Polygon2d& empty : {Polygon2d(), Polygon2d(std::vector<Vec2d>{})}) {
    EXPECT_EQ(empty.point_count(), 0u);
    EXPECT_TRUE(empty.segment_lengths().empty());
    EXPECT_FALSE(empty.IsPointIn({0, 0}));
    EXPECT_FALSE(empty.IsPointOnBoundary({0, 0}));
    EXPECT_EQ(empty.DistanceTo({0, 0}), kInf);
    EXPECT_EQ(empty.min_x(), 0.0);
    EXPECT_EQ(empty.max_y(), 0.0);
    EXPECT_EQ(empty.centroid(), Vec2d(0, 0));
    EXPECT_DOUBLE_EQ(empty.HeadingFrom({-1, 0}), 0.0);  // towards (0, 0)
  }
  const Polygon2d one({{2, 3}});
  EXPECT_TRUE(one.IsPointIn({2, 3}));
  EXPECT_FALSE(one.IsPointIn({2, 3.1}));
  EXPECT_NEAR(one.DistanceTo({5, 7}), 5.0, 1e-12);
  // An empty polygon falls back to a (0, 0) centroid, but one with points and no area gives NaN,
  // so a nonzero point count does not guarantee a usable heading.
  EXPECT_TRUE(std::isnan(one.HeadingFrom({0, 0})));
  const Polygon2d two({{0, 0}, {2, 0}});
  EXPECT_TRUE(two.IsPointIn({1, 0}));
  EXPECT_FALSE(two.IsPointIn({1, 0.5}));
  EXPECT_TRUE(std::isnan(two.centroid().x()));
}

TEST(Polyline2dTest, DistanceAndContainmentTable) {
  const Polyline2d seg(kSegmentX);
  struct Case {
    Vec2d p;
    double distance;
    bool on;
  } cases[] = {
      {{5, 3}, 3.0, false}, {{13, 4}, 5.0, false}, {{-3, 0}, 3.0, false},
      {{5, 0}, 0.0, true},  {{10, 0}, 0.0, true},  {{10 + 1e-9, 0}, 1e-9, false},
  };
  // (13, 4) projects 3 past the end of the segment, so its distance is to the end point: sqrt(9 +
  // 16) = 5.
  for (const auto& c : cases) {
    EXPECT_NEAR(seg.DistanceTo(c.p), c.distance, 1e-12) << c.p.transpose();
    EXPECT_EQ(seg.IsPointIn(c.p), c.on) << c.p.transpose();
  }
  EXPECT_EQ(seg.segment_lengths().size(), 1u);
  EXPECT_EQ(seg.centroid(), Vec2d(5, 0));
  // An open chain has no inside: the square's interior is not "in".
  const Polyline2d open_square(kSquare);
  EXPECT_FALSE(open_square.IsPointIn({0.5, 0.5}));
  EXPECT_NEAR(open_square.DistanceTo({0.5, 0.5}), 0.5, 1e-12);
  EXPECT_NEAR(open_square.DistanceTo({-0.5, 0.5}), std::sqrt(0.5), 1e-12);  // no closing segment
}

TEST(Polyline2dTest, EmptyAndOnePoint) {
  const Polyline2d empty(std::vector<Vec2d>{});
  EXPECT_EQ(empty.DistanceTo({1, 1}), kInf);
  EXPECT_FALSE(empty.IsPointIn({0, 0}));
  EXPECT_EQ(Polyline2d().point_count(), 0u);

  const Polyline2d one({{3, 4}});
  EXPECT_EQ(one.DistanceTo({0, 0}), 5.0);  // the distance to the point
  EXPECT_EQ(one.DistanceTo({3, 4}), 0.0);
  // Unlike a one-point polygon, a one-point chain does not contain its own point, even though the
  // distance there is zero.
  EXPECT_FALSE(one.IsPointIn({3, 4}));
  EXPECT_EQ(one.centroid(), Vec2d(3, 4));
  EXPECT_EQ(one.min_x(), 3.0);
  EXPECT_EQ(one.max_y(), 4.0);
  EXPECT_TRUE(one.segment_lengths().empty());
}

TEST(MathUtilTest, PlanarAndSpatialHelpers) {
  const PointENU_t a{1, 2, 3};
  const PointENU_t b{4, 6, 15};
  EXPECT_EQ(Distance2d(a, b), 5.0);  // z ignored
  // The difference is (3, 4, 12), so z counts here: sqrt(9 + 16 + 144) = 13.
  EXPECT_EQ(Norm(Minus(b, a)), 13.0);
  EXPECT_EQ(CrossProd2d(a, b), 1 * 6 - 2 * 4);
  EXPECT_EQ(InnerProd2d(a, b), 4 + 12);
  EXPECT_EQ(CrossProd2d(Vec2d(0, 0), Vec2d(1, 0), Vec2d(0, 1)), 1.0);  // counter-clockwise
  EXPECT_TRUE(Equal(Plus(a, b), PointENU_t{5, 8, 18}));
  EXPECT_TRUE(Equal(Multiply(a, 2.0), PointENU_t{2, 4, 6}));
  EXPECT_TRUE(Equal(Divide(b, 2.0), PointENU_t{2, 3, 7.5}));
  EXPECT_TRUE(std::isinf(Divide(a, 0.0).x));
  const double nan = std::nan("");
  // NaN never compares equal, so a point holding one differs even from itself.
  EXPECT_FALSE(Equal(PointENU_t{nan, 0, 0}, PointENU_t{nan, 0, 0}));
  EXPECT_FALSE(Equal(PointLLH_t{nan, 0, 0}, PointLLH_t{nan, 0, 0}));
  EXPECT_TRUE(Equal(PointLLH_t{1, 2, 3}, PointLLH_t{1, 2, 3}));
  EXPECT_FALSE(Equal(PointLLH_t{1, 2, 3}, PointLLH_t{1, 2, 3.0000001}));
  EXPECT_EQ(Square(-3.0), 9.0);
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
