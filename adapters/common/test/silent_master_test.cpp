// Every program of the system, running against a ROS master that then stops
// answering (SIGSTOP: it still accepts connections, it never replies): SIGINT
// ends the program all the same, with status 0 and one WARN that names the
// master, instead of waiting for ever in its calls to the master on the way
// out (the master watch, the unregistration of its topics and services).
//
// Each case has a master of its own, started by the test on a free loopback
// port, and parameters set on it over XML-RPC: the test runs no ROS node of
// its own, which would hang on the stopped master too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/testing/ports.h"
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
using ros_testing::WaitFor;

// Hang guard only: before the mend the stop waited for ever.
constexpr double kBound = 60.0;

const std::string kDemoConfig = std::string(ORVANTA_SOURCE_DIR) + "/demo/config";
const std::string kDemoData = std::string(ORVANTA_SOURCE_DIR) + "/demo/data";

// The parameters of the demo's run in replay mode (the nodes' YAML files).
Params Lidar(const std::string& records) {
  return {{"timer_frequency", 10.0},      {"sensor_config_folder", kDemoConfig}, {"use_device_time", true},
          {"replay", true},               {"enable_record", false},              {"record_path", records}};
}
Params Radar(const std::string& records) {
  return {{"message_timer", 0.05},
          {"radar_parser_type", std::string("ContinentalX08RadarParser")},
          {"radar_frame_ids", Strings({"front_radar_frame"})},
          {"radar_can_frame_sensor_ids", Ints({0})},
          {"radar_can_client_type", std::string("SOCKETCAN")},
          {"radar_can_client_device", std::string("")},
          {"radar_can_client_baudrate", std::string("500K")},
          {"radar_can_client_params", Strings({"can0"})},
          {"radar_publish_ros_topic", std::string("/sensor/radar")},
          {"send_vehicle_info_rate", 20},
          {"is_get_veh_info_from_canbus", true},
          {"enable_record", false},
          {"record_path", records},
          {"replay", true},
          {"sensor_config_folder", kDemoConfig}};
}
Params Canbus(const std::string& records) {
  return {{"message_timer", 0.01},        {"enable_record", false},
          {"record_path", records},       {"replay", true},
          {"vehicle_type", std::string("LINCOLNMKZ_AS")},
          {"yaw_rate_offset", 0.0},       {"roll_rate_offset", 0.0},
          {"can_client_type", std::string("SOCKETCAN")},
          {"can_client_baudrate", std::string("500K")},
          {"can_client_params", std::string("can1")}};
}
// Paused: it stays up, replaying nothing, until it is stopped.
Params Replay(const std::string& /*records*/) {
  return {{"input_config", kDemoData + "/replay.json"},
          {"base_path", kDemoData},
          {"start", 0},
          {"duration", 0},
          {"rate", 1.0},
          {"sleep_offset_ns", 200000},
          {"sender_buffer_size", 100},
          {"sim_time_rate", 200},
          {"pause", true},
          {"autostart", false},
          {"run_with_keyboard_control", false},
          {"rosbag", std::string("")},
          {"topic", std::string("")},
          {"time_field_smooth", false}};
}
Params NoParams(const std::string& /*records*/) { return {}; }

struct Program {
  const char* name;
  const char* path;
  const char* node;  ///< its node name, under which its parameters are set
  Params (*params)(const std::string& records);
  std::vector<std::string> args;
  const char* running;  ///< a line of its log once it runs
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs{
      {"lidar_bridge", ORVANTA_LIDAR_BRIDGE, "lidar_node", Lidar, {}, "running start"},
      {"radar_bridge", ORVANTA_RADAR_BRIDGE, "radar_node", Radar, {}, "running start"},
      {"canbus_bridge", ORVANTA_CANBUS_BRIDGE, "canbus", Canbus, {"__name:=canbus"}, "running start"},
      {"replay_bridge", ORVANTA_REPLAY_BRIDGE, "replay_bridge", Replay, {}, "running start"},
      {"monitor_server", ORVANTA_MONITOR_SERVER, "monitor", NoParams, {"--listen", "127.0.0.1:0"},
       "Server listening on"},
  };
  return programs;
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

// One XML-RPC call to the master at 127.0.0.1:port; true when it answered
// with status 1.
bool CallMaster(int port, const std::string& method, const XmlRpc::XmlRpcValue& params) {
  XmlRpc::XmlRpcClient client("127.0.0.1", port, "/");
  XmlRpc::XmlRpcValue response;
  const bool answered = client.execute(method.c_str(), params, response);
  client.close();
  return answered && response.getType() == XmlRpc::XmlRpcValue::TypeArray && response.size() == 3 &&
         response[0].getType() == XmlRpc::XmlRpcValue::TypeInt && static_cast<int>(response[0]) == 1;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

class SilentMasterTest : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    port_ = testing::FreePort(SOCK_STREAM);
    ASSERT_GT(port_, 0);
    env_.Set("ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(port_));
    env_.Set("ROS_IP", "127.0.0.1");
    env_.Unset("ROS_HOSTNAME");
    env_.Set("ROS_HOME", dir_.File("ros_home"));
    env_.Set("ROS_LOG_DIR", dir_.File("ros_home/log"));
    env_.Set("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1");
    // The replay channels of the nodes and the bridge: this test's own.
    env_.Set("ORVANTA_CHANNEL_PREFIX", "silentmaster" + std::to_string(::getpid()) + "_");
    master_ = std::make_unique<ChildProcess>(
        "/usr/bin/rosmaster", std::vector<std::string>{"--core", "-p", std::to_string(port_), "-w", "3"},
        dir_.File("master.log"));
    ASSERT_GT(master_->pid(), 0);
    XmlRpc::XmlRpcValue caller;
    caller[0] = "/silent_master_test";
    ASSERT_TRUE(WaitFor([&] { return CallMaster(port_, "getPid", caller); }, kBound)) << ReadFile(dir_.File("master.log"));
  }

  void TearDown() override {
    // A stopped master still takes SIGKILL (the child's destructor).
    if (master_) master_->Signal(SIGCONT);
  }

  bool SetMasterParam(const std::string& key, const XmlRpc::XmlRpcValue& value) {
    XmlRpc::XmlRpcValue params;
    params[0] = "/silent_master_test";
    params[1] = key;
    params[2] = value;
    return CallMaster(port_, "setParam", params);
  }

  int port_ = 0;
  testing::ScopedEnvironment env_;
  testing::TempDir dir_{"silent_master_test"};
  std::unique_ptr<ChildProcess> master_;
};

TEST_P(SilentMasterTest, SigintEndsTheProgramWithZeroAndOneWarnWhileTheMasterHangs) {
  const Program& p = GetParam();
  for (const auto& [name, value] : p.params(dir_.path())) {
    ASSERT_TRUE(SetMasterParam("/" + std::string(p.node) + "/" + name, value)) << name;
  }
  const std::string log = dir_.File("program.log");
  ChildProcess program(p.path, p.args, log);
  ASSERT_GT(program.pid(), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find(p.running) != std::string::npos; }, kBound)) << ReadFile(log);
  // The master watch asked at least once meanwhile: the program is registered.
  ASSERT_TRUE(master_->Signal(SIGSTOP));
  ASSERT_TRUE(program.Signal(SIGINT));
  const auto status = program.WaitExit(kBound);
  const std::string output = ReadFile(log);
  ASSERT_TRUE(status.has_value()) << "still running " << kBound << " s after SIGINT: " << output;
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << output;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
  const std::vector<std::string> told = LinesWith(output, "does not answer");
  ASSERT_EQ(told.size(), 1u) << output;
  EXPECT_NE(told[0].find("http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << output;
  EXPECT_NE(told[0].find("] [warning] "), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Programs, SilentMasterTest, ::testing::ValuesIn(Programs()), ProgramName);

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
