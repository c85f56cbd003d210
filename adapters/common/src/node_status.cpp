/*
 * Publishes a node's name, status, pid and wall time on "node_state" through one publisher shared
 * by the whole process. setNodeStatus() stores the status and can send it at once; the wall timer
 * between startTimer() and stopTimer() repeats the stored value every second.
 */
#include "ros_common/node_status.h"

#include <unistd.h>

#include <utility>

namespace orvanta {
namespace ros_ad {

ad_monitor_msgs::NodeStateInfo MakeNodeStateInfo(const std::string& status_name, std::uint8_t status) {
  ad_monitor_msgs::NodeStateInfo msg;  // header: seq 0, stamp zero, frame id empty
  msg.name = status_name;
  msg.status = status;
  msg.pid = static_cast<std::uint32_t>(::getpid());
  msg.is_nodelet = false;
  const ros::WallTime now = ros::WallTime::now();
  // Computed in 64 bits, as today's seconds in nanoseconds overflow 32: 2 s and 5 ns give
  // 2000000005.
  msg.wall_time_ns = static_cast<std::uint64_t>(now.sec) * 1000000000ull + now.nsec;
  return msg;
}

// The first call's handle decides the namespace of the topic; later calls ignore their argument.
ros::Publisher NodeStatePublisher(ros::NodeHandle& public_nh) {
  // Deliberately never destroyed: a publisher destroyed during static
  // destruction would reach into roscpp's singletons after they are gone.
  static ros::Publisher* const publisher = new ros::Publisher(
      public_nh.advertise<ad_monitor_msgs::NodeStateInfo>("node_state", 10, /*latch=*/false));
  return *publisher;
}

NodeStatusReporter::NodeStatusReporter(const ros::NodeHandle& public_nh, std::string status_name)
    : nh_(public_nh), status_name_(std::move(status_name)) {}

void NodeStatusReporter::setNodeStatus(std::uint8_t status, bool send) {
  // Stored before sending, because sendNodeStatus() reads the status back from here.
  node_status_.store(status);
  if (send) sendNodeStatus(ros::TimerEvent());
}

void NodeStatusReporter::sendNodeStatus(const ros::TimerEvent& /*event*/) {
  ros::Publisher publisher = NodeStatePublisher(nh_);
  // A failed advertise() leaves an empty handle, which must not be published on.
  if (!publisher) return;
  publisher.publish(MakeNodeStateInfo(status_name_, node_status_.load()));
}

void NodeStatusReporter::onWallTimer(const ros::WallTimerEvent& /*event*/) { sendNodeStatus(ros::TimerEvent()); }

void NodeStatusReporter::startTimer() {
  // A wall timer keeps reporting while simulated time stands still.
  node_status_timer_ = nh_.createWallTimer(ros::WallDuration(1.0), &NodeStatusReporter::onWallTimer, this,
                                           /*oneshot=*/false, /*autostart=*/true);
}

void NodeStatusReporter::stopTimer() { node_status_timer_.stop(); }

}  // namespace ros_ad
}  // namespace orvanta
