#include "common/utils/shm_attach.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/utils/shm_fault.h"
#include "groundwork/log.h"

namespace orvanta {
namespace common {
namespace utils {

namespace {

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void Pause(int ms) {
  struct timespec pause = {0, static_cast<long>(ms) * 1000000L};
  nanosleep(&pause, nullptr);
}

/// Removes the name `name` only while it still names the object behind `fd`
/// (a name that a newer object took over is left alone).
void UnlinkIfSame(const std::string& name, int fd) {
  struct stat ours;
  struct stat named;
  if (fstat(fd, &ours) != 0 || lstat((kShmDir + name).c_str(), &named) != 0) return;
  if (ours.st_ino == named.st_ino && ours.st_dev == named.st_dev) shm_unlink(name.c_str());
}

}  // namespace

int MarkLiveUser(int fd) { return Flock(fd, LOCK_SH | LOCK_NB); }

void ShmFault(ShmFaultPoint point) {
  if (&orvanta_shm_fault_hook == nullptr) return;  // a program without the hook
  const ShmFaultHook hook = __atomic_load_n(&orvanta_shm_fault_hook, __ATOMIC_RELAXED);
  if (hook != nullptr) hook(point);
}

ChannelAttach::ChannelAttach(const std::string& name, const char* tag, const char* kind)
    : name_(name), tag_(tag), kind_(kind) {
  // A channel that its last user removed while this attach waited for its
  // lock is opened again under its name (which may belong to a new one).
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Open()) return;
    ShmFault(ShmFaultPoint::kAttachOpened);
    if (!TakeLock()) return;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      const int err = errno;  // before the logger can change it
      ORV_ERROR(tag_) << "cannot read " << kind_ << ' ' << name_ << ": " << std::strerror(err);
      return;
    }
    if (st.st_nlink > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      created_ = size_ == 0;
      return;
    }
    locked_ = false;
    close(fd_);
    fd_ = -1;
  }
  ORV_ERROR(tag_) << "cannot attach " << kind_ << ' ' << name_ << ": it keeps being removed";
}

ChannelAttach::ChannelAttach(int fd, const std::string& name, const char* tag, const char* kind)
    : name_(name), tag_(tag), kind_(kind), fd_(fd), own_fd_(false) {
  TakeLock();
}

ChannelAttach::~ChannelAttach() {
  if (locked_) {
    struct flock unlock = {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_len = 1;
    fcntl(fd_, F_OFD_SETLK, &unlock);
  }
  if (own_fd_ && fd_ != -1) close(fd_);
}

bool ChannelAttach::Open() {
  // Whether this process created the file tells only whose it is (its mode
  // and group); whether the channel is new is decided under the attach lock,
  // from its size.
  bool created_file = false;
  fd_ = OpenCheckedObject(name_, tag_, std::string(kind_) + ' ' + name_, &created_file);
  return fd_ != -1;
}

bool ChannelAttach::TakeLock() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 1;
  // Polled, so that a holder stopped in a debugger bounds the wait.
  int pause_ms = 1;
  for (int waited = 0; waited <= kAttachLockWaitMs; waited += pause_ms) {
    if (fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
      locked_ = true;
      return true;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      const int err = errno;  // before the logger can change it
      ORV_ERROR(tag_) << "cannot lock " << kind_ << ' ' << name_ << " for attaching: " << std::strerror(err);
      return false;
    }
    Pause(pause_ms);
    if (pause_ms < 8) pause_ms *= 2;
  }
  ORV_ERROR(tag_) << kind_ << ' ' << name_ << ": another process attaching or detaching does not finish";
  return false;
}

bool ChannelAttach::InUse(bool marked) {
  // An exclusive flock is granted only when no other open file description
  // holds any lock on the object. A conversion may drop a shared lock when it
  // fails, so the mark is taken again in either case; no other attacher can
  // test or set marks meanwhile, as they all hold the attach lock to do so.
  const bool alone = Flock(fd_, LOCK_EX | LOCK_NB) == 0;
  Flock(fd_, marked ? (LOCK_SH | LOCK_NB) : LOCK_UN);
  if (!alone) return true;
  struct stat st;
  if (fstat(fd_, &st) != 0) return true;  // cannot tell: keep it
  return MappedByOtherProcess(st);
}

bool ChannelAttach::SetUpOnce(std::uint8_t* state, const std::string& what, const std::function<void()>& setup) {
  const std::uint8_t seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
  if (seen == 1) return true;
  if (seen != 0 && !InUse()) {
    // No process uses the channel, so the one that started the set-up is
    // gone: it starts again from "not set up".
    ORV_WARN(tag_) << "taking over " << kind_ << ' ' << name_ << ": the process that set up " << what
                   << " died in between";
    __atomic_store_n(state, static_cast<std::uint8_t>(0), __ATOMIC_RELEASE);
  }
  // Otherwise a live peer that does not take the attach lock may be setting
  // it up: it is waited for.
  if (InitSharedOnce(state, setup)) return true;
  ORV_ERROR(tag_) << kind_ << ' ' << name_ << ": " << what << " was never set up by the process that uses it";
  return false;
}

RobustLock ChannelAttach::Lock(pthread_mutex_t* mutex, int wait_ms, const std::function<void()>& reset) {
  struct timespec deadline;
  if (!DeadlineAfterMs(wait_ms, &deadline)) return RobustLock::kFailed;
  RobustLock lock = LockRobustMutex(mutex, deadline);
  if ((lock == RobustLock::kFailed || lock == RobustLock::kTimedOut) && !InUse()) {
    // No other process uses the channel, so none is inside its mutex.
    ORV_WARN(tag_) << "taking over " << kind_ << ' ' << name_ << ": its mutex was left unusable";
    reset();
    lock = LockRobustMutex(mutex, deadline);
  }
  return lock;
}

void ChannelAttach::DropMark() { Flock(fd_, LOCK_UN); }

int ChannelAttach::TakeFd() {
  own_fd_ = false;
  return fd_;
}

// ---- ShmAttachment ------------------------------------------------------------

ShmAttachment::~ShmAttachment() {
  UnmapAll();
  if (fd_ != -1) close(fd_);
}

void ShmAttachment::UnmapAll() {
  if (base_ != nullptr) {
    UnguardSharedMapping(base_);
    munmap(base_, mapped_);
  }
  for (auto& mapping : retired_) {
    UnguardSharedMapping(mapping.first);
    munmap(mapping.first, mapping.second);
  }
  retired_.clear();
  base_ = nullptr;
  mapped_ = 0;
}

namespace {

/// What step 3 decided about the object under the attach lock.
enum class Decision {
  kMap,       // map it (state and map size filled in)
  kReplaced,  // a stale object of another size was replaced: another round
  kConflict,  // kSizeConflict
  kRefused,   // refused (logged)
};

/// Step 3: new, shared or stale, and what to map, from the object as it is
/// under the attach lock.
Decision Decide(ChannelAttach& attach, const ShmAttachRequest& request, ShmJoinState* state,
                std::size_t* map_size) {
  const std::string& name = request.name;
  const std::size_t found = attach.size();
  *state = ShmJoinState{ShmJoinKind::kNew, false, found};
  const bool in_use = attach.InUse();
  if (attach.created() && in_use) {
    // Of size 0 but mapped or marked: cut to nothing under its users, who
    // keep its old header in mind; setting it up anew would hand them a
    // channel they take for the old one.
    ORV_ERROR(request.tag) << request.kind << ' ' << name << " was cut to 0 bytes under processes that still use it; "
                           << "not set up anew while they do";
    return Decision::kRefused;
  }
  if (!attach.created()) state->kind = in_use ? ShmJoinKind::kShared : ShmJoinKind::kStale;
  *map_size = request.size;
  if (state->kind == ShmJoinKind::kStale) {
    // Processes of the group that this one cannot inspect may map it unseen.
    struct stat st;
    state->hidden_peers = fstat(attach.fd(), &st) != 0 || ScanMappers(st).hidden;
  }
  if (state->kind == ShmJoinKind::kNew || found == request.size) return Decision::kMap;
  if (request.rule == ShmSizeRule::kExactKept ||
      (request.rule == ShmSizeRule::kExact && state->kind == ShmJoinKind::kShared)) {
    return Decision::kConflict;
  }
  if (request.rule == ShmSizeRule::kExact && state->hidden_peers) {
    ORV_ERROR(request.tag) << HiddenPeersRefusal(std::string(request.kind) + " " + name, request.files);
    return Decision::kRefused;
  }
  if (request.rule == ShmSizeRule::kExact) {
    // Resizing in place would fault a mapper that the liveness scan cannot
    // see (another pid namespace, another user of the group); a new object
    // under the name leaves every such mapping whole.
    ORV_WARN(request.tag) << "replacing " << request.kind << ' ' << name
                          << ": no live process uses it, and its object holds " << found << " bytes where this side needs "
                          << request.size;
    if (request.remove_names) request.remove_names();
    UnlinkIfSame(name, attach.fd());
    return Decision::kReplaced;
  }
  if (found > request.size) *map_size = found;
  return Decision::kMap;
}

/// Step 4, first half: sizes the object (a new one before anyone maps it, an
/// existing one only grown) and maps it, guarded from the first touch.
/// nullptr (logged) on failure, with a new object's name removed.
void* SizeAndMap(ChannelAttach& attach, const ShmAttachRequest& request, const ShmJoinState& state,
                 std::size_t map_size) {
  const std::string& name = request.name;
  const int fd = attach.fd();
  const bool is_new = state.kind == ShmJoinKind::kNew;
  if (attach.size() < map_size) {
    errno = 0;
    const int sized = is_new ? (ftruncate(fd, static_cast<off_t>(map_size)) == 0 ? 0 : errno)
                             : GrowSharedObject(fd, map_size);
    if (sized != 0) {
      ORV_ERROR(request.tag) << "cannot size " << request.kind << ' ' << name << " to " << map_size
                             << " bytes: " << std::strerror(sized);
      if (is_new) UnlinkIfSame(name, fd);
      return nullptr;
    }
  }
  void* addr = mmap(nullptr, map_size, request.prot, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(request.tag) << "cannot map " << request.kind << ' ' << name << ": " << std::strerror(err);
    if (is_new) UnlinkIfSame(name, fd);
    return nullptr;
  }
  // Guarded from the first touch: a process that may write the object can
  // cut it short between any check of its size and an access.
  struct stat mapped;
  if (fstat(fd, &mapped) != 0 || !GuardSharedMapping(addr, map_size, mapped)) {
    ORV_ERROR(request.tag) << "cannot guard " << request.kind << ' ' << name << " against being cut short";
    munmap(addr, map_size);
    if (is_new) UnlinkIfSame(name, fd);
    return nullptr;
  }
  return addr;
}

/// Step 4, second half: sets the mutex at `base` up once and locks it,
/// telling `state` whether its holder died. False (logged) when it cannot
/// be locked.
bool SetUpAndLock(ChannelAttach& attach, const ShmAttachRequest& request, void* base, ShmJoinState* state) {
  auto* bytes = static_cast<std::uint8_t*>(base);
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(bytes + request.mutex_offset);
  const auto set_up = [mutex]() { InitRobustMutex(mutex); };
  if (!attach.SetUpOnce(bytes + request.state_offset, request.what, set_up)) return false;
  const RobustLock lock = attach.Lock(mutex, request.lock_wait_ms, set_up);
  if (lock == RobustLock::kTimedOut || lock == RobustLock::kFailed) {
    ORV_ERROR(request.tag) << request.kind << ' ' << request.name << ": "
                           << (lock == RobustLock::kTimedOut
                                   ? request.what + " is held by a live process that does not release it"
                                   : request.what + " is unusable");
    return false;
  }
  ShmFault(ShmFaultPoint::kAttachMutexLocked);
  state->owner_died = lock == RobustLock::kOwnerDied;
  return true;
}

}  // namespace

ShmAttachResult ShmAttachment::Attach(const ShmAttachRequest& request, const Join& join) {
  request_ = request;
  // Each round opens what the name holds now; a replaced object sends the
  // attach round once more, onto the new object.
  for (int round = 0; round < 3; ++round) {
    // Steps 1 and 2.
    ChannelAttach attach(request.name, request.tag, request.kind);
    if (!attach.locked()) return ShmAttachResult::kFailed;  // the attach said why
    ShmFault(ShmFaultPoint::kAttachLocked);
    size_found_ = attach.size();
    ShmJoinState state{ShmJoinKind::kNew, false, 0};
    std::size_t map_size = 0;
    switch (Decide(attach, request, &state, &map_size)) {
      case Decision::kMap:
        break;
      case Decision::kReplaced:
        continue;
      case Decision::kConflict:
        return ShmAttachResult::kSizeConflict;
      case Decision::kRefused:
        return ShmAttachResult::kFailed;
    }
    void* addr = SizeAndMap(attach, request, state, map_size);
    if (addr == nullptr) return ShmAttachResult::kFailed;
    return JoinAndMark(attach, request, addr, map_size, state, join);
  }
  ORV_ERROR(request.tag) << "cannot attach " << request.kind << ' ' << request.name << ": it keeps being replaced";
  return ShmAttachResult::kFailed;
}

ShmAttachResult ShmAttachment::JoinAndMark(ChannelAttach& attach, const ShmAttachRequest& request, void* addr,
                                           std::size_t map_size, ShmJoinState state, const Join& join) {
  auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<std::uint8_t*>(addr) + request.mutex_offset);
  // Undoes this attach; a new object that nobody else took up meanwhile
  // goes with it (a documented-layout peer may have mapped it).
  const auto fail = [&]() {
    UnguardSharedMapping(addr);
    munmap(addr, map_size);
    if (state.kind == ShmJoinKind::kNew && !attach.InUse()) UnlinkIfSame(request.name, attach.fd());
    return ShmAttachResult::kFailed;
  };
  const auto unlock = [&]() {
    if (request.has_mutex) pthread_mutex_unlock(mutex);
  };
  // Step 4, second half.
  if (request.has_mutex && !SetUpAndLock(attach, request, addr, &state)) return fail();
  // Step 5.
  if (!join(addr, state)) {
    unlock();
    return fail();
  }
  // Step 6.
  const int marked = MarkLiveUser(attach.fd());
  if (marked != 0) {
    ORV_ERROR(request.tag) << "cannot mark " << request.kind << ' ' << request.name
                           << " as used: " << std::strerror(marked);
    unlock();
    return fail();
  }
  unlock();
  fd_ = attach.TakeFd();
  base_ = addr;
  mapped_ = map_size;
  return ShmAttachResult::kAttached;
}

void ShmAttachment::Detach(const Leave& leave) {
  if (base_ == nullptr) return;
  {
    // The attach lock first (lock order), so that no attacher joins a
    // channel that is being removed.
    ChannelAttach detach(fd_, request_.name, request_.tag, request_.kind);
    if (detach.locked()) ShmFault(ShmFaultPoint::kDetachLocked);
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(static_cast<std::uint8_t*>(base_) + request_.mutex_offset);
    RobustLock lock = RobustLock::kFailed;
    struct timespec deadline;
    if (!request_.has_mutex) {
      if (Intact()) lock = RobustLock::kLocked;  // nothing here to exclude others from
    } else if (Intact() && DeadlineAfterMs(request_.lock_wait_ms, &deadline)) {
      lock = LockRobustMutex(mutex, deadline);
    }
    const bool locked = request_.has_mutex && (lock == RobustLock::kLocked || lock == RobustLock::kOwnerDied);
    leave(base_, lock);
    // The last live user removes the channel, also when users that were
    // killed left the header's count above zero; never while another
    // process maps it.
    if (detach.locked() && !detach.InUse(true)) {
      if (request_.remove_names) request_.remove_names();
      UnlinkIfSame(request_.name, fd_);
    }
    if (locked) pthread_mutex_unlock(mutex);
    // Unmapped and unmarked before the attach lock goes: the next detacher
    // then sees this user gone.
    UnmapAll();
    detach.DropMark();
  }
  close(fd_);
  fd_ = -1;
}

bool ShmAttachment::Intact() const {
  return fd_ != -1 && base_ != nullptr && !SharedMappingCut(base_, fd_, mapped_);
}

void* ShmAttachment::MapAtLeast(std::size_t size) {
  if (base_ == nullptr) return nullptr;
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < size) {
    ORV_ERROR(request_.tag) << request_.kind << ' ' << request_.name << " holds fewer bytes than " << size;
    return nullptr;
  }
  if (size <= mapped_) return base_;
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (addr == MAP_FAILED) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(request_.tag) << "cannot map " << request_.kind << ' ' << request_.name << ": " << std::strerror(err);
    return nullptr;
  }
  if (!GuardSharedMapping(addr, size, st)) {
    ORV_ERROR(request_.tag) << "cannot guard " << request_.kind << ' ' << request_.name << " against being cut short";
    munmap(addr, size);
    return nullptr;
  }
  retired_.emplace_back(base_, mapped_);
  base_ = addr;
  mapped_ = size;
  return base_;
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
