#include "manager/monitor_manager.h"

namespace orvanta {
namespace monitor {

namespace {
constexpr std::uint32_t kTopicCapacity = 100;
}  // namespace

bool MonitorManger::init(const std::vector<std::pair<std::string, std::string>>& topics) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (inited_.load()) {
    ORV_ERROR("MONITOR_MANAGER") << "MonitorManger has been inited; cannot init the manager twice.";
    return false;
  }
  buffer_ = std::make_shared<Buffer>();
  for (const auto& topic : topics) {
    if (!buffer_->register_topic(topic.first, topic.second, kTopicCapacity)) {
      ORV_ERROR("MONITOR_MANAGER") << "register topic: " << topic.first << " with type: " << topic.second
                                   << " failed";
    }
  }
  inited_.store(true);
  return true;
}

bool MonitorManger::register_plugin(const std::shared_ptr<PluginBase>& plugin) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!plugin) {
    ORV_ERROR("MONITOR_MANAGER") << "Plugin(null) cannot be registered; ignore.";
    return false;
  }
  if (!inited_.load() || !buffer_) {
    ORV_ERROR("MONITOR_MANAGER") << "Plugin(" << plugin->name()
                                 << ") registered before the manager was inited; ignore.";
    return false;
  }
  for (const auto& registered : plugins_) {
    if (registered->id() == plugin->id()) {
      ORV_ERROR("MONITOR_MANAGER") << "Plugin(" << plugin->name() << ") has been registered; ignore.";
      return false;
    }
  }
  plugin->set_buffer(std::make_shared<BufferClient>(plugin->id(), buffer_));
  for (const auto& topic : plugin->watch_topics()) {
    if (!buffer_->register_plugin(topic, plugin->id())) {
      ORV_ERROR("MONITOR_MANAGER") << "Plugin(" << plugin->name() << ")register topic failed; ignore.";
      return false;
    }
  }
  plugins_.push_back(plugin);
  return true;
}

std::vector<MonitorSummary> MonitorManger::proc(const std::uint64_t& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MonitorSummary> summaries;
  for (const auto& plugin : plugins_) {
    plugin->tick(now);
    MonitorSummary summary;
    if (plugin->get_summary(&summary)) summaries.push_back(summary);
  }
  return summaries;
}

std::vector<std::string> MonitorManger::alive_plugins() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(plugins_.size());
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  return names;
}

}  // namespace monitor
}  // namespace orvanta
