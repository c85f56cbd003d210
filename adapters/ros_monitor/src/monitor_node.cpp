// monitor_server: the ROS node "monitor". Collects the node states of the
// system, ticks the monitoring library every 0.1 s, prints the summaries and
// serves the latest of each type over gRPC on 0.0.0.0:50052.
//
//   monitor_server [--listen HOST:PORT] [ROS arguments]
//   monitor_server --help
//
// --listen serves on another address instead, for example a loopback port
// when several monitors run on one machine (scripts/demo, tests); it needs a
// value HOST:PORT. A malformed address or an unknown option ends the program
// with 2 before anything of ROS runs; an address it cannot bind ends it with
// -1 once the master answered, for it never serves without its port. Without
// a reachable master the node says so and waits; SIGINT or SIGTERM end it at
// any time with status 0. A restarted master ends it with -1 (the shared
// node pattern's master watch).
#include <ros/ros.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor_grpc_service.h"
#include "monitor_server.h"
#include "monitor_wrapper.h"
#include "ros_common/node_main.h"

namespace {

constexpr const char* kLogger = "ros.ros_monitor";
constexpr const char* kDefaultAddress = "0.0.0.0:50052";

const char* const kHelp =
    "monitor_server: the monitor node. Collects the node states published on /node_state, ticks the\n"
    "monitoring library (node status, system resources) every 0.1 s, prints every summary and serves\n"
    "the latest summary of each type over gRPC (service monitor.Monitor, with health checking and\n"
    "reflection).\n"
    "\n"
    "usage: monitor_server [--listen HOST:PORT] [ROS arguments: __name:=NAME ...]\n"
    "       monitor_server --help\n"
    "\n"
    "  --listen HOST:PORT  serve gRPC there instead of 0.0.0.0:50052 (port 1 to 65535; 0 picks a\n"
    "                      free one, told in the listening line)\n"
    "\n"
    "Runs as the ROS node \"monitor\" on the master of ROS_MASTER_URI; it reads no ROS parameters.\n"
    "Without a reachable master it says so and waits for one. SIGINT or SIGTERM stop it at any\n"
    "time; it then ends with 0. It ends with 2 for a bad command line (an unknown option, an\n"
    "address that is not HOST:PORT), with -1 when its start failed (an address it cannot serve\n"
    "on) and with -1 when the master it registered with was replaced by a new one.\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "monitor_server: %s (see monitor_server --help)\n", problem.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (orvanta::ros_ad::HelpRequested(argc, argv)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  const orvanta::ros_ad::RosArguments ros_arguments = orvanta::ros_ad::TakeRosArguments(argc, argv);
  std::string address(kDefaultAddress);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen") {
      // A missing value would otherwise leave the default address in place.
      if (i + 1 >= argc || argv[i + 1][0] == '\0' || argv[i + 1][0] == '-') {
        return Usage("--listen needs an address HOST:PORT");
      }
      address = argv[++i];
      const std::string problem = ListenAddressProblem(address);
      if (!problem.empty()) return Usage("--listen " + address + ": not HOST:PORT, " + problem);
    } else {
      return Usage("unknown argument " + arg + "; usage: monitor_server [--listen HOST:PORT] [ROS arguments]");
    }
  }
  if (!orvanta::ros_ad::StartRos(ros_arguments, "monitor", kLogger)) {
    orvanta::ros_ad::ShutdownRos();
    return 0;  // stopped before the master answered
  }
  orvanta::ros_ad::WatchMaster(kLogger);

  ros::NodeHandle nh("");
  auto wrapper = std::make_unique<MonitorWrapper>(nh);
  if (!wrapper->init()) {
    ROS_LOG_STREAM(::ros::console::levels::Error, kLogger, "Init Monitor Wrapper Failed! exit");
    orvanta::ros_ad::LeaveSilentMaster();
    wrapper.reset();
    orvanta::ros_ad::ShutdownRos();
    return -1;
  }

  MonitorServiceImpl service;
  // Null when the address cannot be bound (logged with the address): a
  // monitor whose summaries nobody can reach ends, so that it is not taken
  // for serving.
  std::unique_ptr<grpc::Server> server = StartMonitorServer(address, &service);
  if (!server) {
    orvanta::ros_ad::LeaveSilentMaster();
    wrapper.reset();
    orvanta::ros_ad::ShutdownRos();
    return -1;
  }
  wrapper->set_callback([&service](const std::uint64_t& timestamp_ns,
                                   const std::vector<orvanta::monitor::MonitorSummary>& batch) {
    service.set_summary(timestamp_ns, batch);
  });

  ros::AsyncSpinner spinner(2);
  spinner.start();
  // Until SIGINT or SIGTERM (or ROS shuts down, or the master watch saw a
  // new master): a stop signal is a normal end, with status 0.
  while (orvanta::ros_ad::NodeShouldRun()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // No callback runs after the spinner stopped, so no batch reaches the
  // service while it goes away.
  spinner.stop();
  // The wrapper's subscribers unregister from the master as they go.
  orvanta::ros_ad::LeaveSilentMaster();
  server.reset();
  wrapper.reset();
  orvanta::ros_ad::ShutdownRos();
  return orvanta::ros_ad::MasterReplaced() ? -1 : 0;
}
