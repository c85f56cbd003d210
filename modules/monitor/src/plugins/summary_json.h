// JSON form of the summaries' records, for cereal's JSON output archive.
// <cereal/archives/json.hpp> comes before any other rapidjson header.
// Status values are written as their text. (A save_minimal for the enum would
// clash with cereal's generic enum load_minimal.)
#pragma once

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <string>

#include "utils/node_state_info.h"

namespace orvanta {
namespace monitor {

template <class Archive>
void serialize(Archive& ar, NodeStateInfo& info) {
  ar(cereal::make_nvp("name", info.name), cereal::make_nvp("status", std::string(NodeStatusText(info.status))),
     cereal::make_nvp("pid", info.pid), cereal::make_nvp("is_nodelet", info.is_nodelet),
     cereal::make_nvp("wall_time_ns", info.wall_time_ns));
}

}  // namespace monitor
}  // namespace orvanta
