// The 14-byte CAN record and its conversion to and from CanFrame.
#include <cstring>

#include "devhub/data_type.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t GetU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

template <>
adStatus_t convert_data<CanFrame, RawData>(const CanFrame& frame, RawData* out) {
  if (out == nullptr || out->data == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  if (frame.len > kCanMaxDataLength) {
    ORV_ERROR_EVERY_SEC("CAN_RECORD", 1) << "frame 0x" << std::hex << frame.id << std::dec << " has length "
                                         << frame.len << ", more than 8; not converted";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  std::uint8_t* record = out->data;
  PutU32(record + kCanRecordIdOffset, frame.id);
  PutU16(record + kCanRecordLenOffset, frame.len);
  std::memcpy(record + kCanRecordDataOffset, frame.data, sizeof(frame.data));
  out->size = kCanRecordSize;
  out->timestamp = frame.timestamp;
  return AD_STATUS_SUCCESS;
}

template <>
adStatus_t convert_data<RawData, CanFrame>(const RawData& data, CanFrame* out) {
  if (out == nullptr || data.data == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  if (data.size != kCanRecordSize) {
    ORV_ERROR_EVERY_SEC("CAN_RECORD", 1) << "record of " << data.size << " bytes dropped; a CAN record has "
                                         << kCanRecordSize << " bytes";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  const std::uint8_t* record = data.data;
  const std::uint16_t len = GetU16(record + kCanRecordLenOffset);
  if (len > kCanMaxDataLength) {
    ORV_ERROR_EVERY_SEC("CAN_RECORD", 1) << "record with length " << len << ", more than 8, dropped";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  out->id = GetU32(record + kCanRecordIdOffset);
  out->len = len;
  std::memcpy(out->data, record + kCanRecordDataOffset, sizeof(out->data));
  out->timestamp = data.timestamp;
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
