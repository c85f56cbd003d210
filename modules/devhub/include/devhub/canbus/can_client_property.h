// Settings of a CAN bus connection: which client kind talks to the bus and
// the adapter parameters handed to it.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {
namespace sensor {

/// Kind of CAN client. The values are fixed by the node parameters and by the
/// CAN driver types derived from them (client kind k selects driver type k + 3).
/// Only SOCKETCAN has a client on this system; the other kinds are carried in
/// settings but their drivers fail to start. Any other value names no client.
enum class CanClientType : std::int32_t {
  DRIVEWORKS = 1,
  DATASPEED = 2,
  KVASER = 3,
  SOCKETCAN = 4,
};

/// What a CAN client is initialised with.
struct CanClientProperty {
  CanClientType type{};
  std::string device;    ///< adapter device name; not used by SocketCAN
  std::string baudrate;  ///< bit-rate text such as "500K"; not used by SocketCAN
  std::string params;    ///< client parameter; for SocketCAN the interface name, e.g. "vcan0"
};

/// Configuration record of the CAN drivers, carried in the `Any` of a
/// driver factory configuration. Same fields, same order as CanClientProperty.
struct CanbusDriverConfig {
  CanClientType type{};
  std::string device;
  std::string baudrate;
  std::string params;
};

}  // namespace sensor
}  // namespace orvanta
