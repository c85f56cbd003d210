#include "manager/monitor_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace monitor {
namespace {

// Records its rounds; reports a summary whenever `report` is set.
class FakePlugin : public PluginBase {
 public:
  FakePlugin(std::string name, std::uint64_t interval, std::vector<std::string> topics = {})
      : PluginBase(std::move(name), interval), topics_(std::move(topics)) {}
  std::vector<std::string> watch_topics() override { return topics_; }
  void run_once(const std::uint64_t& now) override { runs.push_back(now); }
  void set_buffer(const std::shared_ptr<BufferClient>& c) override { client = c; }
  bool get_summary(MonitorSummary* summary) override {
    ++asked;
    if (!report) return false;
    summary->type = name();
    summary->summary_data = "{}";
    return true;
  }

  std::vector<std::uint64_t> runs;
  std::shared_ptr<BufferClient> client;
  int asked = 0;
  bool report = false;

 private:
  std::vector<std::string> topics_;
};

TEST(StrHashTest, MatchesKnownValues) {
  EXPECT_EQ(str_hash("", 0), 5381u);
  EXPECT_EQ(str_hash("abc", 0), 193415941u);
  EXPECT_EQ(str_hash("xabc", 1), 193415941u);
  EXPECT_EQ(str_hash("\xff", 0), ~177573u);  // bytes above 0x7f count as negative
  EXPECT_EQ(str_hash("node_status", 0), 2199434126u);
  EXPECT_EQ(str_hash("system_resource", 0), 495846933u);
}

TEST(MonitorManagerTest, PluginRunsWhenDueAndIsAlwaysAsked) {
  MonitorManger manager;
  ASSERT_TRUE(manager.init({}));
  auto plugin = std::make_shared<FakePlugin>("fake", 100000000);
  ASSERT_TRUE(manager.register_plugin(plugin));
  EXPECT_NE(plugin->client, nullptr);  // a plugin without topics still gets its client
  EXPECT_EQ(plugin->client->id, str_hash("fake", 0));

  for (std::uint64_t now : {0ull, 100000000ull, 199999999ull}) manager.proc(now);
  EXPECT_EQ(plugin->runs, (std::vector<std::uint64_t>{0, 100000000}));
  EXPECT_EQ(plugin->asked, 3);
  manager.proc(200000000);
  EXPECT_EQ(plugin->runs.back(), 200000000u);

  // A summary is returned also on a call where the plugin did not run.
  plugin->report = true;
  auto summaries = manager.proc(200000001);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].type, "fake");
  EXPECT_EQ(plugin->runs.size(), 3u);
  EXPECT_EQ(plugin->round(), 3u);
}

TEST(MonitorManagerTest, FirstProcRunsEveryPluginWhateverTheTime) {
  MonitorManger manager;
  EXPECT_TRUE(manager.proc(5).empty());  // before init
  ASSERT_TRUE(manager.init({}));
  auto a = std::make_shared<FakePlugin>("a", 5000000000ull);
  auto b = std::make_shared<FakePlugin>("b", 1);
  ASSERT_TRUE(manager.register_plugin(a));
  ASSERT_TRUE(manager.register_plugin(b));
  a->report = b->report = true;
  auto summaries = manager.proc(0);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].type, "a");
  EXPECT_EQ(summaries[1].type, "b");
  EXPECT_EQ(a->runs.size(), 1u);
  EXPECT_EQ(manager.alive_plugins(), (std::vector<std::string>{"a", "b"}));
}

TEST(MonitorManagerTest, RoundLineEveryHundredDueTicksOverAllPlugins) {
  orvanta::testing::LogCapture capture;
  MonitorManger manager;
  ASSERT_TRUE(manager.init({}));
  auto a = std::make_shared<FakePlugin>("a", 0);
  auto b = std::make_shared<FakePlugin>("b", 0);
  ASSERT_TRUE(manager.register_plugin(a));
  ASSERT_TRUE(manager.register_plugin(b));
  for (int i = 0; i < 125; ++i) manager.proc(static_cast<std::uint64_t>(i));  // 250 due ticks
  std::vector<std::string> rounds;
  for (const auto& line : capture.Lines()) {
    if (line.text.find("[PLUGIN_BASE]") != std::string::npos) {
      EXPECT_EQ(line.level, kLogInfo);
      rounds.push_back(line.text.substr(line.text.find("] ") + 2));
    }
  }
  // Due ticks 1, 101 and 201: a's 1st, a's 51st and a's 101st round.
  EXPECT_EQ(rounds, (std::vector<std::string>{"a is running round #1", "a is running round #51",
                                              "a is running round #101"}));
}

TEST(MonitorManagerTest, InitOnceAndTopicFailuresAreLogged) {
  orvanta::testing::LogCapture capture;
  MonitorManger manager;
  ASSERT_TRUE(manager.init({{"t", "Sample"}, {"t", "Other"}}));
  EXPECT_TRUE(capture.Contains("[BUFFER] topic(t) already registered; Failed"));
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] register topic: t with type: Other failed"));
  EXPECT_FALSE(manager.init({{"u", "Sample"}}));
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] MonitorManger has been inited; cannot init the manager twice."));

  auto plugin = std::make_shared<FakePlugin>("p", 1, std::vector<std::string>{"t"});
  ASSERT_TRUE(manager.register_plugin(plugin));
  capture.Clear();
  EXPECT_TRUE(manager.append_data("t", std::make_shared<int>(1)));  // topics of the first init
  EXPECT_FALSE(manager.append_data("u", std::make_shared<int>(1)));
  EXPECT_TRUE(capture.Contains("[BUFFER] Cannot find buffer for topic: u; Failed"));
}

TEST(MonitorManagerTest, RegistrationRefusals) {
  orvanta::testing::LogCapture capture;
  MonitorManger manager;
  auto early = std::make_shared<FakePlugin>("early", 1);
  EXPECT_FALSE(manager.register_plugin(early));  // no buffer yet: refused, no crash
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] Plugin(early) registered before the manager was inited; ignore."));
  EXPECT_EQ(early->client, nullptr);
  EXPECT_FALSE(manager.append_data("t", std::make_shared<int>(1)));
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] MonitorManager hasn't been inited yet!"));

  ASSERT_TRUE(manager.init({{"t", "Sample"}}));
  EXPECT_FALSE(manager.register_plugin(nullptr));
  ASSERT_TRUE(manager.register_plugin(std::make_shared<FakePlugin>("node_status", 1)));
  EXPECT_FALSE(manager.register_plugin(std::make_shared<FakePlugin>("node_status", 2)));
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] Plugin(node_status) has been registered; ignore."));

  auto bad = std::make_shared<FakePlugin>("bad", 1, std::vector<std::string>{"t", "missing"});
  EXPECT_FALSE(manager.register_plugin(bad));
  EXPECT_TRUE(capture.Contains("[MONITOR_MANAGER] Plugin(bad)register topic failed; ignore."));
  EXPECT_NE(bad->client, nullptr);  // it keeps its client but is not added
  EXPECT_EQ(manager.alive_plugins(), (std::vector<std::string>{"node_status"}));

  // Once data flowed, plugins can no longer join.
  EXPECT_TRUE(manager.append_data("t", std::make_shared<int>(1)));
  EXPECT_FALSE(manager.register_plugin(std::make_shared<FakePlugin>("late", 1, std::vector<std::string>{"t"})));
  EXPECT_TRUE(capture.Contains("[BUFFER] Register plugin(t) after calling append; Failed."));
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
