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
// std::runtime_error). A value of another kind than its member takes is
// refused naming the member's path from the map record and what it must
// hold ("JSON Parsing failed - member routing_map_data.lanes[].max_speed must
// be a number"), the same whichever way the text is read. Non-finite numbers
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
#include <type_traits>
#include <vector>

#include "groundwork/config_utils/base/json_document.h"
#include "map_file/map_enum_names.h"
#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace reader_detail {

/// What a value of type T must be, as a refusal says it.
template <class T>
struct Kind {
  static_assert(std::is_class<T>::value, "a record; other values have a kind of their own below");
  static constexpr bool kArray = false;
  static std::string Text() { return "an object"; }
};
template <>
struct Kind<std::string> {
  static constexpr bool kArray = false;
  static std::string Text() { return "a string"; }
};
template <>
struct Kind<bool> {
  static constexpr bool kArray = false;
  static std::string Text() { return "true or false"; }
};
template <>
struct Kind<double> {
  static constexpr bool kArray = false;
  static std::string Text() { return "a number"; }
};
template <>
struct Kind<std::uint32_t> {
  static constexpr bool kArray = false;
  static std::string Text() { return "a whole number from 0 to 4294967295"; }
};
template <class T>
struct Kind<std::vector<T>> {
  static constexpr bool kArray = true;
  static std::string Text() { return "an array, each element " + Kind<T>::Text(); }
};

/// The start of a refusal that names the member: the member's path from the
/// map record down (a "[]" after an array's name: in one of its elements).
constexpr const char* kMemberRefusal = "JSON Parsing failed - member ";

/// Reads the member `key`. The parser's own text for a value of another kind
/// ("rapidjson internal assertion failure: IsNumber()") names neither the
/// member nor what it must hold: it is replaced by the member's path and its
/// kind; a refusal that names an inner member gets this member in front.
/// Every other failure (a missing member) passes unchanged.
template <class Archive, class T>
void Read(Archive& ar, const char* key, T& value) {
  try {
    ar(cereal::make_nvp(key, value));
  } catch (const cereal::Exception& e) {
    const std::string what = e.what();
    const std::string prefix = kMemberRefusal;
    if (what.rfind("rapidjson internal assertion failure", 0) == 0) {
      throw cereal::Exception(prefix + key + " must be " + Kind<T>::Text());
    }
    if (what.rfind(prefix, 0) == 0) {
      throw cereal::Exception(prefix + key + (Kind<T>::kArray ? "[]." : ".") + what.substr(prefix.size()));
    }
    throw;
  }
}

inline void CheckFinite(double value, const char* key) {
  if (!std::isfinite(value)) {
    throw cereal::Exception(std::string("JSON Parsing failed - non-finite number in (") + key + ")");
  }
}

template <class Archive>
void ReadFinite(Archive& ar, const char* key, double& value) {
  Read(ar, key, value);
  CheckFinite(value, key);
}

template <class Archive>
void ReadFinite(Archive& ar, const char* key, std::vector<double>& values) {
  Read(ar, key, values);
  for (double v : values) CheckFinite(v, key);
}

/// A 16-bit bit set stored in the file as an unsigned 32-bit integer; the low
/// 16 bits are kept.
template <class Archive>
void ReadBits(Archive& ar, const char* key, std::uint16_t& value) {
  std::uint32_t raw = 0;
  Read(ar, key, raw);
  value = static_cast<std::uint16_t>(raw & 0xFFFFu);
}

template <class Archive, class E>
void ReadEnum(Archive& ar, const char* key, E& value, const std::map<E, std::string>& table) {
  std::string name;
  Read(ar, key, name);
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
  reader_detail::Read(ar, "version", h.version);
  reader_detail::Read(ar, "date", h.date);
  reader_detail::Read(ar, "vendor", h.vendor);
  reader_detail::Read(ar, "right_hand_drive", h.right_hand_drive);
  reader_detail::OriginRef origin{h.origin};
  reader_detail::Read(ar, "origin", origin);
}

template <class Archive>
void serialize(Archive& ar, LaneNeighbor& n) {
  reader_detail::Read(ar, "lane_id", n.lane_id);
  reader_detail::Read(ar, "forward", n.forward);
  reader_detail::Read(ar, "change", n.change);
}

template <class Archive>
void serialize(Archive& ar, LaneData& d) {
  using namespace reader_detail;
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "road_id", d.road_id);
  reader_detail::Read(ar, "section_id", d.section_id);
  reader_detail::Read(ar, "left_line_id", d.left_line_id);
  reader_detail::Read(ar, "right_line_id", d.right_line_id);
  reader_detail::Read(ar, "center_line_id", d.center_line_id);
  reader_detail::Read(ar, "overlap_ids", d.overlap_ids);
  ReadEnum(ar, "lane_type", d.lane_type, LaneTypeTable);
  ReadFinite(ar, "max_speed", d.max_speed);
  ReadFinite(ar, "min_speed", d.min_speed);
  ReadBits(ar, "turn_type", d.turn_type);
  ReadFinite(ar, "length", d.length);
  ReadFinite(ar, "widths", d.widths);
  reader_detail::Read(ar, "left_neighbor_lane", d.left_neighbor_lane);
  reader_detail::Read(ar, "right_neighbor_lane", d.right_neighbor_lane);
  reader_detail::Read(ar, "successor_ids", d.successor_ids);
  reader_detail::Read(ar, "predecessor_ids", d.predecessor_ids);
}

template <class Archive>
void serialize(Archive& ar, Boundary& b) {
  reader_detail::Read(ar, "is_virtual", b.is_virtual);
  reader_detail::Read(ar, "geometry", b.geometry);
}

template <class Archive>
void serialize(Archive& ar, JunctionData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "overlap_ids", d.overlap_ids);
  reader_detail::Read(ar, "boundaries", d.boundaries);
}

template <class Archive>
void serialize(Archive& ar, RoadData& d) {
  using namespace reader_detail;
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "name", d.name);
  ReadFinite(ar, "length", d.length);
  reader_detail::Read(ar, "overlap_ids", d.overlap_ids);
  reader_detail::Read(ar, "section_ids", d.section_ids);
  reader_detail::Read(ar, "predecessor_ids", d.predecessor_ids);
  reader_detail::Read(ar, "successor_ids", d.successor_ids);
  ReadEnum(ar, "type", d.type, RoadTypeTable);
}

template <class Archive>
void serialize(Archive& ar, SectionData& d) {
  using namespace reader_detail;
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "road_id", d.road_id);
  ReadFinite(ar, "length", d.length);
  reader_detail::Read(ar, "lane_ids", d.lane_ids);
  reader_detail::Read(ar, "overlap_ids", d.overlap_ids);
  reader_detail::Read(ar, "left_boundary_id", d.left_boundary_id);
  reader_detail::Read(ar, "right_boundary_id", d.right_boundary_id);
  reader_detail::Read(ar, "predecessor_ids", d.predecessor_ids);
  reader_detail::Read(ar, "successor_ids", d.successor_ids);
}

template <class Archive>
void serialize(Archive& ar, LaneLinkData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "from_lane_id", d.from_lane_id);
  reader_detail::Read(ar, "to_lane_id", d.to_lane_id);
  reader_detail::Read(ar, "ref_line_id", d.ref_line_id);
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, SectionLinkData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "from_section_id", d.from_section_id);
  reader_detail::Read(ar, "to_section_id", d.to_section_id);
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, RoadLinkData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "from_road_id", d.from_road_id);
  reader_detail::Read(ar, "to_road_id", d.to_road_id);
  reader_detail::ReadEnum(ar, "turn_link", d.turn_link, TurnLinkTable);
}

template <class Archive>
void serialize(Archive& ar, GroupTrafficLightData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "traffic_light_ids", d.traffic_light_ids);
  reader_detail::ReadBits(ar, "turn_type", d.turn_type);
}

template <class Archive>
void serialize(Archive& ar, LineData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "geometry", d.geometry);
  reader_detail::ReadFinite(ar, "width", d.width);
  reader_detail::ReadBits(ar, "line_type", d.line_type);
}

template <class Archive>
void serialize(Archive& ar, GuideSignData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "geometry", d.geometry);
  reader_detail::Read(ar, "type", d.type);
}

template <class Archive>
void serialize(Archive& ar, TrafficLightData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "geometry", d.geometry);
  reader_detail::Read(ar, "type", d.type);
}

template <class Archive>
void serialize(Archive& ar, ObjectData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "geometry", d.geometry);
}

template <class Archive>
void serialize(Archive& ar, CrosswalkData& d) {
  reader_detail::Read(ar, "id", d.id);
  reader_detail::Read(ar, "geometry", d.geometry);
  reader_detail::Read(ar, "contain_ids", d.contain_ids);
}

template <class Archive>
void serialize(Archive& ar, RoutingMapData& d) {
  // The file lists section links before road links.
  reader_detail::Read(ar, "lanes", d.lanes);
  reader_detail::Read(ar, "junctions", d.junctions);
  reader_detail::Read(ar, "roads", d.roads);
  reader_detail::Read(ar, "sections", d.sections);
  reader_detail::Read(ar, "lane_links", d.lane_links);
  reader_detail::Read(ar, "section_links", d.section_links);
  reader_detail::Read(ar, "road_links", d.road_links);
  reader_detail::Read(ar, "group_traffic_lights", d.group_traffic_lights);
}

template <class Archive>
void serialize(Archive& ar, SemanticMapData& d) {
  reader_detail::Read(ar, "lines", d.lines);
  reader_detail::Read(ar, "guide_signs", d.guide_signs);
  reader_detail::Read(ar, "traffic_lights", d.traffic_lights);
  reader_detail::Read(ar, "obstacles", d.obstacles);
  reader_detail::Read(ar, "sidewalks", d.sidewalks);
  reader_detail::Read(ar, "stop_lines", d.stop_lines);
  reader_detail::Read(ar, "poles", d.poles);
  reader_detail::Read(ar, "road_markers", d.road_markers);
  reader_detail::Read(ar, "crosswalks", d.crosswalks);
  reader_detail::Read(ar, "park_areas", d.park_areas);
}

template <class Archive>
void serialize(Archive& ar, HDMapData& d) {
  reader_detail::Read(ar, "header", d.header);
  reader_detail::Read(ar, "semantic_map_data", d.semantic_map_data);
  reader_detail::Read(ar, "routing_map_data", d.routing_map_data);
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
