// A map line: lane boundary, lane centre line, section boundary or the
// reference line of a lane link. Complete at construction; all queries const.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {

class Line {
 public:
  explicit Line(const LineData& data);
  explicit Line(LineData&& data);

  const LineData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::vector<PointENU_t>& GetGeometry() const { return data_.geometry; }
  double GetWidth() const { return data_.width; }
  std::uint16_t GetLineType() const { return data_.line_type; }
  bool IsWhite() const { return (data_.line_type & LINE_WHITE) != 0; }
  bool IsYellow() const { return (data_.line_type & LINE_YELLOW) != 0; }
  bool IsSolid() const { return (data_.line_type & LINE_SOLID) != 0; }
  bool IsRoadSide() const { return (data_.line_type & LINE_ROADSIDE) != 0; }
  bool IsVirtual() const { return (data_.line_type & LINE_VIRTUAL) != 0; }

  /// Planar heading (radians, 0 east) at a point index: forward difference at
  /// the first point, backward at the last, central in between, the chord of
  /// the whole line past the end; 0 for a line of fewer than two points.
  double GetHeading(std::uint64_t index) const;
  double GetHeading(const PointENU_t& p) const;

  /// Index of the point nearest to p, by a forward walk that stops at the
  /// first rise of the distance (virtual lines skip ahead while far away); the
  /// last point wins when it is strictly nearer. 0 for a line without points.
  std::uint64_t GetNearestIdx(const PointENU_t& p) const;

  /// Planar length from the point index to the last point; 0.0 with an ERROR
  /// line for an index past the end.
  double GetRemainLength(std::uint64_t index) const;
  double GetRemainLength(const PointENU_t& p) const;

  /// Distance from p to the polyline (z counts only before a segment's start);
  /// for a one-point line the distance to that point; +inf for no point.
  double Distance2Point(const PointENU_t& p) const;

 private:
  std::uint64_t point_count_;
  LineData data_;
};

}  // namespace hdm
}  // namespace orvanta
