// monitor_server end to end: a real ROS master on loopback, the monitor
// program on a port it picks, a node publishing its state, and gRPC clients.
// Only the refusal of the default address holds port 50052 itself (these
// tests run one at a time). The master-restart test runs a master of its own
// on a free port, killed and started again on that port.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "groundwork/testing/ports.h"
#include "groundwork/testing/temp_dir.h"
#include "health.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"

namespace {

using orvanta::ros_testing::ChildProcess;
using orvanta::ros_testing::ReadFile;
using orvanta::ros_testing::TestClock;
using orvanta::ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only

std::string OutputPath(const std::string& name) {
  const char* dir = std::getenv("ORVANTA_ROS_MASTER_DIR");
  return std::string(dir == nullptr ? "/tmp" : dir) + "/" + name + "." + std::to_string(::getpid()) + ".log";
}

std::unique_ptr<grpc::ClientContext> Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return context;
}

// The node-status row of one process in the latest "node_status" summary.
struct Row {
  std::string status;
  std::uint64_t wall_time_ns = 0;
  std::uint64_t summary_stamp = 0;
};

std::optional<Row> NodeRow(monitor::Monitor::Stub& stub, int pid) {
  monitor::SummaryRequest request;
  request.set_type("node_status");
  monitor::SummaryReply reply;
  auto context = Context();
  if (!stub.GetSummary(context.get(), request, &reply).ok() || reply.data_size() != 1) return std::nullopt;
  const auto json = nlohmann::json::parse(reply.data(0).summary_data(), nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  std::optional<Row> found;
  // Find the row wherever the summary nests its node list.
  const std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& j) {
    if (j.is_object()) {
      if (j.contains("pid") && j.contains("status") && j["pid"].is_number() && j["pid"].get<int>() == pid) {
        found = Row{j["status"].get<std::string>(), j.value("wall_time_ns", std::uint64_t{0}),
                    reply.data(0).timestamp_ns()};
      }
      for (const auto& item : j.items()) visit(item.value());
    } else if (j.is_array()) {
      for (const auto& item : j) visit(item);
    }
  };
  visit(json);
  return found;
}

class MonitorServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(orvanta::ros_testing::UseFixtureMaster()) << "no ROS master from the fixture"; }

  /// The monitor on a port it picks (a fixed one lies in the range the
  /// machine hands out to the suite's outgoing connections, and one of them
  /// may hold it); `server_` is its address once it listens.
  std::unique_ptr<ChildProcess> StartMonitor() {
    monitor_log_ = OutputPath("monitor_server");
    auto monitor = std::make_unique<ChildProcess>(ORVANTA_MONITOR_SERVER,
                                                  std::vector<std::string>{"--listen", "127.0.0.1:0"}, monitor_log_);
    const std::string listening = "Server listening on 127.0.0.1:0 (port ";
    WaitFor([&] { return ReadFile(monitor_log_).find(listening) != std::string::npos; }, kBound);
    const std::string output = ReadFile(monitor_log_);
    const std::size_t at = output.find(listening);
    server_ = at == std::string::npos ? std::string("127.0.0.1:0")
                                      : "127.0.0.1:" + std::to_string(std::atoi(output.c_str() + at + listening.size()));
    return monitor;
  }
  std::unique_ptr<ChildProcess> StartPublisher(const std::string& name) {
    return std::make_unique<ChildProcess>(ORVANTA_STATUS_PROBE_NODE, std::vector<std::string>{"__name:=" + name},
                                          OutputPath(name));
  }
  static void ExpectExitsWithZeroOn(int signo, ChildProcess& process) {
    ASSERT_TRUE(process.Signal(signo));
    const auto status = process.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  std::string monitor_log_;
  std::string server_;
};

TEST_F(MonitorServerTest, ServesNodeStatesHealthAndReflectionAndShowsASilentNodeStopped) {
  auto monitor = StartMonitor();
  auto publisher = StartPublisher("monitored_probe");
  ASSERT_GT(monitor->pid(), 0);
  ASSERT_GT(publisher->pid(), 0);
  auto channel = grpc::CreateChannel(server_, grpc::InsecureChannelCredentials());
  auto stub = monitor::Monitor::NewStub(channel);

  std::optional<Row> row;
  ASSERT_TRUE(WaitFor(
      [&] {
        row = NodeRow(*stub, publisher->pid());
        return row && row->status == "RUNNING";
      },
      kBound))
      << ReadFile(monitor_log_);

  {  // the standard health service
    auto health = grpc::health::v1::Health::NewStub(channel);
    grpc::health::v1::HealthCheckResponse response;
    auto context = Context();
    ASSERT_TRUE(health->Check(context.get(), grpc::health::v1::HealthCheckRequest(), &response).ok());
    EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  {  // reflection: the service list and the file that declares the service
    auto reflection = grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
    auto context = Context();
    auto stream = reflection->ServerReflectionInfo(context.get());
    grpc::reflection::v1alpha::ServerReflectionRequest request;
    request.set_list_services("");
    ASSERT_TRUE(stream->Write(request));
    grpc::reflection::v1alpha::ServerReflectionResponse response;
    ASSERT_TRUE(stream->Read(&response));
    bool listed = false;
    for (const auto& service : response.list_services_response().service()) listed |= service.name() == "monitor.Monitor";
    EXPECT_TRUE(listed);
    request.set_file_containing_symbol("monitor.Monitor");
    ASSERT_TRUE(stream->Write(request));
    ASSERT_TRUE(stream->Read(&response));
    ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
    EXPECT_EQ(response.file_descriptor_response().file_descriptor_proto(0).size(), 622u);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  // A publisher that vanishes without a last word is shown STOPPED once it
  // has been silent for more than 3 s.
  ASSERT_TRUE(publisher->Signal(SIGKILL));
  ASSERT_TRUE(publisher->WaitExit(kBound).has_value());
  ASSERT_TRUE(WaitFor(
      [&] {
        row = NodeRow(*stub, publisher->pid());
        return row && row->status == "STOPPED";
      },
      kBound));
  EXPECT_GT(row->summary_stamp, row->wall_time_ns + 3000000000ull);

  ExpectExitsWithZeroOn(SIGINT, *monitor);
  const std::string output = ReadFile(monitor_log_);
  EXPECT_NE(output.find("Server listening on 127.0.0.1:0 (port "), std::string::npos);
  EXPECT_NE(output.find("node_status: {"), std::string::npos);
}

// Under a replay clock (/use_sim_time) the monitor still judges liveness on
// the wall clock: when the replay clock stands still and the bridge stops
// (SIGSTOP), its row turns STOPPED after its silence, and the summaries go on.
TEST_F(MonitorServerTest, OnAStandingReplayClockAStoppedProcessIsShownStopped) {
  ASSERT_TRUE(orvanta::ros_testing::InitTestNode("monitor_sim_clock_test"));
  {
    struct SimTimeOff {  // the other cases of this master run on the wall clock
      ~SimTimeOff() { ros::param::del("/use_sim_time"); }
    } sim_time_off;
    ros::param::set("/use_sim_time", true);  // for the programs started below
    ros::NodeHandle nh;
    TestClock clock(nh);
    clock.Set(ros::Time(100, 0));
    auto monitor = StartMonitor();
    auto bridge = StartPublisher("stopped_bridge");
    ASSERT_GT(monitor->pid(), 0);
    ASSERT_GT(bridge->pid(), 0);
    auto stub = monitor::Monitor::NewStub(grpc::CreateChannel(server_, grpc::InsecureChannelCredentials()));
    std::optional<Row> row;
    // The replay runs while the bridge comes up ...
    ASSERT_TRUE(WaitFor(
        [&] {
          clock.Set(clock.now() + ros::Duration(TestClock::kTickSeconds));
          row = NodeRow(*stub, bridge->pid());
          return row && row->status == "RUNNING";
        },
        kBound))
        << ReadFile(monitor_log_);
    // ... then the replay clock stands still and the bridge is stopped.
    ASSERT_TRUE(bridge->Signal(SIGSTOP));
    ASSERT_TRUE(WaitFor(
        [&] {
          row = NodeRow(*stub, bridge->pid());
          return row && row->status == "STOPPED";
        },
        kBound))
        << "the row stays " << (row ? row->status : "absent") << "\n"
        << ReadFile(monitor_log_);
    EXPECT_GT(row->summary_stamp, row->wall_time_ns + 3000000000ull);
    ASSERT_TRUE(bridge->Signal(SIGKILL));
    ExpectExitsWithZeroOn(SIGINT, *monitor);
  }
  ros::shutdown();
}

// A socket holding 0.0.0.0:50052 (no port sharing), once Hold succeeded.
class HeldMonitorPort {
 public:
  HeldMonitorPort() = default;
  HeldMonitorPort(const HeldMonitorPort&) = delete;
  HeldMonitorPort& operator=(const HeldMonitorPort&) = delete;
  /// Whether the port is held now; a try that fails leaves nothing open.
  bool Hold() {
    if (held_) return true;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(50052);
    // Connections of an earlier test may linger in TIME_WAIT on the port;
    // they must not keep this socket from holding it. A listening socket
    // still keeps every other socket from binding the port.
    const int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    if (!held_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return held_;
  }
  ~HeldMonitorPort() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// The lines of a program's output that carry `part`.
std::vector<std::string> LinesWith(const std::string& output, const std::string& part) {
  std::istringstream lines(output);
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A monitor that cannot serve its summaries must not run as if it did: a
// taken port or an address that is no address of this machine ends the
// program with -1 and the reason, once the master answered.
TEST_F(MonitorServerTest, AddressItCannotServeOnEndsTheProgramWithTheReason) {
  // Another test's outgoing connection may have the port for a while.
  HeldMonitorPort port;
  ASSERT_TRUE(WaitFor([&] { return port.Hold(); }, kBound)) << "port 50052 stayed in use";
  struct Case {
    std::vector<std::string> args;
    std::string address;
  };
  const std::vector<Case> cases{
      {{}, "0.0.0.0:50052"},  // the default address, taken
      {{"--listen", "256.1.1.1:50051"}, "256.1.1.1:50051"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    monitor_log_ = OutputPath("monitor_server_unserved");
    ChildProcess monitor(ORVANTA_MONITOR_SERVER, c.args, monitor_log_);
    ASSERT_GT(monitor.pid(), 0);
    const auto status = monitor.WaitExit(kBound);
    ASSERT_TRUE(status.has_value()) << "still running without serving: " << ReadFile(monitor_log_);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    const std::string output = ReadFile(monitor_log_);
    EXPECT_NE(output.find("[MONITOR] Failed to start the gRPC server on " + c.address), std::string::npos) << output;
    EXPECT_EQ(output.find("Server listening on "), std::string::npos) << output;
    EXPECT_EQ(output.find("node_status: {"), std::string::npos) << output;
  }
}

TEST_F(MonitorServerTest, ListenOptionServesOnTheGivenAddressInstead) {
  // Bound and released; the monitor binds it next.
  const int port = orvanta::testing::FreePort(SOCK_STREAM);
  ASSERT_GT(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  monitor_log_ = OutputPath("monitor_server_listen");
  ChildProcess monitor(ORVANTA_MONITOR_SERVER, {"--listen", address}, monitor_log_);
  auto publisher = StartPublisher("listen_probe");
  ASSERT_GT(monitor.pid(), 0);
  auto stub = monitor::Monitor::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  std::optional<Row> row;
  ASSERT_TRUE(WaitFor(
      [&] {
        row = NodeRow(*stub, publisher->pid());
        return row && row->status == "RUNNING";
      },
      kBound))
      << ReadFile(monitor_log_);
  // SIGTERM is a normal stop too (it ended the program by the signal, 143).
  ExpectExitsWithZeroOn(SIGTERM, monitor);
  const std::string output = ReadFile(monitor_log_);
  EXPECT_NE(output.find("Server listening on " + address), std::string::npos);
  EXPECT_EQ(output.find("0.0.0.0:50052"), std::string::npos);
}

// A master killed and started again on its port knows nothing of the running
// nodes. Each program (the monitor and a node on the shared node pattern, as
// the lidar, radar, canbus and replay programs are) notices it, logs one
// ERROR and ends with -1; started again, as roslaunch's respawn does, they
// register with the new master and the monitor shows the node again.
TEST(MasterRestartTest, ProgramsEndWithOneErrorAndShowTheNodeAgainWhenStartedAgain) {
  orvanta::testing::TempDir dir("master_restart_test");
  const int master_port = orvanta::testing::FreePort(SOCK_STREAM);
  const int monitor_port = orvanta::testing::FreePort(SOCK_STREAM);
  ASSERT_GT(master_port, 0);
  ASSERT_GT(monitor_port, 0);
  ::setenv("ROS_MASTER_URI", ("http://127.0.0.1:" + std::to_string(master_port)).c_str(), 1);
  ::setenv("ROS_IP", "127.0.0.1", 1);
  ::unsetenv("ROS_HOSTNAME");
  ::setenv("ROS_HOME", dir.File("ros_home").c_str(), 1);
  ::setenv("ROS_LOG_DIR", dir.File("ros_home/log").c_str(), 1);
  ::setenv("ROSCONSOLE_STDOUT_LINE_BUFFERED", "1", 1);
  const std::string address = "127.0.0.1:" + std::to_string(monitor_port);
  const std::vector<std::string> master_args{"--core", "-p", std::to_string(master_port), "-w", "3"};
  auto stub = monitor::Monitor::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  auto master = std::make_unique<ChildProcess>("/usr/bin/rosmaster", master_args, dir.File("master1.log"));
  ASSERT_GT(master->pid(), 0);
  // Started alongside: each waits for the master, then registers with it.
  auto monitor = std::make_unique<ChildProcess>(ORVANTA_MONITOR_SERVER, std::vector<std::string>{"--listen", address},
                                                dir.File("monitor1.log"));
  auto probe = std::make_unique<ChildProcess>(ORVANTA_STATUS_PROBE_NODE,
                                              std::vector<std::string>{"__name:=restart_probe"}, dir.File("probe1.log"));
  const auto shows_probe_running = [&] {
    return WaitFor(
        [&] {
          const auto row = NodeRow(*stub, probe->pid());
          return row && row->status == "RUNNING";
        },
        kBound);
  };
  ASSERT_TRUE(shows_probe_running()) << ReadFile(dir.File("monitor1.log")) << ReadFile(dir.File("master1.log"));

  ASSERT_TRUE(master->Signal(SIGKILL));
  ASSERT_TRUE(master->WaitExit(kBound).has_value());
  master = std::make_unique<ChildProcess>("/usr/bin/rosmaster", master_args, dir.File("master2.log"));
  ASSERT_GT(master->pid(), 0);

  for (const auto& program :
       {std::make_pair(monitor.get(), "monitor1.log"), std::make_pair(probe.get(), "probe1.log")}) {
    SCOPED_TRACE(program.second);
    const auto status = program.first->WaitExit(kBound);
    const std::string output = ReadFile(dir.File(program.second));
    ASSERT_TRUE(status.has_value()) << "still running with the new master: " << output << ReadFile(dir.File("master2.log"));
    ASSERT_TRUE(WIFEXITED(*status)) << output;
    EXPECT_EQ(WEXITSTATUS(*status), 255) << output;
    // One line at level error ("[error]") tells it.
    const std::vector<std::string> told = LinesWith(output, "was restarted");
    ASSERT_EQ(told.size(), 1u) << output;
    EXPECT_NE(told[0].find("] [error] "), std::string::npos) << output;
  }

  // The supervisor's part: both started again find the new master.
  monitor = std::make_unique<ChildProcess>(ORVANTA_MONITOR_SERVER, std::vector<std::string>{"--listen", address},
                                           dir.File("monitor2.log"));
  probe = std::make_unique<ChildProcess>(ORVANTA_STATUS_PROBE_NODE, std::vector<std::string>{"__name:=restart_probe"},
                                         dir.File("probe2.log"));
  ASSERT_TRUE(shows_probe_running()) << ReadFile(dir.File("monitor2.log")) << ReadFile(dir.File("probe2.log"));
  for (auto* program : {monitor.get(), probe.get()}) {
    ASSERT_TRUE(program->Signal(SIGINT));
    const auto status = program->WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
  ASSERT_TRUE(master->Signal(SIGTERM));
  EXPECT_TRUE(master->WaitExit(kBound).has_value());
}

}  // namespace
