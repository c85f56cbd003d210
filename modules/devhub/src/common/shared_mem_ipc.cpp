#include "common/shared_mem_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/utils/shm_attach.h"
#include "common/utils/shm_fault.h"
#include "common/utils/shm_sync.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

using common::utils::RobustLock;
using common::utils::ShmFault;
using common::utils::ShmFaultPoint;

constexpr const char* kTag = "SHARED_MEMORY_IPC";
constexpr int kHeaderSize = static_cast<int>(sizeof(FrameChannelHeader));
const char* const kSemSuffix = "_sem";
const char* const kSemEmptySuffix = "_sem_empty";

void PostIfZero(sem_t* sem) {
  int value = 0;
  if (sem != nullptr && sem_getvalue(sem, &value) == 0 && value == 0) sem_post(sem);
}

int Value(sem_t* sem) {
  int value = 0;
  return sem != nullptr && sem_getvalue(sem, &value) == 0 ? value : 0;
}

bool Deadline(int timeout_ms, struct timespec* deadline) {
  return common::utils::DeadlineAfterMs(timeout_ms, deadline);
}

// A live holder keeps the mutex for one frame copy; these bound the wait for
// one that does not release it (stopped in a debugger, say): the attach's
// and the detach's, and that of size() and clean_sys().
constexpr int kAttachLockMs = 2000;
constexpr int kHeaderLookLockMs = 1000;
// A reader polling a channel that is not ready is told so at most this often.
constexpr int kNotReadyLineSeconds = 5;
// get waits without limit in slices of this, looking at the header after each.
constexpr int kUnboundedSliceMs = 1000;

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

namespace {

using common::utils::ShmJoinKind;
using common::utils::ShmJoinState;

/// The attach of channel `name` (its system name) with a payload of
/// `capacity` bytes.
common::utils::ShmAttachRequest Request(const std::string& name, int capacity) {
  common::utils::ShmAttachRequest request;
  request.name = name;
  request.tag = kTag;
  request.size = static_cast<std::size_t>(capacity) + kHeaderSize;
  request.rule = common::utils::ShmSizeRule::kExact;
  request.state_offset = offsetof(FrameChannelHeader, init);
  request.mutex_offset = offsetof(FrameChannelHeader, mutex);
  request.what = "its mutex";
  request.lock_wait_ms = kAttachLockMs;
  const std::string data_name = name + kSemSuffix;
  const std::string empty_name = name + kSemEmptySuffix;
  const std::string turn_name = name + kWritersTurnSuffix;
  request.remove_names = [data_name, empty_name, turn_name]() {
    common::utils::UnlinkSemaphore(data_name);
    common::utils::UnlinkSemaphore(empty_name);
    // A process that uses the turn uses the channel too: the turn is no
    // one's once the channel is not.
    shm_unlink(turn_name.c_str());
  };
  request.files = {name, "sem." + data_name, "sem." + empty_name, turn_name};
  return request;
}

/// The attach of the writers' turn object of channel `name` (its system name).
common::utils::ShmAttachRequest TurnRequest(const std::string& name) {
  common::utils::ShmAttachRequest request;
  request.name = name + kWritersTurnSuffix;
  request.tag = kTag;
  request.size = kWritersTurnSize;
  request.rule = common::utils::ShmSizeRule::kExact;
  request.state_offset = offsetof(WritersTurnBlock, state);
  request.mutex_offset = offsetof(WritersTurnBlock, mutex);
  request.what = "the writers' turn of channel " + name;
  request.lock_wait_ms = kAttachLockMs;
  request.files = {request.name};
  return request;
}

/// A channel this side may not join as it finds it (said why): users that
/// processes this one cannot inspect may still be there, or a live user has
/// another payload size.
bool JoinRefused(const FrameChannelHeader& header, const ShmJoinState& state,
                 const common::utils::ShmAttachRequest& request, int capacity) {
  if (state.kind == ShmJoinKind::kStale && state.hidden_peers && header.users > 0) {
    ORV_ERROR(kTag) << common::utils::HiddenPeersRefusal("channel " + request.name, request.files);
    return true;
  }
  if (state.kind == ShmJoinKind::kShared && header.users > 0 && header.capacity != capacity) {
    ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity << " : " << header.capacity << " (channel "
                    << request.name << " is in use by a live process with a payload of " << header.capacity
                    << " bytes, this side asks for " << capacity << ")";
    return true;
  }
  return false;
}

/// Puts the slot of a channel that no live process uses (new or stale) in
/// its empty state, and empties a documented-layout creator's all-zero slot.
/// False (said why) when something outside the channel keeps posting.
bool ResetSlot(FrameChannelHeader* header, const ShmJoinState& state, const std::string& name, sem_t* data,
               sem_t* empty) {
  if (state.kind == ShmJoinKind::kShared) {
    if (header->length == 0 && header->stamp == 0 && header->written == 0) {
      // All zeros: the slot of an object that a peer following the
      // documented layout created, where no frame was ever written.
      header->length = kSlotEmpty;
    }
    return true;
  }
  if (state.kind == ShmJoinKind::kStale && header->users != 0) {
    ORV_WARN(kTag) << "reclaiming channel " << name << ": no live process uses it (" << header->users
                   << " users left by processes that ended without detaching)";
  }
  header->users = 0;
  header->length = kSlotEmpty;
  header->stamp = 0;
  // Posts of a dead writer announce nothing that is still in the slot.
  if (common::utils::DrainSemaphore(data) && common::utils::DrainSemaphore(empty)) return true;
  ORV_ERROR(kTag) << "channel " << name << ": its semaphores keep being posted by a process outside the channel";
  return false;
}

/// Counts this side as a user of the channel.
void CountUser(FrameChannelHeader* header, int capacity) {
  // An attach wakes no one: a post would announce a frame that a reader of
  // the documented layout (which never empties the slot) may have taken
  // already. The project's writers and readers look at the header
  // themselves, so no post that died with a predecessor is waited for.
  if (header->users < 0) header->users = 0;
  if (header->users < INT32_MAX) header->users += 1;
  header->capacity = capacity;
}

}  // namespace

void SharedMemIPC::Attach() {
  attachment_ = std::make_unique<common::utils::ShmAttachment>();
  const common::utils::ShmAttachRequest request = Request(name_, capacity_);
  const auto join = [&](void* base, const ShmJoinState& state) {
    auto* header = static_cast<FrameChannelHeader*>(base);
    const std::string data_name = name_ + kSemSuffix;
    const std::string empty_name = name_ + kSemEmptySuffix;
    bool data_created = false;
    bool empty_created = false;
    // Releases what this join opened; removes only what it created.
    const auto abandon = [&]() {
      CloseSemaphores();
      if (data_created) sem_unlink(data_name.c_str());
      if (empty_created) sem_unlink(empty_name.c_str());
      return false;
    };
    sem_ = common::utils::OpenCheckedSemaphore(data_name, kTag, &data_created);
    if (sem_ != nullptr && !overwrite_) {
      sem_empty_ = common::utils::OpenCheckedSemaphore(empty_name, kTag, &empty_created);
    }
    if (sem_ == nullptr || (!overwrite_ && sem_empty_ == nullptr)) return abandon();  // the semaphore said why
    if (JoinRefused(*header, state, request, capacity_)) return abandon();
    if (state.owner_died) DropFrameUnderWay(header);
    if (!ResetSlot(header, state, name_, sem_, sem_empty_)) return abandon();
    CountUser(header, capacity_);
    return true;
  };
  const common::utils::ShmAttachResult result = attachment_->Attach(request, join);
  if (result == common::utils::ShmAttachResult::kSizeConflict) {
    // Payload against payload: the object holds the 72-byte header too.
    const long long found = static_cast<long long>(attachment_->size_found());
    ORV_ERROR(kTag) << "Shared Memory Size Error: " << capacity_ << " : " << found - kHeaderSize << " (channel "
                    << name_ << " is in use by a live process with a payload of " << found - kHeaderSize
                    << " bytes in an object of " << found << ", this side asks for a payload of " << capacity_
                    << ")";
  }
  if (result != common::utils::ShmAttachResult::kAttached) {
    CloseSemaphores();
    return;
  }
  header_ = static_cast<FrameChannelHeader*>(attachment_->base());
  payload_ = reinterpret_cast<std::uint8_t*>(header_) + kHeaderSize;
  ready_ = true;
}

SharedMemIPC::~SharedMemIPC() {
  // The turn goes first: a process that uses it always uses the channel too.
  // Not through its mutex once the channel was cut short: a mutex cut while
  // this thread held it stays on the thread's list of robust mutexes, and
  // locking another one would write into its pages, which another object of
  // the channel in this process may have unmapped already. The turn object
  // is then left for the channel's next user to remove.
  if (turn_attachment_ != nullptr && attachment_ != nullptr && attachment_->Intact()) {
    turn_attachment_->Detach([](void*, RobustLock) {});
  }
  turn_attachment_.reset();
  turn_ = nullptr;
  if (ready_) {
    attachment_->Detach([this](void* base, RobustLock lock) {
      auto* header = static_cast<FrameChannelHeader*>(base);
      // The frame under way when its holder died is dropped; a writer need
      // not wait for the post that died with it.
      if (lock == RobustLock::kOwnerDied) DropFrameUnderWay(header);
      if (lock == RobustLock::kLocked || lock == RobustLock::kOwnerDied) {
        if (header->users > 0) header->users -= 1;
      } else if (Intact()) {
        ORV_WARN(kTag) << "channel " << name_ << ": its mutex is held by a live process; detached without "
                       << "updating the channel";
      }
    });
  }
  attachment_.reset();
  CloseSemaphores();
}

void SharedMemIPC::CloseSemaphores() {
  common::utils::CloseCheckedSemaphore(sem_);
  common::utils::CloseCheckedSemaphore(sem_empty_);
  sem_ = nullptr;
  sem_empty_ = nullptr;
}

bool SharedMemIPC::Intact() {
  // A semaphore cut short wakes no one any more: the channel is as broken
  // as one whose object was cut (each reported once).
  if (common::utils::ReportCutSemaphore(sem_, name_ + kSemSuffix, kTag) ||
      common::utils::ReportCutSemaphore(sem_empty_, name_ + kSemEmptySuffix, kTag)) {
    return false;
  }
  if (attachment_ != nullptr && attachment_->Intact()) return true;
  if (!cut_short_logged_) {
    cut_short_logged_ = true;
    struct stat st;
    if (attachment_ == nullptr || fstat(attachment_->fd(), &st) != 0) st.st_size = 0;
    ORV_ERROR(kTag) << "channel " << name_ << " was cut to " << static_cast<long long>(st.st_size)
                    << " bytes under this process, which maps " << (static_cast<std::size_t>(capacity_) + kHeaderSize)
                    << "; it is not touched any more";
  }
  return false;
}

void SharedMemIPC::DropFrameUnderWay(FrameChannelHeader* header) {
  ORV_WARN(kTag) << "channel " << name_ << ": a process died holding its mutex; the frame under way is dropped";
  header->length = kSlotEmpty;
  common::utils::DrainSemaphore(sem_);
  if (!overwrite_) PostIfZero(sem_empty_);
}

bool SharedMemIPC::Lock(const struct timespec* deadline) {
  // Checked before every touch: a page beyond the object's end faults.
  if (!Intact()) return false;
  RobustLock lock;
  if (deadline != nullptr) {
    lock = common::utils::LockRobustMutex(&header_->mutex, *deadline);
  } else {
    do {
      struct timespec slice;
      if (!Deadline(kUnboundedSliceMs, &slice)) return false;
      lock = common::utils::LockRobustMutex(&header_->mutex, slice);
    } while (lock == RobustLock::kTimedOut);
  }
  if (lock == RobustLock::kOwnerDied) {
    DropFrameUnderWay(header_);
    return true;
  }
  return lock == RobustLock::kLocked;
}

void SharedMemIPC::Unlock() { pthread_mutex_unlock(&header_->mutex); }

void SharedMemIPC::clean_sys() {
  if (!ready_) return;
  struct timespec deadline;
  if (!Deadline(kHeaderLookLockMs, &deadline) || !Lock(&deadline)) return;
  if (header_->users <= 0) {
    common::utils::UnlinkSemaphore(name_ + kSemSuffix);
    common::utils::UnlinkSemaphore(name_ + kSemEmptySuffix);
    shm_unlink(name_.c_str());
  }
  Unlock();
}

int SharedMemIPC::size() {
  if (!ready_) return 0;
  struct timespec deadline;
  if (!Deadline(kHeaderLookLockMs, &deadline) || !Lock(&deadline)) return capacity_;  // as registered at attach
  const int capacity = header_->capacity;
  Unlock();
  return capacity;
}

bool SharedMemIPC::TakeTurn(const struct timespec& deadline, bool* inherited) {
  *inherited = false;
  if (!turn_tried_) {
    turn_tried_ = true;
    turn_attachment_ = std::make_unique<common::utils::ShmAttachment>();
    const auto join = [](void*, const common::utils::ShmJoinState&) { return true; };
    if (turn_attachment_->Attach(TurnRequest(name_), join) == common::utils::ShmAttachResult::kAttached) {
      turn_ = static_cast<WritersTurnBlock*>(turn_attachment_->base());
    } else {
      turn_attachment_.reset();
      ORV_ERROR(kTag) << "channel " << name_ << ": its writers' turn cannot be had; this writer takes the slot "
                      << "without it, and a second writer may stall a reader that never empties the slot";
    }
  }
  if (turn_ == nullptr) return true;
  if (!turn_attachment_->Intact()) {
    ORV_ERROR(kTag) << "channel " << name_ << ": its writers' turn was cut short under this process; this "
                    << "writer takes the slot without it";
    turn_ = nullptr;
    return true;
  }
  const RobustLock lock = common::utils::LockRobustMutex(&turn_->mutex, deadline);
  if (lock == RobustLock::kTimedOut) return false;
  if (lock == RobustLock::kFailed) {
    ORV_ERROR(kTag) << "channel " << name_ << ": its writers' turn is unusable; this writer takes the slot "
                    << "without it";
    turn_ = nullptr;
    return true;
  }
  turn_held_ = true;
  // A post the last holder took and never answered with a frame (it timed
  // out on the mutex, or died) still says that the reader took the frame in
  // the slot: no other project writer wrote since.
  *inherited = __atomic_load_n(&turn_->post_held, __ATOMIC_ACQUIRE) != 0;
  return true;
}

void SharedMemIPC::ReleaseTurn() {
  if (!turn_held_) return;
  turn_held_ = false;
  if (turn_ != nullptr) pthread_mutex_unlock(&turn_->mutex);
}

adStatus_t SharedMemIPC::set(const std::uint8_t* data, const int& len, const std::uint64_t& stamp,
                             const int& timeout_ms) {
  if (!ready_ || len < 0 || len > capacity_ || (data == nullptr && len > 0)) return AD_STATUS_INTERNAL_ERROR;
  struct timespec deadline;
  if (!Deadline(timeout_ms, &deadline)) {
    ORV_ERROR(kTag) << "clock_gettime";
    return AD_STATUS_INTERNAL_ERROR;
  }
  bool inherited = false;
  // One project writer at a time waits for the slot: an "empty" post taken
  // by one writer while another wrote could be neither believed nor given
  // back, and a reader that never empties the slot would wait for ever.
  if (!overwrite_ && !TakeTurn(deadline, &inherited)) {
    ORV_INFO(kTag) << "timeout";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const adStatus_t result = Put(data, len, stamp, deadline, inherited);
  ReleaseTurn();
  return result;
}

void SharedMemIPC::NotePost(bool held) {
  if (turn_held_ && turn_ != nullptr) __atomic_store_n(&turn_->post_held, held ? 1 : 0, __ATOMIC_RELEASE);
}

adStatus_t SharedMemIPC::Put(const std::uint8_t* data, int len, std::uint64_t stamp,
                             const struct timespec& deadline, bool inherited) {
  bool first = true;
  bool last = false;  // the wait ended at the deadline: one more look at the header
  for (;;) {
    // What the project's writers had written before this wait: an "empty"
    // post taken while that count stays is younger than the frame in the
    // slot (each write drains older posts under the mutex).
    const std::int32_t written_before = Intact() ? __atomic_load_n(&header_->written, __ATOMIC_ACQUIRE) : 0;
    bool woken = false;
    if (!overwrite_) {
      if (inherited) {
        woken = true;
        inherited = false;
      } else {
        // A post pending since the last read is taken at once; a free slot
        // is written without one.
        woken = first ? sem_trywait(sem_empty_) == 0 : common::utils::WaitSemaphoreUntil(sem_empty_, deadline);
        if (woken) {
          NotePost(true);
          ShmFault(ShmFaultPoint::kWriterWoken);
        }
      }
      last = !first && !woken;
    }
    first = false;
    if (!Lock(&deadline)) {
      if (!Intact()) return AD_STATUS_INTERNAL_ERROR;  // it said why
      ORV_INFO(kTag) << "timeout";
      return AD_STATUS_INTERNAL_ERROR;
    }
    ShmFault(ShmFaultPoint::kWriterLocked);
    // Written only into a slot that the header shows empty. A reader that
    // follows only the documented layout never empties it: its "empty" post
    // is believed when it came after the frame in the slot was written and
    // that frame's "data" post was taken.
    const bool taken_by_layout_reader = woken && header_->written == written_before && Value(sem_) == 0;
    if (overwrite_ || header_->length == kSlotEmpty || taken_by_layout_reader) {
      Write(data, len, stamp);
      Unlock();
      // Cut while the frame went in: it went into nothing.
      return Intact() ? AD_STATUS_SUCCESS : AD_STATUS_INTERNAL_ERROR;
    }
    // A post older than the frame in the slot (such as a layout peer's
    // attach) frees nothing.
    if (woken) NotePost(false);
    Unlock();
    // Wait for the next one, until the deadline.
    if (last) {
      ORV_INFO(kTag) << "timeout";
      return AD_STATUS_INTERNAL_ERROR;
    }
  }
}

void SharedMemIPC::Write(const std::uint8_t* data, int len, std::uint64_t stamp) {
  const bool unread = header_->length != kSlotEmpty && Value(sem_) > 0;
  if (len > 0) std::memcpy(payload_, data, static_cast<std::size_t>(len));
  header_->length = len;
  header_->stamp = stamp;
  // The slot is full now: any "empty" post left is older than this frame.
  if (!overwrite_) common::utils::DrainSemaphore(sem_empty_);
  // A count that wraps (after 2^32 frames, or from any value another process
  // left) only has to differ from the one a waiting writer saw.
  const auto next = static_cast<std::uint32_t>(header_->written) + 1U;
  __atomic_store_n(&header_->written, static_cast<std::int32_t>(next), __ATOMIC_RELEASE);
  NotePost(false);  // answered: the frame is in
  if (unread) {
    ORV_WARN(kTag) << "multiple set";
  } else {
    PostIfZero(sem_);
  }
  ShmFault(ShmFaultPoint::kWriterWrote);
}

bool SharedMemIPC::slot_free() {
  if (!ready_) return false;
  if (overwrite_) return true;
  struct timespec now;
  if (!Deadline(0, &now) || !Lock(&now)) return false;
  const bool free = header_->length == kSlotEmpty || (Value(sem_empty_) > 0 && Value(sem_) == 0);
  Unlock();
  return free;
}

int SharedMemIPC::Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log) {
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
  header_->length = kSlotEmpty;  // taken (or dropped): never delivered again
  if (!overwrite_) PostIfZero(sem_empty_);  // a dropped frame frees the slot too
  ShmFault(ShmFaultPoint::kReaderTook);
  return result;
}

int SharedMemIPC::Receive(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log,
                          const struct timespec* deadline) {
  for (;;) {
    const bool woken = common::utils::WaitSemaphoreUntil(sem_, *deadline);
    if (woken) ShmFault(ShmFaultPoint::kReaderWoken);
    if (!Lock(deadline)) {
      if (!Intact()) return -1;  // it said why
      return kTimedOut;  // a frame left in the slot is taken by the next read
    }
    ShmFault(ShmFaultPoint::kReaderLocked);
    if (header_->length != kSlotEmpty) {
      const int result = Take(buffer, size, stamp_out, log);
      Unlock();
      // Cut while the frame was copied: what was copied is no frame.
      return Intact() ? result : -1;
    }
    // No frame: whatever posts are pending announce nothing (every writer
    // posts under the mutex, after its frame).
    const int extra = Value(sem_);
    common::utils::DrainSemaphore(sem_);
    Unlock();
    if (!woken) return kTimedOut;
    // One such wake-up is an overwriting writer's race (two frames, one
    // taken) or a post that outlived its frame; more are posts from outside.
    if (log && extra == 0) {
      ORV_TRACE(kTag) << "channel " << name_ << ": woken without a new frame";
    } else if (log) {
      ORV_WARN(kTag) << "channel " << name_ << ": woken " << (extra + 1)
                     << " times without a new frame (posts on its semaphore without a frame); ignored";
    }
  }
}

int SharedMemIPC::timed_get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out,
                            const int& timeout_ms) {
  if (!ready_) {
    // A reader polls: it is told once, then how often it was asked
    // meanwhile, and it waits its timeout as on a channel without frames
    // (returning at once, its loop would spin a core).
    const std::uint64_t asked = not_ready_lines_.Hit<LogManager>(kNotReadyLineSeconds * 1000000000LL, kLogError);
    if (asked == 1) {
      ORV_ERROR(kTag) << "Not ready: channel " << name_;
    } else if (asked > 1) {
      ORV_ERROR(kTag) << "Not ready: channel " << name_ << " (asked " << asked << " times since the last line)";
    }
    struct timespec until;
    if (Deadline(timeout_ms, &until)) {
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    return -1;
  }
  struct timespec deadline;
  if (!Deadline(timeout_ms, &deadline)) {
    ORV_ERROR(kTag) << "clock_gettime";
    return -1;
  }
  const int result = Receive(buffer, size, stamp_out, true, &deadline);
  if (result == kTimedOut) {
    ORV_TRACE(kTag) << "timeout";
    return -1;
  }
  return result;
}

int SharedMemIPC::get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out) {
  if (!ready_) return -1;
  for (;;) {
    struct timespec slice;
    if (!Deadline(kUnboundedSliceMs, &slice)) return -1;
    const int result = Receive(buffer, size, stamp_out, false, &slice);
    if (result != kTimedOut) return result;
    if (!Intact()) return -1;
  }
}

}  // namespace sensor
}  // namespace orvanta
