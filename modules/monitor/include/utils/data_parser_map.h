// Process-wide registry, one per record type T, of visitors that turn a
// type-erased buffer node back into a typed record, keyed by the topic's type
// name.
//
// Visitors are registered while the program starts up; the first successful
// lookup seals the registry and later registrations are refused. A small
// mutex guards the map so that a registration racing with the first lookup
// cannot corrupt it; visitors themselves run outside any lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "buffer/any_buffer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace monitor {

template <class T>
class DataParser {
 public:
  using Visitor = std::function<std::shared_ptr<T>(const std::shared_ptr<AnyBufferNode>&)>;

  /// The one registry for T in the process (library and program share it).
  static DataParser& instance() {
    static DataParser parser;
    return parser;
  }

  /// Stores a copy of `visitor` under `type_name`, unless the registry is
  /// sealed or the name is taken (ERROR line either way).
  void register_visitor(const std::string& type_name, const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (visited_.load()) {
      ORV_ERROR("DATA_PARSER_MAP") << "Trying to register new visitor after visit() called. type_name: "
                                   << type_name;
      return;
    }
    if (visitors_.count(type_name) != 0) {
      ORV_ERROR("DATA_PARSER_MAP") << "Visitor already registered for type: " << type_name;
      return;
    }
    visitors_.emplace(type_name, visitor);
  }

  /// The visitor registered under `type_name`, or null. A hit seals the
  /// registry; the returned pointer stays valid because a sealed map never
  /// changes again.
  const Visitor* find_visitor(const std::string& type_name) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = visitors_.find(type_name);
    if (it == visitors_.end()) return nullptr;
    visited_.store(true);
    return &it->second;
  }

  /// Whether a lookup has sealed the registry.
  bool visited() const { return visited_.load(); }

 private:
  DataParser() = default;

  std::atomic<bool> visited_{false};
  std::mutex mutex_;  // guards visitors_ (and orders the sealing store)
  std::unordered_map<std::string, Visitor> visitors_;
};

}  // namespace monitor
}  // namespace orvanta
