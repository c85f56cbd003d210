#include "common/shm/virtual_camera_receiver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/shm/virtual_camera_common.h"
#include "common/utils/shm_attach.h"
#include "common/utils/shm_fault.h"
#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "VIRTUAL_CAMERA_IPC_RECEIVER";
constexpr const char* kMemTag = "VIRTUAL_CAMERA_RECEIVER";
// Receiver not registered or not ready; the status table has no entry for it.
constexpr adStatus_t kNotReady = static_cast<adStatus_t>(-46);
// An untimed wait looks whether the channel was cut after each slice of this.
constexpr int kUntimedSliceMs = 1000;

}  // namespace

VirtualCameraReceiverIPC::VirtualCameraReceiverIPC(const std::string& camera, const std::string& name,
                                                   const bool& sender_stamp)
    : use_sender_stamp(sender_stamp), receiver_name(name) {
  if (!vcam::CameraObjectName(camera, kTag, &shm_name)) return;
  if (!common::utils::IsValidIpcNamePart(name, vcam::kMaxReceiverName)) {
    ORV_ERROR(kTag) << "invalid receiver name \"" << name << "\" for camera \"" << camera
                    << "\": use letters, digits, '_', '-' or '.', up to 63 characters";
    return;
  }
  attachment_ = std::make_unique<common::utils::ShmAttachment>();
  // A block of the header alone until a sender sizes it; a larger one is
  // mapped whole.
  const auto request = vcam::AttachRequest(shm_name, kTag, kVirtualCameraHeaderSize, [this]() {
    if (attachment_->Intact()) {
      vcam::RemoveListedSemaphores(static_cast<const VirtualCameraHeader*>(attachment_->base()), shm_name);
    }
    last_user_ = true;
  });
  const auto join = [this](void* base, const common::utils::ShmJoinState& state) {
    header = static_cast<VirtualCameraHeader*>(base);
    payload = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(base) + kVirtualCameraHeaderSize);
    mem_ready = state.found_size > kVirtualCameraHeaderSize;
    const std::size_t mapped = std::max(state.found_size, kVirtualCameraHeaderSize);
    return vcam::JoinHeader(header, state, shm_name, kTag, receiver_name) && Register(mapped);
  };
  if (attachment_->Attach(request, join) != common::utils::ShmAttachResult::kAttached) {
    // The attach or the registration said why. Should the attach fail after
    // a registration, the entry's mark goes with the descriptor, so the next
    // attacher drops the entry.
    if (sem_mark_fd_ != -1) close(sem_mark_fd_);
    sem_mark_fd_ = -1;
    vcam::CloseReceiverSemaphore(sem);
    sem = nullptr;
    header = nullptr;
    payload = nullptr;
    mem_ready = false;
    attachment_.reset();
    return;
  }
  registered = true;
}

bool VirtualCameraReceiverIPC::Register(std::size_t mapped) {
  const std::string sem_name = vcam::ReceiverSemaphoreName(shm_name, receiver_name);
  std::vector<std::string> names;
  std::vector<char> marks;
  header->receivers.GetAll(&names, &marks);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != receiver_name) continue;
    // Two receivers of one name would share one semaphore and take each
    // other's wake-ups. An entry that does not carry the mark cannot be
    // judged and counts as live.
    if (marks[i] != kReceiverMarked || !vcam::MarkedReceiverEnded(sem_name)) {
      ORV_ERROR(kTag) << "receiver " << receiver_name << " of " << shm_name
                      << " is already registered by a live process; this one is not registered";
      return false;
    }
    ORV_WARN(kTag) << "receiver " << receiver_name << " of " << shm_name
                   << " takes the place of its predecessor, which ended without detaching";
    header->receivers.Remove(receiver_name);
    if (header->user_count > 0) vcam::RemoveUser(header);
    break;
  }
  // Only a receiver creates its semaphore (a predecessor's is taken over).
  bool created = false;
  sem = common::utils::OpenCheckedSemaphore(sem_name, kTag, &created);
  if (sem == nullptr) return false;  // the semaphore said why
  auto undo = [&]() {
    if (sem_mark_fd_ != -1) close(sem_mark_fd_);
    sem_mark_fd_ = -1;
    vcam::CloseReceiverSemaphore(sem);
    sem = nullptr;
    if (created) sem_unlink(sem_name.c_str());
    return false;
  };
  sem_mark_fd_ = vcam::MarkReceiverLive(sem_name);
  if (sem_mark_fd_ == -1) {
    ORV_ERROR(kTag) << "cannot mark receiver " << receiver_name << " of " << shm_name << " as live (semaphore "
                    << sem_name << "): " << std::strerror(errno) << "; not registered";
    return undo();
  }
  if (!header->receivers.Append(receiver_name, kReceiverMarked)) {
    ORV_ERROR(kTag) << "receiver table of " << shm_name << " is full; receiver " << receiver_name
                    << " not registered";
    return undo();
  }
  // The sender posts only under the lock held here, so what is pending now
  // was left by an earlier receiver of this name and announces a set this one
  // never saw; likewise the set in the block now counts as handed out.
  common::utils::DrainSemaphore(sem);
  last_set_ = header->set_number;
  last_stamp_ = mapped >= kVirtualCameraDataOffset ? *payload : 0;
  vcam::AddUser(header);
  header->receiver_changed = 1;
  return true;
}

VirtualCameraReceiverIPC::~VirtualCameraReceiverIPC() {
  open_thread.Stop();
  {
    std::lock_guard<std::mutex> lock(open_mutex);
    open_cv.notify_all();
  }
  open_thread.Join();
  if (!registered) return;
  attachment_->Detach([this](void* base, common::utils::RobustLock lock) {
    auto* h = static_cast<VirtualCameraHeader*>(base);
    if (lock == common::utils::RobustLock::kLocked || lock == common::utils::RobustLock::kOwnerDied) {
      h->receivers.Remove(receiver_name);
      h->receiver_changed = 1;
      vcam::RemoveUser(h);
    } else {
      ORV_WARN(kTag) << "cannot take the lock of " << shm_name << " (a live process holds it, or the object was cut "
                     << "short); receiver " << receiver_name << " left without updating it";
    }
    vcam::CloseReceiverSemaphore(sem);
    sem_unlink(vcam::ReceiverSemaphoreName(shm_name, receiver_name).c_str());
    sem = nullptr;
    close(sem_mark_fd_);
    sem_mark_fd_ = -1;
  });
  ORV_INFO(kTag) << "is_free: " << (last_user_ ? 1 : 0) << " port_name: " << shm_name;
}

adStatus_t VirtualCameraReceiverIPC::MapAtLeast(std::size_t required) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  // Checked on every call, also when enough is mapped: another writer may
  // have cut the object short since, and a copy from beyond its end faults.
  // The caller may still hold the lock through an earlier mapping, which
  // stays valid until the detach.
  void* base = attachment_->MapAtLeast(required);
  if (base == nullptr) return AD_STATUS_INTERNAL_ERROR;  // logged
  header = static_cast<VirtualCameraHeader*>(base);
  payload = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(base) + kVirtualCameraHeaderSize);
  return AD_STATUS_SUCCESS;
}

VirtualCameraReceiverIPC::Mapping VirtualCameraReceiverIPC::CurrentMapping() {
  std::lock_guard<std::mutex> lock(map_mutex_);
  return Mapping{header, payload};
}

bool VirtualCameraReceiverIPC::Intact() {
  // A semaphore cut short wakes this receiver no more: it is as broken as
  // a cut object (reported once).
  if (common::utils::ReportCutSemaphore(sem, vcam::ReceiverSemaphoreName(shm_name, receiver_name), kTag)) return false;
  std::lock_guard<std::mutex> lock(map_mutex_);
  if (attachment_->Intact()) return true;
  ORV_ERROR(kTag) << shm_name << " was cut shorter than receiver " << receiver_name << " mapped; not read";
  return false;
}

adStatus_t VirtualCameraReceiverIPC::init_mem() {
  if (mem_ready) return AD_STATUS_SUCCESS;
  struct stat st;
  if (fstat(attachment_->fd(), &st) != 0 || static_cast<std::size_t>(st.st_size) <= kVirtualCameraHeaderSize) {
    ORV_ERROR(kMemTag) << "Sender didn't init yet!";
    return AD_STATUS_INTERNAL_ERROR;
  }
  std::vector<ImageConfig> configs;
  std::uint64_t bytes = 0;
  std::string reason;
  if (!vcam::CheckImageTable(CurrentMapping().header->images, &configs, &bytes, &reason)) {
    ORV_ERROR(kMemTag) << shm_name << ": " << reason;
    return AD_STATUS_INTERNAL_ERROR;
  }
  const adStatus_t rc = MapAtLeast(kVirtualCameraDataOffset + bytes);
  if (rc != AD_STATUS_SUCCESS) return rc;
  mem_ready = true;
  return AD_STATUS_SUCCESS;
}

void VirtualCameraReceiverIPC::open_thread_worker() {
  while (open_thread.running() && !mem_ready) {
    VirtualCameraHeader* h = CurrentMapping().header;  // stays mapped until destruction
    adStatus_t rc = AD_STATUS_TIME_OUT_ERROR;
    if (Intact() && h->lock.ReadLock()) {
      rc = init_mem();
      h->lock.ReadUnLock();
    }
    if (rc == AD_STATUS_SUCCESS) break;
    open_thread.PauseFor(std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> lock(open_mutex);
  open_cv.notify_all();
}

adStatus_t VirtualCameraReceiverIPC::Open() {
  if (!registered) {
    ORV_ERROR(kTag) << "Not ready!";
    return kNotReady;
  }
  std::unique_lock<std::mutex> lock(open_mutex);
  if (mem_ready) return AD_STATUS_SUCCESS;
  if (!open_thread.running()) {
    open_thread.Join();  // an opening thread that has ended
    open_thread.Start([this] { open_thread_worker(); });
  }
  // The opening thread notifies under open_mutex before it ends, once the
  // channel is mapped or the receiver is being destroyed.
  open_cv.wait(lock, [this]() { return mem_ready || !open_thread.running(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t VirtualCameraReceiverIPC::GetImageIds(std::vector<std::string>* names) {
  return GetImageConfig(names, nullptr);
}

adStatus_t VirtualCameraReceiverIPC::GetImageConfig(std::vector<std::string>* names,
                                                    std::vector<ImageConfig>* configs) {
  if (names == nullptr) return AD_STATUS_NULL_POINTER;
  if (!is_open()) {
    ORV_ERROR(kTag) << "Not ready or Not init!";
    return kNotReady;
  }
  if (!Intact()) return AD_STATUS_INTERNAL_ERROR;
  const Mapping mapping = CurrentMapping();
  shm::ReadLock guard(&mapping.header->lock);
  if (!guard.locked()) {
    ORV_ERROR(kTag) << "the lock of " << shm_name << " is held by a live process that does not release it";
    return AD_STATUS_TIME_OUT_ERROR;
  }
  if (!mapping.header->images.GetAll(names, configs)) {
    ORV_ERROR(kTag) << "image table of " << shm_name << " is damaged";
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t VirtualCameraReceiverIPC::GetImageConfig(std::vector<ImageConfig>* configs) {
  if (configs == nullptr) return AD_STATUS_NULL_POINTER;
  if (!is_open()) {
    ORV_ERROR(kTag) << "Not ready or Not init!";
    return AD_STATUS_INTERNAL_ERROR;
  }
  std::vector<std::string> names;
  return GetImageConfig(&names, configs);
}

adStatus_t VirtualCameraReceiverIPC::GetImages(std::vector<cv::Mat>* images, std::uint64_t* stamp) {
  return WaitAndCopy(images, stamp, nullptr);
}

adStatus_t VirtualCameraReceiverIPC::GetImagesTimed(std::vector<cv::Mat>* images, std::uint64_t* stamp,
                                                    const int& timeout_ms) {
  return WaitAndCopy(images, stamp, &timeout_ms);
}

bool VirtualCameraReceiverIPC::IsNewSet(std::uint32_t number, std::uint64_t set_stamp, bool posted) const {
  // A sender that does not number its sets announces each one by a post.
  if (number == 0) return posted;
  // Another stamp under the same number: a sender that does not number its
  // sets took over from one that did.
  return number != last_set_ || set_stamp != last_stamp_;
}

namespace {

/// Copies the image set at `src` (laid out as `configs` describe) into
/// `images`, reusing their buffers where the shapes still match.
void CopySet(const std::uint8_t* src, const std::vector<ImageConfig>& configs, std::vector<cv::Mat>* images) {
  const bool reuse = images->size() == configs.size();
  if (!reuse) images->clear();
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const ImageConfig& c = configs[i];
    const int type = CV_8UC(c.channels);
    if (!reuse) {
      images->emplace_back(c.height, c.width, type);
    } else {
      cv::Mat& m = (*images)[i];
      if (m.dims != 2 || m.rows != c.height || m.cols != c.width || m.type() != type || !m.isContinuous()) {
        m = cv::Mat(c.height, c.width, type);
      }
    }
    const std::size_t n = static_cast<std::size_t>(c.ImageSize());
    std::memcpy((*images)[i].data, src, n);
    src += n;
  }
}

}  // namespace

adStatus_t VirtualCameraReceiverIPC::WaitForPost(const struct timespec* deadline, bool* posted) {
  if (deadline != nullptr) {
    *posted = common::utils::WaitSemaphoreUntil(sem, *deadline);
    return AD_STATUS_SUCCESS;
  }
  // Without a limit, in slices: a semaphore or block cut short meanwhile
  // wakes no one and is reported instead of waited on for ever.
  do {
    struct timespec slice;
    if (!common::utils::DeadlineAfterMs(kUntimedSliceMs, &slice)) {
      ORV_ERROR(kTag) << "Cannot get current time";
      return AD_STATUS_INTERNAL_ERROR;
    }
    *posted = common::utils::WaitSemaphoreUntil(sem, slice);
    if (!*posted && !Intact()) return AD_STATUS_INTERNAL_ERROR;
  } while (!*posted);
  return AD_STATUS_SUCCESS;
}

adStatus_t VirtualCameraReceiverIPC::CheckedTable(std::vector<ImageConfig>* configs) {
  const adStatus_t status = init_mem();
  if (status != AD_STATUS_SUCCESS) return status;
  // Never trust the table: a sender restarted with other images changes it,
  // and this side may have mapped less than it now describes.
  std::uint64_t bytes = 0;
  std::string reason;
  if (!vcam::CheckImageTable(CurrentMapping().header->images, configs, &bytes, &reason)) {
    ORV_ERROR(kMemTag) << shm_name << ": " << reason;
    return AD_STATUS_INTERNAL_ERROR;
  }
  return MapAtLeast(kVirtualCameraDataOffset + bytes);
}

adStatus_t VirtualCameraReceiverIPC::WaitAndCopy(std::vector<cv::Mat>* images, std::uint64_t* stamp,
                                                 const int* timeout_ms) {
  if (images == nullptr || stamp == nullptr || !registered) {
    ORV_ERROR(kTag) << "Nullptr Or Not ready";
    return AD_STATUS_NULL_POINTER;
  }
  if (!Intact()) return AD_STATUS_INTERNAL_ERROR;
  // Only a hint for emptying a mismatched vector early; the copy below works
  // from the table read under the lock.
  const std::int32_t pending = CurrentMapping().header->images.count();
  const std::size_t pending_count = pending < 0 ? 0 : static_cast<std::size_t>(pending);
  if (!images->empty() && images->size() != pending_count) images->clear();

  struct timespec deadline = {};
  if (timeout_ms != nullptr && !common::utils::DeadlineAfterMs(*timeout_ms, &deadline)) {
    ORV_ERROR(kTag) << "Cannot get current time";
    return AD_STATUS_INTERNAL_ERROR;
  }
  auto timed_out = []() {
    ORV_INFO(kTag) << "Timeout";
    return AD_STATUS_TIME_OUT_ERROR;
  };

  // The semaphore only wakes this side; whether there is a set to hand out
  // is decided from the header, under the lock.
  for (;;) {
    bool posted = false;
    const adStatus_t waited = WaitForPost(timeout_ms != nullptr ? &deadline : nullptr, &posted);
    if (waited != AD_STATUS_SUCCESS) return waited;
    if (posted) common::utils::ShmFault(common::utils::ShmFaultPoint::kReaderWoken);
    if (!posted && !mem_ready) return Intact() ? timed_out() : AD_STATUS_INTERNAL_ERROR;

    if (!Intact()) {
      if (posted) sem_post(sem);  // the set stays announced for the next call
      return AD_STATUS_INTERNAL_ERROR;
    }
    VirtualCameraHeader* locked = CurrentMapping().header;  // stays mapped until destruction
    if (!locked->lock.ReadLock()) {
      if (posted) sem_post(sem);  // the set stays announced for the next call
      ORV_ERROR(kTag) << "the lock of " << shm_name << " is held by a live process that does not release it";
      return AD_STATUS_TIME_OUT_ERROR;
    }
    common::utils::ShmFault(common::utils::ShmFaultPoint::kReaderLocked);
    if (locked->lock.damaged()) {
      locked->lock.ReadUnLock();
      if (!posted) return timed_out();
      // A party died inside: the set may be half-written.
      ORV_WARN(kTag) << shm_name << ": the image set is incomplete (a process died while handling it); dropped";
      return AD_STATUS_INTERNAL_ERROR;
    }
    std::vector<ImageConfig> configs;
    const adStatus_t status = CheckedTable(&configs);
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      locked->lock.ReadUnLock();
      return status;
    }
    const Mapping mapping = CurrentMapping();
    const std::uint32_t number = mapping.header->set_number;
    const std::uint64_t set_stamp = *mapping.payload;
    if (!IsNewSet(number, set_stamp, posted)) {
      // The post announced a set that an earlier call already handed out
      // (the sender wrote again between that call's wake-up and its lock).
      locked->lock.ReadUnLock();
      if (!posted) return timed_out();
      continue;
    }
    *stamp = use_sender_stamp ? set_stamp : time::NowNanoseconds();
    CopySet(reinterpret_cast<const std::uint8_t*>(mapping.payload) + sizeof(std::uint64_t), configs, images);
    last_set_ = number;
    last_stamp_ = set_stamp;
    common::utils::ShmFault(common::utils::ShmFaultPoint::kReaderTook);
    locked->lock.ReadUnLock();
    return AD_STATUS_SUCCESS;
  }
}

}  // namespace sensor
}  // namespace orvanta
