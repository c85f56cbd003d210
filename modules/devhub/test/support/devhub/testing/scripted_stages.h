// Test support: pipeline parts whose life-cycle calls answer with scripted
// statuses and count how often they ran. ScriptedParser is a parser stage
// with a real consumer thread in a RawData buffer; ScriptedDriver is the fake
// byte driver with scripted Start, Stop and Join. The counters are read and
// the statuses set only by the test's controlling thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "devhub/testing/fake_drivers.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"

namespace orvanta {
namespace testing {

/// What a scripted part answers to Start, Stop and Join, and how often each
/// was called.
struct ScriptedLifeCycle {
  adStatus_t start_status = AD_STATUS_SUCCESS;
  adStatus_t stop_status = AD_STATUS_SUCCESS;
  adStatus_t join_status = AD_STATUS_SUCCESS;
  int starts = 0;
  int stops = 0;
  int joins = 0;
};

/// A parser stage: one consumer of `buffer` that takes every node on its
/// WorkerThread. A failing Start starts nothing. A failing Stop leaves the
/// thread waiting in the buffer, as a parser that could not stop would: only
/// the buffer's Stop ends it then.
class ScriptedParser : public ScriptedLifeCycle {
 public:
  explicit ScriptedParser(std::shared_ptr<sensor::DataBuffer<RawData>> buffer) : buffer_(std::move(buffer)) {
    EXPECT_EQ(buffer_->RegisterConsumer(&consumer_), AD_STATUS_SUCCESS);
  }
  ~ScriptedParser() {
    EndThread();
    thread_.Join();
  }
  ScriptedParser(const ScriptedParser&) = delete;
  ScriptedParser& operator=(const ScriptedParser&) = delete;

  adStatus_t Start() {
    ++starts;
    if (start_status != AD_STATUS_SUCCESS) return start_status;
    thread_.Start([this] {
      thread_.ConsumeBuffer(*buffer_, consumer_, sensor::ConsumeMode::kEveryNode,
                            [](const std::shared_ptr<sensor::DataBufferNode<RawData>>&) {});
    });
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Stop() {
    ++stops;
    if (stop_status != AD_STATUS_SUCCESS) return stop_status;
    EndThread();
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Join() {
    ++joins;
    thread_.Join();
    return join_status;
  }
  /// The consumer thread was started and has not been joined.
  bool ThreadStarted() const { return thread_.started(); }

 private:
  void EndThread() {
    thread_.Stop();
    buffer_->WakeConsumer(consumer_);
  }

  std::shared_ptr<sensor::DataBuffer<RawData>> buffer_;
  unsigned int consumer_ = 0;
  sensor::WorkerThread thread_;  // last: the thread uses the buffer
};

/// FakeByteDriver with scripted life-cycle statuses. A failing Start starts
/// no thread; Stop and Join do their work and then answer with their status.
class ScriptedDriver : public FakeByteDriver, public ScriptedLifeCycle {
 public:
  adStatus_t Start() override {
    ++starts;
    if (start_status != AD_STATUS_SUCCESS) return start_status;
    return FakeByteDriver::Start();
  }
  adStatus_t Stop() override {
    ++stops;
    FakeByteDriver::Stop();
    return stop_status;
  }
  adStatus_t Join() override {
    ++joins;
    FakeByteDriver::Join();
    return join_status;
  }
};

}  // namespace testing
}  // namespace orvanta
