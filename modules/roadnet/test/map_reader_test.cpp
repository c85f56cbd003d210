#include "test_util.h"  // first: cereal before any other rapidjson user

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "groundwork/config_utils/base/configuration_reader.h"
#include "groundwork/testing/json_number_cases.h"
#include "groundwork/testing/json_text_cases.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace hdm {
namespace {

using nlohmann::ordered_json;
using testutil::ReadMapText;

// ---- a canonical text of a whole map, to compare two reads ----------------------

void Put(std::ostream& os, const std::string& s) { os << '"' << s << "\" "; }
void Put(std::ostream& os, double v) { os << v << ' '; }
void Put(std::ostream& os, bool v) { os << (v ? "T " : "F "); }
void Put(std::ostream& os, std::uint16_t v) { os << v << "u "; }
void Put(std::ostream& os, std::int32_t v) { os << v << "e "; }
void Put(std::ostream& os, const PointENU_t& p) { os << '(' << p.x << ',' << p.y << ',' << p.z << ") "; }
void Put(std::ostream& os, const LaneNeighbor& n) { Put(os, n.lane_id), Put(os, n.forward), Put(os, n.change); }
void Put(std::ostream& os, const LaneData& d);
void Put(std::ostream& os, const JunctionData& d);
void Put(std::ostream& os, const RoadData& d);
void Put(std::ostream& os, const SectionData& d);
void Put(std::ostream& os, const LaneLinkData& d);
void Put(std::ostream& os, const SectionLinkData& d);
void Put(std::ostream& os, const RoadLinkData& d);
void Put(std::ostream& os, const GroupTrafficLightData& d);
void Put(std::ostream& os, const LineData& d);
void Put(std::ostream& os, const GuideSignData& d);
void Put(std::ostream& os, const TrafficLightData& d);
void Put(std::ostream& os, const ObjectData& d);
void Put(std::ostream& os, const CrosswalkData& d);
template <class T>
void Put(std::ostream& os, const std::vector<T>& v);
void Put(std::ostream& os, const Boundary& b) { Put(os, b.is_virtual); for (auto& p : b.geometry) Put(os, p); }
template <class T>
void Put(std::ostream& os, const std::vector<T>& v) {
  os << '[';
  for (const auto& e : v) Put(os, e);
  os << "] ";
}
void Put(std::ostream& os, const LaneData& d) {
  Put(os, d.id), Put(os, d.road_id), Put(os, d.section_id), Put(os, d.left_line_id), Put(os, d.right_line_id);
  Put(os, d.center_line_id), Put(os, d.overlap_ids), Put(os, std::int32_t{d.lane_type}), Put(os, d.max_speed);
  Put(os, d.min_speed), Put(os, d.turn_type), Put(os, d.length), Put(os, d.widths), Put(os, d.left_neighbor_lane);
  Put(os, d.right_neighbor_lane), Put(os, d.successor_ids), Put(os, d.predecessor_ids);
}
void Put(std::ostream& os, const JunctionData& d) { Put(os, d.id), Put(os, d.overlap_ids), Put(os, d.boundaries); }
void Put(std::ostream& os, const RoadData& d) {
  Put(os, d.id), Put(os, d.name), Put(os, d.length), Put(os, d.overlap_ids), Put(os, d.section_ids);
  Put(os, d.predecessor_ids), Put(os, d.successor_ids), Put(os, std::int32_t{d.type});
}
void Put(std::ostream& os, const SectionData& d) {
  Put(os, d.id), Put(os, d.road_id), Put(os, d.length), Put(os, d.lane_ids), Put(os, d.overlap_ids);
  Put(os, d.left_boundary_id), Put(os, d.right_boundary_id), Put(os, d.predecessor_ids), Put(os, d.successor_ids);
}
void Put(std::ostream& os, const LaneLinkData& d) {
  Put(os, d.id), Put(os, d.from_lane_id), Put(os, d.to_lane_id), Put(os, d.ref_line_id), Put(os, std::int32_t{d.turn_link});
}
void Put(std::ostream& os, const SectionLinkData& d) {
  Put(os, d.id), Put(os, d.from_section_id), Put(os, d.to_section_id), Put(os, std::int32_t{d.turn_link});
}
void Put(std::ostream& os, const RoadLinkData& d) {
  Put(os, d.id), Put(os, d.from_road_id), Put(os, d.to_road_id), Put(os, std::int32_t{d.turn_link});
}
void Put(std::ostream& os, const GroupTrafficLightData& d) { Put(os, d.id), Put(os, d.traffic_light_ids), Put(os, d.turn_type); }
void Put(std::ostream& os, const LineData& d) { Put(os, d.id), Put(os, d.geometry), Put(os, d.width), Put(os, d.line_type); }
void Put(std::ostream& os, const GuideSignData& d) { Put(os, d.id), Put(os, d.geometry), Put(os, d.type); }
void Put(std::ostream& os, const TrafficLightData& d) { Put(os, d.id), Put(os, d.geometry), Put(os, d.type); }
void Put(std::ostream& os, const ObjectData& d) { Put(os, d.id), Put(os, d.geometry); }
void Put(std::ostream& os, const CrosswalkData& d) { Put(os, d.id), Put(os, d.geometry), Put(os, d.contain_ids); }

std::string Canonical(const HDMapData& m) {
  std::ostringstream os;
  os.precision(17);
  const auto& h = m.header;
  Put(os, h.version), Put(os, h.date), Put(os, h.vendor), Put(os, h.right_hand_drive);
  Put(os, h.origin.lon), Put(os, h.origin.lat), Put(os, h.origin.height);
  const auto& r = m.routing_map_data;
  Put(os, r.lanes), Put(os, r.junctions), Put(os, r.roads), Put(os, r.sections), Put(os, r.lane_links);
  Put(os, r.road_links), Put(os, r.section_links), Put(os, r.group_traffic_lights);
  const auto& s = m.semantic_map_data;
  Put(os, s.lines), Put(os, s.guide_signs), Put(os, s.traffic_lights), Put(os, s.obstacles), Put(os, s.sidewalks);
  Put(os, s.stop_lines), Put(os, s.poles), Put(os, s.road_markers), Put(os, s.crosswalks), Put(os, s.park_areas);
  return os.str();
}

// ---- document edits ------------------------------------------------------------

ordered_json Fixture() { return ordered_json::parse(testutil::ReadFile(testutil::FixturePath("small_map.json"))); }

ordered_json& Map(ordered_json& doc) { return doc["hd_map"]; }
ordered_json& FirstLane(ordered_json& doc) { return Map(doc)["routing_map_data"]["lanes"][0]; }

/// Every object's members in reverse order, with an unknown member added.
ordered_json Reversed(const ordered_json& j) {
  if (j.is_object()) {
    ordered_json out = ordered_json::object();
    out["zz_unknown"] = {1, 2};
    for (auto it = j.rbegin(); it != j.rend(); ++it) out[it.key()] = Reversed(it.value());
    return out;
  }
  if (j.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : j) out.push_back(Reversed(e));
    return out;
  }
  return j;
}

/// Text of the exception a read raises, or "" when it succeeds.
std::string ReadError(const std::string& text) {
  try {
    ReadMapText(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// The same from a stream that cannot go back (a pipe), and through the
/// configuration reader's archive.
std::string ReadErrorOtherWays(const std::string& text) {
  struct OneWay : std::streambuf {
    explicit OneWay(std::string* text) { setg(&(*text)[0], &(*text)[0], &(*text)[0] + text->size()); }
  };
  std::string one_way, archive;
  std::string copy = text;
  try {
    OneWay buffer(&copy);
    std::istream in(&buffer);
    HDMapData data;
    ReadMapFile(in, &data);
  } catch (const std::exception& e) {
    one_way = e.what();
  }
  try {
    std::istringstream in(text);
    HDMapData data;
    common::utils::ParseCheckedJson(in, [&data](cereal::JSONInputArchive& ar) { ar(data); });
  } catch (const std::exception& e) {
    archive = e.what();
  }
  return one_way == archive ? one_way : "one way: " + one_way + "; archive: " + archive;
}

// ---- tests ---------------------------------------------------------------------

TEST(MapReaderTest, ReadsTheSmallMap) {
  const HDMapData m = testutil::ReadSmallMap();
  EXPECT_EQ(m.header.version, "1.0");
  EXPECT_TRUE(m.header.right_hand_drive);
  EXPECT_EQ(m.header.origin.lat, 31.2304);
  EXPECT_EQ(m.header.origin.lon, 121.4737);
  EXPECT_EQ(m.header.origin.height, 4.0);
  const auto& r = m.routing_map_data;
  EXPECT_EQ(r.lanes.size(), 8u);
  EXPECT_EQ(r.sections.size(), 4u);
  EXPECT_EQ(r.roads.size(), 2u);
  EXPECT_EQ(r.junctions.size(), 1u);
  EXPECT_EQ(r.lane_links.size(), 6u);
  EXPECT_EQ(r.section_links.size(), 3u);
  EXPECT_EQ(r.road_links.size(), 1u);
  EXPECT_EQ(r.group_traffic_lights.size(), 1u);
  const LaneData& lane = r.lanes[0];
  EXPECT_EQ(lane.id, "lane_1_1_0");
  EXPECT_EQ(lane.lane_type, LANE_TYPE_DRIVING);
  EXPECT_EQ(lane.turn_type, 16);
  EXPECT_EQ(lane.max_speed, 16.67);
  EXPECT_EQ(lane.min_speed, 0.0);  // written as the integer 0
  EXPECT_EQ(lane.left_neighbor_lane.lane_id, "lane_1_1_1");
  EXPECT_TRUE(lane.right_neighbor_lane.lane_id.empty());
  EXPECT_EQ(r.lanes[5].lane_type, LANE_TYPE_LEFT_WAITING);
  EXPECT_EQ(r.lanes[7].lane_type, LANE_TYPE_BUS);
  EXPECT_EQ(r.lane_links[3].turn_link, TURN_LINK_LEFT);
  EXPECT_EQ(r.roads[0].type, ROAD_TYPE_NORMAL);
  EXPECT_EQ(r.junctions[0].boundaries.size(), 2u);
  EXPECT_TRUE(r.junctions[0].boundaries[1].is_virtual);
  const auto& s = m.semantic_map_data;
  EXPECT_EQ(s.lines.size(), 22u);
  EXPECT_EQ(s.lines[0].geometry[2].x, 20.0);
  EXPECT_EQ(s.crosswalks[0].contain_ids.size(), 2u);
  EXPECT_EQ(s.crosswalks[0].geometry[0].z, 1.0);
  EXPECT_TRUE(s.obstacles.empty());
}

TEST(MapReaderTest, KeyOrderAndUnknownKeysDoNotMatter) {
  const std::string expected = Canonical(testutil::ReadSmallMap());
  const ordered_json doc = Fixture();
  // nlohmann::json sorts keys alphabetically; Reversed turns every object round.
  EXPECT_EQ(Canonical(ReadMapText(nlohmann::json::parse(doc.dump()).dump())), expected);
  ordered_json reversed;
  reversed["hd_map"] = Reversed(Fixture()["hd_map"]);
  EXPECT_EQ(Canonical(ReadMapText(reversed.dump())), expected);
  // The map as a root array's first element, or under any member name.
  ordered_json fixture = Fixture();
  ordered_json as_array = ordered_json::array();
  as_array.push_back(Map(fixture));
  EXPECT_EQ(Canonical(ReadMapText(as_array.dump())), expected);
  ordered_json renamed;
  renamed["anything"] = Map(fixture);
  EXPECT_EQ(Canonical(ReadMapText(renamed.dump())), expected);
}

// A value of another kind was refused with the parser's own text
// ("rapidjson internal assertion failure: IsNumber()"), which named neither
// the member nor where it stood: the member's path and what it must hold
// instead, the same on every way of reading (a text that can go back, one
// that cannot, a parsed document).
TEST(MapReaderTest, EachFailureGivesItsText) {
  const std::string kObject = "rapidjson internal assertion failure: IsObject()";
  const std::string kMember = "JSON Parsing failed - member ";
  const std::string kUint = " must be a whole number from 0 to 4294967295";
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    std::string text;
  } cases[] = {
      {"missing version", [](ordered_json& d) { Map(d)["header"].erase("version"); },
       "JSON Parsing failed - provided NVP (version) not found"},
      {"missing neighbour", [](ordered_json& d) { FirstLane(d).erase("left_neighbor_lane"); },
       "JSON Parsing failed - provided NVP (left_neighbor_lane) not found"},
      {"point without z", [](ordered_json& d) { Map(d)["semantic_map_data"]["lines"][0]["geometry"][1].erase("z"); },
       "JSON Parsing failed - provided NVP (z) not found"},
      {"lanes as object", [](ordered_json& d) { Map(d)["routing_map_data"]["lanes"] = ordered_json::object(); },
       kMember + "routing_map_data.lanes must be an array, each element an object"},
      {"header as number", [](ordered_json& d) { Map(d)["header"] = 5; }, kMember + "header must be an object"},
      {"id as number", [](ordered_json& d) { FirstLane(d)["id"] = 5; },
       kMember + "routing_map_data.lanes[].id must be a string"},
      {"lane type as number", [](ordered_json& d) { FirstLane(d)["lane_type"] = 1; },
       kMember + "routing_map_data.lanes[].lane_type must be a string"},
      {"speed as string", [](ordered_json& d) { FirstLane(d)["max_speed"] = "30"; },
       kMember + "routing_map_data.lanes[].max_speed must be a number"},
      {"width as string", [](ordered_json& d) { FirstLane(d)["widths"][1] = "3"; },
       kMember + "routing_map_data.lanes[].widths must be an array, each element a number"},
      {"neighbour flag as string", [](ordered_json& d) { FirstLane(d)["left_neighbor_lane"]["forward"] = "yes"; },
       kMember + "routing_map_data.lanes[].left_neighbor_lane.forward must be true or false"},
      {"point coordinate as string",
       [](ordered_json& d) { Map(d)["semantic_map_data"]["lines"][0]["geometry"][1]["x"] = "1"; },
       kMember + "semantic_map_data.lines[].geometry[].x must be a number"},
      {"origin as array", [](ordered_json& d) { Map(d)["header"]["origin"]["lat"] = ordered_json::array(); },
       kMember + "header.origin.lat must be a number"},
      {"flag as number", [](ordered_json& d) { Map(d)["header"]["right_hand_drive"] = 1; },
       kMember + "header.right_hand_drive must be true or false"},
      {"turn type 1.0", [](ordered_json& d) { FirstLane(d)["turn_type"] = 1.0; },
       kMember + "routing_map_data.lanes[].turn_type" + kUint},
      {"turn type -1", [](ordered_json& d) { FirstLane(d)["turn_type"] = -1; },
       kMember + "routing_map_data.lanes[].turn_type" + kUint},
      {"turn type 2^32", [](ordered_json& d) { FirstLane(d)["turn_type"] = 4294967296ULL; },
       kMember + "routing_map_data.lanes[].turn_type" + kUint},
      {"line type 2^32", [](ordered_json& d) { Map(d)["semantic_map_data"]["lines"][0]["line_type"] = 4294967296ULL; },
       kMember + "semantic_map_data.lines[].line_type" + kUint},
      {"root first member a number",
       [](ordered_json& d) {
         ordered_json root;
         root["first"] = 1;
         root["map"] = Map(d);
         d = root;
       },
       kObject},
      {"record as array", [](ordered_json& d) { FirstLane(d) = ordered_json::array({1, 2}); },
       "JSON Parsing failed - provided NVP (id) not found"},
  };
  for (const auto& c : cases) {
    ordered_json doc = Fixture();
    c.edit(doc);
    EXPECT_EQ(ReadError(doc.dump()), c.text) << c.name;
    EXPECT_EQ(ReadErrorOtherWays(doc.dump()), c.text) << c.name;
  }
  // A text that is not JSON: what and where.
  EXPECT_EQ(ReadError(""), "JSON Parsing failed - The document is empty at offset 0");
  EXPECT_EQ(ReadError("{\"map\": {\"header\""),
            "JSON Parsing failed - Missing a colon after a name of object member at offset 17");
  EXPECT_EQ(ReadError("42"), kObject);
  // An empty root: the installed cereal reports it before its iterator check.
  EXPECT_EQ(ReadError("{}"), "No more objects in input");
  EXPECT_EQ(ReadError("[]"), "No more objects in input");
  EXPECT_FALSE(ReadError("{\"map\": {\"header\": [1, 2, 3]}}").empty());
}

TEST(MapReaderTest, NonFiniteNumbersAreRefused) {
  // Sentinel values are replaced by the literals in the text.
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> edit;
    const char* key;
  } cases[] = {
      {"coordinate", [](ordered_json& d) { Map(d)["semantic_map_data"]["lines"][0]["geometry"][1]["x"] = 123456.5; }, "x"},
      {"crosswalk z", [](ordered_json& d) { Map(d)["semantic_map_data"]["crosswalks"][0]["geometry"][0]["z"] = 123456.5; },
       "z"},
      {"junction y",
       [](ordered_json& d) { Map(d)["routing_map_data"]["junctions"][0]["boundaries"][0]["geometry"][0]["y"] = 123456.5; },
       "y"},
      {"origin", [](ordered_json& d) { Map(d)["header"]["origin"]["lat"] = 123456.5; }, "lat"},
      {"width", [](ordered_json& d) { FirstLane(d)["widths"][1] = 123456.5; }, "widths"},
      {"length", [](ordered_json& d) { FirstLane(d)["length"] = 123456.5; }, "length"},
  };
  for (const auto& c : cases) {
    for (const char* literal : {"NaN", "Infinity", "-Infinity", "Inf", "-NaN"}) {
      ordered_json doc = Fixture();
      c.edit(doc);
      std::string text = doc.dump();
      const auto at = text.find("123456.5");
      ASSERT_NE(at, std::string::npos) << c.name;
      text.replace(at, 8, literal);
      EXPECT_EQ(ReadError(text), std::string("JSON Parsing failed - non-finite number in (") + c.key + ")")
          << c.name << " " << literal;
    }
  }
  // Very large but finite numbers are fine.
  ordered_json doc = Fixture();
  FirstLane(doc)["length"] = 1e300;
  EXPECT_EQ(ReadError(doc.dump()), "");
}

TEST(MapReaderTest, TextsBeyondTheJsonLimitsAreRefusedBeforeParsing) {
  // Overlong decimals made the parser read past one of its tables (wrong
  // finite coordinates, or a crash); deep nesting overflowed the stack.
  struct Case {
    const char* name;
    std::string literal;  // replaces a coordinate of the small map
    const char* error;
  } cases[] = {
      {"325 leading zeros", "0." + std::string(325, '0') + "1", "JSON Parsing failed - number of 328 characters"},
      {"345 leading zeros", "-0." + std::string(345, '0') + "7", "JSON Parsing failed - number of 349 characters"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), "JSON Parsing failed - nesting deeper"},
  };
  for (const auto& c : cases) {
    ordered_json doc = Fixture();
    Map(doc)["semantic_map_data"]["lines"][0]["geometry"][1]["x"] = 123456.5;
    std::string text = doc.dump();
    const auto at = text.find("123456.5");
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, 8, c.literal);
    EXPECT_EQ(ReadError(text).rfind(c.error, 0), 0u) << c.name << ": " << ReadError(text).substr(0, 120);
  }
}

/// What cereal's own JSON archive, behind the configuration reader's checks,
/// makes of a map text: "ok" and the canonical map, or the refusal's text.
std::string ArchiveOutcome(const std::string& text) {
  std::istringstream in(text);
  HDMapData data;
  try {
    common::utils::ParseCheckedJson(in, [&data](cereal::JSONInputArchive& archive) { archive(data); });
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
  return "ok " + Canonical(data);
}

/// The same for the map reader.
std::string ReaderOutcome(const std::string& text) {
  try {
    return "ok " + Canonical(ReadMapText(text));
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

/// The small map with one value replaced by `literal`: a coordinate (a
/// double) or a lane's turn type (an unsigned bit set).
std::string WithLiteral(const std::string& key, const std::string& literal) {
  ordered_json doc = Fixture();
  if (key == "x") {
    Map(doc)["semantic_map_data"]["lines"][0]["geometry"][1]["x"] = 123456.5;
  } else {
    FirstLane(doc)[key] = 123456.5;
  }
  std::string text = doc.dump();
  text.replace(text.find("123456.5"), 8, literal);
  return text;
}

TEST(MapReaderTest, ReadsEveryNumberAndRefusesEveryTextAsCerealsArchiveDoes) {
  // Numbers the parser misreads unless rewritten, the edges of each integer
  // kind, zeros, underflows, overflows and malformed tokens.
  const std::string literals[] = {
      "0.1", "-0.0", "-0", "0", "0.0000000000000000000000000", "0.000000000000000000000000000001", "1e-400", "-1e-400",
      "4.9e-324", "2.2250738585072011e-308", "1e-330", "0.1e-320", "0." + std::string(90, '0') + "1",
      "123456789012345678901234567890", "-123456789012345678901234567890", "4294967295", "4294967296",
      "-2147483648", "-2147483649", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.7976931348623157e308", "1.7976931348623159e308", "1e308", "10e308", "1e309",
      "1e400", "1E5", "1e+5", "1e-5", "3.14159265358979323846264338327950288", "01", "1.", "1e", "-", "--1", "+1",
      ".5", "1.5.3", "1e5e5", "NaN", "-Infinity", "Inf", "1" + std::string(100, '0'), "0." + std::string(98, '0') + "1",
      "true", "\"5\"", "[1]", "{}", "null"};
  for (const std::string& literal : literals) {
    for (const char* key : {"x", "turn_type", "max_speed"}) {
      const std::string text = WithLiteral(key, literal);
      EXPECT_EQ(ReaderOutcome(text), ArchiveOutcome(text)) << key << " = " << literal;
    }
  }

  // Whole texts: what follows a NUL character (the parser stops there), member
  // names compared as C texts, repeated members, the nesting limit, a text
  // cut short, and a syntax error before a text's excess.
  const std::string map = Fixture().dump();
  const std::string lane = "\"id\":\"lane_1_1_0\"";
  std::string repeated = map;
  repeated.replace(repeated.find(lane), lane.size(), lane + ",\"id\":\"again\",\"i\\u0000d\":\"nul\"");
  std::string nul_named = map;
  nul_named.replace(nul_named.find(lane), lane.size(), "\"id\\u0000x\":\"named\",\"i\":1");
  const auto nested = [&map](int levels) {
    std::string text = map;
    text.insert(text.size() - 1, ",\"deep\":" + std::string(levels, '[') + std::string(levels, ']'));
    return text;
  };
  const std::string texts[] = {
      map + std::string(1, '\0') + std::string(600, '['),
      map + std::string(1, '\0') + "garbage 1" + std::string(150, '0'),
      map + std::string(1, '\0') + "01",
      map + std::string(1, '\0') + "tail",
      repeated,
      nul_named,
      nested(510),
      nested(511),
      nested(512),
      map.substr(0, map.size() / 2),
      "{\"map\": {,}} 0." + std::string(200, '0') + "1",
      "{\"map\": {,}} " + std::string(600, '{'),
      "{\"map\": 01}",
      "{\"a\": 1.5, \"b\": 2" + std::string(120, '0') + "}",
      "[" + std::string(513, '[') + std::string(513, ']') + "]",
      "\"text\"",
      "{\"map\": \"unterminated}",
      "  ",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(ReaderOutcome(text), ArchiveOutcome(text)) << text.substr(0, 60) << "..." << text.substr(text.size() - 40);
  }
}

TEST(MapReaderTest, EveryLayoutReadsAsCerealsArchiveDoes) {
  // A file laid out as the records name their members is read straight from
  // its text, any other through a document: both give cereal's outcome.
  const auto with_lane = [](const std::function<void(ordered_json&)>& change) {
    ordered_json doc = Fixture();
    change(FirstLane(doc));
    return doc.dump();
  };
  const auto placed = [](const std::string& key, std::size_t at) {
    return [key, at](ordered_json& lane) {
      ordered_json out = ordered_json::object();
      std::size_t i = 0;
      for (auto it = lane.begin(); it != lane.end(); ++it, ++i) {
        if (i == at) out[key] = "x";
        out[it.key()] = it.value();
      }
      if (at >= i) out[key] = ordered_json::array({1, {{"a", nullptr}}});
      lane = out;
    };
  };
  std::string pretty = Fixture().dump(1, '\t');
  for (std::size_t at = pretty.find('\n'); at != std::string::npos; at = pretty.find('\n', at + 2)) {
    pretty.replace(at, 1, "\r\n");
  }
  const std::string map = Fixture().dump();
  const std::string inner = map.substr(map.find(':') + 1, map.size() - map.find(':') - 2);
  std::string repeated = with_lane([](ordered_json& lane) { lane["placeholder"] = 0; });
  repeated.replace(repeated.find("\"placeholder\":0"), 15, "\"id\":\"again\",\"lane_type\":7");
  std::string escaped_key = map;
  escaped_key.replace(escaped_key.find("\"road_id\""), 9, "\"road\\u005fid\"");
  std::string trailing_comma = map;
  trailing_comma.replace(trailing_comma.find(",\"road_id\""), 1, ",,");
  const std::string read[] = {
      pretty,
      map + " \t\r\n",
      with_lane(placed("unknown", 100)),
      with_lane([](ordered_json& lane) { lane["id"] = "lane \"1\"\\\u00e9\t"; }),
      with_lane([](ordered_json& lane) { lane["road_id"] = "\u00e9\u4e2d"; }),
      with_lane([](ordered_json& lane) { lane["deep"] = ordered_json::parse(std::string(100, '[') + std::string(100, ']')); }),
      "[" + inner + ",1,{\"a\":[]}]",
      "{\"hd_map\":" + inner + ",\"more\":[1,2,{\"b\":null}]}",
      with_lane(placed("unknown", 0)),
      with_lane(placed("unknown", 5)),
      with_lane([](ordered_json& lane) {
        // Two members of one kind side by side, the other way round.
        ordered_json out = ordered_json::object();
        for (auto it = lane.begin(); it != lane.end(); ++it) {
          if (it.key() == "max_speed") continue;
          out[it.key()] = it.value();
          if (it.key() == "min_speed") out["max_speed"] = lane["max_speed"];
        }
        lane = out;
      }),
      escaped_key,
  };
  for (const std::string& text : read) {
    const std::string outcome = ReaderOutcome(text);
    EXPECT_EQ(outcome.rfind("ok ", 0), 0u) << text.substr(0, 80) << ": " << outcome.substr(0, 120);
    EXPECT_EQ(outcome, ArchiveOutcome(text)) << text.substr(0, 80);
  }
  const std::string refused[] = {
      // A member named twice: which one a path took differed.
      repeated,
      "{\"hd_map\":" + inner + ",\"more\":[1,2,{\"b\":null}],\"hd_map\":{}}",
      trailing_comma,
      map + "x",
      map.substr(0, map.size() - 1) + ",}",
      with_lane([](ordered_json& lane) { lane.erase("max_speed"); }),
  };
  for (const std::string& text : refused) {
    const std::string outcome = ReaderOutcome(text);
    EXPECT_EQ(outcome.rfind("refused: ", 0), 0u) << text.substr(0, 80);
    EXPECT_EQ(outcome, ArchiveOutcome(text)) << text.substr(0, 80);
  }
}

/// A stream that cannot go back: a refused text cannot be read again.
class OneWayBuffer : public std::streambuf {
 public:
  explicit OneWayBuffer(std::string text) : text_(std::move(text)) { setg(&text_[0], &text_[0], &text_[0] + text_.size()); }

 private:
  std::string text_;
};

TEST(MapReaderTest, AStreamThatCannotGoBackNamesTheLimitTheParserMet) {
  const std::string number = "0." + std::string(325, '0') + "1";
  const std::string text = WithLiteral("x", number);
  OneWayBuffer buffer(text);
  std::istream in(&buffer);
  HDMapData data;
  try {
    ReadMapFile(in, &data);
    ADD_FAILURE() << "an overlong number was read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), ArchiveOutcome(text).substr(std::string("refused: ").size()));
  }
  const std::string deep = "{\"map\": " + std::string(600, '[') + "}";
  OneWayBuffer deep_buffer(deep);
  std::istream deep_in(&deep_buffer);
  try {
    ReadMapFile(deep_in, &data);
    ADD_FAILURE() << "a text nested 600 levels deep was read";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), ArchiveOutcome(deep).substr(std::string("refused: ").size()));
  }
}

// ---- every way a map text enters -------------------------------------------------

/// What one way of reading a map text makes of it: "ok" and the canonical map,
/// or "refused: " and the refusal's text.
using MapEntry = std::function<std::string(const std::string& text)>;

std::string Outcome(const std::function<void(HDMapData*)>& read) {
  HDMapData data;
  try {
    read(&data);
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
  return "ok " + Canonical(data);
}

/// The map file read from a regular file, from a FIFO (a stream that cannot
/// go back, written by another thread), and the same file through the
/// configuration reader.
std::vector<std::pair<const char*, MapEntry>> MapEntries(const orvanta::testing::TempDir& dir) {
  const std::string file = dir.File("map.json");
  const std::string fifo = dir.File("map.fifo");
  return {
      {"file",
       [file, &dir](const std::string& text) {
         dir.Write("map.json", text);
         std::ifstream in(file, std::ios::binary);
         return Outcome([&in](HDMapData* data) { ReadMapFile(in, data); });
       }},
      {"fifo",
       [fifo](const std::string& text) {
         ::unlink(fifo.c_str());
         if (::mkfifo(fifo.c_str(), 0600) != 0) return std::string("mkfifo failed: ") + std::strerror(errno);
         std::thread writer([&fifo, &text] { std::ofstream(fifo, std::ios::binary) << text; });
         std::string outcome;
         {
           std::ifstream in(fifo, std::ios::binary);
           outcome = Outcome([&in](HDMapData* data) { ReadMapFile(in, data); });
           in.ignore(std::numeric_limits<std::streamsize>::max());  // the writer ends whatever was read
         }
         writer.join();
         return outcome;
       }},
      {"configuration reader",
       [file, &dir](const std::string& text) {
         dir.Write("map.json", text);
         std::ifstream in(file, std::ios::binary);
         return Outcome([&in](HDMapData* data) {
           common::utils::ParseCheckedJson(in, [data](cereal::JSONInputArchive& archive) { archive(*data); });
         });
       }},
  };
}

/// The small map with the second point of the first line's x written as
/// `literal`; `reversed`: every object's members the other way round (the
/// document's way instead of the in-order read).
std::string MapWithX(const std::string& literal, bool reversed) {
  ordered_json doc = Fixture();
  Map(doc)["semantic_map_data"]["lines"][0]["geometry"][1]["x"] = 123456.5;
  if (reversed) {
    ordered_json turned;
    turned["hd_map"] = Reversed(Map(doc));
    doc = turned;
  }
  std::string text = doc.dump();
  text.replace(text.find("123456.5"), 8, literal);
  return text;
}

TEST(MapReaderTest, EveryPathReadsANumberAsOneReaderDoes) {
  orvanta::testing::TempDir dir("roadnet_numbers");
  const auto entries = MapEntries(dir);
  for (const auto& c : orvanta::testing::JsonNumberCases()) {
    for (const bool reversed : {false, true}) {
      const std::string text = MapWithX(c.token, reversed);
      std::string expected;
      if (c.refusal.empty()) {
        expected = "ok " + Canonical(ReadMapText(MapWithX("123456.5", reversed)));
        std::ostringstream value;
        value.precision(17);
        value << c.value;
        const std::string sentinel = "(123456.5,";
        ASSERT_NE(expected.find(sentinel), std::string::npos);
        expected.replace(expected.find(sentinel), sentinel.size(), "(" + value.str() + ",");
      } else {
        expected = "refused: " + c.refusal + std::to_string(text.find(c.token));
      }
      for (const auto& [entry, read] : entries) {
        const std::string outcome = read(text);
        // (The canonical text writes a minus zero as -0.)
        EXPECT_EQ(outcome, expected) << entry << (reversed ? ", reversed: " : ": ") << c.token;
      }
    }
  }
}

TEST(MapReaderTest, ADocumentFollowedByANulAndAnythingIsRefusedAtTheNul) {
  // The parser stops at a NUL character: without a check of its own, the
  // map before it was taken and the rest ignored, whatever it held.
  orvanta::testing::TempDir dir("roadnet_tail");
  for (const auto& c : orvanta::testing::JsonTailCases()) {
    for (const bool reversed : {false, true}) {
      const std::string map = MapWithX("123456.5", reversed);
      const std::string text = map + c.tail;
      const std::string expected =
          "refused: " + orvanta::testing::kJsonTrailingRefusal + std::to_string(map.size() + c.at);
      for (const auto& [entry, read] : MapEntries(dir)) {
        EXPECT_EQ(read(text), expected) << entry << (reversed ? ", reversed: " : ": ") << c.tail.substr(0, 20);
      }
    }
  }
}

TEST(MapReaderTest, AMemberNamedTwiceIsRefusedOnEveryPathNamingItAndWhere) {
  // Which of the two a reader took depended on the path (the in-order read
  // takes the first of a member it names, the document the one it finds
  // first, an unknown member is skipped): the map is refused instead.
  orvanta::testing::TempDir dir("roadnet_duplicates");
  const std::string lane = "\"id\":\"lane_1_1_0\"";
  for (const bool reversed : {false, true}) {
    const std::string map = MapWithX("123456.5", reversed);
    const std::size_t at = map.find(lane);
    ASSERT_NE(at, std::string::npos);
    const struct {
      const char* what;
      std::string text;
      std::size_t second;  // offset of the second name
    } cases[] = {
        {"a member read twice", map.substr(0, at) + lane + "," + map.substr(at), at + lane.size() + 1},
        {"a member read, then given again",
         map.substr(0, at) + lane + ",\"id\":\"lane_x\"" + map.substr(at + lane.size()), at + lane.size() + 1},
        {"an unknown member twice", map.substr(0, at) + "\"note\":1,\"note\":2," + map.substr(at), at + 9},
    };
    for (const auto& c : cases) {
      const std::string name = c.what == std::string("an unknown member twice") ? "note" : "id";
      const std::string expected = "refused: " + orvanta::testing::kJsonDuplicateRefusal + "\"" + name +
                                   "\" at offset " + std::to_string(c.second);
      for (const auto& [entry, read] : MapEntries(dir)) {
        EXPECT_EQ(read(c.text), expected) << entry << (reversed ? ", reversed: " : ": ") << c.what;
      }
    }
  }
  for (const auto& c : orvanta::testing::JsonDuplicateCases()) {
    for (const auto& [entry, read] : MapEntries(dir)) {
      EXPECT_EQ(read(c.text), "refused: " + orvanta::testing::JsonDuplicateRefusal(c)) << entry << ": " << c.text;
    }
  }
}

TEST(MapReaderTest, StringsAreWholeWellFormedUtf8OrRefusedAtTheirOffset) {
  // A lane id written as each case's body, and a member named so before the
  // lane's own "id" (a name with a NUL escape was taken for "id").
  orvanta::testing::TempDir dir("roadnet_strings");
  const std::string lane = "\"id\":\"lane_1_1_0\"";
  for (const auto& c : orvanta::testing::JsonStringCases()) {
    for (const bool as_name : {false, true}) {
      for (const bool reversed : {false, true}) {
        std::string text = MapWithX("123456.5", reversed);
        const std::size_t at = text.find(lane);
        ASSERT_NE(at, std::string::npos);
        std::size_t body_at = 0;
        if (as_name) {
          text.insert(at, "\"" + c.body + "\":\"other\",");
          body_at = at + 1;
        } else {
          text.replace(at, lane.size(), "\"id\":\"" + c.body + "\"");
          body_at = at + 6;
        }
        std::string expected;
        if (!c.refusal.empty()) {
          expected = "refused: " + c.refusal + std::to_string(body_at + c.at);
        } else {
          std::string plain = MapWithX("123456.5", reversed);
          if (!as_name) plain.replace(plain.find(lane), lane.size(), "\"id\":\"" + c.value + "\"");
          expected = "ok " + Canonical(ReadMapText(plain));
        }
        for (const auto& [entry, read] : MapEntries(dir)) {
          EXPECT_EQ(read(text), expected)
              << entry << (as_name ? ", name" : ", value") << (reversed ? ", reversed: " : ": ") << c.body;
        }
      }
    }
  }
}

TEST(MapReaderTest, EnumerationNamesAndBitSets) {
  struct Case {
    const char* lane_type;
    LaneType expected;
  } lane_types[] = {
      {"driving", LANE_TYPE_DRIVING}, {"left_waiting", LANE_TYPE_LEFT_WAITING},
      {"right_waiting", LANE_TYPE_RIGHT_WAITING}, {"straight_waiting", LANE_TYPE_STRAIGHT_WAITING},
      {"bus", LANE_TYPE_BUS}, {"bicycle", LANE_TYPE_BICYCLE}, {"emergency", LANE_TYPE_EMERGENCY},
      {"Bus", LANE_TYPE_NONE}, {"Driving", LANE_TYPE_NONE}, {"NONE", LANE_TYPE_NONE}, {"", LANE_TYPE_NONE},
      {"bus ", LANE_TYPE_NONE},
  };
  for (const auto& c : lane_types) {
    ordered_json doc = Fixture();
    FirstLane(doc)["lane_type"] = c.lane_type;
    EXPECT_EQ(ReadMapText(doc.dump()).routing_map_data.lanes[0].lane_type, c.expected) << c.lane_type;
  }
  struct Bits {
    std::uint64_t raw;
    std::uint16_t stored;
  } bits[] = {{0, 0}, {17, 17}, {65535, 65535}, {65537, 1}, {4294967295ULL, 65535}};
  for (const auto& b : bits) {
    ordered_json doc = Fixture();
    FirstLane(doc)["turn_type"] = b.raw;
    EXPECT_EQ(ReadMapText(doc.dump()).routing_map_data.lanes[0].turn_type, b.stored) << b.raw;
  }

  ordered_json doc = Fixture();
  Map(doc)["routing_map_data"]["roads"][0]["type"] = "highway";
  Map(doc)["routing_map_data"]["roads"][1]["type"] = "waiting";
  Map(doc)["routing_map_data"]["lane_links"][0]["turn_link"] = "right_around";
  Map(doc)["routing_map_data"]["lane_links"][1]["turn_link"] = "Left";
  Map(doc)["routing_map_data"]["section_links"][0]["turn_link"] = "left_around";
  Map(doc)["routing_map_data"]["road_links"][0]["turn_link"] = "right";
  FirstLane(doc)["max_speed"] = 30;
  Map(doc)["routing_map_data"]["lanes"] = ordered_json::array({FirstLane(doc)});
  const HDMapData m = ReadMapText(doc.dump());
  EXPECT_EQ(m.routing_map_data.roads[0].type, ROAD_TYPE_NONE);
  EXPECT_EQ(m.routing_map_data.roads[1].type, ROAD_TYPE_WAITING);
  EXPECT_EQ(m.routing_map_data.lane_links[0].turn_link, TURN_LINK_RIGHT_AROUND);
  EXPECT_EQ(m.routing_map_data.lane_links[1].turn_link, TURN_LINK_NONE);
  EXPECT_EQ(m.routing_map_data.section_links[0].turn_link, TURN_LINK_LEFT_AROUND);
  EXPECT_EQ(m.routing_map_data.road_links[0].turn_link, TURN_LINK_RIGHT);
  EXPECT_EQ(m.routing_map_data.lanes.size(), 1u);
  EXPECT_EQ(m.routing_map_data.lanes[0].max_speed, 30.0);

  Map(doc)["routing_map_data"]["lanes"] = ordered_json::array();
  EXPECT_TRUE(ReadMapText(doc.dump()).routing_map_data.lanes.empty());
}

TEST(MapReaderTest, EnumNameTablesAndHash) {
  EXPECT_EQ(LaneTypeTable.size(), 8u);
  EXPECT_EQ(RoadTypeTable.size(), 5u);
  EXPECT_EQ(TurnLinkTable.size(), 6u);
  EXPECT_EQ(StrHash("", 0), 5381u);
  EXPECT_EQ(StrHash("a", 0), (5381u * 33u) ^ 97u);
  EXPECT_EQ(StrHash("xa", 1), StrHash("a", 0));
  // Characters above 127 are sign-extended.
  EXPECT_EQ(StrHash("\xff", 0), (5381u * 33u) ^ 0xFFFFFFFFu);
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
