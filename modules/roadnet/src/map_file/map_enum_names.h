// Names of the map file's enumerations. Each source file that includes this
// header builds its own copy of the tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {

static const std::map<LaneType, std::string> LaneTypeTable = {
    {LANE_TYPE_NONE, "NONE"},
    {LANE_TYPE_DRIVING, "driving"},
    {LANE_TYPE_LEFT_WAITING, "left_waiting"},
    {LANE_TYPE_RIGHT_WAITING, "right_waiting"},
    {LANE_TYPE_STRAIGHT_WAITING, "straight_waiting"},
    {LANE_TYPE_BUS, "bus"},
    {LANE_TYPE_BICYCLE, "bicycle"},
    {LANE_TYPE_EMERGENCY, "emergency"},
};

static const std::map<RoadType, std::string> RoadTypeTable = {
    {ROAD_TYPE_NONE, "NONE"},
    {ROAD_TYPE_NORMAL, "normal"},
    {ROAD_TYPE_WAITING, "waiting"},
    {ROAD_TYPE_SIDE, "side"},
    {ROAD_TYPE_ROUNDABOUT, "roundabout"},
};

static const std::map<TurnLink, std::string> TurnLinkTable = {
    {TURN_LINK_NONE, "NONE"},
    {TURN_LINK_LEFT, "left"},
    {TURN_LINK_RIGHT, "right"},
    {TURN_LINK_LEFT_AROUND, "left_around"},
    {TURN_LINK_RIGHT_AROUND, "right_around"},
    {TURN_LINK_STRAIGHT, "straight"},
};

/// djb2-xor string hash from position `start`: 5381 at the terminating NUL,
/// else hash(start + 1) * 33 xor the sign-extended character at `start`.
inline std::uint32_t StrHash(const char* str, int start) {
  const char* end = str + start;
  while (*end != '\0') ++end;
  std::uint32_t hash = 5381u;
  for (const char* p = end; p != str + start;) {
    --p;
    hash = (hash * 33u) ^ static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
  }
  return hash;
}

/// The value whose name (NONE excluded) equals `name`, case-sensitive; 0 for
/// any other name. Hashes pick the candidate, the text confirms it so that a
/// colliding name cannot pass for a real one.
template <class E>
E EnumFromName(const std::string& name, const std::map<E, std::string>& table) {
  const std::uint32_t hash = StrHash(name.c_str(), 0);
  for (const auto& row : table) {
    if (row.first == 0) continue;
    if (StrHash(row.second.c_str(), 0) == hash && row.second == name) return row.first;
  }
  return static_cast<E>(0);
}

}  // namespace hdm
}  // namespace orvanta
