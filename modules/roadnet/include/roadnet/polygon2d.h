// Closed and open plane shapes of map elements. Segment data, bounding box and
// centroid are computed once at construction; every query is const.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "roadnet/math_util.h"

namespace orvanta {
namespace hdm {

/// Members shared by both shapes.
class Shape2dBase {
 public:
  const std::vector<Vec2d>& points() const { return points_; }
  const std::vector<double>& segment_lengths() const { return segment_lengths_; }
  const std::vector<Vec2d>& unit_directions() const { return unit_directions_; }
  std::uint32_t point_count() const { return point_count_; }
  double min_x() const { return min_x_; }
  double max_x() const { return max_x_; }
  double min_y() const { return min_y_; }
  double max_y() const { return max_y_; }
  const Vec2d& centroid() const { return centroid_; }

  /// min(a, b) - tolerance <= v <= max(a, b) + tolerance.
  static bool IsWithIn(double v, double a, double b) {
    return std::min(a, b) - kMathEpsilon <= v && v <= std::max(a, b) + kMathEpsilon;
  }

 protected:
  Shape2dBase() = default;
  explicit Shape2dBase(std::vector<Vec2d> points);
  void AppendSegment(const Vec2d& from, const Vec2d& to);
  void Widen(const Vec2d& p);
  // The two per-segment helpers are inline: every shape distance and
  // containment test calls them once per segment.
  /// Shortest distance from p to segment i (start a, end b), clamped at its ends.
  double SegmentDistance(std::size_t i, const Vec2d& p, const Vec2d& b) const {
    const Vec2d v = p - points_[i];
    const double t = InnerProd2d(v, unit_directions_[i]);
    if (t <= 0.0) return v.norm();
    if (t >= segment_lengths_[i]) return Distance2d(p, b);
    return std::fabs(CrossProd2d(v, unit_directions_[i]));
  }
  /// p lies outside the bounding box widened by the tolerance.
  bool OutsideBox(const Vec2d& p) const {
    return point_count_ == 0 || p.x() < min_x_ - kMathEpsilon || p.x() > max_x_ + kMathEpsilon ||
           p.y() < min_y_ - kMathEpsilon || p.y() > max_y_ + kMathEpsilon;
  }
  /// p lies on segment a-b within the tolerance.
  static bool OnSegment(const Vec2d& p, const Vec2d& a, const Vec2d& b, double length) {
    if (length <= kMathEpsilon) {
      return std::fabs(p.x() - a.x()) <= kMathEpsilon && std::fabs(p.y() - a.y()) <= kMathEpsilon;
    }
    return std::fabs(CrossProd2d(p, a, b)) <= kMathEpsilon && IsWithIn(p.x(), a.x(), b.x()) &&
           IsWithIn(p.y(), a.y(), b.y());
  }

  std::vector<Vec2d> points_;
  std::vector<double> segment_lengths_;
  std::vector<Vec2d> unit_directions_;
  std::uint32_t point_count_ = 0;
  double min_x_ = 0.0;
  double max_x_ = 0.0;
  double min_y_ = 0.0;
  double max_y_ = 0.0;
  Vec2d centroid_{0.0, 0.0};
};

/// A closed ring: segment i runs from point i to point Next(i), the last one
/// back to point 0. An empty polygon contains nothing and is infinitely far.
class Polygon2d : public Shape2dBase {
 public:
  Polygon2d() = default;
  explicit Polygon2d(std::vector<Vec2d> points);

  /// Inside the ring or on its boundary.
  bool IsPointIn(const Vec2d& p) const;
  bool IsPointOnBoundary(const Vec2d& p) const;
  /// 0 inside or on the boundary, else the distance to the nearest segment.
  double DistanceTo(const Vec2d& p) const;
  /// atan2 direction from p to the area centroid (NaN for a ring of no area).
  double HeadingFrom(const Vec2d& p) const;
  std::uint32_t Next(std::uint32_t i) const { return i + 1 < point_count_ ? i + 1 : 0; }
  void ComputeCentroid();
};

/// An open chain: segment i runs from point i to point i + 1.
class Polyline2d : public Shape2dBase {
 public:
  Polyline2d() = default;
  explicit Polyline2d(std::vector<Vec2d> points);

  /// On one of the segments within the tolerance.
  bool IsPointIn(const Vec2d& p) const;
  /// Distance to the nearest segment; for one point the distance to it; +inf
  /// for no point.
  double DistanceTo(const Vec2d& p) const;
  /// atan2 direction from p to the mean of the points.
  double HeadingFrom(const Vec2d& p) const;
};

}  // namespace hdm
}  // namespace orvanta
