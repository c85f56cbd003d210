// The virtual camera channel as another process may leave it: an object of a
// fuzzed size whose header (all but the lock) and image bytes are fuzzed, then
// a receiver that attaches and reads, the object cut to a second fuzzed size
// under its mapping (never below the header), and a sender with a fuzzed image table that attaches and
// publishes to the receivers the header lists.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/shm/virtual_camera_receiver.h"
#include "common/shm/virtual_camera_sender.h"
#include "fuzz_support.h"
#include "shm_cleanup.h"

namespace {

using namespace orvanta::sensor;

constexpr std::size_t kLockSize = 96;
constexpr std::size_t kMaxObject = 1 << 20;

std::string Token() { return "orvfuzzvcam" + std::to_string(getpid()); }

void Run(FuzzedDataProvider& in) {
  const std::string camera = Token();
  const std::string object = "/virtual_camera_" + camera;
  const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd == -1) return;
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, kMaxObject);
  // The object is cut only below its header: the header holds the channel's
  // process-shared lock, without which no access can be made safe.
  const std::size_t shrunk = in.ConsumeIntegralInRange<std::size_t>(kVirtualCameraDataOffset, kMaxObject);
  const bool sender_stamp = in.ConsumeBool();
  ImageTable table;
  const int images = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < images; ++i) {
    const ImageConfig config(in.ConsumeIntegralInRange<int>(-2, 64), in.ConsumeIntegralInRange<int>(-2, 64),
                             in.ConsumeIntegralInRange<int>(-1, 4));
    table.Append(in.ConsumeRandomLengthString(70), config);
  }
  const auto contents = in.ConsumeRemainingBytes<std::uint8_t>();
  if (ftruncate(fd, static_cast<off_t>(size)) == 0 && size > kLockSize) {
    void* raw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (raw != MAP_FAILED) {
      const std::size_t n = contents.size() < size - kLockSize ? contents.size() : size - kLockSize;
      if (n > 0) std::memcpy(static_cast<std::uint8_t*>(raw) + kLockSize, contents.data(), n);
      munmap(raw, size);
    }
  }
  {
    VirtualCameraReceiverIPC receiver(camera, "rx", sender_stamp);
    std::vector<std::string> names;
    std::vector<ImageConfig> configs;
    std::vector<cv::Mat> frames;
    std::uint64_t stamp = 0;
    {
      sem_t* sem = sem_open(("/virtual_camera_" + camera + "rx_sem").c_str(), 0);
      if (sem != SEM_FAILED) {
        sem_post(sem);
        sem_post(sem);
        sem_close(sem);
      }
      receiver.GetImageConfig(&names, &configs);
      receiver.GetImagesTimed(&frames, &stamp, 0);
      if (ftruncate(fd, static_cast<off_t>(shrunk)) == 0) receiver.GetImagesTimed(&frames, &stamp, 0);
    }
    VirtualCameraSenderIPC sender(camera, table);
    if (sender.is_ready()) {
      std::vector<std::string> image_names;
      std::vector<ImageConfig> image_configs;
      table.GetAll(&image_names, &image_configs);
      std::size_t bytes = 8;
      for (const auto& c : image_configs) bytes += static_cast<std::size_t>(c.ImageSize());
      std::vector<std::uint8_t> frame(bytes, 0x5A);
      sender.SetImages(frame.data(), frame.size());
      receiver.GetImagesTimed(&frames, &stamp, 0);
    }
  }
  close(fd);
  orvanta::fuzz::RemoveShmEntries(Token());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  orvanta::fuzz::RemoveShmEntries(Token());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Run(in);
  return 0;
}
