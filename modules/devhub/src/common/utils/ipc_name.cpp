/*
 * Holds the building blocks for sharing memory between processes: checking and composing object
 * names, sizing an object, waiting for its set-up, and locking or waiting with a time limit. The
 * functions keep no state of their own and report failure through return values. A deadline from
 * DeadlineAfterMs is an absolute CLOCK_MONOTONIC time, the clock that LockRobustMutex and
 * WaitSemaphoreUntil measure against, so one deadline can bound several waits in a row.
 */
#include "common/utils/ipc_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace orvanta {
namespace common {
namespace utils {

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

// An empty part passes, which lets an unset prefix through; IsValidIpcName refuses empty names
// itself. A slash is not an allowed character, so a part cannot add a path component.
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
  // The subtraction is unsigned and would wrap for an oversized suffix. With 0 here every name is
  // refused, since an empty one is invalid too.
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

// Returns 0 or an errno value. An object that is already large enough is left alone, never shrunk.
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
    // The acquire load makes what the initializer wrote before a release store of 1 visible to
    // this process.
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

// The caller holds the mutex after kOwnerDied as well as kLocked and must unlock it in both cases;
// after kOwnerDied the protected data may be half updated.
RobustLock LockRobustMutex(pthread_mutex_t* mutex, const struct timespec& deadline) {
  const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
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
  // Carries into seconds, as tv_nsec must stay below one second: 1500 ms after 10.7 s gives 11 s
  // and 1200000000 ns, stored as 12 s and 200000000 ns.
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

// A signal restarts the wait without lengthening it, because the deadline is absolute. On false,
// errno tells a timeout from another error.
bool WaitSemaphoreUntil(sem_t* sem, const struct timespec& deadline) {
  int rc;
  do {
    rc = sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
