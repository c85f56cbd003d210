#include "parser/radar/delphi_srr_radar_parser.h"

#include <ios>
#include <limits>

#include "devhub/parser/radar/radar_parser_factory.h"
#include "groundwork/log.h"
#include "groundwork/math_constants.h"

// ---- message codecs and cycle assembly ----

namespace orvanta {
namespace sensor {
namespace srr {

using radar::Bits;
using radar::RadarCanMessage;
using radar::TruncateSaturate;

namespace {


constexpr std::size_t kStatusLength = 7;  // counter in byte 1, time stamp in bytes 3..6
constexpr std::size_t kObjectLength = 8;

constexpr std::uint32_t kTimerStep = 50000;
constexpr std::uint32_t kTimerWrap = 16750000;

RadarCanMessage Message(std::uint32_t id) {
  RadarCanMessage message;
  message.id = id;
  return message;
}

}  // namespace

void ObjectSecond::ApplyTo(DelphiSRRObjectSupplement* object) const {
  object->object_velocity_x = object_velocity_x;
  object->object_velocity_y = object_velocity_y;
  object->object_pos_x = object_pos_x;
  object->object_signal_5 = object_signal_5;
  object->object_signal_6 = object_signal_6;
  object->object_signal_7 = object_signal_7;
}

bool DecodeStatus(const std::uint8_t* d, std::size_t len, Status* out) {
  if (len < kStatusLength) return false;
  out->message_counter = static_cast<std::uint8_t>(Bits(d[1], 7, 4));
  const std::uint32_t stamp = (static_cast<std::uint32_t>(d[3]) << 24) | (static_cast<std::uint32_t>(d[4]) << 16) |
                              (static_cast<std::uint32_t>(d[5]) << 8) | d[6];
  out->message_timestamp = static_cast<float>(static_cast<double>(static_cast<float>(stamp)) * 0.0001);
  return true;
}

bool DecodeObjectFirst(const std::uint8_t* d, std::size_t len, DelphiSRRObjectSupplement* out,
                       std::uint8_t* object_counter) {
  if (len < kObjectLength) return false;
  out->object_acc_x = static_cast<float>(((Bits(d[2], 0, 0) << 8) | d[3]) * 0.1 - 25.6);
  out->object_acc_y = static_cast<float>(Bits(d[2], 7, 1) * 0.1 - 6.4);
  out->object_signal_1 = static_cast<float>(((Bits(d[6], 5, 0) << 5) | Bits(d[7], 7, 3)) * 0.1 - 102.3);
  out->object_flag_1 = static_cast<std::uint8_t>(Bits(d[4], 7, 7));
  out->object_signal_2 = Bits(d[4], 6, 3);
  out->object_signal_3 = Bits(d[4], 2, 1);
  out->object_track_id = Bits(d[5], 7, 1);
  out->object_signal_4 = Bits(d[6], 7, 6);
  *object_counter = static_cast<std::uint8_t>(Bits(d[1], 7, 4));
  return true;
}

bool DecodeObjectSecond(const std::uint8_t* d, std::size_t len, ObjectSecond* out) {
  if (len < kObjectLength) return false;
  out->object_velocity_x = static_cast<float>(((Bits(d[4], 1, 0) << 8) | d[5]) * 0.1 - 51.1);
  out->object_velocity_y = static_cast<float>(((Bits(d[3], 3, 0) << 6) | Bits(d[4], 7, 2)) * 0.1 - 51.1);
  out->object_pos_x = static_cast<float>(((Bits(d[1], 6, 0) << 5) | Bits(d[2], 7, 3)) * 0.1 - 127.0);
  out->object_signal_5 = static_cast<float>(Bits(d[6], 7, 2) * 0.1);
  out->object_signal_6 = static_cast<float>((Bits(d[2], 2, 0) << 4) | Bits(d[3], 7, 4));
  out->object_signal_7 = static_cast<float>((Bits(d[6], 1, 0) << 7) | Bits(d[7], 7, 1)) - 180.0f;
  return true;
}

std::uint16_t SpeedCount(float speed_mps) {
  const double count = radar::ZeroIfNaN(speed_mps) * 3.6 / kSpeedResolution;
  return static_cast<std::uint16_t>(TruncateSaturate(count, 0, 0x7FFF));
}

std::uint16_t YawRateCount(float yaw_rate_radps) {
  const double count = -(radar::ZeroIfNaN(yaw_rate_radps) / kPi * 180.0) / kYawRateResolution;
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(TruncateSaturate(count, -2048, 2047)));
}

std::uint32_t AccelerationWord(float acceleration, float acceleration_upper) {
  const double word = radar::ZeroIfNaN(acceleration) / kAccelerationResolution +
                      radar::ZeroIfNaN(acceleration_upper) * 65536.0;
  return static_cast<std::uint32_t>(TruncateSaturate(word, 0, std::numeric_limits<std::uint32_t>::max()));
}

RadarCanMessage EncodeVelocity(std::uint16_t speed_count) {
  RadarCanMessage message = Message(kVelocity);
  message.data[0] = static_cast<std::uint8_t>((speed_count >> 8) & 0x7Fu);
  message.data[1] = static_cast<std::uint8_t>(speed_count & 0xFFu);
  return message;
}

RadarCanMessage EncodeYawRate(std::uint16_t yaw_count) {
  RadarCanMessage message = Message(kYawRate);
  message.data[4] = static_cast<std::uint8_t>((yaw_count >> 8) & 0x0Fu);
  message.data[5] = static_cast<std::uint8_t>(yaw_count & 0xFFu);
  return message;
}

RadarCanMessage EncodeAcceleration(std::uint32_t acceleration_word) {
  RadarCanMessage message = Message(kAcceleration);
  message.data[0] = static_cast<std::uint8_t>(acceleration_word >> 24);
  message.data[1] = static_cast<std::uint8_t>((acceleration_word >> 16) & 0xFFu);
  message.data[2] = static_cast<std::uint8_t>((acceleration_word >> 8) & 0xFFu);
  message.data[3] = static_cast<std::uint8_t>(acceleration_word & 0xFFu);
  return message;
}

RadarCanMessage EncodeTimeSync(std::uint16_t trig_counter, std::uint32_t timer_value) {
  RadarCanMessage message = Message(kTimeSync);
  message.data[2] = static_cast<std::uint8_t>(trig_counter >> 8);
  message.data[3] = static_cast<std::uint8_t>(trig_counter & 0xFFu);
  message.data[4] = static_cast<std::uint8_t>((timer_value >> 16) & 0xFFu);
  message.data[5] = static_cast<std::uint8_t>((timer_value >> 8) & 0xFFu);
  message.data[6] = static_cast<std::uint8_t>(timer_value & 0xFFu);
  return message;
}

RadarCanMessage TimeSync::Next() {
  timer_value_ = (timer_ticks_ + 1) * kTimerStep;
  timer_ticks_ = timer_value_ >= kTimerWrap ? 0 : timer_ticks_ + 1;
  ++trig_counter_;  // wraps from 65535 to 0
  ORV_TRACE(kTag) << "\n trig_counter_:  " << trig_counter_ << "\n timer_value_0x04_: " << timer_value_;
  return EncodeTimeSync(trig_counter_, timer_value_);
}

CycleAssembler::CycleAssembler(std::size_t max_records) : list_(max_records, kTag) {}

std::unique_ptr<RawRadarObjectList> CycleAssembler::Feed(std::uint32_t id, const std::uint8_t* data,
                                                         std::size_t len) {
  len = radar::PayloadLength(len);
  bool complete = true;
  std::unique_ptr<RawRadarObjectList> done;
  if (id == 0) {
    return done;
  } else if (id == kStatus) {
    Status status;
    complete = DecodeStatus(data, len, &status);
    if (complete) done = OnStatus(status);
  } else if (id >= kFirstObject && id <= kLastObject) {
    if ((id & 1u) == 0) {
      auto object = std::make_unique<DelphiSRRObjectSupplement>();
      std::uint8_t object_counter = 0;
      complete = DecodeObjectFirst(data, len, object.get(), &object_counter);
      if (complete) OnFirst(std::move(object), object_counter);
    } else {
      ObjectSecond second;
      complete = DecodeObjectSecond(data, len, &second);
      if (complete) OnSecond(second);
    }
  }
  if (!complete) {
    ORV_WARN_EVERY_SEC(kTag, 1) << "frame 0x" << std::hex << id << std::dec << " with " << len
                                << " data bytes is too short, ignored";
  }
  return done;
}

std::unique_ptr<RawRadarObjectList> CycleAssembler::OnStatus(const Status& status) {
  message_timestamp_ = status.message_timestamp;
  ORV_TRACE(kTag) << "message_timestamp : " << message_timestamp_ << " message_counter : " << +status.message_counter
                  << " message_counter_ : " << message_counter_;
  std::unique_ptr<RawRadarObjectList> done;
  if (status.message_counter != message_counter_ && list_.assembling()) {
    ORV_TRACE(kTag) << "radar_object_list_.size(): " << list_.size();
    message_counter_ = status.message_counter;
    drop_next_second_ = false;
    done = list_.Take();  // the scan is complete
  }
  return done;
}

void CycleAssembler::OnFirst(std::unique_ptr<DelphiSRRObjectSupplement> object, std::uint8_t object_counter) {
  ORV_TRACE(kTag) << "debug srr parser : \n"
                  << "object_counter: " << +object_counter << "\n"
                  << "object_track_id: " << object->object_track_id << "\n"
                  << "object_acc_y: " << object->object_acc_y << "\n"
                  << "object_acc_x: " << object->object_acc_x << "\n";
  drop_next_second_ = !list_.Append(std::move(object));
  ORV_TRACE(kTag) << "radar_object_list_.radar_objects_list.size(): " << list_.size();
}

void CycleAssembler::OnSecond(const ObjectSecond& second) {
  if (drop_next_second_) {
    drop_next_second_ = false;
    return;
  }
  RawRadarObjectList* list = list_.list();
  if (list == nullptr) {
    ORV_ERROR(kTag) << "radar_objects_list is nullptr!";
    return;
  }
  if (list->radar_objects_list.empty()) {
    ORV_ERROR(kTag) << "radar_objects_list is empty()!";
    return;
  }
  RawRadarObject* last = list->radar_objects_list.back().get();
  auto* object = last != nullptr ? static_cast<DelphiSRRObjectSupplement*>(last->getThisPtr()) : nullptr;
  if (object == nullptr) {
    ORV_ERROR(kTag) << "raw_ptr is nullptr";
    return;
  }
  second.ApplyTo(object);
  ORV_TRACE(kTag) << "debug srr parser : \n"
                  << "object_pos_x: " << object->object_pos_x << "\n"
                  << "object_velocity_y: " << object->object_velocity_y << "\n"
                  << "object_velocity_x: " << object->object_velocity_x << "\n";
}

}  // namespace srr

// ---- parser ----

namespace {

constexpr std::int64_t kTxParam = 100;

}  // namespace

void DelphiSRRRadarParser::dispatch(CanFrame* frame) {
  FeedFrame(frame, srr::kTag, [this](const CanFrame& f) { return assembler_.Feed(f.id, f.data, f.len); });
}

DelphiSRRRadarParser::~DelphiSRRRadarParser() {
  // The parser thread calls dispatch on this object: it must be gone before
  // the model's members are.
  Stop();
  Join();
}

adStatus_t DelphiSRRRadarParser::initThreadPool(const RadarProperty& /*property*/) { return AD_STATUS_SUCCESS; }

adStatus_t DelphiSRRRadarParser::SendConfiguration(const Any& /*config*/) { return AD_STATUS_SUCCESS; }

adStatus_t DelphiSRRRadarParser::Send(const StructCanbusDataType& data, const std::uint64_t& /*stamp*/) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  const std::uint16_t speed = srr::SpeedCount(data.speed);
  const std::uint16_t yaw = srr::YawRateCount(data.yaw_rate);
  const std::uint32_t acceleration = srr::AccelerationWord(data.acceleration, data.acceleration_upper);
  const adStatus_t results[] = {SendVelocity(speed), SendYawRate(yaw), SendAcceleration(acceleration),
                                SendTimeSync()};
  ORV_TRACE(srr::kTag) << " true_ input_can_rx_yaw_rate: " << yaw << " true_ input_acceleration: " << acceleration
                       << " true_ input_speed: " << speed;
  for (adStatus_t status : results) {
    if (status != AD_STATUS_SUCCESS) return status;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t DelphiSRRRadarParser::SendVelocity(const std::uint16_t& speed_count) {
  return SendMessage(srr::EncodeVelocity(speed_count));
}

adStatus_t DelphiSRRRadarParser::SendYawRate(const std::uint16_t& yaw_count) {
  return SendMessage(srr::EncodeYawRate(yaw_count));
}

adStatus_t DelphiSRRRadarParser::SendAcceleration(const std::uint32_t& acceleration_word) {
  return SendMessage(srr::EncodeAcceleration(acceleration_word));
}

adStatus_t DelphiSRRRadarParser::SendTimeSync() { return SendMessage(time_sync_.Next()); }

adStatus_t DelphiSRRRadarParser::SendMessage(const radar::RadarCanMessage& message) {
  const adStatus_t status = SendFrame(radar::ToCanFrame(message, kTxParam));
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

namespace {
[[maybe_unused]] const bool kRegistered = RegisterRadarParser<DelphiSRRRadarParser>("DelphiSRRRadarParser");
}  // namespace

}  // namespace sensor
}  // namespace orvanta
