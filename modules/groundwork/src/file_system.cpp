#include "groundwork/file_system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orvanta {
namespace common {
namespace utils {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

DirHandle OpenDirectory(const std::string& path) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) std::printf("Cannot open the directory. %s\n", path.c_str());
  return dir;
}

bool IsDotEntry(const char* name) {
  return (name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0');
}

bool HasPrefix(const std::string& name, const std::string& prefix) {
  return prefix.empty() || name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int FileSystem::FileStatus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return kMissing;
  if (S_ISDIR(st.st_mode)) return kDirectory;
  if (S_ISREG(st.st_mode)) return kFile;
  return kOther;
}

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
  return dir.substr(0, at + kMarker.size() - 1);
}

bool FileSystem::MakeDirs(const std::string& path) {
  if (path.empty()) return false;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || FileStatus(part) == kDirectory) continue;
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  return FileStatus(path) == kDirectory;
}

std::string FileSystem::GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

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
