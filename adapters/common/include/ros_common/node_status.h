// Node state reporting shared by every node wrapper: the node's status, the
// "node_state" publisher and the once-a-second status timer. The timer runs on
// the wall clock: under /use_sim_time a ROS timer would stand still whenever
// the replay clock does (paused, played out, bridge gone), and the monitor
// would take a running node for stopped.
//
// Threading: `setNodeStatus` and `sendNodeStatus` may run on different threads
// (a wrapper's life-cycle thread and whichever thread serves the timer's
// callback queue); the status is an atomic and the publisher is created once
// per process under a thread-safe one-time initialisation. `startTimer` and
// `stopTimer` belong to the life-cycle thread.
#pragma once

#include <ros/ros.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <ad_monitor_msgs/NodeStateInfo.h>

namespace orvanta {
namespace ros_ad {

/// One node-state message with the current status: header zero and empty,
/// `pid` from getpid(), `is_nodelet` false, `wall_time_ns` from the wall
/// clock (not ROS time, which may be simulated), `ext_data` empty.
ad_monitor_msgs::NodeStateInfo MakeNodeStateInfo(const std::string& status_name, std::uint8_t status);

/// The process's "node_state" publisher (queue 10, not latched), advertised
/// on the first call on the given public node handle and kept for the rest of
/// the process, so that the last STOPPING and STOPPED of a wrapper's
/// destructor still go out after the wrapper is gone. Later calls return the
/// same publisher whatever handle they pass.
ros::Publisher NodeStatePublisher(ros::NodeHandle& public_nh);

class NodeStatusReporter {
 public:
  /// `status_name` is the `name` of every message ("radar", "lidar", ...).
  NodeStatusReporter(const ros::NodeHandle& public_nh, std::string status_name);
  NodeStatusReporter(const NodeStatusReporter&) = delete;
  NodeStatusReporter& operator=(const NodeStatusReporter&) = delete;

  /// Stores the status; with `send`, publishes it at once.
  void setNodeStatus(std::uint8_t status, bool send);

  /// Publishes one message with the current status (the timer's callback).
  void sendNodeStatus(const ros::TimerEvent& event = ros::TimerEvent());

  /// Starts the 1 s repeating wall-clock status timer on the public handle.
  void startTimer();
  /// Stops the timer; harmless when it never started.
  void stopTimer();

  std::uint8_t status() const { return node_status_.load(); }
  const std::string& status_name() const { return status_name_; }

 private:
  ros::NodeHandle nh_;
  void onWallTimer(const ros::WallTimerEvent& event);

  std::string status_name_;
  std::atomic<std::uint8_t> node_status_{ad_monitor_msgs::NodeStateInfo::UNKNOWN};
  ros::WallTimer node_status_timer_;
};

}  // namespace ros_ad
}  // namespace orvanta
