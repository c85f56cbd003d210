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

#include <functional>
#include <string>
#include <vector>

#include "devhub/testing/wait.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace testing {

/// Token that every object name of this test process carries.
inline std::string ShmToken() { return "orvtest" + std::to_string(getpid()); }

/// A fresh name such as "orvtest1234_chan_3".
inline std::string UniqueName(const std::string& stem) {
  static int counter = 0;
  return ShmToken() + "_" + stem + "_" + std::to_string(++counter);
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

/// Runs `body` in a forked child; the child exits with its return value.
inline pid_t Fork(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

/// Waits for a child (hang guard: kills it after `limit_s`). Returns its exit
/// code, or -1 when it did not exit normally in time.
inline int Reap(pid_t pid, int limit_s = 20) {
  for (int i = 0; i < limit_s * 100; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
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
