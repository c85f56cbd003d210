// Every program of the system from its command line, without a ROS master:
// --help answers at once and touches nothing, and a program whose master
// cannot be reached says so and ends at once on SIGINT or SIGTERM.
//
// ROS_MASTER_URI names a loopback port that this test holds bound without
// listening: every connection to it is refused, and no other process can
// start listening there meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "groundwork/testing/scoped_env.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::ReadFile;
using ros_testing::WaitFor;

// Hang guard only: each program is expected to end at once.
constexpr double kBound = 20.0;

// A TCP port on 127.0.0.1 that is bound but never listened on.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

struct Program {
  const char* name;
  const char* path;
  std::vector<std::string> args;  ///< to start it without a master
  int stopped_status;             ///< its exit status when stopped before the master answered
  const char* help_part;          ///< a part of its --help besides its name
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// The nodes get a private parameter on the command line: roscpp would set it
// on the master inside ros::init and wait there.
const std::vector<Program>& Programs() {
  static const std::vector<Program> programs{
      {"lidar_bridge", ORVANTA_LIDAR_BRIDGE, {"_timer_frequency:=5"}, 0, "timer_frequency"},
      {"radar_bridge", ORVANTA_RADAR_BRIDGE, {"_message_timer:=0.05"}, 0, "radar_frame_ids"},
      {"canbus_bridge", ORVANTA_CANBUS_BRIDGE, {"_vehicle_type:=LINCOLNMKZ_AS"}, 0, "vehicle_type"},
      {"replay_bridge", ORVANTA_REPLAY_BRIDGE, {"_duration:=1"}, 0, "input_config"},
      {"monitor_server", ORVANTA_MONITOR_SERVER, {"--listen", "127.0.0.1:0"}, 0, "--listen HOST:PORT"},
      {"demo_probe", ORVANTA_DEMO_PROBE, {"--monitor", "127.0.0.1:1", "--nodes", "lidar"}, 3, "--monitor HOST:PORT"},
  };
  return programs;
}

std::string ProgramName(const ::testing::TestParamInfo<Program>& info) { return info.param.name; }

// The environment of a machine whose master cannot be reached.
class NoMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(refusing_.port(), 0);
    env_.Set("ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(refusing_.port()));
    env_.Set("ROS_IP", "127.0.0.1");
    env_.Unset("ROS_HOSTNAME");
    env_.Set("ROS_HOME", ros_home_.path());
    env_.Set("ROS_LOG_DIR", ros_home_.path() + "/log");
    env_.Set("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1");
  }

  bool RosHomeEmpty() const { return std::filesystem::is_empty(ros_home_.path()); }

  RefusingPort refusing_;
  testing::ScopedEnvironment env_;
  testing::TempDir ros_home_{"programs_test_ros_home"};
  testing::TempDir out_{"programs_test_out"};
};

class ProgramWithoutMasterTest : public NoMasterTest, public ::testing::WithParamInterface<Program> {};

TEST_P(ProgramWithoutMasterTest, HelpDescribesTheProgramAndEndsWithZeroTouchingNothing) {
  const Program& p = GetParam();
  ChildProcess program(p.path, {"--help"}, out_.File("help.txt"));
  ASSERT_GT(program.pid(), 0);
  const auto status = program.WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << "--help waited: " << ReadFile(out_.File("help.txt"));
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string help = ReadFile(out_.File("help.txt"));
  EXPECT_EQ(help.rfind(std::string(p.name) + ": ", 0), 0u) << help;
  EXPECT_NE(help.find("usage: " + std::string(p.name)), std::string::npos) << help;
  EXPECT_NE(help.find(p.help_part), std::string::npos) << help;
  // No log folder, no ROS home files: ROS never started.
  EXPECT_TRUE(RosHomeEmpty());
}

class ProgramStopTest : public ProgramWithoutMasterTest {
 protected:
  void StopsAtOnce(int signo) {
    const Program& p = GetParam();
    const std::string log = out_.File("run.txt");
    ChildProcess program(p.path, p.args, log);
    ASSERT_GT(program.pid(), 0);
    // It tells that it waits for the master...
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(log).find("no ROS master at http://127.0.0.1:") != std::string::npos; }, kBound))
        << ReadFile(log);
    EXPECT_FALSE(program.WaitExit(0.0).has_value()) << "ended before the stop signal: " << ReadFile(log);
    // ...and ends on the signal instead of waiting on.
    ASSERT_TRUE(program.Signal(signo));
    const auto status = program.WaitExit(kBound);
    ASSERT_TRUE(status.has_value()) << "still running after the stop signal: " << ReadFile(log);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by the signal itself: " << ReadFile(log);
    EXPECT_EQ(WEXITSTATUS(*status), p.stopped_status) << ReadFile(log);
  }
};

TEST_P(ProgramStopTest, SigintEndsTheWaitForTheMaster) { StopsAtOnce(SIGINT); }
TEST_P(ProgramStopTest, SigtermEndsTheWaitForTheMaster) { StopsAtOnce(SIGTERM); }

INSTANTIATE_TEST_SUITE_P(Programs, ProgramWithoutMasterTest, ::testing::ValuesIn(Programs()), ProgramName);
INSTANTIATE_TEST_SUITE_P(Programs, ProgramStopTest, ::testing::ValuesIn(Programs()), ProgramName);

// --listen with no value (or with an option where the value belongs) is a
// usage error before anything of ROS runs; it served on the default address
// before.
TEST_F(NoMasterTest, MonitorListenWithoutAValueIsRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen"}, std::vector<std::string>{"--listen", ""},
        std::vector<std::string>{"--listen", "--other"}}) {
    ChildProcess monitor(ORVANTA_MONITOR_SERVER, args, out_.File("listen.txt"));
    ASSERT_GT(monitor.pid(), 0);
    const auto status = monitor.WaitExit(kBound);
    ASSERT_TRUE(status.has_value()) << ReadFile(out_.File("listen.txt"));
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(ReadFile(out_.File("listen.txt")).find("--listen needs an address HOST:PORT"), std::string::npos)
        << ReadFile(out_.File("listen.txt"));
  }
  EXPECT_TRUE(RosHomeEmpty());
}

// A command line the monitor cannot honour is refused with 2 and the reason
// before anything of ROS runs: an unknown option used to be ignored, a port
// above 65535 served on another port, an empty one on 443, and an address
// without a host or a port left it running without serving.
TEST_F(NoMasterTest, MonitorBadCommandLineEndsWithTwoAndTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases{
      {{"--bogus"}, "unknown argument --bogus"},
      {{"stray"}, "unknown argument stray"},
      {{"--listen", "127.0.0.1:0", "--verbose"}, "unknown argument --verbose"},
      {{"--listen", "127.0.0.1:99999"}, "port 99999 is not a number from 1 to 65535"},
      {{"--listen", "127.0.0.1:65536"}, "port 65536 is not a number from 1 to 65535"},
      {{"--listen", "127.0.0.1:-1"}, "port -1 is not a number from 1 to 65535"},
      {{"--listen", "127.0.0.1:5x"}, "port 5x is not a number from 1 to 65535"},
      {{"--listen", "127.0.0.1:"}, "no port after the host"},
      {{"--listen", "abc"}, "no :PORT"},
      {{"--listen", ":50051"}, "no host before :PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::string log = out_.File("bad_command_line.txt");
    ChildProcess monitor(ORVANTA_MONITOR_SERVER, c.args, log);
    ASSERT_GT(monitor.pid(), 0);
    const auto status = monitor.WaitExit(kBound);
    ASSERT_TRUE(status.has_value()) << "still running: " << ReadFile(log);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    const std::string output = ReadFile(log);
    EXPECT_EQ(output.rfind("monitor_server: ", 0), 0u) << output;
    EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    EXPECT_EQ(output.find("no ROS master"), std::string::npos) << output;
  }
  EXPECT_TRUE(RosHomeEmpty());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
