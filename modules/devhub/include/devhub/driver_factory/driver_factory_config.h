// What a sensor facade hands the driver factory: the driver kind, the driver's
// own configuration record (in an Any), decorators to wrap around the driver,
// and the settings of the sensor's data buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/any.h"

namespace orvanta {
namespace sensor {

/// Keys of decorator creators. No decorator kind is registered.
enum DriverDecoratorType : std::int32_t {};

struct DriverDecoratorConfig {
  DriverDecoratorType decorator_type{};
  Any decorator_config;
};

template <typename T>
struct DriverFactoryConfig {
  DriverType driver_type = SOCKET;
  /// SocketDriverConfig, IPCDriverConfig, AsioTCPDriverConfig,
  /// AsioSerialDriverConfig or CanbusDriverConfig (devhub/driver_config.h).
  Any driver_config;
  std::vector<DriverDecoratorConfig> decorator_configs;
  DataConfig<T> data_config;      ///< for the facade's buffer; the factory does not read it
  BufferConfig<T> buffer_config;  ///< for the facade's buffer; the factory does not read it
};

}  // namespace sensor
}  // namespace orvanta
