#include "buffer/any_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace monitor {

// Test seam: starts a buffer's numbering near the 2^32 wrap.
class AnyBufferTestAccess {
 public:
  static void SetNextSeq(AnyBuffer& buffer, std::uint32_t seq) { buffer.next_seq_ = seq; }
};

namespace {

// Counts live records, so the tests can see which nodes are still alive.
struct Record {
  explicit Record(int v, std::atomic<int>* live) : value(v), live(live) { ++*live; }
  ~Record() { --*live; }
  int value;
  std::atomic<int>* live;
};

class AnyBufferTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnyBufferNode> MakeNode(int value) {
    auto node = std::make_shared<AnyBufferNode>();
    node->data = new AnyBufferNode::Holder<Record>(std::make_shared<Record>(value, &live_));
    return node;
  }
  static int ValueOf(const std::shared_ptr<AnyBufferNode>& node) {
    auto* holder = dynamic_cast<AnyBufferNode::Holder<Record>*>(node->data);
    return holder == nullptr ? -1 : holder->value->value;
  }
  // Reads the client's nodes until empty, advancing after each one.
  static std::vector<std::uint32_t> Drain(AnyBuffer& buffer, std::uint32_t id) {
    std::vector<std::uint32_t> seqs;
    while (true) {
      bool empty = false;
      auto node = buffer.next_node(id, &empty);
      if (empty || !node) break;
      seqs.push_back(node->seq);
      EXPECT_TRUE(buffer.return_node(id));
    }
    return seqs;
  }

  std::atomic<int> live_{0};
};

TEST_F(AnyBufferTest, WithoutClientsOnlyTheNewestNodeStaysAlive) {
  AnyBuffer buffer("Record", 100);
  buffer.append_node(MakeNode(1));
  EXPECT_EQ(live_, 1);
  auto held = MakeNode(2);
  buffer.append_node(held);
  EXPECT_EQ(live_, 1);  // the first node was freed by the second append
  buffer.append_node(MakeNode(3));
  EXPECT_EQ(live_, 2);  // a reader's copy keeps node 2 (and its successor) alive
  held.reset();
  EXPECT_EQ(live_, 1);
}

TEST_F(AnyBufferTest, ClientOnEmptyBufferStartsAtTheFirstAppend) {
  AnyBuffer buffer("Record", 100);
  ASSERT_TRUE(buffer.register_client(7));
  bool empty = false;
  EXPECT_EQ(buffer.next_node(7, &empty), nullptr);
  EXPECT_TRUE(empty);
  EXPECT_TRUE(buffer.return_node(7));  // caught up: nothing changes

  buffer.append_node(MakeNode(10));
  auto first = buffer.next_node(7, &empty);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(empty);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(buffer.next_node(7, &empty), first);  // reading does not advance
  EXPECT_EQ(ValueOf(first), 10);
  EXPECT_TRUE(buffer.return_node(7));
  EXPECT_EQ(buffer.next_node(7, &empty), nullptr);
  EXPECT_TRUE(empty);

  buffer.append_node(MakeNode(11));  // a caught-up client continues at the new node
  EXPECT_EQ(Drain(buffer, 7), (std::vector<std::uint32_t>{1}));
}

TEST_F(AnyBufferTest, LateRegistrationStartsAtTheNewestNode) {
  AnyBuffer buffer("Record", 100);
  for (int i = 0; i < 5; ++i) buffer.append_node(MakeNode(i));
  ASSERT_TRUE(buffer.register_client(1));
  buffer.append_node(MakeNode(5));
  EXPECT_EQ(Drain(buffer, 1), (std::vector<std::uint32_t>{4, 5}));
}

// With capacity 100 a cursor at s stays through the appends up to s + 99 and
// jumps to the newest node with the append of s + 100, also across the wrap of
// the sequence numbers; with capacity 0 every append moves it.
TEST_F(AnyBufferTest, CapacityBoundsTheBacklog) {
  struct Case {
    std::uint32_t capacity;
    std::uint32_t start_seq;
  };
  for (const Case& c : {Case{100, 0}, Case{100, 0xFFFFFFC0u}, Case{100, 0xFFFFFFFFu}, Case{0, 0},
                        Case{0, 0xFFFFFFFFu}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << " start " << c.start_seq);
    AnyBuffer buffer("Record", c.capacity);
    AnyBufferTestAccess::SetNextSeq(buffer, c.start_seq);
    ASSERT_TRUE(buffer.register_client(1));
    buffer.append_node(MakeNode(0));  // the cursor is at s = start_seq
    const std::uint32_t s = c.start_seq;
    // Unread nodes may number `capacity`; the new node itself always counts.
    const std::uint32_t kept = c.capacity == 0 ? 1 : c.capacity;
    bool empty = false;
    for (std::uint32_t k = 1; k < kept; ++k) {
      buffer.append_node(MakeNode(static_cast<int>(k)));
      ASSERT_EQ(buffer.next_node(1, &empty)->seq, s) << "after appending s + " << k;
    }
    EXPECT_EQ(live_, static_cast<int>(kept));  // the cursor's chain
    buffer.append_node(MakeNode(1000));
    auto node = buffer.next_node(1, &empty);
    EXPECT_EQ(node->seq, static_cast<std::uint32_t>(s + kept));
    EXPECT_EQ(ValueOf(node), 1000);
    node.reset();
    EXPECT_EQ(live_, 1);  // the skipped chain is freed
  }
}

// An append that moves a lagging cursor between the read and the return must
// not make the return step past the newest node.
TEST_F(AnyBufferTest, ReturnAfterAJumpKeepsTheNewestNode) {
  AnyBuffer buffer("Record", 2);
  ASSERT_TRUE(buffer.register_client(1));
  buffer.append_node(MakeNode(0));
  bool empty = false;
  auto read = buffer.next_node(1, &empty);
  ASSERT_EQ(read->seq, 0u);
  buffer.append_node(MakeNode(1));
  buffer.append_node(MakeNode(2));  // three unread: the cursor jumps to seq 2
  EXPECT_TRUE(buffer.return_node(1));
  EXPECT_EQ(Drain(buffer, 1), (std::vector<std::uint32_t>{2}));

  // Returning without a read in between advances nothing.
  buffer.append_node(MakeNode(3));
  EXPECT_TRUE(buffer.return_node(1));
  EXPECT_EQ(Drain(buffer, 1), (std::vector<std::uint32_t>{3}));
}

TEST_F(AnyBufferTest, UnknownAndRepeatedClientsAreRefused) {
  orvanta::testing::LogCapture capture;
  AnyBuffer buffer("Record", 100);
  ASSERT_TRUE(buffer.register_client(4000000000u));
  buffer.append_node(MakeNode(1));
  EXPECT_FALSE(buffer.register_client(4000000000u));
  EXPECT_TRUE(capture.Contains("[ANY_BUFFER] Client (4000000000) already registered, ignore."));
  bool empty = false;
  EXPECT_EQ(buffer.next_node(4000000000u, &empty)->seq, 0u);  // the first cursor is kept

  capture.Clear();
  empty = true;
  EXPECT_EQ(buffer.next_node(9, &empty), nullptr);
  EXPECT_FALSE(empty);
  EXPECT_EQ(buffer.next_node(9, nullptr), nullptr);
  EXPECT_FALSE(buffer.return_node(9));
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, kLogError);
    EXPECT_THAT(line.text, ::testing::EndsWith("[ANY_BUFFER] no client for id: 9"));
  }
}

TEST_F(AnyBufferTest, LongChainIsFreedWithoutDeepRecursion) {
  AnyBuffer buffer("Record", 100);
  auto held = MakeNode(-1);
  buffer.append_node(held);
  for (int i = 0; i < 1000000; ++i) buffer.append_node(MakeNode(i));
  EXPECT_EQ(live_, 1000001);
  held.reset();
  EXPECT_EQ(live_, 1);
}

// One producer, one reader: every record is read once and in order, except
// those the capacity skipped, which are never returned out of order.
TEST_F(AnyBufferTest, ConcurrentAppendAndDrainStayOrdered) {
  AnyBuffer buffer("Record", 1000000);
  ASSERT_TRUE(buffer.register_client(1));
  constexpr int kRecords = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kRecords; ++i) buffer.append_node(MakeNode(i));
  });
  std::vector<int> seen;
  while (static_cast<int>(seen.size()) < kRecords) {
    bool empty = false;
    auto node = buffer.next_node(1, &empty);
    if (empty) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_NE(node, nullptr);
    seen.push_back(ValueOf(node));
    buffer.return_node(1);
  }
  producer.join();
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(seen[i], i);
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
