// The 14-byte CAN record and its conversion to and from CanFrame.
#include <cstring>

#include "devhub/data_type.h"
#include "groundwork/byte_order.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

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
  bytes::StoreLe32(record + kCanRecordIdOffset, frame.id);
  bytes::StoreLe16(record + kCanRecordLenOffset, frame.len);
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
  const std::uint16_t len = bytes::LoadLe16(record + kCanRecordLenOffset);
  if (len > kCanMaxDataLength) {
    ORV_ERROR_EVERY_SEC("CAN_RECORD", 1) << "record with length " << len << ", more than 8, dropped";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  out->id = bytes::LoadLe32(record + kCanRecordIdOffset);
  out->len = len;
  std::memcpy(out->data, record + kCanRecordDataOffset, sizeof(out->data));
  out->timestamp = data.timestamp;
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
