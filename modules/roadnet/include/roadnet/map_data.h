// Records of the HD map file, read by the map reader and held whole by the map
// elements. Plain value types; a default record has empty strings and vectors
// and every number, flag and enumeration at zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geoframe/coordinate_converter.h"

namespace orvanta {
namespace hdm {

enum LaneType : std::int32_t {
  LANE_TYPE_NONE = 0,
  LANE_TYPE_DRIVING = 1,
  LANE_TYPE_LEFT_WAITING = 2,
  LANE_TYPE_RIGHT_WAITING = 3,
  LANE_TYPE_STRAIGHT_WAITING = 4,
  LANE_TYPE_BUS = 5,
  LANE_TYPE_BICYCLE = 6,
  LANE_TYPE_EMERGENCY = 7,
};

enum RoadType : std::int32_t {
  ROAD_TYPE_NONE = 0,
  ROAD_TYPE_NORMAL = 1,
  ROAD_TYPE_WAITING = 2,
  ROAD_TYPE_SIDE = 3,
  ROAD_TYPE_ROUNDABOUT = 4,
};

enum TurnLink : std::int32_t {
  TURN_LINK_NONE = 0,
  TURN_LINK_LEFT = 1,
  TURN_LINK_RIGHT = 2,
  TURN_LINK_LEFT_AROUND = 3,
  TURN_LINK_RIGHT_AROUND = 4,
  TURN_LINK_STRAIGHT = 5,
};

/// Bits of a lane's or traffic-light group's turn_type.
enum TurnTypeBit : std::uint16_t {
  TURN_LEFT = 1,
  TURN_RIGHT = 2,
  TURN_LEFT_AROUND = 4,
  TURN_RIGHT_AROUND = 8,
  TURN_STRAIGHT = 16,
  TURN_FREE = 0xFFFF,  // the whole value: free in every direction
};

/// Bits of a line's line_type.
enum LineTypeBit : std::uint16_t {
  LINE_WHITE = 1,
  LINE_YELLOW = 2,
  LINE_SOLID = 4,
  LINE_ROADSIDE = 8,
  LINE_VIRTUAL = 16,
};

struct Header {
  std::string version;
  std::string date;
  std::string vendor;
  bool right_hand_drive = false;  // also before any map is loaded
  PointLLH_t origin;
};

/// Parameters of a map object (not part of the map file).
struct HDMapParam {
  double range = 300.0;        // metres: default sub-map radius, free-space grid side
  std::int32_t reserved = 1;   // kept and handed back; nothing reads it
  double resolution = 0.25;    // metres per free-space grid cell
};

struct LaneNeighbor {
  std::string lane_id;  // empty: no neighbour on this side
  bool forward = false;
  bool change = false;
};

struct LaneData {
  std::string id;
  std::string road_id;
  std::string section_id;
  std::string left_line_id;
  std::string right_line_id;
  std::string center_line_id;
  std::vector<std::string> overlap_ids;
  LaneType lane_type = LANE_TYPE_NONE;
  double max_speed = 0.0;
  double min_speed = 0.0;
  std::uint16_t turn_type = 0;
  double length = 0.0;
  std::vector<double> widths;  // one per centre-line point
  LaneNeighbor left_neighbor_lane;
  LaneNeighbor right_neighbor_lane;
  std::vector<std::string> successor_ids;    // lane links leaving the lane
  std::vector<std::string> predecessor_ids;  // lane links entering the lane
};

struct Boundary {
  bool is_virtual = false;
  std::vector<PointENU_t> geometry;
};

struct JunctionData {
  std::string id;
  std::vector<std::string> overlap_ids;
  std::vector<Boundary> boundaries;
};

struct RoadData {
  std::string id;
  std::string name;
  double length = 0.0;
  std::vector<std::string> overlap_ids;
  std::vector<std::string> section_ids;
  std::vector<std::string> predecessor_ids;
  std::vector<std::string> successor_ids;
  RoadType type = ROAD_TYPE_NONE;
};

struct SectionData {
  std::string id;
  std::string road_id;
  double length = 0.0;
  std::vector<std::string> lane_ids;
  std::vector<std::string> overlap_ids;
  std::string left_boundary_id;
  std::string right_boundary_id;
  std::vector<std::string> predecessor_ids;
  std::vector<std::string> successor_ids;
};

struct LaneLinkData {
  std::string id;
  std::string from_lane_id;
  std::string to_lane_id;
  std::string ref_line_id;  // empty: a continuity link
  TurnLink turn_link = TURN_LINK_NONE;
};

struct SectionLinkData {
  std::string id;
  std::string from_section_id;
  std::string to_section_id;
  TurnLink turn_link = TURN_LINK_NONE;
};

struct RoadLinkData {
  std::string id;
  std::string from_road_id;
  std::string to_road_id;
  TurnLink turn_link = TURN_LINK_NONE;
};

struct GroupTrafficLightData {
  std::string id;
  std::vector<std::string> traffic_light_ids;
  std::uint16_t turn_type = 0;
};

struct LineData {
  std::string id;
  std::vector<PointENU_t> geometry;
  double width = 0.0;
  std::uint16_t line_type = 0;
};

struct GuideSignData {
  std::string id;
  std::vector<PointENU_t> geometry;
  std::string type;
};

struct TrafficLightData {
  std::string id;
  std::vector<PointENU_t> geometry;
  std::string type;
};

/// Obstacles, sidewalks, stop lines, poles, road markers and park areas.
struct ObjectData {
  std::string id;
  std::vector<PointENU_t> geometry;
};

struct CrosswalkData {
  std::string id;
  std::vector<PointENU_t> geometry;
  std::vector<std::string> contain_ids;
};

struct RoutingMapData {
  std::vector<LaneData> lanes;
  std::vector<JunctionData> junctions;
  std::vector<RoadData> roads;
  std::vector<SectionData> sections;
  std::vector<LaneLinkData> lane_links;
  std::vector<RoadLinkData> road_links;
  std::vector<SectionLinkData> section_links;
  std::vector<GroupTrafficLightData> group_traffic_lights;
};

struct SemanticMapData {
  std::vector<LineData> lines;
  std::vector<GuideSignData> guide_signs;
  std::vector<TrafficLightData> traffic_lights;
  std::vector<ObjectData> obstacles;
  std::vector<ObjectData> sidewalks;
  std::vector<ObjectData> stop_lines;
  std::vector<ObjectData> poles;
  std::vector<ObjectData> road_markers;
  std::vector<CrosswalkData> crosswalks;
  std::vector<ObjectData> park_areas;
};

struct HDMapData {
  Header header;
  RoutingMapData routing_map_data;
  SemanticMapData semantic_map_data;
};

}  // namespace hdm
}  // namespace orvanta
