#include "parser/radar/delphi_esr_radar_parser.h"

#include <algorithm>
#include <cmath>
#include <ios>
#include <thread>

#include "devhub/parser/radar/radar_objects.h"
#include "devhub/parser/radar/radar_parser_factory.h"
#include "groundwork/log.h"
#include "groundwork/math_constants.h"

// ---- message codecs and cycle assembly ----

namespace orvanta {
namespace sensor {
namespace esr {

using radar::Bits;
using radar::RadarCanMessage;
using radar::SignExtend;
using radar::TruncateSaturate;

namespace {


constexpr std::size_t kStatusLength = 8;
constexpr std::size_t kTrackLength = 8;
constexpr std::size_t kMotionGroupLength = 8;  // groups 0..8: bytes 1..7 carry the flags
constexpr std::size_t kMotionTrack63Length = 2;

constexpr std::int64_t kSpeedCountMax = (1 << 11) - 1;  // S bits 10..0
constexpr std::int64_t kYawCountMin = -(1 << 11);       // Y, 12-bit two's complement
constexpr std::int64_t kYawCountMax = (1 << 11) - 1;

}  // namespace

bool DecodeStatus(const std::uint8_t* d, std::size_t len, Status* out) {
  if (len < kStatusLength) return false;
  out->communication_error = Bits(d[1], 6, 6) != 0;
  out->scan_index = static_cast<std::uint16_t>((d[3] << 8) | d[4]);
  const std::uint32_t yaw = (static_cast<std::uint32_t>(d[5]) << 4) | Bits(d[6], 7, 4);
  out->yaw_rate_dps = static_cast<float>(SignExtend(yaw, 12) * 0.0625);
  const std::uint32_t speed = (Bits(d[6], 2, 0) << 8) | d[7];
  out->speed_mps = static_cast<float>(speed * 0.0625);
  return true;
}

bool DecodeTrack(std::uint32_t id, const std::uint8_t* d, std::size_t len, std::uint64_t stamp,
                 DelphiESRObjectSupplement* out) {
  if (len < kTrackLength) return false;
  out->recv_time_ns = stamp;
  out->track_id = static_cast<std::uint8_t>(id & 0xFFu);
  out->track_oncoming = Bits(d[0], 0, 0) != 0;
  out->track_group_changed = Bits(d[0], 1, 1) != 0;
  out->track_lat_rate = static_cast<float>(SignExtend(Bits(d[0], 7, 2), 6) * 0.25);
  out->track_status = static_cast<std::uint8_t>(Bits(d[1], 7, 5));
  const std::int32_t angle = SignExtend((Bits(d[1], 4, 0) << 5) | Bits(d[2], 7, 3), 10);
  out->track_angle = static_cast<float>(-angle * 0.1 * kPi / 180.0);
  out->track_range = static_cast<float>(((Bits(d[2], 2, 0) << 8) | d[3]) * 0.1);
  out->track_bridge_object = Bits(d[4], 7, 7) != 0;
  out->track_rolling_count = Bits(d[4], 6, 6) != 0;
  out->track_width = static_cast<float>(Bits(d[4], 5, 2) * 0.5);
  out->track_range_accel = static_cast<float>(SignExtend((Bits(d[4], 1, 0) << 8) | d[5], 10) * 0.05);
  out->track_med_range_mode = static_cast<std::uint8_t>(Bits(d[6], 7, 6));
  out->track_range_rate = static_cast<float>(SignExtend((Bits(d[6], 5, 0) << 8) | d[7], 14) * 0.01);
  return true;
}

bool DecodeTrackMotion(const std::uint8_t* d, std::size_t len, TrackMotion* out) {
  if (len < 1) return false;
  const auto group = static_cast<std::uint8_t>(Bits(d[0], 3, 0));
  if (group <= 8 && len < kMotionGroupLength) return false;
  if (group == 9 && len < kMotionTrack63Length) return false;
  out->group = group;
  out->bank = static_cast<std::uint8_t>(Bits(d[0], 4, 4));
  const int flags = group <= 8 ? 7 : (group == 9 ? 1 : 0);
  for (int k = 0; k < 7; ++k) out->moving[k] = k < flags && Bits(d[k + 1], 5, 5) != 0;
  return true;
}

std::int8_t LateralOffsetCount(float offset_m, bool positive) {
  double value = radar::ZeroIfNaN(offset_m);
  if (!positive) value = -value;
  return static_cast<std::int8_t>(TruncateSaturate(value * 64.0, -128, 127));
}

std::int8_t AngleMisalignmentCount(float angle, bool positive, bool in_degrees) {
  double degrees = radar::ZeroIfNaN(angle);
  if (!in_degrees) degrees = degrees * 180.0 / kPi;
  if (!positive) degrees = -degrees;
  return static_cast<std::int8_t>(TruncateSaturate(degrees * 16.0, -128, 127));
}

RadarCanMessage EncodeVehicleMotion(float speed_mps, float yaw_rate_radps) {
  const double v = radar::ZeroIfNaN(speed_mps);
  const double omega = radar::ZeroIfNaN(yaw_rate_radps);
  const auto s = static_cast<std::uint32_t>(TruncateSaturate(std::fabs(v) * 16.0, 0, kSpeedCountMax));
  const auto y = static_cast<std::uint32_t>(
      static_cast<std::int32_t>(TruncateSaturate(-omega / kPi * 180.0 * 16.0, kYawCountMin, kYawCountMax)));
  RadarCanMessage message;
  message.id = kVehicleMotion;
  message.data[0] = static_cast<std::uint8_t>((s >> 3) & 0xFFu);
  message.data[1] = static_cast<std::uint8_t>(((s & 0x7u) << 5) | (v < 0.0 ? 0x10u : 0u) | ((y >> 8) & 0x0Fu));
  message.data[2] = static_cast<std::uint8_t>(y & 0xFFu);
  message.data[3] = 0x80;
  return message;
}

RadarCanMessage EncodeScanAck(std::uint16_t scan_index, std::int8_t angle_count, std::int8_t offset_count,
                              std::uint8_t control_flags) {
  RadarCanMessage message;
  message.id = kScanAck;
  message.data[0] = static_cast<std::uint8_t>(scan_index >> 8);
  message.data[1] = static_cast<std::uint8_t>(scan_index & 0xFFu);
  message.data[4] = static_cast<std::uint8_t>(angle_count);
  message.data[5] = static_cast<std::uint8_t>(offset_count);
  message.data[7] = static_cast<std::uint8_t>(control_flags | 0x20u);
  return message;
}

CycleAssembler::CycleAssembler(std::size_t max_records) : list_(max_records, kTag) {}

std::unique_ptr<RawRadarObjectList> CycleAssembler::Feed(std::uint32_t id, const std::uint8_t* data,
                                                         std::size_t len, std::uint64_t stamp) {
  len = radar::PayloadLength(len);
  bool complete = true;
  std::unique_ptr<RawRadarObjectList> done;
  if (id == 0) {
    return done;
  } else if (id == kTrackMotion) {
    TrackMotion motion;
    complete = DecodeTrackMotion(data, len, &motion);
    if (complete) done = OnTrackMotion(motion);
    if (done) done->stamp = std::max(done->stamp, stamp);  // the scan's last frame
  } else if (id >= kFirstTrack && id <= kLastTrack) {
    auto track = std::make_unique<DelphiESRObjectSupplement>();
    complete = DecodeTrack(id, data, len, stamp, track.get());
    if (complete) {
      OnTrack(std::move(track));
      if (RawRadarObjectList* list = list_.list()) list->stamp = std::max(list->stamp, stamp);
    }
  } else if (id == kStatus) {
    Status status;
    complete = DecodeStatus(data, len, &status);
    if (complete) OnStatus(status);
  }
  if (!complete) {
    ORV_WARN_EVERY_SEC(kTag, 1) << "frame 0x" << std::hex << id << std::dec << " with " << len
                                << " data bytes is too short, ignored";
  }
  return done;
}

void CycleAssembler::OnStatus(const Status& status) {
  scan_index_.store(status.scan_index, std::memory_order_relaxed);
  if (status.communication_error) {
    ORV_ERROR("") << " pid = " << std::this_thread::get_id()
                  << " radar communication error detected, please check if correctly send vehicle_info";
  }
  ORV_TRACE(kTag) << "true_ CAN_TX_VEHICLE_SPEED_CALC: " << status.speed_mps
                  << " true_ CAN_TX_YAW_RATE_CALC: " << status.yaw_rate_dps;
  ORV_TRACE(kTag) << "CAN_TX_SCAN_INDEX: " << status.scan_index;
}

void CycleAssembler::OnTrack(std::unique_ptr<DelphiESRObjectSupplement> track) {
  bool moving = false;
  track->motion_valid = QueryMotion(track->track_rolling_count ? 1 : 0, track->track_id, &moving);
  track->moving = track->motion_valid && moving;
  ORV_TRACE("") << "radar motion status: (id: " << +track->track_id << ") ("
                << (track->motion_valid ? "valid" : "invalid") << ") (" << (track->moving ? "moving" : "static)");
  list_.Append(std::move(track));
}

std::unique_ptr<RawRadarObjectList> CycleAssembler::OnTrackMotion(const TrackMotion& motion) {
  std::unique_ptr<RawRadarObjectList> done;
  if (motion.bank != last_motion_bank_ && list_.assembling()) done = list_.Take();  // the scan is complete
  last_motion_bank_ = motion.bank;
  if (motion.group <= 8) {
    for (int k = 0; k < 7; ++k) moving_[motion.bank][7 * motion.group + k] = motion.moving[k];
    group_valid_[motion.bank][motion.group] = true;
  } else if (motion.group == 9) {
    moving_[motion.bank][63] = motion.moving[0];
    group_valid_[motion.bank][9] = true;
  } else {
    ORV_ERROR(kTag) << "Error in decoding group id";
  }
  return done;
}

bool CycleAssembler::QueryMotion(int bank, int track, bool* moving) const {
  if (track > kTracks - 1 || track < 0 || bank < 0 || bank > 1) {
    ORV_ERROR("") << "Error in decoding track_id";
    return false;
  }
  const bool valid = group_valid_[bank][track / 7];
  if (valid) *moving = moving_[bank][track];
  return valid;
}

}  // namespace esr

// ---- parser ----

namespace {

constexpr std::int64_t kTxParam = 100;

}  // namespace

void DelphiESRRadarParser::dispatch(CanFrame* frame) {
  FeedFrame(frame, esr::kTag, [this](const CanFrame& f) { return assembler_.Feed(f.id, f.data, f.len, f.timestamp); });
}

DelphiESRRadarParser::~DelphiESRRadarParser() {
  // The parser thread calls dispatch on this object: it must be gone before
  // the model's members are.
  Stop();
  Join();
}

adStatus_t DelphiESRRadarParser::initThreadPool(const RadarProperty& /*property*/) { return AD_STATUS_SUCCESS; }

void DelphiESRRadarParser::set_lateral_offset(float offset, bool positive) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  lateral_offset_count_ = esr::LateralOffsetCount(offset, positive);
}

void DelphiESRRadarParser::set_angle_misalignment(float angle, bool positive, bool in_degrees) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  angle_misalignment_count_ = esr::AngleMisalignmentCount(angle, positive, in_degrees);
}

adStatus_t DelphiESRRadarParser::Send(const StructCanbusDataType& data, const std::uint64_t& /*stamp*/) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  adStatus_t status = send_0x4F0(data);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  status = send_0x4F1();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t DelphiESRRadarParser::SendConfiguration(const Any& config) {
  const ESRRadarConfig* esr_config = AnyCast<ESRRadarConfig>(config);
  if (esr_config == nullptr) {
    ORV_ERROR(esr::kTag) << "radar configuration holds no ESRRadarConfig, nothing sent";
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  lateral_offset_count_ = esr::LateralOffsetCount(esr_config->lateral_offset, esr_config->lateral_offset_positive);
  angle_misalignment_count_ = esr::AngleMisalignmentCount(
      esr_config->angle_misalignment, esr_config->angle_positive, esr_config->angle_in_degrees);
  control_flags_ = esr_config->control_flags;
  const adStatus_t status = send_0x4F1();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t DelphiESRRadarParser::send_0x4F0(const StructCanbusDataType& data) {
  ORV_TRACE(esr::kTag) << " true_ input_can_rx_yaw_rate: " << data.yaw_rate / kPi * 180.0
                       << " true_ input_speed: " << data.speed;
  const adStatus_t status = SendFrame(radar::ToCanFrame(esr::EncodeVehicleMotion(data.speed, data.yaw_rate), kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t DelphiESRRadarParser::send_0x4F1() {
  const std::uint16_t scan_index = assembler_.scan_index();
  ORV_TRACE(esr::kTag) << "CAN_RX_SCAN_INDEX_ACK: " << scan_index;
  const adStatus_t status = SendFrame(radar::ToCanFrame(
      esr::EncodeScanAck(scan_index, angle_misalignment_count_, lateral_offset_count_, control_flags_), kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

namespace {
[[maybe_unused]] const bool kRegistered = RegisterRadarParser<DelphiESRRadarParser>("DelphiESRRadarParser");
}  // namespace

}  // namespace sensor
}  // namespace orvanta
