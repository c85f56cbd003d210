// Same-run comparison of a benchmark and its reference that holds still on a
// loaded machine: one sample of each side per benchmark iteration, taken
// back to back (which side goes first alternates), so that both see the same
// machine state; the medians of the two sides' samples and their ratio are
// reported with the one-minute load average at the end. Two separate
// benchmarks, seconds or minutes apart, drift with the load instead.
// Header-only and used by benchmark programs only (it needs Google Benchmark).
//
//   void BM_ThingAlternated(benchmark::State& state) {
//     orvanta::bench::Alternate(state, "s", [&] { return SecondsOfOurs(); },
//                               [&] { return SecondsOfReference(); });
//   }
//   BENCHMARK(BM_ThingAlternated)->Iterations(20)->UseRealTime();
//
// Counters: "ours_<unit>" and "ref_<unit>" (the medians), "ratio" (ours /
// reference, which bench_ratio.h prints as "ratio <name>: x") and "load_avg".
// For times below 1 is faster, for rates above 1.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvanta {
namespace bench {

/// One-minute load average; -1 when unknown.
inline double LoadAverage() {
  double load[1] = {-1.0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

/// Median of `samples` (reordered); 0 for none.
inline double Median(std::vector<double> samples) {
  if (samples.empty()) return 0.0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

struct AlternatedMedians {
  double ours = 0.0;
  double reference = 0.0;
};

/// Takes one sample of `ours` and one of `reference` (callables returning a
/// double in `unit`, a time or a rate) per iteration of `state`, alternating
/// which goes first, and reports their medians, the ratio and the load.
template <class Ours, class Reference>
AlternatedMedians Alternate(benchmark::State& state, const std::string& unit, Ours ours, Reference reference) {
  std::vector<double> ours_samples;
  std::vector<double> reference_samples;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) {
      ours_samples.push_back(ours());
      reference_samples.push_back(reference());
    } else {
      reference_samples.push_back(reference());
      ours_samples.push_back(ours());
    }
    ours_first = !ours_first;
  }
  AlternatedMedians medians;
  medians.ours = Median(std::move(ours_samples));
  medians.reference = Median(std::move(reference_samples));
  state.counters["ours_" + unit] = medians.ours;
  state.counters["ref_" + unit] = medians.reference;
  state.counters["ratio"] = medians.reference > 0.0 ? medians.ours / medians.reference : -1.0;
  state.counters["load_avg"] = LoadAverage();
  return medians;
}

}  // namespace bench
}  // namespace orvanta
