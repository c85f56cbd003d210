// The data buffer's definitions (declarations and the concurrency contract:
// devhub/util/data_buffer.h). Included by the library, which compiles the
// instances it uses once (util/data_buffer.cpp), and by tests that instantiate
// the buffer for an element type of their own, such as the ThreadSanitizer
// stress tests.
#pragma once

#include <algorithm>
#include <limits>
#include <utility>

#include "devhub/util/data_buffer.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

// ---- MemoryPool ----------------------------------------------------------------

template <typename T>
MemoryPool<T>::~MemoryPool() {
  for (T* element : free_list_) ElementTraits<T>::Destroy(element);
}

template <typename T>
T* MemoryPool<T>::GetBuffer(bool* overflow) {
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

template <typename T>
adStatus_t MemoryPool<T>::ReturnBuffer(T* element) {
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
  return free_list_.size();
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
  has_node_.reset(new std::atomic<bool>[max_consumers_]);
  for (std::uint32_t i = 0; i < max_consumers_; ++i) has_node_[i].store(false);
}

template <typename T>
DataBuffer<T>::~DataBuffer() {
  Stop();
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
  NodePtr old_tail;  // released after the lock
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    LockSpinning(&lock);
    if (!CommitLocked(node, &old_tail)) return AD_STATUS_INVALID_ARGUMENTS;
  }
  not_empty_.notify_all();
  return AD_STATUS_SUCCESS;
}

template <typename T>
adStatus_t DataBuffer<T>::WaitReturnProducerPtr(const NodePtr& node) {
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

template <typename T>
adStatus_t DataBuffer<T>::RegisterConsumer(unsigned int* id) {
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

template <typename T>
adStatus_t DataBuffer<T>::DisableConsumer(unsigned int id) {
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

template <typename T>
void DataBuffer<T>::EnableConsumer(unsigned int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= cursors_.size() || enabled_[id]) return;
  enabled_[id] = true;
  woken_[id] = false;  // a wake meant for an earlier run of the consumer
  cursors_[id] = tail_;
  pending_[id] = tail_ ? 1 : 0;
  PublishLocked();
}

template <typename T>
void DataBuffer<T>::WakeConsumer(unsigned int id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= cursors_.size()) return;
    woken_[id] = true;
  }
  not_empty_.notify_all();
}

template <typename T>
bool DataBuffer<T>::WaitConsumerPtr(unsigned int id, NodePtr* node) {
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
      buffer_log::UnknownConsumer(id);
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

template <typename T>
bool DataBuffer<T>::WaitUntilNotEmpty(unsigned int id) {
  // Fast path: the consumer has a backlog. A cut racing with it only makes
  // the following GetConsumerPtr come back empty, as it could after a
  // locked check too.
  if (SpinForNode(id)) return true;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  LockSpinning(&lock);
  if (id >= cursors_.size()) {
    lock.unlock();
    buffer_log::UnknownConsumer(id);
    return false;
  }
  WaitForNodeLocked(id, &lock);
  return !stopped_.load();
}

template <typename T>
void DataBuffer<T>::GetConsumerPtr(unsigned int id, NodePtr* node) {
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

template <typename T>
void DataBuffer<T>::GetLatestConsumerPtr(unsigned int id, NodePtr* node) {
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

template <typename T>
unsigned int DataBuffer<T>::ConsumerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<unsigned int>(cursors_.size());
}

template <typename T>
int DataBuffer<T>::Pending(unsigned int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id < pending_.size() ? pending_[id] : 0;
}

template <typename T>
typename DataBuffer<T>::NodePtr DataBuffer<T>::MakeNode(bool* overflow) {
  auto fresh = std::make_shared<Node>();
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
bool DataBuffer<T>::CommitLocked(const NodePtr& node, NodePtr* old_tail) {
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

template <typename T>
void DataBuffer<T>::TakeLocked(unsigned int id, NodePtr* node) {
  NodePtr taken = std::move(cursors_[id]);
  cursors_[id] = taken->next;
  --pending_[id];
  taken_[id] = taken;
  if (taken->next && taken->commit_seq < OldestCursorSeqLocked()) taken->next.reset();
  if (!cursors_[id]) has_node_[id].store(false, std::memory_order_release);
  *node = std::move(taken);
}

template <typename T>
void DataBuffer<T>::PublishLocked() {
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    // Written only on a change: consumers watch these flags while they spin.
    const bool has_node = static_cast<bool>(cursors_[i]);
    if (has_node_[i].load(std::memory_order_relaxed) != has_node) {
      has_node_[i].store(has_node, std::memory_order_release);
    }
  }
}

template <typename T>
void DataBuffer<T>::WaitForNodeLocked(unsigned int id, std::unique_lock<std::mutex>* lock) {
  while (!cursors_[id] && !stopped_.load() && !woken_[id]) not_empty_.wait(*lock);
  woken_[id] = false;
}

// A consumer that keeps up with a fast producer picks up the next commit
// without a sleep and a wake-up call, and takes the lock once per node.
template <typename T>
bool DataBuffer<T>::SpinForNode(unsigned int id) const {
  if (id >= max_consumers_) return false;
  for (int i = 0; i < kWaitSpins; ++i) {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    if (has_node_[id].load(std::memory_order_acquire)) return !stopped_.load();
    CpuRelax();
  }
  return false;
}

// The critical sections are a few dozen instructions, so a contended lock is
// usually free again before a futex sleep and wake-up would complete.
template <typename T>
void DataBuffer<T>::LockSpinning(std::unique_lock<std::mutex>* lock) {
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

template <typename T>
void DataBuffer<T>::CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

template <typename T>
bool DataBuffer<T>::AnyCursorLocked() const {
  for (const auto& cursor : cursors_) {
    if (cursor) return true;
  }
  return false;
}

template <typename T>
std::uint64_t DataBuffer<T>::OldestCursorSeqLocked() const {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& cursor : cursors_) {
    if (cursor && cursor->commit_seq < oldest) oldest = cursor->commit_seq;
  }
  return oldest;
}

template <typename T>
void DataBuffer<T>::UnlinkPassedLocked() {
  const std::uint64_t oldest = OldestCursorSeqLocked();
  for (auto& weak : taken_) {
    NodePtr held = weak.lock();
    if (held && held->next && held->commit_seq < oldest) held->next.reset();
  }
}

template <typename T>
unsigned int DataBuffer<T>::LargestPendingLocked() const {
  unsigned int largest = 0;
  for (int p : pending_) largest = std::max(largest, static_cast<unsigned int>(p));
  return largest;
}

}  // namespace sensor
}  // namespace orvanta
