// Replay bridge: puts a replay of recorded device traffic under ROS control.
// It drives the record-file replayer, publishes the replay time on "/clock",
// plays ROS bags in step with that time, takes keyboard control (space pause,
// 'w' faster, 's' slower, 'a'/'d' normal speed) from the terminal of standard
// input, and reports its node state as "rec_replayer" on "node_state".
//
// A host program builds it with a public and a private node handle and calls
// onInit, onRunning and onExit in that order on one thread. onRunning blocks
// for the whole replay and never spins, so the host must serve the handles'
// callback queue from another thread (e.g. a ros::AsyncSpinner) or the status
// timer never fires.
//
// Private parameters, all required: see playbridge/replay_bridge_params.h.
//
// Start-up: the first entry goes out only once every channel of the replay
// has its reader (another process maps it) and as many subscribers are
// connected to "/clock" as the ROS master lists, waiting at most 10 s
// (monotonic); past that the replay starts with one WARN naming what is
// missing. Then "/clock" stands at the first entry's time for half a second
// before that entry goes out, so that nodes hold a clock before their data
// arrives. Nothing replayed is lost to the nodes' start-up.
//
// Threads: the host's thread runs the life cycle and the keyboard actions;
// the record replayer's dispatching thread stores each replayed entry's stamp
// (SendCallback), and the first one's once the listeners are there (the start
// gate), and hands it to the bag replayer; the clock thread republishes the
// last stamp every clock period, silent before the start gate set it and
// while paused. `last_send_time_ns_` and `paused_` are atomics shared by these
// threads; `rate_` belongs to the host's thread.
#pragma once

#include <ros/ros.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "ros_common/node_status.h"

namespace orvanta {
namespace sensor {
class Replayer;
class ReplayTimeline;
}  // namespace sensor

namespace ros_ad {

class RosbagReplayer;

class RecReplayerWrapper {
 public:
  RecReplayerWrapper(ros::NodeHandle& nh, ros::NodeHandle& private_nh);
  ~RecReplayerWrapper();
  RecReplayerWrapper(const RecReplayerWrapper&) = delete;
  RecReplayerWrapper& operator=(const RecReplayerWrapper&) = delete;

  /// Reads the parameters, builds the replayers (not started), starts the
  /// clock thread and the status timer. False on a missing, wrongly typed or
  /// out-of-range parameter (nothing is built then).
  bool onInit();
  /// Starts the replay and runs it until ROS shuts down, a stop is requested
  /// or the replay has played out (then "/clock" steps 1 ns past the last
  /// time played before it returns: ClockPastTheEnd). False when the replay
  /// cannot start.
  bool onRunning();
  /// Stops the clock thread and both replayers, reporting STOPPING/STOPPED.
  /// False when the replay stopped on a damaged record file (each such file
  /// is logged at ERROR with the byte offset of the damage).
  bool onExit();

  void setNodeStatus(std::uint8_t status, bool send) { node_status_.setNodeStatus(status, send); }
  void sendNodeStatus(const ros::TimerEvent& event) { node_status_.sendNodeStatus(event); }
  std::uint8_t nodeStatus() const { return node_status_.status(); }

  bool StartReplayer();
  bool StopReplayer();

  // Keyboard actions; each is true unless the replayer call it makes failed.
  bool Pause();      // toggles pause
  bool SpeedUp();    // +0.1 below 5.0; nothing while paused
  bool SlowDown();   // -0.1 above 0.15; nothing while paused
  bool SpeedReset(); // back to 1.0, also while paused

  /// True when the replay has nothing more to do (never set up, or played
  /// out or stopped).
  bool IsStopped() const;
  bool IsKeyboardControlEnabled() const { return run_with_keyboard_control_; }
  /// The check before an automatic start. It examines no node state and
  /// passes at once; it is a hook for a real check, not one.
  bool CheckNodeStatesForAutoStart();

  /// The record replayer's callback: moves the replay time that "/clock"
  /// publishes to the entry's stamp when that is later (it never goes back;
  /// sensor::ReplayTimeline). A time beyond ROS time's range (2^32 s) is
  /// logged and not published.
  void SendCallback(const std::uint64_t& stamp, const std::string& topic);

  /// Sleep between two "/clock" messages, ns (set by onInit).
  std::int64_t clock_period_ns() const { return clock_period_ns_; }
  double rate() const { return rate_.load(); }
  bool paused() const { return paused_.load(); }

 private:
  void onTimerWorker();
  // The replayer's start gate (on its dispatching thread): waits for the
  // listeners, then sets the clock to `first_stamp` and lets it stand.
  void WaitForListeners(std::uint64_t first_stamp, const std::function<bool()>& running);
  // The replay played out: the clock steps 1 ns past the last time it
  // played, so that a node holding something open at that time (a vehicle
  // report whose cycle may still go on) learns that nothing more comes at
  // it. Returns once the clock thread sent that time, and a little later, so
  // that it is on its way to the subscribers before the bridge leaves.
  void ClockPastTheEnd();
  // Reads standard input's keys until the replay ends; false when standard
  // input is not a terminal (nothing was changed then).
  bool RunKeyboardLoop();
  void OnKey(char key);

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;

  std::string input_config_;
  int start_ = 0;
  int duration_ = 0;
  bool autostart_ = false;
  int sleep_offset_ns_ = 200000;
  std::string base_path_;
  int sender_buffer_size_ = 10;
  int sim_time_rate_ = 200;
  std::atomic<double> rate_{1.0};  // written by the host thread only; atomic so it can be read anywhere
  bool run_with_keyboard_control_ = true;

  std::atomic<bool> clock_running_{false};
  std::shared_ptr<std::thread> clock_thread_;
  std::int64_t clock_period_ns_ = 0;
  std::atomic<std::uint64_t> last_send_time_ns_{0};
  // The replay time the clock thread last handed to "/clock" (or found
  // beyond what a ROS time holds): the start waits for the first entry's.
  std::atomic<std::uint64_t> clock_sent_ns_{0};
  // The dispatching thread's alone (SendCallback), and the host thread's once
  // the replay played out (ClockPastTheEnd).
  std::unique_ptr<sensor::ReplayTimeline> timeline_;
  std::atomic<bool> paused_{false};

  std::shared_ptr<sensor::Replayer> replayer_;
  std::shared_ptr<RosbagReplayer> rosbag_replayer_;
  ros::Publisher clock_publisher_;
  // The nodes connected to "/clock" (one entry per connection), kept by the
  // publisher's connection callbacks for the start gate's words.
  std::mutex clock_subscribers_mutex_;
  std::multiset<std::string> clock_subscribers_;
  NodeStatusReporter node_status_;
};

}  // namespace ros_ad
}  // namespace orvanta
