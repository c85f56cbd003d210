// monitor_server: the ROS node "monitor". Collects the node states of the
// system, ticks the monitoring library every 0.1 s, prints the summaries and
// serves the latest of each type over gRPC on 0.0.0.0:50052.
//
//   monitor_server [--listen HOST:PORT]
//
// --listen serves on another address instead, for example a loopback port
// when several monitors run on one machine (scripts/demo, tests).
#include <ros/ros.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor_grpc_service.h"
#include "monitor_server.h"
#include "monitor_wrapper.h"
#include "ros_common/log_lines.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "monitor");
  orvanta::ros_ad::UseSystemLogLines();
  std::string address("0.0.0.0:50052");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc && argv[i + 1][0] != '\0') {
      address = argv[++i];
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Warn, "ros.ros_monitor",
                     "ignored argument " << arg << " (usage: monitor_server [--listen HOST:PORT])");
    }
  }
  ros::NodeHandle nh("");
  auto wrapper = std::make_unique<MonitorWrapper>(nh);
  if (!wrapper->init()) {
    ROS_LOG_STREAM(::ros::console::levels::Error, "ros.ros_monitor", "Init Monitor Wrapper Failed! exit");
    return -1;
  }

  MonitorServiceImpl service;
  // Null when the address cannot be bound (logged): the node goes on
  // monitoring and printing without serving.
  std::unique_ptr<grpc::Server> server = StartMonitorServer(address, &service);
  wrapper->set_callback([&service](const std::uint64_t& timestamp_ns,
                                   const std::vector<orvanta::monitor::MonitorSummary>& batch) {
    service.set_summary(timestamp_ns, batch);
  });

  ros::AsyncSpinner spinner(2);
  spinner.start();
  ros::waitForShutdown();
  // No callback runs after the spinner stopped, so no batch reaches the
  // service while it goes away.
  spinner.stop();
  server.reset();
  wrapper.reset();
  return 0;
}
