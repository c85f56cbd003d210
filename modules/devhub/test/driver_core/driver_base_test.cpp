// The receive loop every byte-stream driver runs: read into a node until a
// packet arrives, commit while running, drop what is read after Stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "devhub/driver_factory/driver_base.h"
#include "devhub/testing/fake_drivers.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

/// A driver whose read returns "nothing" `misses` times, then blocks until
/// the test opens the gate, then delivers a 5-byte packet.
class GatedDriver : public DriverBase<RawData> {
 public:
  // The driver returns 0 on the first `misses` reads; with 0, the very first read already waits at
  // the gate.
  explicit GatedDriver(int misses) : misses_(misses) {}
  ~GatedDriver() override {
    // The receive thread works on this object's mutex, condition and counters, so it has to be
    // finished before any of them is destroyed.
    Stop();
    Join();
  }
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override {
    get_func = std::move(get);
    return_func = std::move(ret);
    return AD_STATUS_SUCCESS;
  }
  adStatus_t Start() override {
    // Read is private and is reached through a lambda that captures this; passing thread_ along
    // lets the loop see a Stop made from outside.
    thread_.Start([this] { ReceiveLoop(thread_, [this](RawData* element) { return Read(element); }); });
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
  adStatus_t Send(const RawData&) override { return AD_STATUS_NOT_IMPLEMENTED; }

  // The predicate covers both orders: if the reader reached the gate first, this returns at once
  // instead of waiting for a notification already sent.
  void WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return blocked_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set until Read clears it, so an Open made before the reader waits is not
    // lost, and one Open lets one packet through.
    open_ = true;
    cond_.notify_all();
  }
  int reads() const { return reads_.load(); }

 private:
  int Read(RawData* element) {
    ++reads_;
    if (misses_ > 0) {
      --misses_;
      return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting on cond_ releases the mutex, which is what lets the test take it in Open.
    blocked_ = true;
    cond_.notify_all();
    cond_.wait(lock, [this] { return open_; });
    // Closing the gate and clearing blocked_ under the same lock makes the next read wait for an
    // Open of its own.
    open_ = false;
    blocked_ = false;
    element->size = 5;
    element->timestamp = 42;
    return 5;
  }

  // After construction only the receive thread touches this, so it is a plain int; reads_ is also
  // read by the test and is atomic.
  int misses_;
  std::atomic<int> reads_{0};
  std::mutex mutex_;
  std::condition_variable cond_;
  bool blocked_ = false;
  bool open_ = false;
  WorkerThread thread_;
};

std::shared_ptr<DataBuffer<RawData>> Buffer(bool use_pool) {
  BufferConfig<RawData> config;
  config.buffer_size = 8;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<RawData>;
  DataConfig<RawData> data_config;
  data_config.data_size = 16;
  return std::make_shared<DataBuffer<RawData>>(config, data_config, use_pool);
}

void Bind(DriverBase<RawData>& driver, const std::shared_ptr<DataBuffer<RawData>>& buffer) {
  // Both lambdas hold the buffer by shared_ptr, so it lives at least as long as the driver's
  // callbacks.
  driver.set_callback(
      [buffer] {
        std::shared_ptr<DataBufferNode<RawData>> node;
        buffer->GetProducerPtr(&node);
        return node;
      },
      [buffer](const std::shared_ptr<DataBufferNode<RawData>>& node) { buffer->ReturnProducerPtr(node); });
}

TEST(DriverReceiveLoopTest, ReadsAgainIntoTheSameNodeAndDropsWhatArrivesAfterStop) {
  auto buffer = Buffer(true);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  GatedDriver driver(3);
  Bind(driver, buffer);
  ASSERT_EQ(driver.Start(), AD_STATUS_SUCCESS);

  driver.WaitUntilBlocked();
  EXPECT_EQ(driver.reads(), 4) << "three empty reads, then the blocking one";
  driver.Open();
  std::shared_ptr<DataBufferNode<RawData>> node;
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &node));
  EXPECT_EQ(node->id, 0u) << "the empty reads used no node";
  EXPECT_EQ(node->data->size, 5u);
  EXPECT_EQ(node->data->timestamp, 42u);
  node.reset();

  // Having received the packet first matters here: until Read clears blocked_, this wait could
  // return for the earlier read.
  driver.WaitUntilBlocked();  // the next read is under way
  // The order is essential. Stop comes while Read is still held, so its packet returns to a
  // stopped loop; Join comes after Open, because a reader left at the closed gate would never end.
  driver.Stop();
  driver.Open();  // a packet arrives after Stop
  driver.Join();
  EXPECT_EQ(buffer->Pending(consumer), 0) << "a packet read after Stop is not committed";
  EXPECT_EQ(buffer->pool()->Count() - buffer->pool()->FreeCount(), 1u)
      << "only the newest committed node is alive; the dropped node's element went back to the pool";
}

TEST(DriverReceiveLoopTest, BufferWithoutPoolIsReportedAndTheLoopStillStops) {
  auto buffer = Buffer(false);
  GatedDriver driver(0);
  Bind(driver, buffer);
  // Capturing starts before the thread does, so the first report cannot be missed.
  testing::LogCapture capture;
  orvanta::testing::EveryLinePrinted every_line;
  ASSERT_EQ(driver.Start(), AD_STATUS_SUCCESS);
  while (!capture.Contains("the data buffer handed out no node")) std::this_thread::yield();
  driver.Stop();
  driver.Join();
  EXPECT_EQ(driver.reads(), 0) << "nothing is read without a node";
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
