// The monitor manager: owns the topic buffer and the plugins, feeds records
// into topics and ticks every plugin, collecting their summaries.
//
// Order of use: `init` with every topic, `register_plugin` for every plugin,
// then `append_data` (any thread) and `proc` (one heartbeat thread).
//
// Threading: one mutex serialises init, register_plugin, proc and
// alive_plugins; plugins run only inside proc, under it. `append_data` takes
// no manager lock (it reads the atomic inited flag, then the buffer that init
// wrote before setting it), so producers never wait for a running proc.
// Lock order: manager, then buffer, then a topic buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "buffer/buffer.h"
#include "groundwork/log.h"
#include "manager/monitor_summary.h"
#include "manager/plugin_base.h"

namespace orvanta {
namespace monitor {

class MonitorManger {
 public:
  MonitorManger() = default;
  MonitorManger(const MonitorManger&) = delete;
  MonitorManger& operator=(const MonitorManger&) = delete;

  /// Creates the buffer and registers each (topic, type name) pair with a
  /// capacity of 100 unread records per client. False only when called again.
  bool init(const std::vector<std::pair<std::string, std::string>>& topics);

  /// Hands the plugin its buffer client, registers its topics and adds it.
  /// False before init, for a null plugin, a repeated id or a failed topic.
  bool register_plugin(const std::shared_ptr<PluginBase>& plugin);

  /// Ticks every plugin in registration order and returns the summaries that
  /// the plugins report.
  std::vector<MonitorSummary> proc(const std::uint64_t& now);

  /// Names of the registered plugins, in registration order.
  std::vector<std::string> alive_plugins();

  /// Appends a record to a topic. False before init or for an unknown topic.
  template <class T>
  bool append_data(const std::string& topic, const std::shared_ptr<T>& data) {
    if (inited_.load() && buffer_) return buffer_->append<T>(topic, data);
    ORV_ERROR("MONITOR_MANAGER") << "MonitorManager hasn't been inited yet!";
    return false;
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> inited_{false};
  std::shared_ptr<Buffer> buffer_;  // written once by init, before inited_
  std::vector<std::shared_ptr<PluginBase>> plugins_;
};

}  // namespace monitor
}  // namespace orvanta
