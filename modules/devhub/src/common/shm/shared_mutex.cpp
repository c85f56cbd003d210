/*
 * Wraps one process-shared robust mutex, together with a flag that records the death of a holder,
 * as the lock of a shared memory block. Reader and writer calls all end in the same timed Lock.
 */
#include "common/shm/shared_mutex.h"

#include <time.h>

#include "common/utils/shm_sync.h"

namespace orvanta {
namespace sensor {
namespace shm {

void SharedMutex::Init() {
  common::utils::InitSharedOnce(&init_, [this]() { SetUp(); });
}

void SharedMutex::SetUp() {
  common::utils::InitRobustMutex(&mutex_);
  damaged_ = 0;
}

bool SharedMutex::is_init() const { return __atomic_load_n(&init_, __ATOMIC_ACQUIRE) == 1; }

bool SharedMutex::Lock() {
  struct timespec deadline;
  if (!common::utils::DeadlineAfterMs(kSharedLockWaitMs, &deadline)) return false;
  switch (common::utils::LockRobustMutex(&mutex_, deadline)) {
    case common::utils::RobustLock::kLocked:
      return true;
    case common::utils::RobustLock::kOwnerDied:
      // The mutex is held here too, so the caller must still unlock; the flag warns it of
      // half-written data.
      damaged_ = 1;
      return true;
    default:
      return false;
  }
}

// Readers exclude each other as well.
bool SharedMutex::ReadLock() { return Lock(); }

void SharedMutex::ReadUnLock() { pthread_mutex_unlock(&mutex_); }

bool SharedMutex::WriteLock() { return Lock(); }

void SharedMutex::WriteUnLock() { pthread_mutex_unlock(&mutex_); }

}  // namespace shm
}  // namespace sensor
}  // namespace orvanta
