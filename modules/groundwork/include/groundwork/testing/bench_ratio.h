// Console output of Google Benchmark followed by one line per pair of a
// benchmark and its reference in the same binary: "ratio <ours> / <ref>: x".
// Header-only and used by benchmark programs only (it needs Google Benchmark).
// Pairs are either handed to RunWithRatios or registered beside the
// benchmarks with ORVANTA_BENCH_RATIO, so that one program per library can
// gather the benchmarks of several source files under one main().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvanta {
namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  /// Pairs of (benchmark name, reference name), as registered.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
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
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::map<std::string, double> times_;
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

/// main() body: runs the registered benchmarks and prints the ratios of the
/// given pairs followed by the registered ones.
inline int RunWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs = {}) {
  const auto& registered = RegisteredRatioPairs();
  pairs.insert(pairs.end(), registered.begin(), registered.end());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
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
