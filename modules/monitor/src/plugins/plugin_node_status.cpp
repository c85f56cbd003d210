#include "manager/plugin_node_status.h"

#include <sstream>

#include "groundwork/log.h"
#include "plugins/summary_json.h"

namespace orvanta {
namespace monitor {

const char* NodeStatusText(NodeStatus status) {
  switch (status) {
    case NodeStatus::WAITING: return "WAITING";
    case NodeStatus::STARTING: return "STARTING";
    case NodeStatus::RUNNING: return "RUNNING";
    case NodeStatus::STOPPING: return "STOPPING";
    case NodeStatus::STOPPED: return "STOPPED";
    case NodeStatus::FAILED: return "FAILED";
    case NodeStatus::READY: return "READY";
    case NodeStatus::RESET: return "RESET";
    case NodeStatus::UNKNOWN: return "UNKNOWN";
  }
  return "NONE";
}

PluginNodeStatus::PluginNodeStatus() : PluginBase("node_status", 100000000ULL) {}

std::vector<std::string> PluginNodeStatus::watch_topics() { return {kTopic}; }

void PluginNodeStatus::set_buffer(const std::shared_ptr<BufferClient>& client) { client_ = client; }

void PluginNodeStatus::run_once(const std::uint64_t& now) {
  if (stopped_ || !client_) return;
  while (true) {
    bool empty = false;
    std::shared_ptr<NodeStateInfo> record = client_->buffer->get_next<NodeStateInfo>(kTopic, client_->id, &empty);
    if (empty) break;
    if (!record) {
      ORV_ERROR("PLUGIN_NODE_STATUS") << "Get data error; plugin PluginNodeStatus Stopped.";
      stopped_ = true;
      break;
    }
    updated_ = true;
    bool found = false;
    for (auto& row : nodes_) {
      if (row.name == record->name) {
        // The nodelet flag stays as the node first reported it.
        row.wall_time_ns = record->wall_time_ns;
        row.status = record->status;
        row.pid = record->pid;
        found = true;
        break;
      }
    }
    if (!found) nodes_.push_back(*record);
    client_->return_next(kTopic);
  }

  // A report stamped after `now` (clocks of different hosts, or a clock step)
  // counts as fresh, not as silent.
  for (auto& row : nodes_) {
    const std::uint64_t age = row.wall_time_ns > now ? 0 : now - row.wall_time_ns;
    if (age > kSilentAfterNs && row.status != NodeStatus::STOPPED) {
      row.status = NodeStatus::STOPPED;
      // A node that went silent is news too: without this a total outage would
      // leave the last "all running" summary standing.
      updated_ = true;
    }
  }
}

bool PluginNodeStatus::get_summary(MonitorSummary* summary) {
  if (!updated_ || summary == nullptr) return false;
  summary->type = name();
  summary->level = 0;
  summary->suggestion.clear();
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    archive(cereal::make_nvp("nodes", nodes_));
  }
  summary->summary_data = out.str();
  updated_ = false;
  return true;
}

std::vector<std::pair<std::string, int>> PluginNodeStatus::get_all_nodes_name() const {
  std::vector<std::pair<std::string, int>> nodes;
  nodes.reserve(nodes_.size());
  for (const auto& row : nodes_) nodes.emplace_back(row.name, row.pid);
  return nodes;
}

}  // namespace monitor
}  // namespace orvanta
