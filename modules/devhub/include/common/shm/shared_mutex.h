// A readers-writer lock that lives inside a shared-memory block and works
// across processes: any number of readers, or one writer.
//
// The block that holds it must be zero-filled when created; every process
// calls Init() (idempotent and safe against concurrent first users) before the
// first use. The lock is never torn down: it lives as long as the block.
//
// The first reader takes the write side on behalf of all readers and the last
// reader gives it back, possibly from another thread or process. The write side
// is therefore a process-shared semaphore, which any party may release, rather
// than a mutex, which only its owner may unlock. Neither side is favoured: a
// steady stream of overlapping readers keeps a writer waiting.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

namespace orvanta {
namespace sensor {
namespace shm {

class SharedMutex {
 public:
  /// Sets up the lock once; later calls (in any process) do nothing.
  void Init();
  bool is_init() const;

  void ReadLock();
  void ReadUnLock();
  void WriteLock();
  void WriteUnLock();

 private:
  union WriteSide {
    sem_t sem;
    unsigned char raw[40];
  };

  std::uint8_t init_;        // 0 not set up, 2 being set up, 1 ready
  std::uint8_t reserved0_[7];
  pthread_mutex_t count_mutex_;  // guards readers_
  WriteSide write_;              // held by a writer or on behalf of all readers
  std::int32_t readers_;
  std::uint8_t reserved1_[4];

  friend struct SharedMutexLayout;
};

/// Pins the cross-process layout of SharedMutex.
struct SharedMutexLayout {
  static_assert(sizeof(pthread_mutex_t) == 40, "process-shared mutex field is 40 bytes");
  static_assert(sizeof(sem_t) <= 40, "write side must fit its 40-byte field");
  static constexpr std::size_t kSize = 96;
  static constexpr std::size_t kCountMutexOffset = offsetof(SharedMutex, count_mutex_);
  static constexpr std::size_t kWriteOffset = offsetof(SharedMutex, write_);
  static constexpr std::size_t kReadersOffset = offsetof(SharedMutex, readers_);
};
static_assert(sizeof(SharedMutex) == SharedMutexLayout::kSize, "SharedMutex is 96 bytes");
static_assert(SharedMutexLayout::kCountMutexOffset == 8, "count mutex at 8");
static_assert(SharedMutexLayout::kWriteOffset == 48, "write side at 48");
static_assert(SharedMutexLayout::kReadersOffset == 88, "readers at 88");

/// Holds the read side for its scope.
class ReadLock {
 public:
  explicit ReadLock(SharedMutex* mutex) : mutex_(mutex) { mutex_->ReadLock(); }
  ~ReadLock() { mutex_->ReadUnLock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex* mutex_;
};

/// Holds the write side for its scope.
class WriteLock {
 public:
  explicit WriteLock(SharedMutex* mutex) : mutex_(mutex) { mutex_->WriteLock(); }
  ~WriteLock() { mutex_->WriteUnLock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex* mutex_;
};

}  // namespace shm
}  // namespace sensor
}  // namespace orvanta
