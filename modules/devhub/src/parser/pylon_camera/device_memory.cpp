#include "devhub/gpu/device_memory.h"

#include <cstdlib>
#include <cstring>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

#ifdef DEVHUB_HAVE_CUDA
// Defined in cuda_device_memory.cpp, whose body is compiled only when the CUDA toolkit is found.
std::shared_ptr<DeviceMemory> MakeCudaDeviceMemory();
#endif

void* HostDeviceMemory::Allocate(std::size_t bytes) { return bytes == 0 ? nullptr : std::malloc(bytes); }

bool HostDeviceMemory::CopyHostToDevice(void* device_dst, const void* host_src, std::size_t bytes) {
  if (bytes == 0) return true;
  if (device_dst == nullptr || host_src == nullptr) return false;
  std::memcpy(device_dst, host_src, bytes);
  return true;
}

bool HostDeviceMemory::CopyDeviceToDevice(void* device_dst, const void* device_src, std::size_t bytes) {
  if (bytes == 0) return true;
  if (device_dst == nullptr || device_src == nullptr) return false;
  std::memmove(device_dst, device_src, bytes);
  return true;
}

void HostDeviceMemory::Free(void* device_ptr) { std::free(device_ptr); }

std::shared_ptr<DeviceMemory> MakeDeviceMemory() {
#ifdef DEVHUB_HAVE_CUDA
  if (auto cuda = MakeCudaDeviceMemory()) return cuda;
  ORV_INFO("DEVICE_MEMORY") << "no CUDA device answers, frames are staged in host memory";
#endif
  return std::make_shared<HostDeviceMemory>();
}

}  // namespace sensor
}  // namespace orvanta
