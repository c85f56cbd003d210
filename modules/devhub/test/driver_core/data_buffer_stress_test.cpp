// One producer, two consumers, a million nodes: every consumer sees strictly
// increasing ids with gaps only where the drop policy cut it, elements are
// never recycled while a consumer holds them, the pool stays bounded and
// nothing is leaked. Also without drops: with the blocking commit, and with a
// backlog that outgrows the buffer's ring while consumers take from it, both
// consumers receive every node in order. The buffer is instantiated here for an
// element type of its own, so under `scripts/test --tsan` every line of it is
// instrumented.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devhub/testing/fake_drivers.h"
#include "groundwork/testing/log_capture.h"
#include "util/data_buffer_impl.h"

namespace orvanta {
namespace sensor {
namespace {

/// Counts every construction and destruction.
struct Tracked {
  static std::atomic<long> constructed;
  static std::atomic<long> destroyed;
  std::uint64_t payload = 0;
  std::uint64_t check = 0;
  Tracked() { ++constructed; }
  ~Tracked() { ++destroyed; }
};
std::atomic<long> Tracked::constructed{0};
std::atomic<long> Tracked::destroyed{0};

void Fill(Tracked* element, std::uint64_t id) {
  element->payload = id;
  element->check = ~id;
}
bool Holds(const Tracked* element, std::uint64_t id) { return element->payload == id && element->check == ~id; }

void Fill(RawData* element, std::uint64_t id) {
  const std::uint64_t inverse = ~id;
  std::memcpy(element->data, &id, sizeof(id));
  std::memcpy(element->data + 1198, &inverse, sizeof(inverse));
  element->size = 1206;
  element->timestamp = id;
}
bool Holds(const RawData* element, std::uint64_t id) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::memcpy(&head, element->data, sizeof(head));
  std::memcpy(&tail, element->data + 1198, sizeof(tail));
  return head == id && tail == ~id && element->size == 1206 && element->timestamp == id;
}

template <typename T>
DataConfig<T> StressDataConfig();
template <>
DataConfig<Tracked> StressDataConfig<Tracked>() {
  return {};
}
template <>
DataConfig<RawData> StressDataConfig<RawData>() {
  DataConfig<RawData> config;
  config.data_size = 1206;
  return config;
}

/// What one consumer saw.
struct ConsumerLog {
  std::uint64_t received = 0;
  std::uint64_t last_id = 0;
  bool increasing = true;
  bool payload_ok = true;
  std::vector<std::uint64_t> gap_starts;  ///< first id missing at each gap
};

/// The cuts the drop policy made, per consumer: the id at the cut cursor.
/// Written by the policy under the buffer's mutex, read after the threads
/// ended.
struct CutLog {
  std::vector<std::vector<std::uint64_t>> cut_ids{2};
  std::uint64_t policy_runs = 0;  ///< overflows
  bool last_run_tie = false;      ///< the last cut left its node to the other consumer
  std::uint64_t ties = 0;
};

template <typename T>
void RunStress(std::uint32_t capacity, std::uint64_t total) {
  using NodePtr = std::shared_ptr<DataBufferNode<T>>;
  CutLog cuts;
  BufferConfig<T> config;
  config.buffer_size = capacity;
  config.max_consumers = 2;
  config.drop_policy = [&cuts](std::vector<NodePtr>* cursors, std::vector<int>* pending, const NodePtr& tail) {
    const std::vector<NodePtr> before = *cursors;
    const adStatus_t status = DropSlow<T>(cursors, pending, tail);
    ++cuts.policy_runs;
    cuts.last_run_tie = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (before[i] && !(*cursors)[i]) {
        cuts.cut_ids[i].push_back(before[i]->id);
        // The cut frees nothing when the other consumer still refers to the
        // node: its cursor is on it, or it took it and is still working on it.
        const long copies_here = std::count(before.begin(), before.end(), before[i]);
        if (before[i].use_count() > copies_here) cuts.last_run_tie = true;
      }
    }
    if (cuts.last_run_tie) ++cuts.ties;
    return status;
  };
  auto buffer = std::make_shared<DataBuffer<T>>(config, StressDataConfig<T>(), true);
  std::shared_ptr<MemoryPool<T>> pool = buffer->pool();
  unsigned int ids[2] = {};
  ASSERT_EQ(buffer->RegisterConsumer(&ids[0]), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&ids[1]), AD_STATUS_SUCCESS);

  std::atomic<std::uint64_t> produced{0};
  ConsumerLog logs[2];
  std::uint64_t gates = 0;

  auto record = [total](ConsumerLog* log, const NodePtr& node) {
    const std::uint64_t id = node->id;
    if (!Holds(node->data, id)) log->payload_ok = false;
    const std::uint64_t expected = log->received == 0 ? 0 : log->last_id + 1;
    if (log->received > 0 && id <= log->last_id) log->increasing = false;
    if (id != expected) log->gap_starts.push_back(expected);
    log->last_id = id;
    ++log->received;
    return id + 1 < total;
  };

  // Consumer 0: the CAN-style wait that takes the node.
  std::thread fast([&] {
    NodePtr node;
    while (buffer->WaitConsumerPtr(ids[0], &node)) {
      if (!record(&logs[0], node)) break;
    }
  });
  // Consumer 1: the packet-style wait-then-take; on its first node and then
  // every 20000 nodes it holds its node until the producer is 3 capacities
  // ahead, so it is cut for sure. The producer waits for that first node
  // (node 0, before any overflow can cut it), so at least one gate forms
  // however the threads are scheduled; a starved consumer may never reach
  // the later ones.
  std::atomic<bool> first_gate{false};
  std::thread slow([&] {
    NodePtr node;
    while (buffer->WaitUntilNotEmpty(ids[1])) {
      buffer->GetConsumerPtr(ids[1], &node);
      if (!node) continue;
      if (!record(&logs[1], node)) break;
      if (logs[1].received == 1 || logs[1].received % 20000 == 0) {
        first_gate.store(true);
        const std::uint64_t target = std::min<std::uint64_t>(total, node->id + 3ull * capacity);
        if (target < total) ++gates;  // a full gate; the last one may be cut short
        while (produced.load() < target) std::this_thread::yield();
      }
    }
  });

  // The producer is the only thread that creates elements, so the largest
  // pool count is seen right after its requests. capacity + 1 elements are
  // allowed without an overflow and the overflow's cut frees at once, except
  // when the cut consumer's next node is still referred to by the other
  // consumer (a tie: same cursor, or the node it is working on), which the
  // next request then cuts.
  std::uint32_t max_count = 0;
  std::uint64_t above_bound_without_tie = 0;
  testing::LogCapture capture(kLogError);
  testing::EveryLinePrinted every_line;  // one overflow line per overflow
  for (std::uint64_t i = 0; i < total; ++i) {
    NodePtr node;
    const std::uint64_t runs_before = cuts.policy_runs;
    ASSERT_EQ(buffer->GetProducerPtr(&node, nullptr), AD_STATUS_SUCCESS);
    ASSERT_TRUE(node);
    ASSERT_EQ(node->id, i);
    const std::uint32_t count = pool->Count();
    max_count = std::max(max_count, count);
    const bool tie_now = cuts.policy_runs != runs_before && cuts.last_run_tie;
    if (count > capacity + 1 && !tie_now) ++above_bound_without_tie;
    Fill(node->data, i);
    ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
    produced.store(i + 1);
    if (i == 0) {
      while (!first_gate.load()) std::this_thread::yield();
    }
  }
  fast.join();
  slow.join();

  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(logs[c].increasing);
    EXPECT_TRUE(logs[c].payload_ok) << "an element was reused while a consumer held it";
    EXPECT_EQ(logs[c].last_id, total - 1);
    // Every gap begins exactly at a node the policy cut away from this
    // consumer; a consumer cut twice before it took again shows one gap.
    const std::set<std::uint64_t> cut_at(cuts.cut_ids[c].begin(), cuts.cut_ids[c].end());
    for (std::uint64_t start : logs[c].gap_starts) EXPECT_EQ(cut_at.count(start), 1u) << "gap at " << start;
    EXPECT_LE(logs[c].gap_starts.size(), cuts.cut_ids[c].size());
    EXPECT_EQ(logs[c].gap_starts.empty(), cuts.cut_ids[c].empty());
  }
  // Held back by 3 capacities, the slow consumer is the slowest one at some
  // overflow: at least one cut per gate.
  EXPECT_GT(gates, 0u);
  EXPECT_GE(cuts.cut_ids[1].size(), gates) << "the slow consumer must have been cut at every gate";
  EXPECT_EQ(above_bound_without_tie, 0u) << "pool count above capacity + 1 outside a tie cut";
  EXPECT_LE(max_count, capacity + 2);
  // One "buffer overflow! " line per overflow, each of which ran the policy.
  std::size_t overflow_lines = 0;
  for (const auto& line : capture.Lines()) {
    if (line.text.find("[DATA_BUFFER] 1 buffer overflow! ") != std::string::npos) ++overflow_lines;
  }
  EXPECT_EQ(overflow_lines, cuts.policy_runs);
  ::testing::Test::RecordProperty("max_pool_count", static_cast<int>(max_count));
  ::testing::Test::RecordProperty("overflows", static_cast<int>(cuts.policy_runs));
  if (std::getenv("STRESS_VERBOSE") != nullptr) {
    std::printf("max pool count %u, overflows %llu, cuts %zu/%zu, ties %llu, gaps %zu/%zu, gates %llu\n",
                max_count, static_cast<unsigned long long>(cuts.policy_runs), cuts.cut_ids[0].size(),
                cuts.cut_ids[1].size(), static_cast<unsigned long long>(cuts.ties), logs[0].gap_starts.size(),
                logs[1].gap_starts.size(), static_cast<unsigned long long>(gates));
  }

  buffer.reset();
  EXPECT_EQ(pool->Count(), pool->FreeCount()) << "an element is still in use after everything was released";
  EXPECT_LE(pool->Count(), capacity);
}

/// One producer, two consumers (one of each waiting style), every node
/// delivered to both: with the blocking commit (no consumer ever more than
/// `capacity` nodes behind) or with the non-blocking commit and no drop
/// policy on a small buffer, whose backlog outgrows the buffer's initial
/// ring while the consumers take from it.
template <typename T>
void RunLossless(bool blocking, std::uint32_t capacity, std::uint64_t total) {
  using NodePtr = std::shared_ptr<DataBufferNode<T>>;
  BufferConfig<T> config;
  config.buffer_size = capacity;
  config.max_consumers = 2;
  auto buffer = std::make_shared<DataBuffer<T>>(config, StressDataConfig<T>(), true);
  std::shared_ptr<MemoryPool<T>> pool = buffer->pool();
  unsigned int ids[2] = {};
  ASSERT_EQ(buffer->RegisterConsumer(&ids[0]), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&ids[1]), AD_STATUS_SUCCESS);

  struct Seen {
    std::uint64_t received = 0;
    bool in_order = true;
    bool payload_ok = true;
  } seen[2];
  auto record = [](Seen* s, const NodePtr& node) {
    if (node->id != s->received) s->in_order = false;
    if (!Holds(node->data, node->id)) s->payload_ok = false;
    ++s->received;
  };
  std::thread waits_and_takes;
  std::thread waits_then_gets;
  auto start_consumers = [&] {
    waits_and_takes = std::thread([&] {
      NodePtr node;
      while (seen[0].received < total && buffer->WaitConsumerPtr(ids[0], &node)) {
        if (node) record(&seen[0], node);
      }
    });
    waits_then_gets = std::thread([&] {
      NodePtr node;
      while (seen[1].received < total && buffer->WaitUntilNotEmpty(ids[1])) {
        buffer->GetConsumerPtr(ids[1], &node);
        if (node) record(&seen[1], node);
      }
    });
  };
  // Without the blocking commit the consumers start late, so the backlog
  // has certainly outgrown a small ring before they take.
  const std::uint64_t start_at = blocking ? 0 : 1000;
  int above_capacity = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    if (i == start_at) start_consumers();
    NodePtr node;
    ASSERT_EQ(buffer->CreateNewNode(&node, nullptr), AD_STATUS_SUCCESS);
    Fill(node->data, node->id);
    if (blocking) {
      ASSERT_EQ(buffer->WaitReturnProducerPtr(node), AD_STATUS_SUCCESS);
      // Consumers only shrink the backlog behind the producer's back.
      for (unsigned int id : ids) {
        if (buffer->Pending(id) > static_cast<int>(capacity)) ++above_capacity;
      }
    } else {
      ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
    }
  }
  waits_and_takes.join();
  waits_then_gets.join();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(seen[c].received, total);
    EXPECT_TRUE(seen[c].in_order);
    EXPECT_TRUE(seen[c].payload_ok) << "an element was reused while a consumer held it";
  }
  EXPECT_EQ(above_capacity, 0) << "the blocking commit let a consumer fall more than capacity behind";
  buffer.reset();
  EXPECT_EQ(pool->Count(), pool->FreeCount()) << "an element is still in use after everything was released";
}

TEST(DataBufferStressTest, TrackedElementsOneProducerTwoConsumers) {
  const long constructed_before = Tracked::constructed.load();
  const long destroyed_before = Tracked::destroyed.load();
  RunStress<Tracked>(256, 1000000);
  EXPECT_EQ(Tracked::constructed.load() - constructed_before, Tracked::destroyed.load() - destroyed_before)
      << "every element the pool created must be destroyed with the pool";
  EXPECT_GT(Tracked::constructed.load() - constructed_before, 0);
}

TEST(DataBufferStressTest, PacketElementsOneProducerTwoConsumers) { RunStress<RawData>(256, 1000000); }

TEST(DataBufferStressTest, BlockingCommitDeliversEveryNodeToBothConsumers) { RunLossless<Tracked>(true, 8, 200000); }

TEST(DataBufferStressTest, BacklogOutgrowingTheRingIsDeliveredWhileConsumersTake) {
  RunLossless<Tracked>(false, 2, 200000);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
