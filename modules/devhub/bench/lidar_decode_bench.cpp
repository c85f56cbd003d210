// Decoding of one crafted packet per lidar model, in nanoseconds per packet
// and points per second on one core (goal: at least 20 M points/s for every
// model), against a plain reference loop that reads the same fields at fixed
// offsets with the same table lookups and no checks: the floor of a decoder.
// The output cloud is reused, as a node's cloud is after its first packet;
// "regrowths" counts how often the cloud had to grow after warm-up (the
// decoders allocate nothing else).
#include <cmath>
#include <cstdint>
#include <vector>

#include "parser/lidar/lidar_packet_decoder.h"
#include "groundwork/testing/bench_ratio.h"

namespace orvanta {
namespace sensor {
namespace lidar {
namespace {

// Builds one lidar packet per model byte by byte, then times the decoders on it and hand-written
// loops over the same bytes. Setup supplies the laser table and decode context, the packet
// builders write 16-bit fields low byte first through Put16, and each benchmark prepares both
// before its timed loop. The decoder benchmarks refill one cloud and pass its final size to
// Finish, while the reference loops write into a vector of fixed size. The ratio lines at the end
// pair the two kinds by registered name.
void Put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v & 0xFF);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The context holds a raw pointer into table, so table must not grow after construction, and a
// copied Setup would still point at the original's entries.
struct Setup {
  explicit Setup(std::size_t lasers) {
    for (std::size_t i = 0; i < lasers; ++i) {
      LaserEntry e;
      const float rot = 0.01f * static_cast<float>(i % 7);
      const float vert = -0.26f + 0.008f * static_cast<float>(i);
      e.cos_rot = std::cos(rot);
      e.sin_rot = std::sin(rot);
      e.cos_vert = std::cos(vert);
      e.sin_vert = std::sin(vert);
      e.max_intensity = 255.0f;
      e.ring = static_cast<std::uint16_t>(i);
      table.push_back(e);
    }
    // Taken after the loop, because push_back may move the entries and leave an earlier pointer
    // dangling.
    context.lasers = table.data();
    context.laser_count = table.size();
    context.cos_table = CosTable();
    context.sin_table = SinTable();
    context.distance_resolution_m = 0.002f;
    context.min_range_m = 0.3;
    context.max_range_m = 200.0;
    context.view_start = 0;
    context.view_end = 36000;
  }
  std::vector<LaserEntry> table;
  DecodeContext context;
};

/// Every record at a distance in range, so that every record becomes a point.
std::vector<std::uint8_t> HesaiPacket(HesaiModel model) {
  std::vector<std::uint8_t> p;
  // Here first is the offset of the first block, block the bytes per block, records the offset of
  // the first laser record within a block, and record the bytes per laser record. The numbers must
  // agree with each other: 124 = 4 + 40 * 3, 194 = 2 + 64 * 3 and 258 = 2 + 64 * 4.
  std::size_t first = 0, block = 0, records = 0, record = 3, blocks = 0, lasers = 0;
  if (model == HesaiModel::kPandar40) {
    p.assign(1262, 0);
    first = 0, block = 124, records = 4, blocks = 10, lasers = 40;
  } else if (model == HesaiModel::kPandar64) {
    p.assign(1194, 0);
    p[2] = 64;
    p[3] = 6;
    p[5] = 4;
    first = 8, block = 194, records = 2, blocks = 6, lasers = 64;
  } else {
    p.assign(1072, 0);
    p[9] = 4;
    first = 12, block = 258, records = 2, record = 4, blocks = 4, lasers = 64;
  }
  p[0] = 0xEE;
  p[1] = 0xFF;
  // Each Pandar40 block opens with its own two marker bytes, which push the azimuth to offset 2;
  // in the other layouts a block starts with the azimuth.
  const std::size_t azimuth_at = model == HesaiModel::kPandar40 ? 2 : 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (model == HesaiModel::kPandar40) {
      p[first + b * block] = 0xEE;
      p[first + b * block + 1] = 0xFF;
    }
    Put16(p, first + b * block + azimuth_at, static_cast<std::uint16_t>(12000 + 20 * b));
    for (std::size_t l = 0; l < lasers; ++l) {
      const std::size_t at = first + b * block + records + l * record;
      // Values run from 1000 to at most 3336 (laser 63, block 5). At 0.004 m per step that is 4 m
      // to about 13.3 m, well inside the 0.3 m to 200 m set in Setup.
      Put16(p, at, static_cast<std::uint16_t>(1000 + 37 * l + b));
      p[at + 2] = static_cast<std::uint8_t>(l * 3);
    }
  }
  return p;
}

std::vector<std::uint8_t> VelodynePacket(bool upper_banks) {
  std::vector<std::uint8_t> p(1206, 0);
  for (std::size_t k = 0; k < 12; ++k) {
    // With upper_banks, odd blocks carry 0xDDFF, which the reference loop maps to lasers 32 to 63;
    // otherwise all twelve blocks carry 0xEEFF.
    Put16(p, 100 * k, upper_banks && k % 2 == 1 ? 0xDDFF : 0xEEFF);
    Put16(p, 100 * k + 2, static_cast<std::uint16_t>(12000 + 40 * k));
    for (std::size_t n = 0; n < 32; ++n) {
      Put16(p, 100 * k + 4 + 3 * n, static_cast<std::uint16_t>(2000 + 53 * n + k));
      p[100 * k + 6 + 3 * n] = static_cast<std::uint8_t>(n * 5);
    }
  }
  return p;
}

// The points argument is the size after the last pass; multiplying it by the iterations is valid
// because every pass decodes the same packet.
void Finish(benchmark::State& state, std::size_t points, std::uint64_t regrowths) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points));
  state.counters["points_per_packet"] = static_cast<double>(points);
  state.counters["regrowths"] = static_cast<double>(regrowths);
}

void BM_Hesai(benchmark::State& state) {
  const auto model = static_cast<HesaiModel>(state.range(0));
  Setup setup(256);
  const std::vector<std::uint8_t> packet = HesaiPacket(model);
  const HesaiLayout& layout = LayoutOf(model);
  LidarCloud cloud;
  // Exceeds the largest packet built here, 10 * 40 = 400 points, so warm-up growth stays out of
  // the count.
  cloud.points.reserve(512);
  std::uint64_t regrowths = 0;
  for (auto _ : state) {
    // clear() keeps the capacity, so a different data() pointer after decoding means that the
    // cloud was reallocated during this pass.
    const LidarPointXYZIR* before = cloud.points.data();
    cloud.points.clear();
    HesaiFrame frame;
    if (ReadHesaiFrame(layout, packet.data(), packet.size(), &frame) == HesaiFrameStatus::kOk) {
      DecodeHesaiPoints(frame, packet.data(), setup.context, &cloud);
      benchmark::DoNotOptimize(HesaiDeviceTime(frame, packet.data(), 0));
    }
    regrowths += cloud.points.data() != before;
    benchmark::DoNotOptimize(cloud.points.data());
  }
  Finish(state, cloud.size(), regrowths);
}
// Arg carries the enumerator's value and is appended to the name, as in BM_Pandar40/0. The ratio
// lines spell these suffixes out, so renumbering the enum means changing them too.
BENCHMARK(BM_Hesai)->Name("BM_Pandar40")->Arg(static_cast<int>(HesaiModel::kPandar40));
BENCHMARK(BM_Hesai)->Name("BM_Pandar64")->Arg(static_cast<int>(HesaiModel::kPandar64));
BENCHMARK(BM_Hesai)->Name("BM_PandarQT")->Arg(static_cast<int>(HesaiModel::kPandarQT));

void BM_Velodyne(benchmark::State& state) {
  const auto model = static_cast<VelodyneModel>(state.range(0));
  Setup setup(64);
  const std::vector<std::uint8_t> packet = VelodynePacket(model == VelodyneModel::kVlp32C);
  LidarCloud cloud;
  cloud.points.reserve(512);
  std::uint64_t regrowths = 0;
  for (auto _ : state) {
    const LidarPointXYZIR* before = cloud.points.data();
    cloud.points.clear();
    DecodeVelodyne(model, packet.data(), packet.size(), setup.context, &cloud);
    regrowths += cloud.points.data() != before;
    benchmark::DoNotOptimize(cloud.points.data());
  }
  Finish(state, cloud.size(), regrowths);
}
BENCHMARK(BM_Velodyne)->Name("BM_Vlp16")->Arg(static_cast<int>(VelodyneModel::kVlp16));
BENCHMARK(BM_Velodyne)->Name("BM_Vlp32C")->Arg(static_cast<int>(VelodyneModel::kVlp32C));

// --- references: fixed offsets, no checks, the same lookups and arithmetic ---

void BM_ReferencePandar40(benchmark::State& state) {
  Setup setup(40);
  const std::vector<std::uint8_t> packet = HesaiPacket(HesaiModel::kPandar40);
  // Holds 10 blocks * 40 lasers, sized up front so that the timed loop writes by index and never
  // allocates.
  std::vector<LidarPointXYZIR, Eigen::aligned_allocator<LidarPointXYZIR>> out(400);
  for (auto _ : state) {
    std::size_t n = 0;
    for (std::size_t b = 0; b < 10; ++b) {
      const std::uint8_t* block = packet.data() + 124 * b;
      const std::uint16_t a = static_cast<std::uint16_t>(block[2] | (block[3] << 8));
      const float ca = CosTable()[a], sa = SinTable()[a];
      for (std::size_t l = 0; l < 40; ++l) {
        const std::uint8_t* r = block + 4 + 3 * l;
        const float d = static_cast<float>(r[0] | (r[1] << 8)) * 0.004f;
        const LaserEntry& e = setup.table[l];
        const float xy = d * e.cos_vert;
        LidarPointXYZIR& p = out[n++];
        // By the angle-sum formulas the brackets are -cos(a + rot) and sin(a + rot), so table
        // lookups replace trigonometric calls per point.
        p.x = (sa * e.sin_rot - ca * e.cos_rot) * xy;
        p.y = (sa * e.cos_rot + ca * e.sin_rot) * xy;
        p.z = d * e.sin_vert;
        p.intensity = r[2];
        p.ring = e.ring;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 400));
}
BENCHMARK(BM_ReferencePandar40);

void BM_ReferenceVlp32C(benchmark::State& state) {
  Setup setup(64);
  const std::vector<std::uint8_t> packet = VelodynePacket(true);
  std::vector<LidarPointXYZIR, Eigen::aligned_allocator<LidarPointXYZIR>> out(384);
  for (auto _ : state) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < 12; ++k) {
      const std::uint8_t* block = packet.data() + 100 * k;
      const std::size_t bank = (block[0] | (block[1] << 8)) == 0xDDFF ? 32 : 0;
      const std::uint16_t a = static_cast<std::uint16_t>(block[2] | (block[3] << 8));
      const float cos_t = CosTable()[a], sin_t = SinTable()[a];
      for (std::size_t i = 0; i < 32; ++i) {
        const std::uint8_t* r = block + 4 + 3 * i;
        const LaserEntry& e = setup.table[bank + i];
        const float d = static_cast<float>(r[0] | (r[1] << 8)) * 0.002f;
        // The angle-difference formulas give the cosine and sine of azimuth minus rot; the
        // Pandar40 loop adds rot instead.
        const float c = cos_t * e.cos_rot + sin_t * e.sin_rot;
        const float s = sin_t * e.cos_rot - cos_t * e.sin_rot;
        LidarPointXYZIR& p = out[n++];
        p.x = c * d * e.cos_vert;
        p.y = -s * d * e.cos_vert;
        p.z = d * e.sin_vert;
        p.intensity = r[2];
        p.ring = e.ring;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 384));
}
BENCHMARK(BM_ReferenceVlp32C);
ORVANTA_BENCH_RATIO("BM_Pandar40/0", "BM_ReferencePandar40");
// Pandar64 and PandarQT packets hold 6 * 64 = 384 and 4 * 64 = 256 records against the reference's
// 400, so a ratio of times per packet is not a ratio per point.
ORVANTA_BENCH_RATIO("BM_Pandar64/1", "BM_ReferencePandar40");
ORVANTA_BENCH_RATIO("BM_PandarQT/2", "BM_ReferencePandar40");
ORVANTA_BENCH_RATIO("BM_Vlp16/0", "BM_ReferenceVlp32C");
ORVANTA_BENCH_RATIO("BM_Vlp32C/1", "BM_ReferenceVlp32C");

}  // namespace
}  // namespace lidar
}  // namespace sensor
}  // namespace orvanta

