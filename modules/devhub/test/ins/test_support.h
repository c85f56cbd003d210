// Test support: buffers, nodes and a device memory whose calls can fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/gpu/device_memory.h"
#include "devhub/util/data_buffer.h"

namespace ins_test {

using orvanta::sensor::DataBuffer;
using orvanta::sensor::DataBufferNode;
using orvanta::sensor::RawData;
using NodePtr = std::shared_ptr<DataBufferNode<RawData>>;

inline std::shared_ptr<DataBuffer<RawData>> MakeBuffer(std::uint32_t data_size = 65536,
                                                       std::uint32_t max_consumers = 2,
                                                       std::uint32_t buffer_size = 64) {
  orvanta::sensor::BufferConfig<RawData> buffer_config;
  buffer_config.buffer_size = buffer_size;
  buffer_config.max_consumers = max_consumers;
  buffer_config.drop_policy = orvanta::sensor::DropSlow<RawData>;
  orvanta::sensor::DataConfig<RawData> data_config;
  data_config.data_size = data_size;
  return std::make_shared<DataBuffer<RawData>>(buffer_config, data_config, true);
}

/// A filled node from `buffer`'s pool, not committed.
inline NodePtr MakeNode(DataBuffer<RawData>& buffer, const std::vector<std::uint8_t>& bytes, std::uint64_t stamp) {
  NodePtr node;
  EXPECT_EQ(buffer.GetProducerPtr(&node), 0);
  EXPECT_LE(bytes.size(), buffer.data_config().data_size);
  if (!bytes.empty()) std::memcpy(node->data->data, bytes.data(), bytes.size());
  node->data->size = static_cast<std::uint32_t>(bytes.size());
  node->data->timestamp = stamp;
  return node;
}

inline void Commit(DataBuffer<RawData>& buffer, const std::vector<std::uint8_t>& bytes, std::uint64_t stamp) {
  buffer.ReturnProducerPtr(MakeNode(buffer, bytes, stamp));
}

/// Polls `done` until it holds; a generous bound only guards against a hang.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Host memory whose allocation or copies can be made to fail; counts calls.
class FlakyDeviceMemory : public orvanta::sensor::HostDeviceMemory {
 public:
  bool fail_allocation = false;
  bool fail_upload = false;
  std::atomic<int> allocations{0}, uploads{0}, downloads{0}, frees{0};

  void* Allocate(std::size_t bytes) override {
    ++allocations;
    return fail_allocation ? nullptr : HostDeviceMemory::Allocate(bytes);
  }
  bool CopyHostToDevice(void* d, const void* s, std::size_t n) override {
    ++uploads;
    return !fail_upload && HostDeviceMemory::CopyHostToDevice(d, s, n);
  }
  bool CopyDeviceToDevice(void* d, const void* s, std::size_t n) override {
    ++downloads;
    return HostDeviceMemory::CopyDeviceToDevice(d, s, n);
  }
  void Free(void* p) override {
    if (p != nullptr) ++frees;
    HostDeviceMemory::Free(p);
  }
};

}  // namespace ins_test
