#include "buffer/buffer.h"

namespace orvanta {
namespace monitor {

bool Buffer::register_topic(const std::string& topic, const std::string& type_name,
                            const std::uint32_t& capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ != 0) {
    ORV_ERROR("BUFFER") << "Register topic(" << topic << ") after calling register_plugin or append; Failed.";
    return false;
  }
  if (topics_.count(topic) != 0) {
    ORV_ERROR("BUFFER") << "topic(" << topic << ") already registered; Failed";
    return false;
  }
  topics_.emplace(topic, std::make_shared<AnyBuffer>(type_name, capacity));
  return true;
}

bool Buffer::register_plugin(const std::string& topic, const std::uint32_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ >= 2) {
    ORV_ERROR("BUFFER") << "Register plugin(" << topic << ") after calling append; Failed.";
    return false;
  }
  phase_ = 1;
  auto it = topics_.find(topic);
  if (it == topics_.end()) {
    ORV_ERROR("BUFFER") << "Cannot find buffer for topic: " << topic << "; Failed";
    return false;
  }
  return it->second->register_client(id);
}

bool Buffer::return_next(const std::string& topic, const std::uint32_t& id) {
  std::shared_ptr<AnyBuffer> buffer = data_phase_lookup(topic);
  if (!buffer) return false;
  return buffer->return_node(id);
}

std::shared_ptr<AnyBuffer> Buffer::data_phase_lookup(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  phase_ = 2;
  auto it = topics_.find(topic);
  if (it == topics_.end()) {
    ORV_ERROR("BUFFER") << "Cannot find buffer for topic: " << topic << "; Failed";
    return nullptr;
  }
  return it->second;
}

}  // namespace monitor
}  // namespace orvanta
