// One device buffer holding the newest camera frame and its receive stamp.
//
// The staging thread writes frames with Stage; any thread reads the staged
// frame with Read. Both take the frame lock, so a reader never gets half of
// one frame and half of another, and the stamp always belongs to the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "devhub/gpu/device_memory.h"

namespace orvanta {
namespace sensor {

class FrameStager {
 public:
  /// Allocates `capacity` bytes of device memory once. A failed allocation
  /// leaves the stager without a device buffer: nothing is staged, nothing
  /// is copied, and the stamp stays 0.
  FrameStager(std::shared_ptr<DeviceMemory> memory, std::size_t capacity);
  ~FrameStager();
  FrameStager(const FrameStager&) = delete;
  FrameStager& operator=(const FrameStager&) = delete;

  bool allocated() const { return device_ != nullptr; }
  std::size_t capacity() const { return capacity_; }

  /// Copies `size` host bytes to the start of the device buffer and records
  /// `stamp`. Refused (false) without a device buffer or for a frame larger
  /// than the buffer. A failed copy leaves stamp 0, so a reader never pairs a
  /// stamp with bytes that are not that frame's.
  bool Stage(const std::uint8_t* host, std::size_t size, std::uint64_t stamp);

  /// Writes the staged stamp (0 before any frame) through `stamp` and copies
  /// `size` bytes, cut to the buffer's capacity, from the device buffer to
  /// the caller's device memory `device_dst`.
  void Read(std::uint8_t* device_dst, std::uint64_t* stamp, std::size_t size);

 private:
  std::mutex mutex_;
  std::shared_ptr<DeviceMemory> memory_;
  std::size_t capacity_ = 0;
  void* device_ = nullptr;
  std::uint64_t stamp_ = 0;
};

}  // namespace sensor
}  // namespace orvanta
