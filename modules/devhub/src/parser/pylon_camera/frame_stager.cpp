#include "parser/pylon_camera/frame_stager.h"

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

FrameStager::FrameStager(std::shared_ptr<DeviceMemory> memory, std::size_t capacity)
    : memory_(std::move(memory)), capacity_(capacity) {
  if (memory_ == nullptr || capacity_ == 0) return;
  device_ = memory_->Allocate(capacity_);
  if (device_ == nullptr) {
    ORV_ERROR("CameraParserPylon") << "failed to allocate " << capacity_ << " bytes of " << memory_->Name()
                                   << " memory, no frame will be staged";
  }
}

FrameStager::~FrameStager() {
  if (device_ != nullptr) memory_->Free(device_);
}

bool FrameStager::Stage(const std::uint8_t* host, std::size_t size, std::uint64_t stamp) {
  if (device_ == nullptr) return false;
  if (size > capacity_ || (host == nullptr && size > 0)) {
    ORV_ERROR_EVERY_SEC("PYLON_PARSER", 1) << "frame of " << size << " bytes does not fit the " << capacity_
                                           << "-byte device buffer, skipped";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!memory_->CopyHostToDevice(device_, host, size)) {
    stamp_ = 0;
    ORV_ERROR_EVERY_SEC("PYLON_PARSER", 1) << "copy of a frame into " << memory_->Name() << " memory failed";
    return false;
  }
  stamp_ = stamp;
  return true;
}

void FrameStager::Read(std::uint8_t* device_dst, std::uint64_t* stamp, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stamp != nullptr) *stamp = stamp_;
  if (device_ == nullptr || device_dst == nullptr || size == 0) return;
  memory_->CopyDeviceToDevice(device_dst, device_, size < capacity_ ? size : capacity_);
}

}  // namespace sensor
}  // namespace orvanta
