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

ChannelAttach::ChannelAttach(const std::string& name, const char* tag) : name_(name), tag_(tag) {
  // A channel that its last user removed while this attach waited for its
  // lock is opened again under its name (which may belong to a new one).
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Open()) return;
    ShmFault(ShmFaultPoint::kAttachOpened);
    if (!TakeLock()) return;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      const int err = errno;  // before the logger can change it
      ORV_ERROR(tag_) << "cannot read channel " << name_ << ": " << std::strerror(err);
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
  ORV_ERROR(tag_) << "cannot attach channel " << name_ << ": it keeps being removed";
}

ChannelAttach::ChannelAttach(int fd, const std::string& name, const char* tag)
    : name_(name), tag_(tag), fd_(fd), own_fd_(false) {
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
  // O_EXCL only tells whose file it is (its mode and group); whether the
  // channel is new is decided under the attach lock, from its size.
  fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, CreateMode());
  if (fd_ != -1) {
    OwnNew(fd_, std::string());
    return true;
  }
  if (errno == EEXIST) fd_ = shm_open(name_.c_str(), O_RDWR, 0);
  if (fd_ == -1) {
    const int open_errno = errno;
    const std::string path = kShmDir + name_;
    struct stat st;
    std::string kind;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) kind = std::string(" (it is ") + KindOf(st.st_mode) + ")";
    ORV_ERROR(tag_) << "cannot open channel " << name_ << " (" << path << "): " << std::strerror(open_errno) << kind;
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(tag_) << "cannot read channel " << name_ << ": " << std::strerror(err);
    return false;
  }
  const std::string why = Refusal(st);
  if (!why.empty()) {
    ORV_ERROR(tag_) << "refusing channel " << name_ << " (" << kShmDir << name_ << "): " << why;
    return false;
  }
  return true;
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
      ORV_ERROR(tag_) << "cannot lock channel " << name_ << " for attaching: " << std::strerror(err);
      return false;
    }
    Pause(pause_ms);
    if (pause_ms < 8) pause_ms *= 2;
  }
  ORV_ERROR(tag_) << "channel " << name_ << ": another process attaching or detaching does not finish";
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
  std::uint8_t seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
  if (seen == 1) return true;
  if (seen != 0 && InUse()) {
    // A live peer that does not take the attach lock is setting it up.
    if (WaitSharedInit(state)) return true;
    ORV_ERROR(tag_) << "channel " << name_ << ": " << what << " was never set up by the process that uses it";
    return false;
  }
  if (seen != 0) {
    ORV_WARN(tag_) << "taking over channel " << name_ << ": the process that set up " << what
                   << " died in between";
  }
  __atomic_store_n(state, static_cast<std::uint8_t>(2), __ATOMIC_RELEASE);
  setup();
  __atomic_store_n(state, static_cast<std::uint8_t>(1), __ATOMIC_RELEASE);
  return true;
}

RobustLock ChannelAttach::Lock(pthread_mutex_t* mutex, int wait_ms, const std::function<void()>& reset) {
  struct timespec deadline;
  if (!DeadlineAfterMs(wait_ms, &deadline)) return RobustLock::kFailed;
  RobustLock lock = LockRobustMutex(mutex, deadline);
  if ((lock == RobustLock::kFailed || lock == RobustLock::kTimedOut) && !InUse()) {
    // No other process uses the channel, so none is inside its mutex.
    ORV_WARN(tag_) << "taking over channel " << name_ << ": its mutex was left unusable";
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

ShmAttachResult ShmAttachment::Attach(const ShmAttachRequest& request, const Join& join) {
  request_ = request;
  const char* tag = request.tag;
  const std::string& name = request.name;
  // Each round opens what the name holds now; a replaced object sends the
  // attach round once more, onto the new object.
  for (int round = 0; round < 3; ++round) {
    ChannelAttach attach(name, tag);
    if (!attach.locked()) return ShmAttachResult::kFailed;  // the attach said why
    ShmFault(ShmFaultPoint::kAttachLocked);
    const int fd = attach.fd();
    const std::size_t found = attach.size();
    size_found_ = found;
    ShmJoinState state{ShmJoinKind::kNew, false, found};
    const bool in_use = attach.InUse();
    if (attach.created() && in_use) {
      // Of size 0 but mapped or marked: cut to nothing under its users, who
      // keep its old header in mind; setting it up anew would hand them a
      // channel they take for the old one.
      ORV_ERROR(tag) << "channel " << name << " was cut to 0 bytes under processes that still use it; "
                     << "not set up anew while they do";
      return ShmAttachResult::kFailed;
    }
    if (!attach.created()) state.kind = in_use ? ShmJoinKind::kShared : ShmJoinKind::kStale;
    std::size_t map_size = request.size;
    if (state.kind == ShmJoinKind::kStale) {
      // Processes of the group that this one cannot inspect may map it unseen.
      struct stat st;
      state.hidden_peers = fstat(fd, &st) != 0 || ScanMappers(st).hidden;
    }
    if (state.kind != ShmJoinKind::kNew && found != request.size) {
      if (request.rule == ShmSizeRule::kExact && state.kind == ShmJoinKind::kShared) {
        return ShmAttachResult::kSizeConflict;
      }
      if (request.rule == ShmSizeRule::kExact && state.hidden_peers) {
        ORV_ERROR(tag) << HiddenPeersRefusal("channel " + name, request.files);
        return ShmAttachResult::kFailed;
      }
      if (request.rule == ShmSizeRule::kExact) {
        // Resizing in place would fault a mapper that the liveness scan
        // cannot see (another pid namespace, another user of the group);
        // a new object under the name leaves every such mapping whole.
        ORV_WARN(tag) << "replacing channel " << name << ": no live process uses it, and its object holds " << found
                      << " bytes where this side needs " << request.size;
        if (request.remove_names) request.remove_names();
        UnlinkIfSame(name, fd);
        continue;
      }
      if (found > request.size) map_size = found;
    }
    // A new object is sized before anyone maps it; an existing one only grows.
    if (found < map_size) {
      errno = 0;
      const int sized = state.kind == ShmJoinKind::kNew
                            ? (ftruncate(fd, static_cast<off_t>(map_size)) == 0 ? 0 : errno)
                            : GrowSharedObject(fd, map_size);
      if (sized != 0) {
        ORV_ERROR(tag) << "cannot size channel " << name << " to " << map_size << " bytes: " << std::strerror(sized);
        if (state.kind == ShmJoinKind::kNew) UnlinkIfSame(name, fd);
        return ShmAttachResult::kFailed;
      }
    }
    void* addr = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
      const int err = errno;  // before the logger can change it
      ORV_ERROR(tag) << "cannot map channel " << name << ": " << std::strerror(err);
      if (state.kind == ShmJoinKind::kNew) UnlinkIfSame(name, fd);
      return ShmAttachResult::kFailed;
    }
    // Guarded from the first touch: a process that may write the object can
    // cut it short between any check of its size and an access.
    struct stat mapped;
    if (fstat(fd, &mapped) != 0 || !GuardSharedMapping(addr, map_size, mapped)) {
      ORV_ERROR(tag) << "cannot guard channel " << name << " against being cut short";
      munmap(addr, map_size);
      if (state.kind == ShmJoinKind::kNew) UnlinkIfSame(name, fd);
      return ShmAttachResult::kFailed;
    }
    auto* bytes = static_cast<std::uint8_t*>(addr);
    auto* flag = bytes + request.state_offset;
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(bytes + request.mutex_offset);
    // Undoes this attach; a new object that nobody else took up meanwhile
    // goes with it (a documented-layout peer may have mapped it).
    auto fail = [&]() {
      UnguardSharedMapping(addr);
      munmap(addr, map_size);
      if (state.kind == ShmJoinKind::kNew && !attach.InUse()) UnlinkIfSame(name, fd);
      return ShmAttachResult::kFailed;
    };
    const auto unlock = [&]() {
      if (request.has_mutex) pthread_mutex_unlock(mutex);
    };
    if (request.has_mutex) {
      const auto set_up = [mutex]() { InitRobustMutex(mutex); };
      if (!attach.SetUpOnce(flag, request.what, set_up)) return fail();
      const RobustLock lock = attach.Lock(mutex, request.lock_wait_ms, set_up);
      if (lock == RobustLock::kTimedOut || lock == RobustLock::kFailed) {
        ORV_ERROR(tag) << "channel " << name << ": "
                       << (lock == RobustLock::kTimedOut
                               ? request.what + " is held by a live process that does not release it"
                               : request.what + " is unusable");
        return fail();
      }
      ShmFault(ShmFaultPoint::kAttachMutexLocked);
      state.owner_died = lock == RobustLock::kOwnerDied;
    }
    if (!join(addr, state)) {
      unlock();
      return fail();
    }
    const int marked = MarkLiveUser(fd);
    if (marked != 0) {
      ORV_ERROR(tag) << "cannot mark channel " << name << " as used: " << std::strerror(marked);
      unlock();
      return fail();
    }
    unlock();
    fd_ = attach.TakeFd();
    base_ = addr;
    mapped_ = map_size;
    return ShmAttachResult::kAttached;
  }
  ORV_ERROR(tag) << "cannot attach channel " << name << ": it keeps being replaced";
  return ShmAttachResult::kFailed;
}

void ShmAttachment::Detach(const Leave& leave) {
  if (base_ == nullptr) return;
  {
    // The attach lock first (lock order), so that no attacher joins a
    // channel that is being removed.
    ChannelAttach detach(fd_, request_.name, request_.tag);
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
  if (fd_ == -1 || base_ == nullptr || SharedMappingCut(base_)) return false;
  struct stat st;
  return fstat(fd_, &st) == 0 && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) >= mapped_;
}

void* ShmAttachment::MapAtLeast(std::size_t size) {
  if (base_ == nullptr) return nullptr;
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < size) {
    ORV_ERROR(request_.tag) << "channel " << request_.name << " holds fewer bytes than " << size;
    return nullptr;
  }
  if (size <= mapped_) return base_;
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (addr == MAP_FAILED) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(request_.tag) << "cannot map channel " << request_.name << ": " << std::strerror(err);
    return nullptr;
  }
  if (!GuardSharedMapping(addr, size, st)) {
    ORV_ERROR(request_.tag) << "cannot guard channel " << request_.name << " against being cut short";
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
