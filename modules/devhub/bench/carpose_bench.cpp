// Poses per second of CarPoseDataList: one lidar revolution's packet stamps
// (about 1800 over 100 ms) against a full window of 1000 poses at 100 Hz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/service_querier/localization_querier.h"

namespace {

using orvanta::common::CarPoseExt;
using Querier = orvanta::common::LocalizationQuerier<false>;

constexpr std::uint64_t kMs = 1000000ULL;
constexpr std::uint64_t kStart = 1700000000000000000ULL;

void FillWindow(Querier* querier, std::uint64_t* newest) {
  for (int i = 0; i < 1500; ++i) {  // 15 s at 100 Hz: the window is full
    const std::uint64_t t = kStart + static_cast<std::uint64_t>(i) * 10 * kMs;
    const double s = static_cast<double>(i) * 0.01;
    orvanta::OdometryInfo odometry;
    odometry.position[0] = 10.0 * s;
    odometry.position[1] = 2.0 * std::sin(0.1 * s);
    odometry.attitude[2] = 0.02 * s;
    odometry.velocity[0] = 10.0;
    querier->UpdateLocalizationInfo(t, odometry, orvanta::LMSFStatus{4});
    *newest = t;
  }
}

void BM_CarPoseDataListRevolution(benchmark::State& state) {
  Querier querier;
  querier.Init(Querier::DIRECT, 60);
  std::uint64_t newest = 0;
  FillWindow(&querier, &newest);
  // A revolution that ends 20 ms after the newest pose, as when localization
  // lags the lidar slightly: most stamps interpolate, the last ones extrapolate.
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint64_t> stamps(count);
  const std::uint64_t begin = newest - 80 * kMs;
  for (std::size_t i = 0; i < count; ++i) stamps[i] = begin + (100 * kMs * i) / count;
  std::vector<CarPoseExt> poses;
  poses.reserve(count);
  for (auto _ : state) {
    querier.CarPoseDataList(stamps, &poses);
    benchmark::DoNotOptimize(poses.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_CarPoseDataListRevolution)->Arg(1800);

}  // namespace

BENCHMARK_MAIN();
