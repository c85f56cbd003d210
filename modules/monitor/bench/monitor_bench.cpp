// Cost of one resource sampling pass on this machine's real files, and of one
// node-status tick that drains 50 node states and renders the summary.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manager/monitor_manager.h"
#include "manager/plugin_node_status.h"
#include "manager/plugin_resource.h"
#include "utils/data_parser_map.h"

namespace {

using orvanta::monitor::AnyBufferNode;
using orvanta::monitor::DataParser;
using orvanta::monitor::MonitorManger;
using orvanta::monitor::MonitorSummary;
using orvanta::monitor::NodeStateInfo;
using orvanta::monitor::NodeStatus;
using orvanta::monitor::PluginNodeStatus;
using orvanta::monitor::PluginResource;

void BM_ResourcePass(benchmark::State& state) {
  const int pid = static_cast<int>(getpid());
  PluginResource plugin([pid] {
    return std::vector<std::pair<std::string, int>>{{"radar", pid}, {"lidar", pid}, {"canbus", pid}, {"monitor", pid}};
  });
  MonitorSummary summary;
  for (auto _ : state) {
    plugin.run_once(0);
    benchmark::DoNotOptimize(plugin.get_summary(&summary));
  }
}
BENCHMARK(BM_ResourcePass)->Unit(benchmark::kMicrosecond);

void BM_NodeStatusTick50(benchmark::State& state) {
  static const bool registered = [] {
    DataParser<NodeStateInfo>::instance().register_visitor(
        "NodeStateInfo", [](const std::shared_ptr<AnyBufferNode>& node) -> std::shared_ptr<NodeStateInfo> {
          auto* holder = dynamic_cast<AnyBufferNode::Holder<NodeStateInfo>*>(node->data);
          return holder == nullptr ? nullptr : holder->value;
        });
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  MonitorManger manager;
  manager.init({{"node_state", "NodeStateInfo"}});
  manager.register_plugin(std::make_shared<PluginNodeStatus>());
  std::vector<std::shared_ptr<NodeStateInfo>> states;
  for (int i = 0; i < 50; ++i) {
    auto info = std::make_shared<NodeStateInfo>();
    info->name = "node_" + std::to_string(i);
    info->status = NodeStatus::RUNNING;
    info->pid = 1000 + i;
    states.push_back(info);
  }
  std::uint64_t now = 1700000000000000000ull;
  for (auto _ : state) {
    now += 100000000ull;
    for (auto& info : states) {
      info->wall_time_ns = now;
      manager.append_data("node_state", info);
    }
    benchmark::DoNotOptimize(manager.proc(now));
  }
}
BENCHMARK(BM_NodeStatusTick50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
