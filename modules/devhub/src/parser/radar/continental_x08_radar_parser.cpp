#include "parser/radar/continental_x08_radar_parser.h"

#include <cmath>
#include <ios>

#include "devhub/parser/radar/radar_parser_factory.h"
#include "groundwork/log.h"
#include "groundwork/math_constants.h"

// ---- message codecs and cycle assembly ----

namespace orvanta {
namespace sensor {
namespace x08 {

using radar::Bits;
using radar::RadarCanMessage;
using radar::TruncateSaturate;

namespace {


// Bytes each received message needs: the highest byte its decoder reads, plus 1.
constexpr std::size_t kRadarStateLength = 8;
constexpr std::size_t kClusterStatusLength = 5;
constexpr std::size_t kObjectStatusLength = 4;
constexpr std::size_t kGeneralLength = 8;
constexpr std::size_t kObjectQualityLength = 7;
constexpr std::size_t kObjectExtendedLength = 8;
constexpr std::size_t kClusterQualityLength = 5;

constexpr std::int64_t kSpeedCountMax = (1 << 13) - 1;  // 13-bit field
constexpr std::int64_t kYawCountMax = 0xFFFF;             // 16-bit field

/// The fields that object and cluster general messages share: ids, distance,
/// velocities and RCS. The lateral distance differs and is set by the caller.
void DecodeGeneralCommon(const std::uint8_t* d, std::uint64_t stamp, ContinentalX08ObjectSupplement* out) {
  out->recv_time_ns = stamp;
  out->track_id = d[0];
  const std::uint32_t distance_long = (static_cast<std::uint32_t>(d[1]) << 5) | Bits(d[2], 7, 3);
  const std::uint32_t velocity_long = (static_cast<std::uint32_t>(d[4]) << 2) | Bits(d[5], 7, 6);
  const std::uint32_t velocity_lat = (Bits(d[5], 5, 0) << 3) | Bits(d[6], 7, 5);
  out->distance_long = static_cast<float>(distance_long * 0.2 - 500.0);
  out->velocity_long = static_cast<float>(velocity_long * 0.25 - 128.0);
  out->velocity_lat = static_cast<float>(velocity_lat * 0.25 - 64.0);
  out->rcs = static_cast<float>(d[7] * 0.5 - 64.0);
}

RadarCanMessage Message(std::uint32_t id, std::uint8_t sensor_id) {
  RadarCanMessage message;
  message.id = id + IdOffset(sensor_id);
  return message;
}

}  // namespace

void ObjectQuality::ApplyTo(ContinentalX08ObjectSupplement* record) const {
  record->distance_long_rms = distance_long_rms;
  record->distance_lat_rms = distance_lat_rms;
  record->velocity_long_rms = velocity_long_rms;
  record->velocity_lat_rms = velocity_lat_rms;
  record->accel_long_rms = accel_long_rms;
  record->accel_lat_rms = accel_lat_rms;
  record->orientation_rms = orientation_rms;
  record->prob_of_exist = prob_of_exist;
  record->measurement_state = measurement_state;
  record->quality_valid = true;
}

void ObjectExtended::ApplyTo(ContinentalX08ObjectSupplement* record) const {
  record->accel_long = accel_long;
  record->accel_lat = accel_lat;
  record->object_type = object_type;
  record->orientation = orientation;
  record->length = length;
  record->width = width;
  record->extended_valid = true;
}

void ClusterQuality::ApplyTo(ContinentalX08ObjectSupplement* record) const {
  record->distance_long_rms = distance_long_rms;
  record->distance_lat_rms = distance_lat_rms;
  record->velocity_long_rms = velocity_long_rms;
  record->velocity_lat_rms = velocity_lat_rms;
  record->cluster_pdh0 = cluster_pdh0;
  record->invalid_state = invalid_state;
  record->ambig_state = ambig_state;
}

bool DecodeRadarState(const std::uint8_t* d, std::size_t len, RadarState* out) {
  if (len < kRadarStateLength) return false;
  out->nvm_read_status = static_cast<std::uint8_t>(Bits(d[0], 7, 7));
  out->nvm_write_status = static_cast<std::uint8_t>(Bits(d[0], 6, 6));
  out->max_distance_cfg =
      static_cast<std::uint16_t>(((static_cast<std::uint32_t>(d[1]) << 2) | Bits(d[2], 7, 6)) * 2u);
  out->voltage_error = static_cast<std::uint8_t>(Bits(d[2], 1, 1));
  out->temporary_error = static_cast<std::uint8_t>(Bits(d[2], 2, 2));
  out->temperature_error = static_cast<std::uint8_t>(Bits(d[2], 3, 3));
  out->persistent_error = static_cast<std::uint8_t>(Bits(d[2], 5, 5));
  out->radar_power_cfg = static_cast<std::uint8_t>((Bits(d[3], 1, 0) << 1) | Bits(d[3], 7, 7));
  out->output_type_cfg = static_cast<std::uint8_t>(Bits(d[5], 3, 2));
  out->send_quality_cfg = static_cast<std::uint8_t>(Bits(d[5], 4, 4));
  out->send_ext_info_cfg = static_cast<std::uint8_t>(Bits(d[5], 5, 5));
  out->motion_rx_state = static_cast<std::uint8_t>(Bits(d[5], 7, 6));
  out->rcs_threshold = static_cast<std::uint8_t>(Bits(d[7], 4, 2));
  return true;
}

bool DecodeClusterStatus(const std::uint8_t* d, std::size_t len, ClusterStatus* out) {
  if (len < kClusterStatusLength) return false;
  out->clusters_near = d[0];
  out->clusters_far = d[1];
  out->cycle_counter = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  out->interface_version = static_cast<std::uint8_t>(Bits(d[4], 7, 4));
  return true;
}

bool DecodeObjectStatus(const std::uint8_t* d, std::size_t len, ObjectStatus* out) {
  if (len < kObjectStatusLength) return false;
  out->number_of_objects = d[0];
  out->cycle_counter = static_cast<std::uint16_t>((d[1] << 8) | d[2]);
  out->interface_version = static_cast<std::uint8_t>(Bits(d[3], 7, 4));
  return true;
}

bool DecodeObjectGeneral(const std::uint8_t* d, std::size_t len, std::uint64_t stamp,
                         ContinentalX08ObjectSupplement* out) {
  if (len < kGeneralLength) return false;
  DecodeGeneralCommon(d, stamp, out);
  const std::uint32_t distance_lat = (Bits(d[2], 2, 0) << 8) | d[3];
  out->distance_lat = static_cast<float>(distance_lat * 0.2 - 204.6);
  out->dynamic_prop = static_cast<std::int32_t>(Bits(d[6], 2, 0));
  return true;
}

bool DecodeObjectQuality(const std::uint8_t* d, std::size_t len, ObjectQuality* out) {
  if (len < kObjectQualityLength) return false;
  out->track_id = d[0];
  out->distance_long_rms = static_cast<std::int32_t>(Bits(d[1], 7, 3));
  out->distance_lat_rms = static_cast<std::int32_t>((Bits(d[1], 2, 0) << 2) | Bits(d[2], 7, 6));
  out->velocity_long_rms = static_cast<std::int32_t>(Bits(d[2], 5, 1));
  out->velocity_lat_rms = static_cast<std::int32_t>((Bits(d[2], 0, 0) << 4) | Bits(d[3], 7, 4));
  out->accel_long_rms = static_cast<std::int32_t>((Bits(d[3], 3, 0) << 1) | Bits(d[4], 7, 7));
  out->accel_lat_rms = static_cast<std::int32_t>(Bits(d[4], 6, 2));
  out->orientation_rms = static_cast<std::int32_t>((Bits(d[4], 1, 0) << 3) | Bits(d[5], 7, 5));
  out->prob_of_exist = static_cast<std::int32_t>(Bits(d[6], 7, 5));
  out->measurement_state = static_cast<std::int32_t>(Bits(d[6], 4, 2));
  return true;
}

bool DecodeObjectExtended(const std::uint8_t* d, std::size_t len, ObjectExtended* out) {
  if (len < kObjectExtendedLength) return false;
  out->track_id = d[0];
  const std::uint32_t accel_long = (static_cast<std::uint32_t>(d[1]) << 3) | Bits(d[2], 7, 5);
  const std::uint32_t accel_lat = (Bits(d[2], 4, 0) << 4) | Bits(d[3], 7, 4);
  const std::uint32_t orientation = (static_cast<std::uint32_t>(d[4]) << 2) | Bits(d[5], 7, 6);
  out->accel_long = static_cast<float>(accel_long * 0.01 - 10.0);
  out->accel_lat = static_cast<float>(accel_lat * 0.01 - 2.5);
  out->object_type = static_cast<std::int32_t>(Bits(d[3], 2, 0));
  out->orientation = static_cast<float>(orientation * 0.4 - 180.0);
  out->length = static_cast<float>(d[6] * 0.2);
  out->width = static_cast<float>(d[7] * 0.2);
  return true;
}

bool DecodeClusterGeneral(const std::uint8_t* d, std::size_t len, std::uint64_t stamp,
                          ContinentalX08ObjectSupplement* out) {
  if (len < kGeneralLength) return false;
  DecodeGeneralCommon(d, stamp, out);
  // 10-bit field at 0.2 m per count, centred like the radar's own cluster list
  // (-102.3 m to +102.3 m).
  const std::uint32_t distance_lat = (Bits(d[2], 1, 0) << 8) | d[3];
  out->distance_lat = static_cast<float>(distance_lat * 0.2 - 102.3);
  out->cluster_dynamic_prop = static_cast<std::int32_t>(Bits(d[6], 2, 0));
  return true;
}

bool DecodeClusterQuality(const std::uint8_t* d, std::size_t len, ClusterQuality* out) {
  if (len < kClusterQualityLength) return false;
  out->track_id = d[0];
  out->distance_long_rms = static_cast<std::int32_t>(Bits(d[1], 7, 3));
  out->distance_lat_rms = static_cast<std::int32_t>((Bits(d[1], 2, 0) << 2) | Bits(d[2], 7, 6));
  out->velocity_long_rms = static_cast<std::int32_t>(Bits(d[2], 5, 1));
  out->velocity_lat_rms = static_cast<std::int32_t>((Bits(d[2], 0, 0) << 4) | Bits(d[3], 7, 4));
  out->cluster_pdh0 = static_cast<std::int32_t>(Bits(d[3], 2, 0));
  out->invalid_state = static_cast<std::int32_t>(Bits(d[4], 7, 3));
  out->ambig_state = static_cast<std::int32_t>(Bits(d[4], 2, 0));
  return true;
}

RadarCanMessage EncodeConfiguration(std::uint8_t sensor_id) {
  RadarCanMessage message = Message(kConfiguration, sensor_id);
  message.data = {0xB9, 0x1F, 0x40, 0x00, 0x08, 0x0C, 0x01, 0x00};
  return message;
}

RadarCanMessage EncodeSpeed(float speed_mps, std::uint8_t sensor_id) {
  const double v = radar::ZeroIfNaN(speed_mps);
  const double magnitude = std::fabs(v);
  std::uint32_t direction = 0;  // standstill
  if (magnitude >= 0.02) direction = v > 0.0 ? 1u : 2u;
  const auto raw = static_cast<std::uint32_t>(TruncateSaturate(magnitude / 0.02, 0, kSpeedCountMax));
  RadarCanMessage message = Message(kSpeed, sensor_id);
  message.data[0] = static_cast<std::uint8_t>((direction << 6) | ((raw >> 8) & 0x1Fu));
  message.data[1] = static_cast<std::uint8_t>(raw & 0xFFu);
  return message;
}

RadarCanMessage EncodeYawRate(float yaw_rate_radps, std::uint8_t sensor_id) {
  const double degrees = radar::ZeroIfNaN(yaw_rate_radps) * 180.0 / kPi;
  // Whole degrees per second first, as the radar has always been fed.
  const auto whole = static_cast<double>(TruncateSaturate(degrees, -100000, 100000));
  const auto raw = static_cast<std::uint32_t>(TruncateSaturate((whole + 327.68) / 0.01, 0, kYawCountMax));
  RadarCanMessage message = Message(kYawRate, sensor_id);
  message.data[0] = static_cast<std::uint8_t>(raw >> 8);
  message.data[1] = static_cast<std::uint8_t>(raw & 0xFFu);
  return message;
}

CycleAssembler::CycleAssembler(std::size_t max_records) : list_(max_records, kTag) {}

ContinentalX08ObjectSupplement* CycleAssembler::FindFirst(std::int32_t track_id) {
  RawRadarObjectList* list = list_.list();
  if (list == nullptr) return nullptr;
  for (auto& object : list->radar_objects_list) {
    auto* record = static_cast<ContinentalX08ObjectSupplement*>(object.get());
    if (record->track_id == track_id) return record;
  }
  return nullptr;
}

void CycleAssembler::Feed(std::uint32_t id, const std::uint8_t* data, std::size_t len, std::uint64_t stamp) {
  len = radar::PayloadLength(len);
  const std::uint32_t message_id = id - IdOffset(sensor_id_);  // ids below the offset wrap and match nothing
  bool complete = true;
  bool in_cycle = false;  // a frame of the cycle being assembled
  switch (message_id) {
    case kRadarState:
      complete = DecodeRadarState(data, len, &radar_state_);
      if (complete) {
        state_known_ = true;
        LogRadarState();
      }
      break;
    case kClusterStatus: {
      ClusterStatus status;
      complete = DecodeClusterStatus(data, len, &status);
      if (complete) {
        ORV_DEBUG(kTag) << "Warning! Output type is cluster : \n"
                        << "Number of clusters near: " << +status.clusters_near << "\n"
                        << "Number of clusters far: " << +status.clusters_far << "\n"
                        << "Measurement cycle counter: " << status.cycle_counter << "\n"
                        << "InterfaceVersion: " << +status.interface_version << "\n";
      }
      break;
    }
    case kObjectStatus: {
      ObjectStatus status;
      complete = DecodeObjectStatus(data, len, &status);
      if (complete) OnObjectStatus(status, stamp);
      break;
    }
    case kObjectGeneral: {
      auto record = std::make_unique<ContinentalX08ObjectSupplement>();
      complete = DecodeObjectGeneral(data, len, stamp, record.get());
      if (!complete) break;
      if (!list_.assembling()) {
        ++stray_messages_;  // its cycle's status did not come, or its cycle was handed over
        stray_general_ = true;
        break;
      }
      in_cycle = true;
      // The general messages of a cycle come before its quality and extended
      // messages, one per object: a later one, or a second one of a track,
      // belongs to another cycle.
      if (number_of_objects_quality_ > 0 || number_of_objects_extended_ > 0 || FindFirst(record->track_id) != nullptr) {
        mixed_ = true;
      }
      // One above the announced count marks the cycle as not whole, also
      // when the record itself is dropped at the list's bound.
      if (number_of_objects_general_ <= number_of_objects_info_) ++number_of_objects_general_;
      if (!list_.AppendToExisting(std::move(record))) number_of_objects_general_ = number_of_objects_info_ + 1;
      break;
    }
    case kObjectQuality: {
      ObjectQuality quality;
      complete = DecodeObjectQuality(data, len, &quality);
      if (complete) {
        if (auto* record = FindFirst(quality.track_id)) {
          if (!record->quality_valid) ++number_of_objects_quality_;
          quality.ApplyTo(record);
          in_cycle = true;
        } else if (list_.assembling()) {
          mixed_ = true;  // a track of another cycle
        } else {
          ++stray_messages_;
        }
      }
      break;
    }
    case kObjectExtended: {
      ObjectExtended extended;
      complete = DecodeObjectExtended(data, len, &extended);
      if (complete) {
        if (auto* record = FindFirst(extended.track_id)) {
          if (!record->extended_valid) ++number_of_objects_extended_;
          extended.ApplyTo(record);
          in_cycle = true;
        } else if (list_.assembling()) {
          mixed_ = true;  // a track of another cycle
        } else {
          ++stray_messages_;
        }
      }
      break;
    }
    case kClusterGeneral: {
      auto record = std::make_unique<ContinentalX08ObjectSupplement>();
      complete = DecodeClusterGeneral(data, len, stamp, record.get());
      // Dropped outside an object cycle; not one of the cycle's objects.
      if (complete) in_cycle = list_.AppendToExisting(std::move(record));
      break;
    }
    case kClusterQuality: {
      ClusterQuality quality;
      complete = DecodeClusterQuality(data, len, &quality);
      if (complete && list_.assembling()) {
        in_cycle = true;
        for (auto& object : list_.list()->radar_objects_list) {
          auto* record = static_cast<ContinentalX08ObjectSupplement*>(object.get());
          if (record->track_id == quality.track_id) quality.ApplyTo(record);
        }
      }
      break;
    }
    default:
      break;  // other radars' ids and messages the parser does not use
  }
  if (!complete) {
    ORV_WARN_EVERY_SEC(kTag, 1) << "frame 0x" << std::hex << id << std::dec << " with " << len
                                << " data bytes is too short, ignored";
  }
  if (in_cycle) {
    RawRadarObjectList* list = list_.list();
    if (stamp > list->stamp) list->stamp = stamp;
    EndIfComplete();
  }
}

void CycleAssembler::OnObjectStatus(const ObjectStatus& status, std::uint64_t stamp) {
  // A status repeated with the same counter belongs to the cycle it started.
  if (counter_known_ && status.cycle_counter == measurement_cycle_counter_) return;
  if (list_.assembling()) {
    // The next cycle began before this one ended by itself: whole when it
    // holds the objects its status announced. The quality and extended
    // messages that did not come are missing from their objects only.
    EndCycle(!mixed_ && number_of_objects_general_ == number_of_objects_info_);
  }
  if (counter_known_) {
    const std::uint16_t step = static_cast<std::uint16_t>(status.cycle_counter - measurement_cycle_counter_);
    if (step > 1u && step < 0x8000u) {
      // Frames outside a cycle were those of the skipped cycles (their
      // status lost): counted with them.
      losses_.missed += step - 1u;
    } else {
      // Late or surplus frames of the cycle handed over: no list has them.
      losses_.messages += stray_messages_;
    }
  }
  // Before the first status the node joined in the middle of a cycle: the
  // frames of its start were never there to lose.
  stray_messages_ = 0;
  stray_general_ = false;
  counter_known_ = true;
  measurement_cycle_counter_ = status.cycle_counter;
  number_of_objects_info_ = status.number_of_objects;
  number_of_objects_general_ = 0;
  number_of_objects_quality_ = 0;
  number_of_objects_extended_ = 0;
  mixed_ = false;
  list_.Start();
  list_.list()->stamp = stamp;
  ORV_DEBUG(kTag) << "Output type is object : \n"
                  << "Number of objects: " << +status.number_of_objects << "\n"
                  << "Measurement cycle counter: " << status.cycle_counter << "\n"
                  << "InterfaceVersion: " << +status.interface_version << "\n";
  EndIfComplete();
}

bool CycleAssembler::SendsQuality() const { return !state_known_ || radar_state_.send_quality_cfg != 0; }

bool CycleAssembler::SendsExtended() const { return !state_known_ || radar_state_.send_ext_info_cfg != 0; }

void CycleAssembler::EndIfComplete() {
  const std::uint16_t n = number_of_objects_info_;
  if (mixed_) return;  // wait for the next status
  if (number_of_objects_general_ == n && (!SendsQuality() || number_of_objects_quality_ >= n) &&
      (!SendsExtended() || number_of_objects_extended_ >= n)) {
    EndCycle(true);
  }
}

void CycleAssembler::EndCycle(bool whole) {
  const std::uint16_t n = number_of_objects_info_;
  ORV_DEBUG(kTag) << "radar_objects_list.size: " << list_.size();
  ORV_DEBUG(kTag) << "number_of_objects_info_: " << n;
  ORV_DEBUG(kTag) << "number_of_objects_quality_: " << number_of_objects_quality_;
  ORV_DEBUG(kTag) << "number_of_objects_extended_: " << number_of_objects_extended_;
  std::unique_ptr<RawRadarObjectList> list = list_.Take();
  if (!whole) {
    ++losses_.incomplete;
    return;
  }
  // Messages the radar said it sends and that did not come for an object.
  // Before its state message it has said nothing: nothing is missing.
  // (A cluster record can take an object's message too: never below 0.)
  auto missing = [n](std::uint16_t came) -> std::uint64_t { return came < n ? n - came : 0u; };
  if (state_known_ && radar_state_.send_quality_cfg != 0) losses_.messages += missing(number_of_objects_quality_);
  if (state_known_ && radar_state_.send_ext_info_cfg != 0) losses_.messages += missing(number_of_objects_extended_);
  completed_.push_back(std::move(list));
}

std::unique_ptr<RawRadarObjectList> CycleAssembler::TakeCompleted() {
  if (completed_.empty()) return nullptr;
  std::unique_ptr<RawRadarObjectList> list = std::move(completed_.front());
  completed_.pop_front();
  return list;
}

RadarCycleLosses CycleAssembler::TakeLosses() {
  const RadarCycleLosses taken = losses_;
  losses_ = RadarCycleLosses{};
  return taken;
}

void CycleAssembler::EndOfInput() {
  if (list_.assembling()) EndCycle(false);
  if (counter_known_) {
    // An object without its status: a cycle whose status was lost. Quality
    // and extended messages alone: late ones of the cycle handed over.
    if (stray_general_) {
      ++losses_.incomplete;
    } else {
      losses_.messages += stray_messages_;
    }
  }
  stray_messages_ = 0;
  stray_general_ = false;
}

void CycleAssembler::LogRadarState() const {
  const RadarState& s = radar_state_;
  ORV_DEBUG(kTag) << "Conti Radar state feedback : \n"
                  << "NVM Read Status: " << +s.nvm_read_status << "\n"
                  << "NVM write Status: " << +s.nvm_write_status << "\n"
                  << "State Voltage Error: " << +s.voltage_error << "\n"
                  << "Max Distance Cfg: " << s.max_distance_cfg << "\n"
                  << "Persistent Error: " << +s.persistent_error << "\n"
                  << "Temperature Error: " << +s.temperature_error << "\n"
                  << "Temporary Error: " << +s.temporary_error << "\n"
                  << "Radar Power Cfg: " << +s.radar_power_cfg << "\n"
                  << "Output Type Cfg: " << +s.output_type_cfg << "\n"
                  << "Send Quality Cfg: " << +s.send_quality_cfg << "\n"
                  << "Send Ext Info Cfg: " << +s.send_ext_info_cfg << "\n"
                  << "Motion Rx State: " << +s.motion_rx_state << "\n"
                  << "RCS Threshold: " << +s.rcs_threshold << "\n";
}

}  // namespace x08
}  // namespace sensor
}  // namespace orvanta

// ---- parser ----

namespace orvanta {
namespace sensor {

namespace {

constexpr std::int64_t kTxParam = 500;

[[maybe_unused]] const bool kRegistered = RegisterRadarParser<ContinentalX08RadarParser>("ContinentalX08RadarParser");

}  // namespace

ContinentalX08RadarParser::~ContinentalX08RadarParser() {
  // The parser thread calls dispatch on this object: it must be gone before
  // the model's members are.
  Stop();
  Join();
}

adStatus_t ContinentalX08RadarParser::initThreadPool(const RadarProperty& property) {
  sensor_id_ = property.sensor_id;
  assembler_.set_sensor_id(property.sensor_id);
  return AD_STATUS_SUCCESS;
}

void ContinentalX08RadarParser::dispatch(CanFrame* frame) {
  FeedFrame(frame, x08::kTag, [this](const CanFrame& f) {
    assembler_.Feed(f.id, f.data, f.len, f.timestamp);
    return assembler_.TakeCompleted();
  });
  // A status can complete two cycles at once: the one it ends, and its own
  // when it announces no objects.
  while (auto list = assembler_.TakeCompleted()) QueueCompletedList(std::move(list));
  CountLost(assembler_.TakeLosses());
}

void ContinentalX08RadarParser::EndOfInput() {
  assembler_.EndOfInput();
  CountLost(assembler_.TakeLosses());
}

adStatus_t ContinentalX08RadarParser::SendConfiguration(const Any& /*config*/) { return AD_STATUS_SUCCESS; }

adStatus_t ContinentalX08RadarParser::Send(const StructCanbusDataType& data, const std::uint64_t& /*stamp*/) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  adStatus_t config_status = AD_STATUS_SUCCESS;
  if (!obj_config_sent_) {
    // Sent once per parser; a failed attempt is repeated with the next Send so
    // that the radar does get its configuration.
    config_status = SendObjConfig();
    obj_config_sent_ = config_status == AD_STATUS_SUCCESS;
  }
  adStatus_t status = SendSpeedInfo(data);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  status = SendYawRate(data);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return config_status;
}

adStatus_t ContinentalX08RadarParser::SendObjConfig() {
  const adStatus_t status = SendFrame(radar::ToCanFrame(x08::EncodeConfiguration(sensor_id_), kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t ContinentalX08RadarParser::SendSpeedInfo(const StructCanbusDataType& data) {
  ORV_TRACE(x08::kTag) << " true_input_speed: " << data.speed;
  const adStatus_t status = SendFrame(radar::ToCanFrame(x08::EncodeSpeed(data.speed, sensor_id_), kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t ContinentalX08RadarParser::SendYawRate(const StructCanbusDataType& data) {
  ORV_TRACE(x08::kTag) << " true_ input_can_rx_yaw_rate: " << data.yaw_rate * 180.0 / kPi;
  const adStatus_t status = SendFrame(radar::ToCanFrame(x08::EncodeYawRate(data.yaw_rate, sensor_id_), kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

}  // namespace sensor
}  // namespace orvanta
