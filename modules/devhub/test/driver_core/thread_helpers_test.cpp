// WorkerThread and PeriodicTimers: the life cycle (one thread per start,
// restart after Join), the waits that Stop cuts short, and the
// wait-then-dispatch loop over a data buffer. No test depends on timing: a
// wait that Stop fails to end shows as a hang guard of 60 s. `scripts/test
// --tsan` runs it with the helpers and the buffer instrumented.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "devhub/util/periodic_timers.h"
#include "devhub/util/worker_thread.h"
#include "util/data_buffer_impl.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr auto kForever = std::chrono::hours(1);

/// Runs `step` on another thread; false when it did not end within the hang
/// guard (the thread is then left behind, and the test fails).
template <typename Step>
bool EndsInTime(Step step) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([step, done] {
    step();
    done->set_value();
  }).detach();
  return ended.wait_for(kHangGuard) == std::future_status::ready;
}

// ---- WorkerThread ------------------------------------------------------------

TEST(WorkerThreadTest, OneThreadPerStartAndRestartAfterJoin) {
  WorkerThread worker;
  std::atomic<int> runs{0};
  EXPECT_FALSE(worker.started());
  ASSERT_TRUE(worker.Start([&] {
    ++runs;
    worker.IdleUntilStopped();
  }));
  EXPECT_TRUE(worker.started());
  EXPECT_FALSE(worker.Start([&] { ++runs; })) << "a running thread must never be replaced";
  worker.Stop();
  EXPECT_FALSE(worker.Start([&] { ++runs; })) << "stopped but not joined";
  worker.Join();
  EXPECT_FALSE(worker.started());
  ASSERT_TRUE(worker.Start([&] { ++runs; }));
  worker.Join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(WorkerThreadTest, RunningClearsWhenTheBodyReturns) {
  WorkerThread worker;
  std::atomic<bool> seen_running{false};
  ASSERT_TRUE(worker.Start([&] { seen_running = worker.running(); }));
  worker.Join();
  EXPECT_TRUE(seen_running.load());
  EXPECT_FALSE(worker.running());
}

TEST(WorkerThreadTest, StopEndsTheWorkersOwnWaitsAtOnce) {
  struct Case {
    const char* name;
    bool idle;  // IdleUntilStopped, else PauseFor(an hour)
  };
  for (const Case& c : {Case{"pause", false}, Case{"idle", true}}) {
    SCOPED_TRACE(c.name);
    WorkerThread worker;
    std::atomic<bool> waiting{false};
    std::atomic<int> pause_result{-1};
    ASSERT_TRUE(worker.Start([&] {
      waiting = true;
      if (c.idle) {
        worker.IdleUntilStopped();
      } else {
        pause_result = worker.PauseFor(kForever) ? 1 : 0;
      }
    }));
    while (!waiting.load()) std::this_thread::yield();
    worker.Stop();
    EXPECT_TRUE(EndsInTime([&] { worker.Join(); }));
    if (!c.idle) {
      EXPECT_EQ(pause_result.load(), 0) << "PauseFor reports the Stop";
    }
  }
}

TEST(WorkerThreadTest, PauseWithoutStopReportsRunning) {
  WorkerThread worker;
  std::atomic<bool> result{false};
  ASSERT_TRUE(worker.Start([&] { result = worker.PauseFor(std::chrono::milliseconds(1)); }));
  worker.Join();
  EXPECT_TRUE(result.load());
}

TEST(WorkerThreadTest, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  EXPECT_TRUE(EndsInTime([&] {
    WorkerThread worker;
    worker.Start([&] {
      worker.IdleUntilStopped();
      ended = true;
    });
  }));
  EXPECT_TRUE(ended.load());
}

// ---- ConsumeBuffer -------------------------------------------------------------

/// A buffer element of the test's own (the buffer code is instantiated here).
struct Sample {
  std::uint64_t value = 0;
};

using SampleBuffer = DataBuffer<Sample>;
using SampleNode = std::shared_ptr<DataBufferNode<Sample>>;

std::shared_ptr<SampleBuffer> MakeBuffer(std::uint32_t size, unsigned int* id) {
  BufferConfig<Sample> config;
  config.buffer_size = size;
  config.max_consumers = 2;
  config.drop_policy = DropAll<Sample>;
  auto buffer = std::make_shared<SampleBuffer>(config, DataConfig<Sample>{}, true);
  EXPECT_EQ(buffer->RegisterConsumer(id), AD_STATUS_SUCCESS);
  return buffer;
}

void Commit(SampleBuffer* buffer, std::uint64_t value) {
  SampleNode node;
  ASSERT_EQ(buffer->GetProducerPtr(&node), AD_STATUS_SUCCESS);
  node->data->value = value;
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
}

TEST(WorkerThreadConsumeTest, EveryNodeInCommitOrderUntilTheBufferStops) {
  unsigned int id = 0;
  auto buffer = MakeBuffer(8, &id);
  WorkerThread worker;
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  std::atomic<int> end{-1};
  ASSERT_TRUE(worker.Start([&] {
    end = static_cast<int>(worker.ConsumeBuffer(*buffer, id, ConsumeMode::kEveryNode, [&](const SampleNode& node) {
      seen.push_back(node->data->value);
      ++count;
    }));
  }));
  for (std::uint64_t v = 1; v <= 5; ++v) Commit(buffer.get(), v);
  while (count.load() < 5) std::this_thread::yield();
  buffer->Stop();
  EXPECT_TRUE(EndsInTime([&] { worker.Join(); }));
  EXPECT_EQ(end.load(), static_cast<int>(ConsumeEnd::kBufferStopped));
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(WorkerThreadConsumeTest, NewestNodeSkipsTheBacklog) {
  unsigned int id = 0;
  auto buffer = MakeBuffer(8, &id);
  for (std::uint64_t v = 1; v <= 4; ++v) Commit(buffer.get(), v);
  WorkerThread worker;
  std::vector<std::uint64_t> seen;
  std::atomic<std::size_t> count{0};
  ASSERT_TRUE(worker.Start([&] {
    worker.ConsumeBuffer(*buffer, id, ConsumeMode::kNewestNode, [&](const SampleNode& node) {
      seen.push_back(node->data->value);
      ++count;
    });
  }));
  while (count.load() < 1) std::this_thread::yield();
  buffer->Stop();
  worker.Join();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(buffer->Pending(id), 0);
}

TEST(WorkerThreadConsumeTest, StopIsSeenAfterTheNextNodeWithoutStoppingTheBuffer) {
  unsigned int id = 0;
  auto buffer = MakeBuffer(8, &id);
  WorkerThread worker;
  std::atomic<bool> consuming{false};
  std::atomic<int> dispatched{0};
  std::atomic<int> end{-1};
  ASSERT_TRUE(worker.Start([&] {
    consuming = true;
    end = static_cast<int>(
        worker.ConsumeBuffer(*buffer, id, ConsumeMode::kEveryNode, [&](const SampleNode&) { ++dispatched; }));
  }));
  while (!consuming.load()) std::this_thread::yield();
  worker.Stop();
  EXPECT_FALSE(buffer->IsStopped()) << "the buffer belongs to its owner";
  Commit(buffer.get(), 1);  // wakes the wait; the loop then sees the Stop
  EXPECT_TRUE(EndsInTime([&] { worker.Join(); }));
  EXPECT_EQ(end.load(), static_cast<int>(ConsumeEnd::kStopped));
  EXPECT_LE(dispatched.load(), 1);
}

// ---- PeriodicTimers --------------------------------------------------------------

TEST(PeriodicTimersTest, StopWakesWaitingTimersAtOnceAndNothingIsCalledAfter) {
  PeriodicTimers timers;
  std::atomic<int> calls{0};
  ASSERT_TRUE(timers.Add(kForever, [&] { ++calls; }));
  ASSERT_TRUE(timers.Add(kForever, [&] { ++calls; }));
  EXPECT_EQ(timers.size(), 2u);
  timers.Stop();
  EXPECT_TRUE(EndsInTime([&] { timers.Join(); }));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(timers.size(), 0u);
}

TEST(PeriodicTimersTest, ZeroPeriodCallsBackToBackUntilStop) {
  PeriodicTimers timers;
  std::atomic<int> calls{0};
  ASSERT_TRUE(timers.Add(std::chrono::milliseconds(0), [&] {
    if (++calls == 100) timers.Stop();  // Stop from the timer's own callback
  }));
  EXPECT_TRUE(EndsInTime([&] { timers.Join(); }));
  EXPECT_EQ(calls.load(), 100);
}

TEST(PeriodicTimersTest, AddAfterStopOrWithoutCallbackStartsNothing) {
  PeriodicTimers timers;
  EXPECT_FALSE(timers.Add(std::chrono::milliseconds(1), nullptr));
  timers.Stop();
  EXPECT_FALSE(timers.Add(std::chrono::milliseconds(1), [] {}));
  EXPECT_EQ(timers.size(), 0u);
  EXPECT_TRUE(timers.stopped());
}

TEST(PeriodicTimersTest, DestructorStopsAndJoins) {
  EXPECT_TRUE(EndsInTime([] {
    PeriodicTimers timers;
    timers.Add(kForever, [] {});
  }));
}

// ---- stress (also under ThreadSanitizer) -------------------------------------------

// Start, Stop from a second thread and Join, many times over one WorkerThread
// whose body consumes a buffer fed by a producer, next to a fast timer: the
// values arrive in order, none lost or repeated across the restarts, and
// every cycle ends.
TEST(ThreadHelpersStressTest, StartStopJoinCyclesWithAConcurrentStopper) {
  unsigned int id = 0;
  auto buffer = MakeBuffer(64, &id);
  WorkerThread worker;
  PeriodicTimers timers;
  std::atomic<std::uint64_t> ticks{0};
  ASSERT_TRUE(timers.Add(std::chrono::microseconds(50), [&] { ++ticks; }));

  std::atomic<bool> producing{true};
  std::thread producer([&] {
    // Keeps the backlog well below the pool's capacity, so that no overflow
    // cuts it and every value reaches the consumer.
    std::uint64_t v = 1;
    while (producing.load()) {
      if (buffer->Pending(id) >= 32) {
        std::this_thread::yield();
        continue;
      }
      Commit(buffer.get(), v++);
    }
  });

  std::uint64_t last = 0;
  bool ordered = true;
  for (int cycle = 0; cycle < 200; ++cycle) {
    std::atomic<bool> consumed{false};
    ASSERT_TRUE(worker.Start([&] {
      worker.ConsumeBuffer(*buffer, id, ConsumeMode::kEveryNode, [&](const SampleNode& node) {
        if (node->data->value != last + 1) ordered = false;
        last = node->data->value;
        consumed = true;
      });
    }));
    while (!consumed.load()) std::this_thread::yield();
    std::thread stopper([&] { worker.Stop(); });
    stopper.join();
    worker.Join();  // the producer's next commit wakes the wait
    ASSERT_FALSE(worker.running());
  }
  producing = false;
  producer.join();
  timers.Stop();
  timers.Join();
  EXPECT_TRUE(ordered) << "a value was lost or repeated";
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
