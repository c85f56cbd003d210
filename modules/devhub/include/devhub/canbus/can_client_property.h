// What a CAN client is initialised with. The client kinds (CanClientType)
// and the CAN drivers' configuration record (CanbusDriverConfig, the same
// four fields) are in devhub/driver_config.h.
#pragma once

#include <string>

#include "devhub/driver_config.h"

namespace orvanta {
namespace sensor {

struct CanClientProperty {
  CanClientType type = static_cast<CanClientType>(0);  ///< 0 names no client
  std::string device;    ///< adapter device name; not used by SocketCAN
  std::string baudrate;  ///< bit-rate text such as "500K"; not used by SocketCAN
  std::string params;    ///< client parameter; for SocketCAN the interface name, e.g. "vcan0"
};

}  // namespace sensor
}  // namespace orvanta
