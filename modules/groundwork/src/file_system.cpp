/*
 * Wraps POSIX calls that open and read files, classify paths, create directories and list them,
 * and holds one process-wide stop flag. Descriptors and directory streams sit in small owners that
 * release them on early returns. The stop flag is the only state shared between calls here, and a
 * read from a pipe is what consults it. Directory creation and both listings classify paths
 * through FileStatus, so they agree on what counts as a directory or a file. Failures come back as
 * return values, with a message where the caller passes a string for one.
 */
#include "groundwork/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvanta {
namespace common {
namespace utils {

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A failure is printed and gives a null handle, which the listings turn into an empty result;
// their callers cannot tell it from an empty directory.
DirHandle OpenDirectory(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) std::printf("Cannot open the directory. %s\n", path.c_str());
  return dir;
}

// Matches exactly "." and "..", so a hidden name such as ".config" is still listed. Without this
// test a recursive listing would re-enter its own directory and climb into the parent.
bool IsDotEntry(const char* name) {
  return (name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0');
}

// A name shorter than the prefix does not match: "ab" fails against "abc".
bool HasPrefix(const std::string& name, const std::string& prefix) {
  return prefix.empty() || name.compare(0, prefix.size(), prefix) == 0;
}

std::atomic<bool> g_process_stop{false};
// An atomic built on a lock could deadlock if the signal interrupted the thread holding that lock.
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Sole owner of a descriptor; a negative value means it owns nothing. Copying is deleted because
// two owners would close the same number twice, perhaps after it was reused for another file.
struct FdCloser {
  explicit FdCloser(int descriptor) : fd(descriptor) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int fd;
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a pipe";
  return "not a regular file";
}

std::string TooLong(const std::string& path) {
  return path + " is longer than " + std::to_string(FileSystem::kMaxConfigFileBytes) +
         " bytes, too long for a configuration file";
}

}  // namespace

void RequestProcessStop() { g_process_stop.store(true); }

bool ProcessStopRequested() { return g_process_stop.load(); }

// The flag stays set until this is called; until then a read from a pipe is refused at its next
// check.
void ClearProcessStopRequest() { g_process_stop.store(false); }

// Returns a descriptor the caller must close, or -1 with the reason in *error, which is left
// untouched on success.
int FileSystem::OpenRegularFile(const std::string& path, std::string* error) {
  // Non-blocking: opening a pipe without a writer would wait here beyond the
  // reach of a stop request. Whether it is a regular file is asked of what
  // was opened, so that nothing can be put in its place in between.
  FdCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    *error = "cannot examine " + path + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + " is " + KindOf(st.st_mode) + ", not a regular file";
    return -1;
  }
  // Reads of a regular file do not wait either way; plain blocking reads.
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags >= 0) ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  const int fd = file.fd;
  // Gives up ownership; otherwise the destructor would close the descriptor being returned.
  file.fd = -1;
  return fd;
}

// The text is cleared first and assigned only after a complete read, so a failure leaves it empty
// rather than partly filled.
bool FileSystem::ReadConfigFile(const std::string& path, std::string* text, std::string* error) {
  text->clear();
  // Non-blocking, so that opening a pipe without a writer does not wait here
  // beyond the reach of a stop request; reads wait in poll() below instead.
  FdCloser file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    *error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool pipe = S_ISFIFO(st.st_mode);
  if (!S_ISREG(st.st_mode) && !pipe) {
    *error = path + " is " + KindOf(st.st_mode) + ", not a configuration file";
    return false;
  }
  // Refuses an oversized file before allocating for it. A pipe has no size to ask for, so its
  // length is checked as the data arrives.
  if (!pipe && static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) {
    *error = TooLong(path);
    return false;
  }
  // One byte more than the limit tells a text at the limit from a longer one,
  // also when a regular file grows while it is read.
  std::string data(pipe ? std::size_t{64} << 10 : static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  while (true) {
    // Growth doubles the buffer but stops at one byte past the limit. A 100-byte file starts with
    // 101 bytes, so its end is met without growing. Growing here also keeps the read below from
    // asking for zero bytes, whose result of 0 would look like the end of the file.
    if (used == data.size()) {
      if (used > kMaxConfigFileBytes) {
        *error = TooLong(path);
        return false;
      }
      data.resize(std::min(data.size() * 2, kMaxConfigFileBytes + 1));
    }
    if (pipe) {
      // A pipe is read when poll() says so: before its first writer came it
      // reports nothing (no end of file yet), after the last one left it
      // reports the end.
      if (ProcessStopRequested()) {
        *error = "stopped while reading " + path;
        return false;
      }
      pollfd ready{file.fd, POLLIN, 0};
      // The 100 ms timeout bounds how long a stop request goes unnoticed. A timeout or an
      // interrupted poll goes back to the flag check.
      if (::poll(&ready, 1, 100) <= 0) continue;
    }
    const ssize_t n = ::read(file.fd, &data[used], data.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    // The descriptor stays non-blocking here, so having no data yet is a reason to retry, not an
    // error.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Reached with too much text only if the pipe's 64 KiB starting buffer exceeds the limit, since
  // the check in the loop runs only when the buffer is full.
  if (used > kMaxConfigFileBytes) {
    *error = TooLong(path);
    return false;
  }
  data.resize(used);
  *text = std::move(data);
  return true;
}

// stat follows symbolic links, so a link to a directory counts as a directory. Any failure of stat
// gives kMissing, including a dangling link or a denied search permission.
int FileSystem::FileStatus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kMissing;
  if (S_ISDIR(st.st_mode)) return kDirectory;
  if (S_ISREG(st.st_mode)) return kFile;
  return kOther;
}

// The directory of the running executable, not the working directory: /opt/app/bin/tool gives
// /opt/app/bin. Empty when the link cannot be read. readlink adds no terminator, so the string is
// built from the returned length.
std::string FileSystem::CurrentDir() {
  char buffer[1024];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n < 0) return std::string();
  const std::string exe(buffer, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? exe : exe.substr(0, slash);
}

std::string FileSystem::ProjectDir() {
  const std::string dir = CurrentDir();
  static const std::string kMarker = "/orvanta/";
  const std::size_t at = dir.rfind(kMarker);
  if (at == std::string::npos) return ".";
  // Keeps the marker without its trailing slash: in "/home/orvanta/build/bin" it is found at 5,
  // and 5 + 9 - 1 = 13 characters give "/home/orvanta". The last occurrence wins.
  return dir.substr(0, at + kMarker.size() - 1);
}

bool FileSystem::MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. "/a/b" yields "/a", then the whole path
    // once no slash is left, which also ends the loop.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || FileStatus(part) == kDirectory) continue;
    // EEXIST is accepted because another process may create the directory between the check and
    // this call; the final status check catches a non-directory of that name.
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return FileStatus(path) == kDirectory;
}

// An unset variable and one set to nothing both give an empty string.
std::string FileSystem::GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

// Returns bare names of direct entries, in the order readdir supplies them, which is not sorted.
std::vector<std::string> FileSystem::ListDirectory(const std::string& path, int kind, const std::string& prefix) {
  std::vector<std::string> names;
  DirHandle dir = OpenDirectory(path);
  if (!dir) return names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    const std::string name(entry->d_name);
    if (FileStatus(path + "/" + name) == kind && HasPrefix(name, prefix)) names.push_back(name);
  }
  return names;
}

// Unlike ListDirectory, returns paths that start with the given one; the prefix is still compared
// with the entry's own name.
std::vector<std::string> FileSystem::GetObjectList(const std::string& path, bool recursive,
                                                   const std::string& prefix, int kind) {
  std::vector<std::string> result;
  DirHandle dir = OpenDirectory(path);
  if (!dir) return result;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (IsDotEntry(entry->d_name)) continue;
    const std::string name(entry->d_name);
    const std::string full = path + "/" + name;
    const int status = FileStatus(full);
    if (status == kind) {
      if (HasPrefix(name, prefix)) result.push_back(full);
    } else if (status == kDirectory && recursive) {
      std::vector<std::string> nested = GetObjectList(full, true, prefix, kind);
      result.insert(result.begin(), nested.begin(), nested.end());
    }
  }
  return result;
}

std::vector<std::string> FileSystem::GetFileList(const std::string& path, bool recursive, const std::string& prefix) {
  return GetObjectList(path, recursive, prefix, kFile);
}

std::vector<std::string> FileSystem::GetDirectoryList(const std::string& path, bool recursive,
                                                      const std::string& prefix) {
  return GetObjectList(path, recursive, prefix, kDirectory);
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
