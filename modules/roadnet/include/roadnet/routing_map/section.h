// A section of a road (lanes side by side between two boundary lines) and the
// directed link between two sections.
#pragma once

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

class Section {
 public:
  explicit Section(const SectionData& data) : data_(data) {}
  explicit Section(SectionData&& data) : data_(std::move(data)) {}

  const SectionData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetRoadId() const { return data_.road_id; }
  const double& GetLength() const { return data_.length; }
  const std::vector<std::string>& GetLaneIds() const { return data_.lane_ids; }
  const std::vector<std::string>& GetOverlapIds() const { return data_.overlap_ids; }
  const std::string& GetLeftBoundId() const { return data_.left_boundary_id; }
  const std::string& GetRightBoundId() const { return data_.right_boundary_id; }
  const std::vector<std::string>& GetPredecessorIds() const { return data_.predecessor_ids; }
  const std::vector<std::string>& GetSuccessorIds() const { return data_.successor_ids; }
  const Polygon2d& GetPoly2d() const { return polygon_; }
  const PointENU_t& GetEndPoint() const { return end_point_; }

  /// Builds the polygon (left boundary forwards, right boundary backwards) and
  /// the end point. MAP_MISSING_ELEMENT with an ERROR line when a line is
  /// missing.
  int SetPolygon(const std::shared_ptr<const Line>& left, const std::shared_ptr<const Line>& right);
  bool IsPointIn(const PointENU_t& p) const;
  double Distance2Point(const PointENU_t& p) const;

  std::vector<std::string> GetGroupTLIds() const;
  std::vector<std::string> GetJunctionIds() const;
  std::vector<std::string> GetStopLineIds() const;

 private:
  SectionData data_;
  Polygon2d polygon_;
  PointENU_t end_point_{};
};

class SectionLink {
 public:
  explicit SectionLink(const SectionLinkData& data) : data_(data) {}
  explicit SectionLink(SectionLinkData&& data) : data_(std::move(data)) {}

  const SectionLinkData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetFromSectionId() const { return data_.from_section_id; }
  const std::string& GetToSectionId() const { return data_.to_section_id; }
  TurnLink GetTurnLink() const { return data_.turn_link; }

 private:
  SectionLinkData data_;
};

}  // namespace hdm
}  // namespace orvanta
