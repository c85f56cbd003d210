// The records every device packet and CAN frame travels in through the sensor
// library, the driver kinds, and the conversion between a CAN frame and its
// 14-byte byte record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// One packet of bytes. The byte area belongs to whoever created the element
/// (the memory pool, a replay file handler); the record itself never allocates
/// or frees it, and copying the record copies the pointer.
struct RawData {
  std::uint8_t* data = nullptr;  ///< start of the packet bytes
  std::uint32_t size = 0;        ///< valid bytes at `data`, never above the capacity
  std::uint64_t timestamp = 0;   ///< nanoseconds since the epoch
};

/// One classic CAN frame.
struct CanFrame {
  std::uint32_t id = 0;          ///< identifier without flag bits (at most 29 bits used)
  std::uint16_t len = 0;         ///< valid bytes in `data`, 0 to 8
  std::uint8_t data[8] = {};     ///< payload; bytes at and beyond `len` have no meaning
  std::int64_t tx_param = 0;     ///< per-message value of command senders; no transport reads it
  std::uint64_t timestamp = 0;   ///< receive time in nanoseconds; 0 in frames built to send
};

/// A packet tagged with the topic it belongs to during replay.
struct TopicRawData {
  std::string topic;
  RawData raw_data;
};

/// Driver kinds, the key of the driver factory. 0-3 carry `RawData`, 4-7
/// carry `CanFrame`.
enum DriverType : std::int32_t {
  SOCKET = 0,          ///< UDP socket driver
  IPC = 1,             ///< shared-memory frame channel driver
  ASIO_TCP = 2,        ///< TCP client driver
  ASIO_SERIAL = 3,     ///< serial port driver
  DRIVEWORKS_CAN = 4,  ///< polling CAN driver
  DATASPEED_CAN = 5,   ///< asynchronous CAN driver
  KVASER_CAN = 6,      ///< polling CAN driver
  SOCKET_CAN = 7,      ///< polling CAN driver
};

// ---------------------------------------------------------------------------
// The 14-byte CAN record: the byte form of one frame in record files and
// shared-memory channels. Little-endian; no time stamp (it travels in the
// enclosing RawData) and no tx_param.
//   offset 0  u32  identifier
//   offset 4  u16  length
//   offset 6  8 B  all eight data bytes, also those beyond the length
// ---------------------------------------------------------------------------
constexpr std::uint32_t kCanRecordSize = 14;
constexpr std::size_t kCanRecordIdOffset = 0;
constexpr std::size_t kCanRecordLenOffset = 4;
constexpr std::size_t kCanRecordDataOffset = 6;
constexpr std::uint16_t kCanMaxDataLength = 8;

/// Conversion between two record types; only the two CAN directions exist.
template <typename From, typename To>
adStatus_t convert_data(const From& from, To* out);

/// Writes the 14-byte record of `frame` into `out` (size 14, the frame's
/// stamp). `out` must own at least 14 bytes. -16 for a null `out` or a null
/// data area; -1 for a length above 8 (rate-limited error line).
template <>
adStatus_t convert_data<CanFrame, RawData>(const CanFrame& frame, RawData* out);

/// Reads the 14-byte record held by `data` into `out` (identifier, length,
/// data bytes and `data`'s stamp; `tx_param` is left as it was). Only records
/// of exactly 14 bytes with a length of at most 8 are accepted: anything else
/// is refused with -1 and a rate-limited error line, and `out` is untouched.
/// -16 for a null `out` or a null data area.
template <>
adStatus_t convert_data<RawData, CanFrame>(const RawData& data, CanFrame* out);

}  // namespace sensor
}  // namespace orvanta
