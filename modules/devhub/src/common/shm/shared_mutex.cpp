#include "common/shm/shared_mutex.h"

#include <cerrno>

#include "common/utils/ipc_name.h"

namespace orvanta {
namespace sensor {
namespace shm {

void SharedMutex::Init() {
  common::utils::InitSharedOnce(&init_, [this]() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&count_mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    sem_init(&write_.sem, 1, 1);
    readers_ = 0;
  });
}

bool SharedMutex::is_init() const { return __atomic_load_n(&init_, __ATOMIC_ACQUIRE) == 1; }

namespace {

void WaitSem(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

}  // namespace

void SharedMutex::ReadLock() {
  pthread_mutex_lock(&count_mutex_);
  if (readers_ == 0) WaitSem(&write_.sem);
  ++readers_;
  pthread_mutex_unlock(&count_mutex_);
}

void SharedMutex::ReadUnLock() {
  pthread_mutex_lock(&count_mutex_);
  --readers_;
  if (readers_ == 0) sem_post(&write_.sem);
  pthread_mutex_unlock(&count_mutex_);
}

void SharedMutex::WriteLock() { WaitSem(&write_.sem); }

void SharedMutex::WriteUnLock() { sem_post(&write_.sem); }

}  // namespace shm
}  // namespace sensor
}  // namespace orvanta
