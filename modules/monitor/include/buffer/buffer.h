// Topic registry of the monitoring library: topic name -> type-erased buffer.
//
// Order of use, enforced by a phase that never goes back: first every topic is
// registered (phase 0), then every plugin becomes a client of its topics
// (phase 1), then records flow (phase 2). Any data operation moves to phase 2,
// any plugin registration to at least 1, even when the topic is unknown.
//
// Threading: one mutex guards the phase and the topic map. Registration holds
// it for its whole run (and nests the topic buffer's lock inside); data
// operations hold it only for the lookup and call the topic buffer after
// releasing it, so a producer and a reader never hold two locks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "buffer/any_buffer.h"
#include "groundwork/log.h"
#include "utils/data_parser_map.h"

namespace orvanta {
namespace monitor {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// Creates the topic's buffer. Phase 0 only; false for a known topic.
  bool register_topic(const std::string& topic, const std::string& type_name, const std::uint32_t& capacity);

  /// Makes `id` a client of the topic's buffer. Refused once data flowed.
  bool register_plugin(const std::string& topic, const std::uint32_t& id);

  /// Appends one record (shared, not copied) to the topic.
  template <class T>
  bool append(const std::string& topic, const std::shared_ptr<T>& data) {
    std::shared_ptr<AnyBuffer> buffer = data_phase_lookup(topic);
    if (!buffer) return false;
    auto node = std::make_shared<AnyBufferNode>();
    node->data = new AnyBufferNode::Holder<T>(data);
    buffer->append_node(node);
    return true;
  }

  /// The client's current record of the topic, without advancing. `*empty`
  /// comes back true when nothing is unread; a null record with `*empty` false
  /// is a failed read. For an unknown topic `*empty` is left untouched.
  template <class T>
  std::shared_ptr<T> get_next(const std::string& topic, const std::uint32_t& id, bool* empty) {
    std::shared_ptr<AnyBuffer> buffer = data_phase_lookup(topic);
    if (!buffer) return nullptr;
    std::shared_ptr<AnyBufferNode> node = buffer->next_node(id, empty);
    if (!node) return nullptr;
    const auto* visitor = DataParser<T>::instance().find_visitor(buffer->type_name());
    if (visitor == nullptr) {
      ORV_ERROR("DATA_PARSER_MAP") << "Cannot find visitor for type: " << buffer->type_name();
      return nullptr;
    }
    return (*visitor)(node);
  }

  /// Advances the client past its current record of the topic.
  bool return_next(const std::string& topic, const std::uint32_t& id);

 private:
  /// Moves to phase 2 and returns the topic's buffer, or null with an ERROR
  /// line for an unknown topic.
  std::shared_ptr<AnyBuffer> data_phase_lookup(const std::string& topic);

  std::mutex mutex_;  // guards phase_ and topics_
  std::int32_t phase_ = 0;
  std::unordered_map<std::string, std::shared_ptr<AnyBuffer>> topics_;
};

/// A plugin's view of the buffer: the shared registry and its client id.
class BufferClient {
 public:
  BufferClient(const std::uint32_t& id, std::shared_ptr<Buffer> buffer) : buffer(std::move(buffer)), id(id) {}

  bool return_next(const std::string& topic) { return buffer->return_next(topic, id); }

  std::shared_ptr<Buffer> buffer;
  std::uint32_t id;
};

}  // namespace monitor
}  // namespace orvanta
