// LidarWrapper: the ROS node "lidar_node" (program lidar_bridge). It builds one
// lidar facade per opened lidar of the sensor configuration folder, publishes
// every lidar's cloud on "/sensor/lidar/<name>/point_cloud" and the cloud of
// the lidars marked for fusion on "/sensor/lidar/fusion/point_cloud", feeds
// "/localization/navstate_info" into the process's localization querier and
// switches the facades' dumpers on "/record_command".
//
// Life cycle (ros_common/node_main.h): onInit -> onRunning -> onExit; the
// destructor runs onExit once more.
//
// Threading: one thread. onTimer, onLocalization, the record command, the
// node-status timer and the wake-up a lidar's parser queues when it closed a
// revolution all run inside the callback queue on the main thread, so the
// lidar table, the clouds and the publishers take no lock. Each whole
// revolution goes out as soon as it closed; the timer publishes what a
// wake-up left (none while the clock was unknown). A revolution is stale by
// the nodes' one rule (ros_common/stale_rule.h): its receive time was
// reached by the node's clock more than kStaleAfterWallNs of wall time ago,
// not counting while the clock stood still. So one that closes just after a
// stall of the node (stopped by a signal, starved) is as old as it really
// is, also before the node's clock caught up with the replay. Each look at
// the node's clock is kept for that (ClockHistory, on the node's thread);
// a revolution whose age is not known yet (just after a gap in the looks)
// waits, with every later one, until it is. In a replay the recorded
// revolutions that never reached the node are counted from the gaps in the
// recorded times of those it judged (RecordedRevolutionGaps). Each topic's cloud
// and serialised message buffers are kept from tick to tick, so that
// publishing allocates no cloud-sized buffer after the first clouds. The facades run
// their own driver, parser and dumper threads and are reached only through
// their public operations.
#pragma once

#include <ros/ros.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include <ad_localization_msgs/NavStateInfo.h>

#include "lidar_node_params.h"
#include "ros_common/cycle_gaps.h"
#include "ros_common/node_status.h"
#include "ros_common/record_command.h"
#include "ros_common/stale_rule.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace sensor {
class LidarSensor;
}  // namespace sensor

namespace ros_ad {

struct CloudMessageBuffer;
struct FusedState;
class ShedReport;
class StampJumpWatch;

/// How far apart the receive times of two fused lidars' revolutions may be
/// (ns) for both to make one fused cloud: an older one waiting is history,
/// and a leading lidar that sent nothing for that long hands the lead on.
constexpr std::uint64_t kFusedRevolutionsApartNs = 1000000000ull;

/// In a replay: the recorded revolutions of a lidar that never reached the
/// node (the replay dropped their packets while the node was stopped, gone
/// or slow), told by the gaps in the receive stamps of the revolutions it
/// judged (CycleGaps at the lidar's turn period). A long gap counts only when
/// the node was behind across it (a stale revolution before it, or a stall of
/// its own looks at its clock); otherwise it is the lidar falling silent.
/// What the buffer dropped and counted itself within a gap is not counted
/// twice.
struct RecordedRevolutionGaps {
  CycleGaps cycle{kFusedRevolutionsApartNs};
  std::uint64_t missed_seen = 0;     ///< the parser's revolutions_missed at the last judgement
  std::uint64_t dropped_unseen = 0;  ///< revolutions the buffer dropped that no gap showed yet
  std::uint64_t stalls_seen = 0;     ///< the node's gaps in its looks at the last judgement
};

/// Topic of lidar `name`'s own cloud.
std::string LidarCloudTopic(const std::string& name);
/// Topic of the fused cloud.
constexpr const char* kFusionCloudTopic = "/sensor/lidar/fusion/point_cloud";

/// Stops every unit's sensor, then joins every one: no lidar is joined while
/// another still runs, so the shut-down takes the longest join, not the sum
/// of stop-and-join of all. `Units` maps a name to a record with a `sensor`
/// pointer.
template <class Units>
void StopThenJoinAll(Units& units) {
  for (auto& entry : units) {
    if (entry.second.sensor) entry.second.sensor->Stop();
  }
  for (auto& entry : units) {
    if (entry.second.sensor) entry.second.sensor->Join();
  }
}

class LidarWrapper {
 public:
  struct LidarManagementUnit {
    std::shared_ptr<sensor::LidarSensor> sensor;
    sensorconfig::StructLidarCalib calib;
    std::shared_ptr<ros::Publisher> publisher;
    /// The lidar's cloud and message writer, reused every tick.
    std::shared_ptr<CloudMessageBuffer> out;
    std::shared_ptr<ShedReport> shed;
    std::shared_ptr<StampJumpWatch> jumps;  ///< of the lidar's own topic
    std::shared_ptr<RecordedRevolutionGaps> gaps;  ///< in a replay
  };

  LidarWrapper();
  ~LidarWrapper();
  LidarWrapper(const LidarWrapper&) = delete;
  LidarWrapper& operator=(const LidarWrapper&) = delete;

  bool prepareNodeProperty();
  bool onInit();
  bool onRunning();
  bool onExit();

  void onTimer(const ros::TimerEvent& event);
  /// The running loop's pass: publishes the revolutions that waited for
  /// their age to be known, once it is; and a tick without the timer once
  /// the node's clock stood still for kStandingClockFlushNs of wall time
  /// (and no tick came meanwhile): a replay's clock stops with its last
  /// packet, and the revolutions closed after the last tick go out all the
  /// same.
  void PublishWhileTheClockStands();
  void onLocalization(const ad_localization_msgs::NavStateInfo::ConstPtr& msg);
  /// On the node's thread: publishes the revolutions the lidars closed.
  void PublishClosedRevolutions();

 private:
  /// On a parser's thread: a lidar closed a revolution; queues one wake-up
  /// of the node's thread unless one is queued.
  void RevolutionClosed();
  /// Reads the node's clock (false while it is not known) and notes the
  /// look in clock_history_.
  bool ReadNodeClock(ros::Time* now);
  /// Publishes at the node's time `now`, first starting a new pass when the
  /// clock went back.
  void PublishAt(const ros::Time& now);
  /// False, with an ERROR per lidar, when the configuration holds a lidar's
  /// other parameter sets (hardware, extrinsic) but not its main file.
  bool LidarsHaveMainFiles(const std::unordered_map<std::string, sensorconfig::StructLidarCalib>& calibs) const;

  /// Logs what the lidar's path shed, at most once per interval (`final`:
  /// whatever grew since the last line, at the node's stop).
  void ReportShedding(const std::string& name, LidarManagementUnit& unit, bool final = false);
  /// Takes the revolutions the lidars queued in the order they closed:
  /// drops (counted) each one that is stale, publishes each other one under
  /// its own stamp, and stops at one whose age is not known yet, which
  /// waits with every later one (revolution_waits_); `final` (the node's
  /// last call, see ReportShedding): none waits, each is judged at once.
  /// `now`: the node's time (zero: unknown).
  void PublishTick(const ros::Time& now, bool final);
  /// In a replay: counts the recorded revolutions of `unit` missing before
  /// the one received at `receive_ns` that is being judged (`stale`).
  void CountMissingBefore(LidarManagementUnit& unit, std::uint64_t receive_ns, bool stale);
  /// Publishes the queued revolution of lidar `name`, received at
  /// `receive_ns`, and hands it to the fused cloud when the lidar is fused.
  void PublishRevolution(const std::string& name, LidarManagementUnit& unit, std::uint64_t receive_ns,
                         const ros::Time& now);
  /// Keeps that revolution for the fused cloud in the vehicle frame, and
  /// publishes the fused cloud when it is the leading lidar's (FusedState).
  void Fuse(const std::string& name, LidarManagementUnit& unit, std::uint64_t receive_ns, const ros::Time& now);
  /// Logs a jump of `topic`'s stamps (StampJumpWatch).
  void NoteStamp(const std::string& topic, StampJumpWatch& watch, std::uint64_t stamp_us, const ros::Time& now);

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  ros::Timer point_cloud_timer_;
  ros::Publisher fusion_publisher_;
  std::shared_ptr<CloudMessageBuffer> fused_;  ///< the fused cloud and message writer, reused every tick
  std::shared_ptr<FusedState> fused_state_;    ///< the fused lidars' revolutions waiting for the fused cloud
  std::string localization_topic_;
  ros::Subscriber localization_subscriber_;
  std::unordered_map<std::string, LidarManagementUnit> lidars_;
  LidarNodeParams params_;
  bool has_fusion_lidar_ = false;
  std::shared_ptr<StampJumpWatch> fused_jumps_;  ///< of the fused topic
  ros::Time last_tick_;  ///< the node's clock at the previous tick; zero before the first
  std::uint64_t last_tick_steady_ns_ = 0;  ///< monotonic time of that tick
  ros::Time standing_clock_;               ///< the node's clock as the running loop last read it
  std::uint64_t standing_since_ns_ = 0;    ///< monotonic time since which it reads so
  std::atomic<bool> wake_queued_{false};   ///< a wake-up of the node's thread is queued
  /// Every look at the node's clock, which dates the revolutions' receive
  /// times in wall time (the stale rule).
  ClockHistory clock_history_{2 * kStaleAfterWallNs};
  /// A queued revolution waits for its age to be known.
  bool revolution_waits_ = false;
  NodeStatusReporter node_status_;
  RecordSwitch recorder_;
  ros::Subscriber record_subscriber_;  // after recorder_, which it calls
};

}  // namespace ros_ad
}  // namespace orvanta
