// Pacing error of the replay dispatcher: a recorded stream with 0.3 ms
// between nodes (a minute of recording by default; ORVANTA_PACING_SECONDS
// overrides) is handed out at rates 1, 2 and 10. For every node the error is
// the moment the send callback ran minus the node's target (the first
// hand-out plus the recorded offset divided by the rate), on the monotonic
// clock. Reported per rate: p50, p99 and max of the error and the error of the
// last node (drift), in microseconds.
//
// Reference in the same binary: the simple pacing loop that sleeps each
// recorded gap divided by the rate (relative sleeps), whose wake-up latency
// adds up over the stream. The ratio lines after the run compare the p99
// errors and the drifts, dispatcher / reference, per rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "devhub/replayer/replay_types.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/testing/bench_ratio.h"
#include "groundwork/log.h"
#include "replayer/dispatcher.h"

namespace {

using orvanta::sensor::DataBuffer;
using orvanta::sensor::DataBufferNode;
using orvanta::sensor::TopicRawData;

constexpr std::uint64_t kGapNs = 300000;  // 0.3 ms
constexpr std::uint64_t kFirstStamp = 1600000000000000000ULL;

std::uint64_t NodeCount() {
  double seconds = 60.0;
  if (const char* env = std::getenv("ORVANTA_PACING_SECONDS")) seconds = std::atof(env);
  if (!(seconds > 0.0)) seconds = 60.0;
  return static_cast<std::uint64_t>(seconds * 1e9 / static_cast<double>(kGapNs));
}

struct Summary {
  double p50_us = 0, p99_us = 0, max_us = 0, drift_us = 0;
};

/// Errors (ns, signed) of hand-outs at `at[i]` for nodes i * kGapNs apart.
Summary Summarise(const std::vector<std::uint64_t>& at, double rate) {
  Summary s;
  if (at.empty()) return s;
  std::vector<double> errors(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    const double target = static_cast<double>(at[0]) + static_cast<double>(i * kGapNs) / rate;
    errors[i] = static_cast<double>(at[i]) - target;
  }
  s.drift_us = errors.back() / 1000.0;
  std::sort(errors.begin(), errors.end());
  s.p50_us = errors[errors.size() / 2] / 1000.0;
  s.p99_us = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)] / 1000.0;
  s.max_us = errors.back() / 1000.0;
  return s;
}

void Report(benchmark::State& state, const Summary& s) {
  state.counters["p50_us"] = s.p50_us;
  state.counters["p99_us"] = s.p99_us;
  state.counters["max_us"] = s.max_us;
  state.counters["drift_us"] = s.drift_us;
}

/// The dispatcher, fed by a producer thread as the file reader would.
void BM_DispatcherPacing(benchmark::State& state) {
  orvanta::LogManager::Instance()->set_level(orvanta::kLogError);
  const double rate = static_cast<double>(state.range(0));
  const std::uint64_t count = NodeCount();
  for (auto _ : state) {
    orvanta::sensor::BufferConfig<TopicRawData> config;
    config.buffer_size = 100;
    config.max_consumers = 1;
    config.drop_policy = orvanta::sensor::DropAll<TopicRawData>;
    auto buffer = std::make_shared<DataBuffer<TopicRawData>>(config, orvanta::sensor::DataConfig<TopicRawData>{}, false);
    orvanta::sensor::Dispatcher dispatcher(buffer, {}, 0, 10, static_cast<float>(rate), true);
    std::vector<std::uint64_t> at;
    at.reserve(count);
    dispatcher.SetSendCallback(
        [&](const std::uint64_t&, const std::string&) { at.push_back(orvanta::time::MonotonicNowNs()); });
    std::thread producer([&] {
      for (std::uint64_t i = 0; i <= count; ++i) {
        auto node = std::make_shared<DataBufferNode<TopicRawData>>();
        node->data = new TopicRawData();
        node->data->topic = i < count ? orvanta::sensor::kReplayFillerTopic : orvanta::sensor::kReplayStopTopic;
        node->data->raw_data.timestamp = i < count ? kFirstStamp + i * kGapNs : 0;
        if (buffer->WaitReturnProducerPtr(node) != 0) return;
      }
    });
    dispatcher.Start();
    producer.join();
    while (dispatcher.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dispatcher.Stop();
    dispatcher.Join();
    Report(state, Summarise(at, rate));
  }
}

/// Reference: sleep each recorded gap divided by the rate.
void BM_RelativeSleepPacing(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const std::uint64_t count = NodeCount();
  for (auto _ : state) {
    std::vector<std::uint64_t> at;
    at.reserve(count);
    std::uint64_t previous = kFirstStamp;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t stamp = kFirstStamp + i * kGapNs;
      if (i > 0) {
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(static_cast<std::uint64_t>(static_cast<double>(stamp - previous) / rate)));
      }
      previous = stamp;
      at.push_back(orvanta::time::MonotonicNowNs());
    }
    Report(state, Summarise(at, rate));
  }
}

BENCHMARK(BM_DispatcherPacing)->Arg(1)->Arg(2)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelativeSleepPacing)->Arg(1)->Arg(2)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// p99 and drift of the dispatcher against the relative-sleep loop, per rate
// (the counters themselves give the dispatcher's p50/p99/max/drift in us).
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/1/iterations:1/real_time",
                            "BM_RelativeSleepPacing/1/iterations:1/real_time", "p99_us");
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/1/iterations:1/real_time",
                            "BM_RelativeSleepPacing/1/iterations:1/real_time", "drift_us");
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/2/iterations:1/real_time",
                            "BM_RelativeSleepPacing/2/iterations:1/real_time", "p99_us");
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/2/iterations:1/real_time",
                            "BM_RelativeSleepPacing/2/iterations:1/real_time", "drift_us");
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/10/iterations:1/real_time",
                            "BM_RelativeSleepPacing/10/iterations:1/real_time", "p99_us");
ORVANTA_BENCH_COUNTER_RATIO("BM_DispatcherPacing/10/iterations:1/real_time",
                            "BM_RelativeSleepPacing/10/iterations:1/real_time", "drift_us");
