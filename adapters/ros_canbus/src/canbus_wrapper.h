// The canbus node: drives the vehicle's by-wire CAN kit through the CAN
// facade. Once per main-loop pass it publishes the latest decoded vehicle
// state on its private topic "vehicle_report", as long as that state is not
// older than the report timeout by the node's clock (the replay clock under
// /use_sim_time): a silent bus is an error, not the last report repeated.
// The passes follow the node's clock, one every message_timer, each stamped
// with its own time: while a replay clock stands still no pass is due, and
// the reports keep the recorded rate at any replay rate. A pass never carries
// a report of a later time than its own (a pass on time one up to a period
// ahead of the clock): after the clock went back (a replay played again) the
// last report of the pass before is not current, and a pass made up late
// carries only the report that was already the latest at its time. What the node cannot
// publish (passes whose only report is newer, passes left out after it fell
// more than a second of wall time behind) it counts and says at WARN, at most
// once per 5 s, "canbus: N reports not published in the last 5.0 s (...)".
// Nothing is published before the node's clock is known. The loop itself
// waits in short wall-clock slices, so a stop request is served also while
// the clock stands still.
// Every command received on its private topic "vehicle_command" goes to the
// facade, whose vehicle model
// sends it on its own timers.
//
// Threading: one thread runs the node. onVehicleCmd, the record-command
// handler and the node-status timer run inside ros::spinOnce() between two
// receive-publish steps, so the members need no lock; the facade guards its
// command and report against the vehicle model's own threads. Under
// /use_sim_time a spinner thread of onRunning's own notes when each /clock
// message arrives (ClockArrivals, locked), so that lateness is judged in wall
// time even while the main thread is busy.
//
// Life cycle: onInit reads the parameters and builds the facade (not
// started), advertises, subscribes and starts the status timer; onRunning
// starts the facade and loops until the node is asked to stop, then reports
// STOPPED. There is no onExit: the facade is stopped and joined when the
// wrapper is destroyed, after the ROS handles are gone.
#pragma once

#include <ros/ros.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ad_vehicle_msgs/VehicleCmd.h>
#include <ad_vehicle_msgs/VehicleReport.h>

#include "devhub/sensor/can_sensor.h"
#include "ros_common/node_params.h"
#include "ros_common/node_status.h"
#include "ros_common/record_command.h"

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

/// How a report stamped `report_ns` stands to a pass stamped `pass_ns` (both
/// on the node's clock).
enum class ReportFit {
  kCurrent,  ///< the pass may carry it
  kStale,    ///< older than the report timeout: the bus fell silent
  kNewer,    ///< stamped after `latest_ns`: data of a later time than the pass
             ///< may carry (or of the pass before a clock that went back)
};
/// A report older than `timeout_ns` at the pass is stale; one stamped after
/// `latest_ns` is not the pass's. A pass on time takes a report up to one
/// period ahead of the node's clock (the replay clock reaches the node after
/// the data it stamps); a pass made up late none newer than its own stamp.
ReportFit FitOfReport(std::uint64_t report_ns, std::uint64_t pass_ns, std::uint64_t latest_ns,
                      std::uint64_t timeout_ns);

/// The facade's command for one VehicleCmd message: stamp in ns from the
/// header's seconds and nanoseconds, the header's seq, the values and modes
/// as they are (uint8 fields widened without sign extension), the flags
/// non-zero = true; the frame id and `reserved` are not used.
StructVehicleCmd ToVehicleCmd(const ad_vehicle_msgs::VehicleCmd& msg);

/// The message of one decoded report: header seq 0, the given stamp, the
/// vehicle name as frame id; every group copied field by field (gear codes
/// narrowed to uint8); `beam.reserved_lamp` and `misc.reserved` all false.
ad_vehicle_msgs::VehicleReport ToVehicleReportMsg(const StructVehicleReport& report, const ros::Time& stamp);

/// The replay clock as the node received it: each reading of /clock with
/// the wall time it arrived, kept for `keep_wall_ns` of wall time (the latest
/// always). A single step forward of more than `max_step_ns` is a jump (the
/// replay went over a gap of its recording), not lateness of the node. A
/// reading before the latest one (a replay started again) begins a new
/// history. Thread-safe: a subscription's thread adds, the main loop asks.
class ClockArrivals {
 public:
  ClockArrivals(std::uint64_t max_step_ns, std::uint64_t keep_wall_ns)
      : max_step_ns_(max_step_ns), keep_wall_ns_(keep_wall_ns) {}
  /// A reading `clock_ns` arrived at wall time `wall_ns`.
  void Add(std::uint64_t clock_ns, std::uint64_t wall_ns);
  /// The latest reading; false while there is none.
  bool Latest(std::uint64_t* clock_ns) const;
  /// Wall time at which the clock first read `t_ns` or later (the oldest
  /// reading kept when that one is gone); `wall_now_ns` when it has not yet.
  std::uint64_t ArrivalOf(std::uint64_t t_ns, std::uint64_t wall_now_ns) const;
  /// Whether `t_ns` lies inside a jump; then `*to_ns` is where it landed.
  bool InsideJump(std::uint64_t t_ns, std::uint64_t* to_ns) const;

 private:
  struct Reading {
    std::uint64_t clock_ns;
    std::uint64_t wall_ns;
  };
  struct Jump {
    std::uint64_t from_ns;
    std::uint64_t to_ns;
  };
  static constexpr std::size_t kJumpsKept = 16;
  const std::uint64_t max_step_ns_;
  const std::uint64_t keep_wall_ns_;
  mutable std::mutex mutex_;
  std::deque<Reading> readings_;  // ascending clock
  std::deque<Jump> jumps_;
};

/// The main loop's passes on the node's clock (pure arithmetic): one every
/// `period_ns`, each stamped with the time it was due. Passes that fell
/// behind are made up, one per call, as long as the oldest of them became due
/// (reached the node) at most `max_late_wall_ns` of WALL time ago: at a fast
/// replay a short hiccup of the node spans many passes of its clock. Beyond
/// that the schedule starts anew at the clock's reading and the passes left
/// out are handed back as skipped. Passes inside a jump of the clock are not
/// passes at all: the schedule lands with the clock, so a jump never turns
/// into a burst. A clock that went back (a new replay) starts it anew too.
class PassSchedule {
 public:
  struct Pass {
    std::uint64_t stamp_ns = 0;
    bool made_up = false;       ///< a later pass is due as well: this one is late
    std::uint64_t skipped = 0;  ///< passes left out before this one
  };
  PassSchedule(std::uint64_t period_ns, std::uint64_t max_late_wall_ns)
      : period_ns_(period_ns), max_late_wall_ns_(max_late_wall_ns) {}
  /// Whether a pass is due at node time `now_ns` and wall time `wall_now_ns`.
  /// `arrivals` tells when the node's clock reached a time; without it the
  /// node runs on the wall clock, whose times arrive as they are.
  bool Due(std::uint64_t now_ns, std::uint64_t wall_now_ns, const ClockArrivals* arrivals, Pass* pass);
  /// Node-clock time until the next pass is due (0 when one is due).
  std::uint64_t Remaining(std::uint64_t now_ns) const;

 private:
  void Anchor(std::uint64_t now_ns);
  std::uint64_t period_ns_;
  std::uint64_t max_late_wall_ns_;
  std::uint64_t next_ns_ = 0;
  std::uint64_t last_ns_ = 0;
  bool anchored_ = false;
};

/// How long (wall) a pass may wait and still be made up.
constexpr std::uint64_t kMaxPassLatenessWallNs = 1000000000ull;
/// A single step of the replay clock larger than this is a jump: beyond what
/// a replay at the fastest rate (100) moves between two clock messages, with
/// room for a hiccup of the bridge.
constexpr std::uint64_t kClockJumpNs = 5000000000ull;

/// The reports the node could not publish, said at WARN at most once per
/// interval of wall time with their count (pure bookkeeping, one thread).
class UnpublishedReports {
 public:
  UnpublishedReports(std::uint64_t interval_ns, std::uint64_t wall_now_ns)
      : interval_ns_(interval_ns), since_ns_(wall_now_ns) {}
  /// A pass whose only report was newer than it may carry.
  void AddNewer() { ++newer_; }
  /// Passes left out after the node fell behind its clock.
  void AddSkipped(std::uint64_t n) { skipped_ += n; }
  /// The WARN line when one is due at `wall_now_ns` (or, with `now`, as soon
  /// as there is something to say), and the count starts again; else empty.
  std::string Take(std::uint64_t wall_now_ns, bool now = false);

 private:
  std::uint64_t interval_ns_;
  std::uint64_t since_ns_;
  std::uint64_t newer_ = 0;
  std::uint64_t skipped_ = 0;
};

/// Interval of the WARN line of unpublished reports (wall).
constexpr std::uint64_t kUnpublishedIntervalNs = 5000000000ull;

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
