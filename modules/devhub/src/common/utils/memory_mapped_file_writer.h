// Append-only file writer through a sliding memory-mapped window.
//
// The file grows window by window: before a window is mapped its blocks are
// reserved (posix_fallocate), so a full disk is reported by Open or Write
// instead of arriving as SIGBUS on a store into the mapping. Close cuts the
// file to the bytes written. Not thread-safe: one thread uses a writer.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta {
namespace common {
namespace utils {

/// Only the `false` instance exists (plain appends, no per-write sync).
template <bool kSyncWrites>
class MemoryMappedFileWriter;

template <>
class MemoryMappedFileWriter<false> {
 public:
  static constexpr std::int32_t kDefaultWindowSize = 0x2000000;  // 32 MiB

  /// `window_size` <= 0 gives 32 MiB; a multiple of the page size is kept;
  /// any other value is raised to the next power of two, at least a page.
  MemoryMappedFileWriter(const std::string& path, std::int32_t window_size);
  ~MemoryMappedFileWriter();
  MemoryMappedFileWriter(const MemoryMappedFileWriter&) = delete;
  MemoryMappedFileWriter& operator=(const MemoryMappedFileWriter&) = delete;

  /// Opens (creating with mode 0664, truncating on the first open) and maps
  /// window 0. False with a message on standard error on failure.
  bool Open();
  /// Appends `length` bytes (below 2^31). False when no window is mapped or
  /// the next window cannot be reserved and mapped.
  bool Write(const std::uint8_t* data, std::uint64_t length);
  /// Unmaps, cuts the file to the bytes written and closes it. Idempotent.
  void Close();

  bool mapped() const { return mapped_; }
  std::int32_t window_size() const { return window_size_; }
  /// Bytes written since Open.
  std::uint64_t written() const { return written_; }

 private:
  bool MapNextWindow();

  std::int32_t page_size_;
  std::int32_t open_flags_;
  std::int32_t file_mode_;
  std::string path_;
  std::int32_t window_size_;
  std::int32_t fd_ = -1;
  std::uint64_t file_offset_ = 0;  ///< where the next window will be mapped
  std::uint8_t* window_begin_ = nullptr;
  std::uint8_t* cursor_ = nullptr;
  std::uint8_t* window_end_ = nullptr;
  std::uint64_t written_ = 0;  ///< bytes copied since Open
  bool truncate_on_open_ = true;
  bool mapped_ = false;
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
