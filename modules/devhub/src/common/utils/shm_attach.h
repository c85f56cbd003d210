// Attaching to and detaching from a shared-memory channel, written once for
// every shared block: the frame channel, the virtual camera sender and
// receiver, the localization window with its lock object, and the blocks of
// ecl::SharedMemory (which leave through ~ShmAttachment, not Detach: their
// names go with their creator).
//
// A channel is one POSIX shared-memory object that holds, at fixed offsets, a
// set-up state byte (0 not set up, 2 being set up, 1 ready) and a robust
// process-shared mutex, plus names of its own (semaphores) that the channel
// code opens. A block whose layout leaves no room for them (a record that
// other processes map as it is) holds neither: its users lock another object
// (request.has_mutex false: the mutex half of step 4 and Detach's locking
// are skipped).
// ShmAttachment::Attach and ShmAttachment::Detach own the whole order; a
// channel supplies only what happens inside it (the join and leave callbacks,
// the removal of its other names).
//
// Attach(request, join) (steps 1-2: ChannelAttach; 3: Decide; 4: SizeAndMap,
// SetUpAndLock; 5-6: JoinAndMark):
//   1. Open the object, creating it when missing (checks and modes:
//      common/utils/shm_object_checks.h). Whether this process created the
//      file decides nothing about the channel.
//   2. Take the attach lock (below). An object whose name was removed
//      meanwhile is opened again under the name.
//   3. Decide under the attach lock, from the object as it is now:
//      - size 0: a new channel (whoever created the file). It is sized to
//        request.size, mapped and set up; join sees kNew.
//      - in use (another process holds a live-user mark or maps it): joined
//        as it is (kShared). Under kExact and kExactKept an object of
//        another size is refused (kSizeConflict, size_found() tells its
//        size); under
//        kAtLeast a smaller one is grown, never shrunk, and the whole object
//        is mapped.
//      - not in use (left by processes that ended without detaching): under
//        kExact an object of another size is replaced, never resized in
//        place: request.remove_names runs, the name is unlinked and a new
//        object is made (back to 1), so no mapper, seen or unseen, ever finds
//        its object shorter (kExactKept refuses it instead, as when in use);
//        but while processes of the group that this one
//        cannot inspect may map it, it is refused (one ERROR telling how to
//        remove it). Otherwise it is reclaimed; join sees kStale (with
//        hidden_peers set in that case, for join to decide from its header).
//   4. Map; set the mutex up once (a set-up left half-done on a channel not
//      in use is taken over); lock the mutex, waiting at most
//      request.lock_wait_ms (a mutex left unusable on a channel not in use is
//      set up again). owner_died tells join that a process died holding it.
//   5. join(base, state) runs under both locks with the object mapped: the
//      channel's own header work (counts, opening its semaphores, resetting a
//      stale slot). It returns false (having logged why) to abandon.
//   6. Mark this object as a live user, unlock the mutex, release the attach
//      lock. Any failure from 3 on undoes the mapping; a new object that this
//      attach set up and no one else uses is removed (its other names are
//      join's: a join that fails removes what it created).
//
// Detach(leave): attach lock; the mutex (bounded by request.lock_wait_ms);
// leave(base, lock), told whether the mutex is held (and whether its
// holder died);
// when no other process uses the channel any more (liveness, not the header's
// count): remove_names and the object's name; unlock; unmap every mapping;
// drop the live-user mark; release the attach lock; close.
//
// Lock order. (1) The attach lock: an exclusive open-file-description lock on
// the object's first byte, held by one attaching or detaching object at a time
// (in any process) for the whole of its attach or detach, waited for at most
// kAttachLockWaitMs. (2) The channel's own robust mutex inside the object.
// (1) is never taken while (2) is held. Set-up, take-over, reclaim,
// replacement and the removal of the names are decided under (1), so exactly
// one process takes a stale channel over and the others, waiting on (1),
// attach to its result. A process that dies holding (1) loses it with its
// descriptors; what it left half-done (a set-up flag stuck at "being set up",
// a mutex it held) is taken over by the next attacher.
//
// Liveness. A channel is in use while another process holds a live-user mark
// on it (a shared flock that every attached object keeps: the fast path) or
// maps the object (from /proc/<pid>/maps of the processes this user may read,
// so peers that follow the documented layout without taking the mark count).
// Only a channel that is not in use is taken over, reclaimed, replaced or
// removed. An attacher maps the object only once it holds (1), so attachers
// waiting on (1) never make a stale channel look used.
//
// Every mapping is guarded against the object being cut short
// (GuardSharedMapping); Intact() tells of a cut (SharedMappingCut), and the
// caller says so.
//
// Threads: one ShmAttachment serves one channel object; Attach and Detach are
// not called concurrently with each other or with MapAtLeast.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"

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

/// Which object sizes an attacher accepts.
enum class ShmSizeRule {
  kExact,    // exactly request.size (the frame channel)
  kAtLeast,  // request.size or more; grown when smaller, never shrunk
  kExactKept,  // exactly request.size; an object of another size is refused
               // (kSizeConflict) even when no process uses it: a record block
               // that processes of older builds map without the mark
};

/// What Attach found, as join sees it.
enum class ShmJoinKind {
  kNew,     // an object of size 0 under the attach lock: set up just now
  kStale,   // an object no other process uses (its users ended without
            // detaching): what its header counts is left over
  kShared,  // an object that another process uses
};

struct ShmJoinState {
  ShmJoinKind kind;
  bool owner_died;         // a process died holding the mutex: what it
                           // guards may be half-changed
  std::size_t found_size;  // the object's size under the attach lock
  bool hidden_peers = false;  // kStale: processes this one cannot inspect
                              // (other users of the group) may map it unseen;
                              // a channel whose header counts users is then
                              // not to be taken over (HiddenPeersRefusal)
};

enum class ShmAttachResult {
  kAttached,
  kSizeConflict,  // kExact, and a live process uses an object of another size
  kFailed,        // logged
};

struct ShmAttachRequest {
  std::string name;  // object name without the leading '/'
  const char* tag;   // log tag
  const char* kind = "channel";  // what log lines call the object
  std::size_t size;  // bytes this side needs mapped
  ShmSizeRule rule = ShmSizeRule::kExact;
  std::size_t state_offset = 0;  // the set-up state byte
  std::size_t mutex_offset = 8;  // the robust process-shared mutex
  std::string what = "its mutex";  // names the mutex in log lines
  int lock_wait_ms = 2000;         // longest wait for a mutex a live process holds
  /// False for a block without a state byte and mutex of its own (its users
  /// lock another object): nothing is set up or locked, join sees owner_died
  /// false, and leave is told kLocked while the object is intact (kFailed
  /// once it was cut short).
  bool has_mutex = true;
  /// The mapping's access. One without PROT_WRITE suits only a block without
  /// a mutex, which the attach never writes.
  int prot = PROT_READ | PROT_WRITE;
  /// Removes the channel's other names (semaphores) when the channel goes
  /// (its last user leaves, or a stale object is replaced); runs under the
  /// attach lock before the object's own name goes. May be empty.
  std::function<void()> remove_names;
  /// The channel's entries in kShmDir (object and semaphores), named in the
  /// refusal that tells how to remove a channel hidden peers may use.
  std::vector<std::string> files;
};

class ChannelAttach;

/// One channel object's attachment: the descriptor that carries its live-user
/// mark, and its mappings.
class ShmAttachment {
 public:
  ShmAttachment() = default;
  ~ShmAttachment();  // unmaps and closes without the detach protocol
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;

  using Join = std::function<bool(void* base, const ShmJoinState& state)>;
  /// `lock`: kLocked, kOwnerDied (a process died holding the mutex), or
  /// kTimedOut/kFailed (a live process keeps it, or the object was cut
  /// short): then the header must not be touched.
  using Leave = std::function<void(void* base, RobustLock lock)>;

  ShmAttachResult Attach(const ShmAttachRequest& request, const Join& join);
  /// Leaves the channel (see the top of this file). Does nothing when not
  /// attached.
  void Detach(const Leave& leave);

  bool attached() const { return base_ != nullptr; }
  void* base() const { return base_; }
  std::size_t mapped() const { return mapped_; }
  int fd() const { return fd_; }
  /// The object's size when Attach held the attach lock.
  std::size_t size_found() const { return size_found_; }
  /// The object still holds every byte mapped here (a process of this user
  /// may cut it short; touching a page beyond its end faults).
  bool Intact() const;
  /// Maps at least `size` bytes when the object holds them (a kAtLeast
  /// channel that a peer grew) and returns the new base; the earlier mapping
  /// stays valid until Detach, since a caller may still be inside it. nullptr
  /// (logged) when the object is shorter or cannot be mapped.
  void* MapAtLeast(std::size_t size);

 private:
  /// Steps 4 (the mutex), 5 and 6 of Attach on the object mapped at `addr`.
  ShmAttachResult JoinAndMark(ChannelAttach& attach, const ShmAttachRequest& request, void* addr,
                              std::size_t map_size, ShmJoinState state, const Join& join);
  void UnmapAll();

  ShmAttachRequest request_;
  int fd_ = -1;
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_found_ = 0;
  std::vector<std::pair<void*, std::size_t>> retired_;
};

/// One attach or detach of the object `name` under its attach lock.
/// (The building block of ShmAttachment.)
class ChannelAttach {
 public:
  /// Opens or creates the object `name`, checks it and takes its attach lock.
  /// An object whose last user removed it meanwhile is opened again under its
  /// name. Check locked(); failures are logged under `tag`.
  ChannelAttach(const std::string& name, const char* tag, const char* kind = "channel");
  /// Takes the attach lock of the attached object behind `fd` (not closed
  /// here) for a detach.
  ChannelAttach(int fd, const std::string& name, const char* tag, const char* kind = "channel");
  ~ChannelAttach();
  ChannelAttach(const ChannelAttach&) = delete;
  ChannelAttach& operator=(const ChannelAttach&) = delete;

  bool locked() const { return locked_; }
  int fd() const { return fd_; }
  /// The object was new: of size 0 when the attach lock was taken (whoever
  /// created the file). Decided under the lock, so exactly one attacher sets
  /// a new object up.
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
  const char* kind_;  // what log lines call the object
  int fd_ = -1;
  bool own_fd_ = true;
  bool created_ = false;
  bool locked_ = false;
  std::size_t size_ = 0;
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
