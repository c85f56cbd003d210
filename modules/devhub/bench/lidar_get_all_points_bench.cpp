// GetAllPoints over one revolution of about 72,000 points (180 packets of 400
// points), with fixed transforms and with per-packet motion compensation from
// a pose map, against a plain pcl::transformPointCloud of the same cloud, the
// floor of any per-point transform.
#include <pcl/common/transforms.h>

#include <cstdint>
#include <memory>

#include "devhub/parser/lidar/lidar_parser_base.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "groundwork/testing/bench_ratio.h"

namespace orvanta {
namespace sensor {
namespace {

// Fills a lidar buffer with synthetic packets once, then times GetAllPoints gathering and
// transforming them, with and without motion compensation. BenchParser does the filling in its
// constructor, and Poses supplies the pose map for the compensated run. The PCL benchmark obtains
// its input through the same GetAllPoints call, so both sides work on points from the same source.
constexpr int kPackets = 181;  // 180 emitted, the newest opens the next revolution
constexpr int kPointsPerPacket = 400;

class BenchParser : public LidarParserBase {
 public:
  explicit BenchParser(bool use_undist) : LidarParserBase("bench_lidar", Calib(use_undist), nullptr) {
    lidar_buffer_ = std::make_shared<LidarBuffer>(true, 36000);
    lidar_to_car_center_ << 0.99f, -0.01f, 0.0f, 1.2f, 0.01f, 0.99f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.8f, 0, 0, 0, 1;
    lidar_to_target_ = lidar_to_car_center_;
    for (int i = 0; i < kPackets; ++i) {
      LidarBufferNode* node = nullptr;
      lidar_buffer_->CreateEmptyNode(&node);
      // Steps of 200 make 180 packets one full turn: packet 179 is at 35800 and packet 180 wraps
      // to 0, which opens the next revolution.
      node->azimuth = static_cast<std::uint16_t>((i * 200) % 36000);
      // 180 steps of 555555 ns come to about 0.1 s per revolution.
      node->stamp = 1000000000ull + static_cast<std::uint64_t>(i) * 555555;
      for (int k = 0; k < kPointsPerPacket; ++k) {
        LidarPointXYZIR p{};
        p.x = static_cast<float>(k % 37) * 0.7f;
        p.y = static_cast<float>(i) * 0.05f;
        p.z = static_cast<float>(k % 5) * 0.3f;
        p.intensity = static_cast<float>(k % 255);
        p.ring = static_cast<std::uint16_t>(k % 40);
        node->cloud.push_back(p);
      }
      lidar_buffer_->AddNode(node);
    }
  }
  // The constructor writes points straight into the nodes, so there is no raw data to unpack.
  adStatus_t unpack(std::shared_ptr<DataBufferNode<RawData>>, LidarBufferNode*) override {
    return AD_STATUS_SUCCESS;
  }

 private:
  // Static because it runs while the base class is still being constructed, before any member of
  // this class exists.
  static sensorconfig::StructLidarCalib Calib(bool use_undist) {
    sensorconfig::StructLidarCalib calib;
    calib.target_frame = "bench_lidar";
    calib.use_undist = use_undist;
    calib.max_output_count = INT16_MAX;
    return calib;
  }
};

// Poses lie 10 ms apart from 0.9 s on and move 0.1 m in x and 0.001 in yaw per step, so pose 10 is
// at 1.0 s, the stamp of the first packet, with x = 1.0.
PoseMap Poses() {
  PoseMap poses;
  for (int i = 0; i < 20; ++i) {
    OdometryExt p;
    p.x = 10.0 * i * 0.01;
    p.yaw = 0.001 * i;
    poses[900000000ull + static_cast<std::uint64_t>(i) * 10000000ull] = p;
  }
  return poses;
}

void BM_GetAllPoints(benchmark::State& state) {
  const bool compensate = state.range(0) != 0;
  BenchParser parser(compensate);
  const PoseMap poses = Poses();
  LidarCloud cloud;
  for (auto _ : state) {
    cloud.clear();
    std::uint64_t stamp = 0;
    parser.GetAllPoints(&stamp, &cloud, true, compensate, &poses);
    benchmark::DoNotOptimize(cloud.points.data());
  }
  // Uses the expected 180 * 400 = 72,000 points per pass, not the cloud's size; the "points"
  // counter shows what the last pass really returned.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kPackets - 1) * kPointsPerPacket);
  state.counters["points"] = static_cast<double>(cloud.size());
}
BENCHMARK(BM_GetAllPoints)->Arg(0)->Arg(1);

void BM_PclTransformPointCloud(benchmark::State& state) {
  BenchParser parser(false);
  LidarCloud input;
  std::uint64_t stamp = 0;
  parser.GetAllPoints(&stamp, &input, true, false, nullptr);
  Eigen::Affine3f t = Eigen::Affine3f::Identity();
  // rotate() multiplies on the right, so points are rotated first and then shifted by the
  // translation.
  t.translation() << 1.2f, 0.0f, 1.8f;
  t.rotate(Eigen::AngleAxisf(0.01f, Eigen::Vector3f::UnitZ()));
  LidarCloud output;
  for (auto _ : state) {
    pcl::transformPointCloud(input, output, t);
    benchmark::DoNotOptimize(output.points.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
  state.counters["points"] = static_cast<double>(input.size());
}
BENCHMARK(BM_PclTransformPointCloud);
ORVANTA_BENCH_RATIO("BM_GetAllPoints/0", "BM_PclTransformPointCloud");
ORVANTA_BENCH_RATIO("BM_GetAllPoints/1", "BM_PclTransformPointCloud");

}  // namespace
}  // namespace sensor
}  // namespace orvanta

