// A generator of routable grid maps for the routing benchmark and tests: a
// two-way street grid. Row r (0 .. rows-1, `pitch` metres apart, centre line
// at y = r x pitch) has an eastbound road "e<r>" south of its centre line and
// a westbound road "w<r>" north of it; each is cut into `sections` sections of
// `section_length` metres with `lanes` lanes of 3.5 m (lane 0 is the lane
// next to the centre line, the leftmost in the direction of travel). Every
// lane
//   - continues straight (a continuity link) into the same lane of the next
//     section of its road;
//   - may change to its neighbours (both sides allowed);
// and at each section end (reference lines drawn straight between the lanes'
// ends):
//   - lane 0 turns left into lane 0 of the next section of the same direction
//     one row over (to the north when eastbound, the south when westbound);
//   - lane 1 turns left onto the other direction one row over, into its last
//     lane, at the same x;
//   - the last lane turns right into the last lane of the next section of the
//     same direction one row over on the other side, and right onto the other
//     direction one row over, into its lane 0.
// With at least two rows and three lanes every lane reaches every other. Lane
// count = 2 x rows x sections x lanes.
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
  double pitch = 40.0;
  int points_per_line = 5;
};

inline std::size_t LaneCount(const GridSpec& s) {
  return 2u * static_cast<std::size_t>(s.rows) * static_cast<std::size_t>(s.sections) *
         static_cast<std::size_t>(s.lanes);
}

/// `east` selects the eastbound road of the row.
inline std::string LaneId(bool east, int row, int section, int lane) {
  return std::string(east ? "e" : "w") + std::to_string(row) + "_" + std::to_string(section) + "_" +
         std::to_string(lane);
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

  // Geometry of a lane: y of its centre line; x where section `sec` begins and
  // ends in the direction of travel.
  auto lane_y = [&](bool east, int row, double offset) {
    return row * spec.pitch + (east ? -offset : offset);
  };
  auto centre_y = [&](bool east, int row, int lane) { return lane_y(east, row, (lane + 0.5) * kLaneWidth); };
  auto begin_x = [&](bool east, int sec) { return east ? sec * length : (sec + 1) * length; };
  auto end_x = [&](bool east, int sec) { return east ? (sec + 1) * length : sec * length; };

  std::vector<LaneData> all(LaneCount(spec));
  auto at = [&](bool east, int row, int sec, int lane) -> LaneData& {
    return all[((static_cast<std::size_t>(east ? 0 : 1) * rows + row) * sections + sec) * lanes + lane];
  };

  for (const bool east : {true, false}) {
    for (int row = 0; row < rows; ++row) {
      RoadData road;
      road.id = std::string(east ? "e" : "w") + std::to_string(row);
      road.length = length * sections;
      road.type = ROAD_TYPE_NORMAL;
      for (int k = 0; k < sections; ++k) {
        // Sections in the order of travel.
        const int sec = east ? k : sections - 1 - k;
        const std::string tag = road.id + "_" + std::to_string(sec);
        const double x0 = begin_x(east, sec), x1 = end_x(east, sec);
        for (int b = 0; b <= lanes; ++b) {
          const double y = lane_y(east, row, b * kLaneWidth);
          s.lines.push_back(StraightLine("bound_" + tag + "_" + std::to_string(b), x0, y, x1, y, spec.points_per_line));
        }
        SectionData section;
        section.id = "section_" + tag;
        section.road_id = road.id;
        section.length = length;
        section.left_boundary_id = "bound_" + tag + "_0";
        section.right_boundary_id = "bound_" + tag + "_" + std::to_string(lanes);
        for (int l = 0; l < lanes; ++l) {
          LaneData& lane = at(east, row, sec, l);
          lane.id = LaneId(east, row, sec, l);
          lane.road_id = road.id;
          lane.section_id = section.id;
          lane.left_line_id = "bound_" + tag + "_" + std::to_string(l);
          lane.right_line_id = "bound_" + tag + "_" + std::to_string(l + 1);
          lane.center_line_id = "center_" + lane.id;
          const double y = centre_y(east, row, l);
          s.lines.push_back(StraightLine(lane.center_line_id, x0, y, x1, y, spec.points_per_line));
          lane.lane_type = LANE_TYPE_DRIVING;
          lane.turn_type = 16;
          lane.length = length;
          lane.widths.assign(spec.points_per_line, kLaneWidth);
          if (l > 0) lane.left_neighbor_lane = {LaneId(east, row, sec, l - 1), true, true};
          if (l + 1 < lanes) lane.right_neighbor_lane = {LaneId(east, row, sec, l + 1), true, true};
          section.lane_ids.push_back(lane.id);
        }
        road.section_ids.push_back(section.id);
        r.sections.push_back(std::move(section));
      }
      r.roads.push_back(std::move(road));
    }
  }

  struct End {
    bool east;
    int row, sec, lane;
  };
  auto valid = [&](const End& e) {
    return e.row >= 0 && e.row < rows && e.sec >= 0 && e.sec < sections && e.lane >= 0 && e.lane < lanes;
  };
  auto link = [&](const End& a, const End& b, TurnLink turn, bool ref) {
    if (!valid(a) || !valid(b)) return;
    LaneData& from = at(a.east, a.row, a.sec, a.lane);
    LaneData& to = at(b.east, b.row, b.sec, b.lane);
    LaneLinkData data{"ll_" + from.id + "_" + to.id, from.id, to.id, "", turn};
    if (ref) {
      data.ref_line_id = "ref_" + data.id;
      s.lines.push_back(StraightLine(data.ref_line_id, end_x(a.east, a.sec), centre_y(a.east, a.row, a.lane),
                                     begin_x(b.east, b.sec), centre_y(b.east, b.row, b.lane), spec.points_per_line));
    }
    from.successor_ids.push_back(data.id);
    to.predecessor_ids.push_back(data.id);
    r.lane_links.push_back(std::move(data));
  };

  const int last = lanes - 1;
  for (const bool east : {true, false}) {
    const int ahead = east ? 1 : -1;  // next section in the direction of travel
    const int left = east ? 1 : -1;   // the row on the left
    for (int row = 0; row < rows; ++row) {
      for (int sec = 0; sec < sections; ++sec) {
        for (int l = 0; l < lanes; ++l) {
          link({east, row, sec, l}, {east, row, sec + ahead, l}, TURN_LINK_STRAIGHT, false);
        }
        // The other direction's section `sec` begins where this one ends.
        link({east, row, sec, 0}, {east, row + left, sec + ahead, 0}, TURN_LINK_LEFT, true);
        if (lanes > 2) link({east, row, sec, 1}, {!east, row + left, sec, last}, TURN_LINK_LEFT, true);
        link({east, row, sec, last}, {east, row - left, sec + ahead, last}, TURN_LINK_RIGHT, true);
        link({east, row, sec, last}, {!east, row - left, sec, 0}, TURN_LINK_RIGHT, true);
      }
    }
  }
  r.lanes = std::move(all);
  return map;
}

}  // namespace routing_grid
}  // namespace hdm
}  // namespace orvanta
