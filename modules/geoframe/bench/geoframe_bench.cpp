// Conversion cost of the converter next to GeographicLib on the same points,
// with the largest difference between the two (metres) as counters.
#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/LocalCartesian.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "geoframe/coordinate_converter.h"

namespace {

using orvanta::CoordinateConverter;
using orvanta::PointENU_t;
using orvanta::PointLLH_t;

constexpr PointLLH_t kOrigin{121.4737, 31.2304, 4.0};

const std::vector<PointLLH_t>& Points() {
  static const std::vector<PointLLH_t> points = [] {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> lon(-180, 180), lat(-89.9, 89.9), h(-5000, 5.0e6);
    std::vector<PointLLH_t> v(4096);
    for (auto& p : v) p = {lon(rng), lat(rng), h(rng)};
    return v;
  }();
  return points;
}

// Points within 20 km of the origin, as the map uses them.
const std::vector<PointLLH_t>& LocalPoints() {
  static const std::vector<PointLLH_t> points = [] {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(-0.2, 0.2), h(-50, 200);
    std::vector<PointLLH_t> v(4096);
    for (auto& p : v) p = {kOrigin.lon + d(rng), kOrigin.lat + d(rng), h(rng)};
    return v;
  }();
  return points;
}

const std::vector<PointENU_t>& EcefPoints() {
  static const std::vector<PointENU_t> points = [] {
    CoordinateConverter conv;
    std::vector<PointENU_t> v;
    for (const auto& p : Points()) {
      PointENU_t e;
      conv.LLA2ECEF(p, &e);
      v.push_back(e);
    }
    return v;
  }();
  return points;
}

const GeographicLib::Geocentric& Earth() { return GeographicLib::Geocentric::WGS84(); }

void BM_Orvanta_LLA2ECEF(benchmark::State& state) {
  CoordinateConverter conv;
  const auto& pts = Points();
  double worst = 0.0;
  for (const auto& p : pts) {
    PointENU_t a;
    double x, y, z;
    conv.LLA2ECEF(p, &a);
    Earth().Forward(p.lat, p.lon, p.height, x, y, z);
    worst = std::max({worst, std::fabs(a.x - x), std::fabs(a.y - y), std::fabs(a.z - z)});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    PointENU_t out;
    conv.LLA2ECEF(pts[i++ & 4095], &out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["max_diff_m"] = worst;
}
BENCHMARK(BM_Orvanta_LLA2ECEF);

void BM_GeographicLib_LLA2ECEF(benchmark::State& state) {
  const auto& pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = pts[i++ & 4095];
    double x, y, z;
    Earth().Forward(p.lat, p.lon, p.height, x, y, z);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(z);
  }
}
BENCHMARK(BM_GeographicLib_LLA2ECEF);

void BM_Orvanta_ECEF2LLA(benchmark::State& state) {
  CoordinateConverter conv;
  const auto& ecef = EcefPoints();
  // Difference measured as the ECEF distance between the two geodetic answers.
  double worst = 0.0;
  for (const auto& e : ecef) {
    PointLLH_t a;
    double lat, lon, h;
    conv.ECEF2LLA(e, &a);
    Earth().Reverse(e.x, e.y, e.z, lat, lon, h);
    PointENU_t pa, pb;
    conv.LLA2ECEF(a, &pa);
    conv.LLA2ECEF({lon, lat, h}, &pb);
    worst = std::max(worst, std::hypot(pa.x - pb.x, pa.y - pb.y, pa.z - pb.z));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    PointLLH_t out;
    conv.ECEF2LLA(ecef[i++ & 4095], &out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["max_diff_m"] = worst;
}
BENCHMARK(BM_Orvanta_ECEF2LLA);

void BM_GeographicLib_ECEF2LLA(benchmark::State& state) {
  const auto& ecef = EcefPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& e = ecef[i++ & 4095];
    double lat, lon, h;
    Earth().Reverse(e.x, e.y, e.z, lat, lon, h);
    benchmark::DoNotOptimize(lat);
    benchmark::DoNotOptimize(lon);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_GeographicLib_ECEF2LLA);

void BM_Orvanta_LLA2ENU(benchmark::State& state) {
  CoordinateConverter conv;
  conv.SetOrigin(kOrigin);
  GeographicLib::LocalCartesian local(kOrigin.lat, kOrigin.lon, kOrigin.height, Earth());
  const auto& pts = LocalPoints();
  double worst = 0.0;
  for (const auto& p : pts) {
    PointENU_t a;
    double x, y, z;
    conv.LLA2ENU(p, &a);
    local.Forward(p.lat, p.lon, p.height, x, y, z);
    worst = std::max({worst, std::fabs(a.x - x), std::fabs(a.y - y), std::fabs(a.z - z)});
  }
  std::size_t i = 0;
  for (auto _ : state) {
    PointENU_t out;
    conv.LLA2ENU(pts[i++ & 4095], &out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["max_diff_m"] = worst;
}
BENCHMARK(BM_Orvanta_LLA2ENU);

void BM_GeographicLib_LLA2ENU(benchmark::State& state) {
  GeographicLib::LocalCartesian local(kOrigin.lat, kOrigin.lon, kOrigin.height, Earth());
  const auto& pts = LocalPoints();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& p = pts[i++ & 4095];
    double x, y, z;
    local.Forward(p.lat, p.lon, p.height, x, y, z);
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(z);
  }
}
BENCHMARK(BM_GeographicLib_LLA2ENU);

}  // namespace

BENCHMARK_MAIN();
