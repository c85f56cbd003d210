// The `main` of every node program: ros::init, the wrapper, then its life
// cycle onInit -> onRunning -> onExit, with the progress and failure lines on
// the program's rosconsole logger.
//
// SIGINT and SIGTERM only ask the node to stop: ROS stays connected while
// onRunning returns and onExit (and the wrapper's destructor) send their last
// STOPPING and STOPPED states, so the monitor sees a normal stop. ROS is shut
// down afterwards, once those messages had time to leave. A wrapper's
// running loop therefore tests `NodeShouldRun()`, not only `ros::ok()`.
//
// Threading: the handlers only set an atomic flag; everything else runs on
// the main thread.
#pragma once

#include <ros/ros.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace orvanta {
namespace ros_ad {

/// Installs the SIGINT/SIGTERM handlers that request a stop.
void InstallStopSignalHandlers();

/// True once SIGINT or SIGTERM arrived (or RequestStop was called).
bool StopRequested();
void RequestStop();

/// The condition of a node's running loop: ROS is up and no stop was asked.
inline bool NodeShouldRun() { return ros::ok() && !StopRequested(); }

/// How long ROS stays up after the wrapper is gone, so that the messages
/// published last leave their outgoing queues before the connections close.
constexpr double kLastMessagesGraceSeconds = 0.5;

struct NodeProgram {
  std::string node_name;      // ROS node name, e.g. "radar_node"
  std::string wrapper_label;  // first word of the failure lines, e.g. "radar"
  std::string logger;         // rosconsole logger, e.g. "ros.ros_radar"
};

namespace node_main_detail {
template <class W, class = void>
struct HasOnExit : std::false_type {};
template <class W>
struct HasOnExit<W, std::void_t<decltype(std::declval<W&>().onExit())>> : std::true_type {};

// ros::init without ROS's own SIGINT handler, then the stop handlers, then
// ros::start, so that ROS shuts down only when RunNode says so.
void InitRos(int& argc, char** argv, const std::string& node_name);
void ShutdownRos();
}  // namespace node_main_detail

/// Runs the node program; 0 when every life-cycle step returned true, else -1.
/// A wrapper without `onExit` ends with `onRunning`.
template <class Wrapper>
int RunNode(int argc, char** argv, const NodeProgram& program) {
  node_main_detail::InitRos(argc, argv, program.node_name);
  const char* logger = program.logger.c_str();
  int result = 0;
  {
    auto wrapper = std::make_unique<Wrapper>();
    ROS_LOG_STREAM(::ros::console::levels::Info, logger, "initialisation start");
    if (!wrapper->onInit()) {
      ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper initiation failed");
      result = -1;
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Info, logger, "running start");
      if (!wrapper->onRunning()) {
        ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper running failed");
        result = -1;
      } else if constexpr (node_main_detail::HasOnExit<Wrapper>::value) {
        ROS_LOG_STREAM(::ros::console::levels::Info, logger, "exition start");
        if (!wrapper->onExit()) {
          ROS_LOG_STREAM(::ros::console::levels::Error, logger, program.wrapper_label << " wrapper exit failed");
          result = -1;
        }
      }
    }
  }
  node_main_detail::ShutdownRos();
  return result;
}

}  // namespace ros_ad
}  // namespace orvanta
