// Name-keyed factory of the radar parsers. Each parser source registers one
// factory under the base name "BaseRadarParser" and its class name while the
// library loads; the radar facade creates its parser from the class name.
//
//   std::shared_ptr<BaseRadarParser> parser(
//       BaseRadarParserRegisterer::GetInstanceByName("ContinentalX08RadarParser"));
#pragma once

#include <string>
#include <unordered_map>

#include "groundwork/any.h"

namespace orvanta {
namespace sensor {

class BaseRadarParser;

/// Type-erased owner of a factory's product: the radar factories hand out the
/// new parser as a `BaseRadarParser*` held by value (copies copy the pointer,
/// never the parser).
using Abstract = ::orvanta::Any;

class AbstractFactory {
 public:
  virtual ~AbstractFactory() = default;
  /// A new object, held by pointer in the returned Abstract; the caller owns it.
  virtual Abstract NewInstance() = 0;
};

/// Class name to factory.
using FactoryMap = std::unordered_map<std::string, AbstractFactory*>;

/// Process-wide table: base class name to its class-name table. Filled during
/// static initialisation; read-only afterwards, so lookups need no lock.
std::unordered_map<std::string, FactoryMap>& GlobalFactoryMap();

/// Base class name under which the radar parsers are registered.
constexpr const char* kRadarParserBaseName = "BaseRadarParser";

/// Registers `factory` (which must outlive every lookup) under
/// "BaseRadarParser" and `class_name` unless that name is already registered;
/// the first registration stays. Returns true when `factory` was stored.
bool RegisterRadarParserFactory(const std::string& class_name, AbstractFactory* factory);

/// Registers a factory of `Parser` (a BaseRadarParser) under `class_name`,
/// as RegisterRadarParserFactory does; meant for a parser source's static
/// initialisation:
///
///   [[maybe_unused]] const bool kRegistered = RegisterRadarParser<MyParser>("MyParser");
template <class Parser>
bool RegisterRadarParser(const std::string& class_name) {
  class Factory : public AbstractFactory {
   public:
    Abstract NewInstance() override { return Abstract(static_cast<BaseRadarParser*>(new Parser())); }
  };
  static Factory factory;
  return RegisterRadarParserFactory(class_name, &factory);
}

class BaseRadarParserRegisterer {
 public:
  /// A new parser of the class registered as `class_name` (exact match), owned
  /// by the caller; null, after ERROR lines listing the registered names, for
  /// a name that is not registered.
  static BaseRadarParser* GetInstanceByName(const std::string& class_name);
};

}  // namespace sensor
}  // namespace orvanta
