// The driver registries and the factory that builds drivers from them.
#include "devhub/driver_factory/driver_factory.h"

#include <utility>

#include "devhub/driver_decorator/driver_decorator_convertor.h"

namespace orvanta {
namespace sensor {

namespace driver_log {
void EmptyProducerNode() { ORV_ERROR_EVERY_SEC("DRIVER", 5) << "the data buffer handed out no node"; }
}  // namespace driver_log

template <typename T>
DriverFactoryMap<T>& DriverFactoryMap<T>::getInstance() {
  static DriverFactoryMap<T> instance;
  return instance;
}

template <typename T>
DriverFactoryMap<T>::DriverFactoryMapHelper::DriverFactoryMapHelper(DriverType type, Creator creator) {
  DriverFactoryMap<T>::getInstance().Register(type, std::move(creator));
}

template <typename T>
bool DriverFactoryMap<T>::Register(DriverType type, Creator creator) {
  if (driver_map_.count(type) != 0) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return false;
  }
  driver_map_.emplace(type, std::move(creator));
  return true;
}

template <typename T>
bool DriverFactoryMap<T>::RegisterDecorator(DriverDecoratorType type, DecoratorCreator creator) {
  if (decorator_map_.count(type) != 0) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return false;
  }
  decorator_map_.emplace(type, std::move(creator));
  return true;
}

template <typename T>
const typename DriverFactoryMap<T>::Creator* DriverFactoryMap<T>::Find(DriverType type) const {
  auto it = driver_map_.find(type);
  return it != driver_map_.end() && it->second ? &it->second : nullptr;
}

template <typename T>
const typename DriverFactoryMap<T>::DecoratorCreator* DriverFactoryMap<T>::FindDecorator(
    DriverDecoratorType type) const {
  auto it = decorator_map_.find(type);
  return it != decorator_map_.end() && it->second ? &it->second : nullptr;
}

template class DriverFactoryMap<RawData>;
template class DriverFactoryMap<CanFrame>;

namespace {

// Builds a byte-stream driver of `type` from `driver_config` and wraps it in
// the decorators `decorators`, looked up in `raw_map`. Empty when the kind is
// unknown, the creator returns nothing, or a decorator kind is unknown.
std::shared_ptr<DriverBase<RawData>> BuildRawDriver(const DriverFactoryConfig<RawData>& config,
                                                    const std::vector<DriverDecoratorConfig>& decorators,
                                                    const DriverFactoryMap<RawData>& raw_map) {
  const auto* creator = raw_map.Find(config.driver_type);
  if (creator == nullptr) return nullptr;
  std::shared_ptr<DriverBase<RawData>> driver = (*creator)(config);
  if (!driver) return nullptr;
  for (const auto& entry : decorators) {
    const auto* decorate = raw_map.FindDecorator(entry.decorator_type);
    driver = (decorate != nullptr && driver) ? (*decorate)(driver, entry) : nullptr;
  }
  return driver;
}

// Binds the driver's callbacks to the buffer. Both hold the buffer, so it
// lives as long as the driver keeps them. Statuses are not looked at: a
// refusal of GetProducerPtr yields an empty node.
template <typename T>
void BindCallbacks(DriverBase<T>& driver, const std::shared_ptr<DataBuffer<T>>& buffer) {
  using NodePtr = std::shared_ptr<DataBufferNode<T>>;
  driver.set_callback(
      [buffer]() {
        NodePtr node;
        buffer->GetProducerPtr(&node, nullptr);
        return node;
      },
      [buffer](const NodePtr& node) { buffer->ReturnProducerPtr(node); });
}

}  // namespace

std::shared_ptr<DriverBase<RawData>> DriverFactory::create_driver(const DriverFactoryConfig<RawData>& config,
                                                                  const std::shared_ptr<DataBuffer<RawData>>& buffer,
                                                                  const DriverFactoryMap<RawData>& raw_map) {
  if (!buffer) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return nullptr;
  }
  std::shared_ptr<DriverBase<RawData>> driver = BuildRawDriver(config, config.decorator_configs, raw_map);
  if (!driver) return nullptr;
  BindCallbacks(*driver, buffer);
  return driver;
}

std::shared_ptr<DriverBase<CanFrame>> DriverFactory::create_driver(const DriverFactoryConfig<CanFrame>& config,
                                                                   const std::shared_ptr<DataBuffer<CanFrame>>& buffer,
                                                                   const DriverFactoryMap<RawData>& raw_map,
                                                                   const DriverFactoryMap<CanFrame>& can_map) {
  if (!buffer) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return nullptr;
  }
  std::shared_ptr<DriverBase<CanFrame>> driver;
  if (const auto* creator = can_map.Find(config.driver_type)) driver = (*creator)(config);
  if (!driver) {
    // A byte-stream kind: CAN frames travel as 14-byte records.
    DriverFactoryConfig<RawData> raw_config;
    raw_config.driver_type = config.driver_type;
    raw_config.driver_config = config.driver_config;
    // The converter hands the byte-stream driver nodes of one 14-byte record
    // each; that is the element capacity a creator may check its read size
    // against.
    raw_config.data_config.data_size = kCanRecordSize;
    std::shared_ptr<DriverBase<RawData>> raw_driver = BuildRawDriver(raw_config, config.decorator_configs, raw_map);
    if (!raw_driver) return nullptr;
    driver = std::make_shared<DriverDecoratorConvertor<RawData, CanFrame>>(std::move(raw_driver));
  }
  BindCallbacks(*driver, buffer);
  return driver;
}

template <>
std::shared_ptr<DriverBase<RawData>> DriverFactory::create_driver<RawData>(
    const DriverFactoryConfig<RawData>& config, const std::shared_ptr<DataBuffer<RawData>>& buffer) {
  return create_driver(config, buffer, DriverFactoryMap<RawData>::getInstance());
}

template <>
std::shared_ptr<DriverBase<CanFrame>> DriverFactory::create_driver<CanFrame>(
    const DriverFactoryConfig<CanFrame>& config, const std::shared_ptr<DataBuffer<CanFrame>>& buffer) {
  return create_driver(config, buffer, DriverFactoryMap<RawData>::getInstance(),
                       DriverFactoryMap<CanFrame>::getInstance());
}

}  // namespace sensor
}  // namespace orvanta
