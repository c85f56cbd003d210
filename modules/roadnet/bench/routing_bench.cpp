// Lane topology graph build and A* route search on generated routing grids of
// about 1,000 / 10,000 / 100,000 lanes (routing_grid_generator.h: a two-way
// street grid of 200 m sections with three lanes, turns between neighbouring
// rows, every lane reachable from every other), loaded into the process-wide
// map.
//
//   BM_BuildTopoGraph  time of one BuildTopoGraph; heap_MB is the heap the
//                      finished graph holds (mallinfo2 in-use bytes).
//                      Beside each build the plain build of the same graph
//                      (reference_graph_build.h) runs, the two taking turns
//                      at going first; each plain graph is checked against
//                      a built one, node and edge costs bit for bit (the run
//                      fails otherwise). build_ms and ref_ms: the medians of
//                      the thread's CPU time of each (both run on this one
//                      thread; on a machine shared beyond its cores wall
//                      time mostly measures the wait for a core); over_ref:
//                      build_ms / ref_ms. The growth of each per 10x is
//                      printed as well (ratio build_ms ..., ratio ref_ms ...).
//   BM_Route           1,000 fixed random lane pairs per iteration. p50_us /
//                      p99_us per route, expanded = nodes taken off the open
//                      list per route (counted from the search's DEBUG lines
//                      in an untimed pass). The reference, a plain Dijkstra
//                      over the same graph and costs (reference_route_search.h),
//                      runs the same pairs: ref_p50_us, ref_p99_us,
//                      ref_expanded, and ref_over_astar = reference time /
//                      A* time over all pairs. The untimed pass also checks
//                      that every A* route costs what the reference's does
//                      (the run fails otherwise), so the ratio compares equal
//                      results.
//                      load_avg: the 1-minute load average after the run.
//   Graph build includes the compact form the search walks and its landmark
//   costs (topo_search_index.h).
//   BM_SearchIndex     time of making that compact form alone from the nodes
//                      of a built graph; its share of the build is printed
//                      after the run (ratio BM_SearchIndex/100000/... /
//                      BM_BuildTopoGraph/100000/...).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "chronicle/log_manager.h"
#include "bench_clock.h"
#include "groundwork/testing/bench_ratio.h"
#include "reference_graph_build.h"
#include "reference_route_search.h"
#include "roadnet/hdmap.h"
#include "routing/strategy/astar_strategy.h"
#include "routing/topo_graph/topo_graph.h"
#include "routing_grid_generator.h"

namespace {

using namespace orvanta::hdm;
using Clock = std::chrono::steady_clock;

routing_grid::GridSpec SpecFor(int lanes) {
  routing_grid::GridSpec spec;
  spec.lanes = 3;
  if (lanes <= 1000) {
    spec.rows = 10, spec.sections = 17;  // 1,020 lanes
  } else if (lanes <= 10000) {
    spec.rows = 40, spec.sections = 42;  // 10,080 lanes
  } else {
    spec.rows = 125, spec.sections = 134;  // 100,500 lanes
  }
  return spec;
}

/// Loads the grid of that size into the process-wide map (once per size in a
/// row) and keeps one graph built on it.
struct Loaded {
  int lanes = 0;
  routing_grid::GridSpec spec;
  std::shared_ptr<TopoGraph> graph;
};

Loaded& Load(int lanes) {
  static Loaded loaded;
  if (loaded.lanes != lanes) {
    loaded.graph.reset();
    loaded.spec = SpecFor(lanes);
    HDMapUtil::GetInstance().LoadMap(routing_grid::GenerateRoutingGrid(loaded.spec));
    loaded.graph = std::make_shared<TopoGraph>();
    loaded.graph->BuildTopoGraph();
    loaded.lanes = lanes;
  }
  return loaded;
}

std::size_t HeapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void BM_BuildTopoGraph(benchmark::State& state) {
  const Loaded& loaded = Load(static_cast<int>(state.range(0)));
  double heap = 0;
  std::vector<double> build_ms, ref_ms;
  auto build = [&] {
    auto graph = std::make_shared<TopoGraph>();
    const std::size_t before = HeapInUse();
    state.ResumeTiming();
    const double t0 = bench::ThreadCpuMs();
    graph->BuildTopoGraph();
    build_ms.push_back(bench::ThreadCpuMs() - t0);
    state.PauseTiming();
    heap = static_cast<double>(HeapInUse() - before);
    graph.reset();
  };
  std::size_t differences = 0;
  auto plain = [&] {
    reference::PlainGraph graph;
    const double t0 = bench::ThreadCpuMs();
    graph.Build(HDMapUtil::GetInstance());
    ref_ms.push_back(bench::ThreadCpuMs() - t0);
    differences += graph.Differences(*loaded.graph);
  };
  // The two sides take turns at going first, so that neither always starts
  // from the caches and the freed heap the other one left.
  bool build_first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (build_first) {
      build();
      plain();
    } else {
      plain();
      build();
    }
    build_first = !build_first;
    state.ResumeTiming();
  }
  if (differences > 0) state.SkipWithError("the plain build made other nodes, edges or costs");
  const auto& s = loaded.spec;
  state.counters["lanes"] = static_cast<double>(routing_grid::LaneCount(s));
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["build_ms"] = bench::Median(build_ms);
  state.counters["ref_ms"] = bench::Median(ref_ms);
  state.counters["over_ref"] = bench::Median(build_ms) / bench::Median(ref_ms);
  state.counters["load_avg"] = bench::LoadAverage();
}
BENCHMARK(BM_BuildTopoGraph)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(5);
// Growth of the build per 10x more lanes, and of the plain build beside it.
ORVANTA_BENCH_COUNTER_RATIO("BM_BuildTopoGraph/10000/iterations:5", "BM_BuildTopoGraph/1000/iterations:5", "build_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_BuildTopoGraph/100000/iterations:5", "BM_BuildTopoGraph/10000/iterations:5", "build_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_BuildTopoGraph/10000/iterations:5", "BM_BuildTopoGraph/1000/iterations:5", "ref_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_BuildTopoGraph/100000/iterations:5", "BM_BuildTopoGraph/10000/iterations:5", "ref_ms");

/// The compact form alone, made again from the nodes of a built graph: its
/// share of the build is the ratio to BM_BuildTopoGraph of the same size.
void BM_SearchIndex(benchmark::State& state) {
  const Loaded& loaded = Load(static_cast<int>(state.range(0)));
  const auto built = loaded.graph->SearchIndex();
  std::vector<TopoNodePtr> nodes;
  nodes.reserve(static_cast<std::size_t>(built->size()));
  for (std::int32_t i = 0; i < built->size(); ++i) nodes.push_back(built->Node(i));
  for (auto _ : state) {
    const TopoSearchIndex index(nodes);
    benchmark::DoNotOptimize(index.CostPerMetre());
  }
  state.counters["lanes"] = static_cast<double>(routing_grid::LaneCount(loaded.spec));
  state.counters["load_avg"] = bench::LoadAverage();
}
BENCHMARK(BM_SearchIndex)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);
ORVANTA_BENCH_RATIO("BM_SearchIndex/100000/iterations:3", "BM_BuildTopoGraph/100000/iterations:5");

/// Counts the search's "--cur_node" DEBUG lines: one per node taken off the
/// open list.
class ExpandCounter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t count = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.find("--cur_node: ") != std::string_view::npos) ++count;
  }
  void flush_() override {}
};

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_Route(benchmark::State& state) {
  Loaded& loaded = Load(static_cast<int>(state.range(0)));
  const auto& s = loaded.spec;
  std::mt19937_64 rng(2026);
  std::vector<std::pair<TopoNodePtr, TopoNodePtr>> pairs;
  auto any = [&] {
    const bool east = rng() % 2 == 0;
    return loaded.graph->GetNode(routing_grid::LaneId(east, static_cast<int>(rng() % s.rows),
                                                      static_cast<int>(rng() % s.sections),
                                                      static_cast<int>(rng() % s.lanes)));
  };
  for (int i = 0; i < 1000; ++i) pairs.emplace_back(any(), any());
  const std::shared_ptr<const TopoGraph> graph = loaded.graph;
  const AStarStrategy search;

  std::vector<double> astar_us, ref_us;
  std::vector<reference::DijkstraResult> ref_results(pairs.size());
  double astar_total = 0, ref_total = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    astar_us.clear();
    ref_us.clear();
    for (const auto& [from, to] : pairs) {
      std::vector<std::shared_ptr<const TopoNode>> path;
      const auto t0 = Clock::now();
      if (search.FindRoute(graph, from, to, &path, false, {}) != MAP_OK) ++failures;
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(path.data());
      astar_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    state.PauseTiming();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto t0 = Clock::now();
      auto result = reference::Dijkstra(pairs[i].first.get(), pairs[i].second.get(), false);
      const auto t1 = Clock::now();
      // Not DoNotOptimize(result.cost) on the non-const result: with its
      // read-write operand the kept cost came back as garbage here (GCC 12).
      benchmark::DoNotOptimize(result.path.data());
      ref_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      ref_results[i] = std::move(result);
    }
    state.ResumeTiming();
    for (double v : astar_us) astar_total += v;
    for (double v : ref_us) ref_total += v;
  }
  if (failures > 0) state.SkipWithError("a route was not found");

  // Untimed: nodes expanded per route.
  auto& manager = *orvanta::LogManager::Instance();
  const auto previous_logger = manager.logger();
  const int previous_level = manager.level();
  auto counter = std::make_shared<ExpandCounter>();
  manager.set_logger(std::make_shared<spdlog::logger>("expand", counter));
  manager.set_level(orvanta::kLogDebug);
  std::size_t ref_expanded = 0;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::vector<std::shared_ptr<const TopoNode>> path;
    search.FindRoute(graph, pairs[i].first, pairs[i].second, &path, false, {});
    const auto& best = ref_results[i];
    ref_expanded += best.expanded;
    bool joined = false;
    const double cost = reference::PathCost(path, &joined);
    if (!joined || !best.found || std::fabs(cost - best.cost) > 1e-9 * (1.0 + best.cost)) ++mismatches;
  }
  manager.set_logger(previous_logger);
  manager.set_level(previous_level);
  if (mismatches > 0) state.SkipWithError("a route costs more than the reference's");

  const double n = static_cast<double>(pairs.size());
  state.counters["lanes"] = static_cast<double>(routing_grid::LaneCount(s));
  state.counters["p50_us"] = Percentile(astar_us, 0.5);
  state.counters["p99_us"] = Percentile(astar_us, 0.99);
  state.counters["expanded"] = static_cast<double>(counter->count) / n;
  state.counters["ref_p50_us"] = Percentile(ref_us, 0.5);
  state.counters["ref_p99_us"] = Percentile(ref_us, 0.99);
  state.counters["ref_expanded"] = static_cast<double>(ref_expanded) / n;
  state.counters["ref_over_astar"] = ref_total / astar_total;
}
BENCHMARK(BM_Route)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

