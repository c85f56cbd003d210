// Test support: stand-ins. FakeByteDriver follows the driver contract with a
// receive thread that runs DriverBase::ReceiveLoop over a scripted list of
// packets; FlakyDeviceMemory is host memory whose calls can fail; and a clock
// under which every rate-limited log line is printed. The recording CAN
// driver is in can_drivers.h.
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devhub/driver_factory/driver_base.h"
#include "devhub/gpu/device_memory.h"
#include "devhub/testing/buffers.h"
#include "groundwork/log.h"

namespace orvanta {
namespace testing {

using sensor::DriverBase;
using sensor::RawData;
using sensor::WorkerThread;

/// While alive, the rate-limit clock moves 2 s per reading, so every
/// rate-limited line is printed (with count 1).
class EveryLinePrinted {
 public:
  EveryLinePrinted() {
    log_detail::SetRateLimitClock([]() -> std::int64_t {
      static std::atomic<std::int64_t> now{0};
      return now += 2000000000LL;
    });
  }
  ~EveryLinePrinted() { log_detail::SetRateLimitClock(nullptr); }
  EveryLinePrinted(const EveryLinePrinted&) = delete;
  EveryLinePrinted& operator=(const EveryLinePrinted&) = delete;
};

class FakeByteDriver : public DriverBase<RawData> {
 public:
  explicit FakeByteDriver(int kind = 0) : kind_(kind) {}
  ~FakeByteDriver() override {
    Stop();
    Join();
  }

  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override {
    if (thread_.started()) {
      ORV_ERROR("FAKE_DRIVER") << "Can't set callback after thread started";
      ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
      return AD_STATUS_INTERNAL_ERROR;
    }
    get_func = std::move(get);
    return_func = std::move(ret);
    ++set_callback_calls;
    return AD_STATUS_SUCCESS;
  }

  adStatus_t Start() override {
    if (!HasCallbacks()) {
      ORV_ERROR("FAKE_DRIVER") << "Empty get callback or return callback";
      ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
      return AD_STATUS_NO_INIT_ERROR;
    }
    thread_.Start([this] { ReceiveLoop(thread_, [this](RawData* element) { return GetPacket(element); }); });
    return AD_STATUS_SUCCESS;
  }

  adStatus_t Stop() override {
    thread_.Stop();
    return AD_STATUS_SUCCESS;
  }

  adStatus_t Join() override {
    thread_.Join();
    return AD_STATUS_SUCCESS;
  }

  adStatus_t Send(const RawData& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent.emplace_back(data.data, data.data + data.size);
    sent_stamps.push_back(data.timestamp);
    return send_status;
  }

  /// Queues packets for the receive thread.
  void Feed(std::vector<Packet> packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : packets) script_.push_back(std::move(p));
  }
  /// A node from the bound get callback, as the receive thread would take it.
  NodePtr TakeNode() { return get_func ? get_func() : nullptr; }
  std::size_t Delivered() const { return delivered_.load(); }
  bool ThreadStarted() const { return thread_.started(); }

  int kind() const { return kind_; }
  int set_callback_calls = 0;
  adStatus_t send_status = AD_STATUS_SUCCESS;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::uint64_t> sent_stamps;

 private:
  // One packet from the script, or 0 (nothing read) after a short pause.
  int GetPacket(RawData* element) {
    Packet packet;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (script_.empty()) {
        packet.stamp = 0;
      } else {
        packet = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (packet.bytes.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return 0;
    }
    std::memcpy(element->data, packet.bytes.data(), packet.bytes.size());
    element->size = static_cast<std::uint32_t>(packet.bytes.size());
    element->timestamp = packet.stamp;
    ++delivered_;
    return static_cast<int>(packet.bytes.size());
  }

  const int kind_;
  std::atomic<std::size_t> delivered_{0};
  std::mutex mutex_;
  std::deque<Packet> script_;
  WorkerThread thread_;  // last: the thread ends before the script goes
};

/// Host memory whose allocation or copies can be made to fail; counts calls.
class FlakyDeviceMemory : public sensor::HostDeviceMemory {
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

}  // namespace testing
}  // namespace orvanta
