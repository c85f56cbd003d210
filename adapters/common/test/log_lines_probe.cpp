// Writes one line of each kind a node program writes, through the ROS console
// (info, warning, error) and through the system's log front-end (info,
// error), then one of each whose text carries colour sequences, after
// UseSystemLogLines as every node program does; no master.
#include <ros/console.h>

#include "groundwork/log.h"
#include "ros_common/log_lines.h"

int main() {
  orvanta::ros_ad::UseSystemLogLines();
  ROS_INFO("ros info line");
  ROS_WARN("ros warning line");
  ROS_ERROR("ros error line");
  ORV_INFO("PROBE") << "front-end info line";
  ORV_ERROR("PROBE") << "front-end error line";
  // Texts with colour sequences of their own, as the configuration reader
  // writes them.
  ORV_INFO("PROBE") << "\33[1;32m[SENSOR]\33[0m front-end coloured line";
  ROS_WARN("\33[1;33mros coloured line\33[0m");
  return 0;
}
