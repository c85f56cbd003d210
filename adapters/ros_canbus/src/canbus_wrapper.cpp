/*
 * Reads the node's parameters, then runs a loop that carries decoded vehicle reports from the CAN
 * facade to a ROS topic and vehicle commands the other way. onInit builds the facade, publisher
 * and subscribers; onRunning starts the facade and calls ReportPublisher::Pass between sleeps
 * until the node is told to stop. Each pass takes the completed reports, holds back those whose
 * time the node's clock cannot place yet, drops and counts those that are too late, and publishes
 * the rest. A last Flush sends out what is still held. UnpublishedReports collects the losses in
 * between and turns them into one log line per interval.
 */
#include "canbus_wrapper.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <utility>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "ros_common/node_main.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;

// The text argument may be a chain of << parts, because it is pasted into a stream expression.
#define CANBUS_LOG(level, text) ROS_LOG_STREAM(::ros::console::levels::level, kCanbusLogger, text)
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// Longest wall-clock wait of the main loop between two passes (looks at the
// node's clock, the facade's reports and the stop request).
constexpr double kPassSeconds = 0.01;

// The accepted names of vehicle_type and can_client_type and their codes.
using NameCodes = std::vector<std::pair<std::string, std::int32_t>>;
// The parameter check and the translation to a code both use this list, so a name added here is
// accepted and translated at once. It is built on first use, so the parameter table can rely on it
// whatever the order of static initialisation.
const NameCodes& VehicleTypes() {
  static const NameCodes types{{"LINCOLNMKZ_AS", sensor::kVehicleTypeLincolnMKZ},
                               {"LINCOLNMKZ_KVR", sensor::kVehicleTypeLincolnMKZKVR}};
  return types;
}
const NameCodes& CanClientTypes() {
  static const NameCodes types{
      {"SOCKETCAN", sensor::SOCKETCAN}, {"DRIVEWORKS", sensor::DRIVEWORKS}, {"KVASER", sensor::KVASER}};
  return types;
}
std::vector<std::string> NamesOf(const NameCodes& codes) {
  std::vector<std::string> names;
  for (const auto& c : codes) names.push_back(c.first);
  return names;
}
// The match is exact and case-sensitive. For an unknown name the code is left as it was, so the
// caller's initial value stays in place.
bool CodeOf(const NameCodes& codes, const std::string& name, std::int32_t* code) {
  for (const auto& c : codes) {
    if (c.first == name) {
      *code = c.second;
      return true;
    }
  }
  return false;
}

}  // namespace

bool VehicleTypeFromName(const std::string& name, std::int32_t* type) { return CodeOf(VehicleTypes(), name, type); }

bool CanClientTypeFromName(const std::string& name, std::int32_t* type) { return CodeOf(CanClientTypes(), name, type); }

// One table both reads the parameters and yields their documentation, so a default or range
// changed here changes in both.
const NodeParamTable<CanbusNodeParams>& CanbusNodeParamTable() {
  using P = CanbusNodeParams;
  static const NodeParamTable<P> table =
      NodeParamTable<P>()
          // The loop period; the facade's report time-out is 100 times it.
          .Optional(
              "message_timer", &P::message_timer, 0.01, Within(0.001, 1.0, "s"),
              "seconds per pass of the main loop (passes at most 0.01 s apart); the report time-out is 100 times it")
          .Optional("enable_record", &P::enable_record, true, AnyValue<bool>(),
                    "give the CAN frames a recorder, switched by /record_command (also while replaying)")
          .Optional("record_path", &P::record_path, std::string("/tmp"),
                    CheckedByTheNode<std::string>(kRecordFolderRange), "folder of the record file canbus.dump.rec")
          .Optional("replay", &P::replay, false, AnyValue<bool>(),
                    "read the replay channel \"canbus\" (shared memory) instead of the CAN bus")
          .Optional("vehicle_type", &P::vehicle_type, std::string("LINCOLNMKZ"), OneOf(NamesOf(VehicleTypes())),
                    "the by-wire kit; the default is not accepted, so it must be set")
          .Optional("yaw_rate_offset", &P::yaw_rate_offset, 0.0, AnyFinite(),
                    "rad/s subtracted from the decoded yaw rate")
          .Optional("roll_rate_offset", &P::roll_rate_offset, 0.0, AnyFinite(),
                    "rad/s subtracted from the decoded roll rate")
          .Optional("can_client_type", &P::can_client_type, std::string("SOCKETCAN"), OneOf(NamesOf(CanClientTypes())),
                    "the CAN client")
          .Optional("can_client_baudrate", &P::can_client_baudrate, std::string("500K"), AnyValue<std::string>(),
                    "CAN bit rate (not used by SocketCAN)")
          .Optional("can_client_params", &P::can_client_params, std::string("vcan0"), AnyValue<std::string>(),
                    "CAN client parameter: for SocketCAN the interface name");
  return table;
}

const std::vector<ParamDoc>& CanbusNodeParamDocs() {
  static const std::vector<ParamDoc> docs = CanbusNodeParamTable().Docs();
  return docs;
}

// Works on a local copy and hands it over only when no parameter was refused, so after a false
// return the caller's struct is as it was. The errors are gathered and logged together, so one
// failed start shows them all.
bool ReadCanbusNodeParams(const ParamSource& source, CanbusNodeParams* out, std::vector<ParamError>* errors) {
  CanbusNodeParams params;
  ParamReader reader(source);
  CanbusNodeParamTable().Read(reader, &params);
  // This check needs two parameters, the folder and whether recording is enabled, so it can run
  // only after the table has filled both.
  CheckRecordFolder(reader, "record_path", params.record_path, params.enable_record);

  sensor::CanbusProperty& property = params.property;
  property.message_timer = params.message_timer;
  property.enable_record = params.enable_record;
  property.record_path = params.record_path;
  property.vehicle.yaw_rate_offset = params.yaw_rate_offset;
  property.vehicle.roll_rate_offset = params.roll_rate_offset;
  // The result can be ignored: a name missing from the list was already refused by the table's
  // OneOf check, and the error held by the reader makes the function return false below.
  VehicleTypeFromName(params.vehicle_type, &property.vehicle.vehicle_type);
  sensor::CanClientProperty& can = property.vehicle.can_client_property;
  // Goes through an integer because the lookup fills an int32, and the cast to the enum follows.
  // The initial 0 remains only for an unknown name, which is not handed out.
  std::int32_t client = 0;
  CanClientTypeFromName(params.can_client_type, &client);
  can.type = static_cast<sensor::CanClientType>(client);
  can.device.clear();
  can.baudrate = params.can_client_baudrate;
  can.params = params.can_client_params;

  for (const ParamError& e : reader.errors()) {
    // Only a value outside the accepted names gets the extra prefix. Another kind of error on the
    // same two parameters is logged with its plain text.
    const bool unsupported =
        e.kind == ParamError::Kind::kOutOfRange && (e.name == "vehicle_type" || e.name == "can_client_type");
    CANBUS_LOG(Error, (unsupported ? "unsupport " + e.name + ": " : std::string()) << e.text);
  }
  // Copied before the early return, so the caller gets the list on failure as well.
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = params;
  return true;
}

// Returns an empty string until the interval has passed, unless now forces it. Once due, the
// counters and the start of the interval are reset even if there was nothing to tell, so a later
// line covers its own interval and not the quiet time before it.
std::string UnpublishedReports::Take(std::uint64_t wall_now_ns, bool now) {
  // The times are unsigned, so a wall time at or before the start counts as 0 elapsed instead of
  // wrapping to a huge value.
  const std::uint64_t elapsed = wall_now_ns > since_ns_ ? wall_now_ns - since_ns_ : 0;
  if (!now && elapsed < interval_ns_) return std::string();
  // Late frames are kept out of the total because their reports did go out, only without them.
  // They can still cause a line by themselves, which then begins with 0 reports.
  const std::uint64_t total = late_ + pushed_out_ + missing_;
  std::ostringstream text;
  if (total > 0 || late_frames_ > 0) {
    text << std::fixed << std::setprecision(1) << "canbus: " << total << " reports not published in the last "
         << static_cast<double>(elapsed) * 1e-9 << " s (" << late_ << " more than "
         << static_cast<double>(kMaxReportLatenessWallNs) * 1e-9
         << " s (wall) after the node's clock reached their time, " << pushed_out_
         << " lost while the facade's queue of " << sensor::kVehicleReportQueueCapacity << " reports was full, "
         << missing_ << " missing from the recorded CAN cycle: lost before the node decoded them)";
    if (late_frames_ > 0) {
      text << "; " << late_frames_ << " frames came after their report was published without them (the next "
           << "report carries them)";
    }
  }
  since_ns_ = wall_now_ns;
  late_ = 0;
  pushed_out_ = 0;
  missing_ = 0;
  late_frames_ = 0;
  return text.str();
}

// The sensor is passed as a plain pointer and has to outlive the publisher. The given wall time
// starts the first loss interval, and the report timeout also sets up the gap tracking.
ReportPublisher::ReportPublisher(sensor::CanSensor* sensor, std::uint64_t timeout_ns, bool replay, Publish publish,
                                 ReadClock read_clock, std::uint64_t wall_now_ns)
    : sensor_(sensor),
      timeout_ns_(timeout_ns),
      replay_(replay),
      publish_(std::move(publish)),
      read_clock_(std::move(read_clock)),
      unpublished_(kUnpublishedIntervalNs, wall_now_ns),
      gaps_(timeout_ns) {}

// Returns false only while the node's clock cannot be read. The timeout is logged once per
// silence: with a limit of 1 s and the newest report at 10.0 s, a clock of 11.0 s is still quiet,
// 11.001 s logs the error, and silent_ then blocks repeats. Nothing is logged before a first
// report was published.
bool ReportPublisher::Pass() {
  std::uint64_t now_ns = 0;
  if (!PublishCompleted(kQuietBusWallNs, &now_ns)) return false;
  if (any_published_ && !silent_ && now_ns > newest_ns_ && now_ns - newest_ns_ > timeout_ns_) {
    silent_ = true;
    CANBUS_LOG(Error, "Vehicle report timeout: no report for "
                          << static_cast<double>(now_ns - newest_ns_) * 1e-6 << " ms of the node's clock (more than "
                          << static_cast<double>(timeout_ns_) * 1e-6 << " ms); nothing is published until a new one");
  }
  return true;
}

// A quiet time of 0 asks the facade for its reports without waiting for the bus to fall silent,
// and also switches off the holding back of undated ones. It is meant for the end of the loop, as
// no later pass would pick them up. Without a readable clock it does nothing.
void ReportPublisher::Flush() {
  std::uint64_t now_ns = 0;
  PublishCompleted(0, &now_ns);
}

bool ReportPublisher::PublishCompleted(std::uint64_t quiet_ns, std::uint64_t* now_ns) {
  std::uint64_t clock_ns = 0;
  // Leaves before anything is taken, so the reports stay in the facade until the clock is known.
  if (!read_clock_(&clock_ns)) return false;
  // The reports held back by the pass before become the start of this pass's list, ahead of newer
  // ones. Swapping and clearing reuses the storage of both containers.
  reports_.swap(undated_);
  undated_.clear();
  std::uint64_t pushed_out = 0;
  std::uint64_t late_frames = 0;
  sensor_->TakeReports(quiet_ns, &reports_, &pushed_out, &late_frames, replay_ ? clock_ns : 0);
  unpublished_.AddLost(pushed_out, 0);
  unpublished_.AddLateFrames(late_frames);
  // Remembers how many reports the full queue lost. In a replay the same reports show up again as
  // a gap in the time stamps, and this count keeps them from being counted twice.
  pushed_unseen_ += pushed_out;
  // What was taken is judged by a look after the take, the clock first and
  // then the wall time: a node stalled in between (a stop signal, a starved
  // machine) must not date what it took by a look from before the stall.
  read_clock_(&clock_ns);
  const std::uint64_t wall_ns = MonotonicNowNs();
  clock_history_.Look(clock_ns, wall_ns);
  *now_ns = clock_ns;
  for (const StructVehicleReport& report : reports_) {
    // Once one report is held back, those behind it are held too, even if they could be dated, so
    // that the order is kept. With reports 1, 2 and 3 and only 2 undated, 1 is judged now while 2
    // and 3 wait for the next pass.
    if (quiet_ns != 0 && (!undated_.empty() || clock_history_.Undated(report.timestamp, wall_ns))) {
      undated_.push_back(report);
      continue;
    }
    // Lateness is measured in wall time during which the clock was moving, so a paused clock does
    // not by itself make a report stale.
    const bool stale = clock_history_.MovingSince(report.timestamp, wall_ns) > kMaxReportLatenessWallNs;
    if (replay_) {
      // Stale reports are passed to the gap tracker too, since this comes before they are dropped.
      // Otherwise a report already counted as late could be counted again as missing.
      const std::uint64_t missing = gaps_.Next(report.timestamp, stale);
      // Only the part of the gap that the full queue does not explain counts as missing. With a
      // gap of 5 and 3 pushed out before, 3 are taken off pushed_unseen_ and 2 are added as
      // missing.
      const std::uint64_t seen = std::min(missing, pushed_unseen_);
      pushed_unseen_ -= seen;
      unpublished_.AddLost(0, missing - seen);
    }
    // A stale report leaves newest_ns_ and silent_ alone, so a stream of nothing but late reports
    // still runs into the timeout.
    if (stale) {
      unpublished_.AddLate();
      continue;
    }
    publish_(report);
    // Fresh again (after a timeout) once one within the timeout of the
    // node's clock goes out: the older ones a node catching up publishes
    // keep the timeout said, instead of a pair of lines at every pass.
    if (silent_ && (report.timestamp >= clock_ns || clock_ns - report.timestamp <= timeout_ns_)) {
      CANBUS_LOG(Info, "Vehicle reports are fresh again");
      silent_ = false;
    }
    any_published_ = true;
    // Pass measures the silence from this time, which is the report's own stamp and not the moment
    // it was published.
    newest_ns_ = report.timestamp;
  }
  return true;
}

// Copies the message into the facade's command. The message's integer switches become booleans,
// with anything but 0 meaning on.
StructVehicleCmd ToVehicleCmd(const ad_vehicle_msgs::VehicleCmd& msg) {
  StructVehicleCmd cmd;
  // Seconds and nanoseconds are joined into one 64-bit count: 12 s and 5 ns give 12000000005.
  cmd.timestamp = static_cast<std::uint64_t>(msg.header.stamp.sec) * kNsPerSecond + msg.header.stamp.nsec;
  cmd.seq = msg.header.seq;
  cmd.mode.enable = msg.enable != 0;
  cmd.throttle.command = msg.throttle_value;
  cmd.throttle.type = msg.throttle_mode;
  cmd.brake.command = msg.brake_value;
  cmd.brake.type = msg.brake_mode;
  // The message has no field of its own for this flag, so spare_1 carries it, just as spare_2
  // carries the stop lamp below. A sender has to fill the spare fields accordingly.
  cmd.brake.flag = msg.spare_1;
  cmd.steering.angle = msg.steering_value;
  cmd.steering.type = msg.steering_mode;
  cmd.steering.velocity = msg.steering_speed;
  cmd.gear.command = msg.gear;
  cmd.beam.stop_lamp = msg.spare_2 != 0;
  cmd.beam.turn_left_lamp = msg.turn_left != 0;
  cmd.beam.turn_right_lamp = msg.turn_right != 0;
  return cmd;
}

// Copies the report field by field without converting units. The header's stamp comes from the
// caller, and the report's own timestamp is not looked at here.
ad_vehicle_msgs::VehicleReport ToVehicleReportMsg(const StructVehicleReport& r, const ros::Time& stamp) {
  ad_vehicle_msgs::VehicleReport m;
  m.header.seq = 0;
  m.header.stamp = stamp;
  m.header.frame_id = r.name;

  m.mode.enable = r.mode.enable;
  m.mode.throttle_enable = r.mode.throttle_enable;
  m.mode.brake_enable = r.mode.brake_enable;
  m.mode.steering_enable = r.mode.steering_enable;
  m.mode.gear_enable = r.mode.gear_enable;

  m.throttle.pedal_input = r.throttle.pedal_input;
  m.throttle.pedal_command = r.throttle.pedal_command;
  m.throttle.pedal_actual = r.throttle.pedal_actual;
  m.throttle.percent_command = r.throttle.percent_command;
  m.throttle.percent_actual = r.throttle.percent_actual;
  m.throttle.engine_rpm = r.throttle.engine_rpm;
  m.throttle.bus_fault = r.throttle.bus_fault;

  m.brake.pedal_input = r.brake.pedal_input;
  m.brake.pedal_command = r.brake.pedal_command;
  m.brake.pedal_actual = r.brake.pedal_actual;
  m.brake.percent_command = r.brake.percent_command;
  m.brake.percent_actual = r.brake.percent_actual;
  m.brake.torque_input = r.brake.torque_input;
  m.brake.torque_command = r.brake.torque_command;
  m.brake.torque_actual = r.brake.torque_actual;
  m.brake.decel_command = r.brake.decel_command;
  m.brake.decel_actual = r.brake.decel_actual;
  m.brake.sensor_brake_torque = r.brake.sensor_brake_torque;
  m.brake.sensor_wheel_torque = r.brake.sensor_wheel_torque;
  m.brake.parking_brake_actual = r.brake.parking_brake_actual;
  m.brake.bus_fault = r.brake.bus_fault;

  m.steering.angle_command = r.steering.angle_command;
  m.steering.angle_actual = r.steering.angle_actual;
  m.steering.torque_command = r.steering.torque_command;
  m.steering.torque_actual = r.steering.torque_actual;
  m.steering.bus_fault = r.steering.bus_fault;

  // The message holds the gear as one byte, so the codes have to fit into 0 to 255.
  m.gear.command = static_cast<std::uint8_t>(r.gear.command);
  m.gear.actual = static_cast<std::uint8_t>(r.gear.actual);
  m.gear.bus_fault = r.gear.bus_fault;

  const auto& c = r.chassis;
  m.chassis.vehicle_mps = c.vehicle_mps;
  m.chassis.wheel_speed_fl = c.wheel_speed_fl;
  m.chassis.wheel_speed_fr = c.wheel_speed_fr;
  m.chassis.wheel_speed_rl = c.wheel_speed_rl;
  m.chassis.wheel_speed_rr = c.wheel_speed_rr;
  m.chassis.wheel_pulse_fl = c.wheel_pulse_fl;
  m.chassis.wheel_pulse_fr = c.wheel_pulse_fr;
  m.chassis.wheel_pulse_rl = c.wheel_pulse_rl;
  m.chassis.wheel_pulse_rr = c.wheel_pulse_rr;
  m.chassis.tire_pressure_fl = c.tire_pressure_fl;
  m.chassis.tire_pressure_fr = c.tire_pressure_fr;
  m.chassis.tire_pressure_rl = c.tire_pressure_rl;
  m.chassis.tire_pressure_rr = c.tire_pressure_rr;
  m.chassis.suspension_fl = c.suspension_fl;
  m.chassis.suspension_fr = c.suspension_fr;
  m.chassis.suspension_rl = c.suspension_rl;
  m.chassis.suspension_rr = c.suspension_rr;
  m.chassis.fuel_level = c.fuel_level;

  m.beam.stop_lamp = r.beam.stop_lamp;
  m.beam.turn_left_lamp = r.beam.turn_left_lamp;
  m.beam.turn_right_lamp = r.beam.turn_right_lamp;
  // The kit reports nothing for the reserved entries.
  m.beam.reserved_lamp.fill(0);

  m.imu.accel_x = r.imu.accel_x;
  m.imu.accel_y = r.imu.accel_y;
  m.imu.accel_z = r.imu.accel_z;
  m.imu.gyro_x = r.imu.gyro_x;
  m.imu.gyro_y = r.imu.gyro_y;
  m.imu.gyro_z = r.imu.gyro_z;

  m.navi.latitude = r.navi.latitude;
  m.navi.longitude = r.navi.longitude;
  m.navi.altitude = r.navi.altitude;
  m.navi.NMEA_GGA = r.navi.NMEA_GGA;

  // The bound is the length of the message's array, so the report's array must have at least as
  // many entries.
  for (std::size_t i = 0; i < m.sonar.array.size(); ++i) m.sonar.array[i] = r.sonar.array[i];

  const auto& x = r.misc;
  m.misc.door_fl = x.door_fl;
  m.misc.door_fr = x.door_fr;
  m.misc.door_rl = x.door_rl;
  m.misc.door_rr = x.door_rr;
  m.misc.door_hood = x.door_hood;
  m.misc.door_trunk = x.door_trunk;
  m.misc.btn_acc_onoff = x.btn_acc_onoff;
  m.misc.btn_acc_cancel = x.btn_acc_cancel;
  m.misc.btn_acc_resume = x.btn_acc_resume;
  m.misc.btn_acc_set = x.btn_acc_set;
  m.misc.btn_acc_dis_pls = x.btn_acc_dis_pls;
  m.misc.btn_acc_dis_mns = x.btn_acc_dis_mns;
  m.misc.reserved.fill(0);
  return m;
}

// node_status_ is built from nh_, so the node handle has to be constructed before it. The two
// callbacks send the recorder's texts to this node's logger.
CanbusWrapper::CanbusWrapper()
    : nh_(""),
      private_nh_("~"),
      recorder_("Canbus", RecordResultPolicy::kTestResults,
                {[](const std::string& text) { CANBUS_LOG(Info, text); },
                 [](const std::string& text) { CANBUS_LOG(Error, text); }}),
      node_status_(nh_, "canbus") {}

CanbusWrapper::~CanbusWrapper() {
  // The ROS side goes first, so that no callback reaches a facade that is
  // being stopped; the facade's own destructor then stops and joins it.
  node_status_.stopTimer();
  // The recorder was given a plain pointer to the facade in onInit, so its command subscription
  // has to end before can_sensor_ is reset.
  record_command_subscriber_.shutdown();
  vehicle_command_subscriber_.shutdown();
  vehicle_report_publisher_.shutdown();
  can_sensor_.reset();
}

// On false the property and the members keep their values, and the reasons have already been
// logged by the reader.
bool CanbusWrapper::prepareCanbusProperty(sensor::CanbusProperty* property) {
  CanbusNodeParams params;
  if (!ReadCanbusNodeParams(RosParamSource(private_nh_), &params)) return false;
  *property = params.property;
  message_timer_ = params.property.message_timer;
  replay_ = params.replay;
  return true;
}

// Only builds the parts; the facade is started in onRunning. It is created before the
// subscriptions because their callbacks use it.
bool CanbusWrapper::onInit() {
  setNodeStatus(State::STARTING, true);
  sensor::CanbusProperty property;
  if (!prepareCanbusProperty(&property)) return false;

  record_file_ = SensorRecordFile(property.record_path, "canbus");
  const sensor::DumperConfig dumper_config{property.enable_record, record_file_};
  can_sensor_ = std::make_shared<sensor::CanSensor>(property, dumper_config, replay_, replay_);

  // A pass publishes every report completed since the pass before, many at
  // a fast replay: the outgoing queue holds as many as the facade does.
  vehicle_report_publisher_ = private_nh_.advertise<ad_vehicle_msgs::VehicleReport>(
      "vehicle_report", static_cast<std::uint32_t>(sensor::kVehicleReportQueueCapacity));
  vehicle_command_subscriber_ =
      private_nh_.subscribe("vehicle_command", 10, &CanbusWrapper::onVehicleCmd, this);
  node_status_.startTimer();
  // The recorder gets a plain pointer, while can_sensor_ keeps the ownership. Switching recording
  // off comes before the subscription, so a record command cannot be handled ahead of it.
  recorder_.AddFacade(can_sensor_.get());
  if (!property.enable_record) recorder_.SetRecordingOff();
  record_command_subscriber_ = recorder_.Subscribe(private_nh_);
  return true;
}

// Blocks until the node is asked to stop. False means that the facade is absent or did not start,
// and in that case the state never becomes RUNNING.
bool CanbusWrapper::onRunning() {
  if (!can_sensor_ || can_sensor_->Start() != AD_STATUS_SUCCESS) {
    CANBUS_LOG(Error, "can sensor start failed!");
    return false;
  }
  setNodeStatus(State::RUNNING, false);
  // One pass per message_timer of wall time, at most kPassSeconds apart: a
  // complete report waits at most that long, also at a fast replay.
  const double pass_seconds = std::min(message_timer_, kPassSeconds);
  // Lives only as long as this call, which keeps it within the lifetime of the facade it points
  // to. Both callbacks run on the loop's thread, inside Pass and Flush.
  ReportPublisher publisher(
      can_sensor_.get(), can_sensor_->ReportTimeoutNs(), replay_,
      [this](const StructVehicleReport& report) {
        // The message carries the time of the report and not that of publishing, so waiting in the
        // queue or in a pass does not shift it.
        ros::Time stamp;
        stamp.fromNSec(report.timestamp);
        publishVehicleReport(report, stamp);
      },
      [](std::uint64_t* now_ns) {
        // Under /use_sim_time the clock is unknown (reads 0) until the first
        // clock message: no report is judged or published before it (the
        // facade keeps them meanwhile).
        ros::Time now;
        if (!NodeClockNow(&now)) return false;
        *now_ns = now.toNSec();
        return true;
      },
      MonotonicNowNs());
  // Keeps the waiting message to one line, as Pass may fail on many passes in a row before the
  // clock starts.
  bool clock_told = false;
  while (NodeShouldRun()) {
    // Runs the callbacks that are waiting, onVehicleCmd among them, so a command can wait for up
    // to one pass before it reaches the facade.
    ros::spinOnce();
    const std::string losses = publisher.TakeLossLine(MonotonicNowNs());
    if (!losses.empty()) CANBUS_LOG(Warn, losses);
    if (!publisher.Pass() && !clock_told) {
      CANBUS_LOG(Info, "waiting for the node's clock (/clock) before publishing");
      clock_told = true;
    }
    // Sleeps in wall time, so the loop goes on serving callbacks while a simulated clock stands
    // still. A message_timer of 0.05 s is cut to 0.01 s here, and one of 0.001 s is used as it is.
    ros::WallDuration(pass_seconds).sleep();
  }
  // What the bus sent last goes out too.
  publisher.Flush();
  // Forced, because the loop ends here and losses counted since the last line, including those
  // found by the flush, would otherwise go untold.
  const std::string losses = publisher.TakeLossLine(MonotonicNowNs(), /*now=*/true);
  if (!losses.empty()) CANBUS_LOG(Warn, losses);
  node_status_.stopTimer();
  setNodeStatus(State::STOPPED, true);
  return true;
}

// A command without a message or without a facade is dropped silently.
void CanbusWrapper::onVehicleCmd(const ad_vehicle_msgs::VehicleCmd::ConstPtr& msg) {
  if (!msg || !can_sensor_) return;
  can_sensor_->Update(ToVehicleCmd(*msg));
}

// Stamps the report with the node's current time, whereas the main loop uses the overload below
// with the report's own time.
bool CanbusWrapper::publishVehicleReport(const StructVehicleReport& report) {
  return publishVehicleReport(report, ros::Time::now());
}

bool CanbusWrapper::publishVehicleReport(const StructVehicleReport& report, const ros::Time& stamp) {
  // The publisher tests false until it is advertised and after its shutdown, and the report is
  // then skipped. The result is true in either case, so it does not tell whether something was
  // sent.
  if (vehicle_report_publisher_) vehicle_report_publisher_.publish(ToVehicleReportMsg(report, stamp));
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
