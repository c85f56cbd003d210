// demo_probe from its command line against the fixture's master, fed a
// replay clock and known numbers of vehicle reports and radar object lists:
// the loss checks that scripts/demo relies on.
#include <gtest/gtest.h>
#include <rosgraph_msgs/Clock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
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

/// The probe as scripts/demo runs it, against a topic the test publishes.
class DemoProbeTest {
 protected:
  struct ProbeRun {
    std::optional<int> status;  ///< as waitpid gives it; none after the hang guard
    std::string text;           ///< what the probe wrote
  };

  void Start() {
    ASSERT_TRUE(ros_testing::InitTestNode("demo_probe_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
  }
  void Stop() {
    nh_.reset();
    ros::shutdown();
  }

  /// Starts the probe with `args` (and --summary-out), waits until it holds
  /// the replay clock and `topic`'s publisher, lets `feed` publish, waits
  /// until its progress line shows `counted`, then stops it with SIGINT. The
  /// messages go out only once the probe counts, and it is stopped only once
  /// it counted them all: what it reports does not depend on timing.
  ProbeRun RunProbe(std::vector<std::string> args, const ros::Publisher& topic, const std::function<void()>& feed,
               const std::string& counted) {
    ros::Publisher clock = nh_->advertise<rosgraph_msgs::Clock>("/clock", 10);
    const std::string log = dir_.File("probe.log");
    args.insert(args.begin(), "__name:=demo_probe_" + std::to_string(::getpid()));
    args.insert(args.end(), {"--monitor", "127.0.0.1:1", "--window", "10", "--nodes", "", "--summary-out",
                             summary_path_});
    ros_testing::ChildProcess probe(ORVANTA_DEMO_PROBE, args, log);
    rosgraph_msgs::Clock now;
    now.clock.fromNSec(kT0);
    const bool counting =
        WaitFor([&] { return clock.getNumSubscribers() > 0 && topic.getNumSubscribers() > 0; }, kBound) &&
        WaitFor(
            [&] {
              clock.publish(now);
              return ros_testing::ReadFile(log).find("replaying") != std::string::npos;
            },
            kBound);
    EXPECT_TRUE(counting) << ros_testing::ReadFile(log);
    if (counting) {
      feed();
      EXPECT_TRUE(WaitFor(
          [&] {
            clock.publish(now);
            return ros_testing::ReadFile(log).find(counted) != std::string::npos;
          },
          kBound))
          << ros_testing::ReadFile(log);
    }
    probe.Signal(SIGINT);
    ProbeRun run;
    run.status = probe.WaitExit(kBound);
    run.text = ros_testing::ReadFile(log);
    return run;
  }

  /// Judges the exit status and the FAILED lines: `line` when `fails`,
  /// none otherwise.
  static void ExpectVerdict(const ProbeRun& run, bool fails, const std::string& line) {
    ASSERT_TRUE(run.status.has_value()) << run.text;
    ASSERT_TRUE(WIFEXITED(*run.status)) << run.text;
    if (fails) {
      EXPECT_EQ(WEXITSTATUS(*run.status), 3) << run.text;
      EXPECT_NE(run.text.find(line), std::string::npos) << run.text;
    } else {
      EXPECT_EQ(WEXITSTATUS(*run.status), 0) << run.text;
      EXPECT_EQ(run.text.find("FAILED"), std::string::npos) << run.text;
    }
  }

  /// The machine-readable summary the probe wrote.
  nlohmann::json Summary() const {
    std::ifstream in(summary_path_);
    return nlohmann::json::parse(in, nullptr, false);
  }

  std::string Topic(const std::string& rest) const { return "/probe" + std::to_string(::getpid()) + rest; }

  orvanta::testing::TempDir dir_{"demo_probe"};
  const std::string summary_path_ = dir_.File("summary.json");
  std::unique_ptr<ros::NodeHandle> nh_;
};

struct LossCase {
  const char* name;
  int delivered;  ///< of 100 that the span holds
  bool fails;     ///< more than 1 % lost
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class DemoProbeLossTest : public DemoProbeTest, public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

// The machine-readable summary carries the same figures as the human report.
TEST_P(DemoProbeLossTest, FailsNamingTheTopicAndTheCountLost) {
  const LossCase& c = GetParam();
  const std::string topic = Topic("/vehicle_report");
  ros::Publisher reports = nh_->advertise<ad_vehicle_msgs::VehicleReport>(topic, 200);
  const ProbeRun run = RunProbe(
      {"--vehicle", topic, "--expect", topic + "=100"}, reports,
      [&] {
        for (int i = 0; i < c.delivered; ++i) {
          ad_vehicle_msgs::VehicleReport report;
          report.header.stamp.fromNSec(kT0 + static_cast<std::uint64_t>(i) * 10000000ull);
          reports.publish(report);
        }
      },
      "vehicle reports " + std::to_string(c.delivered) + " ");
  ExpectVerdict(run, c.fails,
                "FAILED: " + topic + " lost " + std::to_string(100 - c.delivered) +
                    " of the 100 reports the replayed span holds");
  const nlohmann::json summary = Summary();
  ASSERT_FALSE(summary.is_discarded()) << ros_testing::ReadFile(summary_path_);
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

class DemoProbeRadarTest : public DemoProbeTest, public ::testing::TestWithParam<LackingCase> {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

TEST_P(DemoProbeRadarTest, FailsListsWithoutQualityOrExtendedValues) {
  const LackingCase& c = GetParam();
  const std::string topic = Topic("/radar/front");
  ros::Publisher lists = nh_->advertise<ad_sensor_msgs::RadarConti>(topic, 200);
  const ProbeRun run = RunProbe(
      {"--radar", topic, "--expect", topic + "=100"}, lists,
      [&] {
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
      },
      "object lists 100 ");
  ExpectVerdict(run, c.fails,
                "FAILED: " + topic + ": " + std::to_string(c.lacking) +
                    " of the 100 object lists lack quality or extended values");
  const nlohmann::json summary = Summary();
  ASSERT_FALSE(summary.is_discarded()) << ros_testing::ReadFile(summary_path_);
  ASSERT_EQ(summary["topics"].size(), 1u) << summary.dump();
  EXPECT_EQ(summary["topics"][0].value("lacking_values", -1), c.lacking) << summary.dump();
}

INSTANTIATE_TEST_SUITE_P(Values, DemoProbeRadarTest,
                         ::testing::Values(LackingCase{"AllCarryThem", 0, false}, LackingCase{"OnePercent", 1, false},
                                           LackingCase{"TwoLists", 2, true}, LackingCase{"EveryList", 100, true}),
                         [](const ::testing::TestParamInfo<LackingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
