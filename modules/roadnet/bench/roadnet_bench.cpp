// Map store load cost and spatial query latency on generated grid maps of
// about 1,000, 10,000 and 100,000 lanes. The section index build, the current
// lane and the range lanes are each paired with a Boost.Geometry R-tree over
// the same section boxes (rtree_reference.h) that must give the same answers
// on the same query points. The ratio lines compare the two: the builds as
// two benchmarks, the queries within one benchmark that alternates batches
// of the two (the ...Alternated benchmarks), whose ratio holds still on a
// loaded machine; the separate query benchmarks give each side's own times
// and percentiles.
//
// BM_LoadMapFile loads the same grid maps from a map file through the map
// facade (read, checks, parse, records, both stores and their indexes) and
// times the JSON parser alone on that file in the same iterations, in
// alternating order; it reports both medians, their ratio and the load
// average, and the growth of each per 10x more lanes is printed after the run.
//
// cereal's JSON archive before any other rapidjson user (see map_reader.h).
#include <cereal/archives/json.hpp>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_clock.h"
#include "box_kdtree.h"
#include "grid_map_generator.h"
#include "groundwork/testing/bench_ratio.h"
#include "map_json_writer.h"
#include "roadnet/hdmap.h"
#include "rtree_reference.h"
#include "routing_map/routing_map_impl.h"
#include "semantic_map/semantic_map_impl.h"

namespace {

using namespace orvanta::hdm;

constexpr int kSectionsPerRoad = 50;
constexpr int kLaneCounts[] = {1000, 10000, 100000};
// The stores' section tree parameters.
const BoxKDTreeParams kSectionTreeParams{-1, 2, 5.0};

int RowsFor(int lanes) { return std::max(1, lanes / (2 * kSectionsPerRoad)); }

/// Resident memory of the process in bytes.
double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

struct LoadedStores {
  SemanticMapImpl semantic;
  RoutingMapImpl routing;
  double max_x = 0, max_y = 0;
};

/// One loaded map per size, kept for the query benchmarks.
LoadedStores& Stores(int lanes) {
  static std::map<int, std::unique_ptr<LoadedStores>> cache;
  auto& slot = cache[lanes];
  if (!slot) {
    slot = std::make_unique<LoadedStores>();
    const int rows = RowsFor(lanes);
    HDMapData map = bench::GenerateGridMap(rows, kSectionsPerRoad, 2026);
    slot->semantic.LoadSemanticMap(std::move(map.semantic_map_data));
    slot->routing.LoadRoutingMap(std::move(map.routing_map_data), slot->semantic.GetLineTable());
    slot->max_x = kSectionsPerRoad * 10.0;
    slot->max_y = rows * 20.0;
  }
  return *slot;
}

std::vector<orvanta::PointENU_t> QueryPoints(const LoadedStores& s, int n) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> x(0, s.max_x), y(0, s.max_y);
  std::vector<orvanta::PointENU_t> points(n);
  for (auto& p : points) p = {x(rng), y(rng), 0};
  return points;
}

/// Query points on the roads, so that most current-lane queries find a lane.
std::vector<orvanta::PointENU_t> RoadPoints(const LoadedStores& s, int n) {
  auto points = QueryPoints(s, n);
  for (auto& p : points) p.y = std::floor(p.y / 20.0) * 20.0 + 3.5;
  return points;
}

SectionList AllSections(const LoadedStores& s) {
  SectionList sections;
  s.routing.GetAllSection(&sections);
  return sections;
}

/// The R-tree reference over the loaded map of that size.
const reference::SectionRTreeIndex& Reference(int lanes) {
  static std::map<int, std::unique_ptr<reference::SectionRTreeIndex>> cache;
  auto& slot = cache[lanes];
  if (!slot) {
    const LoadedStores& s = Stores(lanes);
    slot = std::make_unique<reference::SectionRTreeIndex>(
        AllSections(s), [&s](const std::string& id) { return s.routing.GetLaneById(id); });
  }
  return *slot;
}

/// Lanes compared as sets: the two indexes visit sections in different orders.
bool SameLanes(LaneList a, LaneList b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

/// p50 and p99 of one query over random points, in nanoseconds.
template <class Query>
void Percentiles(benchmark::State& state, const std::vector<orvanta::PointENU_t>& points, Query query) {
  std::vector<double> ns;
  ns.reserve(points.size());
  for (const auto& p : points) {
    const auto t0 = std::chrono::steady_clock::now();
    query(p);
    const auto t1 = std::chrono::steady_clock::now();
    ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

/// Times `ours` and `reference` over the same batches of query points, one
/// batch each in turn (which side goes first alternates), and reports the
/// median time per query of each and the ratio of the medians. Both sides
/// see the same machine state, so the ratio holds still where two separate
/// benchmarks minutes apart drift with the load.
template <class Ours, class Reference>
void Alternated(benchmark::State& state, const std::vector<orvanta::PointENU_t>& points, Ours ours,
                Reference reference) {
  constexpr std::size_t kBatch = 16;
  std::vector<double> ours_ns;
  std::vector<double> reference_ns;
  std::size_t start = 0;
  bool ours_first = true;
  auto timed = [&](auto& query) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < kBatch; ++k) query(points[(start + k) % points.size()]);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch;
  };
  for (auto _ : state) {
    if (ours_first) {
      ours_ns.push_back(timed(ours));
      reference_ns.push_back(timed(reference));
    } else {
      reference_ns.push_back(timed(reference));
      ours_ns.push_back(timed(ours));
    }
    ours_first = !ours_first;
    start = (start + kBatch) % points.size();
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours_ns);
  const double b = median(reference_ns);
  state.counters["ours_ns"] = a;
  state.counters["ref_ns"] = b;
  state.counters["ratio"] = a / b;
}

void BM_LoadMap(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const int rows = RowsFor(lanes);
  double rss_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = ResidentBytes();
    HDMapData map = bench::GenerateGridMap(rows, kSectionsPerRoad, 2026);
    auto semantic = std::make_unique<SemanticMapImpl>();
    auto routing = std::make_unique<RoutingMapImpl>();
    state.ResumeTiming();
    semantic->LoadSemanticMap(std::move(map.semantic_map_data));
    const int status = routing->LoadRoutingMap(std::move(map.routing_map_data), semantic->GetLineTable());
    state.PauseTiming();
    if (status != MAP_OK) state.SkipWithError("load failed");
    rss_growth = std::max(rss_growth, ResidentBytes() - before);
    routing.reset();
    semantic.reset();
    state.ResumeTiming();
  }
  state.counters["lanes"] = 2.0 * rows * kSectionsPerRoad;
  state.counters["rss_growth_MB"] = rss_growth / 1e6;
}
BENCHMARK(BM_LoadMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

using bench::LoadAverage;
using bench::Median;
using bench::ThreadCpuMs;

/// The grid map of that size written as a map file (once per size; removed
/// at exit).
const std::string& MapFile(int lanes) {
  struct Files {
    std::map<int, std::string> paths;
    ~Files() {
      for (const auto& entry : paths) std::remove(entry.second.c_str());
    }
  };
  static Files files;
  std::string& path = files.paths[lanes];
  if (path.empty()) {
    path = (std::filesystem::temp_directory_path() /
            ("roadnet_bench_" + std::to_string(getpid()) + "_" + std::to_string(lanes) + ".json"))
               .string();
    HDMapData map = bench::GenerateGridMap(RowsFor(lanes), kSectionsPerRoad, 2026);
    map.header.version = "bench";
    map.header.origin = orvanta::PointLLH_t{121.0, 31.0, 0.0};
    std::ofstream out(path, std::ios::binary);
    bench::MapJsonWriter(out).Write(map);
  }
  return path;
}

/// The file's text parsed into a document by the map reader's parser (the
/// same parser and flags), nothing else: the floor of any load of that file.
double ParseAloneMs(const std::string& path) {
  const double t0 = ThreadCpuMs();
  std::string text;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    text.resize(static_cast<std::size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    const std::size_t got = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(got);
  }
  {
    RAPIDJSON_NAMESPACE::Document document;
    document.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(document.HasParseError());
  }  // the document's release belongs to the parse, as the map's to the load
  return ThreadCpuMs() - t0;
}

/// A whole map load from the file (read, checks, parse, records, both
/// stores and their indexes) against the parser alone on the same file, in
/// alternating order, one pair per iteration. load_ms and parse_ms are the
/// medians of the thread's CPU time, ratio their quotient; the growth per
/// 10x more lanes is printed after the run (ratio load_ms .../10000 /
/// .../1000).
void BM_LoadMapFile(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const std::string& path = MapFile(lanes);
  std::vector<double> load_ms, parse_ms;
  bool load_first = true;
  auto load = [&] {
    auto map = std::make_unique<HDMap>();
    const double t0 = ThreadCpuMs();
    const int status = map->LoadMap(path);
    load_ms.push_back(ThreadCpuMs() - t0);
    if (status != MAP_OK) state.SkipWithError("load failed");
    map.reset();
  };
  for (auto _ : state) {
    if (load_first) {
      load();
      parse_ms.push_back(ParseAloneMs(path));
    } else {
      parse_ms.push_back(ParseAloneMs(path));
      load();
    }
    load_first = !load_first;
  }
  state.counters["lanes"] = 2.0 * RowsFor(lanes) * kSectionsPerRoad;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  state.counters["load_ms"] = Median(load_ms);
  state.counters["parse_ms"] = Median(parse_ms);
  state.counters["ratio"] = Median(load_ms) / Median(parse_ms);
  state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_LoadMapFile)->Arg(1000)->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMapFile)->Arg(10000)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMapFile)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);
// Growth per 10x more lanes, of the load and of the parse.
ORVANTA_BENCH_COUNTER_RATIO("BM_LoadMapFile/10000/iterations:7", "BM_LoadMapFile/1000/iterations:15", "load_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_LoadMapFile/100000/iterations:3", "BM_LoadMapFile/10000/iterations:7", "load_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_LoadMapFile/10000/iterations:7", "BM_LoadMapFile/1000/iterations:15", "parse_ms");
ORVANTA_BENCH_COUNTER_RATIO("BM_LoadMapFile/100000/iterations:3", "BM_LoadMapFile/10000/iterations:7", "parse_ms");

void BM_NearestLane(benchmark::State& state) {
  auto& s = Stores(static_cast<int>(state.range(0)));
  const auto points = QueryPoints(s, 20000);
  std::size_t i = 0;
  for (auto _ : state) {
    LanePtr lane;
    benchmark::DoNotOptimize(s.routing.GetNearestLane(points[i++ % points.size()], &lane, nullptr));
  }
  Percentiles(state, points, [&](const orvanta::PointENU_t& p) {
    LanePtr lane;
    benchmark::DoNotOptimize(s.routing.GetNearestLane(p, &lane, nullptr));
  });
}
BENCHMARK(BM_NearestLane)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_CurrentLane(benchmark::State& state) {
  auto& s = Stores(static_cast<int>(state.range(0)));
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const auto points = RoadPoints(s, 20000);
  std::size_t found = 0;
  for (const auto& p : points) {
    LanePtr lane;
    s.routing.GetCurrentLane(p, &lane, nullptr);
    if (lane != ref.CurrentLane(p)) {
      state.SkipWithError("current lane differs from the R-tree's");
      return;
    }
    found += lane ? 1 : 0;
  }
  state.counters["found_share"] = static_cast<double>(found) / static_cast<double>(points.size());
  std::size_t i = 0;
  for (auto _ : state) {
    LanePtr lane;
    benchmark::DoNotOptimize(s.routing.GetCurrentLane(points[i++ % points.size()], &lane, nullptr));
  }
  Percentiles(state, points, [&](const orvanta::PointENU_t& p) {
    LanePtr lane;
    benchmark::DoNotOptimize(s.routing.GetCurrentLane(p, &lane, nullptr));
  });
}
BENCHMARK(BM_CurrentLane)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_CurrentLaneRTree(benchmark::State& state) {
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const auto points = RoadPoints(Stores(static_cast<int>(state.range(0))), 20000);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ref.CurrentLane(points[i++ % points.size()]));
}
BENCHMARK(BM_CurrentLaneRTree)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_RangeLanes(benchmark::State& state) {
  auto& s = Stores(static_cast<int>(state.range(0)));
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const double radius = static_cast<double>(state.range(1));
  const auto points = QueryPoints(s, 2000);
  LaneList lanes;
  LaneList expected;
  for (const auto& p : points) {
    s.routing.GetRangeLanes(p, radius, &lanes);
    ref.RangeLanes(p, radius, &expected);
    if (!SameLanes(lanes, expected)) {
      state.SkipWithError("range lanes differ from the R-tree's");
      return;
    }
  }
  std::size_t i = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    s.routing.GetRangeLanes(points[i++ % points.size()], radius, &lanes);
    found += lanes.size();
  }
  state.counters["lanes_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  Percentiles(state, points, [&](const orvanta::PointENU_t& p) { s.routing.GetRangeLanes(p, radius, &lanes); });
}
BENCHMARK(BM_RangeLanes)->ArgsProduct({{1000, 10000, 100000}, {10, 50, 200}});

void BM_RangeLanesRTree(benchmark::State& state) {
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const double radius = static_cast<double>(state.range(1));
  const auto points = QueryPoints(Stores(static_cast<int>(state.range(0))), 2000);
  std::size_t i = 0;
  LaneList lanes;
  for (auto _ : state) {
    ref.RangeLanes(points[i++ % points.size()], radius, &lanes);
    benchmark::DoNotOptimize(lanes.data());
  }
}
BENCHMARK(BM_RangeLanesRTree)->ArgsProduct({{1000, 10000, 100000}, {10, 50, 200}});

/// Current lane, the store against the R-tree, alternated (see Alternated).
void BM_CurrentLaneAlternated(benchmark::State& state) {
  auto& s = Stores(static_cast<int>(state.range(0)));
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const auto points = RoadPoints(s, 20000);
  Alternated(
      state, points,
      [&](const orvanta::PointENU_t& p) {
        LanePtr lane;
        benchmark::DoNotOptimize(s.routing.GetCurrentLane(p, &lane, nullptr));
      },
      [&](const orvanta::PointENU_t& p) { benchmark::DoNotOptimize(ref.CurrentLane(p)); });
}
BENCHMARK(BM_CurrentLaneAlternated)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(20000);

/// Range lanes, the store against the R-tree, alternated (see Alternated).
void BM_RangeLanesAlternated(benchmark::State& state) {
  auto& s = Stores(static_cast<int>(state.range(0)));
  const auto& ref = Reference(static_cast<int>(state.range(0)));
  const double radius = static_cast<double>(state.range(1));
  const auto points = QueryPoints(s, 2000);
  LaneList lanes;
  Alternated(
      state, points, [&](const orvanta::PointENU_t& p) { s.routing.GetRangeLanes(p, radius, &lanes); },
      [&](const orvanta::PointENU_t& p) {
        ref.RangeLanes(p, radius, &lanes);
        benchmark::DoNotOptimize(lanes.data());
      });
}
BENCHMARK(BM_RangeLanesAlternated)
    ->ArgsProduct({{1000, 10000, 100000}, {10, 50, 200}})
    ->Iterations(4000);

/// The section index of a loaded map built again from the same sections (the
/// tree and its teardown; the list is the store's).
void BM_IndexBuild(benchmark::State& state) {
  const SectionList sections = AllSections(Stores(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    BoxKDTree2dNode<Section> root(&sections, kSectionTreeParams, 0);
    benchmark::DoNotOptimize(&root);
  }
  state.counters["sections"] = static_cast<double>(sections.size());
  // How deep a search descends: the deepest node and the mean depth of the sections.
  BoxKDTree2dNode<Section> root(&sections, kSectionTreeParams, 0);
  int deepest = 0;
  double depth_sum = 0;
  auto walk = [&](const BoxKDTree2dNode<Section>* node, auto& self) -> void {
    if (node == nullptr) return;
    deepest = std::max(deepest, node->depth());
    depth_sum += static_cast<double>(node->depth()) * static_cast<double>(node->objects().size());
    self(node->low_child(), self);
    self(node->high_child(), self);
  };
  walk(&root, walk);
  state.counters["max_depth"] = deepest;
  state.counters["mean_depth"] = depth_sum / static_cast<double>(sections.size());
}
BENCHMARK(BM_IndexBuild)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_IndexBuildRTree(benchmark::State& state) {
  const SectionList sections = AllSections(Stores(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    reference::RTree tree = reference::BuildSectionRTree(sections);
    benchmark::DoNotOptimize(&tree);
  }
}
BENCHMARK(BM_IndexBuildRTree)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool kRatioPairs = [] {
  using orvanta::bench::RatioPairRegistrar;
  for (const int lanes : kLaneCounts) {
    const std::string n = "/" + std::to_string(lanes);
    RatioPairRegistrar("BM_IndexBuild" + n, "BM_IndexBuildRTree" + n);
  }
  return true;
}();

}  // namespace
