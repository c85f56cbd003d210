// Stand-in drivers for the factory and decorator tests. FakeByteDriver follows
// the driver contract with a receive thread that runs DriverBase::ReceiveLoop
// over a scripted list of packets.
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
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace testing_fakes {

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

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stamp = 0;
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

/// A CAN driver stand-in that only records what it is asked.
class FakeCanDriver : public DriverBase<CanFrame> {
 public:
  explicit FakeCanDriver(std::string name) : name(std::move(name)) {}
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override {
    get_func = std::move(get);
    return_func = std::move(ret);
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Start() override { return AD_STATUS_SUCCESS; }
  adStatus_t Stop() override { return AD_STATUS_SUCCESS; }
  adStatus_t Join() override { return AD_STATUS_SUCCESS; }
  adStatus_t Send(const CanFrame& /*frame*/) override { return AD_STATUS_NOT_IMPLEMENTED; }
  /// Produces one frame through the bound callbacks.
  bool ProduceOne(std::uint32_t id) {
    auto node = get_func();
    if (!node) return false;
    node->data->id = id;
    return_func(node);
    return true;
  }
  const std::string name;
};

}  // namespace testing_fakes
}  // namespace sensor
}  // namespace orvanta
