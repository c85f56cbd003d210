// Shared helpers of the lidar tests: a frame tree with a lidar and a target
// frame, a parser whose unpack reads a tiny test packet, and node builders.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devhub/parser/lidar/lidar_parser_base.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace testing {

// Gives lidar tests a small world with numbers that can be checked by hand. BuildFrameTree and
// TestCalib set up the frames and limits, TestPacket encodes points, and Commit hands those bytes
// to a RawBuffer. TestParser's unpack turns such a packet into a LidarBufferNode, while its Add
// skips the bytes and puts a node straight into the lidar buffer. The frame tree and the sensor
// configuration are process-wide, so BuildFrameTree has to run before code that looks up "lidar_a"
// or "target".
inline cv::Mat_<float> Translation(float x, float y, float z) {
  cv::Mat_<float> m = cv::Mat_<float>::eye(4, 4);
  m(0, 3) = x;
  m(1, 3) = y;
  m(2, 3) = z;
  return m;
}

/// Frames: "lidar_a" 1, 2, 3 m from "car_center"; "target" -5 m along x of
/// "car_center" (so car_center -> target adds 5 along x).
inline void BuildFrameTree() {
  using common::utils::CoordinateTransformUtility;
  // Both resets come first so that frames and configuration from an earlier test in the same
  // process do not leak into this one. A failed ASSERT leaves only this function; the calling test
  // runs on unless it checks for the failure.
  CoordinateTransformUtility::reset();
  sensorconfig::ResetSensorConfigManager();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), 0);
  auto* tree = CoordinateTransformUtility::get_shared_instance();
  ASSERT_TRUE(tree->update_frame("car_center", "lidar_a", Translation(1, 2, 3)));
  // With both edges in place the lidar's origin, (1, 2, 3) in "car_center", lands at (6, 2, 3) in
  // "target".
  ASSERT_TRUE(tree->update_frame("car_center", "target", Translation(-5, 0, 0)));
}

inline sensorconfig::StructLidarCalib TestCalib() {
  sensorconfig::StructLidarCalib calib;
  calib.lidar_type = "test";
  calib.target_frame = "target";
  calib.max_output_count = 16;
  calib.max_range_m = 200.0;
  calib.min_range_m = 0.0;
  // The limits span the same 36000 units that TestParser passes to its LidarBuffer.
  calib.azimuth_start = 0;
  calib.azimuth_end = 36000;
  return calib;
}

/// Test packet: u16 azimuth, u64 device stamp, u16 point count, then per point
/// three floats (x, y, z). unpack refuses a packet whose azimuth is 0xFFFF.
inline std::vector<std::uint8_t> TestPacket(std::uint16_t azimuth, std::uint64_t stamp,
                                            const std::vector<float>& xyz) {
  std::vector<std::uint8_t> bytes(12 + xyz.size() * 4);
  // Rounds down: 7 floats give a count of 2 and a packet of 40 bytes, whose last 4 bytes unpack
  // ignores.
  const auto count = static_cast<std::uint16_t>(xyz.size() / 3);
  std::memcpy(bytes.data(), &azimuth, 2);
  std::memcpy(bytes.data() + 2, &stamp, 8);
  std::memcpy(bytes.data() + 10, &count, 2);
  // An empty vector may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!xyz.empty()) std::memcpy(bytes.data() + 12, xyz.data(), xyz.size() * 4);
  return bytes;
}

class TestParser : public sensor::LidarParserBase {
 public:
  TestParser(const sensorconfig::StructLidarCalib& calib, std::shared_ptr<sensor::DataBuffer<sensor::RawData>> input,
             bool ready = true)
      : LidarParserBase("lidar_a", calib, std::move(input)) {
    lidar_buffer_ = std::make_shared<sensor::LidarBuffer>(true, 36000);
    // Passing `ready` as false marks the parser not ready even when its consumer is registered.
    SetReady(ready && ConsumerRegistered());
  }
  ~TestParser() override {
    // The thread has to end while the object is still a TestParser; later, the unpack override it
    // calls would be gone.
    Stop();
    Join();
  }

  adStatus_t unpack(std::shared_ptr<sensor::DataBufferNode<sensor::RawData>> raw,
                    sensor::LidarBufferNode* node) override {
    const sensor::RawData& data = *raw->data;
    if (data.size < 12) return AD_STATUS_INTERNAL_ERROR;
    std::uint16_t azimuth = 0, count = 0;
    std::uint64_t stamp = 0;
    std::memcpy(&azimuth, data.data, 2);
    std::memcpy(&stamp, data.data + 2, 8);
    std::memcpy(&count, data.data + 10, 2);
    // Two points need 12 + 24 = 36 bytes, so 35 are refused and 37 accepted. Both size checks come
    // before the first write to `node`, which a refused packet therefore leaves unchanged.
    if (azimuth == 0xFFFF || data.size < 12u + count * 12u) return AD_STATUS_INTERNAL_ERROR;
    node->azimuth = azimuth;
    // The receive stamp comes from the raw buffer's timestamp, the other stamp from the packet's
    // own bytes, so a test can tell them apart.
    node->receive_stamp = data.timestamp;
    node->stamp = stamp;
    for (std::uint16_t i = 0; i < count; ++i) {
      LidarPointXYZIR p{};
      // Point 1 has x at byte 24, y at 28 and z at 32. Copying avoids reading floats from an
      // address that may not be aligned.
      std::memcpy(&p.x, data.data + 12 + i * 12, 4);
      std::memcpy(&p.y, data.data + 16 + i * 12, 4);
      std::memcpy(&p.z, data.data + 20 + i * 12, 4);
      // Intensity and ring both carry the point's index, so a point can still be traced to its
      // place in the packet.
      p.intensity = static_cast<float>(i);
      p.ring = i;
      node->cloud.push_back(p);
    }
    return AD_STATUS_SUCCESS;
  }

  /// Appends a node directly (as the parser thread would).
  sensor::LidarBufferNode* Add(std::uint16_t azimuth, std::uint64_t stamp, const std::vector<float>& xyz) {
    sensor::LidarBufferNode* node = nullptr;
    lidar_buffer_->CreateEmptyNode(&node);
    node->azimuth = azimuth;
    node->stamp = stamp;
    node->receive_stamp = stamp;
    // Stops before an incomplete triple: 7 floats give two points.
    for (std::size_t i = 0; i + 2 < xyz.size(); i += 3) {
      LidarPointXYZIR p{};
      p.x = xyz[i];
      p.y = xyz[i + 1];
      p.z = xyz[i + 2];
      p.intensity = 7.0f;
      p.ring = static_cast<std::uint16_t>(i / 3);
      node->cloud.push_back(p);
    }
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the node is returned even if adding it failed.
    EXPECT_EQ(lidar_buffer_->AddNode(node), AD_STATUS_SUCCESS);
    return node;
  }
};

inline std::shared_ptr<sensor::DataBuffer<sensor::RawData>> RawBuffer(std::uint32_t packet_size,
                                                                      std::uint32_t nodes = 64) {
  sensor::BufferConfig<sensor::RawData> config;
  config.buffer_size = nodes;
  config.max_consumers = 2;
  config.drop_policy = sensor::DropSlow<sensor::RawData>;
  sensor::DataConfig<sensor::RawData> data;
  data.data_size = packet_size;
  return std::make_shared<sensor::DataBuffer<sensor::RawData>>(config, data, true);
}

/// Commits `bytes` with receive stamp `stamp` as the producer.
inline void Commit(sensor::DataBuffer<sensor::RawData>& buffer, const std::vector<std::uint8_t>& bytes,
                   std::uint64_t stamp) {
  std::shared_ptr<sensor::DataBufferNode<sensor::RawData>> node;
  ASSERT_EQ(buffer.GetProducerPtr(&node), AD_STATUS_SUCCESS);
  // `bytes` must fit in the `packet_size` the buffer was built with, as nothing here checks it.
  std::memcpy(node->data->data, bytes.data(), bytes.size());
  // Records the real length, not the capacity, since unpack judges a packet by it. Size and stamp
  // must be set before the node is returned, when consumers may start to read it.
  node->data->size = static_cast<std::uint32_t>(bytes.size());
  node->data->timestamp = stamp;
  ASSERT_EQ(buffer.ReturnProducerPtr(node), AD_STATUS_SUCCESS);
}

}  // namespace testing
}  // namespace orvanta
