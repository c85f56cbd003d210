// lidar_bridge: the ROS node "lidar_node".
#include "lidar_node_params.h"
#include "lidar_wrapper.h"
#include "ros_common/node_main.h"

// The command line goes to RunNode as it came, and RunNode's return value becomes the exit status
// of the process.
int main(int argc, char** argv) {
  using orvanta::ros_ad::NodeProgram;
  // Filled by position: several neighbouring entries are strings, so two swapped ones would still
  // compile. The topics in the help text are literals, to be kept in step with LidarCloudTopic().
  const NodeProgram program{
      "lidar_node",
      "lidar",
      orvanta::ros_ad::kLidarRosLogger,
      "lidar_bridge",
      "the lidar node. Publishes the point cloud of every opened lidar of the sensor configuration folder on\n"
      "/sensor/lidar/<name>/point_cloud and the cloud of the lidars marked for fusion on\n"
      "/sensor/lidar/fusion/point_cloud, takes /localization/navstate_info for motion compensation and\n"
      "switches recording on /record_command.",
      orvanta::ros_ad::LidarNodeParamDocs()};
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::LidarWrapper>(argc, argv, program);
}
