// System-resource plugin: every 5 s samples processors, memory, network
// interfaces, disks and the processes of the system's nodes, and reports the
// figures as the "system_resource" summary. A pass in which any reader fails
// is reported and is the plugin's last.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/plugin_base.h"

namespace orvanta {
namespace monitor {

class PluginResource : public PluginBase {
 public:
  /// Gives the (node name, process id) pairs whose processes are sampled.
  using NodeListFn = std::function<std::vector<std::pair<std::string, int>>()>;
  /// Wall-clock nanoseconds since the epoch.
  using ClockFn = std::function<std::uint64_t()>;

  /// `root` is prefixed to every file the readers open (empty: the real
  /// /proc, /sys and /etc) and `clock_ns` replaces the system clock of the
  /// rate computations; both are for tests on fixture trees.
  explicit PluginResource(NodeListFn node_list_fn, std::string root = std::string(),
                          ClockFn clock_ns = ClockFn());
  ~PluginResource() override;

  /// Always empty: the plugin reads no topic.
  std::vector<std::string> watch_topics() override;
  /// One sampling pass; `now` is not used (the readers take their own clock
  /// readings).
  void run_once(const std::uint64_t& now) override;
  /// Keeps nothing: the plugin reads no topic.
  void set_buffer(const std::shared_ptr<BufferClient>& client) override;
  /// Renders the latest pass once.
  bool get_summary(MonitorSummary* summary) override;

 private:
  struct State;
  NodeListFn node_list_fn_;
  std::unique_ptr<State> state_;  // summary records and the readers' samples
  bool has_new_data_ = false;
  bool stopped_ = false;
};

}  // namespace monitor
}  // namespace orvanta
