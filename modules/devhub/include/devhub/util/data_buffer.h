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
//     WaitConsumerPtr, WaitUntilNotEmpty, SleepUntilNotEmpty, GetConsumerPtr,
//     GetLatestConsumerPtr,
//     each only with its own id. Every consumer sees the nodes committed after
//     it registered (plus the newest node at registration), in commit order,
//     unless a drop policy cuts its backlog; then it resumes at the next commit.
//   * Owner (facade, dumper, test): constructor, RegisterConsumer,
//     EnableConsumer, DisableConsumer, WakeConsumer, Stop, destructor. Every thread that uses
//     the buffer has ended before the destructor runs.
// How it works:
//   * Committed nodes sit in a ring of slots indexed by their commit
//     sequence (1, 2, ...). Each consumer's cursor is the sequence of the
//     next node it will take (newest + 1 when it has none). The pending
//     counts follow from the cursors and the newest sequence.
//   * Each slot counts the passes it is still owed: one per enabled
//     consumer that has not moved past it, plus one while it is the newest
//     node. The party that gives up the last pass releases the ring's
//     reference, so a node that every cursor has passed is kept alive only
//     by the consumers that hold it; elements return to the pool as soon as
//     no cursor and no holder refers to them, oldest first.
//   * Nodes are handed out, never copied; the buffer does not use the nodes'
//     `next` links.
// What is guarded how:
//   * Consumers take nodes without a lock: they read their slot and move
//     their own cursor (atomics; the slot is theirs until they give up
//     their pass). Commits run under `mutex_` (one producer, so uncontended
//     unless an owner call or a sleeping consumer holds it).
//   * Everything else that moves cursors (the drop policy, DisableConsumer,
//     GetLatestConsumerPtr) and growing the ring runs under `mutex_` in an
//     exclusive section: it raises a flag and waits until no consumer is
//     inside a take; a consumer that sees the flag waits for the lock
//     instead of taking. RegisterConsumer and EnableConsumer only add a pass
//     to the newest node under `mutex_`.
//   * `stopped_` is an atomic that is nevertheless written under `mutex_`,
//     so a waiter that has just seen it false cannot sleep past Stop. Ids
//     come from an atomic counter, so GetProducerPtr takes the buffer lock
//     only to run the drop policy.
//   * The pool's own mutex guards its free list and counters. Lock order:
//     buffer mutex, then pool mutex (nodes released under the buffer mutex
//     return elements to the pool); no path holds the pool mutex while taking
//     the buffer mutex.
// When a waiter wakes:
//   * Waiting threads spin briefly, then yield a few times, then sleep, so
//     that a consumer that keeps up with a fast producer (and a blocking
//     producer whose consumers keep up) neither sleeps nor needs a wake-up
//     call.
//   * `not_empty_` (consumers asleep): notified (all) by a commit when a
//     consumer sleeps, by DisableConsumer, by WakeConsumer and by Stop. A
//     consumer returns when its cursor holds a node, when its owner woke it
//     (WakeConsumer: the wait returns true with no node to take, once) or
//     the buffer is stopped; after Stop every wait returns false at once,
//     even with nodes pending.
//   * `not_full_` (the blocking producer asleep): notified (one) by a
//     consumer that moved its cursor while the producer's "waiting" flag is
//     set (flag and cursors are sequentially consistent, so either the
//     producer sees the room or the consumer sees the flag), by
//     DisableConsumer and GetLatestConsumerPtr (both drop a backlog), and
//     (all) by Stop. The producer returns once the largest pending count is
//     below `buffer_size`, or with -4 once stopped.
//   * Notifications are sent after the mutex is released; waiters always
//     re-check their condition under the mutex.
//   * WaitUntilNotEmpty returns true without the lock once the consumer's
//     cursor holds a node; a cut racing with it only makes the following
//     GetConsumerPtr come back empty, as it could anyway.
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
#include <functional>
#include <limits>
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

namespace buffer_detail {
class NodeBlocks;
}  // namespace buffer_detail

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
  std::shared_ptr<DataBufferNode<T>> next;  ///< successor in a chain; the buffer itself leaves it empty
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
  // Free elements, oldest at `free_head_`: a ring that is allocated once
  // (elements are kept only while at most `capacity` are alive, so it does
  // not grow after warm-up) instead of a container that allocates as it
  // cycles.
  std::unique_ptr<T*[]> free_ring_;
  std::size_t free_ring_size_ = 0;
  std::size_t free_head_ = 0;
  std::size_t free_count_ = 0;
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
  /// untouched). On overflow (more than `buffer_size` elements alive) runs
  /// the drop policy and logs "<n> buffer overflow! " at most once a second
  /// (n: overflows since the last such line); the node is handed out in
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
  /// Resumes a disabled consumer at the next commit: the node that is newest
  /// now is not handed to it. For a consumer that must see only what
  /// arrived after it was switched on (a recording run, whose previous run
  /// may already hold the newest node).
  void EnableConsumerFromNextCommit(unsigned int id);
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
  /// The same wait without the spinning and yielding first: the consumer
  /// sleeps at once. For a consumer whose producer commits in bursts far
  /// apart (a driver that gathers datagrams), where spinning after a burst
  /// only burns time and system calls.
  bool SleepUntilNotEmpty(unsigned int id);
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
  /// Whether every consumer has fewer than `limit` nodes pending.
  bool EveryBacklogBelow(unsigned int limit) const { return LargestPending() < limit; }
  /// Committed nodes the drop policy took out of consumers' backlogs since
  /// construction, summed over the consumers (a node cut from two backlogs
  /// counts twice). Any thread.
  std::uint64_t Shed() const { return shed_.load(std::memory_order_relaxed); }

 private:
  /// One committed node in the ring, with the passes still owed to it: one
  /// per enabled consumer that has not yet moved past it, plus one while it
  /// is the newest node. The node is released when the count reaches 0.
  struct alignas(64) Slot {  // one per cache line: consumers update `refs` while the producer fills the next
    NodePtr node;
    std::uint64_t seq = 0;               ///< commit sequence of `node`
    std::atomic<std::uint32_t> refs{0};  ///< passes owed
    std::atomic<bool> occupied{false};   ///< `node` set; cleared (release) after it is reset
  };
  /// Per consumer; each on its own cache line.
  struct alignas(64) Consumer {
    /// Commit sequence of the next node to hand out; newest + 1 when the
    /// cursor is empty; kNoCursor while disabled.
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> in_take{false};  ///< inside a lock-free take
    std::atomic<bool> woken{false};    ///< WakeConsumer ends its next wait
    std::atomic<bool> enabled{false};  ///< written under `mutex_`
  };
  static constexpr std::uint64_t kNoCursor = std::numeric_limits<std::uint64_t>::max();

  /// A node with the next id, holding a pool element.
  NodePtr MakeNode(bool* overflow);
  static adStatus_t CheckCommittable(const NodePtr& node);
  /// Commits `node` (under `mutex_`). False for a node committed before.
  bool CommitLocked(const NodePtr& node);
  /// Puts consumer `id` on the newest node (or the next commit) as a new
  /// enabled cursor (under `mutex_`).
  void StartAtNewestLocked(unsigned int id);
  /// Enables consumer `id` with an empty cursor: its first node is the next
  /// commit (under `mutex_`).
  void StartAtNextCommitLocked(unsigned int id);
  /// EnableConsumer (`at_newest`) and EnableConsumerFromNextCommit.
  void Enable(unsigned int id, bool at_newest);
  /// Takes consumer `id`'s next node into the empty `*node` without the
  /// lock; false when it has none.
  bool TryTake(unsigned int id, NodePtr* node);
  /// Consumer `id` has a node to take.
  bool HasNode(unsigned int id) const;
  /// Waits (spinning when `spin`, then on `not_empty_`) until consumer `id`
  /// has a node, its woken flag is set or the buffer stops. False once
  /// stopped.
  bool WaitForNode(unsigned int id, bool spin = true);
  /// WaitUntilNotEmpty and SleepUntilNotEmpty.
  bool WaitUntilNotEmptyImpl(unsigned int id, bool spin);
  /// Wakes the blocking producer if it sleeps (after a consumer moved on).
  void WakeProducerIfWaiting();
  /// Consumer `id`'s pending count from the cursors.
  int PendingOf(unsigned int id) const;
  unsigned int LargestPending() const;
  /// The blocking producer has room, judged first from its cached slowest
  /// cursor (producer thread only).
  bool HasRoom();
  /// Gives up one pass of the node committed as `seq`; the last one
  /// releases the node and frees its slot.
  void ReleasePass(std::uint64_t seq);
  /// Gives up consumer `id`'s passes from its cursor to the newest node and
  /// empties its cursor (exclusive section only).
  void CutLocked(unsigned int id);
  /// Holds the consumers' lock-free takes off: on return no consumer is
  /// inside one, and none starts until LeaveExclusive. Under `mutex_`.
  void EnterExclusive();
  void LeaveExclusive();
  /// Runs the drop policy over the cursors (exclusive section).
  adStatus_t RunDropPolicyLocked();
  /// Doubles the ring (exclusive section).
  void GrowLocked();
  Slot& SlotOf(std::uint64_t seq) const { return slots_[seq & mask_]; }
  /// A waiting thread spins this many pauses, then yields this many times,
  /// before it sleeps.
  static constexpr int kWaitSpins = 128;
  static constexpr int kWaitYields = 16;
  /// Pauses, then yields, by the round `round` of a wait; false once the
  /// wait should sleep.
  static bool Backoff(int round);

  const DataConfig<T> data_config_;
  const std::uint32_t max_consumers_;
  const std::uint32_t buffer_size_;
  const std::shared_ptr<MemoryPool<T>> pool_;
  /// Memory of the nodes (each with its reference counts), reused after
  /// warm-up; released by the buffer and freed with the last node out, so a
  /// node may outlive the buffer.
  buffer_detail::NodeBlocks* node_blocks_ = nullptr;
  const DropPolicy<T> drop_policy_;
  const bool use_pool_;
  std::unique_ptr<Consumer[]> consumers_;
  std::atomic<unsigned int> consumer_count_{0};
  std::unique_ptr<Slot[]> slots_;  ///< replaced only in an exclusive section
  std::uint64_t mask_ = 0;         ///< ring size - 1; changed only in an exclusive section
  // Read by every take, written rarely: apart from the lock, which the
  // producer takes for every commit.
  alignas(64) std::atomic<bool> stopped_{false};
  std::atomic<bool> exclusive_{false};
  std::atomic<bool> producer_waiting_{false};
  std::atomic<std::uint32_t> cursor_generation_{0};  ///< raised when a cursor moves back (register, enable)
  alignas(64) mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  int sleeping_consumers_ = 0;  ///< under `mutex_`
  // The producer's own: the newest commit and its cached view of the
  // slowest cursor.
  alignas(64) std::atomic<std::uint64_t> newest_{0};  ///< commit sequence of the newest node; 0: none
  std::uint64_t commit_seq_ = 0;                      ///< under `mutex_`
  std::uint64_t slowest_cached_ = 0;                  ///< producer thread only
  std::uint32_t generation_cached_ = 0;               ///< producer thread only
  std::atomic<std::uint64_t> next_id_{0};             ///< ids are taken without the lock
  std::atomic<std::uint64_t> shed_{0};                ///< written under `mutex_`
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
