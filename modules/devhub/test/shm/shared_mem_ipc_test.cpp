// The one-slot frame channel.
#include "common/shared_mem_ipc.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "devhub/testing/can_drivers.h"  // FixedRateLimitClock
#include "devhub/testing/shm.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace testing {
namespace {

using sensor::FrameChannelHeader;
using sensor::SharedMemIPC;

using SharedMemIpcTest = ShmTest;

std::vector<std::uint8_t> Frame(int len, std::uint8_t seed) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + i * 7);
  return frame;
}

// Frames written by another process arrive in order with their bytes and
// stamps; the handshake loses none.
TEST_F(SharedMemIpcTest, FramesFromForkedWriterArriveIntact) {
  const std::string name = UniqueName("chan");
  SharedMemIPC reader(name, 512, false);
  ASSERT_TRUE(reader.is_ready());
  const pid_t writer = Fork([&]() {
    SharedMemIPC channel(name, 512, false);
    if (!channel.is_ready()) return 1;
    for (int i = 0; i < 5; ++i) {
      const auto frame = Frame(100 + i * 50, static_cast<std::uint8_t>(i));
      if (channel.set(frame.data(), static_cast<int>(frame.size()), 1000000000ULL + i, 5000) != 0) return 2;
    }
    // Stay attached until the reader has the last frame.
    const auto last = Frame(1, 99);
    return channel.set(last.data(), 1, 7, 5000) == 0 ? 0 : 3;
  });
  ASSERT_GT(writer, 0);
  std::vector<std::uint8_t> buffer(512);
  for (int i = 0; i < 5; ++i) {
    std::uint64_t stamp = 0;
    const int n = reader.timed_get(buffer.data(), 512, &stamp, 5000);
    ASSERT_EQ(n, 100 + i * 50);
    EXPECT_EQ(stamp, 1000000000ULL + i);
    const auto expected = Frame(n, static_cast<std::uint8_t>(i));
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), expected);
  }
  EXPECT_EQ(reader.timed_get(buffer.data(), 512, nullptr, 5000), 1);
  EXPECT_EQ(Reap(writer), 0);
}

TEST_F(SharedMemIpcTest, SizeAboveMaximumIsClampedAndLogged) {
  const std::string name = UniqueName("big");
  LogCapture capture;
  SharedMemIPC channel(name, 2000000, true);
  ASSERT_TRUE(channel.is_ready());
  EXPECT_TRUE(capture.Contains("[SHARED_MEMORY_IPC] size_ over MAX_DATA_SIZE(2000000 : 1000000)"));
  EXPECT_EQ(channel.size(), 1000000);
  EXPECT_EQ(ShmSize(name), 1000000 + 72);
  const auto frame = Frame(1000000, 1);
  EXPECT_EQ(channel.set(frame.data(), 1000000, 1, 0), 0);
}

TEST_F(SharedMemIpcTest, FrameLongerThanCapacityIsRefusedSilently) {
  const std::string name = UniqueName("cap");
  SharedMemIPC channel(name, 64, false);
  ASSERT_TRUE(channel.is_ready());
  const auto frame = Frame(65, 1);
  LogCapture capture;
  EXPECT_EQ(channel.set(frame.data(), 65, 1, 10), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(channel.set(frame.data(), -1, 1, 10), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(SharedMemIpcTest, HandshakeHoldsSecondFrameUntilRead) {
  const std::string name = UniqueName("hs");
  SharedMemIPC writer(name, 64, false);
  SharedMemIPC reader(name, 64, false);
  ASSERT_TRUE(writer.is_ready() && reader.is_ready());
  const auto first = Frame(10, 1);
  const auto second = Frame(20, 2);
  ASSERT_EQ(writer.set(first.data(), 10, 1, 100), 0);
  {
    LogCapture capture;
    EXPECT_EQ(writer.set(second.data(), 20, 2, 50), AD_STATUS_INTERNAL_ERROR);
    ASSERT_EQ(capture.Count(), 1u);
    EXPECT_EQ(capture.Lines()[0].level, kLogInfo);
    EXPECT_TRUE(capture.Contains("[SHARED_MEMORY_IPC] timeout"));
  }
  std::uint8_t buffer[64];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(buffer, 64, &stamp, 100), 10);  // the first, not overwritten
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(writer.set(second.data(), 20, 2, 0), 0);
  ASSERT_EQ(reader.timed_get(buffer, 64, &stamp, 100), 20);
  EXPECT_EQ(std::memcmp(buffer, second.data(), 20), 0);
}

TEST_F(SharedMemIpcTest, OverwriteModeReplacesUntakenFrame) {
  const std::string name = UniqueName("ow");
  SharedMemIPC writer(name, 64, true);
  SharedMemIPC reader(name, 64, true);
  const auto a = Frame(5, 1);
  const auto b = Frame(6, 2);
  LogCapture capture;
  ASSERT_EQ(writer.set(a.data(), 5, 1, 0), 0);
  ASSERT_EQ(writer.set(b.data(), 6, 2, 0), 0);
  EXPECT_TRUE(capture.Contains("multiple set"));
  std::uint8_t buffer[64];
  EXPECT_EQ(reader.timed_get(buffer, 64, nullptr, 100), 6);
  EXPECT_EQ(reader.timed_get(buffer, 64, nullptr, 20), -1);  // woken once per frame taken
}

TEST_F(SharedMemIpcTest, ReadTimesOutOnEmptyChannel) {
  const std::string name = UniqueName("empty");
  SharedMemIPC reader(name, 64, false);
  std::uint8_t buffer[64];
  LogCapture capture;
  EXPECT_EQ(reader.timed_get(buffer, 64, nullptr, 30), -1);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogTrace);
  EXPECT_TRUE(capture.Contains("timeout"));
}

TEST_F(SharedMemIpcTest, ShortBufferDropsFrameAndFreesSlot) {
  const std::string name = UniqueName("short");
  SharedMemIPC writer(name, 256, false);
  SharedMemIPC reader(name, 256, false);
  const auto frame = Frame(200, 3);
  ASSERT_EQ(writer.set(frame.data(), 200, 1, 100), 0);
  std::vector<std::uint8_t> small(100, 0xEE);
  LogCapture capture;
  EXPECT_EQ(reader.timed_get(small.data(), 100, nullptr, 100), -1);
  EXPECT_TRUE(capture.Contains("[SHARED_MEMORY_IPC] invalid size: 100, should be 200"));
  EXPECT_EQ(small, std::vector<std::uint8_t>(100, 0xEE));
  EXPECT_EQ(writer.set(frame.data(), 200, 2, 0), 0);  // slot was freed
}

// A length damaged in shared memory is never used to copy.
TEST_F(SharedMemIpcTest, DamagedStoredLengthIsDropped) {
  const std::string name = UniqueName("bad");
  SharedMemIPC writer(name, 128, false);
  SharedMemIPC reader(name, 128, false);
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(fd, -1);
  void* raw = mmap(nullptr, 128 + 72, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(raw, MAP_FAILED);
  auto* header = static_cast<FrameChannelHeader*>(raw);
  const auto frame = Frame(16, 4);
  for (std::int32_t damaged : {129, 1 << 30, -5}) {
    ASSERT_EQ(writer.set(frame.data(), 16, 1, 100), 0);
    header->length = damaged;
    std::vector<std::uint8_t> buffer(1 << 20, 0xAB);  // larger than the damage claims
    LogCapture capture;
    EXPECT_EQ(reader.timed_get(buffer.data(), static_cast<int>(buffer.size()), nullptr, 100), -1) << damaged;
    EXPECT_TRUE(capture.Contains("invalid frame length")) << damaged;
    EXPECT_EQ(buffer[0], 0xAB) << damaged;
  }
  EXPECT_EQ(writer.set(frame.data(), 16, 1, 0), 0);
  munmap(raw, 128 + 72);
}

TEST_F(SharedMemIpcTest, LastDetachRemovesObjectAndSemaphores) {
  const std::string name = UniqueName("life");
  auto first = std::make_unique<SharedMemIPC>(name, 64, false);
  {
    SharedMemIPC second(name, 64, false);
    ASSERT_TRUE(second.is_ready());
    EXPECT_TRUE(ShmExists(name));
    EXPECT_TRUE(ShmExists("sem." + name + "_sem"));
    EXPECT_TRUE(ShmExists("sem." + name + "_sem_empty"));
    EXPECT_EQ(ShmMode(name) & 0007, 0u);
    EXPECT_EQ(ShmMode("sem." + name + "_sem") & 0007, 0u);
  }
  EXPECT_TRUE(ShmExists(name));  // one user is left
  first->clean_sys();
  EXPECT_TRUE(ShmExists(name));
  first.reset();
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists("sem." + name + "_sem"));
  EXPECT_FALSE(ShmExists("sem." + name + "_sem_empty"));
}

// With a channel prefix in the environment every channel of the process is
// the prefixed name: a process without the prefix (a system running beside a
// test) neither sees its frames nor shares its objects. A prefix outside the
// name alphabet leaves the channel not ready, naming the variable.
TEST_F(SharedMemIpcTest, ChannelPrefixGivesTheProcessChannelsOfItsOwn) {
  const std::string name = UniqueName("prefix");
  const std::string prefix = ShmToken() + "p_";
  SharedMemIPC plain(name, 64, false);
  ASSERT_TRUE(plain.is_ready());
  ASSERT_EQ(::setenv(sensor::kChannelPrefixVariable, prefix.c_str(), 1), 0);
  {
    SharedMemIPC prefixed(name, 64, false);
    ASSERT_TRUE(prefixed.is_ready());
    EXPECT_TRUE(ShmExists(prefix + name));
    EXPECT_TRUE(ShmExists("sem." + prefix + name + "_sem"));
    const auto frame = Frame(10, 3);
    ASSERT_EQ(prefixed.set(frame.data(), 10, 1, 1000), 0);
    std::vector<std::uint8_t> buffer(64);
    std::uint64_t stamp = 0;
    EXPECT_EQ(plain.timed_get(buffer.data(), 64, &stamp, 50), -1) << "the plain channel got the prefixed one's frame";
  }
  EXPECT_FALSE(ShmExists(prefix + name));
  EXPECT_TRUE(ShmExists(name));

  for (const char* bad : {"../x_", "a/b", "sp ace"}) {
    ASSERT_EQ(::setenv(sensor::kChannelPrefixVariable, bad, 1), 0);
    LogCapture capture;
    SharedMemIPC refused(name, 64, false);
    EXPECT_FALSE(refused.is_ready()) << bad;
    EXPECT_TRUE(capture.Contains("ORVANTA_CHANNEL_PREFIX")) << bad;
  }
  ASSERT_EQ(::unsetenv(sensor::kChannelPrefixVariable), 0);
}

// A late attacher with another size neither shrinks nor grows the channel.
TEST_F(SharedMemIpcTest, SizeMismatchLeavesLateSideNotReady) {
  const std::string name = UniqueName("mis");
  SharedMemIPC first(name, 256, false);
  ASSERT_TRUE(first.is_ready());
  for (int other : {128, 512}) {
    LogCapture capture;
    SharedMemIPC late(name, other, false);
    EXPECT_FALSE(late.is_ready()) << other;
    EXPECT_TRUE(capture.Contains("Shared Memory Size Error: " + std::to_string(other) + " : 256")) << other;
    // Payload against payload, as the two numbers above.
    EXPECT_TRUE(capture.Contains("with a payload of 256 bytes")) << other;
    EXPECT_TRUE(capture.Contains("this side asks for a payload of " + std::to_string(other) + ")")) << other;
    EXPECT_EQ(ShmSize(name), 256 + 72) << other;
  }
  const auto frame = Frame(256, 1);
  EXPECT_EQ(first.set(frame.data(), 256, 1, 100), 0);
  EXPECT_EQ(first.size(), 256);
}

// ---- processes that die or stall -------------------------------------------

// Maps a channel's header as another process of the channel sees it.
FrameChannelHeader* MapHeader(const std::string& name, int capacity) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd == -1) return nullptr;
  void* raw = mmap(nullptr, static_cast<std::size_t>(capacity) + 72, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return raw == MAP_FAILED ? nullptr : static_cast<FrameChannelHeader*>(raw);
}

void PostData(const std::string& name) {
  sem_t* sem = sem_open(("/" + name + "_sem").c_str(), 0);
  if (sem == SEM_FAILED) return;
  sem_post(sem);
  sem_close(sem);
}

struct DeathCase {
  const char* what;
  bool half_frame;  // the dead process left a half-written, announced frame
};

int CountLines(const LogCapture& capture, const std::string& fragment) {
  int n = 0;
  for (const auto& text : capture.Texts()) n += text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

// A process that dies holding the slot mutex (the bridge killed inside set,
// a reader killed inside its copy) costs the frame under way and nothing
// else: a restarted writer attaches, the reader never gets the half-written
// frame (even with a stale "whole frame" flag), and the next frame arrives
// whole. Without a robust mutex everything after the death waits for ever.
TEST_F(SharedMemIpcTest, DeathInsideTheMutexLosesOnlyTheFrameUnderWay) {
  const DeathCase cases[] = {{"writer killed half-way through a frame", true},
                             {"reader killed while taking a frame", false}};
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("dead");
    constexpr int kCap = 256;
    SharedMemIPC reader(name, kCap, false);  // a live user all along
    ASSERT_TRUE(reader.is_ready());
    const pid_t dying = Fork([&]() {
      SharedMemIPC own(name, kCap, false);
      FrameChannelHeader* header = MapHeader(name, kCap);
      if (!own.is_ready() || header == nullptr) return 1;
      pthread_mutex_lock(&header->mutex);
      if (c.half_frame) {
        std::memset(reinterpret_cast<std::uint8_t*>(header) + 72, 0xEE, kCap / 2);
        header->length = kCap;
        header->written = 1;
        PostData(name);
      }
      _exit(0);  // holding the mutex, without detaching
    });
    ASSERT_GT(dying, 0);
    ASSERT_EQ(Reap(dying), 0);
    // Checked in a child: a mutex that is never recovered hangs it, and the
    // hang guard turns that into a failure.
    const pid_t checker = Fork([&]() {
      LogCapture capture;
      SharedMemIPC writer(name, kCap, false);  // the restarted writer
      if (!writer.is_ready()) return 10;
      std::vector<std::uint8_t> buffer(kCap, 0);
      if (c.half_frame && reader.timed_get(buffer.data(), kCap, nullptr, 5000) != -1) return 11;
      if (!capture.Contains("a process died holding its mutex")) return 12;
      const auto frame = Frame(kCap, 3);
      if (writer.set(frame.data(), kCap, 42, 5000) != 0) return 13;
      std::uint64_t stamp = 0;
      if (reader.timed_get(buffer.data(), kCap, &stamp, 5000) != kCap) return 14;
      if (buffer != frame || stamp != 42) return 15;
      return 0;
    });
    ASSERT_GT(checker, 0);
    EXPECT_EQ(Reap(checker), 0);
  }
}

// A live process that keeps the mutex (stopped in a debugger) holds a reader
// or writer no longer than its timeout, so its thread sees a stop request.
TEST_F(SharedMemIpcTest, MutexHeldByAStalledProcessBoundsEveryWait) {
  const std::string name = UniqueName("stall");
  SharedMemIPC writer(name, 64, false);
  SharedMemIPC reader(name, 64, false);
  ASSERT_TRUE(writer.is_ready() && reader.is_ready());
  const auto frame = Frame(64, 1);
  auto* held = SharedAnon<std::atomic<int>>();
  const pid_t staller = Fork([&]() {
    FrameChannelHeader* header = MapHeader(name, 64);
    if (header == nullptr) return 1;
    pthread_mutex_lock(&header->mutex);
    held->store(1);
    for (;;) pause();
  });
  ASSERT_GT(staller, 0);
  ASSERT_TRUE(WaitFor([&]() { return held->load() == 1; }));
  const pid_t checker = Fork([&]() {
    if (writer.set(frame.data(), 64, 2, 200) != AD_STATUS_INTERNAL_ERROR) return 2;
    PostData(name);  // a frame announced: the reader gets to the mutex
    std::uint8_t buffer[64];
    if (reader.timed_get(buffer, 64, nullptr, 200) != -1) return 1;
    SharedMemIPC late(name, 64, false);  // attaching gives up too
    if (late.is_ready()) return 3;
    return 0;
  });
  ASSERT_GT(checker, 0);
  EXPECT_EQ(Reap(checker), 0);
  Kill(staller, SIGKILL);
  waitpid(staller, nullptr, 0);
  // The announced frame was kept for the next read, which recovers the mutex
  // of the killed process.
  std::uint8_t buffer[64];
  EXPECT_EQ(reader.timed_get(buffer, 64, nullptr, 5000), -1);  // dropped: its holder died
  EXPECT_EQ(writer.set(frame.data(), 64, 3, 5000), 0);
  EXPECT_EQ(reader.timed_get(buffer, 64, nullptr, 5000), 64);
  FreeAnon(held);
}

struct StaleCase {
  const char* what;
  int theirs;        // capacity the other process attached with
  bool stays_alive;  // it is still running when this side attaches
  bool ready;        // this side (capacity 1262) attaches
};

// Users killed without detaching leave the channel behind with their count
// and size: the next attacher reclaims it (one WARN naming it), and the last
// live user removes it. A channel that a live process uses with another size
// is refused with both sizes and the name.
TEST_F(SharedMemIpcTest, ChannelsOfKilledUsersAreReclaimedLiveOnesKept) {
  const StaleCase cases[] = {{"killed users, same size", 1262, false, true},
                             {"killed users, another size", 1392, false, true},
                             {"live user, another size", 1392, true, false}};
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("lidar_top");
    auto* attached = SharedAnon<std::atomic<int>>();
    const pid_t other = Fork([&]() {
      SharedMemIPC writer(name, c.theirs, false);
      SharedMemIPC reader(name, c.theirs, false);
      if (!writer.is_ready() || !reader.is_ready()) return 1;
      const auto frame = Frame(10, 1);
      writer.set(frame.data(), 10, 1, 1000);  // a frame nobody takes, the slot full
      attached->store(1);
      if (!c.stays_alive) raise(SIGKILL);
      for (;;) pause();
    });
    ASSERT_GT(other, 0);
    ASSERT_TRUE(WaitFor([&]() { return attached->load() == 1; }));
    if (!c.stays_alive) {
      int status = 0;
      ASSERT_EQ(waitpid(other, &status, 0), other);
    }
    {
      LogCapture capture;
      SharedMemIPC writer(name, 1262, false);
      SharedMemIPC reader(name, 1262, false);
      EXPECT_EQ(writer.is_ready(), c.ready);
      if (c.ready) {
        // Of another size it is replaced by a new object, never resized in place.
        EXPECT_EQ(CountLines(capture, (c.theirs == 1262 ? "reclaiming channel " : "replacing channel ") + name), 1);
        EXPECT_EQ(ShmSize(name), 1262 + 72);
        // Neither the dead writer's frame nor its full slot is left.
        std::uint8_t buffer[1262];
        EXPECT_EQ(reader.timed_get(buffer, 1262, nullptr, 0), -1);
        const auto frame = Frame(1262, 5);
        EXPECT_EQ(writer.set(frame.data(), 1262, 5, 1000), 0);
        EXPECT_EQ(reader.timed_get(buffer, 1262, nullptr, 1000), 1262);
      } else {
        EXPECT_TRUE(capture.Contains("Shared Memory Size Error: 1262 : 1392"));
        EXPECT_TRUE(capture.Contains("channel " + name + " is in use by a live process"));
        EXPECT_EQ(ShmSize(name), 1392 + 72);
      }
    }
    if (c.stays_alive) {
      Kill(other, SIGKILL);
      waitpid(other, nullptr, 0);
      EXPECT_TRUE(ShmExists(name));  // killed too: left for the next attacher
      for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
    } else {
      // The last live user removed everything, whatever the dead left counted.
      EXPECT_FALSE(ShmExists(name));
      EXPECT_FALSE(ShmExists("sem." + name + "_sem"));
      EXPECT_FALSE(ShmExists("sem." + name + "_sem_empty"));
    }
    FreeAnon(attached);
  }
}

TEST_F(SharedMemIpcTest, BadNamesAndNotReadyChannels) {
  for (const std::string& bad : std::vector<std::string>{"", "../etc", "a/b", "name with space", std::string(231, 'c')}) {
    LogCapture capture;
    SharedMemIPC channel(bad, 64, false);
    EXPECT_FALSE(channel.is_ready()) << bad;
    EXPECT_TRUE(capture.Contains("invalid channel name")) << bad;
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(channel.set(buffer, 1, 0, 0), AD_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(channel.timed_get(buffer, 8, nullptr, 0), -1);
    EXPECT_TRUE(capture.Contains("[SHARED_MEMORY_IPC] Not ready"));
    EXPECT_EQ(channel.get(buffer, 8, nullptr), -1);
  }
}

// A reader that polls a channel that is not ready is told so once, then at
// most once per interval, with how often it asked meanwhile; each call waits
// its timeout, as on a channel without frames, so the poll spins no core.
TEST_F(SharedMemIpcTest, APollingReaderOfAChannelThatIsNotReadyGetsOneLineThenACount) {
  FixedRateLimitClock clock;
  LogCapture capture;
  SharedMemIPC channel("no/such", 64, false);
  ASSERT_FALSE(channel.is_ready());
  std::uint8_t buffer[8] = {};
  for (int i = 0; i < 10000; ++i) EXPECT_EQ(channel.timed_get(buffer, 8, nullptr, 0), -1);
  EXPECT_EQ(CountLines(capture, "Not ready"), 1);
  clock.Advance(6LL * 1000000000LL);
  EXPECT_EQ(channel.timed_get(buffer, 8, nullptr, 0), -1);
  EXPECT_EQ(CountLines(capture, "Not ready"), 2);
  EXPECT_TRUE(capture.Contains("asked 10000 times since the last line"));
  for (int timeout_ms : {1, 100}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.timed_get(buffer, 8, nullptr, timeout_ms), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms)) << timeout_ms;
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
