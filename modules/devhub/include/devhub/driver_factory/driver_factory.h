// The driver factory: creates transport drivers by DriverType from registries
// filled while the library loads, and binds their callbacks to a data buffer.
//
// Registering a driver kind (in the driver's source file inside devhub, which
// is a shared library, so no registrar is dropped by the linker):
//
//   namespace orvanta { namespace sensor {
//   ORV_REGISTER_DRIVER(RawData, SOCKET,
//       MakeDriverCreator<RawData, DriverSocket, SocketDriverConfig>("SocketDriverConfig", "DRIVER_SOCKET"));
//   } }
//
// The first registration of a kind wins; a repeat logs the status line of -4
// and is ignored. Asking for a CanFrame driver of a kind that only the RawData
// registry knows (0-3) gives that byte-stream driver wrapped in the converting
// decorator (14-byte CAN records).
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/driver_factory/driver_factory_config.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/any.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// The registry of one record type: a creator per driver kind and a decorator
/// creator per decorator kind. The process-wide registry is getInstance();
/// other instances serve tests and tools. Written only while the library
/// loads, read-only afterwards, so it has no lock.
template <typename T>
class DriverFactoryMap {
 public:
  using Creator = std::function<std::shared_ptr<DriverBase<T>>(const DriverFactoryConfig<T>&)>;
  using DecoratorCreator =
      std::function<std::shared_ptr<DriverBase<T>>(std::shared_ptr<DriverBase<T>>, const DriverDecoratorConfig&)>;

  /// The process-wide registry of T, created on first use.
  static DriverFactoryMap& getInstance();

  /// Constructing one registers `creator` under `type` in getInstance().
  class DriverFactoryMapHelper {
   public:
    DriverFactoryMapHelper(DriverType type, Creator creator);
  };

  DriverFactoryMap() = default;
  DriverFactoryMap(const DriverFactoryMap&) = delete;
  DriverFactoryMap& operator=(const DriverFactoryMap&) = delete;

  /// Adds `creator` under `type`. A kind already present keeps its creator:
  /// the status line of -4 is logged and false returned.
  bool Register(DriverType type, Creator creator);
  /// Same for decorator creators.
  bool RegisterDecorator(DriverDecoratorType type, DecoratorCreator creator);

  /// The creator of `type`, or null.
  const Creator* Find(DriverType type) const;
  const DecoratorCreator* FindDecorator(DriverDecoratorType type) const;
  bool Has(DriverType type) const { return Find(type) != nullptr; }

 private:
  std::map<DriverType, Creator> driver_map_;
  std::map<DriverDecoratorType, DecoratorCreator> decorator_map_;
};

extern template class DriverFactoryMap<RawData>;
extern template class DriverFactoryMap<CanFrame>;

class DriverFactory {
 public:
  /// A new driver of `config.driver_type` whose callbacks feed `buffer`, or
  /// an empty pointer when none can be built (nothing is logged; the caller
  /// reports it). Instances for RawData and CanFrame.
  template <typename T>
  static std::shared_ptr<DriverBase<T>> create_driver(const DriverFactoryConfig<T>& config,
                                                      const std::shared_ptr<DataBuffer<T>>& buffer);

  /// The same with explicit registries instead of the process-wide ones.
  static std::shared_ptr<DriverBase<RawData>> create_driver(const DriverFactoryConfig<RawData>& config,
                                                            const std::shared_ptr<DataBuffer<RawData>>& buffer,
                                                            const DriverFactoryMap<RawData>& raw_map);
  static std::shared_ptr<DriverBase<CanFrame>> create_driver(const DriverFactoryConfig<CanFrame>& config,
                                                             const std::shared_ptr<DataBuffer<CanFrame>>& buffer,
                                                             const DriverFactoryMap<RawData>& raw_map,
                                                             const DriverFactoryMap<CanFrame>& can_map);
};

template <>
std::shared_ptr<DriverBase<RawData>> DriverFactory::create_driver<RawData>(
    const DriverFactoryConfig<RawData>& config, const std::shared_ptr<DataBuffer<RawData>>& buffer);
template <>
std::shared_ptr<DriverBase<CanFrame>> DriverFactory::create_driver<CanFrame>(
    const DriverFactoryConfig<CanFrame>& config, const std::shared_ptr<DataBuffer<CanFrame>>& buffer);

/// The driver configuration record of type `Config` held by `config`, or null
/// after an ERROR line (under `tag`) naming the expected record when the Any
/// is empty or holds another type. Creators read their record only this way.
template <typename Config, typename T>
const Config* GetDriverConfig(const DriverFactoryConfig<T>& config, const char* config_name, const char* tag) {
  const Config* held = AnyCast<Config>(config.driver_config);
  if (held == nullptr) {
    ORV_ERROR(tag) << "driver type " << static_cast<int>(config.driver_type) << ": the driver configuration "
                   << (config.driver_config.empty() ? "is empty" : "holds another record") << ", expected "
                   << config_name << "; no driver created";
  }
  return held;
}

/// A creator that builds `Driver` from the `Config` record of the factory
/// configuration (checked with GetDriverConfig; a mismatch creates nothing).
template <typename T, typename Driver, typename Config>
typename DriverFactoryMap<T>::Creator MakeDriverCreator(const char* config_name, const char* tag) {
  return [config_name, tag](const DriverFactoryConfig<T>& config) -> std::shared_ptr<DriverBase<T>> {
    const Config* driver_config = GetDriverConfig<Config>(config, config_name, tag);
    if (driver_config == nullptr) return nullptr;
    return std::make_shared<Driver>(*driver_config);
  };
}

}  // namespace sensor
}  // namespace orvanta

/// Registers a creator for driver kind TYPE (an enumerator of DriverType) in
/// the registry of RecordType while the library loads, through the registrar
/// object TYPE##_Helper::helper. Use inside namespace orvanta::sensor, in a
/// source file of devhub. The registrar has internal linkage, so several
/// sources may register the same kind (the first wins).
#define ORV_REGISTER_DRIVER(RecordType, TYPE, ...)                                                \
  namespace TYPE##_Helper {                                                                       \
  static ::orvanta::sensor::DriverFactoryMap<RecordType>::DriverFactoryMapHelper helper(          \
      ::orvanta::sensor::TYPE, __VA_ARGS__);                                                      \
  }
