// Console output of Google Benchmark followed by one line per pair of a
// benchmark and its reference in the same binary: "ratio <ours> / <ref>: x".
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

/// main() body: runs the registered benchmarks and prints the ratios.
inline int RunWithRatios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
}  // namespace orvanta
