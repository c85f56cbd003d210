// Test support: the one hang guard of the devhub tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvanta {
namespace testing {

/// Polls `done` every millisecond until it holds or `limit_ms` passed; the
/// limit is a hang guard only, never a timing the test depends on.
inline bool WaitFor(const std::function<bool()>& done, int limit_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace testing
}  // namespace orvanta
