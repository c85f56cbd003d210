/*
 * Runs one body on a thread, with a running flag that ends its pauses early. Even after the body
 * returns, Start refuses until Join resets the started flag.
 */
#include "devhub/util/worker_thread.h"

#include <utility>

namespace orvanta {
namespace sensor {

WorkerThread::~WorkerThread() {
  Stop();
  Join();
}

bool WorkerThread::Start(std::function<void()> body) {
  if (started_.load()) return false;
  // Set before the thread exists, so that the body cannot find itself already stopped.
  running_.store(true);
  started_.store(true);
  thread_ = std::thread([this, body = std::move(body)] {
    body();
    running_.store(false);
  });
  return true;
}

void WorkerThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
}

void WorkerThread::Join() {
  if (!started_.load()) return;
  if (thread_.joinable()) thread_.join();
  started_.store(false);
}

// True after the full pause, false once stopped, so it can serve as a loop condition.
bool WorkerThread::PauseFor(std::chrono::steady_clock::duration pause) const {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  return !wake_.wait_for(lock, pause, [this] { return !running_.load(); });
}

void WorkerThread::IdleUntilStopped() const {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_.wait(lock, [this] { return !running_.load(); });
}

}  // namespace sensor
}  // namespace orvanta
