/*
 * Checks the node's parameters against one table, builds a facade, a publisher and a loss report
 * per radar, and then moves data both ways: poll threads turn received object lists into stamped
 * messages, while main-thread callbacks push vehicle speed and yaw rate to the ready radars.
 * Facades, publishers and reports share one index, the radar's position in radar_frame_ids_, and
 * are filled before StartPolling, so the poll threads read them without a lock. Lists dropped
 * while stamping are counted in atomics that the main loop collects and logs. StopAll must end the
 * poll threads before the facades are destroyed.
 */
#include "radar_wrapper.h"

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>
#include <ad_sensor_msgs/RadarEsr.h>
#include <ros/names.h>

#include "common/service_querier/localization_querier.h"
#include "common/service_querier/localization_querier_util.h"
#include "devhub/driver_config.h"
#include "devhub/parser/radar/radar_objects.h"
#include "groundwork/any.h"
#include "groundwork/log.h"
#include "radar_msg_converter.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"
#include "ros_common/node_main.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;

constexpr const char* kTag = "RadarWrapper";
constexpr const char* kContiX08 = "ContinentalX08RadarParser";
constexpr const char* kDelphiEsr = "DelphiESRRadarParser";
constexpr const char* kDelphiSrr = "DelphiSRRRadarParser";
// The suffix is cut by length alone and its text is not compared, so six characters go whatever
// they are.
constexpr std::size_t kFrameIdSuffix = 6;  // "_frame"
// Lists queued per subscriber of a radar's topic. A replay at a high rate
// publishes cycles in bursts; a queue of one would keep only the newest of a
// burst for a subscriber whose connection is still sending the one before.
constexpr std::uint32_t kListQueue = 100;
// How long (s of the node's clock) vehicle info may be missing before it is
// said.
constexpr double kVehicleInfoMissingSeconds = 1.0;

// The accepted names of radar_can_client_type and their client types.
const std::vector<std::pair<std::string, std::uint32_t>>& RadarCanClientTypes() {
  // One list feeds both the parameter's range check and the lookup in RadarCanClientTypeOf, so a
  // name added here is accepted and mapped together.
  static const std::vector<std::pair<std::string, std::uint32_t>> types{
      {"DRIVEWORKS", sensor::DRIVEWORKS}, {"KVASER", sensor::KVASER}, {"SOCKETCAN", sensor::SOCKETCAN}};
  return types;
}

std::vector<std::string> RadarCanClientTypeNames() {
  std::vector<std::string> names;
  for (const auto& type : RadarCanClientTypes()) names.push_back(type.first);
  return names;
}

}  // namespace

const NodeParamTable<RadarNodeParams>& RadarNodeParamTable() {
  using P = RadarNodeParams;
  using Strings = std::vector<std::string>;
  // The two CheckedByTheNode rows carry only a text, because their checks need a second parameter:
  // the topic prefix for the frame ids, enable_record for the record path. Both are done in
  // ReadRadarNodeParams after the table has been read.
  static const NodeParamTable<P> table =
      NodeParamTable<P>()
          // The period of the main loop and the pause after a failed receive.
          .Required("message_timer", &P::message_timer, Within(0.001, 1.0, "s"), "seconds per pass of the main loop")
          .Required("radar_parser_type", &P::radar_parser_type, AnyValue<std::string>(),
                    "ContinentalX08RadarParser or DelphiESRRadarParser")
          .Required("radar_can_client_type", &P::radar_can_client_type, OneOf(RadarCanClientTypeNames()),
                    "CAN client of every radar")
          .Required("radar_can_client_device", &P::radar_can_client_device, AnyValue<std::string>(),
                    "CAN device, the same for every radar")
          .Required("radar_can_client_baudrate", &P::radar_can_client_baudrate, AnyValue<std::string>(),
                    "CAN bit rate, the same for every radar")
          .Required("radar_can_client_params", &P::radar_can_client_params, AnyValue<Strings>(),
                    "per radar: CAN client parameter (for SocketCAN the interface)")
          // The CAN sensor id is one byte.
          .Required("radar_can_frame_sensor_ids", &P::radar_can_frame_sensor_ids, EachWithin(0, 255),
                    "per radar: sensor id (read for Continental X08 radars)")
          .Required("radar_frame_ids", &P::radar_frame_ids,
                    CheckedByTheNode<Strings>("each gives a topic name below radar_publish_ros_topic"),
                    "per radar: frame id; names its topic (less the last 6 characters), record file and frame")
          .Required("radar_publish_ros_topic", &P::radar_publish_ros_topic, TopicName(),
                    "topic prefix, e.g. /sensor/radar")
          .Required("send_vehicle_info_rate", &P::send_vehicle_info_rate, Within(1, 1000, "Hz"),
                    "Hz of sending speed and yaw rate to the radars")
          .Required("is_get_veh_info_from_canbus", &P::is_get_veh_info_from_canbus, AnyValue<bool>(),
                    "true: speed and yaw rate from /canbus/vehicle_report; false: from localization")
          .Required("enable_record", &P::enable_record, AnyValue<bool>(),
                    "give every radar a recorder, switched by /record_command")
          .Required("record_path", &P::record_path, CheckedByTheNode<std::string>(kRecordFolderRange),
                    "folder of the record files <frame id>.dump.rec")
          .Required("replay", &P::replay, AnyValue<bool>(),
                    "read the replay channels (shared memory) instead of the CAN bus")
          .Required("sensor_config_folder", &P::sensor_config_folder, AnyValue<std::string>(),
                    "sensor configuration folder (radar mountings)");
  return table;
}

const std::vector<ParamDoc>& RadarNodeParamDocs() {
  // Held in a static so that the returned reference stays valid after the call.
  static const std::vector<ParamDoc> docs = RadarNodeParamTable().Docs();
  return docs;
}

// Reads into a local set and assigns it to `*out` only once the reader holds no error, so a caller
// does not see a half-read configuration.
bool ReadRadarNodeParams(const ParamSource& source, RadarNodeParams* out, std::vector<ParamError>* errors) {
  RadarNodeParams p;
  ParamReader reader(source);
  RadarNodeParamTable().Read(reader, &p);
  // Each frame id names a topic, which a node handle refuses by throwing.
  // A frame id too short to give one is refused later, with the radars.
  if (!reader.HasError("radar_frame_ids") && !reader.HasError("radar_publish_ros_topic")) {
    // Prefix and frame ids have passed their own checks here, so what is tested is the
    // combination. The loop ends at the first bad element, which the error text names by its
    // index.
    for (std::size_t i = 0; i < p.radar_frame_ids.size(); ++i) {
      std::string topic;
      std::string why;
      // The order of the two operands matters: RadarTopicOf fills `topic` before validate reads
      // it, and a frame id that is too short skips validate altogether. When the name is refused,
      // validate leaves the reason in `why`.
      if (!RadarTopicOf(p.radar_publish_ros_topic, p.radar_frame_ids[i], &topic) || ros::names::validate(topic, why)) {
        continue;
      }
      reader.AddOutOfRange("radar_frame_ids", node_params_detail::Shown(p.radar_frame_ids),
                           "element " + std::to_string(i) + " gives the topic \"" + topic +
                               "\", which is not a ROS topic name (" + why + ")");
      break;
    }
  }
  CheckRecordFolder(reader, "record_path", p.record_path, p.enable_record);
  for (const ParamError& e : reader.errors()) {
    if (e.kind == ParamError::Kind::kMissing) {
      ROS_LOG(::ros::console::levels::Error, kRadarLogger, "ARGUMENT %s is not specified!", e.name.c_str());
    } else {
      ROS_LOG_STREAM(::ros::console::levels::Error, kRadarLogger, e.text);
    }
  }
  // Handed over before the early return, so the caller gets the errors of a refused set. The
  // assignment replaces the vector's old content, which leaves it empty after a read without
  // errors.
  if (errors != nullptr) *errors = reader.errors();
  if (!reader.ok()) return false;
  *out = p;
  return true;
}

// The comparison is exact, so "socketcan" in lower case gives 0. A name accepted by the parameter
// table comes from the same list and finds its entry.
std::uint32_t RadarCanClientTypeOf(const std::string& name) {
  for (const auto& type : RadarCanClientTypes()) {
    if (type.first == name) return type.second;
  }
  return 0;
}

// With the prefix "/sensor/radar", the frame id "front_left_frame" (16 characters) keeps its first
// 10 and gives "/sensor/radar/front_left". The length test rules out an empty last part (6 - 6 =
// 0) and a wrap of the unsigned subtraction for shorter ids. On false `*topic` is not written.
bool RadarTopicOf(const std::string& prefix, const std::string& frame_id, std::string* topic) {
  if (frame_id.size() <= kFrameIdSuffix) return false;
  *topic = prefix + "/" + frame_id.substr(0, frame_id.size() - kFrameIdSuffix);
  return true;
}

std::uint8_t RadarSensorIdOf(sensor::RadarType type, int configured_id) {
  if (type != sensor::CONTINENTAL_X08) return 0;
  // Going through unsigned makes the mask well defined for negative input too: 258 gives 2 and -1
  // gives 255. Ids within the parameter table's 0 to 255 pass unchanged.
  return static_cast<std::uint8_t>(static_cast<unsigned int>(configured_id) & 0xFFu);
}

// Both values are taken over without scaling or change of sign. `stamp_ns` may be null, and the
// stamp is then left out.
StructCanbusDataType VehicleDataOf(const ad_vehicle_msgs::VehicleReport& report, std::uint64_t* stamp_ns) {
  StructCanbusDataType data;
  data.speed = report.chassis.vehicle_mps;
  data.yaw_rate = report.imu.gyro_z;
  // The radars get nanoseconds, as from the localization source.
  if (stamp_ns != nullptr) *stamp_ns = report.header.stamp.toNSec();
  return data;
}

// Only adds up; the counts go back to zero in Take. ReportLosses calls both on the main thread, so
// the class needs no lock.
void RadarLossReport::Add(const RadarCycleLosses& lost, std::uint64_t read_before_clock, std::uint64_t stale) {
  lost_ += lost;
  read_before_clock_ += read_before_clock;
  stale_ += stale;
}

std::string RadarLossReport::Take(std::uint64_t wall_now_ns, bool now) {
  // A time at or before the start of the interval counts as 0. The plain unsigned difference would
  // wrap to a huge value and make a line due at once.
  const std::uint64_t elapsed = wall_now_ns > since_ns_ ? wall_now_ns - since_ns_ : 0;
  // With a 5 s interval begun at 10 s, a call at 14.9 s returns here and keeps the counts, and a
  // call at 15 s goes on. `now` skips the wait, which the last report at shutdown needs.
  if (!now && elapsed < interval_ns_) return std::string();
  const std::uint64_t total = lost_.total() + read_before_clock_ + stale_;
  std::ostringstream text;
  if (total > 0) {
    text << std::fixed << std::setprecision(1) << "radar " << name_ << ": " << total
         << " object lists not published in the last " << static_cast<double>(elapsed) * 1e-9 << " s ("
         << lost_.incomplete << " cycles with frames missing, " << lost_.missed << " cycles skipped, "
         << lost_.not_taken << " lists not taken in time, " << stale_ << " lists stale (read more than "
         << static_cast<double>(kStaleAfterWallNs) * 1e-9 << " s (wall) after the node's clock reached their time), "
         << read_before_clock_ << " lists read before the node's clock was known)";
  }
  if (lost_.messages > 0) {
    if (total > 0) text << "; ";
    text << std::fixed << std::setprecision(1) << "radar " << name_ << ": " << lost_.messages
         << " object messages not published in the last " << static_cast<double>(elapsed) * 1e-9
         << " s (quality or extended messages the radar sends missing from the objects of published lists, or "
            "outside every cycle)";
  }
  // The interval restarts even when the text is empty. The printed seconds therefore cover exactly
  // the time since the last restart, and a loss is told at the end of the interval it falls in,
  // not at once.
  since_ns_ = wall_now_ns;
  lost_ = RadarCycleLosses{};
  read_before_clock_ = 0;
  stale_ = 0;
  return text.str();
}

ESRRadarConfig EsrMountingOf(const float t[4][4]) {
  Eigen::Matrix3d r;
  // Copies just the rotation block, widened to the double matrix handed to R2ypr. The translation
  // in column 3 stays out; its y value is read directly below.
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) r(row, col) = t[row][col];
  }
  ESRRadarConfig config;
  config.lateral_offset = t[1][3];
  config.angle_misalignment = static_cast<float>(common::LocalizationQuerierUtil::R2ypr(r)(2));
  return config;
}

// The sign comes from vx alone while the size uses all three values: (3, 4, 0) gives 5 and (-3, 4,
// 0) gives -5. A vx of exactly 0 takes the negative branch, so (0, 2, 0) gives -2 and standstill
// gives -0.0, which compares equal to 0.
float SpeedOf(double vx, double vy, double vz) {
  const float sum = static_cast<float>(vx * vx) + static_cast<float>(vy * vy) + static_cast<float>(vz * vz);
  const float speed = std::sqrt(sum);
  return vx > 0.0 ? speed : -speed;
}

// `node_status_` is built from `nh_`, and members are initialised in the order of their
// declaration, so `nh_` has to stay declared ahead of it. The two callbacks let the shared
// recorder class log under this node's tag.
RadarWrapper::RadarWrapper()
    : nh_(""),
      private_nh_("~"),
      recorder_("Radar", RecordResultPolicy::kIgnoreResults,
                {[](const std::string& text) { ORV_INFO(kTag) << text; },
                 [](const std::string& text) { ORV_ERROR(kTag) << text; }}),
      node_status_(nh_, "radar") {}

// Destroying a std::thread that is still joinable ends the program, so the stop sequence runs here
// even when onExit did not. After onExit it finds `poll_threads_` already empty.
RadarWrapper::~RadarWrapper() {
  StopAll();
  radar_sensors_.clear();  // each facade stops and joins its own threads
}

// The members change only once the whole set is accepted. The copy is written out by hand, so a
// new parameter needs a line here besides its field in RadarNodeParams and its row in the table.
bool RadarWrapper::ReadParameters() {
  RadarNodeParams p;
  if (!ReadRadarNodeParams(RosParamSource(private_nh_), &p)) return false;
  message_timer_ = p.message_timer;
  radar_parser_type_ = p.radar_parser_type;
  radar_can_client_type_ = p.radar_can_client_type;
  radar_can_client_device_ = p.radar_can_client_device;
  radar_can_client_baudrate_ = p.radar_can_client_baudrate;
  radar_can_client_params_ = p.radar_can_client_params;
  radar_can_frame_sensor_ids_ = p.radar_can_frame_sensor_ids;
  radar_frame_ids_ = p.radar_frame_ids;
  radar_publish_ros_topic_ = p.radar_publish_ros_topic;
  send_vehicle_info_rate_ = p.send_vehicle_info_rate;
  is_get_veh_info_from_canbus_ = p.is_get_veh_info_from_canbus;
  enable_record_ = p.enable_record;
  record_path_ = p.record_path;
  replay_ = p.replay;
  sensor_config_folder_ = p.sensor_config_folder;
  return true;
}

// The sensor configuration is loaded before AddRadar, whose Delphi ESR path queries a mounting
// transform. On an early false, facades already stored in `radar_sensors_` keep running until
// StopAll stops them.
bool RadarWrapper::onInit() {
  node_status_.setNodeStatus(State::STARTING, true);
  if (!ReadParameters()) return false;

  if (sensorconfig::InitializeSensorConfigManager(sensor_config_folder_) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Initialize SensorConfigManager failed.";
    return false;
  }
  ORV_DEBUG(kTag) << "InitCalibParam finished!";

  // May be the end iterator for an unknown parser name, so each use below tests for that before
  // reading `second`.
  const auto type_it = sensor::kParserToRadarType.find(radar_parser_type_);
  const std::size_t n = radar_frame_ids_.size();
  // The refusal is delayed until both lists were compared, so one start reports both mismatches. A
  // list longer than `n` is logged and accepted, its extra entries unused; a shorter one is
  // refused because AddRadar indexes it by radar. With 2 frame ids, 3 client parameters go on and
  // 1 stops the start.
  bool lists_complete = true;
  if (radar_can_client_params_.size() != n) {
    ORV_ERROR(kTag) << "Mismatch between radar_frame_ids(" << n << ") and radar_can_client_params_("
                    << radar_can_client_params_.size() << ")";
    lists_complete = lists_complete && radar_can_client_params_.size() >= n;
  }
  if (radar_can_frame_sensor_ids_.size() != n) {
    ORV_ERROR(kTag) << "Mismatch between radar_frame_ids(" << n << ") and radar_can_frame_sensor_ids_("
                    << radar_can_frame_sensor_ids_.size() << ")";
    // Only the Continental X08 radars read their sensor id.
    const bool needs_ids = type_it != sensor::kParserToRadarType.end() && type_it->second == sensor::CONTINENTAL_X08;
    // For other radar kinds a short id list is let through, and AddRadar fills in 0 for the absent
    // entries.
    lists_complete = lists_complete && (!needs_ids || radar_can_frame_sensor_ids_.size() >= n);
  }
  if (!lists_complete) {
    ORV_ERROR(kTag) << "a per-radar list is shorter than radar_frame_ids: configuration refused";
    return false;
  }

  // A std::atomic can be neither copied nor moved, so these flags and counters live in arrays
  // allocated once at their final size, not in growing vectors. They must exist before AddRadar,
  // which stores into `radar_ready_`.
  radar_ready_ = std::make_unique<std::atomic<bool>[]>(n);
  read_before_clock_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);
  stale_lists_ = std::make_unique<std::atomic<std::uint64_t>[]>(n);
  for (std::size_t i = 0; i < n; ++i) {
    radar_ready_[i].store(false);
    read_before_clock_[i].store(0);
    stale_lists_[i].store(0);
  }

  // Without any frame id the loop body does not run, and an unknown parser name is then refused by
  // the chain of name comparisons further down.
  for (std::size_t i = 0; i < n; ++i) {
    if (type_it == sensor::kParserToRadarType.end()) {
      ORV_ERROR(kTag) << " Radar parser property not found: " << radar_parser_type_;
      return false;
    }
    if (!AddRadar(i, type_it->second)) return false;
  }

  // Only the chosen source of vehicle info is set up. The same flag picks the branch in
  // onTimerSendVehicleInfo, so the two places have to agree.
  if (is_get_veh_info_from_canbus_) {
    has_new_vehicle_data_.store(false);
    // A queue of 1 is enough because `vehicle_data_` holds a single report: older ones in a
    // backlog would just be overwritten.
    vehicle_report_subscriber_ = nh_.subscribe("/canbus/vehicle_report", 1, &RadarWrapper::onVehicleReport, this);
    ORV_INFO(kTag) << "vehicle report subscriber success!";
  } else if (common::g_localization_querier->Init("localization_info", common::LocalizationQuerier<false>::DIRECT,
                                                  60) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "localization_querier init failed";
    return false;
  }

  // The recorder gets plain pointers, and `radar_sensors_` keeps the ownership.
  for (auto& radar : radar_sensors_) recorder_.AddFacade(radar.get());
  if (!enable_record_) recorder_.SetRecordingOff();
  record_command_subscriber_ = recorder_.Subscribe(nh_);

  // A rate of 50 gives a period of 0.02 s. The callback runs inside ros::spinOnce, so no tick
  // comes during onInit. A ros::Timer follows ROS time and therefore stands still with a stopped
  // simulated clock.
  vehicle_info_timer_ = nh_.createTimer(ros::Rate(send_vehicle_info_rate_).expectedCycleTime(),
                                        &RadarWrapper::onTimerSendVehicleInfo, this, /*oneshot=*/false,
                                        /*autostart=*/true);
  if (radar_parser_type_ == kContiX08) {
    ORV_INFO(kTag) << "Continental ARS408 or SRR308 Radar";
  } else if (radar_parser_type_ == kDelphiEsr) {
    ORV_INFO(kTag) << "Delphi_ESR Radar";
  } else if (radar_parser_type_ == kDelphiSrr) {
    ORV_INFO(kTag) << "Delphi_SRR Radar";
  } else {
    ORV_ERROR(kTag) << "Unknow radar_parser_type_";
    return false;
  }
  // Comes after every per-radar vector is complete: from here on the poll threads index them
  // without a lock, and a push_back could move the elements under them.
  StartPolling();
  ORV_INFO(kTag) << "radar init finish, success!";
  node_status_.startTimer();
  return true;
}

// Called for i = 0, 1, 2 and so on, so each push_back places this radar's entry at index i. A
// failure part way leaves the vectors with different lengths, but it also makes onInit fail before
// a poll thread exists.
bool RadarWrapper::AddRadar(std::size_t i, sensor::RadarType type) {
  const std::string& frame_id = radar_frame_ids_[i];
  sensor::RadarProperty property;
  property.radar_type = type;
  property.can_client_type = RadarCanClientTypeOf(radar_can_client_type_);
  property.device = radar_can_client_device_;
  property.baudrate = radar_can_client_baudrate_;
  property.params = radar_can_client_params_[i];
  property.name = frame_id;
  // The index test covers the short id list that onInit tolerates for kinds other than Continental
  // X08. Its 0 is what RadarSensorIdOf gives for those kinds as well.
  property.sensor_id =
      i < radar_can_frame_sensor_ids_.size() ? RadarSensorIdOf(type, radar_can_frame_sensor_ids_[i]) : 0;
  const sensor::DumperConfig dumper_config{enable_record_, SensorRecordFile(record_path_, frame_id)};
  ORV_DEBUG(kTag) << "Init vehicle radar sensor for: " << frame_id << "radar_property.type"
                  << static_cast<int>(property.radar_type) << "radar_can_client_params_[" << i
                  << "]: " << property.params;

  auto radar = std::make_unique<sensor::RawRadarSensor>(property, dumper_config, replay_, replay_);
  if (radar->Init(property, radar_parser_type_) != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to init vehicle radar canbus.";
    return false;
  }
  if (radar->Start() != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "Failed to start radar_sensor[" << i << "]";
    radar_ready_[i].store(false);
    return false;
  }
  // Set as soon as the facade has started, before any list has come, so vehicle info goes out from
  // the first tick. Later a failed receive clears the flag and the next list sets it again.
  radar_ready_[i].store(true);
  // The facade is only lent here. If the mounting cannot be sent, the local pointer destroys the
  // started facade on return, as it is not yet in `radar_sensors_`.
  if (type == sensor::DELPHI_ESR && !SendEsrMountingConfiguration(radar.get(), frame_id)) return false;
  // Stored before the topic is checked, so that StopAll finds the started facade even if one of
  // the steps below fails.
  radar_sensors_.push_back(std::move(radar));
  radar_properties_.push_back(property);
  loss_reports_.emplace_back(frame_id, kRadarLossIntervalNs, MonotonicNowNs());

  std::string topic;
  if (!RadarTopicOf(radar_publish_ros_topic_, frame_id, &topic)) {
    ORV_ERROR(kTag) << "ERRO parms, pls check yr input parms";
    return false;
  }
  // The message type is chosen by the same parser name that PollRadar tests, which keeps the
  // advertised type and the published one equal.
  if (radar_parser_type_ == kContiX08) {
    radar_publishers_.push_back(nh_.advertise<ad_sensor_msgs::RadarConti>(topic, kListQueue, /*latch=*/false));
  } else if (radar_parser_type_ == kDelphiEsr) {
    radar_publishers_.push_back(nh_.advertise<ad_sensor_msgs::RadarEsr>(topic, kListQueue, /*latch=*/false));
  } else if (radar_parser_type_ == kDelphiSrr) {
    ORV_ERROR(kTag) << "Delphi_SRR is temporarily not supported";
    return false;
  } else {
    ORV_ERROR(kTag) << "Unknow radar_parser_type_";
    return false;
  }
  radar_topics_.push_back(topic);
  return true;
}

bool RadarWrapper::SendEsrMountingConfiguration(sensor::RawRadarSensor* radar, const std::string& frame_id) {
  using common::utils::CoordinateTransformUtility;
  CoordinateTransformUtility* tree = CoordinateTransformUtility::get_shared_instance();
  if (CoordinateTransformUtility::init_with_configuration() != AD_STATUS_SUCCESS) {
    ORV_ERROR(kTag) << "init CoordinateTransformUtility failed.";
    return false;
  }
  cv::Mat_<float> t;
  // The size is tested along with the result because the loops below read all 16 elements; an
  // empty matrix is refused here.
  if (!tree->get_transform(frame_id, "car_center", t) || t.rows < 4 || t.cols < 4) {
    ORV_ERROR(kTag) << "failed to query calibration matrix for radar " << frame_id << " to car_center!";
    return false;
  }
  // Copying into a plain array keeps EsrMountingOf free of OpenCV types.
  float m[4][4];
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) m[row][col] = t(row, col);
  }
  const ESRRadarConfig config = EsrMountingOf(m);
  ORV_INFO(kTag) << " radar lateral offset is " << config.lateral_offset
                 << " angle misalignment: " << config.angle_misalignment;
  radar->SendRadarConfiguration(Any(config));
  return true;
}

bool RadarWrapper::StampWithNodeClock(ros::Time* stamp) {
  if (NodeClockNow(stamp)) return true;
  // A node (re)started into a running replay reads object lists before its
  // first clock message: they are dropped, not stamped 0.
  if (!clock_unknown_told_.exchange(true)) {
    // `exchange` returns the former value, so when several poll threads get here together only one
    // of them logs.
    ORV_WARN(kTag) << "the node's clock (/clock) is not known yet: object lists are dropped until it is";
  }
  return false;
}

// The clock is read first because the stale test compares the list's own time with it; `*stamp` is
// then kept or replaced. Each refusal raises one counter of this radar, which ReportLosses
// collects.
bool RadarWrapper::StampOfList(std::size_t i, const RawRadarObjectList& list, ros::Time* stamp) {
  if (!StampWithNodeClock(stamp)) {
    read_before_clock_[i].fetch_add(1);
    return false;
  }
  // The list's own time (its newest frame's) is on the node's clock live
  // (the receive time) and in a replay on the replay clock (the recorded
  // time): a list that waited too long (a socket's or channel's backlog after
  // a stall, a node started into a running replay) is counted, not published
  // as current.
  const bool on_node_clock = !replay_ || ros::Time::isSimTime();
  // A list time of 0 means there is nothing to compare, so such a list passes with the node's
  // clock. In a replay without simulated time the rule is skipped too, since recorded times would
  // be measured against the present.
  if (on_node_clock && list.stamp > 0 && stale_rule_.Stale(list.stamp, stamp->toNSec())) {
    stale_lists_[i].fetch_add(1);
    return false;
  }
  // With the simulated clock at 100.30 s and a list time of 100.25 s, the replayed message carries
  // 100.25 s. A live list with the same two values keeps 100.30 s, the time it was read.
  if (replay_ && ros::Time::isSimTime() && list.stamp > 0) stamp->fromNSec(list.stamp);
  return true;
}

void RadarWrapper::ReportLosses(bool now) {
  const std::uint64_t wall_now = MonotonicNowNs();
  for (std::size_t i = 0; i < loss_reports_.size() && i < radar_sensors_.size(); ++i) {
    // `exchange(0)` reads and clears in one step. With a separate load and store, a list counted
    // by the poll thread in between would vanish from the report.
    loss_reports_[i].Add(radar_sensors_[i]->TakeLosses(), read_before_clock_[i].exchange(0),
                         stale_lists_[i].exchange(0));
    const std::string line = loss_reports_[i].Take(wall_now, now);
    if (!line.empty()) {
      ORV_WARN(kTag) << line;
    }
  }
}

void RadarWrapper::StartPolling() {
  // Set before the threads exist, because PollRadar tests it first and would otherwise return at
  // once.
  polling_.store(true);
  for (std::size_t i = 0; i < radar_sensors_.size(); ++i) {
    // The index is captured by value, since the thread outlives the loop variable.
    poll_threads_.emplace_back([this, i] { PollRadar(i); });
  }
}

void RadarWrapper::PollRadar(std::size_t i) {
  const bool x08 = radar_parser_type_ == kContiX08;
  while (polling_.load()) {
    const adStatus_t status = x08 ? publishContiX08Radar(i) : publishDelphiESRRadar(i);
    // With a `message_timer_` of 0.05 s, a receive that fails at once is tried at most about 20
    // times a second. The second look at `polling_` spares a stopping thread the pause. A list
    // dropped while stamping counts as success, so the next receive follows directly.
    if (status != AD_STATUS_SUCCESS && status != AD_STATUS_TIME_OUT_ERROR && polling_.load()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(message_timer_));
    }
  }
}

adStatus_t RadarWrapper::publishContiX08Radar(std::size_t i) {
  if (i >= radar_sensors_.size() || i >= radar_publishers_.size()) {
    ORV_ERROR("") << "unreasonable index " << i;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  auto list = std::make_unique<RawRadarObjectList>();
  const adStatus_t status = radar_sensors_[i]->Receive(list.get());
  if (status != AD_STATUS_SUCCESS) {
    // Also stops the vehicle info for this radar, as onTimerSendVehicleInfo skips radars that are
    // not ready.
    radar_ready_[i].store(false);
    if (!polling_.load()) return status;  // woken by the stop
    if (status == AD_STATUS_TIME_OUT_ERROR && radar_sensors_[i]->parser()->time_outs_in_a_row() > 1) {
      return status;  // a silence reported at its first time-out
    }
    if (status == AD_STATUS_TIME_OUT_ERROR) {
      ORV_ERROR(kTag) << "Receive " << radar_frame_ids_[i] << " object time out. Pls check if Radar ready";
    } else {
      ORV_ERROR(kTag) << "Failed to receive radar object";
    }
    return status;
  }
  // A stop wakes a waiting receive with success and no list: nothing the
  // radar sent.
  if (!polling_.load()) return status;
  // Placed after the stop test, so that a wake-up without data does not mark a silent radar as
  // ready.
  radar_ready_[i].store(true);
  ORV_DEBUG(kTag) << " size of radar object list from radar canbus:  " << list->radar_objects_list.size()
                  << " at time " << ros::Time::now();
  ad_sensor_msgs::RadarConti msg;
  // The dropped list is already counted, and returning success keeps PollRadar from pausing as it
  // does after a failure.
  if (!StampOfList(i, *list, &msg.header.stamp)) return AD_STATUS_SUCCESS;
  msg.header.frame_id = radar_frame_ids_[i];
  // An empty list adds nothing, yet the message is still published with its header, so subscribers
  // also see cycles without objects.
  ContinentalX08MSGConverter(list, &msg);
  radar_publishers_[i].publish(msg);
  ORV_DEBUG(kTag) << radar_parser_type_ << ":  Publish radar [" << i << "] finished!";
  return AD_STATUS_SUCCESS;
}

// Follows the steps of publishContiX08Radar with RadarEsr as the message, the type AddRadar
// advertised for this parser. A change to the order of stop test, ready flag and stamping belongs
// in both methods.
adStatus_t RadarWrapper::publishDelphiESRRadar(std::size_t i) {
  if (i >= radar_sensors_.size() || i >= radar_publishers_.size()) {
    ORV_ERROR("") << "unreasonable index " << i;
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  auto list = std::make_unique<RawRadarObjectList>();
  const adStatus_t status = radar_sensors_[i]->Receive(list.get());
  if (status != AD_STATUS_SUCCESS) {
    radar_ready_[i].store(false);
    if (!polling_.load()) return status;
    if (status == AD_STATUS_TIME_OUT_ERROR && radar_sensors_[i]->parser()->time_outs_in_a_row() > 1) {
      return status;  // a silence reported at its first time-out
    }
    if (status == AD_STATUS_TIME_OUT_ERROR) {
      ORV_ERROR(kTag) << "Receive " << radar_frame_ids_[i] << " object time out";
    }
    ORV_ERROR(kTag) << "Failed to receive radar object";
    return status;
  }
  // A stop wakes a waiting receive with success and no list: nothing the
  // radar sent.
  if (!polling_.load()) return status;
  // As in the Continental path, only a receive that was not woken by the stop makes the radar
  // ready again.
  radar_ready_[i].store(true);
  ORV_DEBUG(kTag) << " size of radar object list from radar canbus:  " << list->radar_objects_list.size()
                  << " at time " << ros::Time::now();
  ad_sensor_msgs::RadarEsr msg;
  if (!StampOfList(i, *list, &msg.header.stamp)) return AD_STATUS_SUCCESS;
  msg.header.frame_id = radar_frame_ids_[i];
  DelphiESRMSGConverter(list, &msg);
  radar_publishers_[i].publish(msg);
  ORV_DEBUG(kTag) << radar_parser_type_ << ":  Publish radar [" << i << "] finished!";
  return AD_STATUS_SUCCESS;
}

void RadarWrapper::onTimerSendVehicleInfo(const ros::TimerEvent& /*event*/) {
  StructCanbusDataType data;
  std::uint64_t stamp = 0;
  if (is_get_veh_info_from_canbus_) {
    const ros::Time now = ros::Time::now();
    if (!has_new_vehicle_data_.load()) {
      // Nothing new since the last tick. Said once the node's clock ran a
      // second without new vehicle info: a replay's first tick comes before
      // the canbus node's first report, and a tick faster than the reports
      // finds none now and then. A clock that went back starts over.
      if (vehicle_info_seen_.isZero() || now < vehicle_info_seen_) vehicle_info_seen_ = now;
      // With the last new info at 10.0 s, ticks up to 10.9 s stay quiet and one at 11.0 s warns;
      // the macro then limits the line to one per 5 s.
      if ((now - vehicle_info_seen_).toSec() >= kVehicleInfoMissingSeconds) {
        ORV_WARN_EVERY_SEC("", 5) << "havn't vehicle info";
      }
      return;
    }
    vehicle_info_seen_ = now;
    // Data, stamp and flag are handled under one lock, so the pair belongs to one report and a
    // report arriving meanwhile cannot have its flag cleared unsent. Clearing the flag means a
    // report is sent on one tick only.
    std::lock_guard<std::mutex> lock(radar_mutex_);
    data = vehicle_data_;
    stamp = vehicle_data_stamp_;
    has_new_vehicle_data_.store(false);
  } else {
    OdometryInfo odometry;
    // Unlike the canbus branch this one has no test for new data: each successful tick sends the
    // latest info, even if the tick before sent the same.
    if (common::g_localization_querier->LatestInfo(&odometry, nullptr, &stamp, nullptr) != AD_STATUS_SUCCESS) {
      ORV_WARN("") << "Failed to get Last localization info";
      return;
    }
    data.speed = SpeedOf(odometry.velocity[0], odometry.velocity[1], odometry.velocity[2]);
    data.yaw_rate = static_cast<float>(odometry.angular_speed[2]);
  }
  for (std::size_t i = 0; i < radar_sensors_.size(); ++i) {
    // The flag is an atomic because the poll threads change it while this timer reads it. A radar
    // that went silent is passed over until its next list arrives.
    if (radar_ready_[i].load()) radar_sensors_[i]->Send(data, stamp);
  }
}

// The conversion happens before the lock, which then covers just the copy. A newer report
// overwrites one not yet sent: with reports at 100 Hz and ticks at 50 Hz, about every second
// report reaches the radars.
void RadarWrapper::onVehicleReport(const ad_vehicle_msgs::VehicleReport::ConstPtr& report) {
  if (!report) return;
  std::uint64_t stamp = 0;
  const StructCanbusDataType data = VehicleDataOf(*report, &stamp);
  std::lock_guard<std::mutex> lock(radar_mutex_);
  vehicle_data_ = data;
  vehicle_data_stamp_ = stamp;
  has_new_vehicle_data_.store(true);
}

bool RadarWrapper::onRunning() {
  node_status_.setNodeStatus(State::RUNNING, false);
  // A wall-clock rate, so that stop requests are served also while a
  // simulated clock stands still.
  ros::WallRate rate(1.0 / message_timer_);
  while (NodeShouldRun()) {
    // Timers and subscriptions are served here, once per pass, so a `message_timer_` of 0.05 s can
    // hold back a vehicle-info tick by about that long.
    ros::spinOnce();
    // The stale rule sees the clock also while no list comes.
    ros::Time now;
    if (NodeClockNow(&now)) stale_rule_.Look(now.toNSec());
    // Runs on every pass to collect the counts; the interval inside RadarLossReport decides when a
    // line is written.
    ReportLosses(false);
    rate.sleep();
  }
  return true;
}

// The order carries the shutdown: timers first, so no further vehicle info is sent, then the poll
// threads, then the facades' own threads, and the loss report last. A second call finds no poll
// threads left.
void RadarWrapper::StopAll() {
  node_status_.stopTimer();
  vehicle_info_timer_.stop();
  node_status_.setNodeStatus(State::STOPPING, true);
  // Must come before the facades are stopped. A receive woken by Stop returns success without a
  // list, and a poll thread that still saw `polling_` true would mark the radar ready and go on to
  // publish an empty message.
  polling_.store(false);
  for (auto& radar : radar_sensors_) radar->Stop();  // also wakes a waiting Receive
  for (auto& thread : poll_threads_) {
    // Has to follow the Stop calls, since a thread waiting in Receive would otherwise hold up the
    // join until its time-out.
    if (thread.joinable()) thread.join();
  }
  poll_threads_.clear();
  // Once the parsers have ended, what they left unfinished or untaken is
  // counted too: the last line says everything lost since the one before.
  for (auto& radar : radar_sensors_) radar->Join();
  // By now no poll thread can raise a counter any more, so these totals are final. `true` writes
  // them without waiting for the interval to end.
  ReportLosses(true);
  node_status_.setNodeStatus(State::STOPPED, true);
}

bool RadarWrapper::onExit() {
  StopAll();
  return true;
}

}  // namespace ros_ad
}  // namespace orvanta
