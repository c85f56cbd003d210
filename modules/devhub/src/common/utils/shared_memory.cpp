#include "common/utils/shared_memory.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "common/utils/shm_attach.h"
#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/log.h"

namespace ecl {

namespace {

constexpr const char* kTag = "SHAREDMEMORY";
// A waiter for the lock looks this often whether its semaphore was cut short
// under it (then no unlock can reach it any more).
constexpr int kLockSliceMs = 1000;
// The same for the holder's mutex. An unlock wakes one waiter; one killed
// between that wake-up and taking the mutex takes the wake-up with it, and
// the others find the mutex free only when their slice ends.
constexpr int kHolderSliceMs = 50;

namespace checks = orvanta::common::utils;

void LogPosixError(int err) {
  ORV_ERROR(kTag) << "Posix error " << err << ": " << std::strerror(err) << ".";
}

}  // namespace

Semaphore::Semaphore(const std::string& name) : name_("/" + name) {
  if (!checks::IsValidIpcName(name)) {
    ORV_ERROR(kTag) << "invalid semaphore name \"" << name
                    << "\": use 1 to 240 letters, digits, '_', '-' or '.'";
    return;
  }
  // A lock is 0 (taken) or 1 (free); a semaphore of any other value is no
  // lock of this kind, and another user's would let that user hold ours.
  bool created = false;
  sem_t* sem = checks::OpenCheckedSemaphore(name, kTag, &created, 1, 1);
  if (sem == nullptr) return;  // said why

  const std::string holder_name = name + kSemaphoreHolderSuffix;
  checks::ShmAttachRequest request;
  request.name = holder_name;
  request.tag = kTag;
  request.kind = "semaphore holder";
  request.size = kSemaphoreHolderSize;
  request.rule = checks::ShmSizeRule::kExact;
  // The holder's mutex is held for as long as a user holds the lock, so an
  // attach never waits for it: it is set up here, under the attach lock.
  request.has_mutex = false;
  request.files = {holder_name};
  const auto join = [&](void* base, const checks::ShmJoinState& state) {
    auto* block = static_cast<SemaphoreHolderBlock*>(base);
    if (state.kind != checks::ShmJoinKind::kShared && __atomic_load_n(&block->state, __ATOMIC_ACQUIRE) != 1) {
      // New, or left half set up by users that are all gone.
      std::memset(static_cast<void*>(block), 0, sizeof(SemaphoreHolderBlock));
      checks::InitRobustMutex(&block->holder);
      __atomic_store_n(&block->state, static_cast<std::uint8_t>(1), __ATOMIC_RELEASE);
    }
    if (__atomic_load_n(&block->state, __ATOMIC_ACQUIRE) == 1) return true;
    ORV_ERROR(kTag) << "semaphore holder " << holder_name << " (" << checks::kShmDir << holder_name
                    << ") was never set up by the process that uses it";
    return false;
  };
  auto attachment = std::make_unique<checks::ShmAttachment>();
  const checks::ShmAttachResult result = attachment->Attach(request, join);
  if (result == checks::ShmAttachResult::kSizeConflict) {
    ORV_ERROR(kTag) << "semaphore holder " << holder_name << " is in use with " << attachment->size_found()
                    << " bytes, this side needs " << kSemaphoreHolderSize;
  }
  if (result != checks::ShmAttachResult::kAttached) {  // said why
    checks::CloseCheckedSemaphore(sem);
    if (created) checks::UnlinkSemaphore(name);
    return;
  }
  holder_object_ = std::move(attachment);
  block_ = static_cast<SemaphoreHolderBlock*>(holder_object_->base());
  sem_ = sem;
}

Semaphore::Semaphore() = default;

Semaphore::~Semaphore() {
  if (sem_ == nullptr) return;
  // A mutex still held would stay on this thread's list of held robust
  // mutexes after its memory is unmapped.
  if (HeldHere()) unlock();
  holder_object_->Detach([](void*, checks::RobustLock) {});
  holder_object_.reset();
  checks::CloseCheckedSemaphore(sem_);
  checks::UnlinkSemaphore(name_.substr(1));
}

bool Semaphore::Cut() {
  if (checks::ReportCutSemaphore(sem_, name_.substr(1), kTag)) return true;
  if (holder_object_ == nullptr || holder_object_->Intact()) return false;
  if (!holder_cut_reported_.exchange(true)) {
    ORV_ERROR(kTag) << "semaphore holder " << name_.substr(1) << kSemaphoreHolderSuffix << " (" << checks::kShmDir
                    << name_.substr(1) << kSemaphoreHolderSuffix
                    << ") was cut short under this process; the semaphore is neither taken nor given back here";
  }
  return true;
}

void Semaphore::MarkHeld() {
  holder_pid_.store(getpid());
  holder_thread_.store(std::this_thread::get_id());
}

bool Semaphore::HeldHere() const {
  // A child forked while the lock was held has the holder's thread id but
  // not its pid: the lock stays its parent's.
  return holder_thread_.load() == std::this_thread::get_id() && holder_pid_.load() == getpid();
}

void Semaphore::ReleaseHolder() {
  holder_thread_.store(std::thread::id());
  holder_pid_.store(0);
  pthread_mutex_unlock(&block_->holder);
}

int Semaphore::TakeHeld(bool wait, bool owner_died) {
  std::uint8_t* holding = &block_->holding;
  int value = -1;
  if (owner_died && __atomic_load_n(holding, __ATOMIC_SEQ_CST) == 1 && sem_getvalue(sem_, &value) == 0 && value == 0) {
    // The user that held the holder's mutex died with the mark set, after
    // taking the semaphore and before giving it back: the lock passes to
    // this one as it is.
    ORV_WARN(kTag) << "semaphore " << name_ << ": a process died holding it; taken over";
    MarkHeld();
    return 0;
  }
  // Set before the take, so that a holder killed right after it is known by
  // the mark it left.
  __atomic_store_n(holding, static_cast<std::uint8_t>(1), __ATOMIC_SEQ_CST);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (sem_trywait(sem_) == 0 && !Cut()) {
    MarkHeld();
    return 0;
  }
  // A process that uses the semaphore directly holds it; a death while it
  // is waited for must not be taken for a death of its holder.
  __atomic_store_n(holding, static_cast<std::uint8_t>(0), __ATOMIC_SEQ_CST);
  while (wait && !Cut()) {
    struct timespec deadline;
    if (!checks::DeadlineAfterMs(kLockSliceMs, &deadline)) break;
    const int rc = checks::SemClockWait(sem_, deadline);
    if (Cut()) break;
    if (rc == 0) {
      __atomic_store_n(holding, static_cast<std::uint8_t>(1), __ATOMIC_SEQ_CST);
      MarkHeld();
      return 0;
    }
    if (errno != EINTR && errno != ETIMEDOUT) break;
  }
  pthread_mutex_unlock(&block_->holder);
  return -1;
}

int Semaphore::lock() {
  if (sem_ == nullptr || Cut()) return -1;
  for (;;) {
    struct timespec slice;
    if (!checks::DeadlineAfterMs(kHolderSliceMs, &slice)) return -1;
    const checks::RobustLock got = checks::LockRobustMutex(&block_->holder, slice);
    const bool held = got == checks::RobustLock::kLocked || got == checks::RobustLock::kOwnerDied;
    if (Cut()) {
      if (held) pthread_mutex_unlock(&block_->holder);
      return -1;
    }
    if (held) return TakeHeld(true, got == checks::RobustLock::kOwnerDied);
    if (got == checks::RobustLock::kFailed) {
      if (!unusable_reported_.exchange(true)) {
        ORV_ERROR(kTag) << "semaphore holder " << name_.substr(1) << kSemaphoreHolderSuffix << " is unusable";
      }
      return -1;
    }
    // kTimedOut: a live user holds it.
  }
}

bool Semaphore::trylock() {
  if (sem_ == nullptr || Cut()) return false;
  struct timespec now;
  if (!checks::DeadlineAfterMs(0, &now)) return false;
  const checks::RobustLock got = checks::LockRobustMutex(&block_->holder, now);
  if (got != checks::RobustLock::kLocked && got != checks::RobustLock::kOwnerDied) return false;
  if (Cut()) {
    pthread_mutex_unlock(&block_->holder);
    return false;
  }
  return TakeHeld(false, got == checks::RobustLock::kOwnerDied) == 0;
}

int Semaphore::unlock() {
  if (sem_ == nullptr) return -1;
  const bool mine = HeldHere();
  int result = -1;
  int value = 0;
  if (!Cut() && sem_getvalue(sem_, &value) == 0 && !Cut()) {
    result = value == 1 ? 1 : (sem_post(sem_) == 0 && !Cut() ? 0 : -1);
  }
  if (mine) {
    // Cleared only once the semaphore is given back: a holder killed in
    // between leaves the mark with a free semaphore, which the next user
    // takes as usual. The holder's mutex is released even when the
    // semaphore was cut short, so that no user waits for it.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&block_->holding, static_cast<std::uint8_t>(0), __ATOMIC_SEQ_CST);
    ReleaseHolder();
  }
  return result;
}

int Semaphore::count() {
  if (sem_ == nullptr || Cut()) return -1;
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0 || Cut()) return -1;
  return value;
}

namespace ipc {

void openSharedSectionException() {
  const int err = errno;
  switch (err) {
    case ENOENT:
    case EINVAL:
    case ENAMETOOLONG:
      ORV_ERROR(kTag) << "Opening shared memory failed - pathname problem.";
      break;
    case EACCES:
      ORV_ERROR(kTag) << "Opening shared memory failed - permission denied.";
      break;
    case ENFILE:
    case EMFILE:
      ORV_ERROR(kTag) << "Opening shared memory failed - too many file connections already open.";
      break;
    case ENOSYS:
      ORV_ERROR(kTag) << "Opening shared memory failed - kernel system functions are not available (remake the "
                         "kernel).";
      break;
    case EEXIST:
      break;
    default:
      LogPosixError(err);
      break;
  }
}

void memoryMapException() {
  const int err = errno;
  switch (err) {
    case EPERM:
      ORV_ERROR(kTag) << "Shared mapping failed - EPERM (see man mmap).";
      break;
    case EBADF:
      ORV_ERROR(kTag) << "Shared mapping failed - not a valid file descriptor (see man mmap).";
      break;
    case EAGAIN:
      ORV_ERROR(kTag) << "Shared mapping failed - file locked or too much memory has been locked.";
      break;
    case ENOMEM:
      ORV_ERROR(kTag) << "Shared mapping failed - no mem available, or max mappings exceeded (see man mmap).";
      break;
    case EACCES:
      ORV_ERROR(kTag) << "Shared mapping failed - permission problems (see man mmap).";
      break;
    case ENODEV:
      ORV_ERROR(kTag) << "Shared mapping failed - underlying filesystem of the specified file doesn't support "
                         "memory mapping (see man mmap).";
      break;
    case EINVAL:
      ORV_ERROR(kTag) << "Shared mapping failed - start, length or offset were invalid or MAP_PRIVLOCE and "
                         "MAP_SHARED were either both present or both obso (see man mmap).";
      break;
    case ENFILE:
      ORV_ERROR(kTag) << "Shared mapping failed - system limit on the total number of open files has been "
                         "reached (see man mmap).";
      break;
    case ETXTBSY:
      ORV_ERROR(kTag) << "MAP_DENYWRITE was set but the object specified by fd is open for writing";
      break;
    default:
      LogPosixError(err);
      break;
  }
}

SharedMemoryBase::SharedMemoryBase(const std::string& name) : name_("/" + name) {}

SharedMemoryBase::~SharedMemoryBase() = default;

int SharedMemoryBase::open() {
  bool made = false;
  const int fd = checks::OpenCheckedObject(name_.substr(1), kTag, "shared memory " + name_, &made);
  if (made) created = true;
  return fd;
}

int SharedMemoryBase::unlink() {
  struct stat st;
  if (lstat((checks::kShmDir + name_.substr(1)).c_str(), &st) != 0) return -1;
  checks::UnlinkSharedObject(name_.substr(1));
  // Another user's object keeps its name.
  return lstat((checks::kShmDir + name_.substr(1)).c_str(), &st) != 0 ? 0 : -1;
}

bool SharedMemoryBase::Cut(const void* addr) const {
  if (addr == nullptr || attachment_ == nullptr || attachment_->Intact()) return false;
  if (!cut_reported_) {
    cut_reported_ = true;
    ORV_ERROR(kTag) << "shared memory " << name_ << " (" << checks::kShmDir << name_.substr(1)
                    << ") was cut short under this process; its contents here are zeros from now on";
  }
  return true;
}

void SharedMemoryBase::Detach(void*, std::size_t) {
  // Unmapped and closed without the channels' detach: the name is removed
  // by the creator (or whoever sets `created`), not by the last user.
  attachment_.reset();
}

void* SharedMemoryBase::Attach(std::size_t size, int flag) {
  if (!checks::IsValidIpcName(name_.substr(1))) {
    ORV_ERROR(kTag) << "invalid shared memory name \"" << name_.substr(1)
                    << "\": use 1 to 240 letters, digits, '_', '-' or '.'";
    return nullptr;
  }
  checks::ShmAttachRequest request;
  request.name = name_.substr(1);
  request.tag = kTag;
  request.kind = "shared memory";
  request.size = size;
  // A block of another size belongs to someone else (or to an older layout):
  // resizing it would cut a peer's mapping short, and replacing it would
  // hand its users two blocks.
  request.rule = checks::ShmSizeRule::kExactKept;
  request.has_mutex = false;  // the record fills the block: users lock a Semaphore
  request.files = {request.name};
  if (flag == O_RDONLY) {
    request.prot = PROT_READ;
  } else if (flag == O_WRONLY) {
    request.prot = PROT_WRITE;
  } else if (flag != O_RDWR) {
    ORV_WARN(kTag) << "input flag invalid. and auto setting for O_RDWR note: flag must be "
                      "O_RDWR/O_RDONLY/O_WRONLY";
  }
  auto attachment = std::make_unique<checks::ShmAttachment>();
  bool made = false;
  const auto join = [&made](void*, const checks::ShmJoinState& state) {
    made = state.kind == checks::ShmJoinKind::kNew;
    return true;
  };
  const checks::ShmAttachResult result = attachment->Attach(request, join);
  if (result == checks::ShmAttachResult::kSizeConflict) {
    ORV_ERROR(kTag) << "Shared memory " << name_ << " exists with " << attachment->size_found() << " bytes, expected "
                    << size << "; not attached.";
  }
  if (result != checks::ShmAttachResult::kAttached) return nullptr;  // said why
  created = made;
  attachment_ = std::move(attachment);
  return attachment_->base();
}

}  // namespace ipc
}  // namespace ecl
