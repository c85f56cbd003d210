// The build record of one sensor facade: its name, recording settings and
// driver and buffer settings.
#pragma once

#include <string>

#include "devhub/driver_factory/driver_factory_config.h"

namespace orvanta {
namespace sensor {

/// Recording settings of one sensor.
struct DumperConfig {
  bool enable = false;  ///< whether to record
  std::string path;     ///< path of the record file
};

template <typename T>
struct SensorConfig {
  std::string name;
  DumperConfig dumper_config;
  DriverFactoryConfig<T> driver_factory_config;
};

}  // namespace sensor
}  // namespace orvanta
