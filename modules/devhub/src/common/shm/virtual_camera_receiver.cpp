#include "common/shm/virtual_camera_receiver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/shm/virtual_camera_common.h"
#include "common/utils/ipc_name.h"
#include "common/utils/shm_attach.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "VIRTUAL_CAMERA_IPC_RECEIVER";
constexpr const char* kMemTag = "VIRTUAL_CAMERA_RECEIVER";
// Receiver not registered or not ready; the status table has no entry for it.
constexpr adStatus_t kNotReady = static_cast<adStatus_t>(-46);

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
  common::utils::ChannelAttach attach(shm_name, kTag);
  if (!attach.locked()) return;  // the attach said why
  const int attached_fd = attach.fd();
  // New only when still empty under the attach lock: another process may have
  // opened the object this one created, and set it up first.
  const bool fresh = attach.size() == 0;
  const bool in_use = !fresh && attach.InUse();
  const std::string sem_name = vcam::ReceiverSemaphoreName(shm_name, receiver_name);
  bool sem_created = false;
  void* addr = MAP_FAILED;
  std::size_t length = 0;
  auto fail = [&](bool remove_object) {
    if (addr != MAP_FAILED) munmap(addr, length);
    header = nullptr;
    payload = nullptr;
    mem_ready = false;
    if (sem_mark_fd_ != -1) close(sem_mark_fd_);
    sem_mark_fd_ = -1;
    if (sem != nullptr) sem_close(sem);
    sem = nullptr;
    if (sem_created) sem_unlink(sem_name.c_str());
    if (remove_object && fresh) shm_unlink(shm_name.c_str());
  };

  if (attach.size() > kVirtualCameraHeaderSize) {
    length = attach.size();
    mem_ready = true;
  } else {
    length = kVirtualCameraHeaderSize;
    const int grown = common::utils::GrowSharedObject(attached_fd, length);
    if (grown != 0) {
      ORV_ERROR(kTag) << "cannot size " << shm_name << " to " << length << " bytes: " << std::strerror(grown);
      fail(true);
      return;
    }
  }
  addr = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, attached_fd, 0);
  if (addr == MAP_FAILED) {
    ORV_ERROR(kTag) << "cannot map " << shm_name << ": " << std::strerror(errno);
    fail(true);
    return;
  }

  // Opened (and created when missing) before the lock; emptied only once this
  // receiver knows the name is its own, since a live receiver of the same
  // name may be waiting on it.
  sem = common::utils::OpenCheckedSemaphore(sem_name, kTag, &sem_created);
  if (sem == nullptr) {
    fail(true);  // the semaphore said why
    return;
  }

  header = static_cast<VirtualCameraHeader*>(addr);
  payload = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(addr) + kVirtualCameraHeaderSize);
  mapped_size_ = length;
  if (!vcam::LockForAttach(header, &attach, shm_name, kTag)) {
    fail(true);
    return;
  }
  const bool joined = vcam::JoinAsLiveUser(header, attached_fd, in_use, shm_name, kTag, receiver_name);
  const bool ok = joined && Register(sem_name);
  header->lock.WriteUnLock();
  if (!joined) {
    ORV_ERROR(kTag) << "cannot join " << shm_name << " (it cannot be marked as used); receiver " << receiver_name
                    << " not registered";
  }
  if (!ok) {
    fail(false);  // the object belongs to the users already attached
    return;
  }
  fd = attach.TakeFd();
  registered = true;
}

bool VirtualCameraReceiverIPC::Register(const std::string& sem_name) {
  vcam::DropEndedReceivers(header, shm_name, kTag, receiver_name);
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
  sem_mark_fd_ = vcam::MarkReceiverLive(sem_name);
  if (sem_mark_fd_ == -1) {
    ORV_ERROR(kTag) << "cannot mark receiver " << receiver_name << " of " << shm_name << " as live (semaphore "
                    << sem_name << "): " << std::strerror(errno) << "; not registered";
    return false;
  }
  if (!header->receivers.Append(receiver_name, kReceiverMarked)) {
    ORV_ERROR(kTag) << "receiver table of " << shm_name << " is full; receiver " << receiver_name
                    << " not registered";
    return false;
  }
  // The sender posts only under the lock held here, so what is pending now
  // was left by an earlier receiver of this name and announces a set this one
  // never saw; likewise the set in the block now counts as handed out.
  common::utils::DrainSemaphore(sem);
  last_set_ = header->set_number;
  last_stamp_ = mapped_size_ >= kVirtualCameraDataOffset ? *payload : 0;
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

  if (registered) {
    // The attach lock first (lock order), so that no attacher joins a block
    // that is being removed.
    common::utils::ChannelAttach detach(fd, shm_name, kTag);
    bool last = false;
    {
      shm::WriteLock guard(&header->lock);
      if (guard.locked()) {
        header->receivers.Remove(receiver_name);
        header->receiver_changed = 1;
        vcam::RemoveUser(header);
        // Users killed without detaching leave the count above zero; a peer
        // that maps the block without the mark keeps it.
        last = detach.locked() && !detach.InUse(true);
      } else {
        ORV_WARN(kTag) << "the lock of " << shm_name << " is held by a live process; receiver " << receiver_name
                       << " left without updating it";
      }
      sem_close(sem);
      sem_unlink(vcam::ReceiverSemaphoreName(shm_name, receiver_name).c_str());
      sem = nullptr;
    }
    close(sem_mark_fd_);
    sem_mark_fd_ = -1;
    ORV_INFO(kTag) << "is_free: " << (last ? 1 : 0) << " port_name: " << shm_name;
    if (last) shm_unlink(shm_name.c_str());
    // Unmapped and unmarked before the attach lock goes: the next detacher
    // then sees this user gone.
    munmap(header, mapped_size_);
    for (auto& mapping : retired_) munmap(mapping.first, mapping.second);
    detach.DropMark();
  } else {
    if (header != nullptr) munmap(header, mapped_size_);
    for (auto& mapping : retired_) munmap(mapping.first, mapping.second);
  }
  if (fd != -1) close(fd);
}

adStatus_t VirtualCameraReceiverIPC::MapAtLeast(std::size_t required) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  // Checked on every call, also when enough is mapped: another writer may
  // have cut the object short since, and a copy from beyond its end faults.
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < required) {
    ORV_ERROR(kMemTag) << shm_name << " holds fewer bytes than its image table describes (" << required << ")";
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (mapped_size_ >= required) return AD_STATUS_SUCCESS;
  void* addr = mmap(nullptr, required, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    ORV_ERROR(kMemTag) << "cannot map " << shm_name << ": " << std::strerror(errno);
    return AD_STATUS_INTERNAL_ERROR;
  }
  // The caller may still hold the lock through the old mapping; it is kept
  // until destruction (it only changes when the sender's geometry changes).
  retired_.emplace_back(header, mapped_size_);
  header = static_cast<VirtualCameraHeader*>(addr);
  payload = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(addr) + kVirtualCameraHeaderSize);
  mapped_size_ = required;
  return AD_STATUS_SUCCESS;
}

VirtualCameraReceiverIPC::Mapping VirtualCameraReceiverIPC::CurrentMapping() {
  std::lock_guard<std::mutex> lock(map_mutex_);
  return Mapping{header, payload};
}

adStatus_t VirtualCameraReceiverIPC::init_mem() {
  if (mem_ready) return AD_STATUS_SUCCESS;
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) <= kVirtualCameraHeaderSize) {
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
    if (h->lock.ReadLock()) {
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

adStatus_t VirtualCameraReceiverIPC::WaitAndCopy(std::vector<cv::Mat>* images, std::uint64_t* stamp,
                                                 const int* timeout_ms) {
  if (images == nullptr || stamp == nullptr || !registered) {
    ORV_ERROR(kTag) << "Nullptr Or Not ready";
    return AD_STATUS_NULL_POINTER;
  }
  // Only a hint for emptying a mismatched vector early; the copy below works
  // from the table read under the lock.
  const std::int32_t pending = CurrentMapping().header->images.count();
  const std::size_t pending_count = pending < 0 ? 0 : static_cast<std::size_t>(pending);
  if (!images->empty() && images->size() != pending_count) images->clear();

  struct timespec deadline = {};
  if (timeout_ms != nullptr) {
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
      ORV_ERROR(kTag) << "Cannot get current time";
      return AD_STATUS_INTERNAL_ERROR;
    }
    const long long ms = *timeout_ms < 0 ? 0 : *timeout_ms;
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  auto timed_out = []() {
    ORV_INFO(kTag) << "Timeout";
    return AD_STATUS_TIME_OUT_ERROR;
  };

  // The semaphore only wakes this side; whether there is a set to hand out
  // is decided from the header, under the lock.
  for (;;) {
    int rc;
    do {
      rc = timeout_ms == nullptr ? sem_wait(sem) : sem_clockwait(sem, CLOCK_MONOTONIC, &deadline);
    } while (rc != 0 && errno == EINTR);
    const bool posted = rc == 0;
    if (!posted && timeout_ms == nullptr) {
      ORV_ERROR(kTag) << "cannot wait on the semaphore of receiver " << receiver_name << ": " << std::strerror(errno);
      return AD_STATUS_INTERNAL_ERROR;
    }
    if (!posted && !mem_ready) return timed_out();

    VirtualCameraHeader* locked = CurrentMapping().header;  // stays mapped until destruction
    if (!locked->lock.ReadLock()) {
      if (posted) sem_post(sem);  // the set stays announced for the next call
      ORV_ERROR(kTag) << "the lock of " << shm_name << " is held by a live process that does not release it";
      return AD_STATUS_TIME_OUT_ERROR;
    }
    if (locked->lock.damaged()) {
      locked->lock.ReadUnLock();
      if (!posted) return timed_out();
      // A party died inside: the set may be half-written.
      ORV_WARN(kTag) << shm_name << ": the image set is incomplete (a process died while handling it); dropped";
      return AD_STATUS_INTERNAL_ERROR;
    }
    adStatus_t status = init_mem();
    std::vector<ImageConfig> configs;
    std::uint64_t bytes = 0;
    if (status == AD_STATUS_SUCCESS) {
      // Never trust the table: a sender restarted with other images changes
      // it, and this side may have mapped less than it now describes.
      std::string reason;
      if (!vcam::CheckImageTable(CurrentMapping().header->images, &configs, &bytes, &reason)) {
        ORV_ERROR(kMemTag) << shm_name << ": " << reason;
        status = AD_STATUS_INTERNAL_ERROR;
      } else {
        status = MapAtLeast(kVirtualCameraDataOffset + bytes);
      }
    }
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
    const std::uint8_t* src = reinterpret_cast<const std::uint8_t*>(mapping.payload) + sizeof(std::uint64_t);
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
    last_set_ = number;
    last_stamp_ = set_stamp;
    locked->lock.ReadUnLock();
    return AD_STATUS_SUCCESS;
  }
}

}  // namespace sensor
}  // namespace orvanta
