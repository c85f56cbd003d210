// What every shared-memory channel, the camera block and the localization
// window share for working across processes: the names of their objects and
// semaphores, the growth of an object, the one-time set-up of a structure
// inside one, the robust process-shared mutex, and the bounded waits on
// another process (always on the monotonic clock).
//
// Names arrive from configuration and record files. Only a plain file-name
// alphabet is accepted, so that a name can never climb out of the
// shared-memory name space or address an unrelated object.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shared_mem_ipc.h"

namespace orvanta {
namespace common {
namespace utils {

/// Longest accepted system name of an object or semaphore, without the
/// leading '/'. glibc prefixes semaphore names with "sem." inside a 255-byte
/// file name, so this leaves room for that prefix.
constexpr std::size_t kMaxIpcNameLength = 240;

/// True when `name` is 1 to kMaxIpcNameLength characters of letters, digits,
/// '_', '-' and '.', and is neither "." nor "..".
bool IsValidIpcName(const std::string& name);

/// Same alphabet, but any length from 0 up to `max_length` (for name parts such
/// as receiver names that are later joined to a full name).
bool IsValidIpcNamePart(const std::string& part, std::size_t max_length);

/// The setting whose value every process puts before every channel name, so
/// that runs with different values never meet, and its longest value (set
/// out once, in the frame channel's public header).
using sensor::kChannelPrefixVariable;
using sensor::kMaxChannelPrefixLength;

/// The system name of channel `name`: the value of kChannelPrefixVariable
/// (when set) followed by `name`. False, with the reason in `why`, when the
/// prefix is outside the name alphabet or longer than kMaxChannelPrefixLength,
/// when `name` is no valid name, or when the name with the longest suffix the
/// channel adds (`suffix_length` characters) exceeds kMaxIpcNameLength; the
/// reason names the setting whenever the prefix is the cause.
bool ChannelIpcName(const std::string& name, std::size_t suffix_length, std::string* full, std::string* why);

/// Makes sure the object behind `fd` is at least `size` bytes long without
/// ever shrinking it, even when another process grows it at the same time.
/// Returns 0 or an errno value.
int GrowSharedObject(int fd, std::size_t size);

/// Runs the one-time set-up of a process-shared structure whose state byte
/// lives in shared memory: 0 = not set up, 2 = being set up, 1 = ready.
/// Exactly one caller runs `setup`; the others wait (up to about one second)
/// until it has finished. Returns true once the state is 1. The one one-time
/// set-up of every shared block (an attach adds the take-over of a set-up
/// whose starter died: ChannelAttach::SetUpOnce).
template <typename Setup>
bool InitSharedOnce(std::uint8_t* state, Setup setup);

bool WaitSharedInit(std::uint8_t* state);

/// Sets up a process-shared mutex that is also robust: when a process dies
/// holding it, the next locker gets it (kOwnerDied below) instead of waiting
/// for ever.
void InitRobustMutex(pthread_mutex_t* mutex);

enum class RobustLock {
  kLocked,     // locked
  kOwnerDied,  // locked after its holder died holding it: made consistent
               // again, but what it guards may be half-changed
  kTimedOut,   // not locked by the deadline (a live process holds it)
  kFailed,     // not locked: the mutex is unusable
};

/// Locks a mutex set up by InitRobustMutex, waiting at most until the
/// absolute CLOCK_MONOTONIC `deadline` from DeadlineAfterMs (an expired
/// deadline still takes a free mutex).
RobustLock LockRobustMutex(pthread_mutex_t* mutex, const struct timespec& deadline);

/// The deadline of every bounded wait on another process: the absolute
/// CLOCK_MONOTONIC time `timeout_ms` (negative counts as 0) from now; false
/// when the clock cannot be read. The wall clock is never used for a wait: a
/// vehicle steps it when GNSS or PTP locks, which would stretch a wait by the
/// step or end it at once.
bool DeadlineAfterMs(int timeout_ms, struct timespec* deadline);

/// Takes one post of `sem`, waiting at most until the CLOCK_MONOTONIC
/// `deadline` from DeadlineAfterMs (a signal does not end the wait). False on
/// timeout or error.
bool WaitSemaphoreUntil(sem_t* sem, const struct timespec& deadline);

/// sem_clockwait(sem, CLOCK_MONOTONIC, deadline): 0, or -1 with errno (EINTR
/// included). The one place that waits on a semaphore with a clock.
int SemClockWait(sem_t* sem, const struct timespec& deadline);

template <typename Setup>
bool InitSharedOnce(std::uint8_t* state, Setup setup) {
  std::uint8_t expected = 0;
  if (__atomic_compare_exchange_n(state, &expected, static_cast<std::uint8_t>(2), false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    setup();
    __atomic_store_n(state, static_cast<std::uint8_t>(1), __ATOMIC_RELEASE);
    return true;
  }
  return WaitSharedInit(state);
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
