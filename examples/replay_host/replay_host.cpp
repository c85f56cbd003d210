// Hosts the replay bridge in a program of one's own: the bridge takes a public
// and a private node handle and runs its life cycle on the caller's thread,
// while a spinner thread serves its status timer. Its settings are the
// bridge's private parameters, e.g.
//   replay_host _input_config:=/data/replay.json _base_path:=/data _duration:=0 ...
#include <playbridge/rec_replayer_wrapper.h>
#include <ros/ros.h>

int main(int argc, char** argv) {
  ros::init(argc, argv, "replay_host");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");
  orvanta::ros_ad::RecReplayerWrapper bridge(nh, private_nh);
  ros::AsyncSpinner spinner(1);
  spinner.start();
  // Each step runs only after the one before it succeeded.
  if (!bridge.onInit() || !bridge.onRunning()) return 1;
  return bridge.onExit() ? 0 : 1;
}
