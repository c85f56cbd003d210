// The map file reader: serialize functions for every record of the map file,
// read by common::utils::ReadCheckedRecord (the member rules and failure texts
// of cereal's JSON archive, json_document.h: a map file as the writers lay it
// out is read straight from its text, any other through a parsed document).
//
//   std::ifstream in(path);
//   HDMapData data;
//   ReadMapFile(in, &data);   // the root's first member or element
//
// ReadMapFile holds the text to the JSON limits (overlong numbers, deep
// nesting) while parsing it once, in memory; read map text through it only.
//
// Every key is mandatory; members may stand in any order and unknown members
// are ignored. Every failure leaves by a cereal exception (derived from
// std::runtime_error) and the reader catches nothing. Non-finite numbers
// (the parser accepts NaN and Infinity literals) are refused, so they never
// reach the geometry or the spatial indexes.
#pragma once

// cereal's JSON archive must come before any other rapidjson header so that
// rapidjson assertions throw instead of aborting.
#include <cereal/archives/json.hpp>

#include <cmath>
#include <cstdint>
#include <istream>
#include <string>

#include "groundwork/config_utils/base/json_document.h"
#include "map_file/map_enum_names.h"
#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace reader_detail {

inline void CheckFinite(double value, const char* key) {
  if (!std::isfinite(value)) {
    throw cereal::Exception(std::string("JSON Parsing failed - non-finite number in (") + key + ")");
  }
}

template <class Archive>
void ReadFinite(Archive& ar, const char* key, double& value) {
  ar(cereal::make_nvp(key, value));
  CheckFinite(value, key);
}

template <class Archive>
void ReadFinite(Archive& ar, const char* key, std::vector<double>& values) {
  ar(cereal::make_nvp(key, values));
  for (double v : values) CheckFinite(v, key);
}

/// A 16-bit bit set stored in the file as an unsigned 32-bit integer; the low
/// 16 bits are kept.
template <class Archive>
void ReadBits(Archive& ar, const char* key, std::uint16_t& value) {
  std::uint32_t raw = 0;
  ar(cereal::make_nvp(key, raw));
  value = static_cast<std::uint16_t>(raw & 0xFFFFu);
}

template <class Archive, class E>
void ReadEnum(Archive& ar, const char* key, E& value, const std::map<E, std::string>& table) {
  std::string name;
  ar(cereal::make_nvp(key, name));
  value = EnumFromName(name, table);
}

/// The header's origin: "lat", "lon", "height", into a longitude-first record.
struct OriginRef {
  PointLLH_t& point;
};

template <class Archive>
void serialize(Archive& ar, OriginRef& origin) {
  ReadFinite(ar, "lat", origin.point.lat);
  ReadFinite(ar, "lon", origin.point.lon);
  ReadFinite(ar, "height", origin.point.height);
}

}  // namespace reader_detail

template <class Archive>
void serialize(Archive& ar, Header& h) {
  ar(cereal::make_nvp("version", h.version), cereal::make_nvp("date", h.date),
     cereal::make_nvp("vendor", h.vendor), cereal::make_nvp("right_hand_drive", h.right_hand_drive));
  reader_detail::OriginRef origin{h.origin};
  ar(cereal::make_nvp("origin", origin));
}

template <class Archive>
void serialize(Archive& ar, LaneNeighbor& n) {
  ar(cereal::make_nvp("lane_id", n.lane_id), cereal::make_nvp("forward", n.forward),
     cereal::make_nvp("change", n.change));
}

template <class Archive>
void serialize(Archive& ar, LaneData& d) {
  using namespace reader_detail;
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("road_id", d.road_id),
     cereal::make_nvp("section_id", d.section_id), cereal::make_nvp("left_line_id", d.left_line_id),
     cereal::make_nvp("right_line_id", d.right_line_id), cereal::make_nvp("center_line_id", d.center_line_id),
     cereal::make_nvp("overlap_ids", d.overlap_ids));
  ReadEnum(ar, "lane_type", d.lane_type, LaneTypeTable);
  ReadFinite(ar, "max_speed", d.max_speed);
  ReadFinite(ar, "min_speed", d.min_speed);
  ReadBits(ar, "turn_type", d.turn_type);
  ReadFinite(ar, "length", d.length);
  ReadFinite(ar, "widths", d.widths);
  ar(cereal::make_nvp("left_neighbor_lane", d.left_neighbor_lane),
     cereal::make_nvp("right_neighbor_lane", d.right_neighbor_lane),
     cereal::make_nvp("successor_ids", d.successor_ids), cereal::make_nvp("predecessor_ids", d.predecessor_ids));
}

template <class Archive>
void serialize(Archive& ar, Boundary& b) {
  ar(cereal::make_nvp("is_virtual", b.is_virtual), cereal::make_nvp("geometry", b.geometry));
}

template <class Archive>
void serialize(Archive& ar, JunctionData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("overlap_ids", d.overlap_ids),
     cereal::make_nvp("boundaries", d.boundaries));
}

template <class Archive>
void serialize(Archive& ar, RoadData& d) {
  using namespace reader_detail;
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("name", d.name));
  ReadFinite(ar, "length", d.length);
  ar(cereal::make_nvp("overlap_ids", d.overlap_ids), cereal::make_nvp("section_ids", d.section_ids),
     cereal::make_nvp("predecessor_ids", d.predecessor_ids), cereal::make_nvp("successor_ids", d.successor_ids));
  ReadEnum(ar, "type", d.type, RoadTypeTable);
}

template <class Archive>
void serialize(Archive& ar, SectionData& d) {
  using namespace reader_detail;
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("road_id", d.road_id));
  ReadFinite(ar, "length", d.length);
  ar(cereal::make_nvp("lane_ids", d.lane_ids), cereal::make_nvp("overlap_ids", d.overlap_ids),
     cereal::make_nvp("left_boundary_id", d.left_boundary_id),
     cereal::make_nvp("right_boundary_id", d.right_boundary_id),
     cereal::make_nvp("predecessor_ids", d.predecessor_ids), cereal::make_nvp("successor_ids", d.successor_ids));
}

template <class Archive>
void serialize(Archive& ar, LaneLinkData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("from_lane_id", d.from_lane_id),
     cereal::make_nvp("to_lane_id", d.to_lane_id), cereal::make_nvp("ref_line_id", d.ref_line_id));
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, SectionLinkData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("from_section_id", d.from_section_id),
     cereal::make_nvp("to_section_id", d.to_section_id));
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, RoadLinkData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("from_road_id", d.from_road_id),
     cereal::make_nvp("to_road_id", d.to_road_id));
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, GroupTrafficLightData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("traffic_light_ids", d.traffic_light_ids));
  reader_detail::ReadBits(ar, "turn_type", d.turn_type);
}

template <class Archive>
void serialize(Archive& ar, LineData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("geometry", d.geometry));
  reader_detail::ReadFinite(ar, "width", d.width);
  reader_detail::ReadBits(ar, "line_type", d.line_type);
}

template <class Archive>
void serialize(Archive& ar, GuideSignData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("geometry", d.geometry), cereal::make_nvp("type", d.type));
}

template <class Archive>
void serialize(Archive& ar, TrafficLightData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("geometry", d.geometry), cereal::make_nvp("type", d.type));
}

template <class Archive>
void serialize(Archive& ar, ObjectData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("geometry", d.geometry));
}

template <class Archive>
void serialize(Archive& ar, CrosswalkData& d) {
  ar(cereal::make_nvp("id", d.id), cereal::make_nvp("geometry", d.geometry),
     cereal::make_nvp("contain_ids", d.contain_ids));
}

template <class Archive>
void serialize(Archive& ar, RoutingMapData& d) {
  // The file lists section links before road links.
  ar(cereal::make_nvp("lanes", d.lanes), cereal::make_nvp("junctions", d.junctions),
     cereal::make_nvp("roads", d.roads), cereal::make_nvp("sections", d.sections),
     cereal::make_nvp("lane_links", d.lane_links), cereal::make_nvp("section_links", d.section_links),
     cereal::make_nvp("road_links", d.road_links), cereal::make_nvp("group_traffic_lights", d.group_traffic_lights));
}

template <class Archive>
void serialize(Archive& ar, SemanticMapData& d) {
  ar(cereal::make_nvp("lines", d.lines), cereal::make_nvp("guide_signs", d.guide_signs),
     cereal::make_nvp("traffic_lights", d.traffic_lights), cereal::make_nvp("obstacles", d.obstacles),
     cereal::make_nvp("sidewalks", d.sidewalks), cereal::make_nvp("stop_lines", d.stop_lines),
     cereal::make_nvp("poles", d.poles), cereal::make_nvp("road_markers", d.road_markers),
     cereal::make_nvp("crosswalks", d.crosswalks), cereal::make_nvp("park_areas", d.park_areas));
}

template <class Archive>
void serialize(Archive& ar, HDMapData& d) {
  ar(cereal::make_nvp("header", d.header), cereal::make_nvp("semantic_map_data", d.semantic_map_data),
     cereal::make_nvp("routing_map_data", d.routing_map_data));
}

}  // namespace hdm

// The point reader. Internal linkage: another library of the process may read
// points in its own way, and this one must not replace or be replaced by it.
template <class Archive>
static void serialize(Archive& ar, PointENU_t& p) {
  hdm::reader_detail::ReadFinite(ar, "x", p.x);
  hdm::reader_detail::ReadFinite(ar, "y", p.y);
  hdm::reader_detail::ReadFinite(ar, "z", p.z);
}

namespace hdm {

/// Reads a whole map file from `in` into `*data`; every failure leaves by a
/// cereal exception.
inline void ReadMapFile(std::istream& in, HDMapData* data) { common::utils::ReadCheckedRecord(in, data); }

}  // namespace hdm
}  // namespace orvanta
