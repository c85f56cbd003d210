// ecl::SharedMemory and ecl::Semaphore.
#include "common/utils/shared_memory.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace testing
}  // namespace orvanta
