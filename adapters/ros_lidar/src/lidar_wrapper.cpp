#include "lidar_wrapper.h"

#include <boost/make_shared.hpp>
#include <ros/callback_queue.h>
#include <ros/names.h>
#include <sensor_msgs/PointCloud2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/service_querier/localization_querier.h"
#include "devhub/parser/lidar/lidar_point.h"
#include "devhub/sensor/lidar_sensor.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"
#include "localization_intake.h"
#include "point_cloud_message.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"
#include "ros_common/node_main.h"
#include "shed_report.h"
#include "stamp_jump.h"

namespace orvanta {
namespace ros_ad {

/// The fused lidars' revolutions waiting for the fused cloud. A fused cloud
/// is made when a revolution of the leading lidar closes: that revolution
/// and the newest revolution every other fused lidar closed since the cloud
/// before, all compensated to the leading revolution's stamp, which the
/// cloud carries. So the fused topic keeps one lidar's clock, and no cloud
/// holds more than one revolution of a lidar. The lead passes to another
/// fused lidar only while the leading one sends nothing.
struct FusedState {
  struct Waiting {
    LidarCloud points;  ///< in "car_center", compensated to `stamp_ns`
    std::uint64_t stamp_ns = 0;
    std::uint64_t receive_ns = 0;
    bool waiting = false;
  };
  std::vector<std::string> lidars;  ///< the fused lidars by name
  std::string leader;
  std::unordered_map<std::string, Waiting> waiting;
  std::unordered_map<std::string, std::uint64_t> last_receive_ns;  ///< of each lidar's newest revolution
  std::uint64_t first_receive_ns = 0;                               ///< of the first fused revolution
};

/// The node's wake-up when a lidar closed a revolution: runs on the node's
/// thread, inside its callback queue.
class RevolutionsClosedCallback : public ros::CallbackInterface {
 public:
  explicit RevolutionsClosedCallback(LidarWrapper* node) : node_(node) {}
  CallResult call() override {
    node_->PublishClosedRevolutions();
    return Success;
  }

 private:
  LidarWrapper* node_;
};

namespace {

constexpr const char* kTag = "LidarWrapper";
// Longest wait of the running loop for a callback: how late a stop request
// is seen at most.
constexpr double kStopCheckSeconds = 0.02;
// How long (wall) the node's clock stands still at its last tick before the
// revolutions closed since then go out without a tick: a replay's clock stops
// with its last packet, and no timer on that clock fires again.
constexpr std::uint64_t kStandingClockFlushNs = 200000000ull;
using State = ad_monitor_msgs::NodeStateInfo;

/// A lidar's dumper as a record-command target. It holds the facade weakly:
/// once the node released its lidars, a late command has nothing to switch.
class LidarRecordTarget : public RecordTarget {
 public:
  explicit LidarRecordTarget(std::weak_ptr<sensor::LidarSensor> lidar) : lidar_(std::move(lidar)) {}
  adStatus_t StartDumper() override {
    auto lidar = lidar_.lock();
    return lidar ? lidar->StartDumper() : AD_STATUS_SUCCESS;
  }
  adStatus_t StopDumper() override {
    auto lidar = lidar_.lock();
    return lidar ? lidar->StopDumper() : AD_STATUS_SUCCESS;
  }
  bool RecordingFailed() const override {
    auto lidar = lidar_.lock();
    return lidar && lidar->RecordingFailed();
  }

 private:
  std::weak_ptr<sensor::LidarSensor> lidar_;
};

/// Now on the monotonic clock (ns): the spacing of the node's lines.
using time::MonotonicNowNs;

RecordLog RosconsoleRecordLog() {
  return {[](const std::string& text) { ROS_LOG_STREAM(::ros::console::levels::Info, kLidarRosLogger, text); },
          [](const std::string& text) { ROS_LOG_STREAM(::ros::console::levels::Error, kLidarRosLogger, text); }};
}

}  // namespace

bool LidarWrapper::LidarsHaveMainFiles(
    const std::unordered_map<std::string, sensorconfig::StructLidarCalib>& calibs) const {
  auto* manager = sensorconfig::SensorConfigManager::GetInstance();
  std::vector<std::string> sensors;
  manager->GetAllSensorName(&sensors);
  bool complete = true;
  for (const std::string& name : sensors) {
    if (calibs.count(name) != 0) continue;
    std::vector<std::shared_ptr<sensorconfig::SensorInfo>> sets;
    manager->GetSensorParamSets(name, &sets);
    std::set<std::string> found;
    for (const auto& set : sets) {
      if (set->IsLidar()) found.insert(set->GetParamName());
    }
    if (found.empty()) continue;
    std::string kinds;
    for (const std::string& kind : found) kinds += (kinds.empty() ? "" : " and ") + kind;
    ORV_ERROR(kTag) << "Lidar " << name << ": its " << kinds << " parameters are in "
                    << params_.sensor_config_folder << " but its main file (the intrinsic parameter set, e.g. lidar/"
                    << name << ".json) is missing";
    complete = false;
  }
  return complete;
}

std::string LidarCloudTopic(const std::string& name) { return "/sensor/lidar/" + name + "/point_cloud"; }

LidarWrapper::LidarWrapper()
    : nh_(""),
      private_nh_("~"),
      localization_topic_("/localization/navstate_info"),
      node_status_(nh_, "lidar"),
      recorder_("Lidar", RecordResultPolicy::kIgnoreResults, RosconsoleRecordLog()) {}

LidarWrapper::~LidarWrapper() { onExit(); }

bool LidarWrapper::prepareNodeProperty() { return ReadLidarNodeParams(RosParamSource(private_nh_), &params_); }

bool LidarWrapper::onInit() {
  node_status_.setNodeStatus(State::STARTING, true);
  if (!prepareNodeProperty()) {
    ORV_ERROR(kTag) << "Failed to get node property params.";
    return false;
  }

  ORV_INFO(kTag) << "Initiating Sensor Config Manager and CoordinateTransform Tool.";
  using common::utils::CoordinateTransformUtility;
  CoordinateTransformUtility::get_shared_instance();
  if (sensorconfig::InitializeSensorConfigManager(params_.sensor_config_folder) != 0) {
    ORV_ERROR(kTag) << "Cannot initialize sensor configuration manager: " << params_.sensor_config_folder;
    return false;
  }
  // Must exist before any facade: the lidar parsers take their fixed
  // transforms from the tree when they are built. A lidar whose frames are
  // missing is reported by its parser and keeps identity transforms.
  CoordinateTransformUtility::init_with_configuration();

  // A lidar that is configured but cannot run ends the start-up with the
  // reason, as the radar and canbus nodes do: a node that says RUNNING
  // without one of its lidars would hide a dead sensor.
  std::vector<std::string> unreadable;
  sensorconfig::SensorConfigManager::GetInstance()->GetUnreadableFiles("lidar", &unreadable);
  for (const std::string& file : unreadable) {
    ORV_ERROR(kTag) << "Cannot read lidar configuration " << file << ": "
                    << sensorconfig::SensorConfigManager::GetInstance()->UnreadableReason(file);
  }
  if (!unreadable.empty()) return false;

  std::unordered_map<std::string, sensorconfig::StructLidarCalib> calibs;
  sensorconfig::SensorConfigManager::GetInstance()->GetAllLidarInternalCalibConfig(&calibs);
  // A lidar is made from its main file (its intrinsic set); without it, the
  // lidar's hardware or extrinsic files alone would leave it out silently.
  if (!LidarsHaveMainFiles(calibs)) return false;
  lidars_.clear();
  for (const auto& [name, calib] : calibs) {
    if (!calib.is_open) continue;
    if (sensor::FindLidarModel(calib.lidar_type) == nullptr) {
      ORV_ERROR(kTag) << "Lidar " << name << ": unknown lidar_type \"" << calib.lidar_type
                      << "\"; valid types: " << sensor::SupportedLidarTypes();
      return false;
    }
    // The name becomes part of a topic and of a file name; roscpp would
    // throw on a topic it cannot accept, and a name like "../x" would place
    // the record file outside the record folder.
    std::string topic_error;
    if (!ros::names::validate(LidarCloudTopic(name), topic_error)) {
      ORV_ERROR(kTag) << "Lidar " << name << " not created: its name makes no valid topic (" << topic_error << ")";
      continue;
    }
    sensor::DumperConfig dumper_config;
    dumper_config.enable = params_.enable_record;
    dumper_config.path = SensorRecordFile(params_.record_path, name);

    ORV_INFO(kTag) << "Initiating lidar " << name;
    auto lidar = std::make_shared<sensor::LidarSensor>(name, calib, dumper_config, params_.use_device_time,
                                                       params_.replay, params_.replay);
    // A parser that is not ready (its hardware record missing, or one its
    // decoder cannot take) would never read the packets its lidar sends:
    // they would only fill the buffer.
    if (!lidar->IsBuilt() || !lidar->parser()->IsReady()) {
      ORV_ERROR(kTag) << "Lidar " << name << " cannot be built from its configuration (see above)";
      return false;
    }
    // A cloud is one whole revolution of the lidar's own, and every one it
    // turns goes out once, however seldom the timer comes (a fast replay).
    // Each one goes out as soon as it closed: the parser wakes the node.
    lidar->SetWholeRevolutionsOnly(true, [this] { RevolutionClosed(); });
    ORV_INFO(kTag) << "Creating publisher for " << name;
    auto publisher =
        std::make_shared<ros::Publisher>(nh_.advertise<sensor_msgs::PointCloud2>(LidarCloudTopic(name), 10));
    if (calib.is_fusion) has_fusion_lidar_ = true;
    recorder_.AddTarget(std::make_unique<LidarRecordTarget>(lidar));
    lidars_[name] = LidarManagementUnit{std::move(lidar),
                                        calib,
                                        std::move(publisher),
                                        std::make_shared<CloudMessageBuffer>(),
                                        std::make_shared<ShedReport>(MonotonicNowNs()),
                                        std::make_shared<StampJumpWatch>(),
                                        std::make_shared<RecordedRevolutionGaps>()};
  }

  if (common::g_localization_querier == nullptr ||
      common::g_localization_querier->Init(common::LocalizationQuerier<false>::DIRECT, 60) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to init localization querier.";
    return false;
  }

  if (lidars_.empty()) {
    ORV_ERROR(kTag) << "No opened lidar in the sensor configuration folder " << params_.sensor_config_folder;
    return false;
  }

  ORV_INFO(kTag) << "Starting Lidars.";
  for (auto& entry : lidars_) {
    if (entry.second.sensor->Start() != AD_STATUS_SUCCESS) {
      const sensorconfig::StructLidarCalib& calib = entry.second.calib;
      if (params_.replay) {
        ORV_ERROR(kTag) << "Lidar " << entry.first << " cannot start: its replay channel cannot be read";
      } else {
        ORV_ERROR(kTag) << "Lidar " << entry.first << " cannot start: UDP port " << calib.port
                        << " cannot be bound (in use, or not allowed)";
      }
      return false;
    }
  }

  if (has_fusion_lidar_) fusion_publisher_ = nh_.advertise<sensor_msgs::PointCloud2>(kFusionCloudTopic, 50);
  fused_ = std::make_shared<CloudMessageBuffer>();
  fused_state_ = std::make_shared<FusedState>();
  for (const auto& entry : lidars_) {
    if (entry.second.calib.is_fusion) fused_state_->lidars.push_back(entry.first);
  }
  std::sort(fused_state_->lidars.begin(), fused_state_->lidars.end());
  if (!fused_state_->lidars.empty()) fused_state_->leader = fused_state_->lidars.front();
  fused_jumps_ = std::make_shared<StampJumpWatch>();

  ORV_INFO(kTag) << "Initiating localization subscriber.";
  localization_subscriber_ = nh_.subscribe(localization_topic_, 10, &LidarWrapper::onLocalization, this);
  if (params_.replay) {
    recorder_.SetRecordingOff("while replaying (the lidar node records the packets of its devices; replayed ones are "
                              "in their record files already)",
                              /*by_design=*/true);
  } else if (!params_.enable_record) {
    recorder_.SetRecordingOff();
  }
  record_subscriber_ = recorder_.Subscribe(private_nh_);

  ROS_LOG_STREAM(::ros::console::levels::Info, kLidarRosLogger, "Registering timer callback.");
  point_cloud_timer_ = nh_.createTimer(ros::Duration(1.0 / params_.timer_frequency), &LidarWrapper::onTimer, this,
                                       /*oneshot=*/false, /*autostart=*/true);
  node_status_.startTimer();
  return true;
}

bool LidarWrapper::onRunning() {
  node_status_.setNodeStatus(State::RUNNING, false);
  // Callbacks run as soon as they are queued (the point-cloud timer's tick
  // is not held back by a polling period), and the thread sleeps on the
  // queue in between instead of waking at a fixed rate. The wait is bounded
  // in wall-clock time, so that a stop request is seen within it also while a
  // simulated clock stands still (a replay that has played out). The
  // point-cloud timer keeps ROS time.
  ros::CallbackQueue* queue = ros::getGlobalCallbackQueue();
  while (NodeShouldRun()) {
    queue->callAvailable(ros::WallDuration(kStopCheckSeconds));
    PublishWhileTheClockStands();
  }
  return true;
}

bool LidarWrapper::onExit() {
  node_status_.stopTimer();
  node_status_.setNodeStatus(State::STOPPING, true);
  // Nothing spins any more, but a stopped timer also cannot reach the lidar
  // table that is cleared below.
  point_cloud_timer_.stop();
  StopThenJoinAll(lidars_);
  // No parser wakes the node any more; a wake-up still queued must not reach
  // a node that is gone.
  ros::getGlobalCallbackQueue()->removeByID(reinterpret_cast<std::uint64_t>(this));
  wake_queued_.store(false);
  // The revolutions the lidars closed after the last tick (a replay's clock
  // stops with its last packet) go out on their topics, which are still
  // connected; what the last interval lost is said before the counts go
  // with the lidars.
  ros::Time now;
  if (!ReadNodeClock(&now)) now = ros::Time();
  PublishTick(now, /*final=*/true);
  lidars_.clear();
  node_status_.setNodeStatus(State::STOPPED, true);
  return true;
}

void LidarWrapper::onTimer(const ros::TimerEvent& /*event*/) {
  // Nothing is published before the node's clock is known.
  ros::Time now;
  if (!ReadNodeClock(&now)) return;
  last_tick_steady_ns_ = MonotonicNowNs();
  PublishAt(now);
}

bool LidarWrapper::ReadNodeClock(ros::Time* now) {
  if (!NodeClockNow(now)) return false;
  // The wall time after the clock: a stall between the two makes what the
  // clock passed before it older, never younger.
  clock_history_.Look(now->toNSec(), MonotonicNowNs());
  return true;
}

void LidarWrapper::RevolutionClosed() {
  // Once per wake-up: the revolutions closed until the node runs go out
  // together.
  if (wake_queued_.exchange(true)) return;
  ros::getGlobalCallbackQueue()->addCallback(boost::make_shared<RevolutionsClosedCallback>(this),
                                             reinterpret_cast<std::uint64_t>(this));
}

void LidarWrapper::PublishClosedRevolutions() {
  // Cleared first: a revolution that closes while these are published wakes
  // the node again.
  wake_queued_.store(false);
  ros::Time now;
  if (!ReadNodeClock(&now)) return;  // the timer publishes them once the clock is known
  PublishAt(now);
}

void LidarWrapper::PublishAt(const ros::Time& now) {
  // A clock that went back starts a new pass (a replay played again): the
  // revolution each lidar kept from the pass before must not come out again,
  // and stamps going back are what is expected.
  if (!last_tick_.isZero() && now < last_tick_) {
    for (auto& entry : lidars_) {
      entry.second.sensor->ClockWentBack(now.toNSec());
      entry.second.jumps->Reset();
      // What the pass before left behind is no gap of the new pass.
      entry.second.gaps->missed_seen = entry.second.sensor->statistics().parser.revolutions_missed;
      entry.second.gaps->dropped_unseen = 0;
    }
    fused_jumps_->Reset();
    if (fused_state_) {
      for (auto& waiting : fused_state_->waiting) waiting.second.waiting = false;
      fused_state_->last_receive_ns.clear();
      fused_state_->first_receive_ns = 0;
    }
  }
  last_tick_ = now;
  PublishTick(now, /*final=*/false);
}

void LidarWrapper::PublishTick(const ros::Time& now, bool final) {
  revolution_waits_ = false;
  // The lidars' revolutions in the order they closed, so that a fused cloud
  // holds each lidar's newest revolution before it. Bounded by the queues'
  // length, so that parsers that keep up with the reads cannot hold the node.
  const std::size_t bound = lidars_.size() * sensor::LidarParserBase::kQueuedRevolutions;
  for (std::size_t taken = 0; taken < bound; ++taken) {
    LidarManagementUnit* next = nullptr;
    const std::string* next_name = nullptr;
    std::uint64_t next_receive_ns = 0;
    for (auto& entry : lidars_) {
      std::uint64_t receive_ns = 0;
      if (!entry.second.sensor->QueuedRevolution(&receive_ns)) continue;
      if (next == nullptr || receive_ns < next_receive_ns) {
        next = &entry.second;
        next_name = &entry.first;
        next_receive_ns = receive_ns;
      }
    }
    if (next == nullptr) break;
    // Judged now, not at a wall time read before a stall that may have
    // come since. Its receive time is on the node's clock also when the
    // lidar stamps on its own.
    const std::uint64_t wall_ns = MonotonicNowNs();
    if (!final && clock_history_.Undated(next_receive_ns, wall_ns)) {
      // It may have closed while the node was stopped, before its clock
      // caught up: how old it is shows once the clock's pace across the gap
      // is known. The later ones wait behind it, in order.
      revolution_waits_ = true;
      break;
    }
    const bool stale = clock_history_.MovingSince(next_receive_ns, wall_ns) > kStaleAfterWallNs;
    if (params_.replay) CountMissingBefore(*next, next_receive_ns, stale);
    if (stale) {
      // History, not a view to act on (the node was stalled, its clock ran
      // on meanwhile): counted, not published.
      const std::uint64_t dropped = next->sensor->DropRevolutionsReceivedBefore(next_receive_ns + 1);
      // Counted as stale, not as a drop within a gap.
      next->gaps->missed_seen += dropped;
      // The lidar was heard all the same: a leading lidar keeps the fused
      // topic's clock through a stall of the node.
      if (has_fusion_lidar_ && next->calib.is_fusion && fused_state_) {
        fused_state_->last_receive_ns[*next_name] = next_receive_ns;
      }
      continue;
    }
    PublishRevolution(*next_name, *next, next_receive_ns, now);
  }
  for (auto& entry : lidars_) ReportShedding(entry.first, entry.second, final);
}

void LidarWrapper::CountMissingBefore(LidarManagementUnit& unit, std::uint64_t receive_ns, bool stale) {
  RecordedRevolutionGaps& gaps = *unit.gaps;
  const std::uint64_t missed = unit.sensor->statistics().parser.revolutions_missed;
  if (missed > gaps.missed_seen) gaps.dropped_unseen += missed - gaps.missed_seen;
  gaps.missed_seen = missed;
  const std::uint64_t stalls = clock_history_.GapsInLooks();
  const bool stalled = stalls != gaps.stalls_seen;
  gaps.stalls_seen = stalls;
  const std::uint64_t missing = gaps.cycle.Next(receive_ns, stale, stalled);
  const std::uint64_t seen = std::min(missing, gaps.dropped_unseen);
  gaps.dropped_unseen -= seen;
  unit.shed->AddMissing(missing - seen);
}

void LidarWrapper::PublishRevolution(const std::string& name, LidarManagementUnit& unit, std::uint64_t receive_ns,
                                     const ros::Time& now) {
  LidarCloud& cloud = unit.out->cloud;
  unit.out->Reset();
  std::uint64_t stamp = 0;
  unit.sensor->GetAllPoints(&stamp, &cloud, false, true, nullptr);
  if (unit.sensor->LastHandedOutPacket() == 0) return;
  cloud.height = 1;
  if (!cloud.points.empty()) {
    const std::uint64_t stamp_us = (stamp != 0 ? stamp : now.toNSec()) / 1000;
    NoteStamp(LidarCloudTopic(name), *unit.jumps, stamp_us, now);
    unit.out->writer.Publish(*unit.publisher, cloud, stamp_us);
  }
  if (has_fusion_lidar_ && unit.calib.is_fusion && fused_state_) Fuse(name, unit, receive_ns, now);
  unit.sensor->NextRevolution();
}

void LidarWrapper::Fuse(const std::string& name, LidarManagementUnit& unit, std::uint64_t receive_ns,
                        const ros::Time& now) {
  FusedState& state = *fused_state_;
  FusedState::Waiting& mine = state.waiting[name];
  mine.points.points.clear();
  mine.points.is_dense = true;
  mine.stamp_ns = 0;
  if (unit.sensor->GetAllPoints(&mine.stamp_ns, &mine.points, true, true, nullptr) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to get points for lidar " << unit.calib.lidar_ids;
  }
  mine.receive_ns = receive_ns;
  mine.waiting = !mine.points.points.empty();
  state.last_receive_ns[name] = receive_ns;
  if (state.first_receive_ns == 0) state.first_receive_ns = receive_ns;

  if (name != state.leader) {
    // The lead passes on only when the leading lidar has sent nothing for
    // longer than a revolution may wait; a lidar that turns slower or out
    // of phase keeps it.
    auto led = state.last_receive_ns.find(state.leader);
    const std::uint64_t heard_ns = led != state.last_receive_ns.end() ? led->second : state.first_receive_ns;
    if (receive_ns < heard_ns + kFusedRevolutionsApartNs) return;
    ORV_INFO(kTag) << "The fused cloud follows lidar " << name << "'s revolutions: lidar " << state.leader
                   << " sent none for " << (receive_ns - heard_ns) / 1000000 << " ms";
    state.leader = name;
  }

  fused_->Reset();
  LidarCloud& fused = fused_->cloud;
  fused.height = 1;
  const std::uint64_t stamp_ns = mine.stamp_ns;
  // Every point is compensated to the cloud's stamp: the other lidars'
  // revolutions, compensated to their own stamps, are moved on by the
  // vehicle's motion from there.
  for (const std::string& lidar : state.lidars) {
    FusedState::Waiting& part = state.waiting[lidar];
    if (!part.waiting) continue;
    part.waiting = false;
    if (lidar != name && part.receive_ns + kFusedRevolutionsApartNs < receive_ns) continue;  // history
    const auto other = lidars_.find(lidar);
    if (other == lidars_.end()) continue;
    const Eigen::Matrix4f m = other->second.sensor->MotionBetween(part.stamp_ns, stamp_ns);
    for (const LidarPointXYZIR& p : part.points.points) {
      LidarPointXYZIR& q = fused.points.emplace_back(p);
      q.x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2) * p.z + m(0, 3);
      q.y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2) * p.z + m(1, 3);
      q.z = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2) * p.z + m(2, 3);
    }
    fused.is_dense = fused.is_dense && part.points.is_dense;
  }
  if (fused.points.empty()) return;
  fused.width = static_cast<std::uint32_t>(fused.points.size());
  const std::uint64_t stamp_us = (stamp_ns != 0 ? stamp_ns : now.toNSec()) / 1000;
  NoteStamp(kFusionCloudTopic, *fused_jumps_, stamp_us, now);
  fused_->writer.Publish(fusion_publisher_, fused, stamp_us);
}

void LidarWrapper::PublishWhileTheClockStands() {
  ros::Time now;
  if (!ReadNodeClock(&now)) return;
  // What waited for its age: no wake-up or tick may come any more (the last
  // revolution of a replay).
  if (revolution_waits_) PublishAt(now);
  // Only a clock that stood still for a while: while it moves, the timer
  // comes (late on a loaded machine, but it comes).
  const std::uint64_t steady_ns = MonotonicNowNs();
  if (now != standing_clock_) {
    standing_clock_ = now;
    standing_since_ns_ = steady_ns;
    return;
  }
  if (steady_ns - standing_since_ns_ < kStandingClockFlushNs || steady_ns - last_tick_steady_ns_ < kStandingClockFlushNs) {
    return;
  }
  onTimer(ros::TimerEvent());
}

void LidarWrapper::NoteStamp(const std::string& topic, StampJumpWatch& watch, std::uint64_t stamp_us,
                             const ros::Time& now) {
  if (auto line = watch.Note(topic, stamp_us * 1000, now.toNSec(), MonotonicNowNs())) {
    ORV_WARN(kTag) << *line;
  }
}

void LidarWrapper::ReportShedding(const std::string& name, LidarManagementUnit& unit, bool final) {
  if (auto line = unit.shed->Update(name, unit.sensor->statistics(), MonotonicNowNs(), final)) {
    ORV_WARN(kTag) << *line;
  }
}

void LidarWrapper::onLocalization(const ad_localization_msgs::NavStateInfo::ConstPtr& msg) {
  if (msg) FeedLocalization(common::g_localization_querier, *msg);
}

}  // namespace ros_ad
}  // namespace orvanta
