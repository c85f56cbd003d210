// A junction (intersection area bounded by outline pieces) and a group of
// traffic lights that act together.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "roadnet/map_data.h"
#include "roadnet/polygon2d.h"

namespace orvanta {
namespace hdm {

class Junction {
 public:
  explicit Junction(const JunctionData& data) : data_(data) { SetPolygon(); }
  explicit Junction(JunctionData&& data) : data_(std::move(data)) { SetPolygon(); }

  const JunctionData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::vector<std::string>& GetOverlapIds() const { return data_.overlap_ids; }
  const std::vector<Boundary>& GetBoundaries() const { return data_.boundaries; }
  const Polygon2d& GetPoly2d() const { return polygon_; }

  /// Rebuilds the polygon from the boundaries, concatenated in order.
  void SetPolygon();
  bool IsPointIn(const PointENU_t& p) const;
  double Distance2Point(const PointENU_t& p) const;
  /// Direction (radians) from p towards the polygon's area centroid.
  double HeadingFromPoint2Junction(const PointENU_t& p) const;

  std::vector<std::string> GetLaneIds() const;
  std::vector<std::string> GetRoadIds() const;
  std::vector<std::string> GetSectionIds() const;

 private:
  JunctionData data_;
  Polygon2d polygon_;
};

class GroupTrafficLight {
 public:
  explicit GroupTrafficLight(const GroupTrafficLightData& data) : data_(data) {}
  explicit GroupTrafficLight(GroupTrafficLightData&& data) : data_(std::move(data)) {}

  const GroupTrafficLightData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::vector<std::string>& GetTrafficLightIds() const { return data_.traffic_light_ids; }
  std::uint16_t GetTurnType() const { return data_.turn_type; }
  bool ContainTurnLeft() const { return (data_.turn_type & TURN_LEFT) != 0; }
  bool ContainTurnRight() const { return (data_.turn_type & TURN_RIGHT) != 0; }
  bool ContainLeftAround() const { return (data_.turn_type & TURN_LEFT_AROUND) != 0; }
  bool ContainRightAround() const { return (data_.turn_type & TURN_RIGHT_AROUND) != 0; }
  bool ContainGoStraight() const { return (data_.turn_type & TURN_STRAIGHT) != 0; }

 private:
  GroupTrafficLightData data_;
};

}  // namespace hdm
}  // namespace orvanta
