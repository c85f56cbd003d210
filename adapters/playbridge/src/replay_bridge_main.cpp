// replay_bridge: a minimal host of the replay bridge. It runs the bridge's life
// cycle on the main thread while one spinner thread serves the node handles'
// callbacks (the status timer), under the node name "replay_bridge". The
// bridge's parameters are private ones, e.g.
//   replay_bridge _input_config:=/data/replay.json _start:=0 _duration:=0 ...
#include <ros/ros.h>

#include <memory>

#include "playbridge/rec_replayer_wrapper.h"
#include "playbridge/replay_bridge_params.h"
#include "ros_common/node_main.h"

namespace {

class ReplayBridgeHost {
 public:
  ReplayBridgeHost() : nh_(), private_nh_("~"), wrapper_(nh_, private_nh_), spinner_(1) { spinner_.start(); }
  ~ReplayBridgeHost() { spinner_.stop(); }

  bool onInit() { return wrapper_.onInit(); }
  bool onRunning() { return wrapper_.onRunning(); }
  bool onExit() { return wrapper_.onExit(); }

 private:
  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  orvanta::ros_ad::RecReplayerWrapper wrapper_;
  ros::AsyncSpinner spinner_;
};

}  // namespace

int main(int argc, char** argv) {
  using orvanta::ros_ad::NodeProgram;
  const NodeProgram program{
      "replay_bridge",
      "replay bridge",
      "ros.playbridge",
      "replay_bridge",
      "the replay bridge. Replays the record files of a replay configuration into the shared-memory\n"
      "channels that sensor nodes read in replay mode, publishes the replay time on /clock, plays ROS bags\n"
      "in step with it and ends once the replay has played out. Its node state is \"rec_replayer\".",
      orvanta::ros_ad::ReplayBridgeParamDocs()};
  return orvanta::ros_ad::RunNode<ReplayBridgeHost>(argc, argv, program);
}
