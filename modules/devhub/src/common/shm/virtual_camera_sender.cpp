#include "common/shm/virtual_camera_sender.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/shm/virtual_camera_common.h"
#include "common/utils/shm_attach.h"
#include "common/utils/shm_fault.h"
#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "VIRTUAL_CAMERA_IPC_SENDER";
// A sender that is not ready is told so at most this often.
constexpr int kNotReadyLineSeconds = 5;

}  // namespace

VirtualCameraSenderIPC::VirtualCameraSenderIPC(const std::string& camera, const ImageTable& table)
    : images(table), camera_(camera) {
  if (!vcam::CameraObjectName(camera, kTag, &shm_name)) return;
  std::string reason;
  if (!vcam::CheckImageTable(images, &configs_, &image_bytes_, &reason)) {
    ORV_ERROR(kTag) << "invalid image table for " << shm_name << ": " << reason;
    return;
  }
  attachment_ = std::make_unique<common::utils::ShmAttachment>();
  const auto request = vcam::AttachRequest(shm_name, kTag, kVirtualCameraDataOffset + image_bytes_, [this]() {
    if (attachment_->Intact()) {
      vcam::RemoveListedSemaphores(static_cast<const VirtualCameraHeader*>(attachment_->base()), shm_name);
    }
    last_user_ = true;
  });
  const auto join = [this](void* base, const common::utils::ShmJoinState& state) {
    auto* h = static_cast<VirtualCameraHeader*>(base);
    if (!vcam::JoinHeader(h, state, shm_name, kTag)) return false;
    std::memcpy(static_cast<void*>(&h->images), &images, sizeof(ImageTable));
    vcam::AddUser(h);
    return true;
  };
  if (attachment_->Attach(request, join) != common::utils::ShmAttachResult::kAttached) {
    attachment_.reset();  // the attach said why
    return;
  }
  header = static_cast<VirtualCameraHeader*>(attachment_->base());
  payload = reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(attachment_->base()) + kVirtualCameraHeaderSize);
  ready = true;
  update_receiver();
}

VirtualCameraSenderIPC::~VirtualCameraSenderIPC() {
  if (attachment_ == nullptr) return;
  attachment_->Detach([this](void* base, common::utils::RobustLock lock) {
    CloseReceivers();
    if (lock == common::utils::RobustLock::kLocked || lock == common::utils::RobustLock::kOwnerDied) {
      vcam::RemoveUser(static_cast<VirtualCameraHeader*>(base));
    } else {
      ORV_WARN(kTag) << "cannot take the lock of " << shm_name
                     << " (a live process holds it, or the object was cut short); detached without updating it";
    }
  });
  ORV_INFO(kTag) << "is_free: " << (last_user_ ? 1 : 0) << " port_name: " << shm_name;
}

void VirtualCameraSenderIPC::CloseReceivers() {
  for (auto& entry : receiver_sems) vcam::CloseReceiverSemaphore(entry.second);
  receiver_sems.clear();
}

adStatus_t VirtualCameraSenderIPC::update_receiver() {
  if (!ready) {
    ORV_ERROR(kTag) << "Not ready";
    return AD_STATUS_INTERNAL_ERROR;
  }
  // A touch beyond the end of an object that another process cut short
  // faults; such an object is not used.
  if (!attachment_->Intact()) {
    ORV_ERROR(kTag) << shm_name << " was cut shorter than this sender mapped; it is not used";
    return AD_STATUS_INTERNAL_ERROR;
  }
  shm::ReadLock guard(&header->lock);
  if (!guard.locked()) return AD_STATUS_TIME_OUT_ERROR;  // the receivers known so far stay
  if (header->receiver_changed == 0 && receivers_loaded) return AD_STATUS_SUCCESS;
  receivers_loaded = true;
  std::vector<std::string> names;
  if (!header->receivers.GetAll(&names, nullptr)) {
    ORV_ERROR(kTag) << "receiver table of " << shm_name << " is damaged; no receiver is woken";
    names.clear();
  }
  ORV_INFO(kTag) << "Receiver Changed: ";
  for (const auto& name : names) ORV_INFO(kTag) << name << " ";
  header->receiver_changed = 0;
  // Every listed semaphore is opened again: a receiver that left and came
  // back under the same name has removed and recreated its semaphore, so an
  // old handle would post a semaphore nobody waits on. They are opened under
  // the lock, under which a listed receiver's semaphore is never removed;
  // only a receiver creates its own, so one that is missing (removed by
  // hand, say) is not created here, where it would be left behind.
  CloseReceivers();
  for (const auto& name : names) {
    if (!common::utils::IsValidIpcNamePart(name, vcam::kMaxReceiverName)) {
      ORV_ERROR(kTag) << "ignoring receiver with an invalid name \"" << name << "\"";
      continue;
    }
    const std::string sem_name = vcam::ReceiverSemaphoreName(shm_name, name);
    struct stat st;
    if (lstat(("/dev/shm/sem." + sem_name).c_str(), &st) != 0) {
      ORV_WARN(kTag) << "receiver " << name << " of " << shm_name << " has no semaphore; it is not woken";
      continue;
    }
    bool created = false;
    sem_t* sem = common::utils::OpenCheckedSemaphore(sem_name, kTag, &created);
    if (sem != nullptr && created) {
      // Removed between the look and the open by a process outside the
      // protocol: not this side's to keep.
      vcam::CloseReceiverSemaphore(sem);
      sem_unlink(sem_name.c_str());
      continue;
    }
    if (sem != nullptr) receiver_sems.emplace(name, sem);
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t VirtualCameraSenderIPC::Publish(const std::uint8_t* const* sources, const std::size_t* lengths,
                                           std::size_t count, const std::uint64_t* stamp) {
  if (update_receiver() == AD_STATUS_INTERNAL_ERROR) return AD_STATUS_INTERNAL_ERROR;
  if (receiver_sems.empty()) return AD_STATUS_SUCCESS;
  shm::WriteLock guard(&header->lock);
  if (!guard.locked()) {
    ORV_ERROR(kTag) << "the lock of " << shm_name << " is held by a live process that does not release it; "
                    << "image set dropped";
    return AD_STATUS_TIME_OUT_ERROR;
  }
  common::utils::ShmFault(common::utils::ShmFaultPoint::kWriterLocked);
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(payload);
  if (stamp != nullptr) {
    std::memcpy(out, stamp, sizeof(*stamp));
    out += sizeof(*stamp);
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(out, sources[i], lengths[i]);
    out += lengths[i];
  }
  // A whole set is in place again, whatever a party that died inside left.
  header->lock.ClearDamaged();
  // The number tells a receiver whether the set is one it has not handed out
  // yet: a post may outlive the set it announced when this side writes again
  // between a receiver's wake-up and its lock.
  std::uint32_t number = header->set_number + 1;
  if (number == 0) number = 1;
  header->set_number = number;
  // Post only receivers that have taken the previous set, so a semaphore
  // never holds more than one pending set. A receiver whose semaphore was cut
  // short cannot be woken any more: the others still are, but the call fails.
  bool cut = false;
  for (auto& entry : receiver_sems) {
    if (common::utils::ReportCutSemaphore(entry.second, vcam::ReceiverSemaphoreName(shm_name, entry.first), kTag)) {
      cut = true;
      continue;
    }
    int value = 0;
    if (sem_getvalue(entry.second, &value) == 0 && value == 0) sem_post(entry.second);
  }
  common::utils::ShmFault(common::utils::ShmFaultPoint::kWriterWrote);
  return cut ? AD_STATUS_INTERNAL_ERROR : AD_STATUS_SUCCESS;
}

bool VirtualCameraSenderIPC::RefusedNotReady() {
  if (ready) return false;
  // Replay hands every frame over: one line, then how often it was refused
  // meanwhile (the refusal at construction said why).
  const std::uint64_t refused = not_ready_lines_.Hit<LogManager>(kNotReadyLineSeconds * 1000000000LL, kLogError);
  if (refused == 1) {
    ORV_ERROR(kTag) << "Image size error Or not ready: camera " << camera_ << " is not ready; image sets are dropped";
  } else if (refused > 1) {
    ORV_ERROR(kTag) << "Image size error Or not ready: camera " << camera_ << " is not ready; " << refused
                    << " image sets dropped since the last line";
  }
  return true;
}

adStatus_t VirtualCameraSenderIPC::SetImages(const std::vector<cv::Mat>& mats, std::uint64_t stamp) {
  if (RefusedNotReady()) return AD_STATUS_INTERNAL_ERROR;
  if (mats.size() != configs_.size()) {
    ORV_ERROR(kTag) << "Image size error Or not ready";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const std::uint8_t* sources[4];
  std::size_t lengths[4];
  for (std::size_t i = 0; i < mats.size(); ++i) {
    const cv::Mat& m = mats[i];
    const ImageConfig& c = configs_[i];
    if (!m.isContinuous() || m.depth() != CV_8U || m.channels() != c.channels || m.rows != c.height ||
        m.cols != c.width || m.dims != 2) {
      ORV_ERROR(kTag) << "Image " << i << " does not match the channel: got " << m.rows << "x" << m.cols << "x"
                      << m.channels() << (m.isContinuous() ? "" : " (not continuous)") << ", expected "
                      << c.height << "x" << c.width << "x" << c.channels << " 8-bit";
      return AD_STATUS_INTERNAL_ERROR;
    }
    sources[i] = m.data;
    lengths[i] = static_cast<std::size_t>(c.ImageSize());
  }
  const std::uint64_t stored = stamp / 1000;
  return Publish(sources, lengths, mats.size(), &stored);
}

adStatus_t VirtualCameraSenderIPC::SetImages(const std::uint8_t* buffer, std::uint64_t size) {
  if (RefusedNotReady()) return AD_STATUS_INTERNAL_ERROR;
  if (buffer == nullptr || size != 8 + image_bytes_) {
    ORV_ERROR(kTag) << "Image size error Or not ready";
    return AD_STATUS_INTERNAL_ERROR;
  }
  const std::size_t length = static_cast<std::size_t>(size);
  return Publish(&buffer, &length, 1, nullptr);
}

}  // namespace sensor
}  // namespace orvanta
