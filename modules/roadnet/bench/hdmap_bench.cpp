// Sub-map extraction against the radius and free space per call, through the
// locked map facade, on a generated grid map of 10,000 lanes (100 roads of 50
// sections, 500 m x 2,000 m). Each benchmark also times a plain reference in
// the same process and reports ref_over_impl (reference time / facade time):
//   - sub-map: a linear scan over every section's polygon distance, copying
//     only the sections in range, their lanes and lane lines (less than the
//     facade copies, so the ratio understates the index's gain);
//   - free space: one cv::fillPoly of all section polygons into the same
//     window and one cv::findContours, with no junctions, obstacles or
//     conversion back to map coordinates.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "grid_map_generator.h"
#include "roadnet/hdmap.h"

namespace {

using namespace orvanta::hdm;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 100;
constexpr int kSectionsPerRoad = 50;

HDMap& LoadedMap() {
  static HDMap* map = [] {
    auto* m = new HDMap();
    m->LoadMap(bench::GenerateGridMap(kRows, kSectionsPerRoad, 2026));
    return m;
  }();
  return *map;
}

std::vector<orvanta::PointENU_t> QueryPoints(int n) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> x(0, kSectionsPerRoad * 10.0), y(0, kRows * 20.0);
  std::vector<orvanta::PointENU_t> points(n);
  for (auto& p : points) p = {x(rng), y(rng), 0};
  return points;
}

/// The reference sub-map: every section tested by its polygon distance.
HDMapData ReferenceSubMap(HDMap& map, const SectionList& all, const orvanta::PointENU_t& p, double radius) {
  HDMapData out;
  for (const auto& section : all) {
    if (section->Distance2Point(p) > radius) continue;
    out.routing_map_data.sections.push_back(section->GetData());
    LanePtr last;
    for (const auto& id : section->GetLaneIds()) {
      last = map.GetLaneById(id);
      out.routing_map_data.lanes.push_back(last->GetData());
      out.semantic_map_data.lines.push_back(map.GetLineById(last->GetLeftLineId())->GetData());
      out.semantic_map_data.lines.push_back(map.GetLineById(last->GetCenterLineId())->GetData());
    }
    if (last) out.semantic_map_data.lines.push_back(map.GetLineById(last->GetRightLineId())->GetData());
  }
  return out;
}

template <class F>
double MeanMicros(const std::vector<orvanta::PointENU_t>& points, F f) {
  const auto t0 = Clock::now();
  for (const auto& p : points) f(p);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / points.size();
}

void BM_SubMap(benchmark::State& state) {
  HDMap& map = LoadedMap();
  const double radius = static_cast<double>(state.range(0));
  const auto points = QueryPoints(64);
  std::size_t i = 0;
  std::size_t sections = 0;
  for (auto _ : state) {
    HDMapData out;
    map.GetRangeHDMapData(points[i++ % points.size()], radius, &out);
    sections += out.routing_map_data.sections.size();
  }
  state.counters["sections_per_call"] = static_cast<double>(sections) / static_cast<double>(state.iterations());
  SectionList all;
  map.GetAllSection(&all);
  const auto sample = QueryPoints(16);
  const double impl_us = MeanMicros(sample, [&](const orvanta::PointENU_t& p) {
    HDMapData out;
    map.GetRangeHDMapData(p, radius, &out);
    benchmark::DoNotOptimize(out);
  });
  const double ref_us = MeanMicros(sample, [&](const orvanta::PointENU_t& p) {
    HDMapData out = ReferenceSubMap(map, all, p, radius);
    benchmark::DoNotOptimize(out);
  });
  state.counters["impl_us"] = impl_us;
  state.counters["ref_us"] = ref_us;
  state.counters["ref_over_impl"] = ref_us / impl_us;
}
BENCHMARK(BM_SubMap)->Arg(10)->Arg(50)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

/// The reference free space: the section polygons only, same window.
void ReferenceFreeSpace(const SectionList& all, const orvanta::PointENU_t& p, double heading) {
  const double range = 300.0, resolution = 0.25, half = range * 0.5;
  const int n = static_cast<int>(range / resolution);
  const double c = std::cos(heading), s = std::sin(heading);
  cv::Mat image = cv::Mat::zeros(n, n, CV_8UC1);
  std::vector<std::vector<cv::Point>> polygons;
  polygons.reserve(all.size());
  for (const auto& section : all) {
    std::vector<cv::Point> polygon;
    for (const auto& v : section->GetPoly2d().points()) {
      const double dx = v.x() - p.x, dy = v.y() - p.y;
      polygon.emplace_back(static_cast<int>((half - (c * dy - s * dx)) / resolution),
                           static_cast<int>((half - (c * dx + s * dy)) / resolution));
    }
    polygons.push_back(std::move(polygon));
  }
  cv::fillPoly(image, polygons, cv::Scalar(255));
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(image, contours, hierarchy, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
  benchmark::DoNotOptimize(contours);
}

void BM_FreeSpace(benchmark::State& state) {
  HDMap& map = LoadedMap();
  const auto points = QueryPoints(16);
  std::size_t i = 0;
  for (auto _ : state) map.ComputeFreeSpace(points[i++ % points.size()], 0.3);
  std::vector<std::vector<cv::Point2f>> contours;
  std::vector<cv::Vec4i> hierarchy;
  map.GetFreeSpace(&contours, &hierarchy);
  state.counters["contours"] = static_cast<double>(contours.size());
  SectionList all;
  map.GetAllSection(&all);
  const double impl_us = MeanMicros(points, [&](const orvanta::PointENU_t& p) { map.ComputeFreeSpace(p, 0.3); });
  const double ref_us = MeanMicros(points, [&](const orvanta::PointENU_t& p) { ReferenceFreeSpace(all, p, 0.3); });
  state.counters["impl_us"] = impl_us;
  state.counters["ref_us"] = ref_us;
  state.counters["ref_over_impl"] = ref_us / impl_us;
}
BENCHMARK(BM_FreeSpace)->Unit(benchmark::kMillisecond);

}  // namespace
