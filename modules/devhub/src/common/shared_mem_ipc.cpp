#include "common/shared_mem_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utils/ipc_name.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "SHARED_MEMORY_IPC";
constexpr mode_t kMode = 0660;
constexpr int kHeaderSize = static_cast<int>(sizeof(FrameChannelHeader));
const char* const kSemSuffix = "_sem";
const char* const kSemEmptySuffix = "_sem_empty";

/// Opens or creates a named semaphore with value 0; `created` tells which.
sem_t* OpenSemaphore(const std::string& name, bool* created) {
  *created = false;
  sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, kMode, 0);
  if (sem != SEM_FAILED) {
    *created = true;
    return sem;
  }
  if (errno != EEXIST) return nullptr;
  sem = sem_open(name.c_str(), 0);
  return sem == SEM_FAILED ? nullptr : sem;
}

/// Absolute real-time deadline `timeout_ms` from now; false when the clock
/// cannot be read.
bool Deadline(int timeout_ms, struct timespec* deadline) {
  if (clock_gettime(CLOCK_REALTIME, deadline) != 0) return false;
  if (timeout_ms < 0) timeout_ms = 0;
  deadline->tv_sec += timeout_ms / 1000;
  deadline->tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline->tv_nsec >= 1000000000L) {
    deadline->tv_sec += 1;
    deadline->tv_nsec -= 1000000000L;
  }
  return true;
}

bool TimedWait(sem_t* sem, const struct timespec& deadline) {
  int rc;
  do {
    rc = sem_timedwait(sem, &deadline);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void PostIfZero(sem_t* sem) {
  int value = 0;
  if (sem_getvalue(sem, &value) == 0 && value == 0) sem_post(sem);
}

}  // namespace

SharedMemIPC::SharedMemIPC(const std::string& name, const int& size, const bool& overwrite)
    : name_(name), capacity_(size), overwrite_(overwrite) {
  if (size > MAX_DATA_SIZE) {
    ORV_ERROR(kTag) << "size_ over MAX_DATA_SIZE(" << size << " : " << MAX_DATA_SIZE << ")";
    capacity_ = MAX_DATA_SIZE;
  }
  if (capacity_ < 0) {
    ORV_ERROR(kTag) << "invalid size: " << size << " for channel " << name;
    return;
  }
  if (!common::utils::IsValidIpcName(name) ||
      name.size() + std::strlen(kSemEmptySuffix) > common::utils::kMaxIpcNameLength) {
    ORV_ERROR(kTag) << "invalid channel name \"" << name
                    << "\": use 1 to 230 letters, digits, '_', '-' or '.'";
    return;
  }

  bool created = false;
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
  if (fd != -1) {
    created = true;
  } else if (errno == EEXIST) {
    fd = shm_open(name_.c_str(), O_RDWR, kMode);
  }
  if (fd == -1) {
    ORV_ERROR(kTag) << "cannot open channel " << name_ << ": " << std::strerror(errno);
    return;
  }

  bool sem_created = false;
  bool empty_created = false;
  // Releases what this constructor opened when it cannot complete.
  auto fail = [&]() {
    if (fd != -1) close(fd);
    CloseSemaphores();
    if (sem_created) sem_unlink((name_ + kSemSuffix).c_str());
    if (empty_created) sem_unlink((name_ + kSemEmptySuffix).c_str());
    if (created) shm_unlink(name_.c_str());
  };

  sem_ = OpenSemaphore(name_ + kSemSuffix, &sem_created);
  if (sem_ != nullptr && !overwrite_) sem_empty_ = OpenSemaphore(name_ + kSemEmptySuffix, &empty_created);
  if (sem_ == nullptr || (!overwrite_ && sem_empty_ == nullptr)) {
    ORV_ERROR(kTag) << "cannot open the semaphores of channel " << name_ << ": " << std::strerror(errno);
    fail();
    return;
  }

  // An existing channel keeps its size: shrinking it would make a peer's
  // next access fault, and growing it would let frames the peer cannot hold.
  const std::size_t total = static_cast<std::size_t>(capacity_) + kHeaderSize;
  if (!created) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      ORV_ERROR(kTag) << "cannot read the size of channel " << name_ << ": " << std::strerror(errno);
      fail();
      return;
    }
    if (st.st_size != 0 && static_cast<std::size_t>(st.st_size) != total) {
      ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : "
                      << (static_cast<long long>(st.st_size) - kHeaderSize);
      fail();
      return;
    }
  }
  if (common::utils::GrowSharedObject(fd, total) != 0) {
    ORV_ERROR(kTag) << "cannot size channel " << name_ << ": " << std::strerror(errno);
    fail();
    return;
  }
  void* addr = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    ORV_ERROR(kTag) << "cannot map channel " << name_ << ": " << std::strerror(errno);
    fail();
    return;
  }
  close(fd);
  fd = -1;
  header_ = static_cast<FrameChannelHeader*>(addr);
  payload_ = static_cast<std::uint8_t*>(addr) + kHeaderSize;

  const bool initialised = common::utils::InitSharedOnce(&header_->init, [this]() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&header_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  });
  bool size_error = false;
  if (initialised) {
    pthread_mutex_lock(&header_->mutex);
    if (header_->users != 0 && header_->capacity != capacity_) {
      ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : " << header_->capacity;
      size_error = true;
    } else {
      if (!overwrite_) PostIfZero(sem_empty_);  // the slot counts as free after every attach
      header_->users += 1;
      header_->capacity = capacity_;
    }
    pthread_mutex_unlock(&header_->mutex);
  } else {
    ORV_ERROR(kTag) << "channel " << name_ << " was never set up by its creator";
  }
  if (!initialised || size_error) {
    munmap(header_, total);
    header_ = nullptr;
    payload_ = nullptr;
    fail();
    return;
  }
  ready_ = true;
}

SharedMemIPC::~SharedMemIPC() {
  if (ready_) {
    pthread_mutex_lock(&header_->mutex);
    header_->users -= 1;
    const bool last = header_->users <= 0;
    // Unlinking before the mutex is released narrows the window in which a
    // new attacher could join a channel that is being removed.
    if (last) UnlinkAll();
    pthread_mutex_unlock(&header_->mutex);
    munmap(header_, static_cast<std::size_t>(capacity_) + kHeaderSize);
  }
  CloseSemaphores();
}

void SharedMemIPC::CloseSemaphores() {
  if (sem_ != nullptr) sem_close(sem_);
  if (sem_empty_ != nullptr) sem_close(sem_empty_);
  sem_ = nullptr;
  sem_empty_ = nullptr;
}

void SharedMemIPC::UnlinkAll() {
  sem_unlink((name_ + kSemSuffix).c_str());
  sem_unlink((name_ + kSemEmptySuffix).c_str());
  shm_unlink(name_.c_str());
}

void SharedMemIPC::clean_sys() {
  if (!ready_) return;
  pthread_mutex_lock(&header_->mutex);
  if (header_->users <= 0) UnlinkAll();
  pthread_mutex_unlock(&header_->mutex);
}

int SharedMemIPC::size() {
  if (!ready_) return 0;
  pthread_mutex_lock(&header_->mutex);
  const int capacity = header_->capacity;
  pthread_mutex_unlock(&header_->mutex);
  return capacity;
}

adStatus_t SharedMemIPC::set(const std::uint8_t* data, const int& len, const std::uint64_t& stamp,
                             const int& timeout_ms) {
  if (!ready_ || len < 0 || len > capacity_ || (data == nullptr && len > 0)) return AD_STATUS_INTERNAL_ERROR;
  struct timespec deadline;
  if (!Deadline(timeout_ms, &deadline)) {
    ORV_ERROR(kTag) << "clock_gettime";
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (!overwrite_ && !TimedWait(sem_empty_, deadline)) {
    ORV_INFO(kTag) << "timeout";
    return AD_STATUS_INTERNAL_ERROR;
  }
  pthread_mutex_lock(&header_->mutex);
  if (len > 0) std::memcpy(payload_, data, static_cast<std::size_t>(len));
  header_->length = len;
  header_->stamp = stamp;
  int value = 0;
  if (sem_getvalue(sem_, &value) == 0 && value == 0) {
    sem_post(sem_);
  } else {
    ORV_WARN(kTag) << "multiple set";
  }
  pthread_mutex_unlock(&header_->mutex);
  return AD_STATUS_SUCCESS;
}

void SharedMemIPC::FreeSlot() {
  if (!overwrite_) PostIfZero(sem_empty_);
}

int SharedMemIPC::Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log) {
  pthread_mutex_lock(&header_->mutex);
  const int length = header_->length;
  int result = -1;
  if (length < 0 || length > capacity_) {
    // Never trust what another process left in the header: a length beyond
    // what this side mapped would read past the mapping.
    if (log) {
      ORV_ERROR(kTag) << "invalid frame length: " << length << ", capacity " << capacity_;
    }
  } else if (size < length || (buffer == nullptr && length > 0)) {
    if (log) {
      ORV_ERROR(kTag) << "invalid size: " << size << ", should be " << length;
    }
  } else {
    if (length > 0) std::memcpy(buffer, payload_, static_cast<std::size_t>(length));
    if (stamp_out != nullptr) *stamp_out = header_->stamp;
    result = length;
  }
  FreeSlot();  // a dropped frame frees the slot too, so the writer goes on
  pthread_mutex_unlock(&header_->mutex);
  return result;
}

int SharedMemIPC::timed_get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out,
                            const int& timeout_ms) {
  if (!ready_) {
    ORV_ERROR(kTag) << "Not ready";
    return -1;
  }
  struct timespec deadline;
  if (!Deadline(timeout_ms, &deadline)) {
    ORV_ERROR(kTag) << "clock_gettime";
    return -1;
  }
  if (!TimedWait(sem_, deadline)) {
    ORV_TRACE(kTag) << "timeout";
    return -1;
  }
  return Take(buffer, size, stamp_out, true);
}

int SharedMemIPC::get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out) {
  if (!ready_) return -1;
  int rc;
  do {
    rc = sem_wait(sem_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  return Take(buffer, size, stamp_out, false);
}

}  // namespace sensor
}  // namespace orvanta
