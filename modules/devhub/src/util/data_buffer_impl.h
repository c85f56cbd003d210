// The data buffer's definitions (declarations and the concurrency contract:
// devhub/util/data_buffer.h). Included by the library, which compiles the
// instances it uses once (util/data_buffer.cpp), and by tests that instantiate
// the buffer for an element type of their own, such as the ThreadSanitizer
// stress tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace buffer_detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

/// Locks a mutex whose sections are a few dozen instructions: it first tries
/// for a short while, backing off, because the holder is usually done long
/// before a futex sleep and wake-up would be (a system call each, and much
/// dearer on a virtual machine).
inline void LockBriefly(std::mutex& mutex) {
  int pause = 1;
  for (int spent = 0; spent < 512; spent += pause) {
    if (mutex.try_lock()) return;
    for (int i = 0; i < pause; ++i) CpuRelax();
    if (pause < 64) pause *= 2;
  }
  mutex.lock();
}

class BriefLock {
 public:
  explicit BriefLock(std::mutex& mutex) : mutex_(mutex) { LockBriefly(mutex_); }
  ~BriefLock() { mutex_.unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  std::mutex& mutex_;
};

/// Fixed-size memory blocks for a buffer's nodes, so that a node (allocated
/// together with its reference counts) reuses the memory of one released
/// before instead of costing a heap allocation per element. Blocks come back
/// from whichever thread drops a node's last reference. At most `keep` free
/// blocks are kept; more are freed, so a backlog leaves nothing behind.
///
/// Owned by its buffer and by the blocks handed out: it goes when the buffer
/// has let go (Release) and the last block has come back, so a node released
/// after its buffer is gone still returns its block safely. Allocators hold a
/// plain pointer, so copying them (allocate_shared copies and rebinds its
/// allocator per node) touches no shared count.
class NodeBlocks {
 public:
  NodeBlocks(std::size_t block_size, std::size_t keep)
      : block_size_((block_size + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                    alignof(std::max_align_t)),
        keep_(keep) {}
  NodeBlocks(const NodeBlocks&) = delete;
  NodeBlocks& operator=(const NodeBlocks&) = delete;

  std::size_t block_size() const { return block_size_; }

  void* Take() {
    {
      BriefLock lock(mutex_);
      ++outstanding_;
      if (free_ != nullptr) {
        FreeBlock* const block = free_;
        free_ = block->next;
        --free_count_;
        return block;
      }
    }
    try {
      return ::operator new(block_size_);
    } catch (...) {
      Give(nullptr);
      throw;
    }
  }

  /// Takes a block back (null: only the count of blocks out goes down).
  void Give(void* memory) noexcept {
    bool last = false;
    {
      BriefLock lock(mutex_);
      --outstanding_;
      last = released_ && outstanding_ == 0;
      if (memory != nullptr && !last && free_count_ < keep_) {
        free_ = ::new (memory) FreeBlock{free_};
        ++free_count_;
        return;
      }
    }
    ::operator delete(memory);
    if (last) delete this;
  }

  /// The owner lets go; the blocks go with the last one out.
  void Release() noexcept {
    bool last = false;
    {
      BriefLock lock(mutex_);
      released_ = true;
      last = outstanding_ == 0;
    }
    if (last) delete this;
  }

  /// Free blocks kept.
  std::size_t FreeCount() const {
    BriefLock lock(mutex_);
    return free_count_;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  ~NodeBlocks() {
    while (free_ != nullptr) {
      FreeBlock* const block = free_;
      free_ = block->next;
      ::operator delete(block);
    }
  }
  const std::size_t block_size_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  FreeBlock* free_ = nullptr;
  std::size_t free_count_ = 0;
  std::size_t outstanding_ = 0;  ///< blocks handed out and not yet back
  bool released_ = false;
};

/// Allocator for std::allocate_shared that draws single objects that fit a
/// block from NodeBlocks (anything else from the heap).
template <typename U>
class NodeAllocator {
 public:
  using value_type = U;

  explicit NodeAllocator(NodeBlocks* blocks) noexcept : blocks_(blocks) {}
  template <typename V>
  NodeAllocator(const NodeAllocator<V>& other) noexcept : blocks_(other.blocks_) {}  // NOLINT: rebinding

  U* allocate(std::size_t n) {
    if (FitsBlock(n)) return static_cast<U*>(blocks_->Take());
    return std::allocator<U>().allocate(n);
  }
  void deallocate(U* memory, std::size_t n) noexcept {
    if (FitsBlock(n)) {
      blocks_->Give(memory);
    } else {
      std::allocator<U>().deallocate(memory, n);
    }
  }

  template <typename V>
  bool operator==(const NodeAllocator<V>& other) const noexcept {
    return blocks_ == other.blocks_;
  }
  template <typename V>
  bool operator!=(const NodeAllocator<V>& other) const noexcept {
    return blocks_ != other.blocks_;
  }

 private:
  template <typename V>
  friend class NodeAllocator;

  bool FitsBlock(std::size_t n) const noexcept {
    return n == 1 && sizeof(U) <= blocks_->block_size() && alignof(U) <= alignof(std::max_align_t);
  }

  NodeBlocks* blocks_;
};

}  // namespace buffer_detail

// ---- MemoryPool ----------------------------------------------------------------

template <typename T>
MemoryPool<T>::~MemoryPool() {
  for (std::size_t i = 0; i < free_count_; ++i) {
    ElementTraits<T>::Destroy(free_ring_[(free_head_ + i) % free_ring_size_]);
  }
}

template <typename T>
T* MemoryPool<T>::GetBuffer(bool* overflow) {
  buffer_detail::BriefLock lock(mutex_);
  if (free_count_ == 0) {
    if (overflow != nullptr) *overflow = count_ > capacity_;
    T* element = ElementTraits<T>::Create(data_config_);
    ++count_;
    return element;
  }
  if (overflow != nullptr) *overflow = false;
  T* element = free_ring_[free_head_];
  free_head_ = (free_head_ + 1) % free_ring_size_;
  --free_count_;
  return element;
}

template <typename T>
adStatus_t MemoryPool<T>::ReturnBuffer(T* element) {
  if (element == nullptr) return AD_STATUS_SUCCESS;
  {
    buffer_detail::BriefLock lock(mutex_);
    if (count_ > capacity_) {
      ElementTraits<T>::Destroy(element);
      --count_;
      return AD_STATUS_SUCCESS;
    }
    if (free_count_ == free_ring_size_) {
      // First use; later only when elements not made here were returned.
      const std::size_t size = std::max<std::size_t>({capacity_, 2 * free_ring_size_, 8});
      std::unique_ptr<T*[]> bigger(new T*[size]);
      for (std::size_t i = 0; i < free_count_; ++i) bigger[i] = free_ring_[(free_head_ + i) % free_ring_size_];
      free_ring_ = std::move(bigger);
      free_ring_size_ = size;
      free_head_ = 0;
    }
    free_ring_[(free_head_ + free_count_) % free_ring_size_] = element;
    ++free_count_;
  }
  // Nothing waits for a free element (GetBuffer creates one instead), so
  // no notification here; NotifyAll remains for Stop.
  return AD_STATUS_SUCCESS;
}

template <typename T>
void MemoryPool<T>::NotifyAll() {
  cond_.notify_all();
}

template <typename T>
std::uint32_t MemoryPool<T>::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

template <typename T>
std::size_t MemoryPool<T>::FreeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_count_;
}

// ---- DataBufferNode ------------------------------------------------------------

template <typename T>
DataBufferNode<T>::~DataBufferNode() {
  if (data != nullptr) {
    if (pool) {
      pool->ReturnBuffer(data);
    } else {
      ElementTraits<T>::Destroy(data);
    }
    data = nullptr;
  }
  pool.reset();
  if (!next) return;
  // Releasing `next` may free a chain of thousands of nodes. Instead of one
  // nested destructor per node, the outermost release on this thread runs a
  // loop and every node freed inside it hands its successor back to that loop,
  // so the nodes are freed one after another, oldest first, at constant stack
  // depth.
  static thread_local std::shared_ptr<DataBufferNode<T>>* release_slot = nullptr;
  if (release_slot != nullptr && !*release_slot) {
    *release_slot = std::move(next);
    return;
  }
  std::shared_ptr<DataBufferNode<T>>* const outer_slot = release_slot;
  std::shared_ptr<DataBufferNode<T>> current = std::move(next);
  std::shared_ptr<DataBufferNode<T>> handed_back;
  release_slot = &handed_back;
  while (current) {
    current.reset();
    current = std::move(handed_back);
  }
  release_slot = outer_slot;
}

// ---- drop policies -------------------------------------------------------------

template <typename T>
adStatus_t DropAll(std::vector<std::shared_ptr<DataBufferNode<T>>>* cursors, std::vector<int>* pending,
                   const std::shared_ptr<DataBufferNode<T>>& /*tail*/) {
  if (cursors == nullptr || pending == nullptr) return AD_STATUS_NULL_POINTER;
  for (auto& cursor : *cursors) cursor.reset();
  std::fill(pending->begin(), pending->end(), 0);
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DropSlow(std::vector<std::shared_ptr<DataBufferNode<T>>>* cursors, std::vector<int>* pending,
                    const std::shared_ptr<DataBufferNode<T>>& tail) {
  if (cursors == nullptr || pending == nullptr) return AD_STATUS_NULL_POINTER;
  if (cursors->empty() || !tail) return AD_STATUS_SUCCESS;
  std::size_t slowest = cursors->size();
  std::uint64_t slowest_id = 0;
  for (std::size_t i = 0; i < cursors->size(); ++i) {
    const auto& cursor = (*cursors)[i];
    if (cursor && (slowest == cursors->size() || cursor->id < slowest_id)) {
      slowest = i;
      slowest_id = cursor->id;
    }
  }
  if (slowest == cursors->size() || tail->id - slowest_id <= kDropSlowMaxLag) return AD_STATUS_SUCCESS;
  (*cursors)[slowest].reset();
  if (slowest < pending->size()) (*pending)[slowest] = 0;
  return AD_STATUS_SUCCESS;
}

// ---- DataBuffer ----------------------------------------------------------------

template <typename T>
DataBuffer<T>::DataBuffer(const BufferConfig<T>& buffer_config, const DataConfig<T>& data_config, bool use_pool)
    : data_config_(data_config),
      max_consumers_(buffer_config.max_consumers),
      buffer_size_(buffer_config.buffer_size),
      pool_(use_pool ? std::make_shared<MemoryPool<T>>(buffer_config.buffer_size, data_config) : nullptr),
      drop_policy_(buffer_config.drop_policy),
      use_pool_(use_pool) {
  consumers_.reset(new Consumer[max_consumers_]);
  // The blocking commit keeps at most `buffer_size` nodes per consumer and the
  // drop policy about as many, so a ring of twice that rarely has to grow.
  std::uint64_t size = 16;
  while (size < 2ull * buffer_size_ + 8 && size < 4096) size *= 2;
  slots_.reset(new Slot[size]);
  mask_ = size - 1;
  // A node's block holds the node and its reference counts (and the
  // allocator the counts keep); the slack covers the library's bookkeeping.
  // Free blocks are kept for a full ring plus what producer and consumers
  // hold in hand.
  node_blocks_ = new buffer_detail::NodeBlocks(sizeof(Node) + 6 * sizeof(void*), size + 64);
}

template <typename T>
DataBuffer<T>::~DataBuffer() {
  Stop();
  // The nodes still in the ring go oldest first, as their elements would
  // have gone had the consumers taken them.
  const std::uint64_t size = mask_ + 1;
  for (std::uint64_t i = 1; i <= size; ++i) SlotOf(commit_seq_ + i).node.reset();
  node_blocks_->Release();
}

template <typename T>
void DataBuffer<T>::Stop() {
  if (pool_) pool_->NotifyAll();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

template <typename T>
adStatus_t DataBuffer<T>::GetProducerPtr(NodePtr* node, bool* overflow) {
  if (!pool_) return AD_STATUS_INTERNAL_ERROR;
  if (node == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  bool overflowed = false;
  adStatus_t policy_status = AD_STATUS_SUCCESS;
  // The node, its id and its element are made without the buffer lock (the
  // pool has its own lock); the buffer lock is taken only to run the drop
  // policy on overflow.
  NodePtr fresh = MakeNode(&overflowed);
  if (overflowed && drop_policy_) {
    std::lock_guard<std::mutex> lock(mutex_);
    EnterExclusive();
    policy_status = RunDropPolicyLocked();
    LeaveExclusive();
  }
  *node = std::move(fresh);
  if (overflow != nullptr) *overflow = overflowed;
  if (!overflowed) return AD_STATUS_SUCCESS;
  // Under a sustained overload every request overflows: one line a second
  // with the number of overflows since the last one.
  ORV_ERROR_EVERY_SEC("DATA_BUFFER", 1) << "buffer overflow! ";
  if (!drop_policy_) {
    buffer_log::NoDropPolicy();
  }
  if (policy_status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(policy_status);
  return policy_status;
}

template <typename T>
adStatus_t DataBuffer<T>::CreateNewNode(NodePtr* node, bool* overflow) {
  if (node == nullptr) return AD_STATUS_NULL_POINTER;
  if (!pool_) return AD_STATUS_INTERNAL_ERROR;
  *node = MakeNode(overflow);
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DataBuffer<T>::ReturnProducerPtr(const NodePtr& node) {
  const adStatus_t status = CheckCommittable(node);
  if (status != AD_STATUS_SUCCESS) return status;
  bool wake = false;
  {
    buffer_detail::BriefLock lock(mutex_);
    if (!CommitLocked(node)) return AD_STATUS_INVALID_ARGUMENTS;
    wake = sleeping_consumers_ > 0;
  }
  if (wake) not_empty_.notify_all();
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DataBuffer<T>::WaitReturnProducerPtr(const NodePtr& node) {
  const adStatus_t status = CheckCommittable(node);
  if (status != AD_STATUS_SUCCESS) return status;
  // Consumers that keep up make room within microseconds: watch for it
  // before sleeping.
  for (int round = 0; !stopped_.load(std::memory_order_relaxed) && !HasRoom(); ++round) {
    if (!Backoff(round)) break;
  }
  bool wake = false;
  {
    buffer_detail::LockBriefly(mutex_);
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    if (!stopped_.load() && !HasRoom()) {
      // Consumers read this flag after moving their cursor and then wake
      // the producer under the lock (both sides sequentially consistent, so
      // one of them sees the other's write).
      producer_waiting_.store(true);
      while (!stopped_.load() && LargestPending() >= buffer_size_) not_full_.wait(lock);
      producer_waiting_.store(false, std::memory_order_relaxed);
    }
    if (stopped_.load()) return AD_STATUS_INTERNAL_ERROR;
    if (!CommitLocked(node)) return AD_STATUS_INVALID_ARGUMENTS;
    wake = sleeping_consumers_ > 0;
  }
  if (wake) not_empty_.notify_all();
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DataBuffer<T>::RegisterConsumer(unsigned int* id) {
  if (id == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned int count = consumer_count_.load(std::memory_order_relaxed);
  if (count >= max_consumers_) return AD_STATUS_INTERNAL_ERROR;
  StartAtNewestLocked(count);
  consumer_count_.store(count + 1, std::memory_order_release);
  cursor_generation_.fetch_add(1);
  *id = count;
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DataBuffer<T>::DisableConsumer(unsigned int id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= consumer_count_.load(std::memory_order_relaxed)) return AD_STATUS_INTERNAL_ERROR;
    Consumer& consumer = consumers_[id];
    if (!consumer.enabled.load(std::memory_order_relaxed)) return AD_STATUS_SUCCESS;
    EnterExclusive();
    CutLocked(id);
    consumer.next.store(kNoCursor);
    consumer.enabled.store(false, std::memory_order_relaxed);
    LeaveExclusive();
  }
  not_empty_.notify_all();
  WakeProducerIfWaiting();  // its backlog no longer holds the blocking producer back
  return AD_STATUS_SUCCESS;
}

template <typename T>
void DataBuffer<T>::EnableConsumer(unsigned int id) {
  Enable(id, /*at_newest=*/true);
}

template <typename T>
void DataBuffer<T>::EnableConsumerFromNextCommit(unsigned int id) {
  Enable(id, /*at_newest=*/false);
}

template <typename T>
void DataBuffer<T>::Enable(unsigned int id, bool at_newest) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= consumer_count_.load(std::memory_order_relaxed) || consumers_[id].enabled.load(std::memory_order_relaxed)) {
    return;
  }
  consumers_[id].woken.store(false);  // a wake meant for an earlier run of the consumer
  if (at_newest) {
    StartAtNewestLocked(id);
  } else {
    StartAtNextCommitLocked(id);
  }
  cursor_generation_.fetch_add(1);
}

template <typename T>
void DataBuffer<T>::WakeConsumer(unsigned int id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= consumer_count_.load(std::memory_order_relaxed)) return;
    consumers_[id].woken.store(true);
  }
  not_empty_.notify_all();
}

template <typename T>
bool DataBuffer<T>::WaitConsumerPtr(unsigned int id, NodePtr* node) {
  if (node == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return false;
  }
  if (id >= consumer_count_.load(std::memory_order_acquire)) {
    buffer_log::UnknownConsumer(id);
    return false;
  }
  Consumer& consumer = consumers_[id];
  while (true) {
    if (stopped_.load()) return false;
    NodePtr fresh;
    if (TryTake(id, &fresh)) {
      NodePtr previous = std::move(*node);  // released after the take
      *node = std::move(fresh);
      // A wait that hands out a node also ends a pending wake.
      if (consumer.woken.load(std::memory_order_relaxed)) consumer.woken.store(false);
      WakeProducerIfWaiting();
      return true;
    }
    if (consumer.woken.exchange(false)) return true;  // woken by WakeConsumer
    if (!WaitForNode(id)) return false;
  }
}

template <typename T>
bool DataBuffer<T>::WaitUntilNotEmpty(unsigned int id) {
  return WaitUntilNotEmptyImpl(id, true);
}

template <typename T>
bool DataBuffer<T>::SleepUntilNotEmpty(unsigned int id) {
  return WaitUntilNotEmptyImpl(id, false);
}

template <typename T>
bool DataBuffer<T>::WaitUntilNotEmptyImpl(unsigned int id, bool spin) {
  if (id >= consumer_count_.load(std::memory_order_acquire)) {
    buffer_log::UnknownConsumer(id);
    return false;
  }
  // Fast path: the consumer has a backlog. A cut racing with it only makes
  // the following GetConsumerPtr come back empty, as it could anyway.
  if (HasNode(id)) return !stopped_.load();
  if (!WaitForNode(id, spin)) return false;
  consumers_[id].woken.store(false);
  return !stopped_.load();
}

template <typename T>
void DataBuffer<T>::GetConsumerPtr(unsigned int id, NodePtr* node) {
  if (node == nullptr) return;
  NodePtr previous = std::move(*node);  // released after the take
  if (id >= consumer_count_.load(std::memory_order_acquire)) return;
  if (TryTake(id, node)) WakeProducerIfWaiting();
}

template <typename T>
void DataBuffer<T>::GetLatestConsumerPtr(unsigned int id, NodePtr* node) {
  if (node == nullptr) return;
  NodePtr previous = std::move(*node);  // released after the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= consumer_count_.load(std::memory_order_relaxed)) return;
    EnterExclusive();
    const std::uint64_t next = consumers_[id].next.load(std::memory_order_relaxed);
    if (next != kNoCursor && next <= commit_seq_) {
      *node = SlotOf(commit_seq_).node;
      CutLocked(id);
    }
    LeaveExclusive();
  }
  WakeProducerIfWaiting();
}

template <typename T>
unsigned int DataBuffer<T>::ConsumerCount() const {
  return consumer_count_.load();
}

template <typename T>
int DataBuffer<T>::Pending(unsigned int id) const {
  return id < consumer_count_.load() ? PendingOf(id) : 0;
}

template <typename T>
typename DataBuffer<T>::NodePtr DataBuffer<T>::MakeNode(bool* overflow) {
  auto fresh = std::allocate_shared<Node>(buffer_detail::NodeAllocator<Node>(node_blocks_));
  fresh->id = next_id_.fetch_add(1, std::memory_order_relaxed);
  fresh->pool = pool_;
  fresh->data = pool_->GetBuffer(overflow);
  return fresh;
}

template <typename T>
adStatus_t DataBuffer<T>::CheckCommittable(const NodePtr& node) {
  if (!node) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  return AD_STATUS_SUCCESS;
}

template <typename T>
bool DataBuffer<T>::CommitLocked(const NodePtr& node) {
  if (node->commit_seq != 0) {
    buffer_log::CommittedTwice(node->id);
    return false;
  }
  const std::uint64_t seq = commit_seq_ + 1;
  if (SlotOf(seq).occupied.load(std::memory_order_acquire)) {
    // A consumer more than a ring behind (or a release still on its way):
    // wait until no take is in flight, then grow if the slot is still taken.
    EnterExclusive();
    if (SlotOf(seq).occupied.load(std::memory_order_acquire)) GrowLocked();
    LeaveExclusive();
  }
  std::uint32_t passes = 1;  // the hold of the newest node
  const unsigned int count = consumer_count_.load(std::memory_order_relaxed);
  for (unsigned int i = 0; i < count; ++i) {
    if (consumers_[i].enabled.load(std::memory_order_relaxed)) ++passes;
  }
  node->commit_seq = seq;
  commit_seq_ = seq;
  Slot& slot = SlotOf(seq);
  slot.node = node;
  slot.seq = seq;
  slot.refs.store(passes, std::memory_order_relaxed);
  slot.occupied.store(true, std::memory_order_relaxed);
  newest_.store(seq, std::memory_order_release);  // publishes the slot
  if (seq > 1) ReleasePass(seq - 1);               // no longer the newest node
  return true;
}

template <typename T>
void DataBuffer<T>::StartAtNextCommitLocked(unsigned int id) {
  Consumer& consumer = consumers_[id];
  // An empty cursor owes no pass to any slot: commits are made under the
  // mutex held here, so the next one is exactly this sequence.
  consumer.next.store(commit_seq_ + 1);
  consumer.enabled.store(true, std::memory_order_relaxed);
}

template <typename T>
void DataBuffer<T>::StartAtNewestLocked(unsigned int id) {
  Consumer& consumer = consumers_[id];
  const std::uint64_t newest = commit_seq_;
  // The newest node's own hold keeps its slot alive while the pass is added.
  if (newest > 0) SlotOf(newest).refs.fetch_add(1, std::memory_order_relaxed);
  consumer.next.store(newest > 0 ? newest : 1);
  consumer.enabled.store(true, std::memory_order_relaxed);
}

template <typename T>
bool DataBuffer<T>::TryTake(unsigned int id, NodePtr* node) {
  Consumer& consumer = consumers_[id];
  while (true) {
    consumer.in_take.store(true);
    if (!exclusive_.load()) break;
    consumer.in_take.store(false, std::memory_order_release);
    // The exclusive section holds the lock until it ends.
    std::lock_guard<std::mutex> lock(mutex_);
  }
  // Only this consumer and exclusive sections move the cursor.
  const std::uint64_t next = consumer.next.load(std::memory_order_relaxed);
  bool taken = false;
  if (next != kNoCursor && next <= newest_.load(std::memory_order_acquire)) {
    Slot& slot = SlotOf(next);
    if (slot.refs.load(std::memory_order_acquire) == 1) {
      // This pass is the last one owed (passes are added only to the newest
      // node, which also holds one of its own): the node moves out of the
      // ring without touching its reference count.
      *node = std::move(slot.node);
      slot.refs.store(0, std::memory_order_relaxed);
      slot.occupied.store(false, std::memory_order_release);
    } else {
      // The consumer's pass keeps the slot until ReleasePass.
      *node = slot.node;
      ReleasePass(next);
    }
    consumer.next.store(next + 1);  // read by a producer about to sleep (WakeProducerIfWaiting)
    taken = true;
  }
  consumer.in_take.store(false, std::memory_order_release);
  return taken;
}

template <typename T>
bool DataBuffer<T>::HasNode(unsigned int id) const {
  return consumers_[id].next.load(std::memory_order_acquire) <= newest_.load(std::memory_order_acquire);
}

template <typename T>
bool DataBuffer<T>::WaitForNode(unsigned int id, bool spin) {
  const Consumer& consumer = consumers_[id];
  // A consumer that keeps up with a fast producer picks up the next commit
  // without a sleep and a wake-up call.
  for (int round = 0;; ++round) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (HasNode(id) || consumer.woken.load(std::memory_order_relaxed)) return !stopped_.load();
    if (!spin || !Backoff(round)) break;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ++sleeping_consumers_;
  while (!stopped_.load() && !HasNode(id) && !consumer.woken.load()) not_empty_.wait(lock);
  --sleeping_consumers_;
  return !stopped_.load();
}

template <typename T>
void DataBuffer<T>::WakeProducerIfWaiting() {
  if (!producer_waiting_.load()) return;
  { std::lock_guard<std::mutex> lock(mutex_); }  // the producer is either before its check or waiting
  not_full_.notify_one();
}

template <typename T>
int DataBuffer<T>::PendingOf(unsigned int id) const {
  const std::uint64_t next = consumers_[id].next.load();
  const std::uint64_t newest = newest_.load();
  if (next == kNoCursor || next > newest) return 0;
  return static_cast<int>(newest + 1 - next);
}

template <typename T>
unsigned int DataBuffer<T>::LargestPending() const {
  unsigned int largest = 0;
  const unsigned int count = consumer_count_.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < count; ++i) largest = std::max(largest, static_cast<unsigned int>(PendingOf(i)));
  return largest;
}

template <typename T>
bool DataBuffer<T>::HasRoom() {
  const std::uint64_t newest = newest_.load(std::memory_order_relaxed);
  const std::uint32_t generation = cursor_generation_.load();
  if (generation == generation_cached_ && newest + 1 - slowest_cached_ < buffer_size_) return true;
  // Cursors only move forward except when a consumer is (re)started, which
  // raises the generation; until then the cached slowest cursor is a bound.
  generation_cached_ = generation;
  std::uint64_t slowest = newest + 1;
  const unsigned int count = consumer_count_.load(std::memory_order_acquire);
  for (unsigned int i = 0; i < count; ++i) slowest = std::min(slowest, consumers_[i].next.load());
  slowest_cached_ = slowest;
  return newest + 1 - slowest < buffer_size_;
}

template <typename T>
bool DataBuffer<T>::Backoff(int round) {
  if (round < kWaitSpins) {
    buffer_detail::CpuRelax();
    return true;
  }
  if (round < kWaitSpins + kWaitYields) {
    std::this_thread::yield();
    return true;
  }
  return false;
}

template <typename T>
void DataBuffer<T>::ReleasePass(std::uint64_t seq) {
  Slot& slot = SlotOf(seq);
  if (slot.refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  slot.node.reset();
  slot.occupied.store(false, std::memory_order_release);
}

template <typename T>
void DataBuffer<T>::CutLocked(unsigned int id) {
  Consumer& consumer = consumers_[id];
  const std::uint64_t next = consumer.next.load(std::memory_order_relaxed);
  if (next == kNoCursor) return;
  for (std::uint64_t seq = next; seq <= commit_seq_; ++seq) ReleasePass(seq);  // oldest first
  consumer.next.store(commit_seq_ + 1);
}

template <typename T>
void DataBuffer<T>::EnterExclusive() {
  exclusive_.store(true);
  const unsigned int count = consumer_count_.load(std::memory_order_relaxed);
  for (unsigned int i = 0; i < count; ++i) {
    int spins = 0;
    while (consumers_[i].in_take.load()) {
      if (++spins < 1024) {
        buffer_detail::CpuRelax();
      } else {
        std::this_thread::yield();  // a take preempted half way
      }
    }
  }
}

template <typename T>
void DataBuffer<T>::LeaveExclusive() {
  exclusive_.store(false, std::memory_order_release);
}

template <typename T>
adStatus_t DataBuffer<T>::RunDropPolicyLocked() {
  const unsigned int count = consumer_count_.load(std::memory_order_relaxed);
  const std::uint64_t newest = commit_seq_;
  std::vector<std::uint64_t> before(count, kNoCursor);
  std::uint64_t oldest = kNoCursor;
  for (unsigned int i = 0; i < count; ++i) {
    const std::uint64_t next = consumers_[i].next.load(std::memory_order_relaxed);
    if (next != kNoCursor && next <= newest) {
      before[i] = next;
      oldest = std::min(oldest, next);
    }
  }
  std::vector<NodePtr> cursors(count);
  std::vector<int> pending(count, 0);
  // The policy sees the nodes at the cursors referred to as a linked chain
  // would refer to them: by the cursors, by the newest-node reference and by
  // consumers still behind. The ring's own reference to the oldest cursor
  // node (nobody behind it) is lent to the cursors vector for the call, so
  // that a policy can tell whether a cut frees the node.
  std::weak_ptr<Node> lent;
  for (unsigned int i = 0; i < count; ++i) {
    if (before[i] == kNoCursor) continue;
    pending[i] = static_cast<int>(newest + 1 - before[i]);
    Slot& slot = SlotOf(before[i]);
    if (before[i] == oldest && oldest != newest && slot.node) {
      lent = slot.node;
      cursors[i] = std::move(slot.node);
    } else {
      cursors[i] = slot.node ? slot.node : lent.lock();
    }
  }
  const adStatus_t status = drop_policy_(&cursors, &pending, SlotOf(newest).node);
  if (oldest != kNoCursor && !SlotOf(oldest).node) SlotOf(oldest).node = lent.lock();
  for (unsigned int i = 0; i < count; ++i) {
    if (before[i] == kNoCursor) continue;
    if (!cursors[i]) {
      shed_.fetch_add(newest + 1 - before[i], std::memory_order_relaxed);
      CutLocked(i);
    } else if (cursors[i]->commit_seq > before[i] && cursors[i]->commit_seq <= newest) {
      // A policy that moved a cursor ahead: the passes in between are given up.
      shed_.fetch_add(cursors[i]->commit_seq - before[i], std::memory_order_relaxed);
      for (std::uint64_t seq = before[i]; seq < cursors[i]->commit_seq; ++seq) ReleasePass(seq);
      consumers_[i].next.store(cursors[i]->commit_seq);
    }
  }
  return status;
}

template <typename T>
void DataBuffer<T>::GrowLocked() {
  const std::uint64_t size = (mask_ + 1) * 2;
  std::unique_ptr<Slot[]> bigger(new Slot[size]);
  for (std::uint64_t i = 0; i <= mask_; ++i) {
    Slot& from = slots_[i];
    if (!from.occupied.load(std::memory_order_relaxed)) continue;
    Slot& to = bigger[from.seq & (size - 1)];
    to.node = std::move(from.node);
    to.seq = from.seq;
    to.refs.store(from.refs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    to.occupied.store(true, std::memory_order_relaxed);
  }
  slots_ = std::move(bigger);
  mask_ = size - 1;
}

}  // namespace sensor
}  // namespace orvanta
