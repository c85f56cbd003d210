// The shared-memory form of the localization window: the record and its lock.
//
// The window is the object "/" + name, exactly one LocalizationInfo (other
// processes map it as that record, so nothing else lives in it). Its lock is
// a robust process-shared mutex in an object of its own, "/" + name +
// "_lock" (the window's name as it is, so that every process that shares the
// window shares the lock):
//
//   offset 0  set-up state byte (0 not set up, 2 being set up, 1 ready)
//   offset 1  update mark: 1 from the moment a writer starts copying a record
//             into the window until it has copied all of it, under the lock
//   offset 8  pthread_mutex_t, PTHREAD_PROCESS_SHARED and PTHREAD_MUTEX_ROBUST
//   64 bytes in all
//
// Both objects are attached through ShmAttachment (common/utils/shm_attach.h),
// like the frame channels: checked and created the same way, and each name is
// removed only by the last process that uses its object. A process killed
// holding the lock costs the others nothing but the update it was making: the
// next locker recovers the mutex at once and says so in one WARN naming the
// window. A writer that died inside its copy leaves the update mark set, so
// every process, whichever takes the lock first, reads the half-written
// record as an empty window until a writer copies a whole one over it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/service_querier/localization_types.h"

namespace orvanta {
namespace common {

namespace utils {
class ShmAttachment;
}  // namespace utils

/// Appended to the window's name to name its lock object.
constexpr const char* kWindowLockSuffix = "_lock";

/// The lock object's layout.
struct WindowLockBlock {
  std::uint8_t state;   // 0 not set up, 2 being set up, 1 ready
  std::uint8_t update;  // 1 while a writer copies a record into the window
  std::uint8_t reserved[6];
  pthread_mutex_t mutex;
};
constexpr std::size_t kWindowLockSize = 64;
static_assert(offsetof(WindowLockBlock, update) == 1, "the update mark at 1");
static_assert(offsetof(WindowLockBlock, mutex) == 8, "the lock's mutex at 8");
static_assert(sizeof(WindowLockBlock) <= kWindowLockSize, "the lock object holds its layout");

/// The window record in the object "/" + name, created zero-filled by the
/// first process that attaches.
class SharedWindowMemory {
 public:
  /// Attaches the window; data() is nullptr when it cannot be had (logged).
  explicit SharedWindowMemory(const std::string& name);
  ~SharedWindowMemory();
  SharedWindowMemory(const SharedWindowMemory&) = delete;
  SharedWindowMemory& operator=(const SharedWindowMemory&) = delete;

  LocalizationInfo* data() const { return data_; }
  /// True (after one ERROR naming it) when the window was cut short under
  /// this process: it then reads as zeros, an empty window.
  bool cut() const;

 private:
  std::string name_;
  std::unique_ptr<utils::ShmAttachment> attachment_;
  LocalizationInfo* data_ = nullptr;
  mutable std::atomic<bool> cut_reported_{false};
};

/// The window's lock, in the object "/" + window + "_lock".
class SharedWindowLock {
 public:
  explicit SharedWindowLock(const std::string& window);
  ~SharedWindowLock();
  SharedWindowLock(const SharedWindowLock&) = delete;
  SharedWindowLock& operator=(const SharedWindowLock&) = delete;

  bool is_open() const { return mutex_ != nullptr; }
  /// Takes the lock. A live holder is waited for, in short slices, for as
  /// long as it holds it; one that died holding it is recovered at once (and
  /// said by the unlock() that follows).
  /// 0, or -1 when the lock object was cut short or the mutex is unusable
  /// (each said once with an ERROR).
  int lock();
  /// Releases the lock that lock() took.
  void unlock();

  // Under the lock. A writer brackets its copy of a record into the window
  // with BeginUpdate and EndUpdate; Torn() is true while the window holds a
  // record whose writer died before EndUpdate (said once per such record in
  // each process with a WARN): readers take it for an empty window.
  void BeginUpdate();
  void EndUpdate();
  bool Torn();

 private:
  bool Cut();
  void ReportDeadHolder();

  std::string window_;
  std::string name_;
  std::unique_ptr<utils::ShmAttachment> attachment_;
  pthread_mutex_t* mutex_ = nullptr;
  std::uint8_t* update_ = nullptr;
  std::atomic<bool> torn_reported_{false};
  // Under the lock: what unlock() says once it has released it.
  bool say_dead_holder_ = false;
  bool say_torn_ = false;
  std::atomic<bool> cut_reported_{false};
  std::atomic<bool> unusable_reported_{false};
};

}  // namespace common
}  // namespace orvanta
