// Poses per second of CarPoseDataList: one lidar revolution's packet stamps
// (about 1800 over 100 ms) against a full window of 1000 poses at 100 Hz.
// Reference: a plain binary search plus the same interpolation (or
// extrapolation) over the same poses held in an ascending vector, with no
// lock and no copy; the benchmark checks both give the same poses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/service_querier/localization_querier.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_ratio.h"

namespace {

using orvanta::common::CarPoseExt;
using Querier = orvanta::common::LocalizationQuerier<false>;

constexpr std::uint64_t kMs = 1000000ULL;
constexpr std::uint64_t kStart = 1700000000000000000ULL;

using orvanta::SE3Pose;
using Util = orvanta::common::LocalizationQuerierUtil;

/// Fills the querier's window (15 s at 100 Hz: full) and, when given, the
/// reference's ascending vector with the poses the querier makes of the same
/// odometry.
void FillWindow(Querier* querier, std::uint64_t* newest, std::vector<SE3Pose>* ascending = nullptr) {
  for (int i = 0; i < 1500; ++i) {
    const std::uint64_t t = kStart + static_cast<std::uint64_t>(i) * 10 * kMs;
    const double s = static_cast<double>(i) * 0.01;
    orvanta::OdometryInfo odometry;
    odometry.position[0] = 10.0 * s;
    odometry.position[1] = 2.0 * std::sin(0.1 * s);
    odometry.attitude[2] = 0.02 * s;
    odometry.velocity[0] = 10.0;
    querier->UpdateLocalizationInfo(t, odometry, orvanta::LMSFStatus{4});
    if (ascending != nullptr && i >= 500) {  // the window keeps the newest 1000
      orvanta::Pose pose;
      pose.x = odometry.position[0];
      pose.y = odometry.position[1];
      pose.yaw = odometry.attitude[2];
      SE3Pose se3;
      querier->TransferSE3ToCarPose(pose, &se3);
      se3.timestamp = t;
      ascending->push_back(se3);
    }
    *newest = t;
  }
}

std::vector<std::uint64_t> RevolutionStamps(std::uint64_t newest, std::size_t count) {
  // A revolution that ends 20 ms after the newest pose, as when localization
  // lags the lidar slightly: most stamps interpolate, the last ones extrapolate.
  std::vector<std::uint64_t> stamps(count);
  const std::uint64_t begin = newest - 80 * kMs;
  for (std::size_t i = 0; i < count; ++i) stamps[i] = begin + (100 * kMs * i) / count;
  return stamps;
}

/// The plain lookup: upper_bound over ascending stamps, then the same blend.
bool PlainLookup(const std::vector<SE3Pose>& ascending, std::uint64_t t, orvanta::Pose* out) {
  const SE3Pose& newest = ascending.back();
  if (t >= newest.timestamp) {
    return Util::ExtrapolateCarpose(newest, ascending[ascending.size() - 10], t, out) == 0;
  }
  const auto later = std::upper_bound(ascending.begin(), ascending.end(), t,
                                      [](std::uint64_t v, const SE3Pose& p) { return v < p.timestamp; });
  if (later == ascending.begin()) return false;
  return Util::InterpolateCarpose(*later, *(later - 1), t, out) == 0;
}

void BM_CarPoseDataListRevolution(benchmark::State& state) {
  Querier querier;
  querier.Init(Querier::DIRECT, 60);
  std::uint64_t newest = 0;
  FillWindow(&querier, &newest);
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint64_t> stamps = RevolutionStamps(newest, count);
  std::vector<CarPoseExt> poses;
  poses.reserve(count);
  for (auto _ : state) {
    querier.CarPoseDataList(stamps, &poses);
    benchmark::DoNotOptimize(poses.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_CarPoseDataListRevolution)->Arg(1800);

void BM_ReferencePlainLookup(benchmark::State& state) {
  Querier querier;
  querier.Init(Querier::DIRECT, 60);
  std::uint64_t newest = 0;
  std::vector<SE3Pose> ascending;
  FillWindow(&querier, &newest, &ascending);
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint64_t> stamps = RevolutionStamps(newest, count);
  // Both must answer alike, or the ratio would compare different work.
  std::vector<CarPoseExt> ours;
  querier.CarPoseDataList(stamps, &ours);
  for (std::size_t i = 0; i < count; ++i) {
    orvanta::Pose pose;
    if (!PlainLookup(ascending, stamps[i], &pose) || ours[i].valid != 1 || std::abs(pose.x - ours[i].pose.x) > 1e-9 ||
        std::abs(pose.y - ours[i].pose.y) > 1e-9 || std::abs(pose.yaw - ours[i].pose.yaw) > 1e-12) {
      state.SkipWithError("the plain lookup and CarPoseDataList disagree");
      return;
    }
  }
  std::vector<CarPoseExt> out;
  out.reserve(count);
  for (auto _ : state) {
    out.clear();
    for (std::uint64_t t : stamps) {
      CarPoseExt element;
      element.valid = PlainLookup(ascending, t, &element.pose) ? 1 : 0;
      out.push_back(element);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count));
}
BENCHMARK(BM_ReferencePlainLookup)->Arg(1800);
ORVANTA_BENCH_RATIO("BM_CarPoseDataListRevolution/1800", "BM_ReferencePlainLookup/1800");

}  // namespace

