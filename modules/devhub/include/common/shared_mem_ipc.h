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
// The header is the only truth about the slot: length -1 means empty, any
// other value a frame not yet taken, read and changed under the header's
// robust mutex only. The semaphores only wake: a writer, with any number of
// writers, writes only into a slot the header shows empty, else it waits for
// an "empty" post (or its timeout) and looks again, and fails its set when
// the slot is still full at the deadline; a reader woken by a "data" post, or
// timed out, takes a full slot; a post that finds nothing new delivers
// nothing. So a process that dies at any instruction (also by SIGKILL,
// between taking a post and handing it on) stalls nothing: the next frame of
// a live writer reaches a live reader within one timeout, and no frame is
// delivered twice. A process that dies holding the mutex costs only the frame
// under way: the next one to take the mutex empties the slot (a half-written
// frame is never delivered). An attach posts nothing: it cannot tell whether
// the frame in the slot is new to a reader that never empties the slot.
//
// A reader that follows only the documented layout posts "empty" when it
// takes a frame without emptying the slot. The project's writers count their
// frames in the header's reserved word at offset 60 (which such peers leave
// alone); a writer believes an "empty" post it took while that count stayed
// the same and the frame's "data" post is taken. A slot of an object that such
// a peer created and nobody wrote (all zeros) counts as empty.
//
// Such a post is the only sign that the slot is free, so no project writer
// may take one it then refuses: the project's writers of a handshake channel
// wait for the slot one at a time, each holding the writers' turn (a robust
// mutex in the object name + "_writers", attached at a writer's first set)
// from its first look at the slot to its write or its timeout. The turn also
// notes a post its holder took (right after taking it) and has not yet
// answered with a frame; the next holder goes on from that post, so a writer
// that timed out on the mutex or was killed between taking a post and
// writing stalls no reader that never empties the slot.
//
// Attaching, taking over a stale channel and detaching follow
// common/utils/shm_attach.h: one process at a time; what is new is decided
// under the attach lock; a channel counts as used while another process holds
// a live-user mark on it or maps it; only an unused channel is reclaimed (one
// WARN naming it: user count, slot and semaphores reset) or removed by its
// last user; an unused one of another size is replaced by a new object,
// never resized under a mapper. A channel cut shorter under this process is
// refused before it is touched (ERROR), never read beyond its end; a call
// under way when it was cut fails. An object cut to 0 bytes under live users
// is not set up anew (ERROR) while they use it.
//
// Every wait on the other side is bounded, on the monotonic clock: set and
// timed_get wait for the semaphore and the mutex together at most
// `timeout_ms`; attaching and detaching wait at most 2 s for a mutex that
// a live process holds (such as one stopped in a debugger), and both at most
// 10 s for another process's attach or detach under way. Only get waits
// without limit.
//
// A reader polling a channel that is not ready gets one ERROR "Not ready",
// then at most one every 5 s with the number of calls since; each timed_get
// waits its timeout all the same.
//
// Threads: one object serves one writer thread or one reader thread at a
// time; construction and destruction are not concurrent with its use.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "groundwork/log.h"
#include "groundwork/status.h"

namespace orvanta {
namespace common {
namespace utils {
class ShmAttachment;
}  // namespace utils
}  // namespace common
namespace sensor {

/// The environment variable whose value prefixes every channel name.
constexpr const char* kChannelPrefixVariable = "ORVANTA_CHANNEL_PREFIX";
constexpr std::size_t kMaxChannelPrefixLength = 64;

/// Largest payload capacity of a frame channel, in bytes.
constexpr int MAX_DATA_SIZE = 1000000;

/// Value of FrameChannelHeader::length while the slot holds no frame.
constexpr std::int32_t kSlotEmpty = -1;

/// The header at the start of a frame channel object; the payload follows it.
struct FrameChannelHeader {
  std::uint8_t init;           // 0 not set up, 2 being set up, 1 mutex ready
  std::uint8_t reserved0[7];
  pthread_mutex_t mutex;       // process-shared; guards everything below
  std::int32_t users;          // channel objects attached, in all processes
  std::int32_t capacity;       // payload capacity in bytes
  std::int32_t length;         // bytes of the frame in the slot; -1 (the
                               // reader took it) when it holds none
  std::int32_t written;        // frames written by the project's writers
                               // (wrapping); reserved in the documented
                               // layout, whose peers leave it alone
  std::uint64_t stamp;         // the frame's stamp as the writer gave it
};
static_assert(sizeof(FrameChannelHeader) == 72, "frame channel header is 72 bytes");
static_assert(offsetof(FrameChannelHeader, init) == 0, "init at 0");
static_assert(sizeof(pthread_mutex_t) == 40, "the slot mutex field is 40 bytes");
static_assert(offsetof(FrameChannelHeader, mutex) == 8, "mutex at 8");
static_assert(offsetof(FrameChannelHeader, users) == 48, "users at 48");
static_assert(offsetof(FrameChannelHeader, capacity) == 52, "capacity at 52");
static_assert(offsetof(FrameChannelHeader, length) == 56, "length at 56");
static_assert(offsetof(FrameChannelHeader, written) == 60, "written at 60");
static_assert(offsetof(FrameChannelHeader, stamp) == 64, "stamp at 64");

/// Appended to a channel's name to name its writers' turn object.
constexpr const char* kWritersTurnSuffix = "_writers";

/// The writers' turn object of a handshake channel.
struct WritersTurnBlock {
  std::uint8_t state;      // 0 not set up, 2 being set up, 1 ready
  std::uint8_t post_held;  // 1 while the holder has taken an "empty" post
                           // and not yet written its frame
  std::uint8_t reserved[6];
  pthread_mutex_t mutex;   // process-shared, robust: the turn
};
constexpr std::size_t kWritersTurnSize = 64;
static_assert(offsetof(WritersTurnBlock, state) == 0, "turn state at 0");
static_assert(offsetof(WritersTurnBlock, post_held) == 1, "post_held at 1");
static_assert(offsetof(WritersTurnBlock, mutex) == 8, "turn mutex at 8");
static_assert(sizeof(WritersTurnBlock) <= kWritersTurnSize, "the turn object holds its layout");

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

  /// Whether a set would find the slot free now, without waiting: in
  /// handshake mode the reader took the previous frame (or none was
  /// written); always in overwrite mode. False when not ready or when a live
  /// process keeps the mutex.
  bool slot_free();

  /// Waits up to `timeout_ms` for a frame and copies it into `buffer` of
  /// `size` bytes. Returns the frame length, or -1 (not ready, timeout, frame
  /// too long for the buffer or damaged: such a frame is dropped).
  int timed_get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out, const int& timeout_ms);

  /// As timed_get, waiting without limit and without log lines.
  int get(std::uint8_t* buffer, const int& size, std::uint64_t* stamp_out);

  /// The capacity registered in the header (0 when not ready). Waits at most
  /// 1 s for the mutex; the capacity given at attach when it is not had.
  int size();

  /// Removes the channel's object and semaphores when the header counts no
  /// attached object (the destructor removes them when no other live user is
  /// left). Does nothing when the mutex is not had within 1 s.
  void clean_sys();

  bool is_ready() const { return ready_; }

 private:
  void Attach();
  /// True while the object still holds what this side maps (another process
  /// of this user may cut it short); logs once when it does not.
  bool Intact();
  /// Takes the header mutex until the monotonic `deadline` (nullptr: without
  /// limit); false when it was not taken or the object was cut short. When
  /// its holder died, empties the slot: the frame under way is lost.
  bool Lock(const struct timespec* deadline);
  void Unlock();
  /// After a holder died: the frame it was handling is dropped and the
  /// slot is free.
  void DropFrameUnderWay(FrameChannelHeader* header);
  /// The wait for the slot and the write of set, the turn held.
  adStatus_t Put(const std::uint8_t* data, int len, std::uint64_t stamp, const struct timespec& deadline,
                 bool inherited);
  /// Notes in the turn whether its holder holds an "empty" post not yet
  /// answered with a frame.
  void NotePost(bool held);
  /// Puts a frame in the slot and announces it; the caller holds the mutex.
  void Write(const std::uint8_t* data, int len, std::uint64_t stamp);
  /// Result of Receive when the slot held no new frame by the deadline.
  static constexpr int kTimedOut = -2;
  int Receive(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log, const struct timespec* deadline);
  /// Takes the full slot; the caller holds the mutex.
  int Take(std::uint8_t* buffer, int size, std::uint64_t* stamp_out, bool log);
  void CloseSemaphores();
  /// Takes the writers' turn until the monotonic `deadline`, attaching the
  /// turn object first when this object has not yet. True when the turn is
  /// held, or when the object cannot be had (said once): then this writer
  /// goes without. `*inherited` tells that its last holder died holding a
  /// post.
  bool TakeTurn(const struct timespec& deadline, bool* inherited);
  void ReleaseTurn();

  int max_size_ = MAX_DATA_SIZE;
  std::string name_;
  sem_t* sem_ = nullptr;        // data semaphore
  sem_t* sem_empty_ = nullptr;  // slot-free semaphore (handshake mode)
  int capacity_ = 0;
  std::uint8_t* payload_ = nullptr;
  FrameChannelHeader* header_ = nullptr;
  std::unique_ptr<common::utils::ShmAttachment> attachment_;  // carries the live-user mark
  bool overwrite_ = false;
  bool ready_ = false;
  bool cut_short_logged_ = false;
  log_detail::TimeLimitSite not_ready_lines_;  // "Not ready" of a polling reader
  std::unique_ptr<common::utils::ShmAttachment> turn_attachment_;  // the writers' turn object
  WritersTurnBlock* turn_ = nullptr;  // while attached
  bool turn_tried_ = false;           // the turn object was asked for once
  bool turn_held_ = false;
};

}  // namespace sensor
}  // namespace orvanta
