#include "common/utils/shared_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utils/ipc_name.h"
#include "groundwork/log.h"

namespace ecl {

namespace {

constexpr const char* kTag = "SHAREDMEMORY";
constexpr mode_t kMode = 0660;

void LogPosixError(int err) {
  ORV_ERROR(kTag) << "Posix error " << err << ": " << std::strerror(err) << ".";
}

}  // namespace

Semaphore::Semaphore(const std::string& name) : name_("/" + name) {
  if (!orvanta::common::utils::IsValidIpcName(name)) {
    ORV_ERROR(kTag) << "invalid semaphore name \"" << name
                    << "\": use 1 to 240 letters, digits, '_', '-' or '.'";
    return;
  }
  sem_t* sem = sem_open(name_.c_str(), O_CREAT, kMode, 1);
  if (sem == SEM_FAILED) {
    const int err = errno;
    ORV_ERROR(kTag) << "Opening semaphore " << name_ << " failed: " << std::strerror(err);
    return;
  }
  sem_ = sem;
}

Semaphore::Semaphore() = default;

Semaphore::~Semaphore() {
  if (sem_ == nullptr) return;
  sem_close(sem_);
  sem_unlink(name_.c_str());
}

int Semaphore::lock() {
  if (sem_ == nullptr) return -1;
  int rc;
  do {
    rc = sem_wait(sem_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

bool Semaphore::trylock() { return sem_ != nullptr && sem_trywait(sem_) == 0; }

int Semaphore::unlock() {
  if (sem_ == nullptr) return -1;
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0) return -1;
  if (value == 1) return 1;
  return sem_post(sem_) == 0 ? 0 : -1;
}

int Semaphore::count() {
  if (sem_ == nullptr) return -1;
  int value = 0;
  if (sem_getvalue(sem_, &value) != 0) return -1;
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

int SharedMemoryBase::open() {
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
  if (fd != -1) {
    created = true;
    return fd;
  }
  if (errno == EEXIST) {
    return shm_open(name_.c_str(), O_RDWR, kMode);
  }
  return -1;
}

int SharedMemoryBase::unlink() { return shm_unlink(name_.c_str()); }

void* SharedMemoryBase::Attach(std::size_t size, int flag) {
  if (!orvanta::common::utils::IsValidIpcName(name_.substr(1))) {
    ORV_ERROR(kTag) << "invalid shared memory name \"" << name_.substr(1)
                    << "\": use 1 to 240 letters, digits, '_', '-' or '.'";
    return nullptr;
  }
  const int fd = open();
  if (fd == -1) {
    openSharedSectionException();
    return nullptr;
  }
  auto fail = [&]() -> void* {
    close(fd);
    if (created) unlink();
    created = false;
    return nullptr;
  };

  int prot = PROT_READ | PROT_WRITE;
  if (flag == O_RDONLY) {
    prot = PROT_READ;
  } else if (flag == O_WRONLY) {
    prot = PROT_WRITE;
  } else if (flag != O_RDWR) {
    ORV_WARN(kTag) << "input flag invalid. and auto setting for O_RDWR note: flag must be "
                      "O_RDWR/O_RDONLY/O_WRONLY";
  }

  // An existing block of another size belongs to someone else (or to an older
  // layout): resizing it would cut a peer's mapping short, so refuse it.
  if (!created) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      LogPosixError(errno);
      return fail();
    }
    if (st.st_size != 0 && static_cast<std::size_t>(st.st_size) != size) {
      ORV_ERROR(kTag) << "Shared memory " << name_ << " exists with " << st.st_size << " bytes, expected " << size
                      << "; not attached.";
      return fail();
    }
  }
  if (orvanta::common::utils::GrowSharedObject(fd, size) != 0) {
    ORV_ERROR(kTag) << "Shared memory created, but inflation to the desired size failed.";
    return fail();
  }
  void* addr = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    memoryMapException();
    return fail();
  }
  close(fd);
  return addr;
}

}  // namespace ipc
}  // namespace ecl
