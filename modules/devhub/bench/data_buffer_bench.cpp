// The data buffer's hand-off rate against a minimal lock-free broadcast ring
// in the same program.
//
// Headline: nodes DELIVERED per second to each consumer when every consumer
// receives every node (the producer uses the blocking commit), for CAN frames
// (14-byte records) and lidar packets (1206 bytes) with 1 and 2 consumers.
// The reference ring has preallocated slots, one atomic cursor per consumer
// and a producer that caches the slowest cursor; its consumers and producer
// spin (then yield) instead of sleeping. Every run checks that each consumer
// received every node in order and reports the voluntary context switches of
// all its threads per 1000 nodes (getrusage).
//
// Separately: the dropping commit (the drivers' non-blocking commit with the
// DropSlow policy), reported as nodes produced per second with the share the
// consumers received, and the latency from a commit to the wake-up of a
// consumer asleep in its wait.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_ratio.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr std::uint32_t kCapacity = 1024;

template <typename T>
DataConfig<T> BenchDataConfig();
template <>
DataConfig<RawData> BenchDataConfig<RawData>() {
  DataConfig<RawData> config;
  config.data_size = 1206;
  return config;
}
template <>
DataConfig<CanFrame> BenchDataConfig<CanFrame>() {
  return {};
}

void Fill(RawData* element, std::uint64_t id) {
  element->size = 1206;
  element->timestamp = id;
  element->data[0] = static_cast<std::uint8_t>(id);
}
void Fill(CanFrame* element, std::uint64_t id) {
  element->id = static_cast<std::uint32_t>(id & 0x7FF);
  element->len = 8;
  element->timestamp = id;
}

// Consumers as the system runs them: packet parsers wait then take, CAN
// parsers take in the wait.
bool Take(DataBuffer<RawData>& buffer, unsigned int id, std::shared_ptr<DataBufferNode<RawData>>* node) {
  if (!buffer.WaitUntilNotEmpty(id)) return false;
  buffer.GetConsumerPtr(id, node);
  return true;
}
bool Take(DataBuffer<CanFrame>& buffer, unsigned int id, std::shared_ptr<DataBufferNode<CanFrame>>* node) {
  return buffer.WaitConsumerPtr(id, node);
}

/// Voluntary context switches of the calling thread so far.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Spins, then yields the processor, so that a waiting thread of the
/// reference never sleeps but gives way on a machine with more threads than
/// cores.
class Backoff {
 public:
  void Pause() {
    if (++spins_ < 256) {
      CpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  void Reset() { spins_ = 0; }

 private:
  int spins_ = 0;
};

/// What one consumer thread saw.
struct ConsumerResult {
  std::uint64_t received = 0;
  bool in_order = true;
  long switches = 0;
};

/// The reference: a broadcast ring of `kCapacity` preallocated elements. The
/// producer fills the slot at its head and publishes it with one release
/// store; each consumer reads the slot at its own cursor and hands it back
/// with one release store of that cursor. The producer reads the consumers'
/// cursors only when its cached slowest cursor says the ring is full.
template <typename T>
class BroadcastRing {
 public:
  BroadcastRing(int consumers, const DataConfig<T>& config) : cursors_(consumers) {
    for (auto& slot : slots_) slot = ElementTraits<T>::Create(config);
  }
  ~BroadcastRing() {
    for (T* slot : slots_) ElementTraits<T>::Destroy(slot);
  }
  BroadcastRing(const BroadcastRing&) = delete;
  BroadcastRing& operator=(const BroadcastRing&) = delete;

  /// The slot to fill next; waits while the slowest consumer is a full ring
  /// behind.
  T* Claim() {
    Backoff backoff;
    while (head_local_ - slowest_cached_ >= kCapacity) {
      std::uint64_t slowest = head_local_;
      for (const auto& cursor : cursors_) slowest = std::min(slowest, cursor.next.load(std::memory_order_acquire));
      slowest_cached_ = slowest;
      if (head_local_ - slowest_cached_ >= kCapacity) backoff.Pause();
    }
    return slots_[head_local_ % kCapacity];
  }
  void Publish() { head_.store(++head_local_, std::memory_order_release); }
  void Close() { closed_.store(true, std::memory_order_release); }

  /// The element at consumer `c`'s cursor, or null once the ring is closed
  /// and drained.
  const T* Wait(int c) {
    const std::uint64_t next = cursors_[c].next.load(std::memory_order_relaxed);
    Backoff backoff;
    while (true) {
      if (head_.load(std::memory_order_acquire) > next) return slots_[next % kCapacity];
      if (closed_.load(std::memory_order_acquire) && head_.load(std::memory_order_acquire) <= next) return nullptr;
      backoff.Pause();
    }
  }
  void Release(int c) {
    cursors_[c].next.store(cursors_[c].next.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

 private:
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> next{0};
  };
  T* slots_[kCapacity] = {};
  alignas(64) std::atomic<std::uint64_t> head_{0};
  std::atomic<bool> closed_{false};
  alignas(64) std::uint64_t head_local_ = 0;  // producer only
  std::uint64_t slowest_cached_ = 0;          // producer only
  std::vector<Cursor> cursors_;
};

/// Counters shared by both delivered-rate benchmarks.
void ReportDelivered(benchmark::State& state, std::uint64_t produced, const std::vector<ConsumerResult>& results,
                     long producer_switches) {
  long switches = producer_switches;
  for (const auto& r : results) {
    switches += r.switches;
    if (r.received != produced || !r.in_order) {
      state.SkipWithError("a consumer missed a node or received one out of order");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(produced));
  state.counters["delivered_per_s"] = benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
  state.counters["vcsw_per_1k"] = produced > 0 ? 1000.0 * static_cast<double>(switches) / static_cast<double>(produced)
                                               : 0.0;
}

/// The data buffer, blocking commit: one iteration commits one node, which
/// every consumer receives.
template <typename T>
void BM_BufferDelivered(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  BufferConfig<T> config;
  config.buffer_size = kCapacity;
  config.max_consumers = static_cast<std::uint32_t>(consumers);
  config.drop_policy = DropSlow<T>;
  DataBuffer<T> buffer(config, BenchDataConfig<T>(), true);
  std::vector<unsigned int> ids(consumers);
  for (auto& id : ids) buffer.RegisterConsumer(&id);
  std::vector<ConsumerResult> results(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&buffer, &results, c, id = ids[c]] {
      const long before = VoluntarySwitches();
      ConsumerResult result;
      std::shared_ptr<DataBufferNode<T>> node;
      while (Take(buffer, id, &node)) {
        if (!node) continue;
        result.in_order = result.in_order && node->data->timestamp == result.received;
        ++result.received;
      }
      result.switches = VoluntarySwitches() - before;
      results[c] = result;
    });
  }
  const long before = VoluntarySwitches();
  std::uint64_t produced = 0;
  for (auto _ : state) {
    std::shared_ptr<DataBufferNode<T>> node;
    // The node-building step alone: the blocking commit bounds the backlog,
    // so no drop policy may cut a consumer here.
    buffer.CreateNewNode(&node, nullptr);
    Fill(node->data, produced);
    if (buffer.WaitReturnProducerPtr(node) == AD_STATUS_SUCCESS) ++produced;
  }
  // Let the consumers drain their backlog before the buffer stops.
  while (true) {
    bool drained = true;
    for (unsigned int id : ids) drained = drained && buffer.Pending(id) == 0;
    if (drained) break;
    std::this_thread::yield();
  }
  const long producer_switches = VoluntarySwitches() - before;
  buffer.Stop();
  for (auto& t : threads) t.join();
  ReportDelivered(state, produced, results, producer_switches);
}

/// The reference ring, same element types and consumer work.
template <typename T>
void BM_ReferenceRingDelivered(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  BroadcastRing<T> ring(consumers, BenchDataConfig<T>());
  std::vector<ConsumerResult> results(consumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&ring, &results, c] {
      const long before = VoluntarySwitches();
      ConsumerResult result;
      while (const T* element = ring.Wait(c)) {
        result.in_order = result.in_order && element->timestamp == result.received;
        ++result.received;
        ring.Release(c);
      }
      result.switches = VoluntarySwitches() - before;
      results[c] = result;
    });
  }
  const long before = VoluntarySwitches();
  std::uint64_t produced = 0;
  for (auto _ : state) {
    Fill(ring.Claim(), produced);
    ring.Publish();
    ++produced;
  }
  ring.Close();
  const long producer_switches = VoluntarySwitches() - before;
  for (auto& t : threads) t.join();
  ReportDelivered(state, produced, results, producer_switches);
}

BENCHMARK_TEMPLATE(BM_BufferDelivered, CanFrame)->ArgName("consumers")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReferenceRingDelivered, CanFrame)->ArgName("consumers")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BufferDelivered, RawData)->ArgName("consumers")->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReferenceRingDelivered, RawData)->ArgName("consumers")->Arg(1)->Arg(2)->UseRealTime();

ORVANTA_BENCH_COUNTER_RATIO("BM_BufferDelivered<CanFrame>/consumers:2/real_time",
                            "BM_ReferenceRingDelivered<CanFrame>/consumers:2/real_time", "delivered_per_s");
ORVANTA_BENCH_COUNTER_RATIO("BM_BufferDelivered<CanFrame>/consumers:1/real_time",
                            "BM_ReferenceRingDelivered<CanFrame>/consumers:1/real_time", "delivered_per_s");
ORVANTA_BENCH_COUNTER_RATIO("BM_BufferDelivered<RawData>/consumers:2/real_time",
                            "BM_ReferenceRingDelivered<RawData>/consumers:2/real_time", "delivered_per_s");
ORVANTA_BENCH_COUNTER_RATIO("BM_BufferDelivered<RawData>/consumers:1/real_time",
                            "BM_ReferenceRingDelivered<RawData>/consumers:1/real_time", "delivered_per_s");

/// The dropping commit as the drivers use it: nodes PRODUCED per second with
/// DropSlow cutting consumers that fall behind, and the share of the
/// produced nodes the consumers received.
template <typename T>
void BM_BufferDroppingCommitProduced(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  BufferConfig<T> config;
  config.buffer_size = kCapacity;
  config.max_consumers = 4;
  config.drop_policy = DropSlow<T>;
  DataBuffer<T> buffer(config, BenchDataConfig<T>(), true);
  std::vector<unsigned int> ids(consumers);
  for (auto& id : ids) buffer.RegisterConsumer(&id);
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&buffer, &delivered, id = ids[c]] {
      std::shared_ptr<DataBufferNode<T>> node;
      std::uint64_t local = 0;
      while (Take(buffer, id, &node)) {
        if (node) {
          benchmark::DoNotOptimize(node->data->timestamp);
          ++local;
        }
      }
      delivered += local;
    });
  }
  std::uint64_t produced = 0;
  for (auto _ : state) {
    std::shared_ptr<DataBufferNode<T>> node;
    buffer.GetProducerPtr(&node, nullptr);
    Fill(node->data, produced++);
    buffer.ReturnProducerPtr(node);
  }
  buffer.Stop();
  for (auto& t : threads) t.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(produced));
  if (consumers > 0) {
    state.counters["delivered_share"] =
        static_cast<double>(delivered.load()) / static_cast<double>(produced * static_cast<std::uint64_t>(consumers));
  }
}

BENCHMARK_TEMPLATE(BM_BufferDroppingCommitProduced, RawData)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BufferDroppingCommitProduced, CanFrame)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// One commit at a time to a consumer that is asleep in its wait: the time
// from just before the commit to the consumer holding the node.
template <typename T>
void BM_CommitToWake(benchmark::State& state) {
  BufferConfig<T> config;
  config.buffer_size = kCapacity;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<T>;
  DataBuffer<T> buffer(config, BenchDataConfig<T>(), true);
  unsigned int id = 0;
  buffer.RegisterConsumer(&id);
  using Clock = std::chrono::steady_clock;
  std::atomic<std::int64_t> committed_at{0};
  std::atomic<std::int64_t> woke_at{0};
  std::atomic<std::uint64_t> taken{0};
  std::thread consumer([&] {
    std::shared_ptr<DataBufferNode<T>> node;
    while (Take(buffer, id, &node)) {
      if (!node) continue;
      woke_at.store(Clock::now().time_since_epoch().count());
      taken.fetch_add(1);
    }
  });
  std::vector<double> latencies_us;
  std::uint64_t produced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Let the consumer fall asleep in its wait.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::shared_ptr<DataBufferNode<T>> node;
    buffer.GetProducerPtr(&node, nullptr);
    Fill(node->data, produced);
    state.ResumeTiming();
    committed_at.store(Clock::now().time_since_epoch().count());
    buffer.ReturnProducerPtr(node);
    ++produced;
    while (taken.load() < produced) {
    }
    latencies_us.push_back(static_cast<double>(woke_at.load() - committed_at.load()) / 1000.0);
  }
  buffer.Stop();
  consumer.join();
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  }
}

BENCHMARK_TEMPLATE(BM_CommitToWake, RawData)->Iterations(2000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_CommitToWake, CanFrame)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace sensor
}  // namespace orvanta
