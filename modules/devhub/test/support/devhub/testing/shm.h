// Helpers of the shared-memory tests: unique object names per test process,
// a check that a test left nothing in /dev/shm, and forked children.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/utils/shm_fault.h"
#include "devhub/testing/wait.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace testing {

/// Token that every object name of this test process carries. It ends in
/// '_' so that it is part of no other process's token ("orvtest123" would
/// be of "orvtest1234_..."): pids are small numbers that wrap, so a test
/// process looking for its own leftovers would otherwise take a concurrent
/// one's live channels for them and remove them.
inline std::string ShmToken() { return "orvtest" + std::to_string(getpid()) + "_"; }

/// A fresh name such as "orvtest1234_chan_3".
inline std::string UniqueName(const std::string& stem) {
  static int counter = 0;
  return ShmToken() + stem + "_" + std::to_string(++counter);
}

/// Entries of /dev/shm whose names contain `fragment`.
inline std::vector<std::string> ShmEntries(const std::string& fragment) {
  std::vector<std::string> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(fragment) != std::string::npos) found.push_back(name);
  }
  closedir(dir);
  return found;
}

inline bool ShmExists(const std::string& entry) {
  struct stat st;
  return stat(("/dev/shm/" + entry).c_str(), &st) == 0;
}

inline long ShmSize(const std::string& entry) {
  struct stat st;
  if (stat(("/dev/shm/" + entry).c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

inline mode_t ShmMode(const std::string& entry) {
  struct stat st;
  if (stat(("/dev/shm/" + entry).c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

/// The fork() that Fork calls; a test may replace it (and must put ::fork
/// back) to see how the helpers take a failed fork.
using ForkCall = pid_t (*)();
inline ForkCall& ForkFunction() {
  static ForkCall call = ::fork;
  return call;
}

/// Runs `body` in a forked child; the child exits with its return value.
/// A failed fork is a test failure and gives -1, which Reap and Kill take
/// as "no child" and never turn into a signal.
/// Every child that Fork (or StartedChild) recorded in this process.
inline std::vector<pid_t>& Children() {
  static std::vector<pid_t> children;
  return children;
}

/// Records `pid`, a child this process started, for KillUnreapedChildren.
inline pid_t StartedChild(pid_t pid) {
  if (pid > 0) Children().push_back(pid);
  return pid;
}

/// Kills and reaps each recorded child that still runs; returns how many
/// did. A child already reaped is left alone: its pid may be another
/// process's by now (WNOHANG tells a running child of ours from that).
inline int KillUnreapedChildren() {
  int running = 0;
  for (const pid_t pid : Children()) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped now, or no child of ours
    ++running;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  Children().clear();
  return running;
}

inline pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ForkFunction()();
  if (pid == 0) {
    Children().clear();  // the parent's, not this process's
    _exit(body());
  }
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return StartedChild(pid);
}

/// Sends `signo` to a child that Fork started. A pid that is not a child's
/// (-1, 0, a group) is refused with a test failure: kill() would signal
/// every process of the user or a whole process group instead.
inline bool Kill(pid_t pid, int signo) {
  if (pid <= 0) {
    ADD_FAILURE() << "no child to signal (pid " << pid << ")";
    return false;
  }
  return ::kill(pid, signo) == 0;
}

/// Waits for a child (hang guard: kills it after `limit_s`). Returns its exit
/// code, or -1 when it did not exit normally in time or there is no child
/// (a failed Fork's -1).
inline int Reap(pid_t pid, int limit_s = 20) {
  if (pid <= 0) return -1;
  for (int i = 0; i < limit_s * 100; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;  // not a child of this process (any more)
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, nullptr);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

/// Fails the test when it left objects behind, and removes them so that a
/// failing test still leaves the system clean. Children it started that an
/// assertion left running (one that returned before reaping them) are killed
/// and reaped first.
class ShmTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const int left_running = KillUnreapedChildren();
    EXPECT_EQ(left_running, 0) << "children left running by the test";
    const std::vector<std::string> left = ShmEntries(ShmToken());
    for (const auto& entry : left) unlink(("/dev/shm/" + entry).c_str());
    EXPECT_TRUE(left.empty()) << "left in /dev/shm: " << (left.empty() ? "" : left.front());
  }
};

}  // namespace testing
}  // namespace orvanta

// The channels' fault hook (common/utils/shm_fault.h), defined here, in the
// test program, which alone may set it.
extern "C" {
inline orvanta::common::utils::ShmFaultHook orvanta_shm_fault_hook = nullptr;
}

namespace orvanta {
namespace common {
namespace utils {
/// Installs the hook called at every fault point (nullptr removes it).
inline void SetShmFaultHook(ShmFaultHook hook) { __atomic_store_n(&orvanta_shm_fault_hook, hook, __ATOMIC_RELAXED); }
}  // namespace utils
}  // namespace common

namespace testing {

/// Anonymous memory shared with forked children.
template <typename T>
T* SharedAnon() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) T();
}

template <typename T>
void FreeAnon(T* p) {
  p->~T();
  munmap(p, sizeof(T));
}

inline void SleepMs(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

}  // namespace testing
}  // namespace orvanta
