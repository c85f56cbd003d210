// Node-status plugin: keeps one row per node from the "node_state" topic,
// marks nodes silent for more than 3 s as STOPPED and reports the table as the
// "node_status" summary whenever it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/plugin_base.h"
#include "utils/node_state_info.h"

namespace orvanta {
namespace monitor {

class PluginNodeStatus : public PluginBase {
 public:
  static constexpr const char* kTopic = "node_state";
  /// A node whose last report is older than this is shown as STOPPED.
  static constexpr std::uint64_t kSilentAfterNs = 3000000000ULL;

  PluginNodeStatus();
  ~PluginNodeStatus() override = default;

  std::vector<std::string> watch_topics() override;
  /// Drains the topic into the table and marks silent nodes.
  void run_once(const std::uint64_t& now) override;
  void set_buffer(const std::shared_ptr<BufferClient>& client) override;
  /// The table as JSON when a record arrived or a node turned STOPPED since
  /// the last summary.
  bool get_summary(MonitorSummary* summary) override;

  /// (name, pid) of every row, in table order. Call under the manager's mutex
  /// (as the resource plugin does from inside proc).
  std::vector<std::pair<std::string, int>> get_all_nodes_name() const;

 private:
  std::shared_ptr<BufferClient> client_;
  std::vector<NodeStateInfo> nodes_;
  bool updated_ = false;
  bool stopped_ = false;
};

}  // namespace monitor
}  // namespace orvanta
