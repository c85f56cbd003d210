// The attach and take-over protocol that every shared-memory channel (the
// frame channel and the virtual camera block) follows, written once.
//
// Objects: each object and semaphore passes the checks of
// common/utils/shm_object_checks.h before it is used.
//
// Lock order. (1) The attach lock: an exclusive open-file-description lock on
// the object's first byte, held by one attaching or detaching object at a time
// (in any process) for the whole of its attach or detach, waited for at most
// kAttachLockWaitMs. (2) The channel's own robust mutex inside the object.
// (1) is never taken while (2) is held. Set-up, take-over, reclaim, the user
// count and the removal of the names are decided under (1) only, so exactly
// one process takes a stale channel over and the others, waiting on (1),
// attach to its result. A process that dies holding (1) loses it with its
// descriptors; what it left half-done (a set-up flag stuck at "being set up",
// a mutex it held) is taken over by the next attacher.
//
// Liveness. A channel is in use while another process holds a live-user mark
// on it (a shared flock that every attached object keeps: the fast path) or
// maps the object (from /proc/<pid>/maps of the processes this user may read,
// so peers that follow the documented layout without taking the mark count).
// Only a channel that is not in use is taken over, reclaimed or removed. An
// attacher maps the object only once it holds (1), so attachers waiting on
// (1) never make a stale channel look used.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/utils/ipc_name.h"
#include "common/utils/shm_object_checks.h"

namespace orvanta {
namespace common {
namespace utils {

/// Longest wait for the attach lock, in ms. Holders keep it for one attach or
/// detach (a scan of /proc at most), so only a stalled holder hits this.
constexpr int kAttachLockWaitMs = 10000;

/// Marks the calling object as a live user of the object behind `fd` (a
/// shared flock on this open file description; the kernel drops it when the
/// process dies, also by SIGKILL). Returns 0 or an errno value. Called under
/// the attach lock.
int MarkLiveUser(int fd);

/// One attach or detach of the object `name` under its attach lock.
class ChannelAttach {
 public:
  /// Opens or creates the object `name`, checks it and takes its attach lock.
  /// An object whose last user removed it meanwhile is opened again under its
  /// name. Check locked(); failures are logged under `tag`.
  ChannelAttach(const std::string& name, const char* tag);
  /// Takes the attach lock of the attached object behind `fd` (not closed
  /// here) for a detach.
  ChannelAttach(int fd, const std::string& name, const char* tag);
  ~ChannelAttach();
  ChannelAttach(const ChannelAttach&) = delete;
  ChannelAttach& operator=(const ChannelAttach&) = delete;

  bool locked() const { return locked_; }
  int fd() const { return fd_; }
  /// This attach created the object.
  bool created() const { return created_; }
  /// The object's size when the lock was taken.
  std::size_t size() const { return size_; }

  /// The liveness rule: another process holds a live-user mark on the object
  /// or maps it. `marked`: this object holds a mark itself (a detach).
  bool InUse(bool marked = false);

  /// Runs the one-time set-up behind the state byte `state` (0 not set up, 2
  /// being set up, 1 ready). A set-up left unfinished on a channel that is not
  /// in use (its creator died in between) is taken over, with one WARN naming
  /// `what`. False when a live peer's set-up does not finish in time.
  bool SetUpOnce(std::uint8_t* state, const std::string& what, const std::function<void()>& setup);

  /// Locks the channel's robust mutex, waiting at most `wait_ms`. A mutex
  /// that cannot be taken on a channel not in use (damaged, or left locked by
  /// a process that could not release it) is set up again by `reset` and
  /// taken, with one WARN.
  RobustLock Lock(pthread_mutex_t* mutex, int wait_ms, const std::function<void()>& reset);

  /// Drops this object's live-user mark; a detach does so (after unmapping)
  /// before its attach lock goes, so the next detacher sees it gone.
  void DropMark();

  /// Hands the descriptor to the caller, which keeps it open while attached.
  int TakeFd();

 private:
  bool Open();
  bool TakeLock();

  std::string name_;
  const char* tag_;
  int fd_ = -1;
  bool own_fd_ = true;
  bool created_ = false;
  bool locked_ = false;
  std::size_t size_ = 0;
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
