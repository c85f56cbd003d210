// The one-slot frame channel as another process may leave it: an object of a
// fuzzed size whose header fields (users, capacity, length, frame_valid,
// stamp; the mutex left alone) and payload are fuzzed, then an attacher of a
// fuzzed capacity and mode that reads, writes and reads again.
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "fuzz_support.h"
#include "shm_cleanup.h"

namespace {

using orvanta::sensor::FrameChannelHeader;
using orvanta::sensor::SharedMemIPC;

constexpr std::size_t kMaxCapacity = 1 << 16;

std::string Token() { return "orvfuzzchan" + std::to_string(getpid()); }

void Run(FuzzedDataProvider& in) {
  const std::string name = Token();
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd == -1) return;
  const std::size_t size = in.ConsumeIntegralInRange<std::size_t>(0, sizeof(FrameChannelHeader) + kMaxCapacity);
  const int capacity = in.ConsumeIntegralInRange<int>(-1, static_cast<int>(kMaxCapacity));
  const bool overwrite = in.ConsumeBool();
  FrameChannelHeader header;
  std::memset(&header, 0, sizeof(header));
  header.init = in.ConsumeBool() ? 1 : 0;
  header.users = in.ConsumeIntegral<std::int32_t>();
  header.capacity = in.ConsumeIntegral<std::int32_t>();
  header.length = in.ConsumeIntegral<std::int32_t>();
  header.frame_valid = in.ConsumeIntegral<std::int32_t>();
  header.stamp = in.ConsumeIntegral<std::uint64_t>();
  const int read_size = in.ConsumeIntegralInRange<int>(0, static_cast<int>(kMaxCapacity));
  const auto payload = in.ConsumeRemainingBytes<std::uint8_t>();
  if (ftruncate(fd, static_cast<off_t>(size)) == 0 && size >= sizeof(header)) {
    void* raw = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (raw != MAP_FAILED) {
      if (header.init == 1) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&header.mutex, &attr);
        pthread_mutexattr_destroy(&attr);
      }
      std::memcpy(raw, &header, sizeof(header));
      const std::size_t room = size - sizeof(header);
      if (!payload.empty()) {
        std::memcpy(static_cast<std::uint8_t*>(raw) + sizeof(header), payload.data(),
                    payload.size() < room ? payload.size() : room);
      }
      munmap(raw, size);
    }
  }
  close(fd);
  {
    SharedMemIPC channel(name, capacity, overwrite);
    sem_t* sem = sem_open(("/" + name + "_sem").c_str(), 0);
    if (sem != SEM_FAILED) {
      sem_post(sem);
      sem_close(sem);
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(read_size));
    std::uint64_t stamp = 0;
    channel.timed_get(buffer.data(), read_size, &stamp, 0);
    channel.size();
    const int length = static_cast<int>(payload.size() < buffer.size() ? payload.size() : buffer.size());
    channel.set(payload.data(), length, 99, 0);
    channel.timed_get(buffer.data(), read_size, &stamp, 0);
    channel.clean_sys();
  }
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
