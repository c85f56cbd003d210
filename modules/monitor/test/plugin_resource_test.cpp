#include "manager/plugin_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixture_tree.h"
#include "groundwork/testing/log_capture.h"
#include "manager/monitor_manager.h"

namespace orvanta {
namespace monitor {
namespace {

using ::testing::HasSubstr;
using testing::FixtureTree;

constexpr std::uint64_t kSecond = 1000000000ull;

// A small machine: two processor lines, one disk with a partition, loopback
// and one Ethernet interface, one node process.
class PluginResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hz_ = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
    tree_.Write("/sys/class/thermal/thermal_zone0/temp", "45500\n");
    tree_.Write("/proc/meminfo",
                "MemTotal:        2097152 kB\nMemFree:         1048576 kB\nMemAvailable:    1572864 kB\n"
                "Buffers:            5484 kB\nCached:           524288 kB\nZswap:                 0 kB\n"
                "Dirty:              1024 kB\n");
    tree_.Write("/etc/mtab", "/dev/sda1 /not/mounted ext4 rw 0 0\n");
    tree_.Write("/proc/42/statm", "5000 2560 300 10 0 900 0\n");
    Sample(0);
  }

  // Counters of pass k (0, 1, ...), each 5 s after the one before.
  void Sample(std::uint64_t k) {
    tree_.Write("/proc/stat", "cpu  " + std::to_string(100 + 50 * k) + " 0 100 " + std::to_string(1000 + 140 * k) +
                                  " " + std::to_string(10 + 10 * k) + " 0 0 0 0 0\n" +
                                  "cpu0 50 0 50 500 5 0 0 0 0 0\n");
    tree_.Write("/proc/net/dev",
                "Inter-|   Receive\n face |bytes\n"
                "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0  "
                "   0       0          0\n"
                "  eth0: " +
                    std::to_string(1000000 + 10485760 * k) + " 3297 0 0 0 0 0 0 " +
                    std::to_string(2000 + 5242880 * k) + " 1439 0 0 0 0 0 0\n");
    const std::string counters = " 100 0 " + std::to_string(5000 + 10000 * k) + " 10 200 0 " +
                                 std::to_string(7000 + 15000 * k) + " 20 0 " + std::to_string(1000 + 2500 * k) +
                                 " 30";
    tree_.Write("/proc/diskstats", "   8       0 sda" + counters + "\n   8       1 sda1" + counters + "\n");
    tree_.Write("/proc/42/stat", "42 ((my proc)) S 1 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(hz_ * k) +
                                     " 10 0 0 20 0 1 0 100 1000000 256\n");
    now_ns_ = 1700000000 * kSecond + 5 * kSecond * k;
  }

  std::shared_ptr<PluginResource> MakePlugin(PluginResource::NodeListFn nodes) {
    return std::make_shared<PluginResource>(std::move(nodes), tree_.root(), [this] { return now_ns_; });
  }

  FixtureTree tree_;
  std::uint64_t hz_ = 100;
  std::uint64_t now_ns_ = 0;
};

TEST_F(PluginResourceTest, GoldenSummaryOfTwoPasses) {
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the golden text assumes 4 KiB pages";
  int asked = 0;
  auto plugin = MakePlugin([&asked] {
    ++asked;
    return std::vector<std::pair<std::string, int>>{{"radar", 42}, {"gone", 999999}};
  });
  EXPECT_EQ(plugin->name(), "system_resource");
  EXPECT_TRUE(plugin->watch_topics().empty());
  MonitorSummary summary;
  EXPECT_FALSE(plugin->get_summary(&summary));

  plugin->run_once(0);
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(plugin->get_summary(&summary));
  EXPECT_EQ(summary.type, "system_resource");
  EXPECT_EQ(summary.level, 0);
  EXPECT_EQ(summary.suggestion, "");
  EXPECT_EQ(summary.summary_data, R"({
    "value0": {
        "cpu": {
            "name": [
                "cpu",
                "cpu0"
            ],
            "usage": [
                -1.0,
                -1.0
            ],
            "io_wait_rate": [
                -1.0,
                -1.0
            ],
            "temperature": 45.5
        },
        "memory": {
            "total_mb": 2048,
            "free_mb": 1024,
            "available_mb": 1536,
            "cache_mb": 512,
            "dirty_mb": 1
        },
        "disks": [
            {
                "device_name": "sda",
                "available_gb": 0,
                "overall_load": -1.0,
                "read_speed": -1.0,
                "write_speed": -1.0
            }
        ],
        "networks": [],
        "processes": [
            {
                "name": "radar",
                "pid": 42,
                "task_state": "SLEEPING",
                "cpu_usage": 0.0,
                "memory_usage": 0.009765625
            }
        ]
    }
})");
  EXPECT_FALSE(plugin->get_summary(&summary));  // once per pass

  Sample(1);
  plugin->run_once(12345);  // `now` plays no part in the figures
  ASSERT_TRUE(plugin->get_summary(&summary));
  EXPECT_EQ(summary.summary_data, R"({
    "value0": {
        "cpu": {
            "name": [
                "cpu",
                "cpu0"
            ],
            "usage": [
                25.0,
                -1.0
            ],
            "io_wait_rate": [
                5.0,
                -1.0
            ],
            "temperature": 45.5
        },
        "memory": {
            "total_mb": 2048,
            "free_mb": 1024,
            "available_mb": 1536,
            "cache_mb": 512,
            "dirty_mb": 1
        },
        "disks": [
            {
                "device_name": "sda",
                "available_gb": 0,
                "overall_load": 50.0,
                "read_speed": 1.0,
                "write_speed": 1.5
            }
        ],
        "networks": [
            {
                "name": "lo",
                "recv_rate": 0.0,
                "send_rate": 0.0
            },
            {
                "name": "eth0",
                "recv_rate": 2.0,
                "send_rate": 1.0
            }
        ],
        "processes": [
            {
                "name": "radar",
                "pid": 42,
                "task_state": "SLEEPING",
                "cpu_usage": 0.20000000298023225,
                "memory_usage": 0.009765625
            }
        ]
    }
})");
}

TEST_F(PluginResourceTest, ThroughTheManagerEveryFiveSeconds) {
  MonitorManger manager;
  ASSERT_TRUE(manager.init({}));
  ASSERT_TRUE(manager.register_plugin(MakePlugin([] { return std::vector<std::pair<std::string, int>>{}; })));
  auto summaries = manager.proc(0);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_THAT(summaries[0].summary_data, HasSubstr("\"processes\": []"));
  EXPECT_TRUE(manager.proc(4999999999ull).empty());
  EXPECT_EQ(manager.proc(5000000000ull).size(), 1u);  // an empty node list does not stop the plugin
}

TEST_F(PluginResourceTest, MissingThermalZoneDoesNotStopThePlugin) {
  orvanta::testing::LogCapture capture;
  tree_.Remove("/sys/class/thermal/thermal_zone0/temp");
  auto plugin = MakePlugin([] { return std::vector<std::pair<std::string, int>>{}; });
  MonitorSummary summary;
  for (int pass = 0; pass < 2; ++pass) {
    plugin->run_once(0);
    ASSERT_TRUE(plugin->get_summary(&summary));
    EXPECT_THAT(summary.summary_data, HasSubstr("\"temperature\": -1.0"));
  }
}

TEST_F(PluginResourceTest, FailingReaderMakesItsPassTheLast) {
  orvanta::testing::LogCapture capture;
  tree_.Remove("/etc/mtab");
  auto plugin = MakePlugin([] { return std::vector<std::pair<std::string, int>>{}; });
  MonitorSummary summary;
  plugin->run_once(0);
  plugin->run_once(1);  // stopped: no second pass
  ASSERT_TRUE(plugin->get_summary(&summary));
  EXPECT_THAT(summary.summary_data, HasSubstr("\"device_name\": \"sda\",\n                \"available_gb\": 0"));
  EXPECT_TRUE(capture.Contains("[RESOURCE_HELPER] Read partition info failed, please check /etc/mtab"));
  tree_.Write("/etc/mtab", "");
  for (std::uint64_t now : {5 * kSecond, 10 * kSecond}) {
    plugin->run_once(now);
    EXPECT_FALSE(plugin->get_summary(&summary));
  }
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
