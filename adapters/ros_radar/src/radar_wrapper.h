// The radar node: one RawRadarSensor facade per configured radar (all of one
// kind: Continental X08 or Delphi ESR), each radar's object lists published
// as ad_sensor_msgs/RadarConti or RadarEsr, and the vehicle's speed and yaw
// rate sent to the radars on a timer.
//
// Threads:
//   * the main thread runs onInit, onRunning (ros::spinOnce and a sleep) and
//     onExit; the node-status timer, the vehicle-info timer and the
//     subscriptions run on it inside ros::spinOnce;
//   * one poll thread per radar, started at the end of a successful onInit
//     and joined in onExit (or the destructor), receives that radar's lists
//     (each Receive waits up to 1 s) and publishes each completed cycle as
//     soon as it is there, one message per cycle, in order. Radars are
//     received independently, so a silent radar neither delays the other
//     radars nor the timers of the main thread.
//   A poll thread touches only its own radar's facade (Receive), publisher
//   and ready flag, and reads configuration that is fixed after onInit. The
//   main thread calls Send on the facades of ready radars at the same time;
//   the radar parsers serialise their own sending and hand over received
//   lists under their own lock.
//   `vehicle_data_` and `vehicle_data_stamp_` are guarded by `radar_mutex_`;
//   the ready flags, the counts of lists read before the clock was known,
//   `has_new_vehicle_data_` and `clock_unknown_told_` are atomics.
// Stamps: a list is stamped with the node's clock when it is read. In a
// replay on the replay clock (/use_sim_time) it is stamped with the recorded
// time of its cycle's last frame instead (a list without objects too), which
// the frames carry through the replay channel: that is the time the replay
// clock reads when the frame is replayed (the clock is the time of the last
// replayed entry), without the delay of the clock's messages. So a list read
// before the node's clock has moved into a new pass of the replay carries its
// own pass's time, not the last time of the pass before, and lists read
// between two clock messages (many of them at a fast replay) keep their own
// times.
// Losses: a radar cycle that no message carried (frames of it missing, a
// cycle skipped, a list not taken in time, a list stale by the nodes' shared
// rule (ros_common/stale_rule.h: its own time, the receive time live or the
// recorded time on the replay clock, reached by the node's clock more than
// 1 s of moving wall time before it was read), a list read before the node's
// clock was known) is counted; the main thread says the counts at WARN, at
// most once per 5 s (wall) per radar and once more when the node stops,
// "radar <frame id>: N object lists not published in the last T s (...)"
// (and the quality or extended messages of objects that the published lists
// lack: "... M object messages not published ..."), and says nothing while
// nothing was lost.
// Shutdown: onExit stops the node-status timer (STOPPING), asks the poll
// threads to end, stops every facade (which wakes a waiting Receive), joins
// the poll threads and reports STOPPED; the destructor does the same once
// more and then destroys the facades, which join their own threads.
#pragma once

#include <ros/ros.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ad_vehicle_msgs/VehicleReport.h>

#include "devhub/parser/radar/radar_objects.h"
#include "devhub/parser/radar/radar_types.h"
#include "devhub/sensor/raw_radar_sensor.h"
#include "ros_common/node_params.h"
#include "ros_common/node_status.h"
#include "ros_common/record_command.h"
#include "ros_common/stale_rule.h"

namespace orvanta {
namespace ros_ad {

/// The rosconsole logger of the radar node's parameter lines.
constexpr const char* kRadarLogger = "ros.ros_radar";

/// The radar node's private parameters, every one required; their ranges
/// are those of RadarNodeParamTable().
struct RadarNodeParams {
  double message_timer = 0.0;  ///< s, period of the main loop
  std::string radar_parser_type;
  std::string radar_can_client_type;
  std::string radar_can_client_device;
  std::string radar_can_client_baudrate;
  std::vector<std::string> radar_can_client_params;  ///< per radar
  std::vector<int> radar_can_frame_sensor_ids;       ///< per radar, 0 ... 255
  std::vector<std::string> radar_frame_ids;
  std::string radar_publish_ros_topic;
  int send_vehicle_info_rate = 0;  ///< Hz
  bool is_get_veh_info_from_canbus = true;
  bool enable_record = false;
  std::string record_path;
  bool replay = false;
  std::string sensor_config_folder;
};

/// The node's parameters: names, ranges and meanings.
const NodeParamTable<RadarNodeParams>& RadarNodeParamTable();
/// The parameters as --help and the README list them.
const std::vector<ParamDoc>& RadarNodeParamDocs();

/// Reads the fifteen parameters in the node's order. A missing one is
/// logged as "ARGUMENT <name> is not specified!", a value of the wrong type
/// or out of range (the table's ranges; a record_path that is not an
/// existing, writable folder while enable_record is true; a frame id that
/// gives no valid topic below radar_publish_ros_topic) with a line naming
/// it; every one is reported, through rosconsole (logger "ros.ros_radar"), and with `errors`
/// handed back. False when there was one (`*out` is then untouched).
bool ReadRadarNodeParams(const ParamSource& source, RadarNodeParams* out, std::vector<ParamError>* errors = nullptr);

/// CAN client type of a radar_can_client_type parameter: "DRIVEWORKS" 1,
/// "KVASER" 3, "SOCKETCAN" 4; 0 (no client) for any other text.
std::uint32_t RadarCanClientTypeOf(const std::string& name);

/// The publish topic of a radar: prefix + "/" + the frame id without its last
/// six characters; false when the frame id has six characters or fewer.
bool RadarTopicOf(const std::string& prefix, const std::string& frame_id, std::string* topic);

/// The CAN sensor id of a radar: the low 8 bits of the configured id for a
/// Continental X08 radar, 0 for the other kinds.
std::uint8_t RadarSensorIdOf(sensor::RadarType type, int configured_id);

/// Speed and yaw rate of a vehicle report (everything else zero), and the
/// report's header stamp in nanoseconds.
StructCanbusDataType VehicleDataOf(const ad_vehicle_msgs::VehicleReport& report, std::uint64_t* stamp_ns);

/// The Delphi ESR mounting configuration of a radar whose 4x4 transform into
/// "car_center" is `t` (row-major, single precision): lateral offset = the y
/// translation t[1][3]; angle misalignment = the roll angle (radians) of the
/// rotation block, as the localization utility's R2ypr gives it; the one-byte
/// settings all 0.
ESRRadarConfig EsrMountingOf(const float t[4][4]);

/// The cycles of one radar that no message carried, said at most once per
/// interval (wall): "radar <name>: N object lists not published in the last
/// T s (a cycles with frames missing, b cycles skipped, c lists not taken in
/// time, e lists stale (...), d lists read before the node's clock was
/// known)", and the object messages the published lists lack: "radar
/// <name>: M object messages not published in the last T s (...)".
class RadarLossReport {
 public:
  RadarLossReport(std::string name, std::uint64_t interval_ns, std::uint64_t wall_now_ns)
      : name_(std::move(name)), interval_ns_(interval_ns), since_ns_(wall_now_ns) {}
  void Add(const RadarCycleLosses& lost, std::uint64_t read_before_clock, std::uint64_t stale = 0);
  /// The line when one is due at `wall_now_ns` (with `now`, at once), and
  /// the counts start again; empty when nothing was lost.
  std::string Take(std::uint64_t wall_now_ns, bool now = false);

 private:
  std::string name_;
  std::uint64_t interval_ns_;
  std::uint64_t since_ns_;
  RadarCycleLosses lost_;
  std::uint64_t read_before_clock_ = 0;
  std::uint64_t stale_ = 0;
};

/// Interval of a radar's WARN line of lists not published (wall).
constexpr std::uint64_t kRadarLossIntervalNs = 5000000000ull;

/// Speed from the three velocity values, signed by the first (forward when
/// positive, else backward); the squares are summed and rooted in single
/// precision.
float SpeedOf(double vx, double vy, double vz);

class RadarWrapper {
 public:
  RadarWrapper();
  ~RadarWrapper();
  RadarWrapper(const RadarWrapper&) = delete;
  RadarWrapper& operator=(const RadarWrapper&) = delete;

  bool onInit();
  bool onRunning();
  bool onExit();

  void onVehicleReport(const ad_vehicle_msgs::VehicleReport::ConstPtr& report);
  void onTimerSendVehicleInfo(const ros::TimerEvent& event);

  // Introspection for tests.
  std::size_t radar_count() const { return radar_sensors_.size(); }
  std::size_t publisher_count() const { return radar_publishers_.size(); }
  const std::vector<std::string>& radar_topics() const { return radar_topics_; }
  const std::vector<sensor::RadarProperty>& radar_properties() const { return radar_properties_; }
  bool radar_ready(std::size_t i) const { return i < radar_count() && radar_ready_[i].load(); }
  std::uint8_t node_status() const { return node_status_.status(); }
  bool has_new_vehicle_data() const { return has_new_vehicle_data_.load(); }
  /// The vehicle data and stamp the next vehicle-info tick would send.
  StructCanbusDataType vehicle_data(std::uint64_t* stamp) {
    std::lock_guard<std::mutex> lock(radar_mutex_);
    if (stamp != nullptr) *stamp = vehicle_data_stamp_;
    return vehicle_data_;
  }

 private:
  // Reads the fifteen parameters (ReadRadarNodeParams) into the members.
  // False when one was refused.
  bool ReadParameters();
  // Creates, initialises and starts radar i's facade and advertises its
  // topic. False (logged) on failure.
  bool AddRadar(std::size_t i, sensor::RadarType type);
  bool SendEsrMountingConfiguration(sensor::RawRadarSensor* radar, const std::string& frame_id);
  // Body of radar i's poll thread: receive and publish until asked to stop.
  // After a failure other than a time-out (which has waited already) it
  // pauses one message_timer, so a broken radar cannot spin.
  void PollRadar(std::size_t i);
  // One receive and publish of radar i; the receive status.
  adStatus_t publishContiX08Radar(std::size_t i);
  adStatus_t publishDelphiESRRadar(std::size_t i);
  // The node's clock for a list's stamp; false (told once) while it is not
  // known yet, and the list is then dropped. Any poll thread.
  bool StampWithNodeClock(ros::Time* stamp);
  // The stamp of radar i's list: the node's clock, or in a replay on the
  // replay clock the recorded time of the list's newest frame (see the
  // file's head); false while the node's clock is not known.
  bool StampOfList(std::size_t i, const RawRadarObjectList& list, ros::Time* stamp);
  void StartPolling();
  // Says each radar's losses when a line is due (or, with `now`, at once).
  void ReportLosses(bool now);
  void StopAll();

  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  ros::Timer vehicle_info_timer_;
  std::vector<ros::Publisher> radar_publishers_;
  ros::Subscriber vehicle_report_subscriber_;
  RecordSwitch recorder_;
  ros::Subscriber record_command_subscriber_;

  int send_vehicle_info_rate_ = 0;
  std::vector<std::unique_ptr<sensor::RawRadarSensor>> radar_sensors_;
  std::vector<sensor::RadarProperty> radar_properties_;
  std::vector<std::string> radar_topics_;
  std::string record_path_;
  std::string sensor_config_folder_;
  StructCanbusDataType vehicle_data_;
  std::uint64_t vehicle_data_stamp_ = 0;
  bool is_get_veh_info_from_canbus_ = true;
  bool enable_record_ = false;
  bool replay_ = false;
  std::vector<std::string> radar_frame_ids_;
  std::string radar_parser_type_;
  std::string radar_can_client_type_;
  std::string radar_publish_ros_topic_;
  std::string radar_can_client_device_;
  std::string radar_can_client_baudrate_;
  std::vector<std::string> radar_can_client_params_;
  std::vector<int> radar_can_frame_sensor_ids_;
  double message_timer_ = 0.05;
  std::unique_ptr<std::atomic<bool>[]> radar_ready_;
  // Per radar: lists read before the node's clock was known (poll threads).
  std::unique_ptr<std::atomic<std::uint64_t>[]> read_before_clock_;
  // Per radar: lists found stale (poll threads).
  std::unique_ptr<std::atomic<std::uint64_t>[]> stale_lists_;
  // The nodes' stale rule, fed by the main loop and every poll thread.
  StaleRule stale_rule_;
  std::vector<RadarLossReport> loss_reports_;  // per radar; main thread
  std::mutex radar_mutex_;
  std::atomic<bool> has_new_vehicle_data_{false};
  // The node's clock at the last vehicle-info tick that had new info, or at
  // the first tick (timer callbacks only).
  ros::Time vehicle_info_seen_;

  std::atomic<bool> polling_{false};
  std::atomic<bool> clock_unknown_told_{false};
  std::vector<std::thread> poll_threads_;
  NodeStatusReporter node_status_;
};

}  // namespace ros_ad
}  // namespace orvanta
