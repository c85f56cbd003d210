// The ROS side of the monitor node: the "node_state" subscription feeding the
// monitoring library, the 0.1 s tick that runs the plugins, prints every
// summary and hands the batch to a callback. The tick runs on the wall clock:
// the monitor judges whether processes are alive, and under /use_sim_time a
// ROS timer would stand still with the replay clock (paused, played out,
// bridge gone), freezing every summary.
//
// Threading: the members are written only before the spinner starts
// (constructor, init, set_callback) and only read afterwards. on_timer and
// on_node_state_info may run at the same time on two spinner threads; what
// they share is guarded by the monitoring library's locks.
#pragma once

#include <ros/ros.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "manager/monitor_manager.h"
#include "manager/monitor_summary.h"
#include "utils/node_state_info.h"

/// The library's record of one node state: the status number is kept as it
/// came (the message's UNKNOWN 9 stays 9), the pid keeps its bits as a signed
/// number, any non-zero is_nodelet byte is true; header and ext_data are not
/// used.
std::shared_ptr<orvanta::monitor::NodeStateInfo> ToNodeStateRecord(const ad_monitor_msgs::NodeStateInfo& msg);

class MonitorWrapper {
 public:
  using SummaryCallback =
      std::function<void(const std::uint64_t&, const std::vector<orvanta::monitor::MonitorSummary>&)>;

  explicit MonitorWrapper(const ros::NodeHandle& nh);

  /// Manager, subscription, plugins and timer; false (logged) on failure.
  bool init();
  /// Receives (wall time in ns, batch) after every tick. Call before the
  /// spinner starts.
  void set_callback(const SummaryCallback& callback);

  bool init_topic();
  bool init_plugins();
  void on_timer(const ros::WallTimerEvent& event);
  void on_node_state_info(const ad_monitor_msgs::NodeStateInfo::ConstPtr& msg);

 private:
  ros::NodeHandle nh_;
  bool inited_ = false;
  std::shared_ptr<orvanta::monitor::MonitorManger> manager_;
  SummaryCallback callback_;
  ros::WallTimer timer_;
  ros::Subscriber subscriber_;
};
