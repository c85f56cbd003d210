// The process-shared lock of the virtual camera, exercised by forked processes
// over anonymous shared memory.
#include "common/shm/shared_mutex.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "devhub/testing/shm.h"

namespace orvanta {
namespace testing {
namespace {

using sensor::shm::ReadLock;
using sensor::shm::SharedMutex;
using sensor::shm::WriteLock;

struct Arena {
  SharedMutex lock;  // zero-filled like a fresh shared block
  std::atomic<int> readers_inside{0};
  std::atomic<int> readers_entered{0};
  std::atomic<int> release_readers{0};
  std::atomic<int> writer_in{0};
  std::atomic<int> readers_seen_by_writer{-1};
  std::atomic<int> writer_done{0};
  std::atomic<int> reader_saw_writer_done{-1};
  std::atomic<int> reader_started{0};
  std::atomic<int> go{0};
  long counter = 0;
};

// Waits for the lock however long a loaded machine keeps the holder from
// releasing it (each attempt is bounded).
void EnterAsReader(SharedMutex* lock) {
  while (!lock->ReadLock()) {
  }
}

class SharedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    arena_ = SharedAnon<Arena>();
    ASSERT_NE(arena_, nullptr);
  }
  void TearDown() override { FreeAnon(arena_); }
  Arena* arena_ = nullptr;
};

TEST_F(SharedMutexTest, FreshBlockIsNotInitialisedUntilInit) {
  EXPECT_FALSE(arena_->lock.is_init());
  arena_->lock.Init();
  EXPECT_TRUE(arena_->lock.is_init());
  ASSERT_TRUE(arena_->lock.WriteLock());
  arena_->lock.Init();  // a second Init must not reset a held lock
  EXPECT_TRUE(arena_->lock.is_init());
  const pid_t reader = Fork([this]() {
    arena_->reader_started = 1;
    EnterAsReader(&arena_->lock);
    arena_->reader_saw_writer_done = arena_->writer_done.load();
    arena_->lock.ReadUnLock();
    return 0;
  });
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(WaitFor([this]() { return arena_->reader_started.load() == 1; }));
  SleepMs(50);
  arena_->writer_done = 1;
  arena_->lock.WriteUnLock();
  ASSERT_EQ(Reap(reader), 0);
  EXPECT_EQ(arena_->reader_saw_writer_done.load(), 1);
}

// Readers exclude each other as well as the writer: a robust lock has no
// reader count that a dead reader could leave wrong.
TEST_F(SharedMutexTest, WriterWaitsWhileAReaderIsInside) {
  Arena* a = arena_;
  a->lock.Init();
  const pid_t reader = Fork([a]() {
    EnterAsReader(&a->lock);
    a->readers_inside.fetch_add(1);
    a->readers_entered.fetch_add(1);
    if (!WaitFor([a]() { return a->release_readers.load() == 1; })) return 1;
    a->readers_inside.fetch_sub(1);
    a->lock.ReadUnLock();
    return 0;
  });
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(WaitFor([a]() { return a->readers_entered.load() == 1; }));
  const pid_t writer = Fork([a]() {
    while (!a->lock.WriteLock()) {
    }
    a->readers_seen_by_writer = a->readers_inside.load();
    a->writer_in = 1;
    a->lock.WriteUnLock();
    return 0;
  });
  ASSERT_GT(writer, 0);
  SleepMs(100);
  EXPECT_EQ(a->writer_in.load(), 0) << "writer entered while a reader was inside";
  a->release_readers = 1;
  EXPECT_EQ(Reap(reader), 0);
  EXPECT_EQ(Reap(writer), 0);
  EXPECT_EQ(a->writer_in.load(), 1);
  EXPECT_EQ(a->readers_seen_by_writer.load(), 0);
}

TEST_F(SharedMutexTest, ReaderWaitsForTheWriter) {
  Arena* a = arena_;
  a->lock.Init();
  ASSERT_TRUE(a->lock.WriteLock());
  const pid_t reader = Fork([a]() {
    a->reader_started = 1;
    EnterAsReader(&a->lock);
    a->reader_saw_writer_done = a->writer_done.load();
    a->lock.ReadUnLock();
    return 0;
  });
  ASSERT_GT(reader, 0);
  ASSERT_TRUE(WaitFor([a]() { return a->reader_started.load() == 1; }));
  SleepMs(100);
  EXPECT_EQ(a->reader_saw_writer_done.load(), -1) << "reader entered while the writer was inside";
  a->writer_done = 1;
  a->lock.WriteUnLock();
  ASSERT_EQ(Reap(reader), 0);
  EXPECT_EQ(a->reader_saw_writer_done.load(), 1);
}

TEST_F(SharedMutexTest, ReadGuardReleasesWhenLeftByException) {
  arena_->lock.Init();
  try {
    ReadLock guard(&arena_->lock);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  WriteLock writer(&arena_->lock);  // would give up if the read side were still held
  EXPECT_TRUE(writer.locked());
}

// Many processes race to set up a fresh lock and then increment a counter
// under the write side: exactly one set-up happens and no increment is lost.
TEST_F(SharedMutexTest, ConcurrentFirstUseSetsUpOnceAndExcludesWriters) {
  Arena* a = arena_;
  constexpr int kProcesses = 6;
  constexpr int kRounds = 2000;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Fork([a]() {
      while (a->go.load() == 0) {
      }
      a->lock.Init();
      for (int i = 0; i < kRounds; ++i) {
        if (i % 4 == 0) {
          EnterAsReader(&a->lock);
          (void)a->counter;
          a->lock.ReadUnLock();
        } else {
          while (!a->lock.WriteLock()) {
          }
          a->counter = a->counter + 1;
          a->lock.WriteUnLock();
        }
      }
      return 0;
    }));
  }
  a->go = 1;
  for (pid_t c : children) EXPECT_EQ(Reap(c, 60), 0);
  EXPECT_EQ(a->counter, static_cast<long>(kProcesses) * kRounds * 3 / 4);
}

// A party that dies inside (as reader or writer) leaves the lock to the next
// one, which learns that the guarded state may be half-changed; a writer
// that has made it whole clears that. Without a robust lock the next party
// waits for ever.
TEST_F(SharedMutexTest, DeathInsideHandsTheLockOnMarkedDamaged) {
  for (const bool as_writer : {true, false}) {
    SCOPED_TRACE(as_writer ? "writer died" : "reader died");
    Arena* a = SharedAnon<Arena>();
    ASSERT_NE(a, nullptr);
    a->lock.Init();
    const pid_t dying = Fork([a, as_writer]() {
      if (!(as_writer ? a->lock.WriteLock() : a->lock.ReadLock())) return 1;
      a->counter = -1;  // half-way through a change
      _exit(0);
    });
    ASSERT_GT(dying, 0);
    ASSERT_EQ(Reap(dying), 0);
    const pid_t next = Fork([a]() {
      if (!a->lock.WriteLock()) return 1;
      if (!a->lock.damaged()) return 2;
      a->counter = 0;  // made whole again
      a->lock.ClearDamaged();
      a->lock.WriteUnLock();
      if (!a->lock.ReadLock()) return 3;
      const bool damaged = a->lock.damaged();
      a->lock.ReadUnLock();
      return damaged ? 4 : 0;
    });
    ASSERT_GT(next, 0);
    EXPECT_EQ(Reap(next), 0);
    FreeAnon(a);
  }
}

// A live party that keeps the lock (stopped in a debugger) holds the others
// about a second at most; they get false and nothing to unlock.
TEST_F(SharedMutexTest, LockKeptByAStalledProcessBoundsTheWait) {
  Arena* a = arena_;
  a->lock.Init();
  const pid_t staller = Fork([a]() {
    if (!a->lock.WriteLock()) return 1;
    a->writer_in = 1;
    for (;;) pause();
  });
  ASSERT_GT(staller, 0);
  ASSERT_TRUE(WaitFor([a]() { return a->writer_in.load() == 1; }));
  const pid_t waiter = Fork([a]() {
    ReadLock reader(&a->lock);
    if (reader.locked()) return 1;
    WriteLock writer(&a->lock);
    return writer.locked() ? 2 : 0;
  });
  ASSERT_GT(waiter, 0);
  EXPECT_EQ(Reap(waiter), 0);
  Kill(staller, SIGKILL);
  waitpid(staller, nullptr, 0);
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
