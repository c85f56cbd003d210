// CUDA runtime implementation of DeviceMemory. Its body is compiled only when
// the CUDA toolkit is found (the devhub CMakeLists then defines
// DEVHUB_HAVE_CUDA and links the runtime); chosen only when a device answers.
#ifdef DEVHUB_HAVE_CUDA

#include <cuda_runtime_api.h>

#include "devhub/gpu/device_memory.h"

namespace orvanta {
namespace sensor {

namespace {

class CudaDeviceMemory : public DeviceMemory {
 public:
  void* Allocate(std::size_t bytes) override {
    void* ptr = nullptr;
    if (cudaMalloc(&ptr, bytes) != cudaSuccess) return nullptr;
    return ptr;
  }
  bool CopyHostToDevice(void* device_dst, const void* host_src, std::size_t bytes) override {
    return cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  bool CopyDeviceToDevice(void* device_dst, const void* device_src, std::size_t bytes) override {
    return cudaMemcpy(device_dst, device_src, bytes, cudaMemcpyDeviceToDevice) == cudaSuccess;
  }
  void Free(void* device_ptr) override { cudaFree(device_ptr); }
  const char* Name() const override { return "cuda"; }
};

}  // namespace

std::shared_ptr<DeviceMemory> MakeCudaDeviceMemory() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices <= 0) {
    cudaGetLastError();  // clear the sticky "no device" error
    return nullptr;
  }
  return std::make_shared<CudaDeviceMemory>();
}

}  // namespace sensor
}  // namespace orvanta

#endif  // DEVHUB_HAVE_CUDA
