// What a map must satisfy before it is loaded, beyond being a well-formed
// file: each element id names one element of its kind, and every element
// names the owners and members that the map holds.
//
//   std::string error;
//   if (!CheckMapIntegrity(data, &error)) { ... refuse the map, log `error` ... }
//
// The rule is to refuse such a map whole rather than load it in part: a lane
// whose section or road is missing would be snapped to, planned through and
// saved in routes that cannot be loaded back, and of two elements with one id
// only one could ever be found.
//
// Checked: ids unique within each kind of routing and semantic element; a
// lane's road and section, a section's road and lanes exist. A road may list
// sections the map lacks (a sub-map keeps the whole records of the roads it
// cuts through), and links, neighbours, overlaps and traffic-light groups
// that name missing elements stay tolerated: the queries that follow them
// skip what they cannot find.
#pragma once

#include <string>

#include "roadnet/map_data.h"

namespace orvanta {
namespace hdm {

/// True when the map passes the checks above; otherwise false with `error`
/// naming the first offending element and the id it names.
bool CheckMapIntegrity(const HDMapData& data, std::string* error);

}  // namespace hdm
}  // namespace orvanta
