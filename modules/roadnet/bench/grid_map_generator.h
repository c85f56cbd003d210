// A seeded generator of grid maps for benchmarks: `rows` straight roads along
// +x, 20 m apart, each of `sections_per_road` sections 10 m long with two
// 3.5 m lanes; every line is sampled every 0.5 m. Lane count = 2 * rows *
// sections_per_road. The seed jitters the road heights slightly so that maps of
// different seeds differ.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace bench {

inline LineData SampledLine(const std::string& id, double x0, double x1, double y, double step) {
  LineData line;
  line.id = id;
  line.width = 0.15;
  line.line_type = 5;
  const int n = static_cast<int>((x1 - x0) / step + 0.5);
  line.geometry.reserve(n + 1);
  for (int i = 0; i <= n; ++i) line.geometry.push_back({x0 + i * step, y, 0.0});
  return line;
}

inline HDMapData GenerateGridMap(int rows, int sections_per_road, std::uint64_t seed) {
  constexpr double kSectionLength = 10.0;
  constexpr double kLaneWidth = 3.5;
  constexpr double kRowPitch = 20.0;
  constexpr double kStep = 0.5;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> jitter(-0.5, 0.5);
  HDMapData map;
  auto& r = map.routing_map_data;
  auto& s = map.semantic_map_data;
  for (int row = 0; row < rows; ++row) {
    const double y0 = row * kRowPitch + jitter(rng);
    const std::string road_id = "road_" + std::to_string(row);
    RoadData road;
    road.id = road_id;
    road.length = kSectionLength * sections_per_road;
    road.type = ROAD_TYPE_NORMAL;
    for (int k = 0; k < sections_per_road; ++k) {
      const double x0 = k * kSectionLength;
      const double x1 = x0 + kSectionLength;
      const std::string tag = std::to_string(row) + "_" + std::to_string(k);
      const std::string b[3] = {"line_" + tag + "_b0", "line_" + tag + "_b1", "line_" + tag + "_b2"};
      for (int i = 0; i < 3; ++i) s.lines.push_back(SampledLine(b[i], x0, x1, y0 + i * kLaneWidth, kStep));
      SectionData section;
      section.id = "section_" + tag;
      section.road_id = road_id;
      section.length = kSectionLength;
      section.left_boundary_id = b[2];
      section.right_boundary_id = b[0];
      for (int lane_index = 0; lane_index < 2; ++lane_index) {
        LaneData lane;
        lane.id = "lane_" + tag + "_" + std::to_string(lane_index);
        lane.road_id = road_id;
        lane.section_id = section.id;
        lane.left_line_id = b[lane_index + 1];
        lane.right_line_id = b[lane_index];
        lane.center_line_id = "line_" + tag + "_c" + std::to_string(lane_index);
        s.lines.push_back(SampledLine(lane.center_line_id, x0, x1, y0 + (lane_index + 0.5) * kLaneWidth, kStep));
        lane.lane_type = LANE_TYPE_DRIVING;
        lane.turn_type = 16;
        lane.length = kSectionLength;
        lane.widths.assign(s.lines.back().geometry.size(), kLaneWidth);
        section.lane_ids.push_back(lane.id);
        r.lanes.push_back(std::move(lane));
      }
      road.section_ids.push_back(section.id);
      r.sections.push_back(std::move(section));
    }
    r.roads.push_back(std::move(road));
  }
  return map;
}

}  // namespace bench
}  // namespace hdm
}  // namespace orvanta
