#include "lidar_wrapper.h"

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

/// The revolutions the fused lidars handed out in one tick, in the vehicle
/// frame: each lidar's revolutions oldest first, the lidars one after the
/// other, their points one after the other in `points`. Kept from tick to
/// tick, so that a tick allocates nothing once the storage has grown.
struct FusedTick {
  struct Revolution {
    std::size_t begin;  ///< of its points in `points`
    std::size_t end;
    std::uint64_t stamp_ns;
  };
  struct Lidar {
    std::size_t first;  ///< its first revolution in `revolutions`
    std::size_t count;
  };
  void Reset() {
    points.points.clear();
    revolutions.clear();
    lidars.clear();
  }
  LidarCloud points;
  std::vector<Revolution> revolutions;
  std::vector<Lidar> lidars;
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

/// Now on a steady clock (ns): the spacing of the node's lines.
std::uint64_t SteadyNowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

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
    lidar->SetWholeRevolutionsOnly(true);
    ORV_INFO(kTag) << "Creating publisher for " << name;
    auto publisher =
        std::make_shared<ros::Publisher>(nh_.advertise<sensor_msgs::PointCloud2>(LidarCloudTopic(name), 10));
    if (calib.is_fusion) has_fusion_lidar_ = true;
    recorder_.AddTarget(std::make_unique<LidarRecordTarget>(lidar));
    lidars_[name] = LidarManagementUnit{std::move(lidar),
                                        calib,
                                        std::move(publisher),
                                        std::make_shared<CloudMessageBuffer>(),
                                        std::make_shared<ShedReport>(SteadyNowNs()),
                                        std::make_shared<StampJumpWatch>()};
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
  fused_tick_ = std::make_shared<FusedTick>();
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
  // The revolutions the lidars closed after the last tick (a replay's clock
  // stops with its last packet) go out on their topics, which are still
  // connected; what the last interval lost is said before the counts go
  // with the lidars.
  ros::Time now;
  if (!NodeClockNow(&now)) now = ros::Time();
  PublishTick(now, /*final=*/true);
  lidars_.clear();
  node_status_.setNodeStatus(State::STOPPED, true);
  return true;
}

void LidarWrapper::onTimer(const ros::TimerEvent& /*event*/) {
  // Nothing is published before the node's clock is known.
  ros::Time now;
  if (!NodeClockNow(&now)) return;
  // A clock that went back starts a new pass (a replay played again): the
  // revolution each lidar kept from the pass before must not come out again,
  // and stamps going back are what is expected.
  if (!last_tick_.isZero() && now < last_tick_) {
    for (auto& entry : lidars_) {
      entry.second.sensor->ClockWentBack(now.toNSec());
      entry.second.jumps->Reset();
    }
    fused_jumps_->Reset();
  }
  last_tick_ = now;
  last_tick_steady_ns_ = SteadyNowNs();
  PublishTick(now, /*final=*/false);
}

void LidarWrapper::PublishTick(const ros::Time& now, bool final) {
  // No fused tick yet: the node stops after a start-up that failed.
  FusedTick* tick = fused_tick_.get();
  if (tick != nullptr) tick->Reset();
  for (auto& entry : lidars_) {
    PublishRevolutions(entry.first, entry.second, now, tick);
    ReportShedding(entry.first, entry.second, final);
  }
  if (has_fusion_lidar_ && tick != nullptr) PublishFused(now);
}

void LidarWrapper::PublishFused(const ros::Time& now) {
  // One fused cloud per revolution, not per tick: a tick that comes late (a
  // fast replay, a loaded machine) finds several revolutions of a lidar, and
  // each goes into a fused cloud of its own. The lidars' revolutions are
  // lined up from their newest, so that the last fused cloud of the tick
  // holds every fused lidar's newest revolution, and each cloud carries the
  // stamp of the first lidar in it.
  const FusedTick& tick = *fused_tick_;
  std::size_t clouds = 0;
  for (const FusedTick::Lidar& lidar : tick.lidars) clouds = std::max(clouds, lidar.count);
  LidarCloud& fused = fused_->cloud;
  for (std::size_t c = 0; c < clouds; ++c) {
    fused_->Reset();
    fused.height = 1;
    std::uint64_t stamp_ns = 0;
    for (const FusedTick::Lidar& lidar : tick.lidars) {
      if (lidar.count + c < clouds) continue;  // this lidar has no revolution this far back
      const FusedTick::Revolution& revolution = tick.revolutions[lidar.first + lidar.count + c - clouds];
      fused.points.insert(fused.points.end(), tick.points.points.begin() + revolution.begin,
                          tick.points.points.begin() + revolution.end);
      if (stamp_ns == 0) stamp_ns = revolution.stamp_ns;
    }
    if (fused.points.empty()) continue;
    fused.width = static_cast<std::uint32_t>(fused.points.size());
    const std::uint64_t stamp_us = (stamp_ns != 0 ? stamp_ns : now.toNSec()) / 1000;
    NoteStamp(kFusionCloudTopic, *fused_jumps_, stamp_us, now);
    fused_->writer.Publish(fusion_publisher_, fused, stamp_us);
  }
}

void LidarWrapper::PublishWhileTheClockStands() {
  // Only a clock that stood still for a while: while it moves, the timer
  // comes (late on a loaded machine, but it comes).
  ros::Time now;
  if (!NodeClockNow(&now)) return;
  const std::uint64_t steady_ns = SteadyNowNs();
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

void LidarWrapper::PublishRevolutions(const std::string& name, LidarManagementUnit& unit, const ros::Time& now,
                                      FusedTick* fused) {
  const std::uint64_t now_ns = now.toNSec();
  // A revolution closed longer ago than the bound (the node was stalled, its
  // timer came late) is history, not a view to act on: it is counted, not
  // published. Its receive time is on the node's clock also when the lidar
  // stamps on its own.
  if (now_ns > kStaleRevolutionNs) unit.sensor->DropRevolutionsReceivedBefore(now_ns - kStaleRevolutionNs);
  const bool to_fuse = fused != nullptr && unit.calib.is_fusion;
  if (to_fuse) fused->lidars.push_back(FusedTick::Lidar{fused->revolutions.size(), 0});
  // Bounded by the queue's length, so that a parser that keeps up with the
  // reads cannot hold the tick.
  for (std::uint32_t taken = 0; taken < sensor::LidarParserBase::kQueuedRevolutions; ++taken) {
    LidarCloud& cloud = unit.out->cloud;
    unit.out->Reset();
    std::uint64_t stamp = 0;
    unit.sensor->GetAllPoints(&stamp, &cloud, false, true, nullptr);
    if (unit.sensor->LastHandedOutPacket() == 0) break;
    if (to_fuse) {
      FusedTick::Revolution revolution{fused->points.points.size(), 0, 0};
      if (unit.sensor->GetAllPoints(&revolution.stamp_ns, &fused->points, true, true, nullptr) != AD_STATUS_SUCCESS) {
        ORV_ERROR(kTag) << "Failed to get points for lidar " << unit.calib.lidar_ids;
      }
      revolution.end = fused->points.points.size();
      if (revolution.end > revolution.begin) {
        fused->revolutions.push_back(revolution);
        ++fused->lidars.back().count;
      }
    }
    unit.sensor->NextRevolution();
    cloud.height = 1;
    if (cloud.points.empty()) continue;
    const std::uint64_t stamp_us = (stamp != 0 ? stamp : now_ns) / 1000;
    NoteStamp(LidarCloudTopic(name), *unit.jumps, stamp_us, now);
    unit.out->writer.Publish(*unit.publisher, cloud, stamp_us);
  }
}

void LidarWrapper::NoteStamp(const std::string& topic, StampJumpWatch& watch, std::uint64_t stamp_us,
                             const ros::Time& now) {
  if (auto line = watch.Note(topic, stamp_us * 1000, now.toNSec(), SteadyNowNs())) {
    ORV_WARN(kTag) << *line;
  }
}

void LidarWrapper::ReportShedding(const std::string& name, LidarManagementUnit& unit, bool final) {
  if (auto line = unit.shed->Update(name, unit.sensor->statistics(), SteadyNowNs(), final)) {
    ORV_WARN(kTag) << *line;
  }
}

void LidarWrapper::onLocalization(const ad_localization_msgs::NavStateInfo::ConstPtr& msg) {
  if (msg) FeedLocalization(common::g_localization_querier, *msg);
}

}  // namespace ros_ad
}  // namespace orvanta
