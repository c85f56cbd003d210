#include "common/utils/shared_memory.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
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
  sem_ = checks::OpenCheckedSemaphore(name, kTag, &created, 1, 1);
}

Semaphore::Semaphore() = default;

Semaphore::~Semaphore() {
  if (sem_ == nullptr) return;
  checks::CloseCheckedSemaphore(sem_);
  checks::UnlinkSemaphore(name_.substr(1));
}

bool Semaphore::Cut() { return checks::ReportCutSemaphore(sem_, name_.substr(1), kTag); }

int Semaphore::lock() {
  if (sem_ == nullptr || Cut()) return -1;
  for (;;) {
    struct timespec deadline;
    if (!checks::DeadlineAfterMs(kLockSliceMs, &deadline)) return -1;
    const int rc = checks::SemClockWait(sem_, deadline);
    if (Cut()) return -1;
    if (rc == 0) return 0;
    if (errno != EINTR && errno != ETIMEDOUT) return -1;
  }
}

bool Semaphore::trylock() { return sem_ != nullptr && !Cut() && sem_trywait(sem_) == 0 && !Cut(); }

int Semaphore::unlock() {
  if (sem_ == nullptr || Cut()) return -1;
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0 || Cut()) return -1;
  if (value == 1) return 1;
  return sem_post(sem_) == 0 && !Cut() ? 0 : -1;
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
