// The lidar packet decoders of all five models on any byte string: the first
// input byte picks the model and the view window, the rest is the datagram
// (copied into a block of exactly its size, so any read past it is caught).
// Invariants: no read outside the datagram, no table index outside 0..35999,
// at most one point per record the layout holds, finite coordinates, and
// rings only from the laser table.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "parser/lidar/lidar_packet_decoder.h"

namespace lidar = orvanta::sensor::lidar;

namespace {

struct Setup {
  Setup() {
    for (int i = 0; i < 256; ++i) {
      lidar::LaserEntry e;
      const float rot = 0.01f * static_cast<float>(i % 11) - 0.05f;
      const float vert = -0.4f + 0.003f * static_cast<float>(i);
      e.cos_rot = std::cos(rot);
      e.sin_rot = std::sin(rot);
      e.cos_vert = std::cos(vert);
      e.sin_vert = std::sin(vert);
      e.max_intensity = 255.0f;
      e.two_pt = i % 2 == 0;
      e.dist_correction = 0.01f * static_cast<float>(i % 5);
      e.dist_correction_x = 0.02f;
      e.dist_correction_y = -0.01f;
      e.vert_offset = 0.001f * static_cast<float>(i % 3);
      e.horiz_offset = 0.002f;
      e.focal_slope = 1.5f;
      e.focal_offset = 12.0f;
      e.ring = static_cast<std::uint16_t>(0x0300 | (i & 0xFF));
      table.push_back(e);
    }
    context.lasers = table.data();
    context.cos_table = lidar::CosTable();
    context.sin_table = lidar::SinTable();
    context.distance_resolution_m = 0.002f;
    context.min_range_m = 0.0;
    context.max_range_m = 1000.0;
  }
  std::vector<lidar::LaserEntry> table;
  lidar::DecodeContext context;
};

void Check(const orvanta::LidarCloud& cloud, std::size_t most) {
  if (cloud.size() > most || cloud.width != cloud.size()) std::abort();
  if (!cloud.empty() && cloud.height != 1) std::abort();
  for (const auto& p : cloud) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.intensity)) std::abort();
    if ((p.ring >> 8) != 3) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::size_t length = size - 1;
  std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(packet.get(), data + 1, length);

  lidar::DecodeContext context = setup.context;
  static const std::int32_t kWindows[4][2] = {{0, 36000}, {34000, 1000}, {9000, 27000}, {5000, 5000}};
  context.view_start = kWindows[(selector >> 4) & 3][0];
  context.view_end = kWindows[(selector >> 4) & 3][1];

  orvanta::LidarCloud cloud;
  switch (selector % 5) {
    case 0:
    case 1:
    case 2: {
      const lidar::HesaiModel model = static_cast<lidar::HesaiModel>(selector % 5);
      context.laser_count = model == lidar::HesaiModel::kPandar40 ? 40 : model == lidar::HesaiModel::kPandarQT ? 64 : 256;
      lidar::HesaiFrame frame;
      if (lidar::ReadHesaiFrame(lidar::LayoutOf(model), packet.get(), length, &frame) != lidar::HesaiFrameStatus::kOk) {
        return 0;
      }
      lidar::HesaiFirstAzimuth(frame, packet.get());
      lidar::DecodeHesaiPoints(frame, packet.get(), context, &cloud);
      lidar::HesaiDeviceTime(frame, packet.get(), static_cast<std::int64_t>(selector) * 3600000000000LL);
      Check(cloud, static_cast<std::size_t>(frame.blocks) * frame.lasers);
      break;
    }
    default: {
      const lidar::VelodyneModel model =
          selector % 5 == 3 ? lidar::VelodyneModel::kVlp16 : lidar::VelodyneModel::kVlp32C;
      context.laser_count = model == lidar::VelodyneModel::kVlp16 ? 16 : 64;
      lidar::DecodeVelodyne(model, packet.get(), length, context, &cloud);
      Check(cloud, 384);
      break;
    }
  }
  return 0;
}
