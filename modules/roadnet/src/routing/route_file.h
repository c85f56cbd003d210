// Route CSV files: the text form, its reader and an all-or-nothing writer.
// Pure helpers without map access; RoutingImpl turns routes into lines and
// lines back into routes.
//
// The file is plain text, every line ended by "\n", no quoting:
//
//   road_id,section_id,lane_id,longitude,latitude,height
//   road_1,section_1,lane_1,116.5000000000,39.9000000000,12.0000000000
//   ...
//
// one data line per lane of the route, in driving order; the point is the
// lane's middle centre-line point in WGS-84 degrees and metres.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "groundwork/geo_types.h"

namespace orvanta {
namespace hdm {

/// The first line of every route file.
inline constexpr const char kRouteFileHeader[] = "road_id,section_id,lane_id,longitude,latitude,height";

/// One data line of a route file.
struct RouteFileLine {
  std::string road_id;
  std::string section_id;
  std::string lane_id;
  PointLLH_t point;  // longitude, latitude (degrees), height (metres)
};

/// The file a route is saved under. A path that contains ".csv" is the file
/// name itself, used as given; any other path names a folder, and the file is
/// <path>/base_route_<local time of stamp_ns>.csv with the time written as
/// "%Y-%m-%d_%H_%M_%S.mmm" (no blanks or colons in the generated part).
std::string RouteFilePath(const std::string& path, std::uint64_t stamp_ns);

/// True when the id can stand in a field of a route file: it holds neither
/// the separator ',' nor a line break.
bool IsWritableRouteId(const std::string& id);

/// One data line (without "\n"): the three ids and the three numbers in
/// fixed-point notation with 10 decimals, independent of the global locale.
/// The ids must pass IsWritableRouteId.
std::string FormatRouteLine(const RouteFileLine& line);

/// Reads a whole route file. The first line must be the header exactly.
/// Every further line (a last line without "\n" included) must hold
/// exactly six fields, the last three finite decimal numbers. Returns true and
/// fills `lines` (replaced) when the file has at least one data line and every
/// line is well formed; otherwise false with `error` naming the first fault
/// (line number and reason) and `lines` emptied. Never throws but for
/// allocation failure.
bool ParseRouteFile(std::istream& in, std::vector<RouteFileLine>* lines, std::string* error);

/// Writes `content` to `path` so that the file either keeps its earlier
/// content or holds all of the new: the text goes into a new file beside it,
/// which is flushed to disk and then renamed over `path`. False (with `error`
/// set and no temporary file left) when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string* error);

}  // namespace hdm
}  // namespace orvanta
