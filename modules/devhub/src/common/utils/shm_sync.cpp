#include "common/utils/shm_sync.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvanta {
namespace common {
namespace utils {

namespace {

#if defined(__SANITIZE_THREAD__)
#define ORVANTA_WAIT_IN_WALL_CLOCK_SLICES 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANTA_WAIT_IN_WALL_CLOCK_SLICES 1
#endif
#endif

#ifdef ORVANTA_WAIT_IN_WALL_CLOCK_SLICES
// ThreadSanitizer does not intercept the waits that take a clock
// (pthread_mutex_clocklock, sem_clockwait): it would see neither the lock nor
// the post that woke a waiter, and report a correct program as unlocking a
// free mutex and racing. Its build waits through the calls it does intercept
// (a semaphore in wall-clock slices of at most 20 ms, a mutex polled), each
// bounded by the monotonic deadline, so a wall clock stepped meanwhile moves
// no deadline there either.
constexpr long kSliceNs = 20 * 1000 * 1000L;

// The wall-clock end of the next slice of a wait until the monotonic
// `deadline`; `last` when the deadline comes within it.
void NextSlice(const struct timespec& deadline, struct timespec* slice, bool* last) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long left = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                   (deadline.tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  *last = left <= kSliceNs;
  const long long step = *last ? left : kSliceNs;
  clock_gettime(CLOCK_REALTIME, slice);
  slice->tv_sec += static_cast<time_t>(step / 1000000000LL);
  slice->tv_nsec += static_cast<long>(step % 1000000000LL);
  if (slice->tv_nsec >= 1000000000L) {
    slice->tv_sec += 1;
    slice->tv_nsec -= 1000000000L;
  }
}
#endif

int MutexClockLock(pthread_mutex_t* mutex, const struct timespec& deadline) {
#ifdef ORVANTA_WAIT_IN_WALL_CLOCK_SLICES
  // Polled: ThreadSanitizer's pthread_mutex_timedlock does not record a lock
  // taken over from a dead holder (EOWNERDEAD); its trylock does.
  for (;;) {
    const int rc = pthread_mutex_trylock(mutex);
    if (rc != EBUSY) return rc;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      return ETIMEDOUT;
    }
    const struct timespec pause{0, 1000 * 1000L};
    nanosleep(&pause, nullptr);
  }
#else
  return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

bool IsValidIpcNamePart(const std::string& part, std::size_t max_length) {
  if (part.size() > max_length) return false;
  for (char c : part) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool IsValidIpcName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return IsValidIpcNamePart(name, kMaxIpcNameLength);
}

bool ChannelIpcName(const std::string& name, std::size_t suffix_length, std::string* full, std::string* why) {
  const char* value = std::getenv(kChannelPrefixVariable);
  const std::string prefix = value != nullptr ? value : "";
  if (!IsValidIpcNamePart(prefix, kMaxChannelPrefixLength)) {
    *why = std::string(kChannelPrefixVariable) + " \"" + prefix + "\" is not a channel name prefix: use up to " +
           std::to_string(kMaxChannelPrefixLength) + " letters, digits, '_', '-' or '.'";
    return false;
  }
  const std::size_t longest = kMaxIpcNameLength > suffix_length ? kMaxIpcNameLength - suffix_length : 0;
  if (!IsValidIpcName(name) || name.size() > longest) {
    *why = "invalid channel name \"" + name + "\": use 1 to " + std::to_string(longest) +
           " letters, digits, '_', '-' or '.'";
    return false;
  }
  if (prefix.size() + name.size() > longest) {
    *why = "channel name \"" + name + "\" with the prefix \"" + prefix + "\" of " + kChannelPrefixVariable +
           " is " + std::to_string(prefix.size() + name.size()) + " characters long, more than the " +
           std::to_string(longest) + " a channel name may have: shorten the prefix or the name";
    return false;
  }
  *full = prefix + name;
  return true;
}

int GrowSharedObject(int fd, std::size_t size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (st.st_size >= 0 && static_cast<std::size_t>(st.st_size) >= size) return 0;
  // posix_fallocate only ever extends the object, so a concurrent attacher
  // that asked for more keeps its length.
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc == EOPNOTSUPP || rc == ENOSYS) {
    rc = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }
  return rc;
}

bool WaitSharedInit(std::uint8_t* state) {
  // The set-up takes microseconds; a state stuck at 2 means the process that
  // started it died in between.
  for (int i = 0; i < 1000; ++i) {
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 1) return true;
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return __atomic_load_n(state, __ATOMIC_ACQUIRE) == 1;
}

void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

RobustLock LockRobustMutex(pthread_mutex_t* mutex, const struct timespec& deadline) {
  const int rc = MutexClockLock(mutex, deadline);
  if (rc == 0) return RobustLock::kLocked;
  if (rc == EOWNERDEAD) {
    // Without this the mutex becomes unusable for every process once it is
    // unlocked.
    pthread_mutex_consistent(mutex);
    return RobustLock::kOwnerDied;
  }
  if (rc == ETIMEDOUT) return RobustLock::kTimedOut;
  return RobustLock::kFailed;
}

bool DeadlineAfterMs(int timeout_ms, struct timespec* deadline) {
  if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) return false;
  if (timeout_ms < 0) timeout_ms = 0;
  deadline->tv_sec += timeout_ms / 1000;
  deadline->tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

int SemClockWait(sem_t* sem, const struct timespec& deadline) {
#ifdef ORVANTA_WAIT_IN_WALL_CLOCK_SLICES
  for (;;) {
    struct timespec slice;
    bool last = false;
    NextSlice(deadline, &slice, &last);
    const int rc = sem_timedwait(sem, &slice);
    if (rc == 0 || errno != ETIMEDOUT || last) return rc;
  }
#else
  return sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
#endif
}

bool WaitSemaphoreUntil(sem_t* sem, const struct timespec& deadline) {
  int rc;
  do {
    rc = SemClockWait(sem, deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
