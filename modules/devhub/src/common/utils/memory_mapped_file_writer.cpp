#include "common/utils/memory_mapped_file_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvanta {
namespace common {
namespace utils {

namespace {

std::int32_t WindowSizeFor(std::int32_t requested, std::int32_t page_size) {
  if (requested <= 0) return MemoryMappedFileWriter<false>::kDefaultWindowSize;
  if (page_size > 0 && requested % page_size == 0) return requested;
  // Every window starts at a multiple of its size, and mappings start at
  // page boundaries: a window is never smaller than a page.
  std::int64_t size = 1;
  while (size < requested || size < page_size) size <<= 1;
  return static_cast<std::int32_t>(size);
}

}  // namespace

MemoryMappedFileWriter<false>::MemoryMappedFileWriter(const std::string& path, std::int32_t window_size)
    : page_size_(static_cast<std::int32_t>(::sysconf(_SC_PAGESIZE))),
      // O_NOFOLLOW: a symbolic link planted at the file's name must not
      // redirect the truncation and the writes to another file.
      open_flags_(O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC),
      file_mode_(0664),
      path_(path),
      // Requests above 1 GiB are held at 1 GiB, whose next power of two still
      // fits the signed 32-bit size.
      window_size_(WindowSizeFor(window_size > 0x40000000 ? 0x40000000 : window_size, page_size_)) {}

MemoryMappedFileWriter<false>::~MemoryMappedFileWriter() { Close(); }

bool MemoryMappedFileWriter<false>::Open() {
  Close();
  int flags = open_flags_;
  if (truncate_on_open_) {
    flags |= O_TRUNC;
    truncate_on_open_ = false;
  }
  fd_ = ::open(path_.c_str(), flags, static_cast<mode_t>(file_mode_));
  if (fd_ < 0) {
    std::fprintf(stderr, "Failed to open %s due to %s\n", path_.c_str(), std::strerror(errno));
    fd_ = -1;
    return false;
  }
  file_offset_ = 0;
  written_ = 0;
  return MapNextWindow();
}

bool MemoryMappedFileWriter<false>::MapNextWindow() {
  if (mapped_) {
    ::munmap(window_begin_, static_cast<std::size_t>(window_size_));
    mapped_ = false;
    window_begin_ = cursor_ = window_end_ = nullptr;
  }
  const std::uint64_t length = file_offset_ + static_cast<std::uint64_t>(window_size_);
  // Reserve the window's blocks first: a store into a mapped page that the
  // file system cannot back raises SIGBUS, a failed reservation is an error.
  const int reserve_error =
      ::posix_fallocate(fd_, static_cast<off_t>(file_offset_), static_cast<off_t>(window_size_));
  if (reserve_error != 0) {
    std::fprintf(stderr, "Failed to ftruncate. %lu, %s", static_cast<unsigned long>(length),
                 std::strerror(reserve_error));
    return false;
  }
  void* window = ::mmap(nullptr, static_cast<std::size_t>(window_size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                        static_cast<off_t>(file_offset_));
  if (window == MAP_FAILED) {
    std::perror("Failed to open mmap.");
    return false;
  }
  file_offset_ = length;
  window_begin_ = static_cast<std::uint8_t*>(window);
  cursor_ = window_begin_;
  window_end_ = window_begin_ + window_size_;
  mapped_ = true;
  return true;
}

bool MemoryMappedFileWriter<false>::Write(const std::uint8_t* data, std::uint64_t length) {
  if (!mapped_) return false;
  if (length == 0) return true;
  if (data == nullptr) return false;
  while (true) {
    const std::uint64_t room = static_cast<std::uint64_t>(window_end_ - cursor_);
    if (room >= length) {
      std::memcpy(cursor_, data, length);
      cursor_ += length;
      written_ += length;
      return true;
    }
    if (room > 0) std::memcpy(cursor_, data, room);
    cursor_ += room;
    written_ += room;
    data += room;
    length -= room;
    if (!MapNextWindow()) return false;
  }
}

void MemoryMappedFileWriter<false>::Close() {
  if (mapped_) {
    ::munmap(window_begin_, static_cast<std::size_t>(window_size_));
    mapped_ = false;
    window_begin_ = cursor_ = window_end_ = nullptr;
  }
  if (fd_ >= 0) {
    // The file grew by whole windows; cut the zero tail so that its length
    // tells how much was written.
    if (::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
      std::fprintf(stderr, "Failed to ftruncate. %lu, %s\n", static_cast<unsigned long>(written_),
                   std::strerror(errno));
    }
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
