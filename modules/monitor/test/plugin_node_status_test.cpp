#include "manager/plugin_node_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "manager/monitor_manager.h"
#include "utils/data_parser_map.h"

namespace orvanta {
namespace monitor {
namespace {

constexpr std::uint64_t kSecond = 1000000000ull;

std::shared_ptr<NodeStateInfo> VisitNodeState(const std::shared_ptr<AnyBufferNode>& node) {
  auto* holder = node ? dynamic_cast<AnyBufferNode::Holder<NodeStateInfo>*>(node->data) : nullptr;
  return holder == nullptr ? nullptr : holder->value;
}

std::shared_ptr<NodeStateInfo> State(const std::string& name, int status, std::int32_t pid, std::uint64_t wall,
                                     bool nodelet = false) {
  auto info = std::make_shared<NodeStateInfo>();
  info->name = name;
  info->status = static_cast<NodeStatus>(status);
  info->pid = pid;
  info->is_nodelet = nodelet;
  info->wall_time_ns = wall;
  return info;
}

// The monitor node's wiring: one topic, the visitor, the plugin.
class PluginNodeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DataParser<NodeStateInfo>::instance().register_visitor("NodeStateInfo", VisitNodeState);
    ASSERT_TRUE(manager_.init({{"node_state", "NodeStateInfo"}}));
    ASSERT_TRUE(manager_.register_plugin(plugin_));
  }
  void Append(const std::shared_ptr<NodeStateInfo>& info) { ASSERT_TRUE(manager_.append_data("node_state", info)); }
  // One proc; returns the node-status summary text or "" when none came.
  std::string Proc(std::uint64_t now) {
    for (const auto& summary : manager_.proc(now)) {
      EXPECT_EQ(summary.type, "node_status");
      EXPECT_EQ(summary.level, 0);
      EXPECT_EQ(summary.suggestion, "");
      return summary.summary_data;
    }
    return "";
  }
  std::vector<std::string> Statuses(const std::string& json) {
    std::vector<std::string> out;
    for (std::size_t p = json.find("\"status\": \""); p != std::string::npos;
         p = json.find("\"status\": \"", p + 1)) {
      const std::size_t begin = p + 11;
      out.push_back(json.substr(begin, json.find('"', begin) - begin));
    }
    return out;
  }

  MonitorManger manager_;
  std::shared_ptr<PluginNodeStatus> plugin_ = std::make_shared<PluginNodeStatus>();
};

TEST_F(PluginNodeStatusTest, GoldenJsonOfASmallTable) {
  EXPECT_EQ(Proc(0), "");  // nothing before the first record
  Append(State("radar", 2, 1234, 10 * kSecond));
  Append(State("lidar \"main\"", 1, -5, 11 * kSecond, true));
  EXPECT_EQ(Proc(11 * kSecond),
            "{\n"
            "    \"nodes\": [\n"
            "        {\n"
            "            \"name\": \"radar\",\n"
            "            \"status\": \"RUNNING\",\n"
            "            \"pid\": 1234,\n"
            "            \"is_nodelet\": false,\n"
            "            \"wall_time_ns\": 10000000000\n"
            "        },\n"
            "        {\n"
            "            \"name\": \"lidar \\\"main\\\"\",\n"
            "            \"status\": \"STARTING\",\n"
            "            \"pid\": -5,\n"
            "            \"is_nodelet\": true,\n"
            "            \"wall_time_ns\": 11000000000\n"
            "        }\n"
            "    ]\n"
            "}");
  EXPECT_EQ(Proc(11 * kSecond + 1), "");  // nothing new
  EXPECT_EQ(plugin_->get_all_nodes_name(),
            (std::vector<std::pair<std::string, int>>{{"radar", 1234}, {"lidar \"main\"", -5}}));
}

TEST_F(PluginNodeStatusTest, RecordsMergeIntoOneRowPerNode) {
  Append(State("canbus", 1, 10, 1 * kSecond, true));
  Append(State("radar", 2, 20, 1 * kSecond));
  Append(State("canbus", 2, 11, 2 * kSecond, false));
  Append(State("canbus", 5, 12, 3 * kSecond, false));
  const std::string json = Proc(3 * kSecond);
  EXPECT_EQ(Statuses(json), (std::vector<std::string>{"FAILED", "RUNNING"}));
  EXPECT_THAT(json, ::testing::HasSubstr("\"pid\": 12,\n            \"is_nodelet\": true,\n"
                                         "            \"wall_time_ns\": 3000000000"));
  EXPECT_EQ(plugin_->get_all_nodes_name(),
            (std::vector<std::pair<std::string, int>>{{"canbus", 12}, {"radar", 20}}));
}

TEST_F(PluginNodeStatusTest, StatusTexts) {
  const std::vector<std::pair<int, std::string>> table = {
      {0, "WAITING"}, {1, "STARTING"}, {2, "RUNNING"}, {3, "STOPPING"}, {4, "STOPPED"}, {5, "FAILED"},
      {6, "READY"},   {7, "RESET"},    {8, "UNKNOWN"}, {9, "NONE"},     {255, "NONE"}, {-1, "NONE"}};
  std::vector<std::string> expected;
  for (const auto& row : table) {
    Append(State("n" + std::to_string(row.first), row.first, 1, kSecond));
    expected.push_back(row.second);
  }
  EXPECT_EQ(Statuses(Proc(kSecond)), expected);
}

// Silent for more than 3 s turns a row STOPPED; exactly 3 s does not; a wall
// time after now counts as fresh.
TEST_F(PluginNodeStatusTest, ThreeSecondRule) {
  const std::uint64_t now = 100 * kSecond;
  Append(State("exact", 2, 1, now - 3 * kSecond));
  Append(State("older", 2, 2, now - 3 * kSecond - 1));
  Append(State("future", 2, 3, now + 5 * kSecond));
  Append(State("fresh", 2, 4, now));
  EXPECT_EQ(Statuses(Proc(now)), (std::vector<std::string>{"RUNNING", "STOPPED", "RUNNING", "RUNNING"}));
}

// A node that goes silent is reported without waiting for another record, so
// a total outage shows up; afterwards nothing new is reported until a record
// comes, which overwrites the STOPPED mark.
TEST_F(PluginNodeStatusTest, SilentNodesAreReportedAsTheyStop) {
  Append(State("radar", 2, 1, 10 * kSecond));
  Append(State("lidar", 2, 2, 11 * kSecond));
  EXPECT_EQ(Statuses(Proc(11 * kSecond)), (std::vector<std::string>{"RUNNING", "RUNNING"}));
  const std::uint64_t tenth = kSecond / 10;  // the plugin's interval
  EXPECT_EQ(Proc(13 * kSecond), "");         // radar exactly 3 s old
  EXPECT_EQ(Statuses(Proc(13 * kSecond + tenth)), (std::vector<std::string>{"STOPPED", "RUNNING"}));
  EXPECT_EQ(Proc(13 * kSecond + 2 * tenth), "");
  EXPECT_EQ(Statuses(Proc(14 * kSecond + tenth)), (std::vector<std::string>{"STOPPED", "STOPPED"}));
  EXPECT_EQ(Proc(20 * kSecond), "");  // already STOPPED: nothing new
  Append(State("radar", 2, 1, 21 * kSecond));
  EXPECT_EQ(Statuses(Proc(21 * kSecond)), (std::vector<std::string>{"RUNNING", "STOPPED"}));
}

TEST(PluginNodeStatusAloneTest, DataErrorStopsThePluginForGood) {
  orvanta::testing::LogCapture capture;
  // No visitor is registered for "NodeStateInfo" in this process.
  MonitorManger manager;
  ASSERT_TRUE(manager.init({{"node_state", "NodeStateInfo"}}));
  auto plugin = std::make_shared<PluginNodeStatus>();
  EXPECT_TRUE(plugin->get_all_nodes_name().empty());
  plugin->run_once(0);  // without a buffer client: nothing happens
  ASSERT_TRUE(manager.register_plugin(plugin));
  ASSERT_TRUE(manager.append_data("node_state", State("radar", 2, 1, kSecond)));
  EXPECT_TRUE(manager.proc(kSecond).empty());
  EXPECT_TRUE(capture.Contains("[PLUGIN_NODE_STATUS] Get data error; plugin PluginNodeStatus Stopped."));
  EXPECT_TRUE(capture.Contains("[DATA_PARSER_MAP] Cannot find visitor for type: NodeStateInfo"));

  // Registering the visitor now does not revive the plugin.
  DataParser<NodeStateInfo>::instance().register_visitor("NodeStateInfo", VisitNodeState);
  capture.Clear();
  ASSERT_TRUE(manager.append_data("node_state", State("lidar", 2, 2, 2 * kSecond)));
  EXPECT_TRUE(manager.proc(10 * kSecond).empty());
  EXPECT_TRUE(plugin->get_all_nodes_name().empty());
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(PluginNodeStatusAloneTest, ErrorPassStillReportsWhatItDrained) {
  orvanta::testing::LogCapture capture;
  MonitorManger manager;
  ASSERT_TRUE(manager.init({{"node_state", "NodeStateInfo"}}));
  auto plugin = std::make_shared<PluginNodeStatus>();
  ASSERT_TRUE(manager.register_plugin(plugin));
  // A visitor that yields nothing for the second record.
  DataParser<NodeStateInfo>::instance().register_visitor(
      "NodeStateInfo", [](const std::shared_ptr<AnyBufferNode>& node) {
        auto info = VisitNodeState(node);
        return info && info->name == "bad" ? nullptr : info;
      });
  ASSERT_TRUE(manager.append_data("node_state", State("radar", 2, 1, kSecond)));
  ASSERT_TRUE(manager.append_data("node_state", State("bad", 2, 2, kSecond)));
  auto summaries = manager.proc(kSecond);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0].summary_data, ::testing::HasSubstr("\"radar\""));
  EXPECT_TRUE(capture.Contains("Get data error; plugin PluginNodeStatus Stopped."));
  EXPECT_TRUE(manager.proc(60 * kSecond).empty());  // silent nodes are no longer marked
  EXPECT_EQ(plugin->get_all_nodes_name(), (std::vector<std::pair<std::string, int>>{{"radar", 1}}));
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
