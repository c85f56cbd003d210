// The roadnet benchmark program: the store and index benchmarks
// (roadnet_bench.cpp), the map facade's sub-map and free space
// (hdmap_bench.cpp) and route search (routing_bench.cpp) under one main,
// which prints the registered ratio lines after the run.
#include "groundwork/testing/bench_ratio.h"

int main(int argc, char** argv) { return orvanta::bench::RunWithRatios(argc, argv); }
