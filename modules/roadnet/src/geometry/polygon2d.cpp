#include "roadnet/polygon2d.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace orvanta {
namespace hdm {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// ---- shared parts ----------------------------------------------------------

Shape2dBase::Shape2dBase(std::vector<Vec2d> points)
    : points_(std::move(points)), point_count_(static_cast<std::uint32_t>(points_.size())) {
  // An empty list gives the empty shape: box and centroid stay at 0.
  if (!points_.empty()) {
    min_x_ = max_x_ = points_[0].x();
    min_y_ = max_y_ = points_[0].y();
  }
}

void Shape2dBase::AppendSegment(const Vec2d& from, const Vec2d& to) {
  const Vec2d d = to - from;
  const double length = d.norm();
  segment_lengths_.push_back(length);
  unit_directions_.push_back(length <= kMathEpsilon ? Vec2d(0.0, 0.0) : Vec2d(d / length));
}

void Shape2dBase::Widen(const Vec2d& p) {
  if (p.x() < min_x_) min_x_ = p.x();
  if (p.x() > max_x_) max_x_ = p.x();
  if (p.y() < min_y_) min_y_ = p.y();
  if (p.y() > max_y_) max_y_ = p.y();
}


// ---- Polygon2d ---------------------------------------------------------------

Polygon2d::Polygon2d(std::vector<Vec2d> points) : Shape2dBase(std::move(points)) {
  if (point_count_ == 0) return;  // the empty shape
  segment_lengths_.reserve(point_count_);
  unit_directions_.reserve(point_count_);
  for (std::uint32_t i = 0; i < point_count_; ++i) {
    AppendSegment(points_[i], points_[Next(i)]);
    Widen(points_[i]);
  }
  ComputeCentroid();
}

void Polygon2d::ComputeCentroid() {
  if (point_count_ == 0) {
    centroid_ = Vec2d(0.0, 0.0);
    return;
  }
  double area = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  for (std::uint32_t i = 0; i < point_count_; ++i) {
    const Vec2d& a = points_[i];
    const Vec2d& b = points_[Next(i)];
    const double ai = (a.x() * b.y() - a.y() * b.x()) * 0.5;
    area += ai;
    sx += ((a.x() + b.x()) / 3.0) * ai;
    sy += ((a.y() + b.y()) / 3.0) * ai;
  }
  centroid_ = Vec2d(sx / area, sy / area);  // NaN for a ring of no area
}

bool Polygon2d::IsPointOnBoundary(const Vec2d& p) const {
  for (std::uint32_t i = 0; i < point_count_; ++i) {
    if (OnSegment(p, points_[i], points_[Next(i)], segment_lengths_[i])) return true;
  }
  return false;
}

bool Polygon2d::IsPointIn(const Vec2d& p) const {
  // Beyond the box (widened by the tolerance) no segment can hold p and the
  // ray crosses the ring an even number of times.
  if (OutsideBox(p)) return false;
  if (point_count_ == 0) return false;
  // On the boundary (any segment) it is in; otherwise the crossing parity of
  // the ray from p towards +x decides, each edge half-open in y. One pass
  // serves both: segment j runs from point j to point i.
  bool inside = false;
  for (std::uint32_t i = 0, j = point_count_ - 1; i < point_count_; j = i++) {
    const Vec2d& pi = points_[i];
    const Vec2d& pj = points_[j];
    if (OnSegment(p, pj, pi, segment_lengths_[j])) return true;
    if ((pi.y() > p.y()) == (pj.y() > p.y())) continue;
    const double c = CrossProd2d(p, pi, pj);
    if (pj.y() > pi.y() ? c > 0.0 : c < 0.0) inside = !inside;
  }
  return inside;
}

double Polygon2d::DistanceTo(const Vec2d& p) const {
  if (IsPointIn(p)) return 0.0;
  // The least of SegmentDistance over the segments. Distances to segment ends
  // are compared squared and rooted once at the end: the square root is
  // monotonic and correctly rounded, so the root of the least square is the
  // least of the roots, the value SegmentDistance would give for it.
  double best_across = kInf;
  double best_square = kInf;
  for (std::uint32_t i = 0; i < point_count_; ++i) {
    const Vec2d& a = points_[i];
    const Vec2d& u = unit_directions_[i];
    const double vx = p.x() - a.x();
    const double vy = p.y() - a.y();
    const double t = vx * u.x() + vy * u.y();
    if (t <= 0.0) {
      const double square = vx * vx + vy * vy;
      if (square < best_square) best_square = square;
    } else if (t >= segment_lengths_[i]) {
      const Vec2d& b = points_[Next(i)];
      const double dx = p.x() - b.x();
      const double dy = p.y() - b.y();
      const double square = dx * dx + dy * dy;
      if (square < best_square) best_square = square;
    } else {
      const double across = std::fabs(vx * u.y() - vy * u.x());
      if (across < best_across) best_across = across;
    }
  }
  return std::min(best_across, std::sqrt(best_square));
}

double Polygon2d::HeadingFrom(const Vec2d& p) const {
  return std::atan2(centroid_.y() - p.y(), centroid_.x() - p.x());
}

// ---- Polyline2d --------------------------------------------------------------

Polyline2d::Polyline2d(std::vector<Vec2d> points) : Shape2dBase(std::move(points)) {
  if (point_count_ == 0) return;  // the empty shape
  Vec2d sum = points_[0];
  segment_lengths_.reserve(point_count_ - 1);
  unit_directions_.reserve(point_count_ - 1);
  for (std::uint32_t i = 1; i < point_count_; ++i) {
    AppendSegment(points_[i - 1], points_[i]);
    sum += points_[i];
    Widen(points_[i]);
  }
  centroid_ = sum / static_cast<double>(point_count_);
}

bool Polyline2d::IsPointIn(const Vec2d& p) const {
  for (std::uint32_t i = 0; i + 1 < point_count_; ++i) {
    if (OnSegment(p, points_[i], points_[i + 1], segment_lengths_[i])) return true;
  }
  return false;
}

double Polyline2d::DistanceTo(const Vec2d& p) const {
  if (point_count_ == 0) return kInf;
  // A single point is a segment of no length: its distance is the distance to it.
  if (point_count_ == 1) return Distance2d(p, points_[0]);
  double best = kInf;
  for (std::uint32_t i = 0; i + 1 < point_count_; ++i) {
    best = std::min(best, SegmentDistance(i, p, points_[i + 1]));
  }
  return best;
}

double Polyline2d::HeadingFrom(const Vec2d& p) const {
  return std::atan2(centroid_.y() - p.y(), centroid_.x() - p.x());
}

}  // namespace hdm
}  // namespace orvanta
