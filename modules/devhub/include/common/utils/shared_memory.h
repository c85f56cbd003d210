// Named POSIX shared memory holding one record, and named POSIX semaphores.
//
//   ecl::SharedMemory<Record> block("my_block", O_RDWR);
//   ecl::Semaphore guard("my_block");
//   if (block.data() != nullptr) { guard.lock(); block.data()->x = 1; guard.unlock(); }
//
// Both wrappers add the leading '/' to the name they are given. Neither throws:
// failures are logged (tag "SHAREDMEMORY") and leave the object unattached.
// Blocks are attached, and objects and semaphores created and checked, as the
// shared-memory channels' are (common/utils/shm_attach.h,
// common/utils/shm_object_checks.h): owner-only, or shared
// with the group ORVANTA_SHM_GROUP names; an existing block or semaphore of
// another user, one that others may write, or one under a second name is
// refused with one ERROR, and so is a semaphore whose value is no lock's (0
// or 1). Names are removed only from files of this user or that group. A
// block or semaphore cut short under its users faults no one: the block reads
// as zeros from then on and the semaphore fails every call, each with one
// ERROR naming it.
//
// A process killed while it holds a Semaphore (or inside lock() or unlock())
// stalls no other Semaphore user: the next one to lock takes the semaphore
// over from the dead holder, with one WARN naming it. For that each Semaphore
// keeps a small object of its own beside the semaphore, "/" + name +
// ".holder" (removed by its last user):
//
//   offset 0  set-up state byte (0 not set up, 1 ready)
//   offset 1  holding mark: 1 from just before a holder takes the semaphore
//             until it has given it back
//   offset 8  pthread_mutex_t, PTHREAD_PROCESS_SHARED and PTHREAD_MUTEX_ROBUST:
//             held by the Semaphore that holds the lock, from lock() to
//             unlock(), which are therefore called by one thread
//   64 bytes in all
//
// A process that waits on or posts the semaphore itself (sem_open, sem_wait)
// is waited for like any holder, but it is not recovered from when it dies
// holding it.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace orvanta {
namespace common {
namespace utils {
class ShmAttachment;
}  // namespace utils
}  // namespace common
}  // namespace orvanta

namespace ecl {

/// The object beside a Semaphore that records its holder (see above).
struct SemaphoreHolderBlock {
  std::uint8_t state;    // 0 not set up, 1 ready
  std::uint8_t holding;  // 1 while a holder takes, holds or gives back the semaphore
  std::uint8_t reserved[6];
  pthread_mutex_t holder;  // robust, process-shared: held from lock() to unlock()
};
constexpr std::size_t kSemaphoreHolderSize = 64;
constexpr const char* kSemaphoreHolderSuffix = ".holder";
static_assert(offsetof(SemaphoreHolderBlock, state) == 0, "the set-up state at 0");
static_assert(offsetof(SemaphoreHolderBlock, holding) == 1, "the holding mark at 1");
static_assert(offsetof(SemaphoreHolderBlock, holder) == 8, "the holder's mutex at 8");
static_assert(sizeof(SemaphoreHolderBlock) <= kSemaphoreHolderSize, "the holder object holds its layout");

/// A named semaphore used as a lock between processes. A new semaphore starts
/// at 1 (free). The thread that locked it unlocks it; an object destroyed
/// while its thread holds it gives it back first (destroying it while another
/// thread holds it is an error, as for any mutex).
class Semaphore {
 public:
  explicit Semaphore(const std::string& name);
  Semaphore();
  virtual ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits until the value is above 0 and takes it, or takes it over from a
  /// Semaphore user that died holding it. 0, or -1 on failure (also when the
  /// semaphore is cut short while this waits).
  int lock();
  /// Takes the semaphore when free (or left by a dead holder), without waiting.
  bool trylock();
  /// Gives the semaphore back; an extra unlock of a free semaphore (value 1)
  /// does nothing and returns 1. Otherwise 0, or -1 on failure.
  int unlock();
  /// Current value, or -1 when the semaphore is not open.
  int count();
  /// True when the named semaphore could be opened.
  bool is_open() const { return sem_ != nullptr; }

 private:
  /// True (after one ERROR) when the semaphore's file or its holder object
  /// was cut short.
  bool Cut();
  /// Holding the holder's mutex (`owner_died`: taken from a dead user):
  /// takes the semaphore, or what a dead holder left of it, waiting for it
  /// when `wait`. 0, or -1 with the mutex released.
  int TakeHeld(bool wait, bool owner_died);
  /// Records the calling thread of this process as the holder.
  void MarkHeld();
  /// The calling thread of this process holds the lock through this object.
  bool HeldHere() const;
  void ReleaseHolder();

  std::string name_;
  sem_t* sem_ = nullptr;
  std::unique_ptr<orvanta::common::utils::ShmAttachment> holder_object_;
  SemaphoreHolderBlock* block_ = nullptr;
  std::atomic<std::thread::id> holder_thread_{};  // the thread of this object that holds it
  std::atomic<pid_t> holder_pid_{0};              // and its process
  std::atomic<bool> holder_cut_reported_{false};
  std::atomic<bool> unusable_reported_{false};
};

namespace ipc {

/// Logs the reason of a failed shm_open from errno (nothing for EEXIST).
void openSharedSectionException();
/// Logs the reason of a failed mmap from errno.
void memoryMapException();

class SharedMemoryBase {
 public:
  explicit SharedMemoryBase(const std::string& name);
  ~SharedMemoryBase();

  /// Creates the object exclusively (setting `created`) or opens the existing
  /// one. Returns the descriptor or -1.
  int open();
  /// Removes the object name from the system. 0 or -1.
  int unlink();
  const std::string& name() const { return name_; }

  /// Set when this object created the block; an object with the flag set
  /// removes the name when destroyed. The owner may set it to force removal.
  bool created = false;

 protected:
  /// Opens, sizes and maps `size` bytes with the access of `flag` (O_RDWR,
  /// O_RDONLY or O_WRONLY). Returns the address or nullptr (logged).
  void* Attach(std::size_t size, int flag);
  /// Unmaps what Attach mapped (the name stays; see `created`).
  void Detach(void* addr, std::size_t size);
  /// True (after one ERROR) when the block mapped at `addr` was cut short.
  bool Cut(const void* addr) const;

 private:
  std::string name_;
  std::unique_ptr<orvanta::common::utils::ShmAttachment> attachment_;
  mutable bool cut_reported_ = false;
};

}  // namespace ipc

/// A named shared-memory block that holds exactly one `T`, created zero-filled
/// by the first process that opens it. An existing block of another size is
/// refused (never resized), so a peer's mapping stays valid.
template <typename T>
class SharedMemory : public ipc::SharedMemoryBase {
  static_assert(std::is_trivially_copyable<T>::value, "a shared record must be trivially copyable");

 public:
  SharedMemory(const std::string& name, const int& flag)
      : ipc::SharedMemoryBase(name), size_(static_cast<int>(sizeof(T))) {
    data_ = static_cast<T*>(Attach(sizeof(T), flag));
    if (data_ != nullptr && created && flag == O_RDWR) {
      const T blank{};
      std::memcpy(static_cast<void*>(data_), &blank, sizeof(T));
    }
  }
  virtual ~SharedMemory() {
    Detach(static_cast<void*>(data_), sizeof(T));
    if (created) unlink();
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  /// The mapped record, or nullptr when not attached.
  T* data() const { return data_; }
  /// True (after one ERROR) when the block was cut short under this process:
  /// the record then reads as zeros. Worth asking after reading the record.
  bool cut() const { return Cut(data_); }
  int size() const { return size_; }

 private:
  int size_;
  T* data_ = nullptr;
};

}  // namespace ecl
