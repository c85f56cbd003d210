#include "common/utils/shm_attach.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

int MarkLiveUser(int fd) { return Flock(fd, LOCK_SH | LOCK_NB); }

ChannelAttach::ChannelAttach(const std::string& name, const char* tag) : name_(name), tag_(tag) {
  // A channel that its last user removed while this attach waited for its
  // lock is opened again under its name (which may belong to a new one).
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Open()) return;
    if (!TakeLock()) return;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      const int err = errno;  // before the logger can change it
      ORV_ERROR(tag_) << "cannot read channel " << name_ << ": " << std::strerror(err);
      return;
    }
    if (st.st_nlink > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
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
  created_ = false;
  fd_ = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, CreateMode());
  if (fd_ != -1) {
    created_ = true;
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

}  // namespace utils
}  // namespace common
}  // namespace orvanta
