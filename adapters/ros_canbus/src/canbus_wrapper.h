// The canbus node: drives the vehicle's by-wire CAN kit through the CAN
// facade. Once per main-loop pass it publishes the latest decoded vehicle
// state on its private topic "vehicle_report", as long as that state is not
// older than the report timeout by the node's clock (the replay clock under
// /use_sim_time): a silent bus is an error, not the last report repeated.
// The passes follow the node's clock, one every message_timer, each stamped
// with its own time: while a replay clock stands still no pass is due, and
// the reports keep the recorded rate at any replay rate. Nothing is
// published before the node's clock is known. The loop itself waits in short
// wall-clock slices, so a stop request is served also while the clock stands
// still.
// Every command received on its private topic "vehicle_command" goes to the
// facade, whose vehicle model
// sends it on its own timers.
//
// Threading: one thread runs the node. onVehicleCmd, the record-command
// handler and the node-status timer run inside ros::spinOnce() between two
// receive-publish steps, so the members need no lock; the facade guards its
// command and report against the vehicle model's own threads.
//
// Life cycle: onInit reads the parameters and builds the facade (not
// started), advertises, subscribes and starts the status timer; onRunning
// starts the facade and loops until the node is asked to stop, then reports
// STOPPED. There is no onExit: the facade is stopped and joined when the
// wrapper is destroyed, after the ROS handles are gone.
#pragma once

#include <ros/ros.h>

#include <cstdint>
#include <memory>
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

/// Whether a report stamped `report_ns` is too old to be published at
/// `now_ns` (both on the node's clock): older than `timeout_ns`. A report
/// stamped after `now_ns` (a clock that has not caught up yet) is fresh.
bool ReportIsStale(std::uint64_t report_ns, std::uint64_t now_ns, std::uint64_t timeout_ns);

/// The facade's command for one VehicleCmd message: stamp in ns from the
/// header's seconds and nanoseconds, the header's seq, the values and modes
/// as they are (uint8 fields widened without sign extension), the flags
/// non-zero = true; the frame id and `reserved` are not used.
StructVehicleCmd ToVehicleCmd(const ad_vehicle_msgs::VehicleCmd& msg);

/// The message of one decoded report: header seq 0, the given stamp, the
/// vehicle name as frame id; every group copied field by field (gear codes
/// narrowed to uint8); `beam.reserved_lamp` and `misc.reserved` all false.
ad_vehicle_msgs::VehicleReport ToVehicleReportMsg(const StructVehicleReport& report, const ros::Time& stamp);

/// The main loop's passes on the node's clock (pure arithmetic): one every
/// `period_ns`, each stamped with the time it was due. A pass that fell
/// behind is made up (one pass per call) as long as it is at most
/// `max_catch_up_ns` late; a clock that jumped further ahead, or went back (a
/// new replay), starts the schedule anew at its reading, so a jump never
/// turns into a burst of passes.
class PassSchedule {
 public:
  PassSchedule(std::uint64_t period_ns, std::uint64_t max_catch_up_ns)
      : period_ns_(period_ns), max_catch_up_ns_(max_catch_up_ns) {}
  /// Whether a pass is due at `now_ns`; if so, `*stamp_ns` is its time.
  bool Due(std::uint64_t now_ns, std::uint64_t* stamp_ns);
  /// Node-clock time until the next pass is due (0 when one is due).
  std::uint64_t Remaining(std::uint64_t now_ns) const;

 private:
  std::uint64_t period_ns_;
  std::uint64_t max_catch_up_ns_;
  std::uint64_t next_ns_ = 0;
  std::uint64_t last_ns_ = 0;
  bool anchored_ = false;
};

/// How late a pass may be and still be made up (node-clock ns).
constexpr std::uint64_t kMaxPassCatchUpNs = 1000000000ull;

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
