// Every node program started as a process with one bad parameter against a
// real ROS master: it ends by itself, with -1 (status 255), and its output
// names the parameter and the range it accepts. No bad value crashes a
// program or leaves it running.
//
// Each case runs its own node name, so that the parameters it leaves on the
// master concern no other case.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "groundwork/testing/scoped_env.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/xmlrpc_params.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::Ints;
using ros_testing::Params;
using ros_testing::ReadFile;
using ros_testing::Strings;

// Hang guard only: a refused start ends at once.
constexpr double kBound = 60.0;

// A folder every case may record into, and one that does not exist.
const std::string& RecordFolder() {
  // A function static lives until the process exits, so the path copied into the case lists, which
  // are built before the first test runs, still serves the last case.
  static const testing::TempDir dir("bad_params_records");
  return dir.path();
}
// Must not exist on the machine that runs the tests: an existing folder here would be accepted and
// the program would not refuse to start for it.
constexpr const char* kMissingFolder = "/nonexistent/orvanta_records";

// Sets of parameters each program accepts (the case then spoils one).
Params Lidar() {
  return {{"sensor_config_folder", std::string("/nonexistent/orvanta_cfg")},
          {"enable_record", false},
          {"record_path", RecordFolder()}};
}
// The three radar lists hold one element each and are matched by position, so a case that
// lengthens one lengthens the others too, as FrameIdNotAName does.
Params Radar() {
  return {{"message_timer", 0.05},
          {"radar_parser_type", std::string("ContinentalX08RadarParser")},
          {"radar_can_client_type", std::string("SOCKETCAN")},
          {"radar_can_client_device", std::string("")},
          {"radar_can_client_baudrate", std::string("500K")},
          {"radar_can_client_params", Strings({"can0"})},
          {"radar_can_frame_sensor_ids", Ints({0})},
          {"radar_frame_ids", Strings({"front_radar_frame"})},
          {"radar_publish_ros_topic", std::string("/sensor/radar")},
          {"send_vehicle_info_rate", 10},
          {"is_get_veh_info_from_canbus", true},
          {"enable_record", false},
          {"record_path", RecordFolder()},
          {"replay", true},
          {"sensor_config_folder", std::string("/nonexistent/orvanta_cfg")}};
}
// message_timer is left out, so the cases that spoil it add it to the set rather than replace a
// value.
Params Canbus() {
  return {{"vehicle_type", std::string("LINCOLNMKZ_AS")},
          {"replay", true},
          {"enable_record", false},
          {"record_path", RecordFolder()}};
}
// There is no record folder among these parameters, which is why the replay bridge's cases are not
// passed through RecordFolderCases().
Params Replay() {
  return {{"input_config", std::string("/nonexistent/replay.json")},
          {"start", 0},
          {"duration", 0},
          {"sleep_offset_ns", 200000},
          {"base_path", std::string("")},
          {"sender_buffer_size", 10},
          {"sim_time_rate", 200},
          {"pause", false},
          {"rate", 1.0},
          {"autostart", false},
          {"run_with_keyboard_control", false},
          {"rosbag", std::string("")},
          {"topic", std::string("")},
          {"time_field_smooth", false}};
}

// One program start that must be refused. The label ends up in the gtest case name and in the ROS
// node name, so it may hold letters, digits and underscores but no spaces or dashes.
struct BadCase {
  const char* label;
  const char* program;
  const char* wrapper;  ///< the first word of its failure line
  Params params;
  Params bad;            ///< over `params`
  std::string fragment;  ///< after "<node name>/"
};
// gtest finds this by argument lookup and prints the label in its messages instead of the bytes of
// the struct.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

class BadParamProgramTest : public ::testing::TestWithParam<BadCase> {
 protected:
  void SetUp() override {
    // The body sets parameters on the master. A fatal failure here makes gtest skip the body, so a
    // missing master is reported as such and not as a wrong exit.
    ASSERT_TRUE(ros_testing::InitTestNode("bad_params_test")) << "no ROS master from the fixture";
  }
  // gtest runs this after a failed assertion as well, so the test's own node is shut down in
  // either case.
  void TearDown() override { ros::shutdown(); }

  // gtest builds a new fixture for each case, so each log starts in a folder of its own.
  testing::TempDir out_{"bad_params_out"};
};

TEST_P(BadParamProgramTest, EndsAtOnceWithMinusOneNamingTheParameterAndItsRange) {
  const BadCase& c = GetParam();
  // The label tells the cases apart in the output and the pid separates test processes, as in
  // "bad_RateTiny_4711".
  const std::string node = std::string("bad_") + c.label + "_" + std::to_string(::getpid());
  Params params = c.params;
  // A bad value replaces the accepted one (rate 1.0 becomes 1e-300) or is added where the set has
  // none (timer_frequency).
  for (const auto& [name, value] : c.bad) params[name] = value;
  // Set under the node's private namespace before the program starts, so that the values are there
  // when it reads them.
  for (auto& [name, value] : params) ros::param::set("/" + node + "/" + name, value);

  const std::string log = out_.File("node.log");
  const auto started = std::chrono::steady_clock::now();
  // The remapped name puts the program's private namespace where the parameters were just written;
  // under its default name it would not find them.
  ChildProcess program(c.program, {"__name:=" + node}, log);
  ASSERT_GT(program.pid(), 0);
  // Holds the raw wait status, or nothing when the bound ran out with the program still running.
  const auto status = program.WaitExit(kBound);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(status.has_value()) << "still running after " << kBound << " s: " << ReadFile(log);
  // Must come before the exit code is read: WEXITSTATUS means something only after a normal exit,
  // and a crash shows up here as a signal.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFile(log);
  // The system keeps the low 8 bits of an exit code, so -1 arrives as 255.
  EXPECT_EQ(WEXITSTATUS(*status), 255) << ReadFile(log);
  EXPECT_LT(seconds, kBound);
  const std::string output = ReadFile(log);
  // The parameter has to appear under its full name, for example "/bad_RateTiny_4711/rate = 1e-300
  // is out of range".
  EXPECT_NE(output.find("/" + node + "/" + c.fragment), std::string::npos) << c.fragment << "\n" << output;
  // The second line to expect: it shows that the wrapper passed the refusal on as a failed start.
  EXPECT_NE(output.find(std::string(c.wrapper) + " wrapper initiation failed"), std::string::npos) << output;
}

// gtest requires these names to be unique within one instantiation, so two cases of the same
// program cannot share a label.
std::string CaseName(const ::testing::TestParamInfo<BadCase>& info) { return info.param.label; }

// One bad setting of a program: its label, the bad values and the fragment of
// the error line.
struct Bad {
  const char* label;
  Params bad;
  std::string fragment;
};

// A program's cases over its accepted `params`.
std::vector<BadCase> Cases(const char* program, const char* wrapper, const Params& params,
                           const std::vector<Bad>& bad) {
  std::vector<BadCase> cases;
  // Each case gets its own copy of the accepted set; the bad values stay apart until the test body
  // merges them.
  for (const Bad& b : bad) cases.push_back({b.label, program, wrapper, params, b.bad, b.fragment});
  return cases;
}

// The record folder's cases, which every recording node refuses alike: one
// that does not exist, and none.
std::vector<Bad> RecordFolderCases(std::vector<Bad> cases) {
  // Ends in a space because the reason in brackets follows, and that reason is what tells the two
  // cases apart.
  const std::string range = "is out of range: must be an existing, writable folder while recording ";
  const std::string missing = kMissingFolder;
  // enable_record has to be switched on as well: the accepted sets have it off, and the expected
  // message ties the folder's rule to recording.
  cases.push_back({"RecordFolderMissing",
                   {{"enable_record", true}, {"record_path", missing}},
                   "record_path = \"" + missing + "\" " + range + "(enable_record is true; it does not exist)"});
  cases.push_back({"RecordFolderEmpty",
                   {{"enable_record", true}, {"record_path", std::string("")}},
                   "record_path = \"\" " + range + "(enable_record is true; it is empty)"});
  return cases;
}

// FrequencyJustAbove checks the limit and the printing together: with fewer digits the message
// would read "200 is out of range: must be within 0.1 ... 200 Hz".
INSTANTIATE_TEST_SUITE_P(
    Lidar, BadParamProgramTest,
    ::testing::ValuesIn(Cases(ORVANTA_LIDAR_BRIDGE, "lidar", Lidar(),
                              RecordFolderCases({
                                  {"FrequencyTiny",
                                   {{"timer_frequency", 1e-9}},
                                   "timer_frequency = 1e-09 is out of range: must be within 0.1 ... 200 Hz"},
                                  {"FrequencyHuge",
                                   {{"timer_frequency", 1e6}},
                                   "timer_frequency = 1000000 is out of range: must be within 0.1 ... 200 Hz"},
                                  {"FrequencyJustAbove",
                                   {{"timer_frequency", 200.00000000001}},
                                   "timer_frequency = 200.00000000001 is out of range: must be within 0.1 ... 200 Hz"},
                              }))),
    CaseName);

// In FrameIdNotAName the elements count from 0, so element 1 is "rear radar_frame". Its topic is
// the prefix, a slash and the frame id without "_frame", and the space in "rear radar" spoils the
// name. The unknown client type runs with replay on and off, because both modes must refuse it
// with the same message.
INSTANTIATE_TEST_SUITE_P(
    Radar, BadParamProgramTest,
    ::testing::ValuesIn(Cases(
        ORVANTA_RADAR_BRIDGE, "radar", Radar(),
        RecordFolderCases({
            {"TopicPrefixNotAName",
             {{"radar_publish_ros_topic", std::string("bad topic!")}},
             "radar_publish_ros_topic = \"bad topic!\" is out of range: must be a ROS topic name"},
            {"FrameIdNotAName",
             {{"radar_frame_ids", Strings({"front_radar_frame", "rear radar_frame"})},
              {"radar_can_client_params", Strings({"can0", "can1"})},
              {"radar_can_frame_sensor_ids", Ints({0, 1})}},
             "radar_frame_ids = [\"front_radar_frame\", \"rear radar_frame\"] is out of range: element 1 gives the "
             "topic \"/sensor/radar/rear radar\", which is not a ROS topic name"},
            {"ClientTypeUnknownInReplay",
             {{"radar_can_client_type", std::string("FOO")}},
             "radar_can_client_type = \"FOO\" is out of range: must be one of DRIVEWORKS, KVASER, SOCKETCAN"},
            {"ClientTypeUnknownLive",
             {{"radar_can_client_type", std::string("FOO")}, {"replay", false}},
             "radar_can_client_type = \"FOO\" is out of range: must be one of DRIVEWORKS, KVASER, SOCKETCAN"},
            {"MessageTimerLong",
             {{"message_timer", 1e8}},
             "message_timer = 100000000 is out of range: must be within 0.001 ... 1 s"},
            {"VehicleInfoRateHuge",
             {{"send_vehicle_info_rate", 1000000}},
             "send_vehicle_info_rate = 1000000 is out of range: must be within 1 ... 1000 Hz"},
        }))),
    CaseName);

// In replay mode, where a bad loop period used to be accepted and run.
INSTANTIATE_TEST_SUITE_P(
    Canbus, BadParamProgramTest,
    ::testing::ValuesIn(Cases(ORVANTA_CANBUS_BRIDGE, "canbus", Canbus(),
                              RecordFolderCases({
                                  {"MessageTimerOverflowsTheTimeout",
                                   {{"message_timer", 1e9}},
                                   "message_timer = 1000000000 is out of range: must be within 0.001 ... 1 s"},
                                  {"MessageTimerLong",
                                   {{"message_timer", 1e8}},
                                   "message_timer = 100000000 is out of range: must be within 0.001 ... 1 s"},
                                  {"MessageTimerTiny",
                                   {{"message_timer", 1e-9}},
                                   "message_timer = 1e-09 is out of range: must be within 0.001 ... 1 s"},
                              }))),
    CaseName);

// RateTiny is above zero, so a mere sign check would let it through. The bag topic splits at '#'
// into "/ok" and "bad topic!"; the first part is a valid name, the second is not, and the message
// quotes the whole value.
INSTANTIATE_TEST_SUITE_P(
    ReplayBridge, BadParamProgramTest,
    ::testing::ValuesIn(
        Cases(ORVANTA_REPLAY_BRIDGE, "replay bridge", Replay(),
              {
                  {"RateTiny", {{"rate", 1e-300}}, "rate = 1e-300 is out of range: must be within 0.1 ... 100"},
                  {"RateHuge", {{"rate", 1e6}}, "rate = 1000000 is out of range: must be within 0.1 ... 100"},
                  {"ClockRateHuge",
                   {{"sim_time_rate", 1000000}},
                   "sim_time_rate = 1000000 is out of range: must be within 1 ... 1000 Hz"},
                  {"BagTopicNotAName",
                   {{"topic", std::string("/ok#bad topic!")}},
                   "topic = \"/ok#bad topic!\" is out of range: each topic between '#' must be a ROS topic name"},
              })),
    CaseName);

// A lidar whose main file is missing from the configuration folder while its
// hardware and extrinsic files are there: the lidar node used to run with the
// other lidar alone, saying nothing of it. The start is refused naming the
// lidar and the missing file.
class LidarConfigProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("lidar_config_test")) << "no ROS master from the fixture";
  }
  void TearDown() override { ros::shutdown(); }

  testing::TempDir out_{"lidar_config_out"};
};

TEST_F(LidarConfigProgramTest, ALidarWithoutItsMainFileEndsTheStartNamingItAndTheMissingFile) {
  // The test deletes a file, so it works on a copy and leaves the source tree's configuration as
  // it is.
  const std::string config = out_.File("config");
  std::filesystem::copy(std::string(ORVANTA_SOURCE_DIR) + "/demo/config", config,
                        std::filesystem::copy_options::recursive);
  // remove() returns false when there was nothing to delete, so this also proves that the demo
  // configuration had the main file.
  ASSERT_TRUE(std::filesystem::remove(config + "/lidar/lidar_top.json"));
  // The two files left behind are what makes the lidar half configured; without them the expected
  // message would not apply.
  ASSERT_TRUE(std::filesystem::exists(config + "/lidar/lidar_top_hardware.json"));
  ASSERT_TRUE(std::filesystem::exists(config + "/lidar/lidar_top_extrinsic.json"));

  const std::string node = "lidar_config_" + std::to_string(::getpid());
  Params params = Lidar();
  // Replaces the nonexistent folder from Lidar(), since this start has to get as far as reading
  // the files.
  params["sensor_config_folder"] = config;
  params["replay"] = true;
  for (auto& [name, value] : params) ros::param::set("/" + node + "/" + name, value);
  const std::string log = out_.File("node.log");
  testing::ScopedEnvironment env;
  // Set before the program starts, because a child process takes over the environment as it is at
  // that moment. The pid gives each test process its own prefix.
  env.Set("ORVANTA_CHANNEL_PREFIX", "lidarconfig" + std::to_string(::getpid()) + "_");
  ChildProcess program(ORVANTA_LIDAR_BRIDGE, {"__name:=" + node}, log);
  ASSERT_GT(program.pid(), 0);
  const auto status = program.WaitExit(kBound);
  // Read after the wait, so the log of a program that has ended is complete.
  const std::string output = ReadFile(log);
  ASSERT_TRUE(status.has_value()) << "still running after " << kBound << " s: " << output;
  ASSERT_TRUE(WIFEXITED(*status)) << output;
  EXPECT_EQ(WEXITSTATUS(*status), 255) << output;
  // The message must name the lidar, the folder that was searched and the file to add, so that a
  // user can repair the configuration from this line alone.
  EXPECT_NE(output.find("Lidar lidar_top: its extrinsic and hardware parameters are in " + config +
                        " but its main file (the intrinsic parameter set, e.g. lidar/lidar_top.json) is missing"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("lidar wrapper initiation failed"), std::string::npos) << output;
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
