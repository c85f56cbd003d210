// lidar_bridge: the ROS node "lidar_node".
#include "lidar_wrapper.h"
#include "ros_common/node_main.h"

int main(int argc, char** argv) {
  return orvanta::ros_ad::RunNode<orvanta::ros_ad::LidarWrapper>(argc, argv, {"lidar_node", "lidar", "ros.ros_lidar"});
}
