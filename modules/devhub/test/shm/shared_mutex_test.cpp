// The process-shared readers-writer lock, exercised by forked processes over
// anonymous shared memory.
#include "common/shm/shared_mutex.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "../support/shm.h"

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
  arena_->lock.WriteLock();
  arena_->lock.Init();  // a second Init must not reset a held lock
  EXPECT_TRUE(arena_->lock.is_init());
  const pid_t reader = Fork([this]() {
    arena_->reader_started = 1;
    ReadLock guard(&arena_->lock);
    arena_->reader_saw_writer_done = arena_->writer_done.load();
    return 0;
  });
  ASSERT_TRUE(WaitFor([this]() { return arena_->reader_started.load() == 1; }));
  SleepMs(50);
  arena_->writer_done = 1;
  arena_->lock.WriteUnLock();
  ASSERT_EQ(Reap(reader), 0);
  EXPECT_EQ(arena_->reader_saw_writer_done.load(), 1);
}

TEST_F(SharedMutexTest, TwoReadersInsideWhileWriterWaits) {
  Arena* a = arena_;
  a->lock.Init();
  std::vector<pid_t> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(Fork([a]() {
      ReadLock guard(&a->lock);
      a->readers_inside.fetch_add(1);
      a->readers_entered.fetch_add(1);
      if (!WaitFor([a]() { return a->release_readers.load() == 1; })) return 1;
      a->readers_inside.fetch_sub(1);
      return 0;
    }));
  }
  // Both readers are inside at the same time.
  ASSERT_TRUE(WaitFor([a]() { return a->readers_entered.load() == 2; }));
  EXPECT_EQ(a->readers_inside.load(), 2);

  const pid_t writer = Fork([a]() {
    WriteLock guard(&a->lock);
    a->readers_seen_by_writer = a->readers_inside.load();
    a->writer_in = 1;
    return 0;
  });
  SleepMs(100);
  EXPECT_EQ(a->writer_in.load(), 0) << "writer entered while readers were inside";
  a->release_readers = 1;
  for (pid_t r : readers) EXPECT_EQ(Reap(r), 0);
  EXPECT_EQ(Reap(writer), 0);
  EXPECT_EQ(a->writer_in.load(), 1);
  EXPECT_EQ(a->readers_seen_by_writer.load(), 0);
}

TEST_F(SharedMutexTest, ReaderWaitsForTheWriter) {
  Arena* a = arena_;
  a->lock.Init();
  a->lock.WriteLock();
  const pid_t reader = Fork([a]() {
    a->reader_started = 1;
    ReadLock guard(&a->lock);
    a->reader_saw_writer_done = a->writer_done.load();
    return 0;
  });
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
  WriteLock writer(&arena_->lock);  // would hang if the read side were still held
  SUCCEED();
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
          ReadLock guard(&a->lock);
          (void)a->counter;
        } else {
          WriteLock guard(&a->lock);
          a->counter = a->counter + 1;
        }
      }
      return 0;
    }));
  }
  a->go = 1;
  for (pid_t c : children) EXPECT_EQ(Reap(c, 60), 0);
  EXPECT_EQ(a->counter, static_cast<long>(kProcesses) * kRounds * 3 / 4);
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
