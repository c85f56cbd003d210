// Measuring helpers shared by the roadnet benchmarks: the thread's CPU time,
// the median of a series and the load average printed beside the figures.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvanta {
namespace hdm {
namespace bench {

/// The 1-minute load average, for the record beside the times.
inline double LoadAverage() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

/// CPU time of the calling thread in milliseconds: the work measured runs on
/// one thread, and on a machine shared far beyond its cores the wall time
/// mostly measures the wait for a core.
inline double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

/// The middle value (the upper one of an even count); the series must not be
/// empty.
inline double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
}  // namespace hdm
}  // namespace orvanta
