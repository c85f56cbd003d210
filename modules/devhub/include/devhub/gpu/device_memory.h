// Device memory behind a small interface: the camera frame parser stages
// frames through it. The CUDA runtime implementation is built when the CUDA
// toolkit is found and chosen only when a device answers; otherwise host
// memory stands in, with the same contract.
#pragma once

#include <cstddef>
#include <memory>

namespace orvanta {
namespace sensor {

class DeviceMemory {
 public:
  virtual ~DeviceMemory() = default;

  /// `bytes` of device memory, or nullptr when it cannot be allocated.
  virtual void* Allocate(std::size_t bytes) = 0;
  /// Copies host bytes into device memory; false when the copy failed.
  virtual bool CopyHostToDevice(void* device_dst, const void* host_src, std::size_t bytes) = 0;
  /// Copies between two device buffers; false when the copy failed.
  virtual bool CopyDeviceToDevice(void* device_dst, const void* device_src, std::size_t bytes) = 0;
  /// Releases memory from Allocate; nullptr is accepted.
  virtual void Free(void* device_ptr) = 0;
  /// Short name for log lines ("cuda", "host").
  virtual const char* Name() const = 0;
};

/// Host memory standing in for a device (no GPU present).
class HostDeviceMemory : public DeviceMemory {
 public:
  void* Allocate(std::size_t bytes) override;
  bool CopyHostToDevice(void* device_dst, const void* host_src, std::size_t bytes) override;
  bool CopyDeviceToDevice(void* device_dst, const void* device_src, std::size_t bytes) override;
  void Free(void* device_ptr) override;
  const char* Name() const override { return "host"; }
};

/// The CUDA runtime when this build has it and a device answers, otherwise
/// host memory.
std::shared_ptr<DeviceMemory> MakeDeviceMemory();

}  // namespace sensor
}  // namespace orvanta
