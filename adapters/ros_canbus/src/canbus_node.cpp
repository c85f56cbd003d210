// canbus_bridge: the ROS node "canbus_node" in front of the vehicle's by-wire
// CAN kit (see canbus_wrapper.h).
#include "canbus_wrapper.h"
#include "ros_common/node_main.h"

int main(int argc, char** argv) {
  using orvanta::ros_ad::NodeProgram;
  const NodeProgram program{
      "canbus_node",
      "canbus",
      orvanta::ros_ad::kCanbusLogger,
      "canbus_bridge",
      "the canbus node in front of the vehicle's by-wire CAN kit. Publishes the decoded vehicle state on its\n"
      "private topic vehicle_report once per pass of its loop, sends the commands of its private topic\n"
      "vehicle_command to the kit and switches recording on /record_command.",
      orvanta::ros_ad::CanbusNodeParamDocs()};
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::CanbusWrapper>(argc, argv, program);
}
