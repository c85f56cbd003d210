// A generator of routable grid maps for the routing benchmark and tests:
// `rows` eastbound roads, `pitch` metres apart (row r at y = r x pitch), each
// of `sections` sections `section_length` long with `lanes` lanes of 3.5 m
// (lane 0 leftmost, i.e. northernmost). Every lane:
//   - continues straight (a continuity link) into the same lane of the next
//     section of its road;
//   - may change to its neighbours (both sides allowed);
//   - the leftmost lane turns left into the leftmost lane of the next section
//     of the row to the north, the rightmost lane right into the rightmost
//     lane of the next section of the row to the south (reference lines drawn
//     straight between the lanes' ends);
//   - the last section of a row links (straight, with a reference line) into
//     the first section of the next row, the last row into the first, so that
//     every lane can reach every other.
// Lane count = rows x sections x lanes.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace routing_grid {

struct GridSpec {
  int rows = 10;
  int sections = 10;
  int lanes = 3;
  double section_length = 200.0;
  double pitch = 30.0;
  int points_per_line = 5;
};

inline std::string LaneId(int row, int section, int lane) {
  return "lane_" + std::to_string(row) + "_" + std::to_string(section) + "_" + std::to_string(lane);
}

inline LineData StraightLine(const std::string& id, double x0, double y0, double x1, double y1, int points) {
  LineData line;
  line.id = id;
  line.width = 0.15;
  line.geometry.reserve(points);
  for (int i = 0; i < points; ++i) {
    const double t = points > 1 ? static_cast<double>(i) / (points - 1) : 0.0;
    line.geometry.push_back({x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, 0.0});
  }
  return line;
}

inline HDMapData GenerateRoutingGrid(const GridSpec& spec) {
  constexpr double kLaneWidth = 3.5;
  HDMapData map;
  map.header.version = "grid";
  map.header.origin = PointLLH_t{121.0, 31.0, 0.0};
  auto& r = map.routing_map_data;
  auto& s = map.semantic_map_data;
  const int rows = spec.rows, sections = spec.sections, lanes = spec.lanes;
  const double length = spec.section_length;
  auto lane_y = [&](int row, int lane) { return row * spec.pitch - (lane + 0.5) * kLaneWidth; };
  // Lane data is indexed (row, section, lane) while it is built, then moved out.
  std::vector<LaneData> all(static_cast<std::size_t>(rows) * sections * lanes);
  auto at = [&](int row, int section, int lane) -> LaneData& {
    return all[(static_cast<std::size_t>(row) * sections + section) * lanes + lane];
  };
  auto link = [&](const std::string& id, int r0, int s0, int l0, int r1, int s1, int l1, TurnLink turn, bool ref) {
    LaneData& from = at(r0, s0, l0);
    LaneData& to = at(r1, s1, l1);
    LaneLinkData data{id, from.id, to.id, "", turn};
    if (ref) {
      data.ref_line_id = "ref_" + id;
      s.lines.push_back(StraightLine(data.ref_line_id, (s0 + 1) * length, lane_y(r0, l0), s1 * length, lane_y(r1, l1),
                                     spec.points_per_line));
    }
    from.successor_ids.push_back(id);
    to.predecessor_ids.push_back(id);
    r.lane_links.push_back(std::move(data));
  };

  for (int row = 0; row < rows; ++row) {
    RoadData road;
    road.id = "road_" + std::to_string(row);
    road.length = length * sections;
    road.type = ROAD_TYPE_NORMAL;
    for (int sec = 0; sec < sections; ++sec) {
      const std::string tag = std::to_string(row) + "_" + std::to_string(sec);
      const double x0 = sec * length, x1 = x0 + length;
      for (int b = 0; b <= lanes; ++b) {
        const double y = row * spec.pitch - b * kLaneWidth;
        s.lines.push_back(StraightLine("bound_" + tag + "_" + std::to_string(b), x0, y, x1, y, spec.points_per_line));
      }
      SectionData section;
      section.id = "section_" + tag;
      section.road_id = road.id;
      section.length = length;
      section.left_boundary_id = "bound_" + tag + "_0";
      section.right_boundary_id = "bound_" + tag + "_" + std::to_string(lanes);
      for (int l = 0; l < lanes; ++l) {
        LaneData& lane = at(row, sec, l);
        lane.id = LaneId(row, sec, l);
        lane.road_id = road.id;
        lane.section_id = section.id;
        lane.left_line_id = "bound_" + tag + "_" + std::to_string(l);
        lane.right_line_id = "bound_" + tag + "_" + std::to_string(l + 1);
        lane.center_line_id = "center_" + lane.id;
        s.lines.push_back(StraightLine(lane.center_line_id, x0, lane_y(row, l), x1, lane_y(row, l), spec.points_per_line));
        lane.lane_type = LANE_TYPE_DRIVING;
        lane.turn_type = 16;
        lane.length = length;
        lane.widths.assign(spec.points_per_line, kLaneWidth);
        if (l > 0) lane.left_neighbor_lane = {LaneId(row, sec, l - 1), true, true};
        if (l + 1 < lanes) lane.right_neighbor_lane = {LaneId(row, sec, l + 1), true, true};
        section.lane_ids.push_back(lane.id);
      }
      road.section_ids.push_back(section.id);
      r.sections.push_back(std::move(section));
    }
    r.roads.push_back(std::move(road));
  }

  for (int row = 0; row < rows; ++row) {
    for (int sec = 0; sec < sections; ++sec) {
      const std::string tag = std::to_string(row) + "_" + std::to_string(sec) + "_";
      if (sec + 1 < sections) {
        for (int l = 0; l < lanes; ++l) {
          link("ll_" + tag + std::to_string(l), row, sec, l, row, sec + 1, l, TURN_LINK_STRAIGHT, false);
        }
        if (row + 1 < rows) link("left_" + tag, row, sec, 0, row + 1, sec + 1, 0, TURN_LINK_LEFT, true);
        if (row > 0) link("right_" + tag, row, sec, lanes - 1, row - 1, sec + 1, lanes - 1, TURN_LINK_RIGHT, true);
      } else if (rows > 1 || sections > 1) {
        const int next = (row + 1) % rows;
        for (int l = 0; l < lanes; ++l) {
          link("wrap_" + tag + std::to_string(l), row, sec, l, next, 0, l, TURN_LINK_STRAIGHT, true);
        }
      }
    }
  }
  r.lanes = std::move(all);
  return map;
}

}  // namespace routing_grid
}  // namespace hdm
}  // namespace orvanta
