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

/// Fails the test when it left objects behind, and removes them so that a
/// failing test still leaves the system clean.
class ShmTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::vector<std::string> left = ShmEntries(ShmToken());
    for (const auto& entry : left) unlink(("/dev/shm/" + entry).c_str());
    EXPECT_TRUE(left.empty()) << "left in /dev/shm: " << (left.empty() ? "" : left.front());
  }
};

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
inline pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = ForkFunction()();
  if (pid == 0) _exit(body());
  if (pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
  return pid;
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
