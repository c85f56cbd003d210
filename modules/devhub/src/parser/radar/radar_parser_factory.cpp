#include "devhub/parser/radar/radar_parser_factory.h"

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

std::unordered_map<std::string, FactoryMap>& GlobalFactoryMap() {
  static std::unordered_map<std::string, FactoryMap> factory_map;
  return factory_map;
}

bool RegisterRadarParserFactory(const std::string& class_name, AbstractFactory* factory) {
  FactoryMap& factories = GlobalFactoryMap()[kRadarParserBaseName];
  return factories.emplace(class_name, factory).second;
}

BaseRadarParser* BaseRadarParserRegisterer::GetInstanceByName(const std::string& class_name) {
  FactoryMap& factories = GlobalFactoryMap()[kRadarParserBaseName];
  auto found = factories.find(class_name);
  if (found == factories.end() || found->second == nullptr) {
    for (const auto& entry : factories) ORV_ERROR("Factory") << "Instance:" << entry.first;
    ORV_ERROR("Factory") << "Get instance " << class_name << " failed.";
    return nullptr;
  }
  Abstract product = found->second->NewInstance();
  BaseRadarParser** parser = AnyCast<BaseRadarParser*>(product);
  return parser != nullptr ? *parser : nullptr;
}

}  // namespace sensor
}  // namespace orvanta
