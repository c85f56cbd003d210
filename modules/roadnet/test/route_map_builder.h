// Builds small maps for the routing tests: straight sections along +x with
// 3.5 m lanes, lane links with or without reference lines, junctions.
//
//   RouteMapBuilder b;
//   b.AddSection("r1", "s1", 0.0, 0.0, 99.0, {{"a"}, {"b"}});  // lanes left to right
//   b.AddSection("r2", "s2", 110.0, 0.0, 50.0, {{"c"}});
//   b.LinkLanes("ab", "a", "c", Straight(99, 5.25, 110, 1.75, 11));  // with a reference line
//   HDMapData map = b.Build();
//
// Lane i of a section of n lanes lies between y0 + (n - 1 - i) * 3.5 and
// y0 + (n - i) * 3.5, so the first lane is the leftmost. Centre lines and
// boundaries have a vertex every `step` metres (length / step + 1 vertices);
// every lane has one width per centre-line vertex. Neighbouring lanes of a
// section are each other's left and right neighbours, forward and changeable.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace testutil {

inline std::vector<PointENU_t> Straight(double x0, double y0, double x1, double y1, int steps) {
  std::vector<PointENU_t> points;
  for (int i = 0; i <= steps; ++i) points.push_back({x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 0.0});
  return points;
}

struct LaneSpec {
  std::string id;
  LaneType type = LANE_TYPE_DRIVING;
};

class RouteMapBuilder {
 public:
  static constexpr double kLaneWidth = 3.5;

  /// Origin of the map's local frame; an origin of (0, 0, 0) is never set on
  /// the process-wide converter by a load.
  explicit RouteMapBuilder(PointLLH_t origin = PointLLH_t{116.3, 39.9, 50.0}) {
    map_.header.version = "1.0";
    map_.header.origin = origin;
  }

  void SetRightHandDrive(bool value) { map_.header.right_hand_drive = value; }

  void AddSection(const std::string& road, const std::string& section_id, double x0, double y0, double length,
                  const std::vector<LaneSpec>& lanes, double step = 1.0) {
    auto& r = map_.routing_map_data;
    auto& s = map_.semantic_map_data;
    const int steps = static_cast<int>(std::lround(length / step));
    const double x1 = x0 + length;
    const std::size_t n = lanes.size();
    for (std::size_t b = 0; b <= n; ++b) {
      const double y = y0 + static_cast<double>(b) * kLaneWidth;
      s.lines.push_back({section_id + "_b" + std::to_string(b), Straight(x0, y, x1, y, steps), 0.15, 5});
    }
    SectionData section;
    section.id = section_id;
    section.road_id = road;
    section.length = length;
    section.left_boundary_id = section_id + "_b" + std::to_string(n);
    section.right_boundary_id = section_id + "_b0";
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t right = n - 1 - i;  // boundary index below lane i
      LaneData lane;
      lane.id = lanes[i].id;
      lane.road_id = road;
      lane.section_id = section_id;
      lane.left_line_id = section_id + "_b" + std::to_string(right + 1);
      lane.right_line_id = section_id + "_b" + std::to_string(right);
      lane.center_line_id = lanes[i].id + "_centre";
      const double yc = y0 + (static_cast<double>(right) + 0.5) * kLaneWidth;
      s.lines.push_back({lane.center_line_id, Straight(x0, yc, x1, yc, steps), 0.0, 0});
      lane.lane_type = lanes[i].type;
      lane.turn_type = 16;
      lane.length = length;
      lane.widths.assign(static_cast<std::size_t>(steps) + 1, kLaneWidth);
      if (i > 0) lane.left_neighbor_lane = {lanes[i - 1].id, true, true};
      if (i + 1 < n) lane.right_neighbor_lane = {lanes[i + 1].id, true, true};
      section.lane_ids.push_back(lane.id);
      r.lanes.push_back(std::move(lane));
    }
    r.sections.push_back(std::move(section));
    road_sections_[road].push_back(section_id);
    road_lengths_[road] += length;
    if (std::find(road_order_.begin(), road_order_.end(), road) == road_order_.end()) road_order_.push_back(road);
  }

  /// A lane link; an empty reference line makes a continuity link.
  void LinkLanes(const std::string& id, const std::string& from, const std::string& to,
                 const std::vector<PointENU_t>& ref_line = {}, TurnLink turn = TURN_LINK_STRAIGHT) {
    std::string ref_id;
    if (!ref_line.empty()) {
      ref_id = id + "_ref";
      map_.semantic_map_data.lines.push_back({ref_id, ref_line, 0.0, LINE_VIRTUAL});
    }
    map_.routing_map_data.lane_links.push_back({id, from, to, ref_id, turn});
    Lane(from)->successor_ids.push_back(id);
    Lane(to)->predecessor_ids.push_back(id);
  }

  /// A junction over the given polygon that the given lanes overlap; lanes
  /// know their junctions by overlap ids that contain "junction".
  void AddJunction(const std::string& id, const std::vector<PointENU_t>& polygon,
                   const std::vector<std::string>& lanes) {
    JunctionData junction;
    junction.id = id;
    junction.overlap_ids = lanes;
    junction.boundaries.push_back({false, polygon});
    map_.routing_map_data.junctions.push_back(std::move(junction));
    for (const auto& lane : lanes) Lane(lane)->overlap_ids.push_back(id);
  }

  /// The record of a lane added before, for changes the helpers do not make.
  LaneData* Lane(const std::string& id) {
    for (auto& lane : map_.routing_map_data.lanes) {
      if (lane.id == id) return &lane;
    }
    return nullptr;
  }
  LineData* Line(const std::string& id) {
    for (auto& line : map_.semantic_map_data.lines) {
      if (line.id == id) return &line;
    }
    return nullptr;
  }

  HDMapData Build() const {
    HDMapData map = map_;
    for (const auto& road_id : road_order_) {
      RoadData road;
      road.id = road_id;
      road.type = ROAD_TYPE_NORMAL;
      road.section_ids = road_sections_.at(road_id);
      road.length = road_lengths_.at(road_id);
      map.routing_map_data.roads.push_back(std::move(road));
    }
    return map;
  }

 private:
  HDMapData map_;
  std::vector<std::string> road_order_;
  std::map<std::string, std::vector<std::string>> road_sections_;
  std::map<std::string, double> road_lengths_;
};

}  // namespace testutil
}  // namespace hdm
}  // namespace orvanta
