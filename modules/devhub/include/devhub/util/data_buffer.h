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
//     after Stop every wait returns false at
//     once, even with nodes pending.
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
//
// This header holds the declarations. The definitions live in devhub's
// private header util/data_buffer_impl.h: the library compiles the instances
// for RawData, CanFrame and TopicRawData once (declared extern at the end of
// this file); a test that instantiates the buffer for an element type of its
// own includes that header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "devhub/data_type.h"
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
  std::shared_ptr<MemoryPool<T>> pool;      ///< empty for nodes made outside a buffer
  T* data = nullptr;                        ///< the element, owned by the node
  std::uint64_t id = 0;                     ///< sequence id
  std::shared_ptr<DataBufferNode<T>> next;  ///< successor; owned by the buffer's lock
  /// Position in the buffer's commit order (1, 2, ...; 0 = not committed). Set
  /// by the buffer; independent of `id`, which replay sources choose.
  std::uint64_t commit_seq = 0;

  DataBufferNode() = default;
  DataBufferNode(const DataBufferNode&) = delete;
  DataBufferNode& operator=(const DataBufferNode&) = delete;
  /// Frees a chain of successors one after another, at constant stack depth.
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
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  /// An element: the oldest free one, or a new one. `*overflow` (may be null)
  /// is true when more than `capacity` elements were already alive.
  T* GetBuffer(bool* overflow);
  /// Takes an element back: frees it while more than `capacity` are alive,
  /// otherwise keeps it. Always 0.
  adStatus_t ReturnBuffer(T* element);
  /// Wakes every waiter of the pool's condition variable (buffer Stop).
  void NotifyAll();

  std::uint32_t Capacity() const { return capacity_; }
  /// Elements created and not freed, in use or free.
  std::uint32_t Count() const;
  /// Elements on the free list.
  std::size_t FreeCount() const;
  const DataConfig<T>& data_config() const { return data_config_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  const std::uint32_t capacity_;
  std::uint32_t count_ = 0;
  const DataConfig<T> data_config_;
  std::deque<T*> free_list_;
};

/// Signature of a drop policy: run on overflow with the buffer's cursors,
/// pending counts and newest node.
template <typename T>
using DropPolicy = std::function<adStatus_t(std::vector<std::shared_ptr<DataBufferNode<T>>>*, std::vector<int>*,
                                            const std::shared_ptr<DataBufferNode<T>>&)>;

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
                   const std::shared_ptr<DataBufferNode<T>>& tail);

/// Largest lag, in ids between the newest node and a consumer's next node,
/// that DropSlow leaves alone.
constexpr std::uint64_t kDropSlowMaxLag = 10;

/// Drop policy: cuts the backlog of the slowest consumer (smallest id at its
/// cursor; on a tie the lowest consumer id) when it lags the newest node by
/// more than kDropSlowMaxLag ids. One consumer per call. Returns 0.
template <typename T>
adStatus_t DropSlow(std::vector<std::shared_ptr<DataBufferNode<T>>>* cursors, std::vector<int>* pending,
                    const std::shared_ptr<DataBufferNode<T>>& tail);

/// The bounded single-producer, multi-consumer queue (contract at the top of
/// this file).
template <typename T>
class DataBuffer {
 public:
  using Node = DataBufferNode<T>;
  using NodePtr = std::shared_ptr<Node>;

  DataBuffer(const BufferConfig<T>& buffer_config, const DataConfig<T>& data_config, bool use_pool);
  /// Stops the buffer (waking every waiter) before it goes.
  ~DataBuffer();

  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  /// Wakes every waiter; from now on the waits return false at once and the
  /// blocking commit returns -4. Commits, takes and consumer changes go on.
  void Stop();

  bool IsStopped() const { return stopped_.load(); }

  // ---- producer ------------------------------------------------------------

  /// A fresh node with an element from the pool. -4 without a pool (`*node`
  /// untouched). On overflow (more than `buffer_size` elements alive) logs
  /// "buffer overflow! " and runs the drop policy; the node is handed out in
  /// every case. `overflow` may be null.
  adStatus_t GetProducerPtr(NodePtr* node, bool* overflow = nullptr);
  /// The node-building step of GetProducerPtr: id = next id, element from the
  /// pool. 0, or -4 without a pool.
  adStatus_t CreateNewNode(NodePtr* node, bool* overflow);
  /// Commits `node` as the newest node; never blocks. 0; -16 for an empty
  /// node, -1 for a node that was already committed (nothing changes).
  adStatus_t ReturnProducerPtr(const NodePtr& node);
  /// Commits `node` once the slowest enabled consumer has fewer than
  /// `buffer_size` nodes pending. -4 once stopped (nothing committed); -16
  /// and -1 as ReturnProducerPtr.
  adStatus_t WaitReturnProducerPtr(const NodePtr& node);

  // ---- consumers -----------------------------------------------------------

  /// Registers a consumer that starts at the newest committed node. 0 and
  /// the new id, or -4 when `max_consumers` are registered.
  adStatus_t RegisterConsumer(unsigned int* id);
  /// Stops delivering to `id` and releases its backlog at once. 0, or -4 for
  /// an id that was never registered.
  adStatus_t DisableConsumer(unsigned int id);
  /// Resumes a disabled consumer at the newest committed node.
  void EnableConsumer(unsigned int id);
  /// Ends the current (or next) wait of consumer `id` without stopping the
  /// buffer for the others: that wait returns true with nothing to take
  /// (WaitConsumerPtr hands out nothing), once. For an owner that stops one
  /// consumer thread while the sensor is silent. Unknown ids are ignored.
  void WakeConsumer(unsigned int id);
  /// Blocks until consumer `id` has a node and takes it into `*node`
  /// (replacing what `*node` held). False when the buffer is stopped (even
  /// with nodes pending) or `id` is not registered; `*node` is then untouched.
  /// True with `*node` untouched when WakeConsumer ended the wait.
  bool WaitConsumerPtr(unsigned int id, NodePtr* node);
  /// Blocks until consumer `id` has a node; takes nothing. False when the
  /// buffer is stopped or `id` is not registered.
  bool WaitUntilNotEmpty(unsigned int id);
  /// Takes consumer `id`'s next node without waiting; an empty node when
  /// there is none or `id` is not registered.
  void GetConsumerPtr(unsigned int id, NodePtr* node);
  /// Takes the newest committed node for consumer `id`, skipping (and
  /// releasing) its backlog; an empty node when it has nothing to read.
  void GetLatestConsumerPtr(unsigned int id, NodePtr* node);

  // ---- observers -----------------------------------------------------------

  const DataConfig<T>& data_config() const { return data_config_; }
  std::uint32_t buffer_size() const { return buffer_size_; }
  std::uint32_t max_consumers() const { return max_consumers_; }
  bool use_pool() const { return use_pool_; }
  /// The element pool; empty for a buffer built without one.
  const std::shared_ptr<MemoryPool<T>>& pool() const { return pool_; }
  unsigned int ConsumerCount() const;
  /// Nodes committed and not yet taken by consumer `id` (0 for an unknown id).
  int Pending(unsigned int id) const;

 private:
  /// A node with the next id, holding a pool element.
  NodePtr MakeNode(bool* overflow);
  static adStatus_t CheckCommittable(const NodePtr& node);
  /// Commits `node`; the previous newest node is moved to `*old_tail` so that
  /// the caller can release it after the lock.
  bool CommitLocked(const NodePtr& node, NodePtr* old_tail);
  /// Hands consumer `id` the node at its cursor (which must hold one).
  void TakeLocked(unsigned int id, NodePtr* node);
  /// Mirrors which consumers have a node, for the lock-free check of the
  /// waits. Called after every change of the cursors.
  void PublishLocked();
  /// Waits on `not_empty_` until consumer `id` has a node or the buffer is
  /// stopped.
  void WaitForNodeLocked(unsigned int id, std::unique_lock<std::mutex>* lock);
  /// Watches consumer `id`'s "has a node" flag for a short while without the
  /// lock. True when it is set (and the buffer is not stopped).
  bool SpinForNode(unsigned int id) const;
  /// Takes the buffer lock, first trying for a short while without sleeping.
  static void LockSpinning(std::unique_lock<std::mutex>* lock);
  static void CpuRelax();
  static constexpr int kWaitSpins = 256;
  static constexpr int kLockSpins = 512;
  static constexpr int kLockMaxBackoff = 64;

  bool AnyCursorLocked() const;
  std::uint64_t OldestCursorSeqLocked() const;
  /// After cursors were emptied or skipped ahead: nodes that consumers still
  /// hold and that every cursor has passed lose their successor link, so they
  /// no longer keep the released backlog alive.
  void UnlinkPassedLocked();
  unsigned int LargestPendingLocked() const;

  const DataConfig<T> data_config_;
  NodePtr tail_;
  std::vector<NodePtr> cursors_;
  std::vector<bool> enabled_;
  std::vector<bool> woken_;  ///< per consumer: WakeConsumer ends its next wait
  const std::uint32_t max_consumers_;
  const std::uint32_t buffer_size_;
  std::vector<int> pending_;
  std::vector<std::weak_ptr<Node>> taken_;         ///< last node handed to each consumer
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
extern template adStatus_t DropAll<RawData>(std::vector<std::shared_ptr<DataBufferNode<RawData>>>*, std::vector<int>*,
                                            const std::shared_ptr<DataBufferNode<RawData>>&);
extern template adStatus_t DropAll<CanFrame>(std::vector<std::shared_ptr<DataBufferNode<CanFrame>>>*, std::vector<int>*,
                                             const std::shared_ptr<DataBufferNode<CanFrame>>&);
extern template adStatus_t DropAll<TopicRawData>(std::vector<std::shared_ptr<DataBufferNode<TopicRawData>>>*,
                                                 std::vector<int>*,
                                                 const std::shared_ptr<DataBufferNode<TopicRawData>>&);
extern template adStatus_t DropSlow<RawData>(std::vector<std::shared_ptr<DataBufferNode<RawData>>>*, std::vector<int>*,
                                             const std::shared_ptr<DataBufferNode<RawData>>&);
extern template adStatus_t DropSlow<CanFrame>(std::vector<std::shared_ptr<DataBufferNode<CanFrame>>>*,
                                              std::vector<int>*, const std::shared_ptr<DataBufferNode<CanFrame>>&);
extern template adStatus_t DropSlow<TopicRawData>(std::vector<std::shared_ptr<DataBufferNode<TopicRawData>>>*,
                                                  std::vector<int>*,
                                                  const std::shared_ptr<DataBufferNode<TopicRawData>>&);

}  // namespace sensor
}  // namespace orvanta
