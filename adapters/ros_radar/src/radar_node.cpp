// radar_bridge: the ROS node "radar_node" in front of the vehicle's CAN
// radars (see radar_wrapper.h).
#include "radar_wrapper.h"
#include "ros_common/node_main.h"

// The exit code is whatever RunNode returns for RadarWrapper, whose onInit, onRunning and onExit
// hold the node's work. The parameter docs come from the table that ReadRadarNodeParams also
// reads, so the help and the checks stay in step.
int main(int argc, char** argv) {
  using orvanta::ros_ad::NodeProgram;
  const NodeProgram program{
      "radar_node",
      "radar",
      orvanta::ros_ad::kRadarLogger,
      "radar_bridge",
      "the radar node in front of the vehicle's CAN radars (Continental X08 or Delphi ESR). Publishes each\n"
      "radar's object lists on <radar_publish_ros_topic>/<frame id less its last 6 characters>, sends the\n"
      "vehicle's speed and yaw rate to the radars and switches recording on /record_command.",
      orvanta::ros_ad::RadarNodeParamDocs()};
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::RadarWrapper>(argc, argv, program);
}
