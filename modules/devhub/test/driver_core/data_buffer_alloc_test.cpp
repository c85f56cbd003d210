// The data buffer's per-element path must not reach the heap once warm: a
// UDP driver takes a node for every datagram (thousands a second per lidar),
// and a heap allocation each costs time and fragments memory over hours.
// This executable replaces the global operator new to count the allocations
// made on the threads under test; every case warms up, then asserts that a
// further run of produce / commit / consume cycles allocated nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "devhub/util/data_buffer.h"
#include "util/data_buffer_impl.h"

namespace {

// Only threads that opt in are counted: a logging or runtime thread of its
// own must not make the count depend on what else runs.
thread_local bool t_counted = false;
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t size) {
  if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  if (t_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* memory = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
// The replacements above take their memory from malloc, so free is the
// matching release; GCC cannot tell and would warn where it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace orvanta {
namespace sensor {
namespace {

using Buffer = DataBuffer<RawData>;
using NodePtr = Buffer::NodePtr;

constexpr std::uint32_t kBufferSize = 64;
constexpr std::uint32_t kDatagramBytes = 1206;

/// Counts the allocations of the calling thread while alive.
class CountHere {
 public:
  CountHere() { t_counted = true; }
  ~CountHere() { t_counted = false; }
  CountHere(const CountHere&) = delete;
  CountHere& operator=(const CountHere&) = delete;
};

std::unique_ptr<Buffer> MakeBuffer(std::uint32_t max_consumers) {
  BufferConfig<RawData> config;
  config.buffer_size = kBufferSize;
  config.max_consumers = max_consumers;
  config.drop_policy = DropSlow<RawData>;
  DataConfig<RawData> data;
  data.data_size = kDatagramBytes;
  return std::make_unique<Buffer>(config, data, true);
}

struct OneThreadCase {
  const char* name;
  unsigned int consumers;
  int batch;      ///< nodes taken before they are committed, as the UDP driver gathers them
  bool blocking;  ///< WaitReturnProducerPtr instead of ReturnProducerPtr
};

/// Produces `batch` nodes, commits them, and lets every consumer take them
/// all; `*next_id` checks that ids keep following the commit order.
void Cycle(Buffer& buffer, const OneThreadCase& c, std::vector<NodePtr>& held, std::vector<NodePtr>& taken,
           std::uint64_t* next_id) {
  for (int i = 0; i < c.batch; ++i) {
    NodePtr node;
    bool overflow = true;
    ASSERT_EQ(buffer.GetProducerPtr(&node, &overflow), AD_STATUS_SUCCESS);
    ASSERT_FALSE(overflow);
    ASSERT_EQ(node->id, (*next_id)++);
    node->data->size = kDatagramBytes;
    held.push_back(std::move(node));
  }
  for (const NodePtr& node : held) {
    ASSERT_EQ(c.blocking ? buffer.WaitReturnProducerPtr(node) : buffer.ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  }
  held.clear();
  for (unsigned int id = 0; id < c.consumers; ++id) {
    for (int i = 0; i < c.batch; ++i) {
      buffer.GetConsumerPtr(id, &taken[id]);
      ASSERT_TRUE(taken[id]);
      ASSERT_EQ(taken[id]->id, *next_id - static_cast<std::uint64_t>(c.batch - i));
    }
  }
}

TEST(DataBufferAllocation, WarmProduceCommitConsumeOnOneThreadAllocatesNothing) {
  const OneThreadCase cases[] = {
      {"one node at a time", 1, 1, false},
      {"a gathered batch", 1, 32, false},
      {"two consumers", 2, 16, false},
      {"blocking commit", 2, 16, true},
  };
  for (const OneThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Buffer> buffer = MakeBuffer(c.consumers);
    for (unsigned int i = 0; i < c.consumers; ++i) {
      unsigned int id = 0;
      ASSERT_EQ(buffer->RegisterConsumer(&id), AD_STATUS_SUCCESS);
    }
    std::vector<NodePtr> held;
    held.reserve(static_cast<std::size_t>(c.batch));
    std::vector<NodePtr> taken(c.consumers);
    std::uint64_t next_id = 0;
    for (int round = 0; round < 200; ++round) {
      Cycle(*buffer, c, held, taken, &next_id);
      if (HasFatalFailure()) return;
    }
    const long before = g_allocations.load();
    {
      CountHere count;
      for (int round = 0; round < 2000; ++round) {
        Cycle(*buffer, c, held, taken, &next_id);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
  }
}

// The consumer drops the last reference to each node on its own thread, so
// node memory goes back from a thread other than the one that takes it. The
// producer stays at most kLead nodes ahead (counted, not timed), so the pool
// is never exceeded and every element is recycled. The warm-up starts with
// the producer a full lead ahead, so it reaches the most nodes alive at once
// (the lead plus the one the consumer holds) whatever the scheduling: the
// consumer keeps the first node until the producer has filled the lead again.
TEST(DataBufferAllocation, WarmProducerAndConsumerThreadsAllocateNothing) {
  constexpr std::uint64_t kWarm = 5000;
  constexpr std::uint64_t kMeasured = 50000;
  constexpr std::uint64_t kLead = 16;
  std::unique_ptr<Buffer> buffer = MakeBuffer(1);
  unsigned int consumer_id = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer_id), AD_STATUS_SUCCESS);
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<std::uint64_t> produced{0};
  std::atomic<bool> measure{false};
  std::atomic<long> before{0};
  std::atomic<bool> ids_in_order{true};
  std::atomic<bool> overflowed{false};

  std::thread producer([&] {
    for (std::uint64_t n = 0; n < kWarm + kMeasured; ++n) {
      if (n == kWarm) {
        while (!measure.load()) std::this_thread::yield();
        t_counted = true;
      }
      while (n >= consumed.load() + kLead) std::this_thread::yield();
      NodePtr node;
      bool overflow = false;
      buffer->GetProducerPtr(&node, &overflow);
      if (overflow) overflowed = true;
      node->data->size = kDatagramBytes;
      buffer->ReturnProducerPtr(node);
      produced.store(n + 1);
    }
    t_counted = false;
  });
  std::thread consumer([&] {
    NodePtr node;
    while (produced.load() < kLead) std::this_thread::yield();
    for (std::uint64_t n = 0; n < kWarm + kMeasured; ++n) {
      if (!buffer->WaitConsumerPtr(consumer_id, &node) || !node || node->id != n) ids_in_order = false;
      consumed.store(n + 1);
      // Node 0 stays held until the producer has used the room it made.
      if (n == 0) {
        while (produced.load() < kLead + 1) std::this_thread::yield();
      }
      if (n + 1 == kWarm) {
        // Both threads are warm (the producer waits here): from now on
        // everything either of them allocates counts.
        before = g_allocations.load();
        measure = true;
        t_counted = true;
      }
    }
    node.reset();
    t_counted = false;
  });
  producer.join();
  consumer.join();
  EXPECT_TRUE(ids_in_order.load());
  EXPECT_FALSE(overflowed.load());
  EXPECT_EQ(g_allocations.load() - before.load(), 0);
}

TEST(DataBufferAllocation, NodeReleasedAfterItsBufferIsGoneFreesSafely) {
  std::unique_ptr<Buffer> buffer = MakeBuffer(1);
  unsigned int id = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&id), AD_STATUS_SUCCESS);
  NodePtr produced;
  ASSERT_EQ(buffer->GetProducerPtr(&produced), AD_STATUS_SUCCESS);
  produced->data->size = 7;
  ASSERT_EQ(buffer->ReturnProducerPtr(produced), AD_STATUS_SUCCESS);
  NodePtr taken;
  buffer->GetConsumerPtr(id, &taken);
  ASSERT_EQ(taken, produced);
  produced.reset();
  buffer.reset();
  // The node still holds its element and the memory it lives in; releasing
  // it now returns both to owners the buffer no longer keeps alive.
  EXPECT_EQ(taken->data->size, 7u);
  taken.reset();
}

TEST(DataBufferAllocation, NodeBlocksKeepNoMoreFreeBlocksThanTheirCap) {
  // Freed by Release once every block is back.
  auto* blocks = new buffer_detail::NodeBlocks(100, 3);
  EXPECT_GE(blocks->block_size(), 100u);
  std::vector<void*> taken;
  for (int i = 0; i < 10; ++i) taken.push_back(blocks->Take());
  for (void* block : taken) blocks->Give(block);
  EXPECT_EQ(blocks->FreeCount(), 3u);
  // The kept blocks are handed out again before anything new is made.
  const long before = g_allocations.load();
  {
    CountHere count;
    void* a = blocks->Take();
    void* b = blocks->Take();
    void* c = blocks->Take();
    blocks->Give(a);
    blocks->Give(b);
    blocks->Give(c);
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  // A block still out when the owner lets go frees the rest when it returns.
  void* last = blocks->Take();
  blocks->Release();
  blocks->Give(last);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
