// radar_bridge: the ROS node "radar_node" in front of the vehicle's CAN
// radars (see radar_wrapper.h).
#include "radar_wrapper.h"
#include "ros_common/node_main.h"

int main(int argc, char** argv) {
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::RadarWrapper>(
      argc, argv, {"radar_node", "radar", orvanta::ros_ad::kRadarLogger});
}
