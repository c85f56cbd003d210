// Periodic timer threads that end at once on Stop: the command senders of a
// drive-by-wire model, a radar's status frames, the localization copier.
//
// Contract
// --------
// Who calls what, from which thread:
//   * The owner (one controlling thread): Add, Join, the destructor. Stop may
//     come from any thread, also from a timer's own callback.
//   * Each timer runs on its own thread: it waits one period, then calls its
//     callback, and again, until Stop. It is a pause between calls, not a
//     fixed rate: a cycle takes the period plus the callback's own time. A
//     period of zero calls the callback back to back.
// When a timer wakes:
//   * Stop sets the stop flag under the timers' mutex and then notifies all,
//     so every timer that is waiting, or about to wait, returns at once and
//     never calls its callback again. A callback that is running when Stop
//     comes finishes; Stop does not wait for it (Join does).
//   * Stop is final: an Add after Stop starts nothing. The callbacks run
//     without any lock of this class held.
// The destructor stops and joins. A class whose callbacks use its members
// calls Stop and Join in its own destructor, before those members go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanta {
namespace sensor {

class PeriodicTimers {
 public:
  PeriodicTimers() = default;
  /// Stop, then Join.
  ~PeriodicTimers();
  PeriodicTimers(const PeriodicTimers&) = delete;
  PeriodicTimers& operator=(const PeriodicTimers&) = delete;

  /// Starts a timer thread that calls `callback` after every `period` until
  /// Stop. False (nothing started) after Stop or for an empty callback.
  bool Add(std::chrono::steady_clock::duration period, std::function<void()> callback);
  /// Ends every timer: waiting timers wake at once and call nothing more.
  /// Does not wait.
  void Stop();
  /// Waits for every timer thread, in the order they were added.
  void Join();

  bool stopped() const { return stopped_.load(); }
  /// Timer threads added and not joined.
  std::size_t size() const { return threads_.size(); }

 private:
  void Run(std::chrono::steady_clock::duration period, const std::function<void()>& callback);

  std::vector<std::thread> threads_;  ///< the owner's thread only
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;  ///< pairs with wake_ so that Stop cannot be missed
  std::condition_variable wake_;
};

}  // namespace sensor
}  // namespace orvanta
