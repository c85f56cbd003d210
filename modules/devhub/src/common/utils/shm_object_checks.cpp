#include "common/utils/shm_object_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "groundwork/log.h"

namespace orvanta {
namespace common {
namespace utils {

bool SharedGroup(gid_t* gid) {
  const char* value = std::getenv("ORVANTA_SHM_GROUP");
  if (value == nullptr || *value == '\0') return false;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (end != value && *end == '\0') {
    *gid = static_cast<gid_t>(number);
    return true;
  }
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(value, &entry, buffer, sizeof(buffer), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

mode_t CreateMode() {
  gid_t gid;
  return SharedGroup(&gid) ? 0660 : 0600;
}

void OwnNew(int fd, const std::string& path) {
  gid_t gid;
  const bool group = SharedGroup(&gid);
  if (fd != -1) {
    if (group && fchown(fd, static_cast<uid_t>(-1), gid) != 0) return;
    fchmod(fd, group ? 0660 : 0600);
  } else {
    if (group && chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) return;
    chmod(path.c_str(), group ? 0660 : 0600);
  }
}

std::string UserName(uid_t uid) {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  std::string text = "uid " + std::to_string(uid);
  if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

std::string Refusal(const struct stat& st) {
  std::ostringstream why;
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISREG(st.st_mode)) {
    why << "it is " << KindOf(st.st_mode) << " (owner " << UserName(st.st_uid) << ", mode " << mode << ")";
    return why.str();
  }
  gid_t gid = 0;
  const bool group = SharedGroup(&gid);
  const bool in_group = group && st.st_gid == gid;
  const bool owner = st.st_uid == geteuid() || in_group;
  const bool others_write = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !in_group);
  if (owner && !others_write) return std::string();
  why << "owner " << UserName(st.st_uid) << ", mode " << mode << "; only objects of " << UserName(geteuid())
      << (group ? " or of group " + std::to_string(gid) : std::string()) << " that no one else may write are used";
  return why.str();
}

bool MappedByOtherProcess(const struct stat& st) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  const pid_t self = getpid();
  bool mapped = false;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (!mapped) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/maps";
    FILE* maps = std::fopen(path.c_str(), "re");
    if (maps == nullptr) continue;  // ended, or another user's
    while (getline(&line, &capacity, maps) != -1) {
      unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
      unsigned int major_no = 0, minor_no = 0;
      char perms[8];
      if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &offset, &major_no, &minor_no,
                      &inode) == 7 &&
          inode == static_cast<unsigned long long>(st.st_ino) && makedev(major_no, minor_no) == st.st_dev) {
        mapped = true;
        break;
      }
    }
    std::fclose(maps);
  }
  std::free(line);
  closedir(proc);
  return mapped;
}

sem_t* OpenCheckedSemaphore(const std::string& name, const char* tag, bool* created) {
  *created = false;
  const std::string path = std::string(kShmDir) + "sem." + name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, CreateMode(), 0);
    if (sem != SEM_FAILED) {
      OwnNew(-1, path);
      *created = true;
      return sem;
    }
    if (errno != EEXIST) {
      ORV_ERROR(tag) << "cannot create semaphore " << name << ": " << std::strerror(errno);
      return nullptr;
    }
    // Judge the file before glibc maps it: a file of another size or kind is
    // no semaphore, and mapping it would read whatever it holds as a count.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
      if (errno == ENOENT) continue;  // removed meanwhile: create it
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): " << std::strerror(errno);
      return nullptr;
    }
    struct stat st;
    const int stat_rc = fstat(fd, &st);
    const int stat_errno = errno;
    close(fd);
    if (stat_rc != 0) {
      ORV_ERROR(tag) << "cannot read semaphore " << name << ": " << std::strerror(stat_errno);
      return nullptr;
    }
    std::string why = Refusal(st);
    if (why.empty() && static_cast<std::size_t>(st.st_size) != sizeof(sem_t)) {
      why = "it holds " + std::to_string(st.st_size) + " bytes, not a semaphore of " + std::to_string(sizeof(sem_t));
    }
    if (!why.empty()) {
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): " << why;
      return nullptr;
    }
    sem = sem_open(name.c_str(), 0);
    if (sem == SEM_FAILED) {
      if (errno == ENOENT) continue;
      ORV_ERROR(tag) << "cannot open semaphore " << name << ": " << std::strerror(errno);
      return nullptr;
    }
    int value = 0;
    if (sem_getvalue(sem, &value) != 0 || value < 0 || value > kMaxSemaphoreValue) {
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): implausible value " << value;
      sem_close(sem);
      return nullptr;
    }
    return sem;
  }
  ORV_ERROR(tag) << "cannot open semaphore " << name << ": it keeps being removed";
  return nullptr;
}

bool DrainSemaphore(sem_t* sem) {
  if (sem == nullptr) return true;
  for (int i = 0; i <= kMaxSemaphoreValue; ++i) {
    if (sem_trywait(sem) != 0) return true;
  }
  return false;
}

void UnlinkSemaphore(const std::string& name) {
  struct stat st;
  const std::string path = std::string(kShmDir) + "sem." + name;
  if (lstat(path.c_str(), &st) != 0) return;
  gid_t gid;
  if (st.st_uid == geteuid() || (SharedGroup(&gid) && st.st_gid == gid)) sem_unlink(name.c_str());
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
