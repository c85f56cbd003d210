// The one-slot frame channel as another process may leave it: an object of a
// fuzzed size whose header fields (users, capacity, length, the reserved
// field, stamp; the mutex left alone) and payload are fuzzed, then an attacher of a
// fuzzed capacity and mode that reads, writes and reads again.
//
// Then the live channel under a hostile process: a writer and a reader
// attached, and between their steps header values written into the object
// (lengths beyond the object, negative or huge counts, any value in the
// reserved field, which changes nothing), extra posts on the data semaphore, the
// object cut short, and the writers' turn object with any note of a held post
// or cut short. Never a read out of bounds, a crash, a hang, a frame
// delivered twice or a damaged frame delivered as whole (checked here).
#include <fuzzer/FuzzedDataProvider.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "fuzz_support.h"
#include "shm_cleanup.h"

namespace {

using orvanta::sensor::FrameChannelHeader;
using orvanta::sensor::SharedMemIPC;
using orvanta::sensor::WritersTurnBlock;

/// The writers' turn object of channel `name` as a hostile process changes
/// it: its note of a held post set to `note`, or the object cut short.
void TamperTurn(const std::string& name, std::uint8_t note, bool cut_short) {
  const int fd = shm_open(("/" + name + orvanta::sensor::kWritersTurnSuffix).c_str(), O_RDWR, 0);
  if (fd == -1) return;  // no writer took the turn yet
  if (cut_short) {
    (void)!ftruncate(fd, 0);
  } else {
    void* raw = mmap(nullptr, orvanta::sensor::kWritersTurnSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (raw != MAP_FAILED) {
      static_cast<WritersTurnBlock*>(raw)->post_held = note;
      munmap(raw, orvanta::sensor::kWritersTurnSize);
    }
  }
  close(fd);
}

constexpr std::size_t kMaxCapacity = 1 << 16;

std::string Token() { return "orvfuzzchan" + std::to_string(getpid()); }

// The frame the writer put in the slot last, as the reader may see it.
struct Written {
  bool any = false;        // a frame was written since the slot was last emptied
  bool delivered = false;  // ... and the reader has taken it
  bool tampered = false;   // its length, stamp or bytes were overwritten
  std::vector<std::uint8_t> bytes;
  std::uint64_t stamp = 0;
};

void Hostile(FuzzedDataProvider& in, const std::string& name, SharedMemIPC& writer, int capacity, bool overwrite) {
  SharedMemIPC reader(name, capacity, overwrite);
  if (!reader.is_ready()) return;
  const std::size_t total = sizeof(FrameChannelHeader) + static_cast<std::size_t>(capacity);
  const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
  if (fd == -1) return;
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (raw == MAP_FAILED) {
    close(fd);
    return;
  }
  auto* header = static_cast<FrameChannelHeader*>(raw);
  sem_t* data_sem = sem_open(("/" + name + "_sem").c_str(), 0);
  bool cut = false;
  Written w;
  w.tampered = true;  // what the attach phase left in the slot is unknown
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity) + 1);
  std::uint64_t next_stamp = 1;
  for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0: {  // the writer writes a frame
        const int len = in.ConsumeIntegralInRange<int>(0, capacity);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(len), static_cast<std::uint8_t>(next_stamp));
        if (writer.set(frame.data(), len, next_stamp, 0) == 0) {
          if (cut) std::abort();  // wrote into an object cut short
          w = Written();
          w.any = true;
          w.bytes = frame;
          w.stamp = next_stamp;
        }
        ++next_stamp;
        break;
      }
      case 1: {  // the reader takes a frame
        std::uint64_t stamp = 0;
        const int n = reader.timed_get(buffer.data(), static_cast<int>(buffer.size()), &stamp, 0);
        if (n < 0) break;
        if (cut) std::abort();  // a frame of an object cut short delivered
        if (!w.tampered) {
          if (!w.any || w.delivered) std::abort();  // delivered twice, or never written
          if (static_cast<std::size_t>(n) != w.bytes.size() || stamp != w.stamp ||
              std::memcmp(buffer.data(), w.bytes.data(), w.bytes.size()) != 0) {
            std::abort();
          }
        }
        w.delivered = true;
        break;
      }
      case 2:  // a length of any value, beyond the object too
        if (!cut) {
          header->length = in.ConsumeIntegral<std::int32_t>();
          w.tampered = true;
        }
        break;
      case 3:  // counts of any value
        if (!cut) {
          header->users = in.ConsumeIntegral<std::int32_t>();
          header->capacity = in.ConsumeIntegral<std::int32_t>();
        }
        break;
      case 4:  // the reserved field of any value: the frame stays as it is
        if (!cut) header->written = in.ConsumeIntegral<std::int32_t>();
        break;
      case 5:  // posts that no frame backs
        if (data_sem != SEM_FAILED) {
          const int posts = in.ConsumeIntegralInRange<int>(1, 8);
          for (int i = 0; i < posts; ++i) sem_post(data_sem);
        }
        break;
      case 6: {  // the object cut short
        const std::size_t shorter = in.ConsumeIntegralInRange<std::size_t>(0, total - 1);
        if (ftruncate(fd, static_cast<off_t>(shorter)) == 0) cut = true;
        break;
      }
      case 7:  // payload bytes or the stamp overwritten
        if (!cut) {
          header->stamp = in.ConsumeIntegral<std::uint64_t>();
          if (capacity > 0) static_cast<std::uint8_t*>(raw)[sizeof(FrameChannelHeader)] ^= 0xFF;
          w.tampered = true;
        }
        break;
      case 8: {  // the writers' turn: a post noted that no reader made, or cut
        const std::uint8_t note = in.ConsumeIntegral<std::uint8_t>();
        TamperTurn(name, note, in.ConsumeBool());
        break;
      }
    }
  }
  if (data_sem != SEM_FAILED) sem_close(data_sem);
  munmap(raw, total);
  close(fd);
}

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
  header.written = in.ConsumeIntegral<std::int32_t>();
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
    if (channel.is_ready()) Hostile(in, name, channel, capacity, overwrite);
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
