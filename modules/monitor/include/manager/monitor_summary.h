// One health summary reported by a plugin.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {
namespace monitor {

struct MonitorSummary {
  std::string type;          // the reporting plugin's name ("node_status", "system_resource")
  std::int32_t level = 0;    // severity: 0 lowest, 1 warning, 2 error, 3 fatal, -1 unset
  std::string summary_data;  // the summary as JSON text
  std::string suggestion;    // advice text; may be empty
};

}  // namespace monitor
}  // namespace orvanta
