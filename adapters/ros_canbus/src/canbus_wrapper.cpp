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

#define CANBUS_LOG(level, text) ROS_LOG_STREAM(::ros::console::levels::level, kCanbusLogger, text)
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// Longest wall-clock wait of the main loop between two passes (looks at the
// node's clock, the facade's reports and the stop request).
constexpr double kPassSeconds = 0.01;

// The accepted names of vehicle_type and can_client_type and their codes.
using NameCodes = std::vector<std::pair<std::string, std::int32_t>>;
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

bool ReadCanbusNodeParams(const ParamSource& source, CanbusNodeParams* out, std::vector<ParamError>* errors) {
  CanbusNodeParams params;
  ParamReader reader(source);
  CanbusNodeParamTable().Read(reader, &params);
  CheckRecordFolder(reader, "record_path", params.record_path, params.enable_record);

  sensor::CanbusProperty& property = params.property;
  property.message_timer = params.message_timer;
  property.enable_record = params.enable_record;
  property.record_path = params.record_path;
  property.vehicle.yaw_rate_offset = params.yaw_rate_offset;
  property.vehicle.roll_rate_offset = params.roll_rate_offset;
  VehicleTypeFromName(params.vehicle_type, &property.vehicle.vehicle_type);
  sensor::CanClientProperty& can = property.vehicle.can_client_property;
  std::int32_t client = 0;
  CanClientTypeFromName(params.can_client_type, &client);
  can.type = static_cast<sensor::CanClientType>(client);
  can.device.clear();
  can.baudrate = params.can_client_baudrate;
  can.params = params.can_client_params;

  for (const ParamError& e : reader.errors()) {
    const bool unsupported =
        e.kind == ParamError::Kind::kOutOfRange && (e.name == "vehicle_type" || e.name == "can_client_type");
    CANBUS_LOG(Error, (unsupported ? "unsupport " + e.name + ": " : std::string()) << e.text);
  }
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = params;
  return true;
}

void ClockHistory::Look(std::uint64_t clock_ns, std::uint64_t wall_ns) {
  if (!readings_.empty() && clock_ns < readings_.back().clock_ns) {
    readings_.clear();
    stalls_.clear();
  }
  // The node did not look for a while: its clock may have run on unseen, at
  // the pace it had unless it stood still before. A gap that begins while the
  // pace across the one before is still being measured continues it (a node
  // starved again just after it went on sees only the first of the clock
  // messages queued meanwhile). A gap over which the clock did not move dates
  // nothing and makes room for the next one.
  if (!readings_.empty() && wall_ns > last_look_ns_ && wall_ns - last_look_ns_ > kClockPaceWindowNs) {
    const Reading& last = readings_.back();
    const bool standing = last_look_ns_ - last.wall_ns > kClockPaceWindowNs;
    if (!stalls_.empty() && last_look_ns_ - stalls_.back().to_wall_ns <= kClockPaceWindowNs) {
      stalls_.back().to_wall_ns = wall_ns;
    } else {
      if (!stalls_.empty() && stalls_.back().pace <= 0.0) stalls_.pop_back();
      stalls_.push_back(Stall{last.clock_ns, last_look_ns_, wall_ns, standing ? 0.0 : last.pace});
    }
  }
  // How far the clock got by the looks just after the gap tells how fast it
  // ran meanwhile, whatever its pace before: a replay that the node itself
  // held back before the gap (a handshake channel it was slow to empty) runs
  // on at its own rate while the node is stopped. The first looks may still
  // see the clock messages that queued up during the gap, so the fastest
  // pace over them counts.
  if (!stalls_.empty()) {
    Stall& stall = stalls_.back();
    if (wall_ns >= stall.to_wall_ns && wall_ns - stall.to_wall_ns <= kClockPaceWindowNs && clock_ns > stall.clock_ns) {
      const double across = static_cast<double>(clock_ns - stall.clock_ns) /
                            static_cast<double>(wall_ns - stall.from_wall_ns);
      stall.pace = std::max(stall.pace, across);
    }
  }
  // A look that finds the clock where the look before left it: it stood
  // still in between (over a gap in the looks nobody saw it).
  if (!readings_.empty() && clock_ns == readings_.back().clock_ns && wall_ns > last_look_ns_ &&
      wall_ns - last_look_ns_ <= kClockPaceWindowNs) {
    stood_ns_ += wall_ns - last_look_ns_;
  }
  last_look_ns_ = wall_ns;
  if (!readings_.empty() && clock_ns == readings_.back().clock_ns) {
    readings_.back().seen_until_ns = wall_ns;
    return;
  }
  // The pace since the newest reading at least a window older.
  double pace = 0.0;
  for (auto it = readings_.rbegin(); it != readings_.rend(); ++it) {
    if (wall_ns > it->wall_ns && wall_ns - it->wall_ns >= kClockPaceWindowNs) {
      pace = static_cast<double>(clock_ns - it->clock_ns) / static_cast<double>(wall_ns - it->wall_ns);
      break;
    }
  }
  readings_.push_back({clock_ns, wall_ns, pace, stood_ns_, wall_ns});
  // Kept by the time the clock moved since: a replay that stood still for
  // longer than that must not forget when the clock reached a time before.
  const auto moving_since = [&](const Reading& r) { return (wall_ns - r.wall_ns) - (stood_ns_ - r.stood_ns); };
  while (readings_.size() > 2 && moving_since(readings_[1]) > keep_wall_ns_) readings_.pop_front();
  while (!stalls_.empty() && stalls_.front().clock_ns < readings_.front().clock_ns) stalls_.pop_front();
}

std::uint64_t ClockHistory::ReachedAt(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  std::uint64_t reached = wall_now_ns;
  const auto it = std::lower_bound(readings_.begin(), readings_.end(), t_ns,
                                   [](const Reading& r, std::uint64_t t) { return r.clock_ns < t; });
  if (it == readings_.begin() && it != readings_.end()) {
    reached = it->wall_ns;
  } else if (it != readings_.end()) {
    // Between two readings: where the clock's pace before puts it, from the
    // last look that still saw the clock where the reading before found it
    // (it may have stood there a while).
    const Reading& before = *(it - 1);
    reached = it->wall_ns;
    if (before.pace > 0.0) {
      const double after_ns = static_cast<double>(t_ns - before.clock_ns) / before.pace;
      const double gap_ns = static_cast<double>(it->wall_ns - before.seen_until_ns);
      reached = before.seen_until_ns + static_cast<std::uint64_t>(std::min(after_ns, gap_ns));
    }
  }
  // Passed while the node was not looking: the readings after such a gap
  // (the clock catching up) say only when the node saw it.
  for (const Stall& stall : stalls_) {
    if (stall.pace <= 0.0 || t_ns <= stall.clock_ns) continue;
    const double after_ns = static_cast<double>(t_ns - stall.clock_ns) / stall.pace;
    if (after_ns <= static_cast<double>(stall.to_wall_ns - stall.from_wall_ns)) {
      reached = std::min(reached, stall.from_wall_ns + static_cast<std::uint64_t>(after_ns));
    }
  }
  return reached;
}

bool ClockHistory::Undated(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  if (stalls_.empty()) return false;
  const Stall& stall = stalls_.back();
  return t_ns > stall.clock_ns && wall_now_ns >= stall.to_wall_ns &&
         wall_now_ns - stall.to_wall_ns <= kClockPaceWindowNs;
}

std::uint64_t ClockHistory::MovingSince(std::uint64_t t_ns, std::uint64_t wall_now_ns) const {
  const std::uint64_t reached = ReachedAt(t_ns, wall_now_ns);
  if (reached >= wall_now_ns) return 0;
  // The clock stood still at t only from the first reading at or after t:
  // before it, it was still on its way there.
  const auto it = std::lower_bound(readings_.begin(), readings_.end(), t_ns,
                                   [](const Reading& r, std::uint64_t t) { return r.clock_ns < t; });
  const std::uint64_t stood = it != readings_.end() ? stood_ns_ - it->stood_ns : 0;
  const std::uint64_t age = wall_now_ns - reached;
  return age > stood ? age - stood : 0;
}

std::string UnpublishedReports::Take(std::uint64_t wall_now_ns, bool now) {
  const std::uint64_t elapsed = wall_now_ns > since_ns_ ? wall_now_ns - since_ns_ : 0;
  if (!now && elapsed < interval_ns_) return std::string();
  const std::uint64_t total = late_ + pushed_out_;
  std::ostringstream text;
  if (total > 0) {
    text << std::fixed << std::setprecision(1) << "canbus: " << total << " reports not published in the last "
         << static_cast<double>(elapsed) * 1e-9 << " s (" << late_ << " more than "
         << static_cast<double>(kMaxReportLatenessWallNs) * 1e-9
         << " s (wall) after the node's clock reached their time, " << pushed_out_
         << " lost while the facade's queue of " << sensor::kVehicleReportQueueCapacity << " reports was full)";
  }
  since_ns_ = wall_now_ns;
  late_ = 0;
  pushed_out_ = 0;
  return text.str();
}

StructVehicleCmd ToVehicleCmd(const ad_vehicle_msgs::VehicleCmd& msg) {
  StructVehicleCmd cmd;
  cmd.timestamp = static_cast<std::uint64_t>(msg.header.stamp.sec) * kNsPerSecond + msg.header.stamp.nsec;
  cmd.seq = msg.header.seq;
  cmd.mode.enable = msg.enable != 0;
  cmd.throttle.command = msg.throttle_value;
  cmd.throttle.type = msg.throttle_mode;
  cmd.brake.command = msg.brake_value;
  cmd.brake.type = msg.brake_mode;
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
  record_command_subscriber_.shutdown();
  vehicle_command_subscriber_.shutdown();
  vehicle_report_publisher_.shutdown();
  can_sensor_.reset();
}

bool CanbusWrapper::prepareCanbusProperty(sensor::CanbusProperty* property) {
  CanbusNodeParams params;
  if (!ReadCanbusNodeParams(RosParamSource(private_nh_), &params)) return false;
  *property = params.property;
  message_timer_ = params.property.message_timer;
  replay_ = params.replay;
  return true;
}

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
  recorder_.AddFacade(can_sensor_.get());
  if (!property.enable_record) recorder_.SetRecordingOff();
  record_command_subscriber_ = recorder_.Subscribe(private_nh_);
  return true;
}

bool CanbusWrapper::onRunning() {
  if (!can_sensor_ || can_sensor_->Start() != AD_STATUS_SUCCESS) {
    CANBUS_LOG(Error, "can sensor start failed!");
    return false;
  }
  setNodeStatus(State::RUNNING, false);
  const std::uint64_t timeout_ns = can_sensor_->ReportTimeoutNs();
  // One pass per message_timer of wall time, at most kPassSeconds apart: a
  // complete report waits at most that long, also at a fast replay.
  const double pass_seconds = std::min(message_timer_, kPassSeconds);
  const std::uint64_t quiet_ns = kQuietBusWallNs;
  ClockHistory clock_history(2 * kMaxReportLatenessWallNs);
  UnpublishedReports unpublished(kUnpublishedIntervalNs, ros::SteadyTime::now().toNSec());
  std::vector<StructVehicleReport> reports;
  // Reports whose time the clock may have passed during a gap in the looks
  // just before, kept (in order, ahead of newer ones) until the pace across
  // it is known: judged at once, a node that sees only the first of the
  // clock messages queued meanwhile would take them for fresh.
  std::vector<StructVehicleReport> undated;
  bool any_published = false;
  std::uint64_t newest_ns = 0;  // of the report published last
  bool silent = false;

  // Publishes what the facade completed (everything, with `quiet` 0, which
  // also judges the undated ones) that is not stale. Reports are fresh again
  // (after a timeout) once one within the timeout of the node's clock
  // `now_ns` goes out: the older ones a node catching up publishes keep the
  // timeout said, instead of a pair of lines at every pass.
  auto publish_completed = [&](std::uint64_t quiet, std::uint64_t wall_ns, std::uint64_t now_ns) {
    reports.swap(undated);
    undated.clear();
    std::uint64_t pushed_out = 0;
    can_sensor_->TakeReports(quiet, &reports, &pushed_out);
    unpublished.AddPushedOut(pushed_out);
    for (const StructVehicleReport& report : reports) {
      if (quiet != 0 && (!undated.empty() || clock_history.Undated(report.timestamp, wall_ns))) {
        undated.push_back(report);
        continue;
      }
      if (clock_history.MovingSince(report.timestamp, wall_ns) > kMaxReportLatenessWallNs) {
        unpublished.AddLate();
        continue;
      }
      ros::Time stamp;
      stamp.fromNSec(report.timestamp);
      publishVehicleReport(report, stamp);
      if (silent && (report.timestamp >= now_ns || now_ns - report.timestamp <= timeout_ns)) {
        CANBUS_LOG(Info, "Vehicle reports are fresh again");
        silent = false;
      }
      any_published = true;
      newest_ns = report.timestamp;
    }
  };

  bool clock_known = false;
  bool clock_told = false;
  while (NodeShouldRun()) {
    ros::spinOnce();
    const std::uint64_t wall_ns = ros::SteadyTime::now().toNSec();
    const std::string losses = unpublished.Take(wall_ns);
    if (!losses.empty()) CANBUS_LOG(Warn, losses);
    // Under /use_sim_time the clock is unknown (reads 0) until the first
    // clock message: no report is judged or published before it (the
    // facade keeps them meanwhile).
    ros::Time now;
    clock_known = NodeClockNow(&now);
    if (!clock_known) {
      if (!clock_told) CANBUS_LOG(Info, "waiting for the node's clock (/clock) before publishing");
      clock_told = true;
      ros::WallDuration(pass_seconds).sleep();
      continue;
    }
    const std::uint64_t now_ns = now.toNSec();
    clock_history.Look(now_ns, wall_ns);
    publish_completed(quiet_ns, wall_ns, now_ns);
    if (any_published && !silent && now_ns > newest_ns && now_ns - newest_ns > timeout_ns) {
      silent = true;
      CANBUS_LOG(Error, "Vehicle report timeout: no report for "
                            << static_cast<double>(now_ns - newest_ns) * 1e-6 << " ms of the node's clock (more than "
                            << static_cast<double>(timeout_ns) * 1e-6 << " ms); nothing is published until a new one");
    }
    ros::WallDuration(pass_seconds).sleep();
  }
  // What the bus sent last goes out too.
  if (clock_known) publish_completed(0, ros::SteadyTime::now().toNSec(), ros::Time::now().toNSec());
  const std::string losses = unpublished.Take(ros::SteadyTime::now().toNSec(), /*now=*/true);
  if (!losses.empty()) CANBUS_LOG(Warn, losses);
  node_status_.stopTimer();
  setNodeStatus(State::STOPPED, true);
  return true;
}

void CanbusWrapper::onVehicleCmd(const ad_vehicle_msgs::VehicleCmd::ConstPtr& msg) {
  if (!msg || !can_sensor_) return;
  can_sensor_->Update(ToVehicleCmd(*msg));
}

bool CanbusWrapper::publishVehicleReport(const StructVehicleReport& report) {
  return publishVehicleReport(report, ros::Time::now());
}

bool CanbusWrapper::publishVehicleReport(const StructVehicleReport& report, const ros::Time& stamp) {
  if (vehicle_report_publisher_) vehicle_report_publisher_.publish(ToVehicleReportMsg(report, stamp));
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
