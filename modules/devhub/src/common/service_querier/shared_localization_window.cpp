#include "common/service_querier/shared_localization_window.h"

#include <cstring>

#include "common/utils/shm_attach.h"
#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/log.h"

namespace orvanta {
namespace common {

namespace {

constexpr const char* kTag = "LocalizationQuerier";
// A live holder keeps the lock for one copy of the window; an attacher waits
// this long for one that does not release it (stopped in a debugger, say).
constexpr int kAttachLockMs = 2000;
// lock() waits without limit in slices of this, looking after each whether
// the lock object was cut short under it (no unlock could reach it then).
// An unlock wakes one waiter; a waiter killed between that wake-up and taking
// the mutex takes the wake-up with it, and the other waiters find the mutex
// free only when their slice ends: the slice bounds that delay.
constexpr int kLockSliceMs = 50;

/// The window's name leaves room for its lock's suffix.
bool ValidWindowName(const std::string& name) {
  const std::size_t longest = utils::kMaxIpcNameLength - std::strlen(kWindowLockSuffix);
  if (utils::IsValidIpcName(name) && name.size() <= longest) return true;
  ORV_ERROR(kTag) << "invalid localization window name \"" << name << "\": use 1 to " << longest
                  << " letters, digits, '_', '-' or '.'";
  return false;
}

utils::ShmAttachRequest Request(const std::string& name, std::size_t size) {
  utils::ShmAttachRequest request;
  request.name = name;
  request.tag = kTag;
  request.size = size;
  request.rule = utils::ShmSizeRule::kExact;
  request.files = {name};
  return request;
}

void LogSizeConflict(const std::string& what, const utils::ShmAttachment& attachment, std::size_t size) {
  ORV_ERROR(kTag) << what << " is in use by a live process with an object of " << attachment.size_found()
                  << " bytes, this side needs " << size;
}

}  // namespace

// ---- the window -----------------------------------------------------------

SharedWindowMemory::SharedWindowMemory(const std::string& name) : name_(name) {
  if (!ValidWindowName(name)) return;
  attachment_ = std::make_unique<utils::ShmAttachment>();
  utils::ShmAttachRequest request = Request(name, sizeof(LocalizationInfo));
  // The record fills the object: its users lock the window's lock object.
  request.has_mutex = false;
  // A new window is zero-filled (empty); an existing one is kept as it is,
  // also one whose users ended without leaving.
  const auto join = [](void*, const utils::ShmJoinState&) { return true; };
  const utils::ShmAttachResult result = attachment_->Attach(request, join);
  if (result == utils::ShmAttachResult::kSizeConflict) {
    LogSizeConflict("localization window " + name, *attachment_, sizeof(LocalizationInfo));
  }
  if (result != utils::ShmAttachResult::kAttached) {
    attachment_.reset();  // said why
    return;
  }
  data_ = static_cast<LocalizationInfo*>(attachment_->base());
}

SharedWindowMemory::~SharedWindowMemory() {
  if (attachment_ != nullptr) attachment_->Detach([](void*, utils::RobustLock) {});
}

bool SharedWindowMemory::cut() const {
  if (data_ == nullptr || attachment_->Intact()) return false;
  if (!cut_reported_.exchange(true)) {
    ORV_ERROR(kTag) << "localization window " << name_ << " (" << utils::kShmDir << name_
                    << ") was cut short under this process; it reads as empty here from now on";
  }
  return true;
}

// ---- the lock ---------------------------------------------------------------

SharedWindowLock::SharedWindowLock(const std::string& window)
    : window_(window), name_(window + kWindowLockSuffix) {
  if (!ValidWindowName(window)) return;
  attachment_ = std::make_unique<utils::ShmAttachment>();
  utils::ShmAttachRequest request = Request(name_, kWindowLockSize);
  request.state_offset = offsetof(WindowLockBlock, state);
  request.mutex_offset = offsetof(WindowLockBlock, mutex);
  request.what = "the lock of localization window " + window;
  request.lock_wait_ms = kAttachLockMs;
  const auto join = [this](void*, const utils::ShmJoinState& state) {
    if (state.owner_died) ReportDeadHolder();
    return true;
  };
  const utils::ShmAttachResult result = attachment_->Attach(request, join);
  if (result == utils::ShmAttachResult::kSizeConflict) {
    LogSizeConflict("the lock " + name_ + " of localization window " + window, *attachment_, kWindowLockSize);
  }
  if (result != utils::ShmAttachResult::kAttached) {
    attachment_.reset();  // said why
    return;
  }
  auto* block = static_cast<WindowLockBlock*>(attachment_->base());
  mutex_ = &block->mutex;
  update_ = &block->update;
}

SharedWindowLock::~SharedWindowLock() {
  if (attachment_ == nullptr) return;
  attachment_->Detach([this](void*, utils::RobustLock lock) {
    if (lock == utils::RobustLock::kOwnerDied) ReportDeadHolder();
  });
}

void SharedWindowLock::ReportDeadHolder() {
  ORV_WARN(kTag) << "localization window " << window_ << ": a process died holding its lock; "
                 << "the window may be half-written by it";
}

bool SharedWindowLock::Cut() {
  if (mutex_ == nullptr || attachment_->Intact()) return false;
  if (!cut_reported_.exchange(true)) {
    ORV_ERROR(kTag) << "the lock of localization window " << window_ << " (" << utils::kShmDir << name_
                    << ") was cut short under this process; the window is neither read nor written here any more";
  }
  return true;
}

int SharedWindowLock::lock() {
  if (mutex_ == nullptr || Cut()) return -1;
  for (;;) {
    struct timespec slice;
    if (!utils::DeadlineAfterMs(kLockSliceMs, &slice)) return -1;
    const utils::RobustLock got = utils::LockRobustMutex(mutex_, slice);
    // A mutex on pages cut away is no one's lock any more.
    if (Cut()) return -1;
    switch (got) {
      case utils::RobustLock::kLocked:
        return 0;
      case utils::RobustLock::kOwnerDied:
        say_dead_holder_ = true;  // by unlock()
        return 0;
      case utils::RobustLock::kTimedOut:
        break;  // a live process holds it
      case utils::RobustLock::kFailed:
        if (!unusable_reported_.exchange(true)) {
          ORV_ERROR(kTag) << "the lock of localization window " << window_ << " (" << utils::kShmDir << name_
                          << ") is unusable; the window is neither read nor written here";
        }
        return -1;
    }
  }
}

void SharedWindowLock::BeginUpdate() {
  if (update_ == nullptr) return;
  __atomic_store_n(update_, static_cast<std::uint8_t>(1), __ATOMIC_SEQ_CST);
  // The mark is in memory before the first byte of the record is: a writer
  // killed anywhere inside its copy leaves it set.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void SharedWindowLock::EndUpdate() {
  if (update_ == nullptr) return;
  // Only once the whole record is in memory.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  __atomic_store_n(update_, static_cast<std::uint8_t>(0), __ATOMIC_SEQ_CST);
}

bool SharedWindowLock::Torn() {
  if (update_ == nullptr || __atomic_load_n(update_, __ATOMIC_SEQ_CST) == 0) {
    // The next torn record is said again.
    if (torn_reported_.load(std::memory_order_relaxed)) torn_reported_.store(false, std::memory_order_relaxed);
    return false;
  }
  if (!torn_reported_.exchange(true)) say_torn_ = true;
  return true;
}

void SharedWindowLock::unlock() {
  if (mutex_ == nullptr) return;
  // Said once the lock is free: nothing that may block (a full log pipe)
  // happens under it.
  const bool dead_holder = say_dead_holder_;
  const bool torn = say_torn_;
  say_dead_holder_ = false;
  say_torn_ = false;
  pthread_mutex_unlock(mutex_);
  if (dead_holder) ReportDeadHolder();
  if (torn) {
    ORV_WARN(kTag) << "localization window " << window_ << " holds a record that its writer died writing; "
                   << "it reads as empty until a whole update is written";
  }
}

}  // namespace common
}  // namespace orvanta
