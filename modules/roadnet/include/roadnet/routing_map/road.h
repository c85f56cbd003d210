// A road (sections in order) and the directed link between two roads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {

class Road {
 public:
  explicit Road(const RoadData& data) : data_(data) {}
  explicit Road(RoadData&& data) : data_(std::move(data)) {}

  const RoadData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetName() const { return data_.name; }
  const double& GetLength() const { return data_.length; }
  const std::vector<std::string>& GetOverlapIds() const { return data_.overlap_ids; }
  const std::vector<std::string>& GetSectionIds() const { return data_.section_ids; }
  const std::vector<std::string>& GetPredecessorIds() const { return data_.predecessor_ids; }
  const std::vector<std::string>& GetSuccessorIds() const { return data_.successor_ids; }
  const RoadType& GetType() const { return data_.type; }

  std::vector<std::string> GetGroupTLIds() const;
  std::vector<std::string> GetJunctionIds() const;
  std::vector<std::string> GetStopLineIds() const;

 private:
  RoadData data_;
};

class RoadLink {
 public:
  explicit RoadLink(const RoadLinkData& data) : data_(data) {}
  explicit RoadLink(RoadLinkData&& data) : data_(std::move(data)) {}

  const RoadLinkData& GetData() const { return data_; }
  const std::string& GetId() const { return data_.id; }
  const std::string& GetFromRoadId() const { return data_.from_road_id; }
  const std::string& GetToRoadId() const { return data_.to_road_id; }
  TurnLink GetTurnLink() const { return data_.turn_link; }

 private:
  RoadLinkData data_;
};

}  // namespace hdm
}  // namespace orvanta
