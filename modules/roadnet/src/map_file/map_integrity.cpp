#include "map_file/map_integrity.h"

#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvanta {
namespace hdm {
namespace {

using IdSet = std::unordered_set<std::string_view>;

/// Collects the ids of `records` into `ids`; false, with `error` set, at the
/// first id taken twice.
template <class Record>
bool CollectUnique(const std::vector<Record>& records, const char* kind, IdSet* ids, std::string* error) {
  ids->reserve(records.size());
  for (const Record& record : records) {
    if (!ids->insert(record.id).second) {
      *error = std::string("two ") + kind + " have the id \"" + record.id + "\"";
      return false;
    }
  }
  return true;
}

template <class Record>
bool Unique(const std::vector<Record>& records, const char* kind, std::string* error) {
  IdSet ids;
  return CollectUnique(records, kind, &ids, error);
}

bool Names(const IdSet& ids, const std::string& id, const char* owner_kind, const std::string& owner_id,
           const char* kind, std::string* error) {
  if (ids.count(id) != 0) return true;
  *error = std::string(owner_kind) + " \"" + owner_id + "\" names " + kind + " \"" + id + "\", which the map lacks";
  return false;
}

}  // namespace

bool CheckMapIntegrity(const HDMapData& data, std::string* error) {
  const RoutingMapData& r = data.routing_map_data;
  const SemanticMapData& s = data.semantic_map_data;
  IdSet lanes, sections, roads;
  if (!CollectUnique(r.lanes, "lanes", &lanes, error) || !CollectUnique(r.sections, "sections", &sections, error) ||
      !CollectUnique(r.roads, "roads", &roads, error) || !Unique(r.junctions, "junctions", error) ||
      !Unique(r.lane_links, "lane links", error) || !Unique(r.section_links, "section links", error) ||
      !Unique(r.road_links, "road links", error) || !Unique(r.group_traffic_lights, "traffic-light groups", error) ||
      !Unique(s.lines, "lines", error) || !Unique(s.guide_signs, "guide signs", error) ||
      !Unique(s.traffic_lights, "traffic lights", error) || !Unique(s.obstacles, "obstacles", error) ||
      !Unique(s.sidewalks, "sidewalks", error) || !Unique(s.stop_lines, "stop lines", error) ||
      !Unique(s.poles, "poles", error) || !Unique(s.road_markers, "road markers", error) ||
      !Unique(s.crosswalks, "crosswalks", error) || !Unique(s.park_areas, "park areas", error)) {
    return false;
  }
  for (const LaneData& lane : r.lanes) {
    if (!Names(roads, lane.road_id, "lane", lane.id, "road", error) ||
        !Names(sections, lane.section_id, "lane", lane.id, "section", error)) {
      return false;
    }
  }
  for (const SectionData& section : r.sections) {
    if (!Names(roads, section.road_id, "section", section.id, "road", error)) return false;
    for (const std::string& id : section.lane_ids) {
      if (!Names(lanes, id, "section", section.id, "lane", error)) return false;
    }
  }
  return true;
}

}  // namespace hdm
}  // namespace orvanta
