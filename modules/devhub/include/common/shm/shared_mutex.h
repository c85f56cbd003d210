// The lock that lives inside a virtual camera's shared-memory block and works
// across processes.
//
// The block that holds it must be zero-filled when created; every process
// calls Init() (idempotent and safe against concurrent first users) before the
// first use. The lock is never torn down: it lives as long as the block.
//
// It is one robust process-shared mutex, taken by readers and writers alike:
// one party at a time is inside, each for the copy of one header or image
// set. pthreads has no robust readers-writer lock, and a count of readers
// inside cannot be repaired when a reader dies, so readers exclude each other
// too. A party that dies inside (also by SIGKILL) no longer blocks the
// others: the next one gets the lock and finds it damaged(), since the dead
// party may have left what the lock guards half-changed; it stays damaged
// until a writer has rewritten that state and calls ClearDamaged().
//
// Every wait is bounded (kSharedLockWaitMs): a live party that keeps the lock
// (one stopped in a debugger, say) makes ReadLock/WriteLock return false
// instead of holding the caller, so a stop request is seen soon after.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace orvanta {
namespace sensor {
namespace shm {

/// Longest wait for the lock, in ms.
constexpr int kSharedLockWaitMs = 1000;

class SharedMutex {
 public:
  /// Sets up the lock once; later calls (in any process) do nothing.
  void Init();
  bool is_init() const;

  /// Each takes the lock, waiting at most kSharedLockWaitMs; false when it
  /// was not taken (then there is nothing to unlock).
  bool ReadLock();
  void ReadUnLock();
  bool WriteLock();
  void WriteUnLock();

  /// True while what the lock guards may be half-changed by a party that
  /// died holding it. The caller holds the lock.
  bool damaged() const { return damaged_ != 0; }
  /// Declares the guarded state whole again. The caller holds the lock.
  void ClearDamaged() { damaged_ = 0; }

  // For the channel's attach protocol (common/utils/shm_attach.h), which
  // runs the one-time set-up and takes over a lock left unusable.
  std::uint8_t* init_flag() { return &init_; }
  pthread_mutex_t* native() { return &mutex_; }
  /// Sets the lock up, whatever it held; only while no one else can use it.
  void SetUp();
  /// Marks the guarded state damaged (a holder died). The caller holds the lock.
  void MarkDamaged() { damaged_ = 1; }

 private:
  bool Lock();

  std::uint8_t init_;        // 0 not set up, 2 being set up, 1 ready
  std::uint8_t damaged_;     // 1 after a holder died holding the lock
  std::uint8_t reserved0_[6];
  pthread_mutex_t mutex_;  // robust, process-shared
  // Held the write semaphore and the reader count of an earlier
  // readers-writer form; kept so that the header keeps its layout.
  std::uint8_t reserved1_[48];

  friend struct SharedMutexLayout;
};

/// Pins the cross-process layout of SharedMutex.
struct SharedMutexLayout {
  static_assert(sizeof(pthread_mutex_t) == 40, "process-shared mutex field is 40 bytes");
  static constexpr std::size_t kSize = 96;
  static constexpr std::size_t kInitOffset = offsetof(SharedMutex, init_);
  static constexpr std::size_t kDamagedOffset = offsetof(SharedMutex, damaged_);
  static constexpr std::size_t kMutexOffset = offsetof(SharedMutex, mutex_);
  static constexpr std::size_t kReserved1Offset = offsetof(SharedMutex, reserved1_);
};
static_assert(sizeof(SharedMutex) == SharedMutexLayout::kSize, "SharedMutex is 96 bytes");
static_assert(SharedMutexLayout::kInitOffset == 0, "init flag at 0");
static_assert(SharedMutexLayout::kDamagedOffset == 1, "damaged flag at 1");
static_assert(SharedMutexLayout::kMutexOffset == 8, "mutex at 8");
static_assert(SharedMutexLayout::kReserved1Offset == 48, "reserved from 48");

/// Holds the lock as a reader for its scope; check locked().
class ReadLock {
 public:
  explicit ReadLock(SharedMutex* mutex) : mutex_(mutex), locked_(mutex_->ReadLock()) {}
  ~ReadLock() {
    if (locked_) mutex_->ReadUnLock();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  bool locked() const { return locked_; }

 private:
  SharedMutex* mutex_;
  bool locked_;
};

/// Holds the lock as the writer for its scope; check locked().
class WriteLock {
 public:
  explicit WriteLock(SharedMutex* mutex) : mutex_(mutex), locked_(mutex_->WriteLock()) {}
  ~WriteLock() {
    if (locked_) mutex_->WriteUnLock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool locked() const { return locked_; }

 private:
  SharedMutex* mutex_;
  bool locked_;
};

}  // namespace shm
}  // namespace sensor
}  // namespace orvanta
