#include "common/utils/shm_attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "groundwork/log.h"

namespace orvanta {
namespace common {
namespace utils {

namespace {

// Where glibc keeps shared-memory objects and named semaphores ("sem." + name).
constexpr const char* kShmDir = "/dev/shm/";

/// The group that ORVANTA_SHM_GROUP names, if any.
bool SharedGroup(gid_t* gid) {
  const char* value = std::getenv("ORVANTA_SHM_GROUP");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (end != value && *end == '\0') {
    *gid = static_cast<gid_t>(number);
    return true;
  }
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(value, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

mode_t CreateMode() {
  gid_t gid;
  return SharedGroup(&gid) ? 0660 : 0600;
}

/// Gives a newly created object its exact mode (the umask does not apply) and
/// the configured group.
void OwnNew(int fd, const std::string& path) {
  gid_t gid;
  const bool group = SharedGroup(&gid);
  if (fd != -1) {
    if (group && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return;
    fchmod(fd, group ? 0660 : 0600);
  } else {
    if (group && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return;
    chmod(path.c_str(), group ? 0660 : 0600);
  }
}

std::string UserName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  std::string text = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

/// Empty when `st` may be used; otherwise why not.
std::string Refusal(const struct stat& st) {
  std::ostringstream why;
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISREG(st.st_mode)) {
    why << "it is " << KindOf(st.st_mode) << " (owner " << UserName(st.st_uid) << ", mode " << mode << ")";
    return why.str();
  }
  gid_t gid = 0;
  const bool group = SharedGroup(&gid);
  const bool in_group = group && st.st_gid == gid;
  const bool owner = st.st_uid == geteuid() || in_group;
  const bool others_write = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !in_group);
  if (owner && !others_write) return std::string();
  why << "owner " << UserName(st.st_uid) << ", mode " << mode << "; only objects of " << UserName(geteuid())
      << (group ? " or of group " + std::to_string(gid) : std::string()) << " that no one else may write are used";
  return why.str();
}

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool MappedByOtherProcess(const struct stat& st) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  bool mapped = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (!mapped) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/maps";
    FILE* maps = std::fopen(path.c_str(), "re");
    if (maps == nullptr) continue;  // ended, or another user's
    while (getline(&line, &capacity, maps) != -1) {
      unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
      unsigned int major_no = 0, minor_no = 0;
      char perms[8];
      if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &offset, &major_no, &minor_no,
                      &inode) == 7 &&
          inode == static_cast<unsigned long long>(st.st_ino) && makedev(major_no, minor_no) == st.st_dev) {
        mapped = true;
        break;
      }
    }
    std::fclose(maps);
  }
  std::free(line);
  closedir(proc);
  return mapped;
}

void Pause(int ms) {
  struct timespec pause = {0, static_cast<long>(ms) * 1000000L};
  nanosleep(&pause, nullptr);
}

}  // namespace

int MarkLiveUser(int fd) { return Flock(fd, LOCK_SH | LOCK_NB); }

sem_t* OpenCheckedSemaphore(const std::string& name, const char* tag, bool* created) {
  *created = false;
  const std::string path = std::string(kShmDir) + "sem." + name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, CreateMode(), 0);
    if (sem != SEM_FAILED) {
      OwnNew(-1, path);
      *created = true;
      return sem;
    }
    if (errno != EEXIST) {
      ORV_ERROR(tag) << "cannot create semaphore " << name << ": " << std::strerror(errno);
      return nullptr;
    }
    // Judge the file before glibc maps it: a file of another size or kind is
    // no semaphore, and mapping it would read whatever it holds as a count.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
      if (errno == ENOENT) continue;  // removed meanwhile: create it
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): " << std::strerror(errno);
      return nullptr;
    }
    struct stat st;
    const int stat_rc = fstat(fd, &st);
    const int stat_errno = errno;
    close(fd);
    if (stat_rc != 0) {
      ORV_ERROR(tag) << "cannot read semaphore " << name << ": " << std::strerror(stat_errno);
      return nullptr;
    }
    std::string why = Refusal(st);
    if (why.empty() && static_cast<std::size_t>(st.st_size) != sizeof(sem_t)) {
      why = "it holds " + std::to_string(st.st_size) + " bytes, not a semaphore of " + std::to_string(sizeof(sem_t));
    }
    if (!why.empty()) {
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): " << why;
      return nullptr;
    }
    sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) {
      if (errno == ENOENT) continue;
      ORV_ERROR(tag) << "cannot open semaphore " << name << ": " << std::strerror(errno);
      return nullptr;
    }
    int value = 0;
    if (sem_getvalue(sem, &value) != 0 || value < 0 || value > kMaxSemaphoreValue) {
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): implausible value " << value;
      sem_close(sem);
      return nullptr;
    }
    return sem;
  }
  ORV_ERROR(tag) << "cannot open semaphore " << name << ": it keeps being removed";
  return nullptr;
}

bool DrainSemaphore(sem_t* sem) {
  if (sem == nullptr) return true;
  for (int i = 0; i <= kMaxSemaphoreValue; ++i) {
    if (sem_trywait(sem) != 0) return true;
  }
  return false;
}

void UnlinkSemaphore(const std::string& name) {
  struct stat st;
  const std::string path = std::string(kShmDir) + "sem." + name;
  if (lstat(path.c_str(), &st) != 0) return;
  gid_t gid;
  if (st.st_uid == geteuid() || (SharedGroup(&gid) && st.st_gid == gid)) sem_unlink(name.c_str());
}

ChannelAttach::ChannelAttach(const std::string& name, const char* tag) : name_(name), tag_(tag) {
  // A channel that its last user removed while this attach waited for its
  // lock is opened again under its name (which may belong to a new one).
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!Open()) return;
    if (!TakeLock()) return;
    struct stat st;
    if (fstat(fd_, &st) != 0) {
      ORV_ERROR(tag_) << "cannot read channel " << name_ << ": " << std::strerror(errno);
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
    ORV_ERROR(tag_) << "cannot read channel " << name_ << ": " << std::strerror(errno);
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
      ORV_ERROR(tag_) << "cannot lock channel " << name_ << " for attaching: " << std::strerror(errno);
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
