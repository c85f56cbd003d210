// One-slot frame channel between processes.
//
// A named POSIX shared-memory object (the channel name as given) holds a
// 72-byte header and one frame; the semaphore name + "_sem" wakes the reader
// and, in handshake mode, name + "_sem_empty" holds the writer back until the
// reader has taken the previous frame. Replay writes recorded device traffic
// into the channel named after a sensor; the shared-memory driver of that
// sensor's facade reads it.
//
//   SharedMemIPC writer("front_lidar", 1500, false);   // handshake mode
//   if (writer.is_ready()) writer.set(bytes, len, stamp_ns, 1000);
//   SharedMemIPC reader("front_lidar", 1500, false);
//   int n = reader.timed_get(buffer, 1500, &stamp_ns, 1000);  // length or -1
//
// Both ends must give the same size: an attacher whose size differs from a
// channel that a live process uses stays not ready (ERROR "Shared Memory Size
// Error: <its size> : <the channel's size>" naming the channel).
// Channel names are 1 to 230 letters, digits, '_', '-' or '.'.
// With ORVANTA_CHANNEL_PREFIX set in the environment, every channel of the
// process is the prefix followed by the name (its semaphores likewise): a
// test run's processes share channels with each other and with nothing else
// on the machine, such as a running system using the plain names. A prefix
// outside the name alphabet or longer than kMaxChannelPrefixLength leaves
// every channel not ready (ERROR naming the variable).
//
// Processes die: the header mutex is robust, so a process that dies holding
// it (also by SIGKILL) costs only the frame it was writing or reading, which
// is dropped and never delivered half-written. Every attached object keeps a
// shared flock on the object as its mark of a live user; the kernel drops it
// with the process. An attacher that finds no live user on an existing
// channel reclaims it (one WARN naming it): it resets the user count, the
// slot and the semaphores and gives the object its own size. The last live
// user to detach removes the channel, whatever the user count says.
//
// Every wait on the other side is bounded: set and timed_get wait for the
// semaphore and the mutex together at most `timeout_ms`; attaching waits at
// most 2 s and detaching 1 s for a mutex that a live process holds (such as
// one stopped in a debugger). Only get waits without limit.
//
// Threads: one object serves one writer thread or one reader thread at a
// time; construction and destruction are not concurrent with its use.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// The environment variable whose value prefixes every channel name.
constexpr const char* kChannelPrefixVariable = "ORVANTA_CHANNEL_PREFIX";
constexpr std::size_t kMaxChannelPrefixLength = 64;

/// Largest payload capacity of a frame channel, in bytes.
constexpr int MAX_DATA_SIZE = 1000000;

/// The header at the start of a frame channel object; the payload follows it.
struct FrameChannelHeader {
  std::uint8_t init;           // 0 not set up, 2 being set up, 1 mutex ready
  std::uint8_t reserved0[7];
  pthread_mutex_t mutex;       // process-shared; guards everything below
  std::int32_t users;          // channel objects attached, in all processes
  std::int32_t capacity;       // payload capacity in bytes
  std::int32_t length;         // bytes of the frame in the slot
  std::int32_t frame_valid;    // 1 while the slot holds a whole frame: set
                               // clears it before writing and sets it last; a
                               // process that takes the mutex over from a dead
                               // holder clears it
  std::uint64_t stamp;         // the frame's stamp as the writer gave it
};
static_assert(sizeof(FrameChannelHeader) == 72, "frame channel header is 72 bytes");
static_assert(offsetof(FrameChannelHeader, init) == 0, "init at 0");
static_assert(sizeof(pthread_mutex_t) == 40, "the slot mutex field is 40 bytes");
static_assert(offsetof(FrameChannelHeader, mutex) == 8, "mutex at 8");
static_assert(offsetof(FrameChannelHeader, users) == 48, "users at 48");
static_assert(offsetof(FrameChannelHeader, capacity) == 52, "capacity at 52");
static_assert(offsetof(FrameChannelHeader, length) == 56, "length at 56");
static_assert(offsetof(FrameChannelHeader, frame_valid) == 60, "frame_valid at 60");
static_assert(offsetof(FrameChannelHeader, stamp) == 64, "stamp at 64");

class SharedMemIPC {
 public:
  /// Attaches to or creates the channel `name` with a payload capacity of
  /// `size` bytes (at most MAX_DATA_SIZE). `overwrite` false selects handshake
  /// mode; true lets the writer overwrite an untaken frame. Check is_ready().
  SharedMemIPC(const std::string& name, const int& size, const bool& overwrite);
  ~SharedMemIPC();
  SharedMemIPC(const SharedMemIPC&) = delete;
  SharedMemIPC& operator=(const SharedMemIPC&) = delete;

  /// Puts a frame of `len` bytes in the slot, waiting up to `timeout_ms` for
  /// the slot in handshake mode. 0, or -4 (not ready, bad length, timeout).
  adStatus_t set(const std::uint8_t* data, const int& len, const std::uint64_t& stamp, const int& timeout_ms);

  /// Waits up to `timeout_ms` for a frame and copies it into `buffer` of
  /// `size` bytes. Returns the frame length, or -1 (not ready, timeout, frame
  /// too long for the buffer or damaged: such a frame is dropped).
  int timed_get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out, const int& timeout_ms);

  /// As timed_get, waiting without limit and without log lines.
  int get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out);

  /// The capacity registered in the header (0 when not ready).
  int size();

  /// Removes the channel's object and semaphores when the header counts no
  /// attached object (the destructor removes them when no other live user is
  /// left).
  void clean_sys();

  bool is_ready() const { return ready_; }

 private:
  enum class AttachResult { kDone, kRetry };
  AttachResult Attach();
  /// Takes the header mutex until `deadline` (nullptr: without limit); false
  /// when it was not taken. Recovers the slot when its holder died.
  bool Lock(const struct timespec* deadline);
  void Unlock();
  int Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log, const struct timespec* deadline);
  void FreeSlot();
  void CloseSemaphores();
  void UnlinkAll();

  int max_size_ = MAX_DATA_SIZE;
  std::string name_;
  sem_t* sem_ = nullptr;        // data semaphore
  sem_t* sem_empty_ = nullptr;  // slot-free semaphore (handshake mode)
  int capacity_ = 0;
  std::uint8_t* payload_ = nullptr;
  FrameChannelHeader* header_ = nullptr;
  int fd_ = -1;  // open while attached: carries this object's live-user mark
  bool overwrite_ = false;
  bool ready_ = false;
};

}  // namespace sensor
}  // namespace orvanta
