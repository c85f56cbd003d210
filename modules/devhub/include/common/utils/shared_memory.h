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
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace orvanta {
namespace common {
namespace utils {
class ShmAttachment;
}  // namespace utils
}  // namespace common
}  // namespace orvanta

namespace ecl {

/// A named semaphore used as a lock between processes. A new semaphore starts
/// at 1 (free).
class Semaphore {
 public:
  explicit Semaphore(const std::string& name);
  Semaphore();
  virtual ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Waits until the value is above 0 and takes it. 0, or -1 on failure
  /// (also when the semaphore is cut short while this waits).
  int lock();
  /// Takes the semaphore when free, without waiting.
  bool trylock();
  /// Gives the semaphore back; an extra unlock of a free semaphore (value 1)
  /// does nothing and returns 1. Otherwise 0, or -1 on failure.
  int unlock();
  /// Current value, or -1 when the semaphore is not open.
  int count();
  /// True when the named semaphore could be opened.
  bool is_open() const { return sem_ != nullptr; }

 private:
  /// True (after one ERROR) when the semaphore's file was cut short.
  bool Cut();

  std::string name_;
  sem_t* sem_ = nullptr;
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
