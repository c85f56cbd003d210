/*
 * Calls each added callback repeatedly on a thread of its own, until Stop wakes the waiting
 * threads and Join collects them.
 */
#include "devhub/util/periodic_timers.h"

#include <utility>

namespace orvanta {
namespace sensor {

PeriodicTimers::~PeriodicTimers() {
  Stop();
  Join();
}

bool PeriodicTimers::Add(std::chrono::steady_clock::duration period, std::function<void()> callback) {
  if (!callback || stopped_.load()) return false;
  threads_.emplace_back([this, period, callback = std::move(callback)] { Run(period, callback); });
  return true;
}

void PeriodicTimers::Stop() {
  {
    // Without the lock, the flag could change between a thread's check and its sleep, and the
    // wake-up would be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_.store(true);
  }
  wake_.notify_all();
}

void PeriodicTimers::Join() {
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void PeriodicTimers::Run(std::chrono::steady_clock::duration period, const std::function<void()>& callback) {
  while (!stopped_.load()) {
    // Time spent in the callback adds to the period: 100 ms with a 30 ms callback starts one about
    // every 130 ms.
    if (period > std::chrono::steady_clock::duration::zero()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, period, [this] { return stopped_.load(); })) return;
    }
    if (stopped_.load()) return;
    callback();
  }
}

}  // namespace sensor
}  // namespace orvanta
