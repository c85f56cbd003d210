// Writes a map record as the map file's JSON text (every key the reader asks
// for, numbers in their shortest exact form), so that benchmarks can load
// generated maps through the file reader. Benchmarks only: ids are written as
// they are, without escaping (the generators make plain ids).
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "map_file/map_enum_names.h"
#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace bench {

class MapJsonWriter {
 public:
  explicit MapJsonWriter(std::ostream& out) : out_(out) {}

  /// The whole file: {"hd_map": {"header": ..., "semantic_map_data": ..., "routing_map_data": ...}}.
  void Write(const HDMapData& map) {
    out_ << "{\"hd_map\":{\"header\":{";
    Key("version", map.header.version, true);
    Key("date", map.header.date, false);
    Key("vendor", map.header.vendor, false);
    out_ << ",\"right_hand_drive\":" << (map.header.right_hand_drive ? "true" : "false");
    out_ << ",\"origin\":{\"lat\":";
    Number(map.header.origin.lat);
    out_ << ",\"lon\":";
    Number(map.header.origin.lon);
    out_ << ",\"height\":";
    Number(map.header.origin.height);
    out_ << "}},\"semantic_map_data\":{";
    const SemanticMapData& s = map.semantic_map_data;
    Array("lines", s.lines, true, [this](const LineData& d) {
      Key("id", d.id, true);
      Points("geometry", d.geometry);
      out_ << ",\"width\":";
      Number(d.width);
      out_ << ",\"line_type\":" << d.line_type;
    });
    Array("guide_signs", s.guide_signs, false, [this](const GuideSignData& d) { Typed(d); });
    Array("traffic_lights", s.traffic_lights, false, [this](const TrafficLightData& d) { Typed(d); });
    for (const auto& [key, objects] : {std::pair<const char*, const std::vector<ObjectData>*>{"obstacles", &s.obstacles},
                                       {"sidewalks", &s.sidewalks},
                                       {"stop_lines", &s.stop_lines},
                                       {"poles", &s.poles},
                                       {"road_markers", &s.road_markers}}) {
      Array(key, *objects, false, [this](const ObjectData& d) { Object(d); });
    }
    Array("crosswalks", s.crosswalks, false, [this](const CrosswalkData& d) {
      Key("id", d.id, true);
      Points("geometry", d.geometry);
      Ids("contain_ids", d.contain_ids);
    });
    Array("park_areas", s.park_areas, false, [this](const ObjectData& d) { Object(d); });
    out_ << "},\"routing_map_data\":{";
    const RoutingMapData& r = map.routing_map_data;
    Array("lanes", r.lanes, true, [this](const LaneData& d) { Lane(d); });
    Array("junctions", r.junctions, false, [this](const JunctionData& d) {
      Key("id", d.id, true);
      Ids("overlap_ids", d.overlap_ids);
      Array("boundaries", d.boundaries, false, [this](const Boundary& b) {
        out_ << "\"is_virtual\":" << (b.is_virtual ? "true" : "false");
        Points("geometry", b.geometry);
      });
    });
    Array("roads", r.roads, false, [this](const RoadData& d) {
      Key("id", d.id, true);
      Key("name", d.name, false);
      out_ << ",\"length\":";
      Number(d.length);
      Ids("overlap_ids", d.overlap_ids);
      Ids("section_ids", d.section_ids);
      Ids("predecessor_ids", d.predecessor_ids);
      Ids("successor_ids", d.successor_ids);
      Key("type", Name(d.type, RoadTypeTable), false);
    });
    Array("sections", r.sections, false, [this](const SectionData& d) {
      Key("id", d.id, true);
      Key("road_id", d.road_id, false);
      out_ << ",\"length\":";
      Number(d.length);
      Ids("lane_ids", d.lane_ids);
      Ids("overlap_ids", d.overlap_ids);
      Key("left_boundary_id", d.left_boundary_id, false);
      Key("right_boundary_id", d.right_boundary_id, false);
      Ids("predecessor_ids", d.predecessor_ids);
      Ids("successor_ids", d.successor_ids);
    });
    Array("lane_links", r.lane_links, false, [this](const LaneLinkData& d) {
      Key("id", d.id, true);
      Key("from_lane_id", d.from_lane_id, false);
      Key("to_lane_id", d.to_lane_id, false);
      Key("ref_line_id", d.ref_line_id, false);
      Key("turn_link", Name(d.turn_link, TurnLinkTable), false);
    });
    Array("section_links", r.section_links, false, [this](const SectionLinkData& d) {
      Key("id", d.id, true);
      Key("from_section_id", d.from_section_id, false);
      Key("to_section_id", d.to_section_id, false);
      Key("turn_link", Name(d.turn_link, TurnLinkTable), false);
    });
    Array("road_links", r.road_links, false, [this](const RoadLinkData& d) {
      Key("id", d.id, true);
      Key("from_road_id", d.from_road_id, false);
      Key("to_road_id", d.to_road_id, false);
      Key("turn_link", Name(d.turn_link, TurnLinkTable), false);
    });
    Array("group_traffic_lights", r.group_traffic_lights, false, [this](const GroupTrafficLightData& d) {
      Key("id", d.id, true);
      Ids("traffic_light_ids", d.traffic_light_ids);
      out_ << ",\"turn_type\":" << d.turn_type;
    });
    out_ << "}}}";
  }

 private:
  template <class E>
  static std::string Name(E value, const std::map<E, std::string>& table) {
    const auto it = table.find(value);
    return it == table.end() ? "NONE" : it->second;
  }

  void Number(double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), v).ptr;
    out_.write(buffer, end - buffer);
  }
  void Key(const char* key, const std::string& value, bool first) {
    out_ << (first ? "\"" : ",\"") << key << "\":\"" << value << '"';
  }
  void Ids(const char* key, const std::vector<std::string>& ids) {
    out_ << ",\"" << key << "\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) out_ << (i == 0 ? "\"" : ",\"") << ids[i] << '"';
    out_ << ']';
  }
  void Points(const char* key, const std::vector<PointENU_t>& points) {
    out_ << ",\"" << key << "\":[";
    for (std::size_t i = 0; i < points.size(); ++i) {
      out_ << (i == 0 ? "{\"x\":" : ",{\"x\":");
      Number(points[i].x);
      out_ << ",\"y\":";
      Number(points[i].y);
      out_ << ",\"z\":";
      Number(points[i].z);
      out_ << '}';
    }
    out_ << ']';
  }
  template <class Record, class WriteOne>
  void Array(const char* key, const std::vector<Record>& records, bool first, WriteOne write_one) {
    out_ << (first ? "\"" : ",\"") << key << "\":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
      out_ << (i == 0 ? "{" : ",{");
      write_one(records[i]);
      out_ << '}';
    }
    out_ << ']';
  }
  void Object(const ObjectData& d) {
    Key("id", d.id, true);
    Points("geometry", d.geometry);
  }
  template <class Record>
  void Typed(const Record& d) {
    Key("id", d.id, true);
    Points("geometry", d.geometry);
    Key("type", d.type, false);
  }
  void Neighbor(const char* key, const LaneNeighbor& n) {
    out_ << ",\"" << key << "\":{";
    Key("lane_id", n.lane_id, true);
    out_ << ",\"forward\":" << (n.forward ? "true" : "false") << ",\"change\":" << (n.change ? "true" : "false")
         << '}';
  }
  void Lane(const LaneData& d) {
    Key("id", d.id, true);
    Key("road_id", d.road_id, false);
    Key("section_id", d.section_id, false);
    Key("left_line_id", d.left_line_id, false);
    Key("right_line_id", d.right_line_id, false);
    Key("center_line_id", d.center_line_id, false);
    Ids("overlap_ids", d.overlap_ids);
    Key("lane_type", Name(d.lane_type, LaneTypeTable), false);
    out_ << ",\"max_speed\":";
    Number(d.max_speed);
    out_ << ",\"min_speed\":";
    Number(d.min_speed);
    out_ << ",\"turn_type\":" << d.turn_type << ",\"length\":";
    Number(d.length);
    out_ << ",\"widths\":[";
    for (std::size_t i = 0; i < d.widths.size(); ++i) {
      if (i > 0) out_ << ',';
      Number(d.widths[i]);
    }
    out_ << ']';
    Neighbor("left_neighbor_lane", d.left_neighbor_lane);
    Neighbor("right_neighbor_lane", d.right_neighbor_lane);
    Ids("successor_ids", d.successor_ids);
    Ids("predecessor_ids", d.predecessor_ids);
  }

  std::ostream& out_;
};

}  // namespace bench
}  // namespace hdm
}  // namespace orvanta
