#include "common/utils/shm_object_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "groundwork/log.h"

namespace orvanta {
namespace common {
namespace utils {

namespace {

constexpr const char* kSettingTag = "SHM";

/// Reads the group the setting names; false with the reason in `why`.
bool ParseGroup(const std::string& value, gid_t* gid, std::string* why) {
  const bool digits = value.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    // (gid_t)-1 means "no change" to chown, so it names no group.
    if (errno == ERANGE || number >= static_cast<unsigned long long>(static_cast<gid_t>(-1))) {
      *why = "is not a group number";
      return false;
    }
    *gid = static_cast<gid_t>(number);
  } else {
    struct group entry;
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    const int rc = getgrnam_r(value.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr) {
      *why = "names no group" + (rc != 0 ? std::string(" (") + std::strerror(rc) + ")" : std::string());
      return false;
    }
    *gid = found->gr_gid;
  }
  // Only a member (or a process that may give files to any group) can give
  // its objects to the group; anything else would leave objects that the
  // group cannot use.
  if (geteuid() == 0 || getegid() == *gid) return true;
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
      if (groups[static_cast<std::size_t>(i)] == *gid) return true;
    }
  }
  *why = "names group " + std::to_string(*gid) + ", which this user is not in";
  return false;
}

/// One ERROR per value of the setting and process.
void ReportBadSetting(const std::string& value, const std::string& why) {
  static std::mutex mutex;
  static std::string reported;
  static bool any = false;
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (any && reported == value) return;
    any = true;
    reported = value;
  }
  ORV_ERROR(kSettingTag) << kSharedGroupVariable << " \"" << value << "\" " << why
                         << "; shared-memory channels stay owner-only";
}

/// The pid of this process as /proc shows it, which differs from getpid()
/// where /proc belongs to another pid namespace.
long ProcSelf() {
  char target[32];
  const ssize_t n = readlink("/proc/self", target, sizeof(target) - 1);
  if (n > 0) {
    target[n] = '\0';
    char* end = nullptr;
    const long pid = std::strtol(target, &end, 10);
    if (end != target && *end == '\0') return pid;
  }
  return static_cast<long>(getpid());
}

/// True when the process `pid` (whose maps this process may not read) has
/// `gid` among its groups or runs as `uid`.
bool ProcessCouldMap(const char* pid, uid_t uid, gid_t gid) {
  const std::string path = std::string("/proc/") + pid + "/status";
  FILE* status = std::fopen(path.c_str(), "re");
  if (status == nullptr) return false;  // ended
  char* line = nullptr;
  std::size_t capacity = 0;
  bool could = false;
  while (!could && getline(&line, &capacity, status) != -1) {
    const bool uids = std::strncmp(line, "Uid:", 4) == 0;
    const bool gids = std::strncmp(line, "Gid:", 4) == 0 || std::strncmp(line, "Groups:", 7) == 0;
    if (!uids && !gids) continue;
    std::istringstream fields(std::strchr(line, ':') + 1);
    unsigned long long id = 0;
    while (fields >> id) {
      if ((uids && id == uid) || (gids && id == gid)) could = true;
    }
  }
  std::free(line);
  std::fclose(status);
  return could;
}

// ---- the fault guard --------------------------------------------------------
//
// A page of a shared mapping beyond its file's end raises SIGBUS on access,
// and any process that may write the file can cut it short at any time, also
// between a check of its size and the access. The guard keeps a table of the
// mappings it protects; its SIGBUS handler puts private zero pages over a
// guarded mapping that faulted (so the access completes and the process goes
// on) and marks it cut. Faults elsewhere take the action they had before.

struct GuardSlot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<int> cut{0};
  std::atomic<int> reported{0};
  dev_t dev = 0;  // of the file mapped there (written under g_guard_mutex)
  ino_t ino = 0;
  // Handles that share the mapping (glibc maps a semaphore once per process
  // however often it is opened); the slot and its cut mark stay until the
  // last of them lets go. Written under g_guard_mutex.
  int users = 0;
};

constexpr int kGuardSlots = 512;
GuardSlot g_slots[kGuardSlots];
// Slots at and beyond this index were never used: lookups stop there.
std::atomic<int> g_slots_used{0};
std::mutex g_guard_mutex;
struct sigaction g_previous_bus;

void OnBusFault(int sig, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code > 0) {  // raised by an access, not sent
    const int used = g_slots_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
      GuardSlot& slot = g_slots[i];
      const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
      const std::size_t length = slot.length.load(std::memory_order_acquire);
      if (start == 0 || address < start || address >= start + length) continue;
      const int saved = errno;
      void* replaced = mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE,
                            MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      errno = saved;
      if (replaced == MAP_FAILED) break;
      slot.cut.store(1, std::memory_order_release);
      return;  // the access runs again, on the zero pages
    }
  }
  if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0 && g_previous_bus.sa_sigaction != nullptr) {
    g_previous_bus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    g_previous_bus.sa_handler(sig);
    return;
  }
  // A SIGBUS sent to a program that ignored it stays ignored.
  if (g_previous_bus.sa_handler == SIG_IGN && info->si_code <= 0) return;
  // As without the guard: an access faults again and ends the process.
  signal(SIGBUS, SIG_DFL);
  if (info->si_code <= 0) raise(SIGBUS);
}

/// Installs the guard's SIGBUS handler, keeping the one it replaces to pass
/// other faults on. A handler that the program installed over the guard's
/// since is noticed (one WARN) and chained the same way, so that cut channels
/// still fault no one. Called under g_guard_mutex.
void InstallGuard() {
  static bool installed = false;
  struct sigaction current;
  if (installed && (sigaction(SIGBUS, nullptr, &current) != 0 ||
                    ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnBusFault))) {
    return;
  }
  if (installed) {
    ORV_WARN("SHM_GUARD") << "a SIGBUS handler was installed over the shared-memory guard; the guard is put "
                          << "back in front of it, which still gets every other SIGBUS";
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = OnBusFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous_bus);
  installed = true;
}

std::uintptr_t PageOf(const void* addr) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return reinterpret_cast<std::uintptr_t>(addr) & ~(page - 1);
}

GuardSlot* SlotOf(const void* addr) {
  const std::uintptr_t page = PageOf(addr);
  const int used = g_slots_used.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    GuardSlot& slot = g_slots[i];
    const std::uintptr_t start = slot.start.load(std::memory_order_acquire);
    if (start != 0 && page >= start && page < start + slot.length.load(std::memory_order_acquire)) return &slot;
  }
  return nullptr;
}

/// Frees slots whose mapping is gone (a semaphore closed with sem_close, say):
/// kept, they would take a later mapping at that address for theirs. Called
/// under g_guard_mutex.
void PruneSlots() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  std::vector<bool> alive(kGuardSlots, false);
  char* line = nullptr;
  std::size_t capacity = 0;
  while (getline(&line, &capacity, maps) != -1) {
    unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
    unsigned int major_no = 0, minor_no = 0;
    char perms[8];
    if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &offset, &major_no, &minor_no,
                    &inode) != 7) {
      continue;
    }
    for (int i = 0; i < kGuardSlots; ++i) {
      const GuardSlot& slot = g_slots[i];
      if (slot.start.load(std::memory_order_relaxed) != start) continue;
      if (slot.ino == static_cast<ino_t>(inode) && slot.dev == makedev(major_no, minor_no)) {
        alive[static_cast<std::size_t>(i)] = true;
      }
    }
  }
  std::free(line);
  std::fclose(maps);
  for (int i = 0; i < kGuardSlots; ++i) {
    // A cut mapping lies under zero pages that the kernel may merge with a
    // neighbour, so the maps no longer show it: its mark stays until its
    // last user lets go.
    if (!alive[static_cast<std::size_t>(i)] && g_slots[i].cut.load(std::memory_order_acquire) == 0) {
      g_slots[i].start.store(0, std::memory_order_release);
    }
  }
}

std::string Errno(int err) { return std::strerror(err); }

}  // namespace

bool SharedGroup(gid_t* gid) {
  const char* value = std::getenv(kSharedGroupVariable);
  if (value == nullptr || *value == '\0') return false;
  std::string why;
  if (!ParseGroup(value, gid, &why)) {
    ReportBadSetting(value, why);
    return false;
  }
  return true;
}

mode_t CreateMode() {
  gid_t gid;
  return SharedGroup(&gid) ? 0660 : 0600;
}

void OwnNew(int fd, const std::string& path) {
  gid_t gid;
  bool group = SharedGroup(&gid);
  if (group) {
    const int rc = fd != -1 ? fchown(fd, static_cast<uid_t>(-1), gid) : chown(path.c_str(), static_cast<uid_t>(-1), gid);
    if (rc != 0) {
      const int err = errno;
      ORV_ERROR(kSettingTag) << "cannot give " << (fd != -1 ? "a new channel" : path) << " to group " << gid << " ("
                             << kSharedGroupVariable << "): " << Errno(err) << "; it stays owner-only";
      group = false;
    }
  }
  // Always set, also when the group could not be given: a group-writable
  // object of another group would be refused by its own creator.
  const mode_t mode = group ? 0660 : 0600;
  const int rc = fd != -1 ? fchmod(fd, mode) : chmod(path.c_str(), mode);
  if (rc != 0) {
    const int err = errno;
    ORV_ERROR(kSettingTag) << "cannot set the mode of " << (fd != -1 ? "a new channel" : path) << ": " << Errno(err);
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
  // A second name (a hard link under another channel's name) would join two
  // channels into one object. 0 is a file removed meanwhile, which the
  // callers open again by name.
  if (st.st_nlink > 1) {
    why << "it has " << st.st_nlink << " names (hard links; owner " << UserName(st.st_uid) << ", mode " << mode
        << ")";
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

MapperScan ScanMappers(const struct stat& st) {
  MapperScan scan;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return scan;
  const long self = ProcSelf();
  gid_t gid = 0;
  const bool group_object = SharedGroup(&gid) && st.st_gid == gid;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (!scan.mapped) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid == self) continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/maps";
    FILE* maps = std::fopen(path.c_str(), "re");
    if (maps == nullptr) {
      // Ended, or another user's: a member of the object's group (or its
      // owner) may map it unseen.
      if (group_object && (errno == EACCES || errno == EPERM) && ProcessCouldMap(entry->d_name, st.st_uid, gid)) {
        scan.hidden = true;
      }
      continue;
    }
    while (getline(&line, &capacity, maps) != -1) {
      unsigned long long start = 0, stop = 0, offset = 0, inode = 0;
      unsigned int major_no = 0, minor_no = 0;
      char perms[8];
      if (std::sscanf(line, "%llx-%llx %7s %llx %x:%x %llu", &start, &stop, perms, &offset, &major_no, &minor_no,
                      &inode) == 7 &&
          inode == static_cast<unsigned long long>(st.st_ino) && makedev(major_no, minor_no) == st.st_dev) {
        scan.mapped = true;
        break;
      }
    }
    std::fclose(maps);
  }
  std::free(line);
  closedir(proc);
  return scan;
}

bool MappedByOtherProcess(const struct stat& st) { return ScanMappers(st).mapped; }

std::string HiddenPeersRefusal(const std::string& what, const std::vector<std::string>& files) {
  std::ostringstream text;
  text << "not taking over " << what << ": its header counts users, and processes of other users of its group "
       << "cannot be inspected from here, so one of them may still use it; if none does, remove it with: rm -f";
  for (const std::string& file : files) text << ' ' << kShmDir << file;
  return text.str();
}

bool GuardSharedMapping(void* addr, std::size_t length, const struct stat& st) {
  if (addr == nullptr || length == 0) return false;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = PageOf(addr);
  const std::size_t span = (reinterpret_cast<std::uintptr_t>(addr) + length - start + page - 1) & ~(page - 1);
  std::lock_guard<std::mutex> guard(g_guard_mutex);
  InstallGuard();
  PruneSlots();
  // Another handle of a mapping already guarded (a semaphore opened twice).
  for (int i = 0; i < g_slots_used.load(std::memory_order_relaxed); ++i) {
    GuardSlot& slot = g_slots[i];
    if (slot.start.load(std::memory_order_acquire) == start && slot.dev == st.st_dev && slot.ino == st.st_ino &&
        slot.length.load(std::memory_order_acquire) == span) {
      slot.users += 1;
      return true;
    }
  }
  for (int i = 0; i < kGuardSlots; ++i) {
    GuardSlot& slot = g_slots[i];
    if (slot.start.load(std::memory_order_acquire) != 0) continue;
    if (i >= g_slots_used.load(std::memory_order_relaxed)) g_slots_used.store(i + 1, std::memory_order_release);
    slot.cut.store(0, std::memory_order_relaxed);
    slot.reported.store(0, std::memory_order_relaxed);
    slot.dev = st.st_dev;
    slot.ino = st.st_ino;
    slot.users = 1;
    slot.length.store(span, std::memory_order_release);
    slot.start.store(start, std::memory_order_release);
    return true;
  }
  return false;
}

void UnguardSharedMapping(const void* addr) {
  std::lock_guard<std::mutex> guard(g_guard_mutex);
  GuardSlot* slot = SlotOf(addr);
  if (slot != nullptr && --slot->users <= 0) slot->start.store(0, std::memory_order_release);
}

bool SharedMappingCut(const void* addr, int fd, std::size_t mapped) {
  if (addr == nullptr) return false;
  const GuardSlot* slot = SlotOf(addr);
  if (slot != nullptr && slot->cut.load(std::memory_order_acquire) != 0) return true;
  if (fd == -1) return false;
  struct stat st;
  return fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < mapped;
}

bool ReportCutSemaphore(sem_t* sem, const std::string& name, const char* tag) {
  if (sem == nullptr) return false;
  int value = 0;
  sem_getvalue(sem, &value);  // the touch that finds a cut file
  if (!SharedMappingCut(sem)) return false;
  GuardSlot* slot = SlotOf(sem);
  if (slot != nullptr && slot->reported.exchange(1) == 0) {
    ORV_ERROR(tag) << "semaphore " << name << " (" << kShmDir << "sem." << name
                   << ") was cut short under this process; it wakes no one here any more (remove the channel's "
                   << "files and restart its users)";
  }
  return true;
}

int OpenCheckedObject(const std::string& name, const char* tag, const std::string& label, bool* created) {
  *created = false;
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, CreateMode());
  if (fd != -1) {
    OwnNew(fd, std::string());
    *created = true;
    return fd;
  }
  if (errno == EEXIST) fd = shm_open(name.c_str(), O_RDWR, 0);
  const std::string path = kShmDir + name;
  if (fd == -1) {
    const int open_errno = errno;
    struct stat st;
    std::string kind;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) kind = std::string(" (it is ") + KindOf(st.st_mode) + ")";
    ORV_ERROR(tag) << "cannot open " << label << " (" << path << "): " << Errno(open_errno) << kind;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;  // before the logger can change it
    ORV_ERROR(tag) << "cannot read " << label << ": " << Errno(err);
    close(fd);
    return -1;
  }
  // Another user's object, one that others may write, or one under a second
  // name is never used: it could hold anything, and change under its users.
  const std::string why = Refusal(st);
  if (!why.empty()) {
    ORV_ERROR(tag) << "refusing " << label << " (" << path << "): " << why;
    close(fd);
    return -1;
  }
  return fd;
}

sem_t* OpenCheckedSemaphore(const std::string& name, const char* tag, bool* created, unsigned int initial,
                            int max_value) {
  *created = false;
  const std::string path = std::string(kShmDir) + "sem." + name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, CreateMode(), initial);
    if (sem != SEM_FAILED) {
      OwnNew(-1, path);
      struct stat st;
      if (stat(path.c_str(), &st) != 0 || !GuardSharedMapping(sem, sizeof(sem_t), st)) {
        ORV_ERROR(tag) << "cannot guard semaphore " << name << " against being cut short";
        sem_close(sem);
        sem_unlink(name.c_str());
        return nullptr;
      }
      *created = true;
      return sem;
    }
    if (errno != EEXIST) {
      const int err = errno;
      ORV_ERROR(tag) << "cannot create semaphore " << name << ": " << Errno(err);
      return nullptr;
    }
    // Judge the file before glibc maps it: a file of another size or kind is
    // no semaphore, and mapping it would read whatever it holds as a count.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
      const int err = errno;
      if (err == ENOENT) continue;  // removed meanwhile: create it
      struct stat st;
      std::string kind;
      if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) kind = std::string(" (it is ") + KindOf(st.st_mode) + ")";
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): " << Errno(err) << kind;
      return nullptr;
    }
    struct stat st;
    const int stat_rc = fstat(fd, &st);
    const int stat_errno = errno;
    close(fd);
    if (stat_rc != 0) {
      ORV_ERROR(tag) << "cannot read semaphore " << name << ": " << Errno(stat_errno);
      return nullptr;
    }
    if (st.st_nlink == 0) continue;  // removed meanwhile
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
      const int err = errno;
      if (err == ENOENT) continue;
      ORV_ERROR(tag) << "cannot open semaphore " << name << ": " << Errno(err);
      return nullptr;
    }
    // Guarded before its first touch: the file may have been cut since.
    struct stat mapped;
    if (stat(path.c_str(), &mapped) != 0 || mapped.st_ino != st.st_ino || mapped.st_dev != st.st_dev ||
        !GuardSharedMapping(sem, sizeof(sem_t), mapped)) {
      sem_close(sem);
      continue;  // replaced meanwhile: judge the new file
    }
    int value = 0;
    const bool read = sem_getvalue(sem, &value) == 0;
    if (ReportCutSemaphore(sem, name, tag)) {
      CloseCheckedSemaphore(sem);
      return nullptr;
    }
    if (!read || value < 0 || value > max_value) {
      ORV_ERROR(tag) << "refusing semaphore " << name << " (" << path << "): implausible value " << value;
      CloseCheckedSemaphore(sem);
      return nullptr;
    }
    return sem;
  }
  ORV_ERROR(tag) << "cannot open semaphore " << name << ": it keeps being removed";
  return nullptr;
}

void CloseCheckedSemaphore(sem_t* sem) {
  if (sem == nullptr) return;
  // Unguarded first: once closed, its address may be given to another
  // mapping.
  UnguardSharedMapping(sem);
  sem_close(sem);
}

bool DrainSemaphore(sem_t* sem) {
  if (sem == nullptr) return true;
  for (int i = 0; i <= kMaxSemaphoreValue; ++i) {
    if (sem_trywait(sem) != 0) return true;
  }
  return false;
}

namespace {

/// Removes `path` through `remove` when it is a file this protocol would use
/// (owned by this user or the group): never another user's.
void UnlinkOwned(const std::string& path, const std::function<void()>& remove) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  gid_t gid;
  if (st.st_uid == geteuid() || (SharedGroup(&gid) && st.st_gid == gid)) remove();
}

}  // namespace

void UnlinkSemaphore(const std::string& name) {
  UnlinkOwned(std::string(kShmDir) + "sem." + name, [&]() { sem_unlink(name.c_str()); });
}

void UnlinkSharedObject(const std::string& name) {
  UnlinkOwned(std::string(kShmDir) + name, [&]() { shm_unlink(name.c_str()); });
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
