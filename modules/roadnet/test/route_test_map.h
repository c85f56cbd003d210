// Small routing maps built in code for the topology-graph and search tests,
// loaded into the process-wide map (each test case runs in its own process).
//
//   RouteTestMap m;
//   m.Road("r", 150.0);
//   m.Section("s", "r", 150.0);
//   m.Lane("a", "s", {0, 0, 0}, {150, 0, 0});
//   m.Load();
//
// The references handed back are valid until the next element is added.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "roadnet/hdmap.h"
#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace testutil {

class RouteTestMap {
 public:
  RouteTestMap() {
    data_.header.version = "route-test";
    data_.header.origin = PointLLH_t{121.0, 31.0, 0.0};
  }

  void RightHandDrive(bool on) { data_.header.right_hand_drive = on; }

  RoadData& Road(const std::string& id, double length) {
    RoadData road;
    road.id = id;
    road.length = length;
    road.type = ROAD_TYPE_NORMAL;
    data_.routing_map_data.roads.push_back(road);
    return data_.routing_map_data.roads.back();
  }

  SectionData& Section(const std::string& id, const std::string& road, double length) {
    SectionData section;
    section.id = id;
    section.road_id = road;
    section.length = length;
    data_.routing_map_data.sections.push_back(section);
    for (auto& r : data_.routing_map_data.roads) {
      if (r.id == road) r.section_ids.push_back(id);
    }
    return data_.routing_map_data.sections.back();
  }

  /// A driving lane with a straight centre line of `points` points from a to
  /// b, boundary lines 1.75 m to either side, length |ab| and 3.5 m widths.
  LaneData& Lane(const std::string& id, const std::string& section, PointENU_t a, PointENU_t b, int points = 11) {
    const double len = std::hypot(b.x - a.x, b.y - a.y);
    const double nx = len > 0 ? -(b.y - a.y) / len * 1.75 : 0.0;  // to the left
    const double ny = len > 0 ? (b.x - a.x) / len * 1.75 : 1.75;
    AddLine("L_" + id, {a.x + nx, a.y + ny, 0}, {b.x + nx, b.y + ny, 0}, points);
    AddLine("R_" + id, {a.x - nx, a.y - ny, 0}, {b.x - nx, b.y - ny, 0}, points);
    AddLine("C_" + id, a, b, points);
    LaneData lane;
    lane.id = id;
    lane.section_id = section;
    for (auto& s : data_.routing_map_data.sections) {
      if (s.id == section) {
        lane.road_id = s.road_id;
        s.lane_ids.push_back(id);
        if (s.left_boundary_id.empty()) s.left_boundary_id = "L_" + id;
        s.right_boundary_id = "R_" + id;
      }
    }
    lane.left_line_id = "L_" + id;
    lane.right_line_id = "R_" + id;
    lane.center_line_id = "C_" + id;
    lane.lane_type = LANE_TYPE_DRIVING;
    lane.length = len;
    lane.widths.assign(points, 3.5);
    data_.routing_map_data.lanes.push_back(lane);
    return data_.routing_map_data.lanes.back();
  }

  LaneData& FindLane(const std::string& id) {
    for (auto& lane : data_.routing_map_data.lanes) {
      if (lane.id == id) return lane;
    }
    throw std::runtime_error("no lane " + id);
  }

  /// A lane link; `ref_length` > 0 adds a straight reference line that long,
  /// 0 makes a continuity link, < 0 names a reference line the map lacks.
  void Link(const std::string& id, const std::string& from, const std::string& to, TurnLink turn,
            double ref_length = 0.0) {
    std::string ref;
    if (ref_length > 0) {
      ref = "ref_" + id;
      AddLine(ref, {0, -100, 0}, {ref_length, -100, 0}, 3);
    } else if (ref_length < 0) {
      ref = "missing_ref_" + id;
    }
    data_.routing_map_data.lane_links.push_back({id, from, to, ref, turn});
    FindLane(from).successor_ids.push_back(id);
    FindLane(to).predecessor_ids.push_back(id);
  }

  /// `left` lies left of `right`: each names the other as its neighbour.
  void Neighbors(const std::string& left, const std::string& right, bool change = true) {
    FindLane(left).right_neighbor_lane = {right, true, change};
    FindLane(right).left_neighbor_lane = {left, true, change};
  }

  void AddLine(const std::string& id, PointENU_t a, PointENU_t b, int points) {
    LineData line;
    line.id = id;
    for (int i = 0; i < points; ++i) {
      const double t = points > 1 ? static_cast<double>(i) / (points - 1) : 0.0;
      line.geometry.push_back({a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, 0.0});
    }
    data_.semantic_map_data.lines.push_back(line);
  }

  LineData& FindLine(const std::string& id) {
    for (auto& line : data_.semantic_map_data.lines) {
      if (line.id == id) return line;
    }
    throw std::runtime_error("no line " + id);
  }

  HDMapData& data() { return data_; }

  /// Sections without lanes get boundary lines of their own, as the store
  /// needs them.
  int Load() {
    for (auto& section : data_.routing_map_data.sections) {
      if (!section.left_boundary_id.empty()) continue;
      section.left_boundary_id = "SL_" + section.id;
      section.right_boundary_id = "SR_" + section.id;
      AddLine(section.left_boundary_id, {0, 1, 0}, {1, 1, 0}, 2);
      AddLine(section.right_boundary_id, {0, 0, 0}, {1, 0, 0}, 2);
    }
    return HDMapUtil::GetInstance().LoadMap(data_);
  }

 private:
  HDMapData data_;
};

}  // namespace testutil
}  // namespace hdm
}  // namespace orvanta
