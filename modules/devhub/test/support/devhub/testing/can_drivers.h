// Test support: a CAN driver that records what a model sends, and a fixed
// clock for the rate-limited log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devhub/driver_factory/driver_base.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace testing {

using sensor::CanFrame;

/// A CAN driver stand-in: records every frame it is asked to send (answering
/// with `send_status`), keeps the callbacks it is bound to and can produce
/// frames through them, as the factory's and the models' tests need.
class RecordingCanDriver : public sensor::DriverBase<CanFrame> {
 public:
  RecordingCanDriver() = default;
  /// `name` tells apart drivers made by different factory creators.
  explicit RecordingCanDriver(std::string name) : name(std::move(name)) {}

  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override {
    get_func = std::move(get);
    return_func = std::move(ret);
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Start() override { return AD_STATUS_SUCCESS; }
  adStatus_t Stop() override { return AD_STATUS_SUCCESS; }
  adStatus_t Join() override { return AD_STATUS_SUCCESS; }
  adStatus_t Send(const CanFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(frame);
    }
    cv_.notify_all();
    return send_status.load();
  }

  /// Produces one frame of `id` through the bound callbacks.
  bool ProduceOne(std::uint32_t id) {
    auto node = get_func();
    if (!node) return false;
    node->data->id = id;
    return_func(node);
    return true;
  }

  const std::string name;
  std::atomic<adStatus_t> send_status{AD_STATUS_SUCCESS};

  std::vector<CanFrame> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  std::size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  std::size_t Count(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sent_.begin(), sent_.end(), [id](const CanFrame& f) { return f.id == id; }));
  }
  std::map<std::uint32_t, std::size_t> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::uint32_t, std::size_t> counts;
    for (const auto& f : sent_) ++counts[f.id];
    return counts;
  }
  /// Waits (hang guard 10 s) until `done` holds over everything sent so far.
  bool WaitUntil(const std::function<bool(const std::vector<CanFrame>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(sent_); });
  }
  /// Waits for a frame of `id`, sent after the first `skip` frames, that
  /// satisfies `match`; returns it (id 0 on time-out).
  CanFrame WaitForFrame(std::uint32_t id, const std::function<bool(const CanFrame&)>& match, std::size_t skip = 0) {
    CanFrame found;
    WaitUntil([&](const std::vector<CanFrame>& sent) {
      for (std::size_t i = skip; i < sent.size(); ++i) {
        if (sent[i].id == id && match(sent[i])) {
          found = sent[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CanFrame> sent_;
};

/// Holds the clock of the rate-limited log lines still while it lives. Each
/// instance starts well after the previous one and after the real clock, so
/// call sites that logged earlier in the process are due again.
class FixedRateLimitClock {
 public:
  FixedRateLimitClock() {
    static std::int64_t next_start = 0;
    next_start = std::max(next_start, log_detail::SystemWallNanos()) + 1000LL * 1000000000LL;
    now_ns() = next_start;
    log_detail::SetRateLimitClock([] { return now_ns().load(); });
  }
  ~FixedRateLimitClock() { log_detail::SetRateLimitClock(nullptr); }
  void Advance(std::int64_t ns) { now_ns() += ns; }
  FixedRateLimitClock(const FixedRateLimitClock&) = delete;
  FixedRateLimitClock& operator=(const FixedRateLimitClock&) = delete;

 private:
  static std::atomic<std::int64_t>& now_ns() {
    static std::atomic<std::int64_t> now{0};
    return now;
  }
};

}  // namespace testing
}  // namespace orvanta
