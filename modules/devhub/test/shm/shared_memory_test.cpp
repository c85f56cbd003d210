// ecl::SharedMemory and ecl::Semaphore.
#include "common/utils/shared_memory.h"

#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/service_querier/localization_querier.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace testing {
namespace {

struct Record {
  std::int64_t a;
  double b[7];
};

using SharedMemoryTest = ShmTest;

TEST_F(SharedMemoryTest, FirstOpenerCreatesZeroFilledBlockOthersAttach) {
  const std::string name = UniqueName("block");
  {
    ecl::SharedMemory<Record> first(name, O_RDWR);
    ASSERT_NE(first.data(), nullptr);
    EXPECT_TRUE(first.created);
    EXPECT_EQ(first.name(), "/" + name);
    EXPECT_EQ(ShmSize(name), static_cast<long>(sizeof(Record)));
    EXPECT_EQ(ShmMode(name) & 0007, 0u) << "no access for other users";
    EXPECT_EQ(first.data()->a, 0);
    first.data()->a = 42;

    // Another process attaches, sees the value, and leaves the block behind.
    const pid_t child = Fork([&]() {
      ecl::SharedMemory<Record> second(name, O_RDWR);
      if (second.data() == nullptr || second.created) return 1;
      if (second.data()->a != 42) return 2;
      second.data()->a = 43;
      return 0;
    });
    ASSERT_EQ(Reap(child), 0);
    EXPECT_TRUE(ShmExists(name));
    EXPECT_EQ(first.data()->a, 43);
  }
  EXPECT_FALSE(ShmExists(name));
  ecl::SharedMemory<Record> again(name, O_RDWR);
  ASSERT_NE(again.data(), nullptr);
  EXPECT_TRUE(again.created);
  EXPECT_EQ(again.data()->a, 0);
}

TEST_F(SharedMemoryTest, InvalidFlagWarnsAndMapsReadWrite) {
  const std::string name = UniqueName("flag");
  LogCapture capture;
  ecl::SharedMemory<Record> block(name, 5);
  ASSERT_NE(block.data(), nullptr);
  block.data()->a = 1;
  EXPECT_TRUE(capture.Contains("[SHAREDMEMORY] input flag invalid. and auto setting for O_RDWR note: flag must be "
                               "O_RDWR/O_RDONLY/O_WRONLY"));
}

// An existing object of another size is never resized under its owner.
TEST_F(SharedMemoryTest, ExistingObjectOfAnotherSizeIsRefused) {
  const std::string name = UniqueName("other");
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(fd, -1);
  ASSERT_EQ(ftruncate(fd, 16), 0);
  close(fd);
  {
    LogCapture capture;
    ecl::SharedMemory<Record> block(name, O_RDWR);
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_FALSE(block.created);
    EXPECT_TRUE(capture.Contains("exists with 16 bytes"));
  }
  EXPECT_EQ(ShmSize(name), 16);
  shm_unlink(("/" + name).c_str());
}

TEST_F(SharedMemoryTest, NamesOutsideThePlainAlphabetAreRefused) {
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "../x", "..", "x y", std::string(241, 'n')}) {
    LogCapture capture;
    ecl::SharedMemory<Record> block(bad, O_RDWR);
    EXPECT_EQ(block.data(), nullptr) << bad;
    EXPECT_TRUE(capture.Contains("invalid shared memory name")) << bad;
    ecl::Semaphore sem(bad);
    EXPECT_FALSE(sem.is_open()) << bad;
    EXPECT_EQ(sem.lock(), -1) << bad;
    EXPECT_EQ(sem.count(), -1) << bad;
  }
}

TEST_F(SharedMemoryTest, SemaphoreCountsAndNeverRisesAboveOne) {
  const std::string name = UniqueName("sem");
  ecl::Semaphore sem(name);
  ASSERT_TRUE(sem.is_open());
  EXPECT_EQ(ShmMode("sem." + name) & 0007, 0u);
  EXPECT_EQ(sem.count(), 1);
  EXPECT_EQ(sem.lock(), 0);
  EXPECT_EQ(sem.count(), 0);
  EXPECT_FALSE(sem.trylock());
  EXPECT_EQ(sem.unlock(), 0);
  EXPECT_EQ(sem.count(), 1);
  EXPECT_EQ(sem.unlock(), 1);
  EXPECT_EQ(sem.count(), 1);
  EXPECT_TRUE(sem.trylock());
  EXPECT_EQ(sem.count(), 0);
  sem.unlock();
}

// Destroying a Semaphore removes its name; a process that left the old one
// taken does not affect the next one.
TEST_F(SharedMemoryTest, DestroyedSemaphoreNameStartsFreshAtOne) {
  const std::string name = UniqueName("sem");
  {
    ecl::Semaphore sem(name);
    const pid_t child = Fork([&]() {
      sem_t* s = sem_open(("/" + name).c_str(), 0);
      return (s != SEM_FAILED && sem_wait(s) == 0) ? 0 : 1;  // exits holding it
    });
    ASSERT_EQ(Reap(child), 0);
    EXPECT_EQ(sem.count(), 0);
  }
  EXPECT_FALSE(ShmExists("sem." + name));
  ecl::Semaphore fresh(name);
  EXPECT_EQ(fresh.count(), 1);
}

// A process killed while it holds a Semaphore stalls no other user: the one
// that was already waiting in lock(), or one that opens the semaphore after
// the death, takes it over (never while the holder lives), says so in one
// WARN, and gives it back as usual.
TEST_F(SharedMemoryTest, SemaphoreHolderKilledStallsNoOne) {
  struct Case {
    const char* what;
    bool waiting_before;  // the next user waits in lock() before the death
  };
  const Case cases[] = {
      {"the next user waits in lock() when the holder dies", true},
      {"the next user opens the semaphore after the holder died", false},
  };
  struct Stage {
    std::atomic<int> holding{0};
    std::atomic<int> waiting{0};
    std::atomic<int> killed{0};  // set before the holder is killed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("sem");
    auto* stage = SharedAnon<Stage>();
    ASSERT_NE(stage, nullptr);
    const pid_t holder = Fork([&]() {
      ecl::Semaphore lock(name);
      if (lock.lock() != 0) return 1;
      stage->holding.store(1);
      WaitFor([]() { return false; }, 60000);  // killed in here
      return 2;
    });
    ASSERT_TRUE(WaitFor([&]() { return stage->holding.load() == 1; }, 60000));
    ecl::Semaphore watcher(name);
    EXPECT_FALSE(watcher.trylock()) << "taken from a live holder";
    const auto next = [&]() {
      LogCapture capture;
      ecl::Semaphore lock(name);
      stage->waiting.store(1);
      if (lock.lock() != 0) return 1;
      if (stage->killed.load() != 1) return 2;  // taken from a live holder
      if (lock.count() != 0) return 3;
      if (lock.unlock() != 0 || lock.count() != 1) return 4;
      return capture.LinesWithAll({"semaphore /" + name, "died holding it"}) == 1 ? 0 : 5;
    };
    pid_t other = -1;
    if (c.waiting_before) {
      other = Fork(next);
      ASSERT_TRUE(WaitFor([&]() { return stage->waiting.load() == 1; }, 60000));
    }
    stage->killed.store(1);
    ASSERT_TRUE(Kill(holder, SIGKILL));
    EXPECT_EQ(Reap(holder), -1);
    if (!c.waiting_before) other = Fork(next);
    EXPECT_EQ(Reap(other, 60), 0) << "-1: the semaphore stayed taken for 60 s";
    EXPECT_EQ(watcher.count(), 1);
    FreeAnon(stage);
  }
  // A child forked while the lock is held, which drops its copy of the
  // holder's object, leaves the lock with its parent.
  {
    auto held = std::make_unique<ecl::Semaphore>(UniqueName("sem"));
    ASSERT_EQ(held->lock(), 0);
    const pid_t child = Fork([&]() {
      held.reset();
      return 0;
    });
    ASSERT_EQ(Reap(child), 0);
    EXPECT_EQ(held->count(), 0);
    EXPECT_EQ(held->unlock(), 0);
  }
  // A process that took the semaphore itself is not taken for a dead user
  // of this lock: what it holds stays held.
  const std::string name = UniqueName("sem");
  auto kept = std::make_unique<ecl::Semaphore>(name);
  const pid_t direct = Fork([&]() {
    sem_t* s = sem_open(("/" + name).c_str(), 0);
    return (s != SEM_FAILED && sem_wait(s) == 0) ? 0 : 1;  // exits holding it
  });
  ASSERT_EQ(Reap(direct), 0);
  EXPECT_FALSE(kept->trylock());
}

// A block or lock planted under the window's name by another user (or one
// that others may write, or a lock whose value is no lock's) is never used:
// one ERROR names it, and it is left as it was, name and contents, also by
// the localization querier, which removes its window's names when it leaves.
// The querier's lock is an object of its own (the window's name + "_lock"),
// refused likewise; a semaphore under the window's name is none of its names.
TEST_F(SharedMemoryTest, PlantedBlocksAndLocksOfOthersAreRefusedAndLeftAlone) {
  enum class Planted { kBlock, kSemaphore, kWindowLock };
  struct Case {
    const char* what;
    Planted planted;
    bool other_user;    // planted by the user nobody
    mode_t mode;
    unsigned int value;  // of a planted semaphore
    std::vector<std::string> said;          // by ecl::SharedMemory or ecl::Semaphore
    std::vector<std::string> querier_said;  // by the querier; empty: it does not refuse
  };
  const Case cases[] = {
      {"block of another user", Planted::kBlock, true, 0644, 0, {"refusing shared memory", "uid 65534", "mode 0644"},
       {"refusing", "uid 65534", "mode 0644"}},
      {"block that others may write", Planted::kBlock, false, 0666, 0, {"refusing shared memory", "mode 0666"},
       {"refusing", "mode 0666"}},
      {"lock of another user", Planted::kSemaphore, true, 0644, 1, {"refusing semaphore", "uid 65534"}, {}},
      {"lock holding 5", Planted::kSemaphore, false, 0600, 5, {"refusing semaphore", "implausible value 5"}, {}},
      {"window lock of another user", Planted::kWindowLock, true, 0644, 0, {}, {"refusing", "uid 65534", "mode 0644"}},
      {"window lock that others may write", Planted::kWindowLock, false, 0666, 0, {}, {"refusing", "mode 0666"}},
  };
  std::string not_run;  // rows that need root and the user nobody
  struct passwd* nobody = getpwnam("nobody");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && (geteuid() != 0 || nobody == nullptr)) {
      not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
      continue;
    }
    const std::string name = UniqueName("window");
    const bool semaphore = c.planted == Planted::kSemaphore;
    const std::string object = c.planted == Planted::kWindowLock ? name + "_lock" : name;
    const std::string entry = semaphore ? "sem." + name : object;
    const Record secret{7777, {}};
    const pid_t planter = Fork([&]() {
      if (c.other_user && setuid(nobody->pw_uid) != 0) return 1;
      if (semaphore) {
        sem_t* sem = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, c.value);
        if (sem == SEM_FAILED) return 2;
        sem_close(sem);
        return chmod(("/dev/shm/" + entry).c_str(), c.mode) == 0 ? 0 : 3;
      }
      const int fd = shm_open(("/" + object).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd == -1 || ftruncate(fd, sizeof(Record)) != 0) return 4;
      if (pwrite(fd, &secret, sizeof(secret), 0) != static_cast<ssize_t>(sizeof(secret))) return 5;
      fchmod(fd, c.mode);
      close(fd);
      return 0;
    });
    ASSERT_EQ(Reap(planter), 0);
    struct stat before;
    ASSERT_EQ(lstat(("/dev/shm/" + entry).c_str(), &before), 0);
    if (!c.said.empty()) {
      LogCapture capture;
      if (semaphore) {
        ecl::Semaphore lock(name);
        EXPECT_FALSE(lock.is_open());
        EXPECT_EQ(lock.lock(), -1);
      } else {
        ecl::SharedMemory<Record> block(name, O_RDWR);
        EXPECT_EQ(block.data(), nullptr);
        // Even an object told to remove its name never removes another
        // user's.
        if (c.other_user) block.created = true;
      }
      EXPECT_EQ(capture.LinesWithAll(c.said), 1);
    }
    {
      // The querier over the same name fails its Init on a block or lock
      // object it refuses, and leaves it.
      LogCapture capture;
      common::LocalizationQuerier<true> querier;
      const adStatus_t init = querier.Init(name, common::LocalizationQuerier<true>::DIRECT, 60);
      if (c.querier_said.empty()) {
        EXPECT_EQ(init, AD_STATUS_SUCCESS);
      } else {
        EXPECT_EQ(init, AD_STATUS_LOCALIZATION_ERROR);
        std::vector<std::string> said = c.querier_said;
        said.push_back("(/dev/shm/" + entry + ")");
        EXPECT_EQ(capture.LinesWithAll(said), 1);
      }
    }
    struct stat after;
    ASSERT_EQ(lstat(("/dev/shm/" + entry).c_str(), &after), 0) << "the planted file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (semaphore) {
      sem_t* sem = sem_open(("/" + name).c_str(), 0);
      ASSERT_NE(sem, SEM_FAILED);
      int value = -1;
      sem_getvalue(sem, &value);
      EXPECT_EQ(value, static_cast<int>(c.value)) << "the planted semaphore was taken";
      sem_close(sem);
    } else {
      Record left{};
      const int fd = open(("/dev/shm/" + entry).c_str(), O_RDONLY | O_NOFOLLOW);
      ASSERT_NE(fd, -1);
      EXPECT_EQ(pread(fd, &left, sizeof(left), 0), static_cast<ssize_t>(sizeof(left)));
      close(fd);
      EXPECT_EQ(left.a, secret.a) << "the planted object was written";
    }
    for (const auto& left : ShmEntries(name)) unlink(("/dev/shm/" + left).c_str());
  }
  if (!not_run.empty()) GTEST_SKIP() << "not run without root and the user nobody: " << not_run;
}

// A block or lock cut short by another process of the same user while it is
// in use faults no one: the block tells of the cut at once, reads as zeros
// from then on and says so once; the lock fails every call with one ERROR
// naming its file.
TEST_F(SharedMemoryTest, BlockOrLockCutShortUnderItsUserFaultsNoOne) {
  for (const bool semaphore : {false, true}) {
    SCOPED_TRACE(semaphore ? "lock" : "block");
    const std::string name = UniqueName("cutwin");
    const std::string path = "/dev/shm/" + std::string(semaphore ? "sem." : "") + name;
    const pid_t user = Fork([&]() {
      LogCapture capture;
      ecl::SharedMemory<Record> block(name, O_RDWR);
      ecl::Semaphore lock(name);
      if (block.data() == nullptr || !lock.is_open() || lock.lock() != 0) return 1;
      block.data()->a = 5;
      if (lock.unlock() != 0) return 2;
      const pid_t cutter = Fork([&]() {
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
        return fd != -1 && ftruncate(fd, 0) == 0 ? 0 : 1;
      });
      if (Reap(cutter) != 0) return 3;
      if (semaphore) {
        if (lock.lock() != -1 || lock.unlock() != -1 || lock.count() != -1 || lock.trylock()) return 4;
        return capture.LinesWithAll({"semaphore " + name, path, "cut short"}) == 1 ? 0 : 5;
      }
      // Told before any access reaches the missing page, and then read as
      // zeros, not a fault.
      if (!block.cut()) return 9;
      if (block.data()->a != 0) return 6;
      block.data()->a = 9;
      if (!block.cut() || !block.cut()) return 7;
      return capture.LinesWithAll({"shared memory /" + name, path, "cut short"}) == 1 ? 0 : 8;
    });
    EXPECT_EQ(Reap(user), 0) << "-1: the process died (SIGBUS)";
    for (const auto& left : ShmEntries(name)) unlink(("/dev/shm/" + left).c_str());
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
