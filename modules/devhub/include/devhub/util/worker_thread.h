// The life cycle of one sensor thread: a driver's receive thread, a parser or
// dumper thread that consumes a data buffer, a helper thread that retries
// until it succeeds. Every class that owns such a thread holds one
// WorkerThread as a member instead of its own thread object and flags.
//
// Contract
// --------
// Who calls what, from which thread:
//   * The owner (one controlling thread: the class's Start, Stop, Join and
//     destructor): Start, Join. Stop may also come from any other thread.
//   * The worker (the thread Start made, running `body`): PauseFor,
//     IdleUntilStopped and ConsumeBuffer.
//   * Anyone: running() and started().
// State:
//   * started(): a thread was started and has not been joined. Start refuses
//     (returns false, starts nothing) while it is set, so a running thread is
//     never replaced; Join clears it. Start again after Join is allowed.
//   * running(): set by Start before the thread exists, cleared by Stop and
//     by the worker itself when `body` returns. Written with sequentially
//     consistent stores; the worker tests it between passes.
// When a waiter wakes:
//   * PauseFor and IdleUntilStopped (the worker's own waits) return at once
//     on Stop: Stop clears the flag under the wait's mutex and then notifies,
//     so a worker that has just seen the flag set cannot sleep past it.
//   * A wait inside a DataBuffer (ConsumeBuffer) is the buffer's: Stop does
//     not stop the buffer, which is shared with the driver, other consumers
//     and a dumper, and whose Stop is final. The worker sees Stop after its
//     next node, or at once when the owner stops the buffer (the usual order:
//     Stop the worker, Stop the buffer, Join).
//   * Join waits for `body` to return; it never interrupts it. Never call it
//     from the worker itself.
// The destructor stops and joins. A class whose worker uses members declared
// after the WorkerThread (or a transport closed in the class's destructor)
// calls Stop and Join in its own destructor first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "devhub/util/data_buffer.h"

namespace orvanta {
namespace sensor {

/// How ConsumeBuffer takes the consumer's nodes.
enum class ConsumeMode {
  kEveryNode,   ///< each node, in commit order (WaitConsumerPtr)
  kNewestNode,  ///< on each wake-up the newest node, dropping the backlog (GetLatestConsumerPtr)
};

/// Why ConsumeBuffer returned.
enum class ConsumeEnd {
  kStopped,        ///< running() was cleared (Stop)
  kBufferStopped,  ///< the buffer's wait reported Stop (or an unknown consumer id)
};

class WorkerThread {
 public:
  WorkerThread() = default;
  /// Stop, then Join.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  /// Sets running() and started() and runs `body` on a new thread; running()
  /// is cleared when `body` returns. False, and nothing started, while a
  /// thread was started and not joined.
  bool Start(std::function<void()> body);
  /// Clears running() and wakes the worker's PauseFor / IdleUntilStopped.
  /// Does not wait.
  void Stop();
  /// Waits for the thread when one was started; clears started().
  void Join();

  bool running() const { return running_.load(); }
  bool started() const { return started_.load(); }

  /// Worker: sleeps for `pause` or until Stop. True while still running.
  bool PauseFor(std::chrono::steady_clock::duration pause) const;
  /// Worker: sleeps until Stop (a worker that has nothing to wait on).
  void IdleUntilStopped() const;

  /// Worker: the wait-then-dispatch loop. While running(): waits for consumer
  /// `id`'s next node of `buffer` (as `mode` says) and calls
  /// `dispatch(const std::shared_ptr<DataBufferNode<T>>&)` with it; the node
  /// is released after the call. Returns kBufferStopped once the buffer's wait
  /// returns false, kStopped once running() is seen cleared.
  template <typename T, typename Dispatch>
  ConsumeEnd ConsumeBuffer(DataBuffer<T>& buffer, unsigned int id, ConsumeMode mode, Dispatch&& dispatch) const;

 private:
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  mutable std::mutex wake_mutex_;  ///< pairs with wake_ so that Stop cannot be missed
  mutable std::condition_variable wake_;
};

template <typename T, typename Dispatch>
ConsumeEnd WorkerThread::ConsumeBuffer(DataBuffer<T>& buffer, unsigned int id, ConsumeMode mode,
                                       Dispatch&& dispatch) const {
  std::shared_ptr<DataBufferNode<T>> node;
  while (running()) {
    if (mode == ConsumeMode::kEveryNode) {
      if (!buffer.WaitConsumerPtr(id, &node)) return ConsumeEnd::kBufferStopped;
    } else {
      if (!buffer.WaitUntilNotEmpty(id)) return ConsumeEnd::kBufferStopped;
      buffer.GetLatestConsumerPtr(id, &node);
    }
    if (node) dispatch(node);
    node.reset();
  }
  return ConsumeEnd::kStopped;
}

}  // namespace sensor
}  // namespace orvanta
