// The configuration records of the transport drivers. A facade puts one of
// them into the `Any` of its DriverFactoryConfig; the creator of the driver
// kind reads it back with GetDriverConfig (driver_factory/driver_factory.h),
// which checks the held type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvanta {
namespace sensor {

/// Kind of CAN client. The sensor facades turn 1-4 into the driver types 4-7;
/// any other value names no client.
enum CanClientType : std::int32_t {
  DRIVEWORKS = 1,
  DATASPEED = 2,
  KVASER = 3,
  SOCKETCAN = 4,
};

/// UDP socket driver (DriverType SOCKET).
struct SocketDriverConfig {
  std::function<bool(std::uint32_t)> packet_check;  ///< true accepts a datagram of that length
  std::string source_ip;                            ///< dotted-quad IPv4 address of the device
  std::uint16_t port = 0;                           ///< local UDP port, host byte order
  std::int64_t time_offset_ns = 0;                  ///< added to every stamp
  std::uint32_t packet_size = 0;                    ///< bytes asked of the socket per datagram
  /// Receive buffer asked of the kernel (SO_RCVBUF) in bytes; 0 keeps the
  /// system's default. Linux doubles it for its own bookkeeping and, for a
  /// process without CAP_NET_ADMIN, caps it at net.core.rmem_max.
  std::uint32_t receive_buffer_bytes = 0;
  /// Longest pause (microseconds) of the receive thread after it emptied the
  /// socket's queue, so that one wake-up takes the datagrams of a pause
  /// together instead of waking for each; the driver shortens it while a
  /// pause gathers more than one receive batch. Adds at most itself to a
  /// datagram's delay; the receive buffer must hold that much traffic. 0:
  /// no pause, every datagram is waited for.
  std::uint32_t gather_pause_us = 0;
  /// Reads how many committed nodes the data buffer's drop policy has shed
  /// so far (oldest first); reported in the driver's statistics. Empty: none
  /// reported.
  std::function<std::uint64_t()> shed_count;
};

/// Shared-memory frame channel driver (DriverType IPC).
struct IPCDriverConfig {
  std::string channel_name;      ///< shared-memory object name and semaphore stem
  bool use_frame_stamp = false;  ///< true: the writer's stamp; false: the clock at receipt
  std::int32_t frame_size = 0;   ///< channel capacity and most bytes per frame (14 for CAN)
  /// Asked before each read of the channel: false leaves the next frame in
  /// the channel (its writer waits) until the data buffer has room again, so
  /// that a pipeline behind the buffer slows the writer instead of the
  /// buffer's drop policy shedding what it had not taken. Empty: every frame
  /// is read at once.
  std::function<bool()> has_room;
};

/// TCP client driver (DriverType ASIO_TCP).
struct AsioTCPDriverConfig {
  std::uint32_t spare = 0;     ///< carried, never read
  std::string host;            ///< host name or dotted IPv4 address
  std::string port;            ///< service name or decimal port
  std::uint32_t read_size = 0; ///< most bytes per read, at most the element capacity
};

/// Serial port driver (DriverType ASIO_SERIAL).
struct AsioSerialDriverConfig {
  std::uint32_t spare = 0;      ///< carried, never read
  std::string device;           ///< path of the serial device
  std::uint32_t baud_rate = 0;  ///< line speed in bit/s
  std::uint32_t read_size = 0;  ///< most bytes per read, at most the element capacity
};

/// CAN drivers (DriverType DRIVEWORKS_CAN, DATASPEED_CAN, KVASER_CAN,
/// SOCKET_CAN); the same fields as the CAN client's property record.
struct CanbusDriverConfig {
  CanClientType type = static_cast<CanClientType>(0);  ///< 0 names no client
  std::string device;    ///< adapter device name
  std::string baudrate;  ///< bit-rate text such as "500K"
  std::string params;    ///< client parameter; for SocketCAN the interface name
};

}  // namespace sensor
}  // namespace orvanta
