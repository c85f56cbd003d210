// The bounded queue between one producer and a few consumers that every packet
// and CAN frame of a sensor passes through, with its element pool and the two
// drop policies.
//
// Concurrency contract of DataBuffer<T>
// -------------------------------------
// Who calls what, from which thread:
//   * Producer (exactly one thread: a driver's receive thread, or the replay
//     file reader): GetProducerPtr / CreateNewNode, then ReturnProducerPtr
//     (never blocks) or WaitReturnProducerPtr (blocks while the slowest enabled
//     consumer has `buffer_size` nodes pending). A producer commits only nodes
//     it got from this buffer, each once.
//   * Consumers (one thread per consumer id, at most `max_consumers`):
//     WaitConsumerPtr, WaitUntilNotEmpty, GetConsumerPtr, GetLatestConsumerPtr,
//     each only with its own id. Every consumer sees the nodes committed after
//     it registered (plus the newest node at registration), in commit order,
//     unless a drop policy cuts its backlog; then it resumes at the next commit.
//   * Owner (facade, dumper, test): constructor, RegisterConsumer,
//     EnableConsumer, DisableConsumer, WakeConsumer, Stop, destructor. Every thread that uses
//     the buffer has ended before the destructor runs.
// What the locks guard:
//   * `mutex_` guards the cursors, enabled flags, pending counts, the newest
//     node, the consumers' last taken nodes, the commit sequence and the
//     `next` links of all committed nodes. Consumers read only `data` and
//     `id` of the nodes they hold; `next` belongs to the buffer. `stopped_`
//     is an atomic that is nevertheless written under `mutex_`, so a waiter
//     that has just seen it false cannot sleep past Stop. Ids come from an
//     atomic counter, so GetProducerPtr takes the buffer lock only to run the
//     drop policy.
//   * The pool's own mutex guards its free list and counters. Lock order:
//     buffer mutex, then pool mutex (node releases under the buffer mutex
//     return elements to the pool); no path holds the pool mutex while taking
//     the buffer mutex. Getting an element and dropping a node outside any
//     buffer call take only the pool mutex.
// When a waiter wakes:
//   * `not_empty_` (consumers): notified (all) by every commit, by
//     DisableConsumer, by WakeConsumer and by Stop. A consumer returns when
//     its cursor holds a node, when its owner woke it (WakeConsumer: the wait
//     returns true with no node to take, once) or the buffer is stopped;
//     after Stop every wait returns false at once, even with nodes pending.
//   * `not_full_` (the blocking producer): notified (one) by every take, by
//     DisableConsumer and GetLatestConsumerPtr (both drop a backlog), and
//     (all) by Stop. The producer returns once the largest pending count is
//     below `buffer_size`, or with -4 once stopped.
//   * Notifications are sent after the mutex is released; waiters always
//     re-check their condition under the mutex. Before a consumer takes the
//     lock to wait it watches its atomic per-consumer "has a node" flag
//     (written under the mutex after every cursor change, only when it
//     changes) for a few hundred pause instructions (a few microseconds), so
//     a consumer that keeps up with a fast producer rarely sleeps or needs a
//     wake-up call.
//   * WaitUntilNotEmpty returns true without the lock once that flag is set;
//     a cut racing with it only makes the following GetConsumerPtr come back
//     empty, as it could anyway.
//   * The hot paths (commit, take, wait) try the buffer lock for a few
//     microseconds, backing off, before they block on it: the critical
//     sections are short, and a futex sleep and wake-up per contended lock
//     would cost more than the section itself.
// Memory: nodes are handed out, never copied. A node that every cursor has
// passed is unlinked from its successor, so a node a consumer still holds
// (or a consumer that was cut or disabled) never keeps the backlog behind it
// alive; elements return to the pool as soon as no cursor and no holder
// refers to them, oldest first.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "devhub/data_type.h"
#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// Settings of the elements a pool creates. `data_size` is the byte capacity
/// of each element's data area (0: no data area).
template <typename T>
struct DataConfig {};

template <>
struct DataConfig<RawData> {
  std::uint32_t data_size = 0;
};

template <>
struct DataConfig<TopicRawData> {
  std::uint32_t data_size = 0;
};

/// How elements are created and freed. Byte areas are allocated with new[] and
/// freed with delete[]; code that makes elements for nodes without a pool (the
/// replay file handlers, the CAN converter) allocates them the same way.
template <typename T>
struct ElementTraits {
  static T* Create(const DataConfig<T>& /*config*/) { return new T(); }
  static void Destroy(T* element) noexcept { delete element; }
};

template <>
struct ElementTraits<RawData> {
  static RawData* Create(const DataConfig<RawData>& config) {
    auto* element = new RawData();
    if (config.data_size > 0) element->data = new std::uint8_t[config.data_size];
    return element;
  }
  static void Destroy(RawData* element) noexcept {
    if (element == nullptr) return;
    delete[] element->data;
    delete element;
  }
};

template <>
struct ElementTraits<TopicRawData> {
  static TopicRawData* Create(const DataConfig<TopicRawData>& config) {
    auto* element = new TopicRawData();
    if (config.data_size > 0) element->raw_data.data = new std::uint8_t[config.data_size];
    return element;
  }
  static void Destroy(TopicRawData* element) noexcept {
    if (element == nullptr) return;
    delete[] element->raw_data.data;
    delete element;
  }
};

template <typename T>
class MemoryPool;

namespace buffer_log {
// Rate-limited error lines of the buffer (compiled in devhub).
void UnknownConsumer(unsigned int id);
void CommittedTwice(std::uint64_t id);
void NoDropPolicy();
}  // namespace buffer_log

/// One committed (or to-be-committed) element. Held only through
/// std::shared_ptr. When the last reference goes, the element returns to its
/// pool (or is freed when the node has no pool), then the pool reference and
/// then the successor are released.
template <typename T>
struct DataBufferNode {
  std::shared_ptr<MemoryPool<T>> pool;  ///< empty for nodes made outside a buffer
  T* data = nullptr;                    ///< the element, owned by the node
  std::uint64_t id = 0;                 ///< sequence id
  std::shared_ptr<DataBufferNode<T>> next;  ///< successor; owned by the buffer's lock
  /// Position in the buffer's commit order (1, 2, ...; 0 = not committed). Set
  /// by the buffer; independent of `id`, which replay sources choose.
  std::uint64_t commit_seq = 0;

  DataBufferNode() = default;
  DataBufferNode(const DataBufferNode&) = delete;
  DataBufferNode& operator=(const DataBufferNode&) = delete;
  ~DataBufferNode();
};

/// Recycles elements first in, first out. Creates elements on demand, one per
/// request; lets the number of live elements grow past `capacity` while
/// consumers hold them and shrinks back as they return.
template <typename T>
class MemoryPool {
 public:
  MemoryPool(std::uint32_t capacity, const DataConfig<T>& data_config)
      : capacity_(capacity), data_config_(data_config) {}
  ~MemoryPool() {
    for (T* element : free_list_) ElementTraits<T>::Destroy(element);
  }
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  /// An element: the oldest free one, or a new one. `*overflow` (may be null)
  /// is true when more than `capacity` elements were already alive.
  T* GetBuffer(bool* overflow) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_list_.empty()) {
      if (overflow != nullptr) *overflow = count_ > capacity_;
      T* element = ElementTraits<T>::Create(data_config_);
      ++count_;
      return element;
    }
    if (overflow != nullptr) *overflow = false;
    T* element = free_list_.front();
    free_list_.pop_front();
    return element;
  }

  /// Takes an element back: frees it while more than `capacity` are alive,
  /// otherwise keeps it. Always 0.
  adStatus_t ReturnBuffer(T* element) {
    if (element == nullptr) return AD_STATUS_SUCCESS;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ > capacity_) {
        ElementTraits<T>::Destroy(element);
        --count_;
        return AD_STATUS_SUCCESS;
      }
      free_list_.push_back(element);
    }
    cond_.notify_all();
    return AD_STATUS_SUCCESS;
  }

  /// Wakes every waiter of the pool's condition variable (buffer Stop).
  void NotifyAll() { cond_.notify_all(); }

  std::uint32_t Capacity() const { return capacity_; }
  /// Elements created and not freed, in use or free.
  std::uint32_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  /// Elements on the free list.
  std::size_t FreeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_list_.size();
  }
  const DataConfig<T>& data_config() const { return data_config_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  const std::uint32_t capacity_;
  std::uint32_t count_ = 0;
  const DataConfig<T> data_config_;
  std::deque<T*> free_list_;
};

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

/// Signature of a drop policy: run on overflow with the buffer's cursors,
/// pending counts and newest node.
template <typename T>
using DropPolicy = std::function<adStatus_t(std::vector<std::shared_ptr<DataBufferNode<T>>>*,
                                            std::vector<int>*, const std::shared_ptr<DataBufferNode<T>>&)>;

/// Settings of a buffer.
template <typename T>
struct BufferConfig {
  std::uint32_t buffer_size = 0;    ///< pool capacity; backlog bound of the blocking commit
  std::uint32_t max_consumers = 0;  ///< how many consumers RegisterConsumer accepts
  DropPolicy<T> drop_policy;        ///< run on overflow
};

/// Drop policy: empties every cursor; each consumer continues with the next
/// node committed. Returns 0.
template <typename T>
adStatus_t DropAll(std::vector<std::shared_ptr<DataBufferNode<T>>>* cursors, std::vector<int>* pending,
                   const std::shared_ptr<DataBufferNode<T>>& /*tail*/) {
  if (cursors == nullptr || pending == nullptr) return AD_STATUS_NULL_POINTER;
  for (auto& cursor : *cursors) cursor.reset();
  std::fill(pending->begin(), pending->end(), 0);
  return AD_STATUS_SUCCESS;
}

/// Largest lag, in ids between the newest node and a consumer's next node,
/// that DropSlow leaves alone.
constexpr std::uint64_t kDropSlowMaxLag = 10;

/// Drop policy: cuts the backlog of the slowest consumer (smallest id at its
/// cursor; on a tie the lowest consumer id) when it lags the newest node by
/// more than kDropSlowMaxLag ids. One consumer per call. Returns 0.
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

/// The bounded single-producer, multi-consumer queue (contract at the top of
/// this file).
template <typename T>
class DataBuffer {
 public:
  using Node = DataBufferNode<T>;
  using NodePtr = std::shared_ptr<Node>;

  DataBuffer(const BufferConfig<T>& buffer_config, const DataConfig<T>& data_config, bool use_pool)
      : data_config_(data_config),
        max_consumers_(buffer_config.max_consumers),
        buffer_size_(buffer_config.buffer_size),
        pool_(use_pool ? std::make_shared<MemoryPool<T>>(buffer_config.buffer_size, data_config) : nullptr),
        drop_policy_(buffer_config.drop_policy),
        use_pool_(use_pool) {
    has_node_.reset(new std::atomic<bool>[max_consumers_]);
    for (std::uint32_t i = 0; i < max_consumers_; ++i) has_node_[i].store(false);
  }

  ~DataBuffer() { Stop(); }

  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  /// Wakes every waiter; from now on the waits return false at once and the
  /// blocking commit returns -4. Commits, takes and consumer changes go on.
  void Stop() {
    if (pool_) pool_->NotifyAll();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_.store(true);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool IsStopped() const { return stopped_.load(); }

  // ---- producer ------------------------------------------------------------

  /// A fresh node with an element from the pool. -4 without a pool (`*node`
  /// untouched). On overflow (more than `buffer_size` elements alive) logs
  /// "buffer overflow! " and runs the drop policy; the node is handed out in
  /// every case. `overflow` may be null.
  adStatus_t GetProducerPtr(NodePtr* node, bool* overflow = nullptr) {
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
      policy_status = drop_policy_(&cursors_, &pending_, tail_);
      UnlinkPassedLocked();
      PublishLocked();
    }
    *node = std::move(fresh);
    if (overflow != nullptr) *overflow = overflowed;
    if (!overflowed) return AD_STATUS_SUCCESS;
    ORV_ERROR("DATA_BUFFER") << "buffer overflow! ";
    if (!drop_policy_) {
      buffer_log::NoDropPolicy();
    }
    if (policy_status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(policy_status);
    return policy_status;
  }

  /// The node-building step of GetProducerPtr: id = next id, element from the
  /// pool. 0, or -4 without a pool.
  adStatus_t CreateNewNode(NodePtr* node, bool* overflow) {
    if (node == nullptr) return AD_STATUS_NULL_POINTER;
    if (!pool_) return AD_STATUS_INTERNAL_ERROR;
    *node = MakeNode(overflow);
    return AD_STATUS_SUCCESS;
  }

  /// Commits `node` as the newest node; never blocks. 0; -16 for an empty
  /// node, -1 for a node that was already committed (nothing changes).
  adStatus_t ReturnProducerPtr(const NodePtr& node) {
    const adStatus_t status = CheckCommittable(node);
    if (status != AD_STATUS_SUCCESS) return status;
    NodePtr old_tail;  // released after the lock
    {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      LockSpinning(&lock);
      if (!CommitLocked(node, &old_tail)) return AD_STATUS_INVALID_ARGUMENTS;
    }
    not_empty_.notify_all();
    return AD_STATUS_SUCCESS;
  }

  /// Commits `node` once the slowest enabled consumer has fewer than
  /// `buffer_size` nodes pending. -4 once stopped (nothing committed); -16
  /// and -1 as ReturnProducerPtr.
  adStatus_t WaitReturnProducerPtr(const NodePtr& node) {
    const adStatus_t status = CheckCommittable(node);
    if (status != AD_STATUS_SUCCESS) return status;
    NodePtr old_tail;  // released after the lock
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopped_.load() && LargestPendingLocked() >= buffer_size_) not_full_.wait(lock);
      if (stopped_.load()) return AD_STATUS_INTERNAL_ERROR;
      if (!CommitLocked(node, &old_tail)) return AD_STATUS_INVALID_ARGUMENTS;
    }
    not_empty_.notify_all();
    return AD_STATUS_SUCCESS;
  }

  // ---- consumers -----------------------------------------------------------

  /// Registers a consumer that starts at the newest committed node. 0 and
  /// the new id, or -4 when `max_consumers` are registered.
  adStatus_t RegisterConsumer(unsigned int* id) {
    if (id == nullptr) {
      ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
      return AD_STATUS_NULL_POINTER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (cursors_.size() >= max_consumers_) return AD_STATUS_INTERNAL_ERROR;
    cursors_.push_back(tail_);
    enabled_.push_back(true);
    woken_.push_back(false);
    pending_.push_back(tail_ ? 1 : 0);
    taken_.emplace_back();
    PublishLocked();
    *id = static_cast<unsigned int>(cursors_.size() - 1);
    return AD_STATUS_SUCCESS;
  }

  /// Stops delivering to `id` and releases its backlog at once. 0, or -4 for
  /// an id that was never registered.
  adStatus_t DisableConsumer(unsigned int id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (id >= cursors_.size()) return AD_STATUS_INTERNAL_ERROR;
      if (!enabled_[id]) return AD_STATUS_SUCCESS;
      enabled_[id] = false;
      cursors_[id].reset();
      pending_[id] = 0;
      UnlinkPassedLocked();
      PublishLocked();
    }
    not_empty_.notify_all();
    not_full_.notify_one();  // its backlog no longer holds the blocking producer back
    return AD_STATUS_SUCCESS;
  }

  /// Resumes a disabled consumer at the newest committed node.
  void EnableConsumer(unsigned int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= cursors_.size() || enabled_[id]) return;
    enabled_[id] = true;
    woken_[id] = false;  // a wake meant for an earlier run of the consumer
    cursors_[id] = tail_;
    pending_[id] = tail_ ? 1 : 0;
    PublishLocked();
  }

  /// Ends the current (or next) wait of consumer `id` without stopping the
  /// buffer for the others: that wait returns true with nothing to take
  /// (WaitConsumerPtr hands out nothing), once. For an owner that stops one
  /// consumer thread while the sensor is silent. Unknown ids are ignored.
  void WakeConsumer(unsigned int id) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (id >= cursors_.size()) return;
      woken_[id] = true;
    }
    not_empty_.notify_all();
  }

  /// Blocks until consumer `id` has a node and takes it into `*node`
  /// (replacing what `*node` held). False when the buffer is stopped (even
  /// with nodes pending) or `id` is not registered; `*node` is then untouched.
  /// True with `*node` untouched when WakeConsumer ended the wait.
  bool WaitConsumerPtr(unsigned int id, NodePtr* node) {
    if (node == nullptr) {
      ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
      return false;
    }
    NodePtr previous;  // released after the lock
    SpinForNode(id);
    {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      LockSpinning(&lock);
      if (id >= cursors_.size()) {
        lock.unlock();
        LogUnknownConsumer(id);
        return false;
      }
      WaitForNodeLocked(id, &lock);
      if (stopped_.load()) return false;
      if (!cursors_[id]) return true;  // woken by WakeConsumer
      previous = std::move(*node);
      TakeLocked(id, node);
    }
    not_full_.notify_one();
    return true;
  }

  /// Blocks until consumer `id` has a node; takes nothing. False when the
  /// buffer is stopped or `id` is not registered.
  bool WaitUntilNotEmpty(unsigned int id) {
    // Fast path: the consumer has a backlog. A cut racing with it only makes
    // the following GetConsumerPtr come back empty, as it could after a
    // locked check too.
    if (SpinForNode(id)) return true;
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    LockSpinning(&lock);
    if (id >= cursors_.size()) {
      lock.unlock();
      LogUnknownConsumer(id);
      return false;
    }
    WaitForNodeLocked(id, &lock);
    return !stopped_.load();
  }

  /// Takes consumer `id`'s next node without waiting; an empty node when
  /// there is none or `id` is not registered.
  void GetConsumerPtr(unsigned int id, NodePtr* node) {
    if (node == nullptr) return;
    NodePtr previous = std::move(*node);  // released after the lock
    {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      LockSpinning(&lock);
      if (id >= cursors_.size() || !cursors_[id]) return;
      TakeLocked(id, node);
    }
    not_full_.notify_one();
  }

  /// Takes the newest committed node for consumer `id`, skipping (and
  /// releasing) its backlog; an empty node when it has nothing to read.
  void GetLatestConsumerPtr(unsigned int id, NodePtr* node) {
    if (node == nullptr) return;
    NodePtr previous = std::move(*node);  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (id >= cursors_.size() || !cursors_[id]) return;
      *node = tail_;
      taken_[id] = tail_;
      cursors_[id].reset();
      pending_[id] = 0;
      UnlinkPassedLocked();
      PublishLocked();
    }
    not_full_.notify_one();
  }

  // ---- observers -----------------------------------------------------------

  const DataConfig<T>& data_config() const { return data_config_; }
  std::uint32_t buffer_size() const { return buffer_size_; }
  std::uint32_t max_consumers() const { return max_consumers_; }
  bool use_pool() const { return use_pool_; }
  /// The element pool; empty for a buffer built without one.
  const std::shared_ptr<MemoryPool<T>>& pool() const { return pool_; }
  unsigned int ConsumerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<unsigned int>(cursors_.size());
  }
  /// Nodes committed and not yet taken by consumer `id` (0 for an unknown id).
  int Pending(unsigned int id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return id < pending_.size() ? pending_[id] : 0;
  }

 private:
  /// A node with the next id, holding a pool element.
  NodePtr MakeNode(bool* overflow) {
    auto fresh = std::make_shared<Node>();
    fresh->id = next_id_.fetch_add(1, std::memory_order_relaxed);
    fresh->pool = pool_;
    fresh->data = pool_->GetBuffer(overflow);
    return fresh;
  }

  static adStatus_t CheckCommittable(const NodePtr& node) {
    if (!node) {
      ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
      return AD_STATUS_NULL_POINTER;
    }
    return AD_STATUS_SUCCESS;
  }

  /// Commits `node`; the previous newest node is moved to `*old_tail` so that
  /// the caller can release it after the lock.
  bool CommitLocked(const NodePtr& node, NodePtr* old_tail) {
    if (node->commit_seq != 0) {
      // A second commit would close the chain into a loop.
      buffer_log::CommittedTwice(node->id);
      return false;
    }
    node->commit_seq = ++commit_seq_;
    // Only a cursor that has not reached the newest node will walk on from
    // it; without one the old newest node needs no successor.
    if (tail_ && AnyCursorLocked()) tail_->next = node;
    *old_tail = std::move(tail_);
    tail_ = node;
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      if (enabled_[i]) {
        if (!cursors_[i]) cursors_[i] = node;
        ++pending_[i];
      } else {
        cursors_[i].reset();
        pending_[i] = 0;
      }
    }
    PublishLocked();
    return true;
  }

  /// Hands consumer `id` the node at its cursor (which must hold one).
  void TakeLocked(unsigned int id, NodePtr* node) {
    NodePtr taken = std::move(cursors_[id]);
    cursors_[id] = taken->next;
    --pending_[id];
    taken_[id] = taken;
    if (taken->next && taken->commit_seq < OldestCursorSeqLocked()) taken->next.reset();
    if (!cursors_[id]) has_node_[id].store(false, std::memory_order_release);
    *node = std::move(taken);
  }

  /// Mirrors which consumers have a node, for the lock-free check of
  /// WaitUntilNotEmpty. Called after every change of the cursors.
  void PublishLocked() {
    for (std::size_t i = 0; i < cursors_.size(); ++i) {
      // Written only on a change: consumers watch these flags while they spin.
      const bool has_node = static_cast<bool>(cursors_[i]);
      if (has_node_[i].load(std::memory_order_relaxed) != has_node) {
        has_node_[i].store(has_node, std::memory_order_release);
      }
    }
  }

  /// Waits on `not_empty_` until consumer `id` has a node or the buffer is
  /// stopped. Before it sleeps it watches the commit counter for a short
  /// while without the lock: a consumer that keeps up with a fast producer
  /// then picks up the next commit without a sleep and a wake-up call.
  void WaitForNodeLocked(unsigned int id, std::unique_lock<std::mutex>* lock) {
    while (!cursors_[id] && !stopped_.load() && !woken_[id]) not_empty_.wait(*lock);
    woken_[id] = false;
  }

  /// Watches consumer `id`'s "has a node" flag for a short while without the
  /// lock. True when it is set (and the buffer is not stopped): a consumer
  /// that keeps up with a fast producer then picks up the next commit
  /// without a sleep and a wake-up call, and takes the lock once per node.
  bool SpinForNode(unsigned int id) const {
    if (id >= max_consumers_) return false;
    for (int i = 0; i < kWaitSpins; ++i) {
      if (stopped_.load(std::memory_order_relaxed)) return false;
      if (has_node_[id].load(std::memory_order_acquire)) return !stopped_.load();
      CpuRelax();
    }
    return false;
  }

  /// Takes the buffer lock, first trying for a short while without sleeping:
  /// the critical sections are a few dozen instructions, so a contended lock
  /// is usually free again before a futex sleep and wake-up would complete.
  static void LockSpinning(std::unique_lock<std::mutex>* lock) {
    // Back off between attempts so that waiting threads do not keep pulling
    // the lock's cache line away from its holder.
    int pause = 1;
    for (int spent = 0; spent < kLockSpins; spent += pause) {
      if (lock->try_lock()) return;
      for (int i = 0; i < pause; ++i) CpuRelax();
      if (pause < kLockMaxBackoff) pause *= 2;
    }
    lock->lock();
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  static constexpr int kWaitSpins = 256;
  static constexpr int kLockSpins = 512;
  static constexpr int kLockMaxBackoff = 64;

  bool AnyCursorLocked() const {
    for (const auto& cursor : cursors_) {
      if (cursor) return true;
    }
    return false;
  }

  std::uint64_t OldestCursorSeqLocked() const {
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& cursor : cursors_) {
      if (cursor && cursor->commit_seq < oldest) oldest = cursor->commit_seq;
    }
    return oldest;
  }

  /// After cursors were emptied or skipped ahead: nodes that consumers still
  /// hold and that every cursor has passed lose their successor link, so they
  /// no longer keep the released backlog alive.
  void UnlinkPassedLocked() {
    const std::uint64_t oldest = OldestCursorSeqLocked();
    for (auto& weak : taken_) {
      NodePtr held = weak.lock();
      if (held && held->next && held->commit_seq < oldest) held->next.reset();
    }
  }

  unsigned int LargestPendingLocked() const {
    unsigned int largest = 0;
    for (int p : pending_) largest = std::max(largest, static_cast<unsigned int>(p));
    return largest;
  }

  static void LogUnknownConsumer(unsigned int id) { buffer_log::UnknownConsumer(id); }

  const DataConfig<T> data_config_;
  NodePtr tail_;
  std::vector<NodePtr> cursors_;
  std::vector<bool> enabled_;
  std::vector<bool> woken_;  ///< per consumer: WakeConsumer ends its next wait
  const std::uint32_t max_consumers_;
  const std::uint32_t buffer_size_;
  std::vector<int> pending_;
  std::vector<std::weak_ptr<Node>> taken_;  ///< last node handed to each consumer
  std::unique_ptr<std::atomic<bool>[]> has_node_;  ///< per consumer: cursor holds a node (PublishLocked)
  const std::shared_ptr<MemoryPool<T>> pool_;
  alignas(64) mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::atomic<bool> stopped_{false};
  alignas(64) std::atomic<std::uint64_t> next_id_{0};  ///< ids are taken without the lock
  std::uint64_t commit_seq_ = 0;
  const DropPolicy<T> drop_policy_;
  const bool use_pool_;
};

// The instances the sensor library uses are compiled once, into devhub.
extern template struct DataBufferNode<RawData>;
extern template struct DataBufferNode<CanFrame>;
extern template struct DataBufferNode<TopicRawData>;
extern template class MemoryPool<RawData>;
extern template class MemoryPool<CanFrame>;
extern template class MemoryPool<TopicRawData>;
extern template class DataBuffer<RawData>;
extern template class DataBuffer<CanFrame>;
extern template class DataBuffer<TopicRawData>;

}  // namespace sensor
}  // namespace orvanta
