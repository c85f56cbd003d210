// Test support: data buffers of RawData and CanFrame as the drivers fill
// them, nodes and frames to commit, and a sink that drains what a driver
// committed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/testing/wait.h"
#include "devhub/util/data_buffer.h"

namespace orvanta {
namespace testing {

using sensor::CanFrame;
using sensor::DataBuffer;
using sensor::DataBufferNode;
using sensor::RawData;
using RawNodePtr = std::shared_ptr<DataBufferNode<RawData>>;

// ---- byte packets ---------------------------------------------------------------

/// A pooled RawData buffer (DropSlow) of `data_size`-byte elements.
inline std::shared_ptr<DataBuffer<RawData>> MakeRawBuffer(std::uint32_t data_size = 65536,
                                                          std::uint32_t max_consumers = 2,
                                                          std::uint32_t buffer_size = 64) {
  sensor::BufferConfig<RawData> buffer_config;
  buffer_config.buffer_size = buffer_size;
  buffer_config.max_consumers = max_consumers;
  buffer_config.drop_policy = sensor::DropSlow<RawData>;
  sensor::DataConfig<RawData> data_config;
  data_config.data_size = data_size;
  return std::make_shared<DataBuffer<RawData>>(buffer_config, data_config, true);
}

/// A filled node from `buffer`'s pool, not committed.
inline RawNodePtr MakeRawNode(DataBuffer<RawData>& buffer, const std::vector<std::uint8_t>& bytes,
                              std::uint64_t stamp) {
  RawNodePtr node;
  EXPECT_EQ(buffer.GetProducerPtr(&node), 0);
  EXPECT_LE(bytes.size(), buffer.data_config().data_size);
  if (!bytes.empty()) std::memcpy(node->data->data, bytes.data(), bytes.size());
  node->data->size = static_cast<std::uint32_t>(bytes.size());
  node->data->timestamp = stamp;
  return node;
}

/// Commits `bytes` with `stamp` as a byte-stream driver would.
inline void CommitRaw(DataBuffer<RawData>& buffer, const std::vector<std::uint8_t>& bytes, std::uint64_t stamp) {
  buffer.ReturnProducerPtr(MakeRawNode(buffer, bytes, stamp));
}

/// A committed packet as the test saw it.
struct Packet {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stamp = 0;
};

inline std::string Text(const Packet& p) { return std::string(p.bytes.begin(), p.bytes.end()); }

/// A pooled RawData buffer (DropSlow) with one registered consumer that the
/// test drains without blocking.
class RawSink {
 public:
  explicit RawSink(std::uint32_t data_size, std::uint32_t buffer_size = 64) {
    sensor::BufferConfig<RawData> buffer_config;
    buffer_config.buffer_size = buffer_size;
    buffer_config.max_consumers = 1;
    buffer_config.drop_policy = &sensor::DropSlow<RawData>;
    sensor::DataConfig<RawData> data_config;
    data_config.data_size = data_size;
    buffer = std::make_shared<DataBuffer<RawData>>(buffer_config, data_config, true);
    EXPECT_EQ(buffer->RegisterConsumer(&consumer), 0);
  }
  ~RawSink() { buffer->Stop(); }

  /// Binds a driver's callbacks to the buffer, as the driver factory does.
  adStatus_t Bind(sensor::DriverBase<RawData>& driver) {
    auto buf = buffer;
    return driver.set_callback(
        [buf]() {
          std::shared_ptr<DataBufferNode<RawData>> node;
          buf->GetProducerPtr(&node, nullptr);
          return node;
        },
        [buf](const std::shared_ptr<DataBufferNode<RawData>>& node) { buf->ReturnProducerPtr(node); });
  }

  /// Takes every node committed so far.
  std::vector<Packet> Drain() {
    std::vector<Packet> out;
    for (;;) {
      std::shared_ptr<DataBufferNode<RawData>> node;
      buffer->GetConsumerPtr(consumer, &node);
      if (!node) return out;
      Packet p;
      p.bytes.assign(node->data->data, node->data->data + node->data->size);
      p.stamp = node->data->timestamp;
      out.push_back(std::move(p));
    }
  }

  /// Drains until `count` packets arrived in total (hang guard `limit_ms`).
  std::vector<Packet> Collect(std::size_t count, int limit_ms = 10000) {
    std::vector<Packet> all;
    WaitFor(
        [&]() {
          for (auto& p : Drain()) all.push_back(std::move(p));
          return all.size() >= count;
        },
        limit_ms);
    return all;
  }

  std::shared_ptr<DataBuffer<RawData>> buffer;
  unsigned int consumer = 0;
};

// ---- CAN frames -----------------------------------------------------------------

/// A pooled CanFrame buffer (DropSlow).
inline std::shared_ptr<DataBuffer<CanFrame>> MakeCanBuffer(std::uint32_t max_consumers = 2,
                                                           std::uint32_t buffer_size = 256) {
  sensor::BufferConfig<CanFrame> config;
  config.buffer_size = buffer_size;
  config.max_consumers = max_consumers;
  config.drop_policy = sensor::DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, sensor::DataConfig<CanFrame>(), true);
}

/// A frame of `id` with `data` (at most 8 bytes used) and `stamp`.
inline CanFrame MakeCanFrame(std::uint32_t id, const std::vector<std::uint8_t>& data, std::uint64_t stamp = 0) {
  CanFrame frame;
  frame.id = id;
  frame.len = static_cast<std::uint16_t>(data.size());
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) frame.data[i] = data[i];
  frame.timestamp = stamp;
  return frame;
}

/// Commits `frame` to `buffer` as its driver would.
inline void CommitCan(DataBuffer<CanFrame>& buffer, const CanFrame& frame) {
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  ASSERT_EQ(buffer.GetProducerPtr(&node), AD_STATUS_SUCCESS);
  *node->data = frame;
  buffer.ReturnProducerPtr(node);
}

}  // namespace testing
}  // namespace orvanta
