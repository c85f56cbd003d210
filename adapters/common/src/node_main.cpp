#include "ros_common/node_main.h"

#include <signal.h>

#include <atomic>

#include "ros_common/log_lines.h"

namespace orvanta {
namespace ros_ad {
namespace {

std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void OnStopSignal(int /*signo*/) { g_stop_requested.store(true); }

}  // namespace

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop_requested.load(); }

void RequestStop() { g_stop_requested.store(true); }

namespace node_main_detail {

void InitRos(int& argc, char** argv, const std::string& node_name) {
  ros::init(argc, argv, node_name, ros::init_options::NoSigintHandler);
  UseSystemLogLines();
  InstallStopSignalHandlers();
  // Started here rather than by the first node handle, so that ROS does not
  // shut down when the wrapper's last handle goes away.
  ros::start();
}

void ShutdownRos() {
  if (ros::isStarted() && !ros::isShuttingDown()) ros::WallDuration(kLastMessagesGraceSeconds).sleep();
  ros::shutdown();
}

}  // namespace node_main_detail
}  // namespace ros_ad
}  // namespace orvanta
