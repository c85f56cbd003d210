// Result codes of the map library. Every int-returning operation of the map
// facade, its engine and the stores answers one of these; the numbers are part
// of the library's interface (clients compare against them) and never change.
// Element lookups answer an empty pointer instead, distances DBL_MAX.
#pragma once

namespace orvanta {
namespace hdm {

enum MapStatus : int {
  MAP_OK = 0,
  /// The map file cannot be opened or parsed.
  MAP_FILE_ERROR = 1,
  /// A route file cannot be opened for writing.
  MAP_ROUTE_FILE_NOT_WRITABLE = 2,
  /// A null output pointer, a null input element or an invalid argument.
  MAP_INVALID_INPUT = 3,
  /// Routing found nothing (also: a route file that cannot be read, a
  /// navigation line of too few points).
  MAP_ROUTE_NOT_FOUND = 5,
  /// A needed element, line or lane is missing, or a store failed to load.
  MAP_MISSING_ELEMENT = 6,
  /// A spatial query before the first successful load: no index exists yet.
  MAP_NOT_INITIALIZED = 7,
};

}  // namespace hdm
}  // namespace orvanta
