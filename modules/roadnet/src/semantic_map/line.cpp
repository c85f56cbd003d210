#include "roadnet/semantic_map/line.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "groundwork/log.h"
#include "roadnet/math_util.h"

namespace orvanta {
namespace hdm {

Line::Line(const LineData& data) : point_count_(data.geometry.size()), data_(data) {}

Line::Line(LineData&& data) : point_count_(data.geometry.size()), data_(std::move(data)) {}

double Line::GetHeading(std::uint64_t index) const {
  const std::uint64_t n = point_count_;
  if (n < 2) return 0.0;  // no direction without a second point
  std::uint64_t a = 0;
  std::uint64_t b = n - 1;
  if (index == 0) {
    b = 1;
  } else if (index < n - 1) {
    a = index - 1;
    b = index + 1;
  } else if (index == n - 1) {
    a = n - 2;
  }
  const PointENU_t& pa = data_.geometry[a];
  const PointENU_t& pb = data_.geometry[b];
  return std::atan2(pb.y - pa.y, pb.x - pa.x);
}

double Line::GetHeading(const PointENU_t& p) const { return GetHeading(GetNearestIdx(p)); }

std::uint64_t Line::GetNearestIdx(const PointENU_t& p) const {
  const std::uint64_t n = point_count_;
  if (n == 0) return 0;
  const bool is_virtual = IsVirtual();
  std::uint64_t best = 0;
  double min = std::numeric_limits<double>::max();
  double last = min;
  std::uint64_t i = 0;
  while (i < n) {
    const double d = Distance2d(p, data_.geometry[i]);
    if (d > last) {
      ORV_FILE_DEBUG("HDMAP") << "last dis:" << last << ", cur dis:" << d;
      break;
    }
    last = d;
    if (d < min) best = i;
    min = std::min(min, d);
    if (is_virtual && d > 5.0) {
      // Far from a virtual line: skip ahead in proportion to the distance. A
      // jump past the end ends the walk (and keeps the cast in range).
      const double jump = std::trunc((d - 1.0) / 0.2);
      if (jump >= static_cast<double>(n - i)) break;
      i += static_cast<std::uint64_t>(jump);
    } else {
      ++i;
    }
  }
  if (Distance2d(p, data_.geometry[n - 1]) < min) best = n - 1;
  return best;
}

double Line::GetRemainLength(std::uint64_t index) const {
  const std::uint64_t n = point_count_;
  if (n == 0 || index > n - 1) {
    ORV_ERROR("HDMAP") << "index " << index << "invalid";
    return 0.0;
  }
  double length = 0.0;
  for (std::uint64_t k = index; k + 1 < n; ++k) {
    length += Distance2d(data_.geometry[k], data_.geometry[k + 1]);
  }
  return length;
}

double Line::GetRemainLength(const PointENU_t& p) const { return GetRemainLength(GetNearestIdx(p)); }

double Line::Distance2Point(const PointENU_t& p) const {
  const std::uint64_t n = point_count_;
  if (n == 0) return std::numeric_limits<double>::infinity();
  // A single point behaves as a segment of no length: the distance to it.
  if (n == 1) return Norm(Minus(p, data_.geometry[0]));
  double result = std::numeric_limits<double>::infinity();
  for (std::uint64_t k = 0; k + 1 < n; ++k) {
    const PointENU_t& a = data_.geometry[k];
    const PointENU_t& b = data_.geometry[k + 1];
    const PointENU_t v = Minus(p, a);
    const PointENU_t s = Minus(b, a);
    const double length = Norm(s);
    const PointENU_t u = length > kMathEpsilon ? Divide(s, length) : PointENU_t{};
    const double t = InnerProd2d(v, u);
    double d;
    if (t <= 0.0) {
      d = Norm(v);
    } else if (t >= length) {
      d = Distance2d(p, b);
    } else {
      d = std::fabs(CrossProd2d(v, u));
    }
    result = std::min(result, d);
  }
  return result;
}

}  // namespace hdm
}  // namespace orvanta
