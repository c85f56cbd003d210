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
#include "common/utils/shm_attach.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "SHARED_MEMORY_IPC";
constexpr int kHeaderSize = static_cast<int>(sizeof(FrameChannelHeader));
const char* const kSemSuffix = "_sem";
const char* const kSemEmptySuffix = "_sem_empty";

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

bool Deadline(int timeout_ms, struct timespec* deadline) {
  return common::utils::DeadlineAfterMs(timeout_ms, deadline);
}

// A live holder keeps the mutex for one frame copy; these bound the wait for
// one that does not release it (stopped in a debugger, say).
constexpr int kAttachLockMs = 2000;
constexpr int kDetachLockMs = 1000;

}  // namespace

SharedMemIPC::SharedMemIPC(const std::string& name, const int& size, const bool& overwrite)
    : name_(name), capacity_(size), overwrite_(overwrite) {
  std::string why;
  if (!common::utils::ChannelIpcName(name, std::strlen(kSemEmptySuffix), &name_, &why)) {
    ORV_ERROR(kTag) << why;
    return;
  }
  if (size > MAX_DATA_SIZE) {
    ORV_ERROR(kTag) << "size_ over MAX_DATA_SIZE(" << size << " : " << MAX_DATA_SIZE << ")";
    capacity_ = MAX_DATA_SIZE;
  }
  if (capacity_ < 0) {
    ORV_ERROR(kTag) << "invalid size: " << size << " for channel " << name;
    return;
  }
  Attach();
}

void SharedMemIPC::Attach() {
  common::utils::ChannelAttach attach(name_, kTag);
  if (!attach.locked()) return;  // the attach said why
  const int fd = attach.fd();
  const std::size_t total = static_cast<std::size_t>(capacity_) + kHeaderSize;
  const std::size_t found = attach.size();
  // Asked once: under the attach lock no other attacher changes the answer.
  const bool in_use = !attach.created() && attach.InUse();
  if (in_use && found != total) {
    ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : "
                    << static_cast<long long>(found) - kHeaderSize << " (channel " << name_
                    << " is in use by a live process with an object of " << found << " bytes, this side asks for "
                    << capacity_ << ")";
    return;
  }
  // Sized before it is mapped: nobody else maps a channel that is not in use.
  if (!in_use && found != total && ftruncate(fd, static_cast<off_t>(total)) != 0) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(kTag) << "cannot size channel " << name_ << ": " << std::strerror(err);
    return;
  }
  bool sem_created = false;
  bool empty_created = false;
  sem_ = common::utils::OpenCheckedSemaphore(name_ + kSemSuffix, kTag, &sem_created);
  if (sem_ != nullptr && !overwrite_) {
    sem_empty_ = common::utils::OpenCheckedSemaphore(name_ + kSemEmptySuffix, kTag, &empty_created);
  }
  void* addr = MAP_FAILED;
  // Releases what this attach opened when it cannot complete.
  auto fail = [&]() {
    if (addr != MAP_FAILED) {
      common::utils::UnguardSharedMapping(addr);
      munmap(addr, total);
    }
    header_ = nullptr;
    payload_ = nullptr;
    CloseSemaphores();
    if (sem_created) sem_unlink((name_ + kSemSuffix).c_str());
    if (empty_created) sem_unlink((name_ + kSemEmptySuffix).c_str());
    if (attach.created()) shm_unlink(name_.c_str());
  };
  if (sem_ == nullptr || (!overwrite_ && sem_empty_ == nullptr)) {
    fail();  // the semaphore said why
    return;
  }
  addr = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(kTag) << "cannot map channel " << name_ << ": " << std::strerror(err);
    fail();
    return;
  }
  // Guarded from the first touch: a process that may write the object can
  // cut it short between any check of its size and an access.
  struct stat mapped;
  if (fstat(fd, &mapped) != 0 || !common::utils::GuardSharedMapping(addr, total, mapped)) {
    ORV_ERROR(kTag) << "cannot guard channel " << name_ << " against being cut short";
    fail();
    return;
  }
  header_ = static_cast<FrameChannelHeader*>(addr);
  payload_ = static_cast<std::uint8_t*>(addr) + kHeaderSize;

  if (!attach.SetUpOnce(&header_->init, "its mutex", [this]() { common::utils::InitRobustMutex(&header_->mutex); })) {
    fail();
    return;
  }
  const common::utils::RobustLock lock =
      attach.Lock(&header_->mutex, kAttachLockMs, [this]() { common::utils::InitRobustMutex(&header_->mutex); });
  if (lock == common::utils::RobustLock::kTimedOut || lock == common::utils::RobustLock::kFailed) {
    ORV_ERROR(kTag) << "channel " << name_ << ": "
                    << (lock == common::utils::RobustLock::kTimedOut
                            ? "its mutex is held by a live process that does not release it"
                            : "its mutex is unusable");
    fail();
    return;
  }
  if (lock == common::utils::RobustLock::kOwnerDied) {
    header_->frame_valid = kFrameTorn;
    ORV_WARN(kTag) << "channel " << name_ << ": a process died holding its mutex; the frame under way is dropped";
  }

  // Users counted by processes this one cannot inspect may still be there.
  struct stat seen;
  if (!in_use && !attach.created() && header_->users > 0 && fstat(fd, &seen) == 0 &&
      common::utils::ScanMappers(seen).hidden) {
    ORV_ERROR(kTag) << common::utils::HiddenPeersRefusal(
        "channel " + name_, {name_, "sem." + name_ + kSemSuffix, "sem." + name_ + kSemEmptySuffix});
    Unlock();
    fail();
    return;
  }
  if (!in_use) {
    if (!attach.created() && (header_->users != 0 || found != total)) {
      ORV_WARN(kTag) << "reclaiming channel " << name_ << ": no live process uses it (" << header_->users
                     << " users and " << (static_cast<long long>(found) - kHeaderSize)
                     << " bytes of payload left by processes that ended without detaching)";
    }
    header_->users = 0;
    header_->length = kSlotEmpty;
    header_->frame_valid = 0;
    header_->stamp = 0;
    // Posts of a dead writer announce nothing that is still in the slot.
    if (!common::utils::DrainSemaphore(sem_) || !common::utils::DrainSemaphore(sem_empty_)) {
      ORV_ERROR(kTag) << "channel " << name_ << ": its semaphores keep being posted by a process outside the channel";
      Unlock();
      fail();
      return;
    }
    if (!overwrite_) sem_post(sem_empty_);  // the empty slot may be written
  } else if (header_->users > 0 && header_->capacity != capacity_) {
    ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : " << header_->capacity << " (channel " << name_
                    << " is in use by a live process with a payload of " << header_->capacity
                    << " bytes, this side asks for " << capacity_ << ")";
    Unlock();
    fail();
    return;
  } else if (!overwrite_ && empty_created) {
    // The first handshake user of a channel that overwriting users share:
    // the slot is free unless it holds an unread frame.
    int pending = 0;
    if (sem_getvalue(sem_, &pending) == 0 && pending == 0) sem_post(sem_empty_);
  }
  const int marked = common::utils::MarkLiveUser(fd);
  if (marked != 0) {
    ORV_ERROR(kTag) << "cannot mark channel " << name_ << " as used: " << std::strerror(marked);
    Unlock();
    fail();
    return;
  }
  if (header_->users < 0) header_->users = 0;
  if (header_->users < INT32_MAX) header_->users += 1;
  header_->capacity = capacity_;
  Unlock();
  fd_ = attach.TakeFd();
  ready_ = true;
}

SharedMemIPC::~SharedMemIPC() {
  if (ready_) {
    // The attach lock first (lock order), so that no attacher joins a
    // channel that is being removed.
    common::utils::ChannelAttach detach(fd_, name_, kTag);
    struct timespec deadline;
    if (Deadline(kDetachLockMs, &deadline) && Lock(&deadline)) {
      if (header_->users > 0) header_->users -= 1;
      // The last live user removes the channel, also when users that were
      // killed left the count above zero; never while another process maps it.
      if (detach.locked() && !detach.InUse(true)) UnlinkAll();
      Unlock();
    } else if (Intact()) {
      ORV_WARN(kTag) << "channel " << name_ << ": its mutex is held by a live process; detached without "
                     << "updating the channel";
    }
    common::utils::UnguardSharedMapping(header_);
    munmap(header_, static_cast<std::size_t>(capacity_) + kHeaderSize);
    detach.DropMark();
  }
  if (fd_ != -1) close(fd_);
  fd_ = -1;
  CloseSemaphores();
}

void SharedMemIPC::CloseSemaphores() {
  common::utils::CloseCheckedSemaphore(sem_);
  common::utils::CloseCheckedSemaphore(sem_empty_);
  sem_ = nullptr;
  sem_empty_ = nullptr;
}

void SharedMemIPC::UnlinkAll() {
  common::utils::UnlinkSemaphore(name_ + kSemSuffix);
  common::utils::UnlinkSemaphore(name_ + kSemEmptySuffix);
  shm_unlink(name_.c_str());
}

bool SharedMemIPC::Intact() {
  struct stat st;
  const std::size_t total = static_cast<std::size_t>(capacity_) + kHeaderSize;
  // A semaphore cut short wakes no one any more: the channel is as broken
  // as one whose object was cut (each reported once).
  if ((common::utils::SharedMappingCut(sem_) || common::utils::SharedMappingCut(sem_empty_)) &&
      (common::utils::ReportCutSemaphore(sem_, name_ + kSemSuffix, kTag) ||
       common::utils::ReportCutSemaphore(sem_empty_, name_ + kSemEmptySuffix, kTag))) {
    return false;
  }
  const bool stated = fstat(fd_, &st) == 0;
  if (!stated) st.st_size = 0;
  if (!common::utils::SharedMappingCut(header_) && stated && static_cast<std::size_t>(st.st_size) >= total) {
    return true;
  }
  if (!cut_short_logged_) {
    cut_short_logged_ = true;
    ORV_ERROR(kTag) << "channel " << name_ << " was cut to " << static_cast<long long>(st.st_size)
                    << " bytes under this process, which maps " << total << "; it is not touched any more";
  }
  return false;
}

bool SharedMemIPC::Lock(const struct timespec* deadline) {
  // Checked before every touch: a page beyond the object's end faults.
  if (!Intact()) return false;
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
    header_->frame_valid = kFrameTorn;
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
    if (Intact()) {  // else it said why
      ORV_INFO(kTag) << "timeout";
    }
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (!Lock(&deadline)) {
    if (!overwrite_) sem_post(sem_empty_);  // the slot stays free for the next try
    ORV_INFO(kTag) << "timeout";
    return AD_STATUS_INTERNAL_ERROR;
  }
  // A writer that dies half-way leaves the mutex to a process that marks the
  // slot torn; the frame counts as whole again once it is all in place.
  if (len > 0) std::memcpy(payload_, data, static_cast<std::size_t>(len));
  header_->length = len;
  header_->stamp = stamp;
  header_->frame_valid = 0;
  int value = 0;
  if (sem_getvalue(sem_, &value) == 0 && value == 0) {
    sem_post(sem_);
  } else {
    ORV_WARN(kTag) << "multiple set";
  }
  Unlock();
  return AD_STATUS_SUCCESS;
}

bool SharedMemIPC::slot_free() {
  if (!ready_) return false;
  if (overwrite_) return true;
  int value = 0;
  return sem_getvalue(sem_empty_, &value) == 0 && value > 0;
}

void SharedMemIPC::FreeSlot() {
  if (!overwrite_) PostIfZero(sem_empty_);
}

int SharedMemIPC::Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log,
                       const struct timespec* deadline) {
  if (!Lock(deadline)) {
    if (!Intact()) return -1;
    sem_post(sem_);  // the frame stays announced for the next read
    if (log) {
      ORV_TRACE(kTag) << "timeout";
    }
    return -1;
  }
  const int length = header_->length;
  if (length == kSlotEmpty) {
    // Woken although the slot holds no new frame: posts that no frame
    // backs (every writer posts under the mutex, after the frame). They are
    // dropped so that the frame taken last is never delivered again.
    int extra = 0;
    sem_getvalue(sem_, &extra);
    common::utils::DrainSemaphore(sem_);
    Unlock();
    // One such wake-up is an overwriting writer's race (two frames, one
    // taken); more are posts from outside the channel.
    if (log && extra == 0) {
      ORV_TRACE(kTag) << "channel " << name_ << ": woken without a new frame";
    } else if (log) {
      ORV_WARN(kTag) << "channel " << name_ << ": woken " << (extra + 1)
                     << " times without a new frame (posts on its semaphore without a frame); ignored";
    }
    return kNoFrame;
  }
  int result = -1;
  if (header_->frame_valid == kFrameTorn) {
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
  header_->length = kSlotEmpty;  // taken (or dropped): never delivered again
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
  for (;;) {
    if (!TimedWait(sem_, deadline)) {
      if (Intact()) {  // else it said why
        ORV_TRACE(kTag) << "timeout";
      }
      return -1;
    }
    const int result = Take(buffer, size, stamp_out, true, &deadline);
    if (result != kNoFrame) return result;
  }
}

int SharedMemIPC::get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out) {
  if (!ready_) return -1;
  for (;;) {
    int rc;
    do {
      rc = sem_wait(sem_);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -1;
    const int result = Take(buffer, size, stamp_out, false, nullptr);
    if (result != kNoFrame) return result;
  }
}

}  // namespace sensor
}  // namespace orvanta
