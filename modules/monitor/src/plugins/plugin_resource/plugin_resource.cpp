#include "manager/plugin_resource.h"

#include <sstream>

#include "plugins/plugin_resource/resource_json.h"

namespace orvanta {
namespace monitor {

struct PluginResource::State {
  State(std::string root, ClockFn clock_ns) : resource_helper(std::move(root), std::move(clock_ns)) {}
  ResourceSummary resource_summary;
  ResourceHelper resource_helper;
};

PluginResource::PluginResource(NodeListFn node_list_fn, std::string root, ClockFn clock_ns)
    : PluginBase("system_resource", 5000000000ULL),
      node_list_fn_(std::move(node_list_fn)),
      state_(new State(std::move(root), std::move(clock_ns))) {}

PluginResource::~PluginResource() = default;

std::vector<std::string> PluginResource::watch_topics() { return {}; }

void PluginResource::set_buffer(const std::shared_ptr<BufferClient>& /*client*/) {}

void PluginResource::run_once(const std::uint64_t& /*now*/) {
  if (stopped_) return;
  ResourceHelper& helper = state_->resource_helper;
  ResourceSummary& summary = state_->resource_summary;
  bool ok = true;
  ok = helper.get_cpu_info(&summary.cpu) && ok;
  ok = helper.get_memory_info(&summary.memory) && ok;
  ok = helper.get_network_info(&summary.networks) && ok;
  ok = helper.get_disk_info(&summary.disks) && ok;

  std::vector<std::string> names;
  std::vector<int> pids;
  if (node_list_fn_) {
    for (auto& node : node_list_fn_()) {
      names.push_back(std::move(node.first));
      pids.push_back(node.second);
    }
  }
  ok = helper.get_process_info(names, pids, &summary.processes) && ok;

  has_new_data_ = true;
  if (!ok) stopped_ = true;
}

bool PluginResource::get_summary(MonitorSummary* summary) {
  if (!has_new_data_ || summary == nullptr) return false;
  summary->type = name();
  summary->level = 0;
  summary->suggestion.clear();
  std::ostringstream out;
  {
    cereal::JSONOutputArchive archive(out);
    archive(state_->resource_summary);
  }
  summary->summary_data = out.str();
  has_new_data_ = false;
  return true;
}

}  // namespace monitor
}  // namespace orvanta
