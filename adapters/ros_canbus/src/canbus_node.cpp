// canbus_bridge: the ROS node "canbus_node" in front of the vehicle's by-wire
// CAN kit (see canbus_wrapper.h).
#include "canbus_wrapper.h"
#include "ros_common/node_main.h"

int main(int argc, char** argv) {
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::CanbusWrapper>(
      argc, argv, {"canbus_node", "canbus", orvanta::ros_ad::kCanbusLogger});
}
