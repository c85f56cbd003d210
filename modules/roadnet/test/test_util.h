// Helpers shared by the map library's tests.
#pragma once

#include "map_file/map_reader.h"  // first: cereal before any other rapidjson user

#include <fstream>
#include <sstream>
#include <string>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {
namespace testutil {

inline std::string FixturePath(const std::string& name) { return std::string(ORVANTA_TEST_DATA_DIR) + "/" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Reads a whole map document; cereal's exceptions pass through.
inline HDMapData ReadMapText(const std::string& text) {
  std::istringstream in(text);
  HDMapData data;
  ReadMapFile(in, &data);
  return data;
}

inline HDMapData ReadSmallMap() { return ReadMapText(ReadFile(FixturePath("small_map.json"))); }

}  // namespace testutil
}  // namespace hdm
}  // namespace orvanta
