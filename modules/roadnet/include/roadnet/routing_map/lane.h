// A lane of the routing map and the directed lane link between two lanes.
// Written only while the store loads; handed out as shared pointers to const.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "roadnet/map_data.h"
#include "roadnet/map_status.h"
#include "roadnet/polygon2d.h"
#include "roadnet/semantic_map/line.h"

namespace orvanta {
namespace hdm {

class Lane {
 public:
  explicit Lane(const LaneData& data) : data_(data) {}
  explicit Lane(LaneData&& data) : data_(std::move(data)) {}

  const LaneData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetRoadId() const { return data_.road_id; }
  const std::string& GetSectionId() const { return data_.section_id; }
  const std::string& GetLeftLineId() const { return data_.left_line_id; }
  const std::string& GetRightLineId() const { return data_.right_line_id; }
  const std::string& GetCenterLineId() const { return data_.center_line_id; }
  const std::vector<std::string>& GetOverlapIds() const { return data_.overlap_ids; }
  double GetLength() const { return data_.length; }
  double GetMaxSpeed() const { return data_.max_speed; }
  double GetMinSpeed() const { return data_.min_speed; }
  const std::vector<double>& GetWidths() const { return data_.widths; }
  std::uint16_t GetTurnType() const { return data_.turn_type; }
  LaneType GetLaneType() const { return data_.lane_type; }
  const std::vector<std::string>& GetSuccessorLinkIds() const { return data_.successor_ids; }
  const std::vector<std::string>& GetPredecessorLinkIds() const { return data_.predecessor_ids; }
  const LaneNeighbor& GetLeftNeighbor() const { return data_.left_neighbor_lane; }
  const LaneNeighbor& GetRightNeighbor() const { return data_.right_neighbor_lane; }
  const std::string& GetLeftNeighborId() const { return data_.left_neighbor_lane.lane_id; }
  const std::string& GetRightNeighborId() const { return data_.right_neighbor_lane.lane_id; }
  bool IsLeftNeighborExist() const { return !data_.left_neighbor_lane.lane_id.empty(); }
  bool IsRightNeighborExist() const { return !data_.right_neighbor_lane.lane_id.empty(); }
  bool IsLeftNeighborForward() const { return data_.left_neighbor_lane.forward; }
  bool IsRightNeighborForward() const { return data_.right_neighbor_lane.forward; }
  bool LeftNeighborCanChange() const { return data_.left_neighbor_lane.change; }
  bool RightNeighborCanChange() const { return data_.right_neighbor_lane.change; }
  const Polygon2d& GetPoly2d() const { return polygon_; }
  const PointENU_t& GetEndPoint() const { return end_point_; }
  const PointENU_t& GetBeginPoint() const { return begin_point_; }

  /// Left, right or straight waiting zone.
  bool IsWaitingZone() const {
    return static_cast<std::uint32_t>(data_.lane_type) - 2u <= 2u;
  }
  /// Driving lane or waiting zone.
  bool IsDrivable() const { return data_.lane_type == LANE_TYPE_DRIVING || IsWaitingZone(); }

  // One direction bit each.
  bool CanTurnLeft() const { return (data_.turn_type & TURN_LEFT) != 0; }
  bool CanTurnRight() const { return (data_.turn_type & TURN_RIGHT) != 0; }
  bool CanLeftAround() const { return (data_.turn_type & TURN_LEFT_AROUND) != 0; }
  bool CanRightAround() const { return (data_.turn_type & TURN_RIGHT_AROUND) != 0; }
  bool CanGoStraight() const { return (data_.turn_type & TURN_STRAIGHT) != 0; }
  // Exact direction sets.
  bool TurnLeft() const { return data_.turn_type == 1; }
  bool TurnRight() const { return data_.turn_type == 2; }
  bool TurnLeftRight() const { return data_.turn_type == 3; }
  bool LeftAround() const { return data_.turn_type == 4; }
  bool TurnLeftWithAround() const { return data_.turn_type == 5; }
  bool RightAround() const { return data_.turn_type == 8; }
  bool TurnRightWithAround() const { return data_.turn_type == 10; }
  bool GoStraight() const { return data_.turn_type == 16; }
  bool StraightLeft() const { return data_.turn_type == 17; }
  bool StraightRight() const { return data_.turn_type == 18; }
  bool StraightLeftAround() const { return data_.turn_type == 20; }
  bool StraightLeftWithAround() const { return data_.turn_type == 21; }
  bool StraightRightAround() const { return data_.turn_type == 24; }
  bool StraightRightWithAround() const { return data_.turn_type == 26; }
  bool Free2Go() const { return data_.turn_type == TURN_FREE; }

  /// Builds the polygon (left line forwards, right line backwards) and the
  /// begin and end points. MAP_MISSING_ELEMENT with an ERROR line when a line
  /// is missing; the lane then stays as it was.
  int SetPolygon(const std::shared_ptr<const Line>& left, const std::shared_ptr<const Line>& right);
  bool IsPointIn(const PointENU_t& p) const;
  /// 0 inside or on the boundary; +inf without polygon.
  double Distance2Point(const PointENU_t& p) const;
  /// Width at the centre-line point nearest to p; -1.0 with an ERROR line when
  /// the widths do not match the centre line (or there is none).
  double GetWidth(const PointENU_t& p, const std::shared_ptr<const Line>& center_line) const;

  int SetDangerPoints(const PointENU_t& first, const PointENU_t& second);
  bool HasDangerArea() const { return danger_first_.x != 0.0 || danger_first_.y != 0.0; }
  std::pair<PointENU_t, PointENU_t> GetDangerPoints() const { return {danger_first_, danger_second_}; }

  std::vector<std::string> GetGroupTLIds() const;
  std::vector<std::string> GetJunctionIds() const;
  std::vector<std::string> GetStopLineIds() const;

 private:
  LaneData data_;
  Polygon2d polygon_;
  PointENU_t end_point_{};
  PointENU_t begin_point_{};
  PointENU_t danger_first_{};
  PointENU_t danger_second_{};
};

class LaneLink {
 public:
  explicit LaneLink(const LaneLinkData& data) : data_(data) {}
  explicit LaneLink(LaneLinkData&& data) : data_(std::move(data)) {}

  const LaneLinkData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetFromLaneId() const { return data_.from_lane_id; }
  const std::string& GetToLaneId() const { return data_.to_lane_id; }
  const std::string& GetRefLineId() const { return data_.ref_line_id; }
  TurnLink GetTurnLink() const { return data_.turn_link; }
  /// No reference line: the to-lane continues the from-lane.
  bool IsContinuity() const { return data_.ref_line_id.empty(); }

 private:
  LaneLinkData data_;
};

}  // namespace hdm
}  // namespace orvanta
