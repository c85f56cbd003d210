// Novatel binary logs with the 28-byte long header: the frame's sync bytes,
// its header as received, and one received frame handed to a log handler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvanta {
namespace sensor {
namespace novatel {

/// The three bytes that start every binary log.
constexpr std::uint8_t SYNCBYTES[3] = {0xAA, 0x44, 0x12};

constexpr std::size_t kHeaderLength = 28;  ///< long header, always taken as 28 bytes
constexpr std::size_t kCrcLength = 4;

/// Message type bits that mark a non-binary (ASCII, abbreviated ASCII or NMEA)
/// message.
constexpr std::uint8_t kMessageFormatMask = 0x60;

/// Message ids the parser knows.
enum MessageId : std::uint16_t {
  BESTPOS = 42,
  INSPVA = 507,
  CORRIMUDATA = 812,
  BESTGNSSPOS = 1429,
  BESTGNSSVEL = 1430,
  RAWIMUX = 1461,
  DUALANTENNAHEADING = 2042,
};

#pragma pack(push, 1)
/// The long header exactly as it travels (little-endian fields).
struct BinaryHeader {
  std::uint8_t sync[3];
  std::uint8_t header_length;
  std::uint16_t message_id;
  std::uint8_t message_type;
  std::uint8_t port_address;
  std::uint16_t message_length;  ///< body length in bytes
  std::uint16_t sequence;
  std::uint8_t idle_time;
  std::uint8_t time_status;
  std::uint16_t gps_week;
  std::uint32_t gps_milliseconds;  ///< milliseconds of the GPS week
  std::uint32_t receiver_status;
  std::uint16_t reserved;
  std::uint16_t receiver_version;
};
#pragma pack(pop)

static_assert(sizeof(BinaryHeader) == kHeaderLength, "long header is 28 bytes");
static_assert(offsetof(BinaryHeader, message_id) == 4, "message id at 4");
static_assert(offsetof(BinaryHeader, message_type) == 6, "message type at 6");
static_assert(offsetof(BinaryHeader, message_length) == 8, "message length at 8");
static_assert(offsetof(BinaryHeader, gps_week) == 14, "GPS week at 14");
static_assert(offsetof(BinaryHeader, gps_milliseconds) == 16, "GPS milliseconds at 16");
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The Novatel layouts are read by copying little-endian bytes; a big-endian host needs byte swaps"
#endif

/// One received frame: its header and a view of its body. The body points
/// into the parser's stream buffer and is valid only during the handler call.
struct BinaryMessage {
  BinaryHeader header{};
  const std::uint8_t* body = nullptr;
  std::size_t body_length = 0;
};

}  // namespace novatel
}  // namespace sensor
}  // namespace orvanta
