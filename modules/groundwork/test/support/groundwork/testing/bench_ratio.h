// Console output of Google Benchmark followed by one line per pair of a
// benchmark and its reference in the same binary: "ratio <ours> / <ref>: x",
// the ratio of their times per iteration (real time for benchmarks measured in
// real or manual time, else CPU time), or, for pairs compared on a counter
// such as a rate, "ratio <counter> <ours> / <ref>: x". A benchmark that times
// both sides itself (alternating them, for instance) and reports a counter
// named "ratio" gets the line "ratio <name>: x".
// Header-only and used by benchmark programs only (it needs Google Benchmark).
// Pairs are either handed to RunWithRatios or registered beside the
// benchmarks with ORVANTA_BENCH_RATIO, so that one program per library can
// gather the benchmarks of several source files under one main().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace bench {

/// A benchmark and its reference compared on one of their counters.
struct CounterPair {
  std::string ours;
  std::string reference;
  std::string counter;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  /// Pairs of (benchmark name, reference name), as registered; `counter_pairs`
  /// compare the named counter instead of the time.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs,
                         std::vector<CounterPair> counter_pairs = {})
      : pairs_(std::move(pairs)), counter_pairs_(std::move(counter_pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median stands for the benchmark;
      // otherwise its one run does.
      std::string name = run.benchmark_name();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) {
        name.resize(name.size() - std::string("_median").size());
        medians_.insert(name);
      } else if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || medians_.count(name) != 0) {
        continue;
      }
      // A benchmark that asked for real (or manual) time is measured by it;
      // its CPU time is only the main thread's.
      const bool real = !run.run_name.time_type.empty();
      times_[name] = real ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
      for (const auto& [counter, value] : run.counters) counters_[name][counter] = value.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [ours, ref] : pairs_) {
      const auto a = times_.find(ours);
      const auto b = times_.find(ref);
      if (a == times_.end() || b == times_.end() || b->second <= 0.0) continue;
      std::printf("ratio %s / %s: %.2f\n", ours.c_str(), ref.c_str(), a->second / b->second);
    }
    for (const CounterPair& pair : counter_pairs_) {
      const double a = Counter(pair.ours, pair.counter);
      const double b = Counter(pair.reference, pair.counter);
      if (!(a >= 0.0) || !(b > 0.0)) continue;
      std::printf("ratio %s %s / %s: %.2f\n", pair.counter.c_str(), pair.ours.c_str(), pair.reference.c_str(), a / b);
    }
    for (const auto& [name, counters] : counters_) {
      const auto ratio = counters.find("ratio");
      if (ratio != counters.end()) std::printf("ratio %s: %.2f\n", name.c_str(), ratio->second);
    }
  }

 private:
  /// The counter's value in the run `name`; -1 when absent.
  double Counter(const std::string& name, const std::string& counter) const {
    const auto run = counters_.find(name);
    if (run == counters_.end()) return -1.0;
    const auto value = run->second.find(counter);
    return value == run->second.end() ? -1.0 : value->second;
  }

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<CounterPair> counter_pairs_;
  std::map<std::string, double> times_;
  std::map<std::string, std::map<std::string, double>> counters_;
  std::set<std::string> medians_;
};

/// Pairs registered with ORVANTA_BENCH_RATIO, in registration order.
inline std::vector<std::pair<std::string, std::string>>& RegisteredRatioPairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

struct RatioPairRegistrar {
  RatioPairRegistrar(std::string ours, std::string reference) {
    RegisteredRatioPairs().emplace_back(std::move(ours), std::move(reference));
  }
};

/// Pairs registered with ORVANTA_BENCH_COUNTER_RATIO, in registration order.
inline std::vector<CounterPair>& RegisteredCounterPairs() {
  static std::vector<CounterPair> pairs;
  return pairs;
}

struct CounterPairRegistrar {
  CounterPairRegistrar(std::string ours, std::string reference, std::string counter) {
    RegisteredCounterPairs().push_back(CounterPair{std::move(ours), std::move(reference), std::move(counter)});
  }
};

/// main() body: runs the registered benchmarks and prints the ratios of the
/// given pairs followed by the registered ones.
inline int RunWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs = {}) {
  const auto& registered = RegisteredRatioPairs();
  pairs.insert(pairs.end(), registered.begin(), registered.end());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs), RegisteredCounterPairs());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace orvanta

#define ORVANTA_BENCH_RATIO_CONCAT2(a, b) a##b
#define ORVANTA_BENCH_RATIO_CONCAT(a, b) ORVANTA_BENCH_RATIO_CONCAT2(a, b)
/// Prints "ratio <ours> / <reference>: x" after the run; the names are the
/// full benchmark names as Google Benchmark reports them (with arguments).
#define ORVANTA_BENCH_RATIO(ours, reference)                                                     \
  static const ::orvanta::bench::RatioPairRegistrar ORVANTA_BENCH_RATIO_CONCAT(orvanta_ratio_, \
                                                                              __LINE__)((ours), (reference))
/// Prints "ratio <counter> <ours> / <reference>: x" after the run: the
/// counter's value (after Google Benchmark's rate and average conversions) in
/// the first benchmark divided by its value in the second.
#define ORVANTA_BENCH_COUNTER_RATIO(ours, reference, counter)                                              \
  static const ::orvanta::bench::CounterPairRegistrar ORVANTA_BENCH_RATIO_CONCAT(orvanta_counter_ratio_, \
                                                                                __LINE__)((ours), (reference), (counter))
