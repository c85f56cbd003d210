// The canbus node: drives the vehicle's by-wire CAN kit through the CAN
// facade. It publishes every report the facade decodes on its private topic
// "vehicle_report", once, in decode order, stamped with the report's own time
// (the recorded time in a replay, the bus's receive time live): the frames of
// one stamp make one report, complete once a frame of another stamp came or
// the bus was quiet for kQuietBusWallNs (in a replay, only once the replay
// clock passed the report's stamp too). Each pass of its main loop (every
// message_timer of wall time, at most 10 ms) takes what the facade completed
// since the pass before. A report is published only while the node's clock
// (the replay clock under /use_sim_time) reached its time at most
// kMaxReportLatenessWallNs of wall time ago, not counting the time the clock
// stood still meanwhile (a replay held back for this node's slow reader,
// paused): after a stall of the node (a
// stop signal, a starved machine) what it finds from before and during the
// stall is stale, counted and not published, never a burst of old reports;
// the times the clock passed while the node was not looking, or before its
// first look, are placed at the clock's pace then (ClockHistory, the nodes'
// shared stale rule). What the node did not publish (stale reports, reports
// the facade's full queue lost, and in a replay the recorded reports that
// never reached it, from the gaps in the recorded CAN cycle: CycleGaps) it
// says at WARN, at most once per 5 s and once at its stop, "canbus: N
// reports not published in the last T s (...)", and nothing when nothing was
// lost. ReportPublisher does all of this for the main loop. A bus that stays silent
// longer than the report timeout (100 message_timer periods of the node's
// clock) is an ERROR "Vehicle report timeout" once, until a report comes
// again; nothing is published in between. Nothing is published before the
// node's clock is known; the loop waits in short wall-clock slices, so a stop
// request is served also while the clock stands still.
// Every command received on its private topic "vehicle_command" goes to the
// facade, whose vehicle model
// sends it on its own timers.
//
// Threading: one thread runs the node. onVehicleCmd, the record-command
// handler and the node-status timer run inside ros::spinOnce() between two
// passes, so the members need no lock; the facade guards its command and its
// reports against the vehicle model's own threads.
//
// Life cycle: onInit reads the parameters and builds the facade (not
// started), advertises, subscribes and starts the status timer; onRunning
// starts the facade and loops until the node is asked to stop, then reports
// STOPPED. There is no onExit: the facade is stopped and joined when the
// wrapper is destroyed, after the ROS handles are gone.
#pragma once

#include <ros/ros.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ad_vehicle_msgs/VehicleCmd.h>
#include <ad_vehicle_msgs/VehicleReport.h>

#include "devhub/sensor/can_sensor.h"
#include "ros_common/node_params.h"
#include "ros_common/node_status.h"
#include "ros_common/record_command.h"
#include "ros_common/cycle_gaps.h"
#include "ros_common/stale_rule.h"

namespace orvanta {
namespace ros_ad {

/// The rosconsole logger of every line of the canbus node.
constexpr const char* kCanbusLogger = "ros.ros_canbus";

/// Vehicle type of a vehicle_type parameter: "LINCOLNMKZ_AS" 0,
/// "LINCOLNMKZ_KVR" 2; false for any other text.
bool VehicleTypeFromName(const std::string& name, std::int32_t* type);
/// CAN client type of a can_client_type parameter: "SOCKETCAN" 4,
/// "DRIVEWORKS" 1, "KVASER" 3; false for any other text.
bool CanClientTypeFromName(const std::string& name, std::int32_t* type);

/// The canbus node's settings from its private parameters; their defaults
/// and ranges are those of CanbusNodeParamTable().
struct CanbusNodeParams {
  double message_timer = 0.0;  ///< s, period of the main loop
  bool enable_record = false;
  std::string record_path;
  bool replay = false;
  std::string vehicle_type;
  double yaw_rate_offset = 0.0;
  double roll_rate_offset = 0.0;
  std::string can_client_type;
  std::string can_client_baudrate;
  std::string can_client_params;
  /// The facade's settings made of the values above.
  sensor::CanbusProperty property;
};

/// The node's parameters: names, defaults, ranges and meanings.
const NodeParamTable<CanbusNodeParams>& CanbusNodeParamTable();
/// The parameters as --help and the README list them.
const std::vector<ParamDoc>& CanbusNodeParamDocs();

/// Reads the parameters of CanbusNodeParamTable() and makes the facade's
/// settings of them. An absent parameter takes its default (vehicle_type's,
/// "LINCOLNMKZ", is not accepted, so it must be set); a value of the wrong
/// type or out of range, or a record_path that is not an existing, writable
/// folder while enable_record is true, is an error naming the parameter.
/// Every error is logged (rosconsole; "unsupport vehicle_type" and
/// "unsupport can_client_type" lead theirs) and, with `errors`, handed back;
/// false when there was one (`*out` is then untouched).
bool ReadCanbusNodeParams(const ParamSource& source, CanbusNodeParams* out, std::vector<ParamError>* errors = nullptr);

/// The facade's command for one VehicleCmd message: stamp in ns from the
/// header's seconds and nanoseconds, the header's seq, the values and modes
/// as they are (uint8 fields widened without sign extension), the flags
/// non-zero = true; the frame id and `reserved` are not used.
StructVehicleCmd ToVehicleCmd(const ad_vehicle_msgs::VehicleCmd& msg);

/// The message of one decoded report: header seq 0, the given stamp, the
/// vehicle name as frame id; every group copied field by field (gear codes
/// narrowed to uint8); `beam.reserved_lamp` and `misc.reserved` all false.
ad_vehicle_msgs::VehicleReport ToVehicleReportMsg(const StructVehicleReport& report, const ros::Time& stamp);

/// How long (wall, while the clock moves) after the node's clock reached a
/// report's time the report may still be published: the nodes' shared stale
/// rule (ros_common/stale_rule.h).
constexpr std::uint64_t kMaxReportLatenessWallNs = kStaleAfterWallNs;
/// How long (wall) the bus is quiet before the report being decoded counts as
/// complete without a frame of the next stamp (the last report before the bus
/// went silent, or a replay's last). A frame of the next stamp completes a
/// report at once; a frame still waiting for the parser (a loaded machine
/// holding the parser up) keeps it open, and so, in a replay, do a frame
/// waiting in the replay channel and a replay clock that has not passed the
/// report's stamp (a replay paused or held back between two frames of one
/// cycle). The bound stays well inside kMaxReportLatenessWallNs so that a
/// report closed by it still goes out.
constexpr std::uint64_t kQuietBusWallNs = 400000000ull;

/// The reports the node did not publish, said at WARN at most once per
/// interval of wall time with their count, and nothing while there are none
/// (pure bookkeeping, one thread).
class UnpublishedReports {
 public:
  UnpublishedReports(std::uint64_t interval_ns, std::uint64_t wall_now_ns)
      : interval_ns_(interval_ns), since_ns_(wall_now_ns) {}
  /// A report that was stale (kMaxReportLatenessWallNs) when its turn came.
  void AddLate() { ++late_; }
  /// Reports that never reached the node, `pushed_out` of them lost while
  /// the facade's queue was full and `missing` more cycles of the recording
  /// (CycleGaps) lost before the node decoded them.
  void AddLost(std::uint64_t pushed_out, std::uint64_t missing) {
    pushed_out_ += pushed_out;
    missing_ += missing;
  }
  /// Frames that came after their report was complete: it was published
  /// without them (said in the same line, also when no report was lost).
  void AddLateFrames(std::uint64_t n) { late_frames_ += n; }
  /// The WARN line when one is due at `wall_now_ns` (or, with `now`, as soon
  /// as there is something to say), and the count starts again; else empty.
  std::string Take(std::uint64_t wall_now_ns, bool now = false);

 private:
  std::uint64_t interval_ns_;
  std::uint64_t since_ns_;
  std::uint64_t late_ = 0;
  std::uint64_t pushed_out_ = 0;
  std::uint64_t missing_ = 0;
  std::uint64_t late_frames_ = 0;
};

/// Interval of the WARN line of unpublished reports (wall).
constexpr std::uint64_t kUnpublishedIntervalNs = 5000000000ull;

/// What the canbus node's main loop publishes: each pass takes what the
/// facade completed, judges it by the nodes' stale rule (ClockHistory of the
/// node's clock, looked at once a pass), publishes what is current in order,
/// counts the rest and the cycles that never reached the node (in a replay,
/// CycleGaps), and tells a silent bus ("Vehicle report timeout") and its end.
/// Reports whose time the clock may have passed while the node was not
/// looking (ClockHistory::Undated) wait, in order and ahead of newer ones,
/// until their age is known: judged at once, a node that sees only the first
/// of the clock messages queued meanwhile would take them for fresh. One
/// thread (the node's).
class ReportPublisher {
 public:
  using Publish = std::function<void(const StructVehicleReport&)>;
  /// Reads the node's clock (ns); false while it is not known.
  using ReadClock = std::function<bool(std::uint64_t*)>;
  /// `timeout_ns`: the report timeout of the node's clock; `replay`: count
  /// the gaps of the recorded cycle, and let the replay clock hold a report
  /// open (CanSensor::TakeReports).
  ReportPublisher(sensor::CanSensor* sensor, std::uint64_t timeout_ns, bool replay, Publish publish,
                  ReadClock read_clock, std::uint64_t wall_now_ns);
  /// One pass; false (nothing taken) while the node's clock is not known.
  bool Pass();
  /// At the node's stop: everything the facade holds, the report being
  /// decoded too, judged at once (nothing while the clock is not known).
  void Flush();
  /// The WARN line of what was not published, when one is due (`now`: at
  /// once); empty when nothing is to be said.
  std::string TakeLossLine(std::uint64_t wall_ns, bool now = false) { return unpublished_.Take(wall_ns, now); }

 private:
  /// Takes what the facade completed (with `quiet` 0 everything, the
  /// report being decoded too) and publishes what is not stale; with `quiet`
  /// 0 the undated reports are judged too. Returns the clock it judged by;
  /// false when the clock is not known.
  bool PublishCompleted(std::uint64_t quiet_ns, std::uint64_t* now_ns);

  sensor::CanSensor* sensor_;
  std::uint64_t timeout_ns_;
  bool replay_;
  Publish publish_;
  ReadClock read_clock_;
  ClockHistory clock_history_{2 * kMaxReportLatenessWallNs};
  UnpublishedReports unpublished_;
  CycleGaps gaps_;
  std::vector<StructVehicleReport> reports_;  ///< taken this pass
  std::vector<StructVehicleReport> undated_;
  bool any_published_ = false;
  std::uint64_t newest_ns_ = 0;  ///< of the report published last
  bool silent_ = false;          ///< the report timeout was said
  /// Reports pushed out of the facade's full queue that no gap of the
  /// recorded cycle has shown yet (they make one): not counted twice.
  std::uint64_t pushed_unseen_ = 0;
};

class CanbusWrapper {
 public:
  CanbusWrapper();
  /// Releases the ROS handles first, then the facade (which stops and joins).
  ~CanbusWrapper();
  CanbusWrapper(const CanbusWrapper&) = delete;
  CanbusWrapper& operator=(const CanbusWrapper&) = delete;

  /// Reads the private parameters (ReadCanbusNodeParams) into `property`,
  /// `message_timer_` and `replay_`; false (logged) on any refused parameter.
  bool prepareCanbusProperty(sensor::CanbusProperty* property);

  bool onInit();
  bool onRunning();

  void onVehicleCmd(const ad_vehicle_msgs::VehicleCmd::ConstPtr& msg);
  /// Publishes one report with the current ROS time; always true.
  bool publishVehicleReport(const StructVehicleReport& report);
  /// Publishes one report with the given stamp; always true.
  bool publishVehicleReport(const StructVehicleReport& report, const ros::Time& stamp);

  void setNodeStatus(std::uint8_t status, bool send) { node_status_.setNodeStatus(status, send); }
  void sendNodeStatus(const ros::TimerEvent& event) { node_status_.sendNodeStatus(event); }
  void onRecordCommand(const std_msgs::Int8& msg) { recorder_.onRecordCommand(msg.data); }

  std::uint8_t node_status() const { return node_status_.status(); }
  bool is_recording() const { return recorder_.is_recording(); }
  double message_timer() const { return message_timer_; }
  /// Passes of the main loop per second: 1 / message_timer.
  double loop_rate_hz() const { return 1.0 / message_timer_; }
  bool replay() const { return replay_; }
  const std::string& record_file() const { return record_file_; }
  const std::shared_ptr<sensor::CanSensor>& can_sensor() const { return can_sensor_; }

 private:
  // Declared first so that it is released last.
  std::shared_ptr<sensor::CanSensor> can_sensor_;
  ros::NodeHandle nh_;
  ros::NodeHandle private_nh_;
  ros::Publisher vehicle_report_publisher_;
  ros::Subscriber vehicle_command_subscriber_;
  RecordSwitch recorder_;
  ros::Subscriber record_command_subscriber_;
  double message_timer_ = 0.01;
  bool replay_ = false;
  std::string record_file_;
  NodeStatusReporter node_status_;
};

}  // namespace ros_ad
}  // namespace orvanta
