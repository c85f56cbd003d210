// A node program built on the shared node pattern, for the life-cycle tests:
// STARTING at init, RUNNING while it runs, STOPPING and STOPPED at exit, and
// record commands switching a stand-in facade. The private parameter
// "fail_init" (bool) makes onInit fail after its first STARTING.
#include <ros/ros.h>

#include "groundwork/status.h"
#include "ros_common/node_main.h"
#include "ros_common/node_status.h"
#include "ros_common/record_command.h"

namespace {

using orvanta::ros_ad::NodeStatusReporter;
using State = ad_monitor_msgs::NodeStateInfo;

// Stands in for a sensor facade whose dumper always switches.
struct ProbeFacade {
  orvanta::adStatus_t StartDumper() { return orvanta::AD_STATUS_SUCCESS; }
  orvanta::adStatus_t StopDumper() { return orvanta::AD_STATUS_SUCCESS; }
};

class ProbeWrapper {
 public:
  ProbeWrapper()
      : nh_(""),
        private_nh_("~"),
        node_status_(nh_, "probe"),
        recorder_("Probe", orvanta::ros_ad::RecordResultPolicy::kTestResults,
                  {[](const std::string& text) { ROS_INFO_STREAM(text); },
                   [](const std::string& text) { ROS_ERROR_STREAM(text); }}) {}

  bool onInit() {
    node_status_.setNodeStatus(State::STARTING, true);
    bool fail_init = false;
    private_nh_.param("fail_init", fail_init, false);
    if (fail_init) return false;
    recorder_.AddFacade(&facade_);
    record_subscriber_ = recorder_.Subscribe(nh_);
    node_status_.startTimer();
    return true;
  }

  bool onRunning() {
    node_status_.setNodeStatus(State::RUNNING, false);
    ros::WallRate rate(20.0);
    while (orvanta::ros_ad::NodeShouldRun()) {
      ros::spinOnce();
      rate.sleep();
    }
    return true;
  }

  bool onExit() {
    node_status_.stopTimer();
    node_status_.setNodeStatus(State::STOPPING, true);
    node_status_.setNodeStatus(State::STOPPED, true);
    return true;
  }

 private:
  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  NodeStatusReporter node_status_;
  ProbeFacade facade_;
  orvanta::ros_ad::RecordSwitch recorder_;
  ros::Subscriber record_subscriber_;
};

}  // namespace

int main(int argc, char** argv) {
  return orvanta::ros_ad::RunNode<ProbeWrapper>(argc, argv,
                                                {"status_probe_node",
                                                 "probe",
                                                 "ros.status_probe",
                                                 "status_probe_node",
                                                 "a test node on the shared node pattern.",
                                                 {{"fail_init", "bool", "false", "", "fail onInit after STARTING"}}});
}
