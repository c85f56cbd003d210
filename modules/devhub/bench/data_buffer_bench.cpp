// Throughput of the data buffer with 0, 1, 2 and 4 consumers, for lidar-sized
// packets (1206 bytes) and CAN frames, and the latency from a commit to the
// wake-up of a waiting consumer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace {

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

template <typename T>
void BM_Throughput(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(0));
  LogManager::Instance()->set_level(kLogCritical);  // overflow lines are not what is measured
  BufferConfig<T> config;
  config.buffer_size = 1024;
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
  LogManager::Instance()->set_level(kLogInfo);
}

BENCHMARK_TEMPLATE(BM_Throughput, RawData)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Throughput, CanFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// One commit at a time to a consumer that is asleep in its wait: the time
// from just before the commit to the consumer holding the node.
template <typename T>
void BM_CommitToWake(benchmark::State& state) {
  BufferConfig<T> config;
  config.buffer_size = 1024;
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

BENCHMARK_MAIN();
