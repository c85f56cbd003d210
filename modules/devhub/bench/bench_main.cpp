// devhub's benchmark program: every benchmark of the library's bench folder
// with its reference, followed by the ratio lines of the pairs registered
// beside them (ORVANTA_BENCH_RATIO, ORVANTA_BENCH_COUNTER_RATIO). Choose a
// part with --benchmark_filter, e.g. --benchmark_filter=Delivered.
#include "groundwork/log.h"
#include "groundwork/testing/bench_ratio.h"

int main(int argc, char** argv) {
  // Log lines (overflow errors, the end of every read file) are not what is
  // measured; every benchmark checks its own results.
  orvanta::LogManager::Instance()->set_level(orvanta::kLogCritical);
  return orvanta::bench::RunWithRatios(argc, argv);
}
