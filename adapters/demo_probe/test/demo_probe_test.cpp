// demo_probe from its command line against the fixture's master, fed a
// replay clock and a known number of vehicle reports: the loss check that
// scripts/demo relies on.
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <ad_sensor_msgs/RadarConti.h>
#include <ad_vehicle_msgs/VehicleReport.h>

#include <nlohmann/json.hpp>

#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
constexpr std::uint64_t kT0 = 1700000000ull * 1000000000ull;

struct LossCase {
  const char* name;
  int delivered;  ///< of 100 that the span holds
  bool fails;     ///< more than 1 % lost
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class DemoProbeLossTest : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("demo_probe_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
  }
  void TearDown() override {
    nh_.reset();
    ros::shutdown();
  }

  orvanta::testing::TempDir dir_{"demo_probe"};
  std::unique_ptr<ros::NodeHandle> nh_;
};

// The reports go out only once the probe's progress line shows that it holds
// the replay clock, and it is stopped once it counted them all: what it
// reports does not depend on timing. The machine-readable summary carries
// the same figures as the human report.
TEST_P(DemoProbeLossTest, FailsNamingTheTopicAndTheCountLost) {
  const LossCase& c = GetParam();
  const std::string topic = "/probe" + std::to_string(::getpid()) + "/vehicle_report";
  ros::Publisher clock = nh_->advertise<rosgraph_msgs::Clock>("/clock", 10);
  ros::Publisher reports = nh_->advertise<ad_vehicle_msgs::VehicleReport>(topic, 200);
  const std::string log = dir_.File("probe.log");
  const std::string summary_path = dir_.File("summary.json");
  ros_testing::ChildProcess probe(ORVANTA_DEMO_PROBE,
                                  {"__name:=demo_probe_" + std::to_string(::getpid()), "--monitor", "127.0.0.1:1",
                                   "--vehicle", topic, "--window", "10", "--expect", topic + "=100", "--nodes", "",
                                   "--summary-out", summary_path},
                                  log);
  ASSERT_TRUE(WaitFor([&] { return clock.getNumSubscribers() > 0 && reports.getNumSubscribers() > 0; }, kBound))
      << ros_testing::ReadFile(log);
  rosgraph_msgs::Clock now;
  now.clock.fromNSec(kT0);
  ASSERT_TRUE(WaitFor(
      [&] {
        clock.publish(now);
        return ros_testing::ReadFile(log).find("replaying") != std::string::npos;
      },
      kBound))
      << ros_testing::ReadFile(log);
  for (int i = 0; i < c.delivered; ++i) {
    ad_vehicle_msgs::VehicleReport report;
    report.header.stamp.fromNSec(kT0 + static_cast<std::uint64_t>(i) * 10000000ull);
    reports.publish(report);
  }
  const std::string counted = "vehicle reports " + std::to_string(c.delivered) + " ";
  ASSERT_TRUE(WaitFor(
      [&] {
        clock.publish(now);
        return ros_testing::ReadFile(log).find(counted) != std::string::npos;
      },
      kBound))
      << ros_testing::ReadFile(log);
  probe.Signal(SIGINT);
  const auto status = probe.WaitExit(kBound);
  const std::string text = ros_testing::ReadFile(log);
  ASSERT_TRUE(status.has_value()) << text;
  ASSERT_TRUE(WIFEXITED(*status)) << text;
  const std::string line =
      "FAILED: " + topic + " lost " + std::to_string(100 - c.delivered) + " of the 100 reports the replayed span holds";
  if (c.fails) {
    EXPECT_EQ(WEXITSTATUS(*status), 3) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
  }
  std::ifstream in(summary_path);
  ASSERT_TRUE(in) << text;
  const nlohmann::json summary = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << ros_testing::ReadFile(summary_path);
  EXPECT_EQ(summary.at("ok").get<bool>(), !c.fails) << summary.dump();
  ASSERT_EQ(summary["topics"].size(), 1u) << summary.dump();
  const nlohmann::json& row = summary["topics"][0];
  EXPECT_EQ(row.value("topic", ""), topic);
  EXPECT_EQ(row.value("delivered", -1), c.delivered);
  EXPECT_EQ(row.value("recorded", -1), 100);
  EXPECT_EQ(row.value("lost", -1), 100 - c.delivered);
  EXPECT_EQ(summary["failed"].size(), c.fails ? 1u : 0u) << summary.dump();
}

INSTANTIATE_TEST_SUITE_P(Counts, DemoProbeLossTest,
                         ::testing::Values(LossCase{"AllDelivered", 100, false}, LossCase{"OnePercentLost", 99, false},
                                           LossCase{"TwoLost", 98, true}, LossCase{"MostLost", 26, true}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

// A radar topic of the demo's recordings, whose every object carries its
// quality and extended values: lists with an object without them fail the
// report beyond 1 %, as lost lists do.
struct LackingCase {
  const char* name;
  int lacking;  ///< of 100 lists, each with two objects
  bool fails;
};
void PrintTo(const LackingCase& c, std::ostream* os) { *os << c.name; }

class DemoProbeRadarTest : public ::testing::TestWithParam<LackingCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("demo_probe_radar_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
  }
  void TearDown() override {
    nh_.reset();
    ros::shutdown();
  }

  orvanta::testing::TempDir dir_{"demo_probe_radar"};
  std::unique_ptr<ros::NodeHandle> nh_;
};

TEST_P(DemoProbeRadarTest, FailsListsWithoutQualityOrExtendedValues) {
  const LackingCase& c = GetParam();
  const std::string topic = "/probe" + std::to_string(::getpid()) + "/radar/front";
  ros::Publisher clock = nh_->advertise<rosgraph_msgs::Clock>("/clock", 10);
  ros::Publisher lists = nh_->advertise<ad_sensor_msgs::RadarConti>(topic, 200);
  const std::string log = dir_.File("probe.log");
  ros_testing::ChildProcess probe(ORVANTA_DEMO_PROBE,
                                  {"__name:=demo_probe_" + std::to_string(::getpid()), "--monitor", "127.0.0.1:1",
                                   "--radar", topic, "--window", "10", "--expect", topic + "=100", "--nodes", ""},
                                  log);
  ASSERT_TRUE(WaitFor([&] { return clock.getNumSubscribers() > 0 && lists.getNumSubscribers() > 0; }, kBound))
      << ros_testing::ReadFile(log);
  rosgraph_msgs::Clock now;
  now.clock.fromNSec(kT0);
  ASSERT_TRUE(WaitFor(
      [&] {
        clock.publish(now);
        return ros_testing::ReadFile(log).find("replaying") != std::string::npos;
      },
      kBound))
      << ros_testing::ReadFile(log);
  for (int i = 0; i < 100; ++i) {
    ad_sensor_msgs::RadarConti list;
    list.header.stamp.fromNSec(kT0 + static_cast<std::uint64_t>(i) * 50000000ull);
    list.object_list.resize(2);
    for (auto& o : list.object_list) {
      o.quality_vaild = true;
      o.extend_vaild = true;
    }
    // One object of each of the first lists lacks one kind of values.
    if (i < c.lacking) {
      if (i % 2 == 0) {
        list.object_list[1].quality_vaild = false;
      } else {
        list.object_list[0].extend_vaild = false;
      }
    }
    lists.publish(list);
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        clock.publish(now);
        return ros_testing::ReadFile(log).find("object lists 100 ") != std::string::npos;
      },
      kBound))
      << ros_testing::ReadFile(log);
  probe.Signal(SIGINT);
  const auto status = probe.WaitExit(kBound);
  const std::string text = ros_testing::ReadFile(log);
  ASSERT_TRUE(status.has_value()) << text;
  ASSERT_TRUE(WIFEXITED(*status)) << text;
  const std::string line = "FAILED: " + topic + ": " + std::to_string(c.lacking) +
                           " of the 100 object lists lack quality or extended values";
  if (c.fails) {
    EXPECT_EQ(WEXITSTATUS(*status), 3) << text;
    EXPECT_NE(text.find(line), std::string::npos) << text;
  } else {
    EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, DemoProbeRadarTest,
                         ::testing::Values(LackingCase{"AllCarryThem", 0, false}, LackingCase{"OnePercent", 1, false},
                                           LackingCase{"TwoLists", 2, true}, LackingCase{"EveryList", 100, true}),
                         [](const ::testing::TestParamInfo<LackingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
