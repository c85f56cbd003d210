#include "common/shared_mem_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

void Drain(sem_t* sem) {
  if (sem == nullptr) return;
  while (sem_trywait(sem) == 0) {
  }
}

bool Deadline(int timeout_ms, struct timespec* deadline) {
  return common::utils::DeadlineAfterMs(timeout_ms, deadline);
}

// A live holder keeps the mutex for one frame copy; these bound the wait for
// one that does not release it (stopped in a debugger, say).
constexpr int kAttachLockMs = 2000;
constexpr int kDetachLockMs = 1000;
constexpr int kAttachAttempts = 3;

}  // namespace

SharedMemIPC::SharedMemIPC(const std::string& name, const int& size, const bool& overwrite)
    : name_(name), capacity_(size), overwrite_(overwrite) {
  const char* prefix = std::getenv(kChannelPrefixVariable);
  if (prefix != nullptr && *prefix != '\0') {
    if (!common::utils::IsValidIpcNamePart(prefix, kMaxChannelPrefixLength)) {
      ORV_ERROR(kTag) << kChannelPrefixVariable << " \"" << prefix << "\" is not a channel name prefix: use up to "
                      << kMaxChannelPrefixLength << " letters, digits, '_', '-' or '.'";
      return;
    }
    name_ = prefix + name;
  }
  if (size > MAX_DATA_SIZE) {
    ORV_ERROR(kTag) << "size_ over MAX_DATA_SIZE(" << size << " : " << MAX_DATA_SIZE << ")";
    capacity_ = MAX_DATA_SIZE;
  }
  if (capacity_ < 0) {
    ORV_ERROR(kTag) << "invalid size: " << size << " for channel " << name;
    return;
  }
  if (!common::utils::IsValidIpcName(name) ||
      name_.size() + std::strlen(kSemEmptySuffix) > common::utils::kMaxIpcNameLength) {
    ORV_ERROR(kTag) << "invalid channel name \"" << name
                    << "\": use 1 to 230 letters, digits, '_', '-' or '.'";
    return;
  }

  // A channel that its last user removed while this attach was on its way is
  // opened again under its name.
  for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
    if (Attach() == AttachResult::kDone) break;
  }
}

SharedMemIPC::AttachResult SharedMemIPC::Attach() {
  bool created = false;
  int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, kMode);
  if (fd != -1) {
    created = true;
  } else if (errno == EEXIST) {
    fd = shm_open(name_.c_str(), O_RDWR, kMode);
  }
  if (fd == -1) {
    ORV_ERROR(kTag) << "cannot open channel " << name_ << ": " << std::strerror(errno);
    return AttachResult::kDone;
  }

  bool sem_created = false;
  bool empty_created = false;
  const std::size_t total = static_cast<std::size_t>(capacity_) + kHeaderSize;
  void* addr = MAP_FAILED;
  // Releases what this attach opened when it cannot complete.
  auto fail = [&]() {
    if (addr != MAP_FAILED) munmap(addr, total);
    header_ = nullptr;
    payload_ = nullptr;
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
    return AttachResult::kDone;
  }

  // The size of an existing channel is judged under its mutex, once it is
  // known whether a live process uses it; here only an object too short for
  // the header (one its creator has not sized yet) is grown.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ORV_ERROR(kTag) << "cannot read the size of channel " << name_ << ": " << std::strerror(errno);
    fail();
    return AttachResult::kDone;
  }
  if (static_cast<std::size_t>(st.st_size) < static_cast<std::size_t>(kHeaderSize) &&
      common::utils::GrowSharedObject(fd, total) != 0) {
    ORV_ERROR(kTag) << "cannot size channel " << name_ << ": " << std::strerror(errno);
    fail();
    return AttachResult::kDone;
  }
  addr = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    ORV_ERROR(kTag) << "cannot map channel " << name_ << ": " << std::strerror(errno);
    fail();
    return AttachResult::kDone;
  }
  header_ = static_cast<FrameChannelHeader*>(addr);
  payload_ = static_cast<std::uint8_t*>(addr) + kHeaderSize;

  if (!common::utils::InitSharedOnce(&header_->init, [this]() { common::utils::InitRobustMutex(&header_->mutex); })) {
    // A set-up that never finished: its process died in between, unless a
    // live process still uses the channel.
    if (!common::utils::NoOtherLiveUser(fd, false)) {
      ORV_ERROR(kTag) << "channel " << name_ << " was never set up by its creator";
      fail();
      return AttachResult::kDone;
    }
    ORV_WARN(kTag) << "reclaiming channel " << name_ << ": its creator died while setting it up";
    common::utils::InitRobustMutex(&header_->mutex);
    __atomic_store_n(&header_->init, static_cast<std::uint8_t>(1), __ATOMIC_RELEASE);
  }
  struct timespec deadline;
  if (!Deadline(kAttachLockMs, &deadline)) {
    ORV_ERROR(kTag) << "clock_gettime";
    fail();
    return AttachResult::kDone;
  }
  common::utils::RobustLock lock = common::utils::LockRobustMutex(&header_->mutex, deadline);
  if ((lock == common::utils::RobustLock::kFailed || lock == common::utils::RobustLock::kTimedOut) &&
      common::utils::NoOtherLiveUser(fd, false)) {
    // No live process uses the channel, yet its mutex cannot be taken: it was
    // damaged, or left locked by a process of a build without robust mutexes.
    ORV_WARN(kTag) << "reclaiming channel " << name_ << ": its mutex was left unusable";
    common::utils::InitRobustMutex(&header_->mutex);
    lock = common::utils::LockRobustMutex(&header_->mutex, deadline);
  }
  if (lock == common::utils::RobustLock::kTimedOut || lock == common::utils::RobustLock::kFailed) {
    ORV_ERROR(kTag) << "channel " << name_ << ": "
                    << (lock == common::utils::RobustLock::kTimedOut
                            ? "its mutex is held by a live process that does not release it"
                            : "its mutex is unusable");
    fail();
    return AttachResult::kDone;
  }
  if (lock == common::utils::RobustLock::kOwnerDied) {
    header_->frame_valid = 0;
    ORV_WARN(kTag) << "channel " << name_ << ": a process died holding its mutex; the frame under way is dropped";
  }

  // Under the mutex: who uses the channel, and with which size.
  if (fstat(fd, &st) != 0) {
    ORV_ERROR(kTag) << "cannot read the size of channel " << name_ << ": " << std::strerror(errno);
    pthread_mutex_unlock(&header_->mutex);
    fail();
    return AttachResult::kDone;
  }
  if (st.st_nlink == 0) {
    // Its last user removed the channel meanwhile; the names may already
    // belong to a new one, so nothing is unlinked here.
    pthread_mutex_unlock(&header_->mutex);
    created = sem_created = empty_created = false;
    fail();
    return AttachResult::kRetry;
  }
  const std::size_t found = static_cast<std::size_t>(st.st_size);
  if (common::utils::NoOtherLiveUser(fd, false)) {
    if (!created && (header_->users != 0 || found != total)) {
      ORV_WARN(kTag) << "reclaiming channel " << name_ << ": no live process uses it (" << header_->users
                     << " users and " << (static_cast<long long>(found) - kHeaderSize)
                     << " bytes of payload left by processes that ended without detaching)";
    }
    if (found != total && ftruncate(fd, static_cast<off_t>(total)) != 0) {
      ORV_ERROR(kTag) << "cannot size channel " << name_ << ": " << std::strerror(errno);
      pthread_mutex_unlock(&header_->mutex);
      fail();
      return AttachResult::kDone;
    }
    header_->users = 0;
    header_->length = 0;
    header_->frame_valid = 0;
    header_->stamp = 0;
    // A frame announced by a dead writer is not in the slot any more.
    Drain(sem_);
    Drain(sem_empty_);
  } else if (found != total || (header_->users > 0 && header_->capacity != capacity_)) {
    const long long registered =
        found != total ? static_cast<long long>(found) - kHeaderSize : static_cast<long long>(header_->capacity);
    ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : " << registered << " (channel " << name_
                    << " is in use by a live process with a payload of " << registered << " bytes, this side asks for "
                    << capacity_ << ")";
    pthread_mutex_unlock(&header_->mutex);
    created = false;
    fail();
    return AttachResult::kDone;
  }
  const int marked = common::utils::MarkLiveUser(fd);
  if (marked != 0) {
    ORV_ERROR(kTag) << "cannot mark channel " << name_ << " as used: " << std::strerror(marked);
    pthread_mutex_unlock(&header_->mutex);
    fail();
    return AttachResult::kDone;
  }
  if (!overwrite_) PostIfZero(sem_empty_);  // the slot counts as free after every attach
  if (header_->users < 0) header_->users = 0;
  if (header_->users < INT32_MAX) header_->users += 1;
  header_->capacity = capacity_;
  pthread_mutex_unlock(&header_->mutex);
  fd_ = fd;
  ready_ = true;
  return AttachResult::kDone;
}

SharedMemIPC::~SharedMemIPC() {
  if (ready_) {
    struct timespec deadline;
    if (Deadline(kDetachLockMs, &deadline) && Lock(&deadline)) {
      if (header_->users > 0) header_->users -= 1;
      // The last live user removes the channel, also when users that were
      // killed left the count above zero. Unlinking before the mutex is
      // released narrows the window in which a new attacher could join a
      // channel that is being removed (it then sees the object unlinked and
      // opens a new one).
      if (common::utils::NoOtherLiveUser(fd_, true)) UnlinkAll();
      Unlock();
    } else {
      ORV_WARN(kTag) << "channel " << name_ << ": its mutex is held by a live process; detached without "
                     << "updating the channel";
    }
    munmap(header_, static_cast<std::size_t>(capacity_) + kHeaderSize);
    close(fd_);  // drops the live-user mark
    fd_ = -1;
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

bool SharedMemIPC::Lock(const struct timespec* deadline) {
  common::utils::RobustLock lock;
  if (deadline != nullptr) {
    lock = common::utils::LockRobustMutex(&header_->mutex, *deadline);
  } else {
    do {
      struct timespec slice;
      if (!Deadline(1000, &slice)) return false;
      lock = common::utils::LockRobustMutex(&header_->mutex, slice);
    } while (lock == common::utils::RobustLock::kTimedOut);
  }
  if (lock == common::utils::RobustLock::kOwnerDied) {
    // The dead holder may have been half-way through a frame: it is lost.
    header_->frame_valid = 0;
    ORV_WARN(kTag) << "channel " << name_ << ": a process died holding its mutex; the frame under way is dropped";
    return true;
  }
  return lock == common::utils::RobustLock::kLocked;
}

void SharedMemIPC::Unlock() { pthread_mutex_unlock(&header_->mutex); }

void SharedMemIPC::clean_sys() {
  if (!ready_) return;
  struct timespec deadline;
  if (!Deadline(kDetachLockMs, &deadline) || !Lock(&deadline)) return;
  if (header_->users <= 0) UnlinkAll();
  Unlock();
}

int SharedMemIPC::size() {
  if (!ready_) return 0;
  struct timespec deadline;
  if (!Deadline(kDetachLockMs, &deadline) || !Lock(&deadline)) return capacity_;  // as registered at attach
  const int capacity = header_->capacity;
  Unlock();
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
  if (!Lock(&deadline)) {
    if (!overwrite_) sem_post(sem_empty_);  // the slot stays free for the next try
    ORV_INFO(kTag) << "timeout";
    return AD_STATUS_INTERNAL_ERROR;
  }
  // Cleared first and set last: a frame whose writer dies half-way is never
  // taken for a whole one.
  header_->frame_valid = 0;
  if (len > 0) std::memcpy(payload_, data, static_cast<std::size_t>(len));
  header_->length = len;
  header_->stamp = stamp;
  header_->frame_valid = 1;
  int value = 0;
  if (sem_getvalue(sem_, &value) == 0 && value == 0) {
    sem_post(sem_);
  } else {
    ORV_WARN(kTag) << "multiple set";
  }
  Unlock();
  return AD_STATUS_SUCCESS;
}

void SharedMemIPC::FreeSlot() {
  if (!overwrite_) PostIfZero(sem_empty_);
}

int SharedMemIPC::Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log,
                       const struct timespec* deadline) {
  if (!Lock(deadline)) {
    sem_post(sem_);  // the frame stays announced for the next read
    if (log) {
      ORV_TRACE(kTag) << "timeout";
    }
    return -1;
  }
  const int length = header_->length;
  int result = -1;
  if (header_->frame_valid != 1) {
    if (log) {
      ORV_WARN(kTag) << "channel " << name_ << ": the frame in the slot is incomplete (a process died while "
                     << "handling it); dropped";
    }
  } else if (length < 0 || length > capacity_) {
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
  Unlock();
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
  return Take(buffer, size, stamp_out, true, &deadline);
}

int SharedMemIPC::get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out) {
  if (!ready_) return -1;
  int rc;
  do {
    rc = sem_wait(sem_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  return Take(buffer, size, stamp_out, false, nullptr);
}

}  // namespace sensor
}  // namespace orvanta
