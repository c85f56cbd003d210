// The data buffer's single-threaded rules (overflow and drop policies, consumer
// registration, enabling and disabling, node release) and its waits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devhub/testing/can_drivers.h"
#include "devhub/testing/fake_drivers.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using CanNode = std::shared_ptr<DataBufferNode<CanFrame>>;
using RawNode = std::shared_ptr<DataBufferNode<RawData>>;

// Builds a buffer that draws its elements from its own pool (the final true;
// ProducerMisuseIsRefused shows what false does) and cuts lagging consumers with DropSlow. The
// size is no hard limit: size + 1 elements can be alive before a request counts as an overflow.
std::shared_ptr<DataBuffer<CanFrame>> MakeCanBuffer(std::uint32_t size, std::uint32_t consumers) {
  BufferConfig<CanFrame> config;
  config.buffer_size = size;
  config.max_consumers = consumers;
  config.drop_policy = DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
}

/// Gets a node, stamps its frame with the node id and commits it.
std::uint64_t Produce(DataBuffer<CanFrame>& buffer, bool* overflow = nullptr) {
  CanNode node;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so don't
  // compile in a function that returns one.
  EXPECT_EQ(buffer.GetProducerPtr(&node, overflow), AD_STATUS_SUCCESS);
  // Stamped before the commit, since a consumer may take the node as soon as it is returned. The
  // stamp lets tests recognise an element later, even after its node is gone.
  node->data->id = static_cast<std::uint32_t>(node->id);
  EXPECT_EQ(buffer.ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  return node->id;
}

// Elements handed out and not yet returned. The tests use it to see how many nodes are still
// alive, whoever holds them.
std::size_t InUse(const MemoryPool<CanFrame>& pool) { return pool.Count() - pool.FreeCount(); }

// ---- overflow lines under a sustained overload ------------------------------

// Every request of a producer whose consumer never takes overflows: the
// log gets one line a second, with the overflows since the previous line.
TEST(OverflowLog, SustainedOverflowIsOneLineASecondWithItsCount) {
  // With capacity 4 and nothing taken, ids 0 to 4 fit and the requests for ids 5 to 12 overflow.
  // The last of these cuts the consumer, which frees the backlog, and a new one builds up. So many
  // requests overflow, but not each one.
  auto buffer = MakeCanBuffer(4, 1);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  // Time moves for the rate limit when the test advances it, so the 1000 commits below fall within
  // one second however slow the machine is.
  testing::FixedRateLimitClock clock;
  testing::LogCapture capture;
  auto overflow_lines = [&] {
    std::vector<std::string> lines;
    for (const std::string& text : capture.Texts()) {
      if (text.find("buffer overflow! ") != std::string::npos) lines.push_back(text);
    }
    return lines;
  };
  std::uint64_t overflows = 0;
  auto produce = [&](int n) {
    for (int i = 0; i < n; ++i) {
      bool overflow = false;
      Produce(*buffer, &overflow);
      // Adds 0 or 1, so overflows is the exact total that the second log line is checked against.
      overflows += overflow;
    }
  };
  produce(1000);
  ASSERT_GT(overflows, 100u);
  std::vector<std::string> lines = overflow_lines();
  ASSERT_EQ(lines.size(), 1u) << "one line within a second, not one per overflow";
  EXPECT_NE(lines[0].find("[DATA_BUFFER] 1 buffer overflow! "), std::string::npos) << lines[0];

  // A second later the next overflow reports every one since the first line.
  clock.Advance(1000000000LL);
  // Straight after a cut the next few requests fit, so one more commit need not overflow.
  // Committing singly and stopping at the first overflow makes the total exact at the moment the
  // second line is written.
  const std::uint64_t before = overflows;
  while (overflows == before) produce(1);
  lines = overflow_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The first line was written at the very first overflow and accounted for that one, so the
  // second must carry the rest: total minus 1, including the overflow that triggered it.
  EXPECT_NE(lines[1].find("[DATA_BUFFER] " + std::to_string(overflows - 1) + " buffer overflow! "), std::string::npos)
      << lines[1];
}

// ---- overflow and DropSlow ------------------------------------------------

struct OverflowCase {
  std::uint32_t buffer_size;
  std::uint64_t first_overflow_id;  ///< first id whose request overflows
  std::uint64_t first_cut_id;       ///< id whose request cuts the consumer
};

// gtest finds this overload by its name and signature and uses it to print the parameter in
// failure messages instead of raw bytes.
void PrintTo(const OverflowCase& c, std::ostream* os) {
  *os << "capacity " << c.buffer_size << ", first overflow " << c.first_overflow_id << ", first cut "
      << c.first_cut_id;
}

// The leading :: is needed: inside orvanta a plain testing:: finds orvanta::testing, where
// LogCapture lives, and not gtest's namespace.
class OverflowTest : public ::testing::TestWithParam<OverflowCase> {};

// The consumer's cursor stays at id 0, so at the request for id n the newest committed node is n -
// 1 and the lag is n - 1. A cut needs both an overflow and a lag above 10. With capacity 5,
// requests 6 to 11 overflow at lags 5 to 10 and cut nothing; request 12 sees lag 11 and cuts.
TEST_P(OverflowTest, NeverTakingConsumerIsCutOnceItLagsMoreThanTen) {
  const OverflowCase c = GetParam();
  auto buffer = MakeCanBuffer(c.buffer_size, 1);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  testing::LogCapture capture;
  testing::EveryLinePrinted every_line;  // one line per overflow, each with count 1
  for (std::uint64_t id = 0; id < c.first_cut_id; ++id) {
    // Starts as true so that the check below also proves that a request without overflow writes
    // false.
    bool overflow = true;
    ASSERT_EQ(Produce(*buffer, &overflow), id);
    EXPECT_EQ(overflow, id >= c.first_overflow_id) << "id " << id;
    EXPECT_EQ(buffer->Pending(consumer), static_cast<int>(id + 1)) << "cut too early at id " << id;
  }
  // One line for each overflow that cut nothing: 12 - 6 = 6 for capacity 5, and 0 for capacity 12,
  // whose first overflow is already the cut.
  EXPECT_EQ(capture.Count(), c.first_cut_id - c.first_overflow_id);
  if (c.first_cut_id > c.first_overflow_id) {
    EXPECT_GT(buffer->pool()->Count(), c.buffer_size) << "the pool holds more while nothing is cut";
  }

  // The request for the cut id overflows, logs and cuts the consumer.
  capture.Clear();
  // Requested by hand instead of through Produce, so that the pool and the consumer can be
  // inspected between the cut and the next commit.
  CanNode node;
  bool overflow = false;
  ASSERT_EQ(buffer->GetProducerPtr(&node, &overflow), AD_STATUS_SUCCESS);
  EXPECT_TRUE(overflow);
  ASSERT_EQ(node->id, c.first_cut_id);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogError);
  EXPECT_NE(capture.Texts()[0].find("[DATA_BUFFER] 1 buffer overflow! "), std::string::npos) << capture.Texts()[0];
  EXPECT_EQ(buffer->Pending(consumer), 0);
  // Cut nodes go back to the pool and the surplus is freed; alive are the
  // newest node and the one in hand.
  EXPECT_EQ(buffer->pool()->Count(), std::max<std::uint32_t>(c.buffer_size, 2));
  EXPECT_EQ(InUse(*buffer->pool()), 2u);
  node->data->id = static_cast<std::uint32_t>(node->id);
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);

  CanNode taken;
  // Cannot block: the commit just above gave the consumer a pending node.
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &taken));
  EXPECT_EQ(taken->id, c.first_cut_id) << "the cut consumer resumes at the next commit";
  EXPECT_EQ(taken->data->id, c.first_cut_id);
}

INSTANTIATE_TEST_SUITE_P(Sizes, OverflowTest,
                         ::testing::Values(OverflowCase{12, 13, 13},  // capacity + 1 alive without overflow
                                           OverflowCase{11, 12, 12},  // smallest size cut at its first overflow
                                           OverflowCase{5, 6, 12},    // lag 10 stays, 11 is cut
                                           OverflowCase{1, 2, 12}),
                         [](const ::testing::TestParamInfo<OverflowCase>& info) {
                           // Gives each case a readable name such as Capacity12. gtest requires
                           // these suffixes to be unique, so two cases with the same buffer_size
                           // would clash.
                           return "Capacity" + std::to_string(info.param.buffer_size);
                         });

// Calls the policy directly on hand-made cursors, without a buffer. The newest node has id 20, so
// a cursor at id n lags by 20 - n. One call cuts at most one consumer, the one with the largest
// lag, and reports success even when it cuts nobody.
TEST(DropSlowTest, LagBoundaryAndTieBreak) {
  auto make = [](std::uint64_t id) {
    auto node = std::make_shared<DataBufferNode<CanFrame>>();
    node->id = id;
    return node;
  };
  const CanNode tail = make(20);
  struct Case {
    std::vector<std::int64_t> cursor_ids;  // -1: empty cursor
    int expected_cut;                      // -1: nothing cut
  };
  const std::vector<Case> cases = {
      {{10}, -1},          // lag exactly 10 stays
      {{9}, 0},            // lag 11 is cut
      {{9, 9}, 0},         // tie: the lower consumer id
      {{15, 3, 3}, 1},     // the slowest, lowest id on the tie
      {{-1, 5}, 1},        // empty cursors are not candidates
      {{-1, -1}, -1},      // nobody to cut
      {{}, -1},            // no consumers
  };
  for (const Case& c : cases) {
    std::vector<CanNode> cursors;
    std::vector<int> pending;
    for (std::int64_t id : c.cursor_ids) {
      cursors.push_back(id < 0 ? nullptr : make(static_cast<std::uint64_t>(id)));
      // Pending counts both ends: a cursor at 10 with the newest node at 20 has 11 nodes to take,
      // although its lag is 10.
      pending.push_back(id < 0 ? 0 : static_cast<int>(20 - id + 1));
    }
    // Holds its own references to the nodes, so each cursor can be compared with its earlier value
    // after the policy has cleared one.
    const std::vector<CanNode> before = cursors;
    EXPECT_EQ(DropSlow<CanFrame>(&cursors, &pending, tail), AD_STATUS_SUCCESS);
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      // An expected_cut of -1 matches no index, so in those cases each cursor must be unchanged.
      const bool cut = static_cast<int>(i) == c.expected_cut;
      EXPECT_EQ(cursors[i], cut ? nullptr : before[i]) << "consumer " << i;
      if (cut) {
        EXPECT_EQ(pending[i], 0);
      }
    }
  }
}

// Unlike DropSlow, this policy looks at no lag: a single overflow empties both cursors although
// the consumers are just two nodes behind.
TEST(DropAllTest, EmptiesEveryCursorAndKeepsConsumersEnabled) {
  BufferConfig<CanFrame> config;
  config.buffer_size = 1;
  config.max_consumers = 2;
  config.drop_policy = DropAll<CanFrame>;
  DataBuffer<CanFrame> buffer(config, DataConfig<CanFrame>{}, true);
  unsigned int a = 0;
  unsigned int b = 0;
  ASSERT_EQ(buffer.RegisterConsumer(&a), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer.RegisterConsumer(&b), AD_STATUS_SUCCESS);
  testing::LogCapture capture;
  Produce(buffer);
  Produce(buffer);
  Produce(buffer);  // third element alive: overflow, both backlogs dropped
  // The drop happens while node 2 is requested, before it is committed, so both consumers still
  // receive node 2 and have exactly that one pending.
  EXPECT_EQ(buffer.Pending(a), 1);
  EXPECT_EQ(buffer.Pending(b), 1);
  CanNode node;
  ASSERT_TRUE(buffer.WaitConsumerPtr(b, &node));
  EXPECT_EQ(node->id, 2u);
}

// With nobody to take them, a commit replaces the previous newest node, whose element goes back to
// the pool and is used again. The count of 2 at the end, with capacity 12, shows that the pool
// creates elements on demand and not up front.
TEST(DataBufferTest, WithoutConsumersOnlyTheNewestNodeStaysAlive) {
  auto buffer = MakeCanBuffer(12, 1);
  for (int i = 0; i < 100; ++i) {
    bool overflow = true;
    CanNode node;
    ASSERT_EQ(buffer->GetProducerPtr(&node, &overflow), AD_STATUS_SUCCESS);
    EXPECT_FALSE(overflow);
    EXPECT_LE(InUse(*buffer->pool()), 2u) << "the newest node and the one being filled";
    ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  }
  EXPECT_EQ(buffer->pool()->Count(), 2u);
}

// ---- consumers -------------------------------------------------------------

TEST(DataBufferTest, ConsumerRegisteredAfterThreeCommitsStartsAtTheThird) {
  auto buffer = MakeCanBuffer(64, 2);
  unsigned int early = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&early), AD_STATUS_SUCCESS);
  CanNode node;
  buffer->GetConsumerPtr(early, &node);
  EXPECT_FALSE(node) << "nothing committed yet";
  for (int i = 0; i < 3; ++i) Produce(*buffer);
  unsigned int late = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&late), AD_STATUS_SUCCESS);
  EXPECT_EQ(late, 1u);
  // Pending is 1 right after registration, which is the node with id 2.
  EXPECT_EQ(buffer->Pending(late), 1);
  for (int i = 0; i < 2; ++i) Produce(*buffer);

  std::vector<std::uint64_t> early_ids;
  std::vector<std::uint64_t> late_ids;
  while (buffer->Pending(early) > 0) {
    ASSERT_TRUE(buffer->WaitConsumerPtr(early, &node));
    early_ids.push_back(node->id);
  }
  while (buffer->Pending(late) > 0) {
    // The two loops drain by different routes that must agree: the first waits and takes in one
    // call, this one waits and then takes without waiting.
    ASSERT_TRUE(buffer->WaitUntilNotEmpty(late));
    buffer->GetConsumerPtr(late, &node);
    ASSERT_TRUE(node);
    late_ids.push_back(node->id);
  }
  EXPECT_EQ(early_ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(late_ids, (std::vector<std::uint64_t>{2, 3, 4}));
  // node still holds id 4 here; a take with nothing pending must clear it, so that a caller cannot
  // handle the same node twice.
  buffer->GetConsumerPtr(late, &node);
  EXPECT_FALSE(node);
}

TEST(DataBufferTest, RegisterBeyondMaxConsumersIsRefused) {
  auto buffer = MakeCanBuffer(8, 2);
  unsigned int id = 77;
  ASSERT_EQ(buffer->RegisterConsumer(&id), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&id), AD_STATUS_SUCCESS);
  // The two registrations wrote real ids into id, so the marker is set again to show that the
  // refused call leaves it alone.
  id = 77;
  EXPECT_EQ(buffer->RegisterConsumer(&id), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(buffer->ConsumerCount(), 2u);
}

TEST(DataBufferTest, DisableReleasesBacklogAtOnceAndEnableStartsAtNewest) {
  auto buffer = MakeCanBuffer(64, 2);
  unsigned int consumer = 0;
  unsigned int other = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&other), AD_STATUS_SUCCESS);
  for (int i = 0; i < 10; ++i) Produce(*buffer);
  CanNode held;
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &held));  // the consumer keeps node 0
  CanNode other_node;
  // The other consumer takes ids 0 to 9, so from here on the backlog is kept alive by the first
  // consumer alone.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(buffer->WaitConsumerPtr(other, &other_node));
  // Drops the last reference to node 9 outside the buffer. The 10 in use are then node 0, held by
  // the test, and the backlog 1 to 9.
  other_node.reset();
  ASSERT_EQ(InUse(*buffer->pool()), 10u);

  // Nodes are chained through next, and node 0 is still held. Disabling must release 1 to 8 all
  // the same, so a held node may not keep its successors alive.
  ASSERT_EQ(buffer->DisableConsumer(consumer), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer->Pending(consumer), 0);
  // Left: the node the consumer holds and the newest node.
  EXPECT_EQ(InUse(*buffer->pool()), 2u) << "the backlog, 1 to 8, is released at once";
  EXPECT_EQ(buffer->DisableConsumer(consumer), AD_STATUS_SUCCESS) << "disabling twice changes nothing";

  Produce(*buffer);  // id 10: not delivered to the disabled consumer
  EXPECT_EQ(buffer->Pending(consumer), 0);
  // Node 10, committed while the consumer was disabled, is the newest and becomes its first node.
  // Nodes 1 to 9 are lost to it.
  buffer->EnableConsumer(consumer);
  EXPECT_EQ(buffer->Pending(consumer), 1);
  Produce(*buffer);  // id 11
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &held));
  EXPECT_EQ(held->id, 10u) << "enabled consumers start at the newest node";
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &held));
  EXPECT_EQ(held->id, 11u);

  buffer->EnableConsumer(consumer);  // already enabled: nothing changes
  // Had the second enabling moved the cursor to the newest node again, Pending would be 1 and node
  // 11 would be delivered twice.
  EXPECT_EQ(buffer->Pending(consumer), 0);
  // Id 5 was not registered; the error differs from the success returned for disabling a
  // registered consumer twice.
  EXPECT_EQ(buffer->DisableConsumer(5), AD_STATUS_INTERNAL_ERROR);
}

// As in the disabling test, a held node must not pin what follows it, here when the policy does
// the cutting. With capacity 20, node 0 and ids 1 to 20 make 21 elements alive; the request for id
// 21 overflows at lag 19, cuts the consumer and frees the backlog.
TEST(DataBufferTest, CutConsumerHoldingANodeDoesNotKeepItsBacklog) {
  auto buffer = MakeCanBuffer(20, 1);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  Produce(*buffer);
  CanNode held;
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &held));  // holds node 0 while it "works"
  for (int i = 0; i < 100; ++i) Produce(*buffer);
  // Cut at every overflow, the pool stays bounded although node 0 is held.
  EXPECT_LE(buffer->pool()->Count(), 21u);
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &held));
  // Id 1 was next in line before the cuts, so a larger id proves that the consumer skipped ahead.
  EXPECT_GT(held->id, 1u);
}

// Both consumers point at node 0, so cutting one frees nothing while the other still needs the
// chain. The pool therefore overflows again at the next request, and the second cut releases the
// backlog.
TEST(DataBufferTest, TwoConsumersOnOneNodeTheLowerIdIsCutFirst) {
  auto buffer = MakeCanBuffer(12, 2);
  unsigned int a = 0;
  unsigned int b = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&a), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&b), AD_STATUS_SUCCESS);
  for (int i = 0; i < 13; ++i) Produce(*buffer);
  Produce(*buffer);  // id 13 overflows: consumer a is cut, b still holds 0..12
  // Consumer a was emptied during the request and then received id 13. Consumer b still waits at
  // 0, so it has 0 to 13 pending, 14 nodes.
  EXPECT_EQ(buffer->Pending(a), 1);
  EXPECT_EQ(buffer->Pending(b), 14);
  Produce(*buffer);  // id 14 overflows again: now b
  // At id 14 the lags are 0 for a and 13 for b, so b is cut. Consumer a keeps 13 and 14.
  EXPECT_EQ(buffer->Pending(a), 2);
  EXPECT_EQ(buffer->Pending(b), 1);
  CanNode node;
  ASSERT_TRUE(buffer->WaitConsumerPtr(a, &node));
  EXPECT_EQ(node->id, 13u);
  ASSERT_TRUE(buffer->WaitConsumerPtr(b, &node));
  EXPECT_EQ(node->id, 14u);
}

TEST(DataBufferTest, GetLatestSkipsAndReleasesTheBacklog) {
  BufferConfig<RawData> config;
  config.buffer_size = 32;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<RawData>;
  DataConfig<RawData> data_config;
  // A size above 0 makes the pool give each RawData a byte area, which the loop below checks. With
  // size 0 the pointer is null, as MemoryPoolTest shows.
  data_config.data_size = 64;
  DataBuffer<RawData> buffer(config, data_config, true);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer.RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  RawNode node;
  buffer.GetLatestConsumerPtr(consumer, &node);
  EXPECT_FALSE(node);
  for (int i = 0; i < 6; ++i) {
    // Declared inside the loop so that the producer's reference ends with each round; a leftover
    // one would distort the count of elements in use below.
    RawNode produced;
    ASSERT_EQ(buffer.GetProducerPtr(&produced), AD_STATUS_SUCCESS);
    ASSERT_NE(produced->data->data, nullptr);
    produced->data->size = 1;
    ASSERT_EQ(buffer.ReturnProducerPtr(produced), AD_STATUS_SUCCESS);
  }
  buffer.GetLatestConsumerPtr(consumer, &node);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, 5u);
  EXPECT_EQ(buffer.Pending(consumer), 0);
  // The one element is node 5, which is both the newest node and the one held here. Ids 0 to 4
  // went back to the pool although they were not taken one by one.
  EXPECT_EQ(buffer.pool()->Count() - buffer.pool()->FreeCount(), 1u);
  buffer.GetLatestConsumerPtr(consumer, &node);
  EXPECT_FALSE(node);
}

// The buffer holds a node but has no consumer, so id 3 must get nothing. The waiting calls return
// false and leave the caller's pointer alone; the non-waiting takes have no return value to check
// here and clear the pointer instead, which is why node is set back to held between them.
TEST(DataBufferTest, UnregisteredConsumerIdsGetNothing) {
  auto buffer = MakeCanBuffer(8, 1);
  Produce(*buffer);
  testing::LogCapture capture;
  orvanta::testing::EveryLinePrinted every_line;
  auto held = std::make_shared<DataBufferNode<CanFrame>>();
  CanNode node = held;
  EXPECT_FALSE(buffer->WaitConsumerPtr(3, &node)) << "a caller must not spin on an unknown id";
  EXPECT_EQ(node, held) << "the node stays as it was";
  EXPECT_FALSE(buffer->WaitUntilNotEmpty(3));
  EXPECT_TRUE(capture.Contains("consumer 3 is not registered"));
  buffer->GetConsumerPtr(3, &node);
  EXPECT_FALSE(node);
  node = held;
  buffer->GetLatestConsumerPtr(3, &node);
  EXPECT_FALSE(node);
  EXPECT_EQ(buffer->Pending(3), 0);
}

TEST(DataBufferTest, ProducerMisuseIsRefused) {
  BufferConfig<TopicRawData> config;
  config.buffer_size = 4;
  config.max_consumers = 1;
  config.drop_policy = DropAll<TopicRawData>;
  // The final false builds a buffer without a pool. It has no elements to hand out, so a request
  // fails and leaves the caller's pointer as it was; nodes for such a buffer come from the caller,
  // as in ReplayNode.
  DataBuffer<TopicRawData> no_pool(config, DataConfig<TopicRawData>{}, false);
  auto untouched = std::make_shared<DataBufferNode<TopicRawData>>();
  std::shared_ptr<DataBufferNode<TopicRawData>> node = untouched;
  EXPECT_EQ(no_pool.GetProducerPtr(&node), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(node, untouched);
  EXPECT_FALSE(no_pool.pool());

  auto buffer = MakeCanBuffer(8, 1);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  testing::LogCapture capture;
  orvanta::testing::EveryLinePrinted every_line;
  EXPECT_EQ(buffer->ReturnProducerPtr(nullptr), AD_STATUS_NULL_POINTER);
  CanNode produced;
  ASSERT_EQ(buffer->GetProducerPtr(&produced), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->ReturnProducerPtr(produced), AD_STATUS_SUCCESS);
  // The node is already the newest one, so linking it behind the tail would make it its own
  // successor. Walking or releasing that chain would not end.
  EXPECT_EQ(buffer->ReturnProducerPtr(produced), AD_STATUS_INVALID_ARGUMENTS);  // a second commit is refused
  EXPECT_TRUE(capture.Contains("committed twice"));
  EXPECT_EQ(buffer->Pending(consumer), 1);
  EXPECT_FALSE(produced->next) << "no loop in the chain";
}

// ---- waits and Stop --------------------------------------------------------

TEST(DataBufferTest, StopWakesWaitersWithFalseEvenWithNodesPending) {
  auto buffer = MakeCanBuffer(8, 4);
  unsigned int taker = 0;
  unsigned int watcher = 0;
  unsigned int sleeper = 0;
  // Registered after Stop, further down, so that its pending nodes can be counted from the first
  // commit.
  unsigned int loaded = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&taker), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&watcher), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&sleeper), AD_STATUS_SUCCESS);
  auto wait_take = std::async(std::launch::async, [&] {
    CanNode node;
    return buffer->WaitConsumerPtr(taker, &node);
  });
  auto wait_only = std::async(std::launch::async, [&] { return buffer->WaitUntilNotEmpty(watcher); });
  auto sleep_only = std::async(std::launch::async, [&] { return buffer->SleepUntilNotEmpty(sleeper); });
  // The three threads may not have started waiting yet. That doesn't matter: a wait that begins
  // after Stop must return false as well.
  buffer->Stop();
  // The limit is generous because it is reached just when a waiter isn't woken; a passing run goes
  // on as soon as the result is there.
  ASSERT_EQ(wait_take.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop must wake waiters";
  ASSERT_EQ(wait_only.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop must wake waiters";
  ASSERT_EQ(sleep_only.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "Stop must wake waiters";
  EXPECT_FALSE(wait_take.get());
  EXPECT_FALSE(wait_only.get());
  EXPECT_FALSE(sleep_only.get());

  // After Stop commits and non-waiting takes keep working, the waits do not.
  ASSERT_EQ(buffer->RegisterConsumer(&loaded), AD_STATUS_SUCCESS);
  Produce(*buffer);
  Produce(*buffer);
  ASSERT_EQ(buffer->Pending(loaded), 2);
  auto untouched = std::make_shared<DataBufferNode<CanFrame>>();
  CanNode node = untouched;
  EXPECT_FALSE(buffer->WaitConsumerPtr(loaded, &node)) << "pending nodes are not handed out after Stop";
  EXPECT_EQ(node, untouched);
  EXPECT_FALSE(buffer->WaitUntilNotEmpty(loaded));
  EXPECT_FALSE(buffer->SleepUntilNotEmpty(loaded));
  EXPECT_EQ(buffer->Pending(loaded), 2);
  // The refused waits consumed nothing, so the plain take still starts at id 0.
  buffer->GetConsumerPtr(loaded, &node);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->id, 0u);
}

// Makes a node for a buffer without a pool. The caller sets the id and the element is allocated
// here, since GetProducerPtr, which does both otherwise, is refused there. The 4 bytes are zeroed
// by the trailing parentheses.
std::shared_ptr<DataBufferNode<TopicRawData>> ReplayNode(std::uint64_t id) {
  auto node = std::make_shared<DataBufferNode<TopicRawData>>();
  node->id = id;
  node->data = new TopicRawData();
  node->data->raw_data.data = new std::uint8_t[4]();
  return node;
}

// WaitReturnProducerPtr blocks while the slowest consumer has buffer_size nodes pending, instead
// of applying the drop policy. The test fills the buffer to that limit, shows that the next commit
// waits for one take, and then that Stop ends the wait without committing.
TEST(DataBufferTest, BlockingCommitWaitsForTheSlowestConsumerAndEndsWithStop) {
  BufferConfig<TopicRawData> config;
  config.buffer_size = 100;
  config.max_consumers = 1;
  config.drop_policy = DropAll<TopicRawData>;
  DataBuffer<TopicRawData> buffer(config, DataConfig<TopicRawData>{}, false);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer.RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  // None of these blocks: before the last commit, id 99, the consumer has 99 pending, one below
  // the limit.
  for (std::uint64_t id = 0; id < 100; ++id) ASSERT_EQ(buffer.WaitReturnProducerPtr(ReplayNode(id)), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer.Pending(consumer), 100);

  std::atomic<bool> committed{false};
  auto producer = std::async(std::launch::async, [&] {
    const adStatus_t status = buffer.WaitReturnProducerPtr(ReplayNode(100));
    committed = true;
    return status;
  });
  // The pause can't make a correct buffer fail: if the thread starts late, committed is still
  // false. It just gives a premature commit the chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // gives a wrong implementation time to commit
  EXPECT_FALSE(committed.load()) << "the consumer is 100 nodes behind";
  EXPECT_EQ(buffer.Pending(consumer), 100);
  std::shared_ptr<DataBufferNode<TopicRawData>> node;
  ASSERT_TRUE(buffer.WaitConsumerPtr(consumer, &node));
  EXPECT_EQ(node->id, 0u);
  ASSERT_EQ(producer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The result is collected before Pending is read, so the commit of id 100 is certainly done: 100
  // - 1 taken + 1 committed = 100.
  EXPECT_EQ(producer.get(), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.Pending(consumer), 100);

  auto blocked = std::async(std::launch::async, [&] { return buffer.WaitReturnProducerPtr(ReplayNode(101)); });
  buffer.Stop();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(blocked.get(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(buffer.Pending(consumer), 100) << "nothing committed after Stop";
  // With its one consumer disabled the buffer has nobody to wait for, so the refusal on the next
  // line can be due to Stop alone.
  ASSERT_TRUE(buffer.DisableConsumer(consumer) == AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer.WaitReturnProducerPtr(ReplayNode(102)), AD_STATUS_INTERNAL_ERROR) << "-4 even with room";
}

// The commits run on the test's own thread. If the disabled consumer still counted, the third
// commit would find 2 pending and wait forever.
TEST(DataBufferTest, DisabledConsumerNeverHoldsTheBlockingProducerBack) {
  BufferConfig<TopicRawData> config;
  config.buffer_size = 2;
  config.max_consumers = 1;
  DataBuffer<TopicRawData> buffer(config, DataConfig<TopicRawData>{}, false);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer.RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer.DisableConsumer(consumer), AD_STATUS_SUCCESS);
  for (std::uint64_t id = 0; id < 10; ++id) ASSERT_EQ(buffer.WaitReturnProducerPtr(ReplayNode(id)), AD_STATUS_SUCCESS);
}

// ---- node release ----------------------------------------------------------

void* ReleaseOnSmallStack(void* arg) {
  auto* buffer = static_cast<std::shared_ptr<DataBuffer<CanFrame>>*>(arg);
  buffer->reset();
  return nullptr;
}

TEST(DataBufferNodeTest, LongBacklogIsReleasedWithoutRecursionOldestFirst) {
  constexpr std::uint32_t kNodes = 200000;
  // Room for more than kNodes keeps the requests below the overflow limit. Otherwise DropSlow
  // would cut the consumer and no long chain would form.
  auto buffer = MakeCanBuffer(kNodes + 10, 1);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  for (std::uint32_t i = 0; i < kNodes; ++i) Produce(*buffer);
  // A second owner of the pool, so that it survives the buffer and can be examined afterwards.
  std::shared_ptr<MemoryPool<CanFrame>> pool = buffer->pool();
  ASSERT_EQ(pool->FreeCount(), 0u);

  // 200000 nested destructors would need far more than 256 KiB of stack.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // pthreads are used because std::thread offers no way to set the stack size. 256 KiB spread over
  // 200000 nested calls would leave little more than one byte for each.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, ReleaseOnSmallStack, &buffer), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_FALSE(buffer);

  ASSERT_EQ(pool->FreeCount(), kNodes);
  // Each round takes the element at the front and returns it to the back, so one pass sees each
  // element once in the order of release. The ids are those stamped by Produce.
  for (std::uint32_t i = 0; i < kNodes; ++i) {
    CanFrame* element = pool->GetBuffer(nullptr);
    ASSERT_EQ(element->id, i) << "elements go back oldest first";
    pool->ReturnBuffer(element);
  }
}

TEST(MemoryPoolTest, GrowsPastCapacityAndShrinksBackFirstInFirstOut) {
  DataConfig<RawData> config;
  config.data_size = 0;
  MemoryPool<RawData> empty_pool(2, config);
  RawData* bare = empty_pool.GetBuffer(nullptr);
  EXPECT_EQ(bare->data, nullptr) << "no byte area with data_size 0";
  EXPECT_EQ(bare->size, 0u);
  EXPECT_EQ(bare->timestamp, 0u);
  empty_pool.ReturnBuffer(bare);

  MemoryPool<CanFrame> pool(2, DataConfig<CanFrame>{});
  std::vector<CanFrame*> held;
  for (int i = 0; i < 4; ++i) {
    bool overflow = true;
    held.push_back(pool.GetBuffer(&overflow));
    // Requests 0 to 2 bring the pool to 3 elements, capacity + 1. Request 3 finds none free with
    // the pool already above capacity, and is the first to report an overflow; it still gets an
    // element.
    EXPECT_EQ(overflow, i >= 3) << "request " << i;
    held.back()->id = static_cast<std::uint32_t>(i);
  }
  EXPECT_EQ(pool.Count(), 4u);
  // Returned in the order 0, 1, 2, 3. While the count is above 2 a returned element is freed, so 0
  // and 1 take it from 4 to 2, and 2 and 3 are kept.
  for (CanFrame* element : held) pool.ReturnBuffer(element);
  EXPECT_EQ(pool.Count(), 2u);
  EXPECT_EQ(pool.FreeCount(), 2u);
  CanFrame* first = pool.GetBuffer(nullptr);
  EXPECT_EQ(first->id, 2u) << "the surplus was freed, the rest kept in return order";
  pool.ReturnBuffer(first);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
