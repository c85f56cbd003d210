// The README's parameter tables against the nodes' own tables, which drive
// their reading, defaults, range checks and --help: the same names, types,
// defaults and ranges, in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canbus_wrapper.h"
#include "lidar_node_params.h"
#include "playbridge/replay_bridge_params.h"
#include "radar_wrapper.h"
#include "ros_common/node_params.h"

namespace orvanta {
namespace ros_ad {
namespace {

struct Row {
  std::string name, type, default_value, range;
  bool operator==(const Row& o) const {
    return name == o.name && type == o.type && default_value == o.default_value && range == o.range;
  }
};

std::ostream& operator<<(std::ostream& out, const Row& r) {
  return out << r.name << " | " << r.type << " | " << r.default_value << " | " << r.range;
}

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
  return text;
}

// The rows of the first table after the line that starts with "`program`".
std::vector<Row> ReadmeRows(const std::string& program) {
  std::ifstream in(ORVANTA_README);
  std::vector<Row> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    if (!in_section) {
      in_section = line.rfind("`" + program + "` (node", 0) == 0;
      continue;
    }
    if (line.rfind("| ", 0) != 0) {
      if (!rows.empty()) break;
      continue;
    }
    std::vector<std::string> cells;
    std::stringstream cells_in(line.substr(1));
    for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() < 5 || cells[0] == "name") continue;
    rows.push_back({cells[0], cells[1], cells[2], cells[3]});
  }
  return rows;
}

std::vector<Row> HelpRows(const std::vector<ParamDoc>& docs) {
  std::vector<Row> rows;
  for (const ParamDoc& d : docs) rows.push_back({d.name, d.type, d.default_value, d.range});
  return rows;
}

TEST(ParamDocsTest, TheReadmeDocumentsEveryNodeParameterAsTheNodesHaveIt) {
  EXPECT_EQ(ReadmeRows("lidar_bridge"), HelpRows(LidarNodeParamDocs()));
  EXPECT_EQ(ReadmeRows("radar_bridge"), HelpRows(RadarNodeParamDocs()));
  EXPECT_EQ(ReadmeRows("canbus_bridge"), HelpRows(CanbusNodeParamDocs()));
  EXPECT_EQ(ReadmeRows("replay_bridge"), HelpRows(ReplayBridgeParamDocs()));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
