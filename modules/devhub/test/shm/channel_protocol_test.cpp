// The attach and take-over protocol of the shared-memory channels, tried the
// way peer processes on a vehicle use a channel: a peer written only from the
// documented layout (frame_channel_peer), stale channels, many attachers at
// once, objects planted by other users, extra semaphore posts.
#include <fcntl.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_mem_ipc.h"
#include "common/shm/virtual_camera_receiver.h"
#include "common/shm/virtual_camera_sender.h"
#include "common/utils/shm_fault.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace testing {
namespace {

using sensor::FrameChannelHeader;
using sensor::SharedMemIPC;

using ChannelProtocolTest = ShmTest;

// Frames as frame_channel_peer writes and checks them.
int PeerLength(int i, int capacity) { return 1 + (i * 37) % capacity; }
std::vector<std::uint8_t> PeerFrame(int i, int capacity) {
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(PeerLength(i, capacity)));
  for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<std::uint8_t>(i * 31 + static_cast<int>(j) * 7 + 1);
  return frame;
}

/// frame_channel_peer started with `args`; its stdin and stdout are pipes.
struct Peer {
  pid_t pid = -1;
  int to = -1;    // its stdin
  int from = -1;  // its stdout

  static Peer Start(const std::vector<std::string>& args) {
    Peer peer;
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return peer;
    peer.pid = StartedChild(fork());
    if (peer.pid < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    if (peer.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(ORVANTA_FRAME_CHANNEL_PEER));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(ORVANTA_FRAME_CHANNEL_PEER, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    peer.to = in[1];
    peer.from = out[0];
    return peer;
  }
  /// Reads one line of its output ("ready").
  std::string Line() const {
    std::string line;
    char c;
    while (read(from, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Go() const { (void)!write(to, "go\n", 3); }
  /// Reads its output to the end.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string line;
    char c;
    while (read(from, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
    return lines;
  }
  /// Exit status, or -1 (killed by a signal, such as SIGBUS, or hung).
  int Finish() {
    if (to != -1) close(to);
    if (from != -1) close(from);
    to = from = -1;
    return Reap(pid);
  }
};

FrameChannelHeader* MapHeader(const std::string& name, std::size_t bytes) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  if (fd == -1) return nullptr;
  void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return raw == MAP_FAILED ? nullptr : static_cast<FrameChannelHeader*>(raw);
}

/// Leaves a channel as processes that ended without detaching leave it:
/// `payload` bytes, `users` counted, its set-up flag at `init` (1: with a
/// working mutex), and optionally its semaphores holding posts.
void LeaveStaleChannel(const std::string& name, int payload, int users, std::uint8_t init, bool semaphores) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_NE(fd, -1);
  const std::size_t total = static_cast<std::size_t>(payload) + 72;
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total)), 0);
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(raw, MAP_FAILED);
  auto* header = static_cast<FrameChannelHeader*>(raw);
  if (init == 1) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&header->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  } else {
    std::memset(&header->mutex, 0x5A, sizeof(header->mutex));
  }
  header->init = init;
  header->users = users;
  header->capacity = payload;
  header->length = payload / 2;
  header->stamp = 77;
  munmap(raw, total);
  if (semaphores) {
    for (const char* suffix : {"_sem", "_sem_empty"}) {
      sem_t* sem = sem_open(("/" + name + suffix).c_str(), O_CREAT | O_EXCL, 0600, 3);
      ASSERT_NE(sem, SEM_FAILED);
      sem_close(sem);
    }
  }
}

void Post(const std::string& name, int times) {
  sem_t* sem = sem_open(("/" + name + "_sem").c_str(), 0);
  if (sem == SEM_FAILED) return;
  for (int i = 0; i < times; ++i) sem_post(sem);
  sem_close(sem);
}

int CountLines(const LogCapture& capture, const std::string& a, const std::string& b) {
  int n = 0;
  for (const auto& text : capture.Texts()) {
    n += text.find(a) != std::string::npos && text.find(b) != std::string::npos ? 1 : 0;
  }
  return n;
}

// ---- a peer that follows the documented layout ------------------------------

// Frames cross between the project's channel and a peer written only from the
// documented layout, both ways; the peer leaves the reserved header bytes
// alone and knows nothing of the project's live-user mark.
TEST_F(ChannelProtocolTest, FramesCrossBetweenThePeerOfTheLayoutAndTheProject) {
  constexpr int kCap = 700;
  constexpr int kFrames = 40;
  for (const bool peer_writes : {true, false}) {
    SCOPED_TRACE(peer_writes ? "peer writes, project reads" : "project writes, peer reads");
    const std::string name = UniqueName("layout");
    SharedMemIPC own(name, kCap, false);
    ASSERT_TRUE(own.is_ready());
    Peer peer = Peer::Start({peer_writes ? "write" : "read", name, std::to_string(kCap), std::to_string(kFrames)});
    // Its attach frees the slot whatever it holds, as the documented steps
    // say; so the first frame waits until it is attached.
    ASSERT_EQ(peer.Line(), "ready");
    std::vector<std::uint8_t> buffer(kCap);
    for (int i = 0; i < kFrames; ++i) {
      if (peer_writes) {
        std::uint64_t stamp = 0;
        const int n = own.timed_get(buffer.data(), kCap, &stamp, 20000);
        ASSERT_EQ(n, PeerLength(i, kCap)) << "frame " << i;
        EXPECT_EQ(stamp, 1000u + static_cast<unsigned>(i));
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), PeerFrame(i, kCap)) << i;
      } else {
        const auto frame = PeerFrame(i, kCap);
        ASSERT_EQ(own.set(frame.data(), static_cast<int>(frame.size()), 1000u + i, 20000), 0) << "frame " << i;
      }
    }
    EXPECT_EQ(peer.Finish(), 0);
  }
}

/// Attaches to channel `name` and leaves it again, over and over, until
/// `stop` is set: a process that comes and goes beside the ones that use it.
int AttachAndLeave(const std::string& name, int capacity, const std::atomic<int>* stop) {
  while (stop->load() == 0) {
    SharedMemIPC visitor(name, capacity, false);
    if (!visitor.is_ready()) return 1;
    SleepMs(1);
  }
  return 0;
}

// A peer reading by the documented layout alone gets every frame once, never
// an empty or a repeated one, while project writers take turns (each writes
// a few frames and leaves) and another project process keeps attaching and
// leaving. The peer created the channel, so the project joins an object whose
// slot never held a frame.
TEST_F(ChannelProtocolTest, ThePeerOfTheLayoutReadsEveryFrameOnceWhileProjectProcessesComeAndGo) {
  constexpr int kCap = 700;
  constexpr int kFrames = 60;
  constexpr int kPerWriter = 5;
  const std::string name = UniqueName("layout_reads");
  Peer peer = Peer::Start({"read", name, std::to_string(kCap), std::to_string(kFrames)});
  ASSERT_EQ(peer.Line(), "ready");
  auto* stop = SharedAnon<std::atomic<int>>();
  const pid_t visitor = Fork([&]() { return AttachAndLeave(name, kCap, stop); });
  ASSERT_GT(visitor, 0);
  for (int first = 0; first < kFrames; first += kPerWriter) {
    const pid_t writer = Fork([&]() {
      SharedMemIPC channel(name, kCap, false);
      if (!channel.is_ready()) return 1;
      for (int i = first; i < first + kPerWriter; ++i) {
        const auto frame = PeerFrame(i, kCap);
        if (channel.set(frame.data(), static_cast<int>(frame.size()), 1000u + i, 20000) != 0) return 2;
      }
      return 0;
    });
    ASSERT_GT(writer, 0);
    EXPECT_EQ(Reap(writer, 120), 0) << "writer of frames " << first << "..";
  }
  EXPECT_EQ(peer.Finish(), 0) << "the peer got a frame out of turn (see its line above)";
  stop->store(1);
  EXPECT_EQ(Reap(visitor, 60), 0);
  FreeAnon(stop);
}

// The other way: a peer writing by the documented layout, project readers
// taking turns (each reads a few frames and leaves) and a project process
// attaching and leaving beside them: together they get every frame once, in
// order, and never the empty slot of the object the peer created.
TEST_F(ChannelProtocolTest, ProjectReadersComingAndGoingGetEveryFrameOfThePeerOfTheLayoutOnce) {
  constexpr int kCap = 700;
  constexpr int kFrames = 60;
  constexpr int kPerReader = 5;
  const std::string name = UniqueName("layout_writes");
  struct Got {
    std::atomic<int> count{0};
    std::uint64_t stamps[kFrames + 8];
    int lengths[kFrames + 8];
  };
  auto* got = SharedAnon<Got>();
  auto* stop = SharedAnon<std::atomic<int>>();
  Peer peer = Peer::Start({"write", name, std::to_string(kCap), std::to_string(kFrames)});
  ASSERT_EQ(peer.Line(), "ready");
  const pid_t visitor = Fork([&]() { return AttachAndLeave(name, kCap, stop); });
  ASSERT_GT(visitor, 0);
  for (int first = 0; first < kFrames; first += kPerReader) {
    const pid_t reader = Fork([&]() {
      SharedMemIPC channel(name, kCap, false);
      if (!channel.is_ready()) return 1;
      std::vector<std::uint8_t> buffer(kCap);
      for (int i = 0; i < kPerReader; ++i) {
        std::uint64_t stamp = 0;
        const int n = channel.timed_get(buffer.data(), kCap, &stamp, 20000);
        const int at = got->count.fetch_add(1);
        if (at >= kFrames + 8) return 3;
        got->stamps[at] = stamp;
        got->lengths[at] = n;
        if (n < 0) return 2;
      }
      return 0;
    });
    ASSERT_GT(reader, 0);
    EXPECT_EQ(Reap(reader, 120), 0) << "reader from frame " << first;
  }
  EXPECT_EQ(peer.Finish(), 0);
  stop->store(1);
  EXPECT_EQ(Reap(visitor, 60), 0);
  ASSERT_EQ(got->count.load(), kFrames);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(got->stamps[i], 1000u + i) << "delivery " << i;
    EXPECT_EQ(got->lengths[i], PeerLength(i, kCap)) << "delivery " << i;
  }
  FreeAnon(got);
  FreeAnon(stop);
}

// A peer that maps a channel without the project's mark is a live user: the
// channel is neither resized under it nor removed when the project's last
// object leaves, and the peer writes its whole payload without a fault.
TEST_F(ChannelProtocolTest, PeerMappingWithoutTheMarkIsNeverReclaimed) {
  struct Case {
    const char* what;
    int ours;  // the project's capacity; the peer's is 1320
  };
  const Case cases[] = {{"same size", 1320}, {"smaller size", 1262}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("held");
    Peer peer = Peer::Start({"hold", name, "1320"});
    ASSERT_EQ(peer.Line(), "ready");
    {
      LogCapture capture;
      SharedMemIPC own(name, c.ours, false);
      EXPECT_EQ(own.is_ready(), c.ours == 1320);
      EXPECT_EQ(capture.Contains("reclaiming"), false);
      EXPECT_EQ(ShmSize(name), 1320 + 72);
    }
    EXPECT_TRUE(ShmExists(name));  // the peer still uses it
    EXPECT_TRUE(ShmExists("sem." + name + "_sem"));
    peer.Go();
    EXPECT_EQ(peer.Finish(), 0);
    for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
  }
}

// A peer that the liveness scan cannot see (one in another pid namespace
// that shares /dev/shm, as a container does) maps a channel of another size
// without the mark. An attacher that takes the channel for stale replaces it
// by a new object under the name and never cuts the peer's object short: the
// peer writes its whole payload without a fault.
TEST_F(ChannelProtocolTest, AnUnseenPeerIsNeverCutShortByAStaleTakeOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace of its own";
  const std::string name = UniqueName("unseen");
  Peer peer = Peer::Start({"hold", name, "8000"});  // two pages; this side's object fits in one
  ASSERT_EQ(peer.Line(), "ready");
  const pid_t outside = Fork([&]() {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) return 10;
    const pid_t inside = fork();
    if (inside < 0) return 11;
    if (inside == 0) {
      // Its own /proc: the processes outside the namespace are not in it.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(10);
      SharedMemIPC channel(name, 1262, false);
      _exit(channel.is_ready() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) return 2;
    return WEXITSTATUS(status);
  });
  ASSERT_GT(outside, 0);
  const int rc = Reap(outside, 60);
  if (rc != 10) {
    EXPECT_EQ(rc, 0);
  }
  peer.Go();
  EXPECT_EQ(peer.Finish(), 0) << "the peer faulted: its object was cut short under it";
  for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
  if (rc == 10) GTEST_SKIP() << "no pid and mount namespace could be made here";
}

// ---- stale channels ---------------------------------------------------------

// Attachers released together on a channel whose set-up was left unfinished:
// exactly one takes it over, every one becomes ready, and the header mutex
// never has two holders (checked by attachers that use it while others are
// still attaching). Repeated, since a race shows only now and then.
TEST_F(ChannelProtocolTest, AttachersReleasedTogetherOnAStaleChannelTakeItOverOnce) {
  constexpr int kAttachers = 8;
  constexpr int kRounds = 25;
  constexpr int kCap = 256;
  struct Shared {
    std::atomic<int> go{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> ready{0};
    std::atomic<int> attached{0};  // attaches ended, ready or not
    std::atomic<int> take_overs{0};
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = UniqueName("herd");
    LeaveStaleChannel(name, kCap, 3, 2, round % 2 == 0);
    auto* shared = SharedAnon<Shared>();
    std::vector<pid_t> children;
    for (int i = 0; i < kAttachers; ++i) {
      children.push_back(Fork([&]() {
        while (shared->go.load() == 0) sched_yield();
        LogCapture capture;
        SharedMemIPC channel(name, kCap, i % 2 == 0);
        shared->take_overs += CountLines(capture, name, "died");
        shared->attached += 1;
        if (!channel.is_ready()) return 1;
        shared->ready += 1;
        FrameChannelHeader* header = MapHeader(name, kCap + 72);
        if (header == nullptr) return 2;
        for (int k = 0; k < 50; ++k) {
          const int rc = pthread_mutex_lock(&header->mutex);
          if (rc == EOWNERDEAD) pthread_mutex_consistent(&header->mutex);
          if (rc != 0 && rc != EOWNERDEAD) return 3;
          const int now = ++shared->inside;
          int most = shared->most_inside.load();
          while (now > most && !shared->most_inside.compare_exchange_weak(most, now)) {
          }
          sched_yield();
          --shared->inside;
          pthread_mutex_unlock(&header->mutex);
        }
        // Stay attached until every attacher is done, so none of them finds
        // the channel removed under it.
        while (shared->attached.load() < kAttachers) SleepMs(1);
        munmap(header, kCap + 72);
        return 0;
      }));
    }
    shared->go.store(kAttachers);
    int failures = 0;
    for (pid_t child : children) failures += Reap(child, 60) == 0 ? 0 : 1;
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(shared->ready.load(), kAttachers);
    EXPECT_EQ(shared->take_overs.load(), 1);
    EXPECT_EQ(shared->most_inside.load(), 1);
    FreeAnon(shared);
    EXPECT_FALSE(ShmExists(name));  // the last of them removed it
    for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
    if (HasFailure()) break;
  }
}

// In handshake mode an attacher never frees a slot that holds an unread
// frame: set(A) fills it, set(B) times out, another object attaches (in
// another process), set(B) still times out, and the reader gets A, then B.
TEST_F(ChannelProtocolTest, AttachingFreesNoSlotThatHoldsAFrame) {
  const std::string name = UniqueName("slot");
  SharedMemIPC writer(name, 64, false);
  SharedMemIPC reader(name, 64, false);
  ASSERT_TRUE(writer.is_ready() && reader.is_ready());
  const std::uint8_t a[4] = {1, 2, 3, 4};
  const std::uint8_t b[5] = {5, 6, 7, 8, 9};
  ASSERT_EQ(writer.set(a, 4, 1, 100), 0);
  EXPECT_EQ(writer.set(b, 5, 2, 50), AD_STATUS_INTERNAL_ERROR);
  const pid_t other = Fork([&]() {
    SharedMemIPC late(name, 64, false);
    return late.is_ready() ? 0 : 1;
  });
  ASSERT_GT(other, 0);
  ASSERT_EQ(Reap(other), 0);
  {
    LogCapture capture;
    EXPECT_EQ(writer.set(b, 5, 2, 50), AD_STATUS_INTERNAL_ERROR);
    EXPECT_FALSE(capture.Contains("multiple set"));
  }
  std::uint8_t buffer[64];
  std::uint64_t stamp = 0;
  ASSERT_EQ(reader.timed_get(buffer, 64, &stamp, 1000), 4);
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(std::memcmp(buffer, a, 4), 0);
  ASSERT_EQ(writer.set(b, 5, 2, 1000), 0);
  ASSERT_EQ(reader.timed_get(buffer, 64, &stamp, 1000), 5);
  EXPECT_EQ(stamp, 2u);
}

// A stale channel of another size (left by processes that ended without
// detaching, with or without its semaphores), then a writer process and a
// reader process of the normal size, the reader attaching while the writer's
// first frame waits in the slot: every frame arrives once, whole, in stamp
// order. (The writer's second frame is offered once with a short wait while
// the reader holds back, which only an attach that freed the full slot lets
// through.)
TEST_F(ChannelProtocolTest, StaleChannelOfAnotherSizeThenAReplayDeliversEveryFrameOnce) {
  constexpr int kStale = 1320;  // an object of 1,392 bytes
  constexpr int kCap = 1262;
  constexpr int kFrames = 120;
  struct Stage {
    std::atomic<int> written{0};   // the writer's first frame is in the slot
    std::atomic<int> attached{0};  // the reader has attached
    std::atomic<int> go{0};        // the reader may read
    std::atomic<int> done{0};      // the reader has every frame
  };
  for (const bool semaphores : {false, true}) {
    SCOPED_TRACE(semaphores ? "with its semaphores" : "without its semaphores");
    const std::string name = UniqueName("lidar_top");
    LeaveStaleChannel(name, kStale, 1, 1, semaphores);
    auto* stage = SharedAnon<Stage>();
    const pid_t writer = Fork([&]() {
      SharedMemIPC channel(name, kCap, false);
      if (!channel.is_ready()) return 1;
      auto frame = [](int i) { return std::vector<std::uint8_t>(static_cast<std::size_t>(1262), static_cast<std::uint8_t>(i)); };
      if (channel.set(frame(0).data(), kCap, 5000u, 20000) != 0) return 2;
      stage->written.store(1);
      if (!WaitFor([&]() { return stage->attached.load() != 0; }, 60000)) return 91;
      const bool taken_early = channel.set(frame(1).data(), kCap, 5001u, 200) == 0;
      stage->go.store(1);
      if (!taken_early && channel.set(frame(1).data(), kCap, 5001u, 20000) != 0) return 3;
      for (int i = 2; i < kFrames; ++i) {
        if (channel.set(frame(i).data(), kCap, 5000u + i, 20000) != 0) return 4;
      }
      // Stays attached until the reader has the last frame.
      if (!WaitFor([&]() { return stage->done.load() != 0; }, 60000)) return 92;
      return 0;
    });
    ASSERT_GT(writer, 0);
    const pid_t reader = Fork([&]() {
      if (!WaitFor([&]() { return stage->written.load() != 0; }, 60000)) return 91;
      SharedMemIPC channel(name, kCap, false);
      stage->attached.store(1);
      if (!channel.is_ready()) return 1;
      if (!WaitFor([&]() { return stage->go.load() != 0; }, 60000)) return 92;
      std::vector<std::uint8_t> buffer(kCap);
      int status = 0;
      for (int i = 0; i < kFrames && status == 0; ++i) {
        std::uint64_t stamp = 0;
        const int n = channel.timed_get(buffer.data(), kCap, &stamp, 20000);
        if (n != kCap || stamp != 5000u + i) {
          std::fprintf(stderr, "frame %d: length %d stamp %llu\n", i, n, static_cast<unsigned long long>(stamp));
          status = 2;
        }
        for (std::uint8_t byte : buffer) {
          if (status == 0 && byte != static_cast<std::uint8_t>(i)) status = 3;
        }
      }
      std::uint64_t stamp = 0;
      if (status == 0 && channel.timed_get(buffer.data(), kCap, &stamp, 100) != -1) status = 4;  // nothing repeats
      stage->done.store(1);
      return status;
    });
    ASSERT_GT(reader, 0);
    EXPECT_EQ(Reap(reader, 60), 0);
    stage->attached.store(1);
    stage->done.store(1);
    EXPECT_EQ(Reap(writer, 60), 0);
    FreeAnon(stage);
    EXPECT_FALSE(ShmExists(name));
  }
}

// ---- objects that are not the channel's -------------------------------------

struct PlantCase {
  const char* what;
  const char* entry;          // /dev/shm entry planted: "" the object, else a suffix of "sem." + name
  const char* kind;           // "file", "fifo", "dir", "link", "text"
  mode_t mode;
  bool other_user;            // planted by `nobody` (needs root)
  std::vector<const char*> said;  // fragments of the one ERROR line
};

// Objects and semaphores that belong to another user, that others may write,
// or that are no shared object at all are refused with one ERROR naming
// them (with their owner and mode, or the error of the call that failed) and
// left as they are; attaching stays bounded.
TEST_F(ChannelProtocolTest, PlantedObjectsAndSemaphoresAreRefused) {
  const PlantCase cases[] = {
      {"object writable by others", "", "file", 0666, false, {"refusing channel", "mode 0666"}},
      {"data semaphore writable by others", "_sem", "sem", 0666, false, {"refusing semaphore", "mode 0666"}},
      {"object of another user", "", "file", 0600, true, {"refusing channel", "uid 65534", "mode 0600"}},
      {"semaphore of another user", "_sem_empty", "sem", 0644, true, {"refusing semaphore", "uid 65534"}},
      {"text file as the data semaphore", "_sem", "text", 0600, false, {"refusing semaphore", "5 bytes"}},
      {"FIFO as the object", "", "fifo", 0600, false, {"refusing channel", "a FIFO"}},
      {"directory as the object", "", "dir", 0700, false, {"cannot open channel", "Invalid argument", "a directory"}},
      {"symbolic link as the object", "", "link", 0600, false, {"cannot open channel", "symbolic links", "a symbolic link"}},
  };
  std::string not_run;  // rows that need root and the user nobody
  struct passwd* nobody = getpwnam("nobody");
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_user && (geteuid() != 0 || nobody == nullptr)) {
      not_run += std::string(not_run.empty() ? "" : ", ") + c.what;
      continue;
    }
    const std::string name = UniqueName("plant");
    const std::string path =
        "/dev/shm/" + (std::string(c.entry).empty() ? name : "sem." + name + c.entry);
    const pid_t planter = Fork([&]() {
      if (c.other_user && setuid(nobody->pw_uid) != 0) return 1;
      const std::string kind = c.kind;
      if (kind == "file") {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd == -1 || ftruncate(fd, 64 + 72) != 0) return 2;
        fchmod(fd, c.mode);
        close(fd);
      } else if (kind == "sem") {
        sem_t* sem = sem_open(("/" + name + c.entry).c_str(), O_CREAT | O_EXCL, 0600, 0);
        if (sem == SEM_FAILED) return 3;
        sem_close(sem);
        chmod(path.c_str(), c.mode);
      } else if (kind == "text") {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        if (fd == -1 || write(fd, "hello", 5) != 5) return 4;
        close(fd);
      } else if (kind == "fifo") {
        if (mkfifo(path.c_str(), c.mode) != 0) return 5;
      } else if (kind == "dir") {
        if (mkdir(path.c_str(), c.mode) != 0) return 6;
      } else if (kind == "link") {
        if (symlink("/dev/null", path.c_str()) != 0) return 7;
      }
      return 0;
    });
    ASSERT_GT(planter, 0);
    ASSERT_EQ(Reap(planter), 0);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // In a child: a refusal that hangs (a semaphore drained for ever) or
    // faults fails the hang guard instead of the whole program.
    auto* result = SharedAnon<std::atomic<int>>();
    const pid_t attacher = Fork([&]() {
      LogCapture capture;
      SharedMemIPC channel(name, 64, false);
      int lines = 0;
      for (const auto& text : capture.Texts()) {
        bool all = true;
        for (const char* fragment : c.said) all = all && text.find(fragment) != std::string::npos;
        lines += all ? 1 : 0;
        if (text.find("Inappropriate ioctl") != std::string::npos) return 3;
      }
      if (lines != 1) {
        for (const auto& text : capture.Texts()) std::fprintf(stderr, "%s\n", text.c_str());
      }
      result->store(channel.is_ready() ? 1 : 2);
      return lines == 1 ? 0 : 4;
    });
    ASSERT_GT(attacher, 0);
    EXPECT_EQ(Reap(attacher), 0);
    EXPECT_EQ(result->load(), 2);  // not ready
    FreeAnon(result);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);  // left as it was
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    for (const auto& entry : ShmEntries(name)) {
      const std::string p = "/dev/shm/" + entry;
      if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << "not run without root and the user nobody: " << not_run;
}

// New objects and semaphores are created owner-only, whatever the umask.
TEST_F(ChannelProtocolTest, NewObjectsAreOwnerOnly) {
  const std::string name = UniqueName("own");
  const pid_t child = Fork([&]() {
    umask(0);
    SharedMemIPC channel(name, 64, false);
    if (!channel.is_ready()) return 1;
    if (ShmMode(name) != 0600) return 2;
    if (ShmMode("sem." + name + "_sem") != 0600 || ShmMode("sem." + name + "_sem_empty") != 0600) return 3;
    return 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(Reap(child), 0);
}

// A channel cut shorter under its users (by a process of the same user) is
// refused before it is touched: no read beyond its end, no SIGBUS.
TEST_F(ChannelProtocolTest, ChannelCutShortUnderItsUsersIsRefusedWithoutAFault) {
  const std::string name = UniqueName("cut");
  const pid_t child = Fork([&]() {
    LogCapture capture;
    SharedMemIPC writer(name, 4096, false);
    SharedMemIPC reader(name, 4096, false);
    if (!writer.is_ready() || !reader.is_ready()) return 1;
    std::vector<std::uint8_t> frame(4096, 7);
    if (writer.set(frame.data(), 4096, 1, 1000) != 0) return 2;
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd == -1 || ftruncate(fd, 0) != 0) return 3;
    close(fd);
    std::vector<std::uint8_t> buffer(4096);
    if (reader.timed_get(buffer.data(), 4096, nullptr, 1000) != -1) return 4;
    if (writer.set(frame.data(), 4096, 2, 100) != AD_STATUS_INTERNAL_ERROR) return 5;
    if (!capture.Contains("channel " + name + " was cut to 0 bytes")) return 6;
    // A newcomer does not take the empty object for a new channel under
    // the users that still hold it.
    const pid_t newcomer = Fork([&]() {
      LogCapture own;
      SharedMemIPC late(name, 4096, false);
      if (late.is_ready()) return 1;
      return own.Contains("under processes that still use it") ? 0 : 2;
    });
    if (Reap(newcomer) != 0) return 7;
    return 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(Reap(child), 0);
  for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
}

// Cuts the channel's object to nothing at `g_cut_point`, inside the mutex:
// after every size check the channel makes before it touches the slot.
common::utils::ShmFaultPoint g_cut_point = common::utils::ShmFaultPoint::kWriterLocked;
const char* g_cut_name = nullptr;
void CutAtPoint(common::utils::ShmFaultPoint point) {
  if (point != g_cut_point || g_cut_name == nullptr) return;
  const int fd = shm_open(g_cut_name, O_RDWR, 0);
  if (fd != -1 && ftruncate(fd, 0) == 0) g_cut_name = nullptr;  // once
  if (fd != -1) close(fd);
}

// The object cut while a writer or a reader holds the mutex: the access in
// progress does not fault, and the call that made it fails with the ERROR
// that names the cut instead of reporting a frame written or read.
TEST_F(ChannelProtocolTest, ChannelCutInsideTheLockFailsTheCallThatWasUnderWay) {
  struct Case {
    const char* what;
    common::utils::ShmFaultPoint point;
  };
  const Case cases[] = {{"cut while the writer holds the mutex", common::utils::ShmFaultPoint::kWriterLocked},
                        {"cut while the reader holds the mutex", common::utils::ShmFaultPoint::kReaderLocked}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("cut_locked");
    const pid_t child = Fork([&]() {
      LogCapture capture;
      SharedMemIPC writer(name, 4096, false);
      SharedMemIPC reader(name, 4096, false);
      if (!writer.is_ready() || !reader.is_ready()) return 1;
      g_cut_point = c.point;
      g_cut_name = name.c_str();
      common::utils::SetShmFaultHook(&CutAtPoint);
      const std::vector<std::uint8_t> frame(4096, 7);
      const adStatus_t wrote = writer.set(frame.data(), 4096, 1, 1000);
      std::vector<std::uint8_t> buffer(4096);
      const int read = reader.timed_get(buffer.data(), 4096, nullptr, 1000);
      if (g_cut_name != nullptr) return 2;  // the point was not reached
      if (c.point == common::utils::ShmFaultPoint::kWriterLocked && wrote != AD_STATUS_INTERNAL_ERROR) return 3;
      if (read != -1) return 4;
      if (!capture.Contains("channel " + name + " was cut to 0 bytes")) return 5;
      return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(Reap(child), 0);
    for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
  }
}

// A writer and a reader of one channel in one process share one mapping of
// each semaphore. The data semaphore cut short is found by the reader's wait;
// after the reader has gone, the writer still knows it: its set fails with
// the ERROR naming the semaphore instead of reporting a frame posted into
// nothing.
TEST_F(ChannelProtocolTest, ACutSemaphoreStaysCutForTheOtherHandleOfItsMapping) {
  const std::string name = UniqueName("cut_sem");
  const pid_t child = Fork([&]() {
    LogCapture capture;
    auto reader = std::make_unique<SharedMemIPC>(name, 64, false);
    SharedMemIPC writer(name, 64, false);
    if (!reader->is_ready() || !writer.is_ready()) return 1;
    if (truncate(("/dev/shm/sem." + name + "_sem").c_str(), 0) != 0) return 2;
    std::uint8_t buffer[64];
    if (reader->timed_get(buffer, 64, nullptr, 100) != -1) return 3;
    if (!capture.Contains("semaphore " + name + "_sem")) return 4;
    reader.reset();  // its handle of the semaphore goes first
    const std::uint8_t frame[4] = {1, 2, 3, 4};
    if (writer.set(frame, 4, 1, 100) != AD_STATUS_INTERNAL_ERROR) return 5;
    return 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(Reap(child), 0);
  for (const auto& entry : ShmEntries(name)) unlink(("/dev/shm/" + entry).c_str());
}

// ---- each frame once --------------------------------------------------------

// Posts on the data semaphore that no frame backs wake the reader, which
// finds no new frame and delivers nothing: the last frame is delivered once,
// in handshake and in overwrite mode.
TEST_F(ChannelProtocolTest, ExtraPostsDeliverNoFrameTwice) {
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite" : "handshake");
    const std::string name = UniqueName("posts");
    SharedMemIPC reader(name, 64, overwrite);
    ASSERT_TRUE(reader.is_ready());
    const pid_t writer = Fork([&]() {
      SharedMemIPC channel(name, 64, overwrite);
      const std::uint8_t frame[3] = {1, 2, 3};
      if (!channel.is_ready() || channel.set(frame, 3, 42, 1000) != 0) return 1;
      Post(name, 50);
      return 0;
    });
    ASSERT_GT(writer, 0);
    ASSERT_EQ(Reap(writer), 0);
    std::uint8_t buffer[64];
    std::uint64_t stamp = 0;
    LogCapture capture;
    ASSERT_EQ(reader.timed_get(buffer, 64, &stamp, 1000), 3);
    EXPECT_EQ(stamp, 42u);
    EXPECT_EQ(reader.timed_get(buffer, 64, &stamp, 200), -1);
    EXPECT_TRUE(capture.Contains("without a new frame"));
    // The channel goes on: the next frame arrives once.
    SharedMemIPC writer_again(name, 64, overwrite);
    const std::uint8_t next[2] = {4, 5};
    ASSERT_EQ(writer_again.set(next, 2, 43, 1000), 0);
    EXPECT_EQ(reader.timed_get(buffer, 64, &stamp, 1000), 2);
    EXPECT_EQ(stamp, 43u);
    EXPECT_EQ(reader.timed_get(buffer, 64, &stamp, 50), -1);
  }
}

// ---- several writers ---------------------------------------------------------

// Several writer processes on one handshake channel, read by several project
// reader processes or by one reader of the documented layout: every frame
// whose set succeeded is delivered exactly once, and no frame whose set failed
// is delivered. Project readers give up early, so that they take frames both
// after a post and after a timeout; writers either wait long enough that
// their sets succeed, or give up within a few milliseconds, so that many sets
// fail while others are under way. The layout reader never empties the slot:
// its "empty" post is the only sign that the slot is free, so writers that
// lost one among themselves would stall the channel for good; there each
// writer tries each frame until it is in.
TEST_F(ChannelProtocolTest, EverySuccessfulSetOfSeveralWritersIsDeliveredOnce) {
  constexpr int kCap = 64;
  constexpr int kReaders = 8;
  constexpr int kPerWriter = 1500;
  constexpr int kStalledMs = 30000;  // no set of any writer succeeding this long: a stall
  struct Ledger {
    std::atomic<int> stop{0};
    std::atomic<int> set_ok{0};
    std::atomic<int> taken{0};
    std::atomic<std::uint8_t> sent[4 * kPerWriter];
    std::atomic<std::uint8_t> got[4 * kPerWriter];
    std::atomic<int> foreign{0};  // frames of a stamp no writer used, or damaged
  };
  struct Row {
    int writers;
    int set_timeout_ms;
    bool layout_reader;
  };
  for (const Row& row : {Row{2, 5000, false}, Row{4, 5000, false}, Row{2, 2, false}, Row{4, 2, false},
                         Row{2, 1000, true}, Row{4, 1000, true}}) {
    const int writers = row.writers;
    const int set_timeout_ms = row.set_timeout_ms;
    SCOPED_TRACE(std::to_string(writers) + " writers giving up after " + std::to_string(set_timeout_ms) + " ms" +
                 (row.layout_reader ? ", a reader of the documented layout" : ", project readers"));
    const std::string name = UniqueName("writers");
    auto* ledger = SharedAnon<Ledger>();
    SharedMemIPC keeper(name, kCap, false);  // keeps the channel between the others
    ASSERT_TRUE(keeper.is_ready());
    // Records one delivered frame.
    const auto deliver = [&](std::uint64_t stamp, int n, const std::uint8_t* bytes) {
      const std::uint64_t frame = stamp - 1;
      if (stamp == 0 || frame >= static_cast<std::uint64_t>(writers * kPerWriter) || n != 8 ||
          std::memcmp(bytes, &stamp, 8) != 0) {
        ledger->foreign += 1;
        return;
      }
      ledger->got[frame] += 1;
      ledger->taken += 1;
    };
    std::vector<pid_t> readers;
    Peer peer;
    if (row.layout_reader) {
      peer = Peer::Start({"collect", name, std::to_string(kCap)});
      ASSERT_EQ(peer.Line(), "ready");
    }
    for (int r = 0; r < kReaders && !row.layout_reader; ++r) {
      readers.push_back(Fork([&]() {
        SharedMemIPC channel(name, kCap, false);
        if (!channel.is_ready()) return 1;
        std::uint8_t buffer[kCap];
        while (ledger->stop.load() == 0) {
          std::uint64_t stamp = 0;
          const int n = channel.timed_get(buffer, kCap, &stamp, 20);
          if (n >= 0) deliver(stamp, n, buffer);
        }
        return 0;
      }));
      ASSERT_GT(readers.back(), 0);
    }
    std::vector<pid_t> writer_pids;
    for (int w = 0; w < writers; ++w) {
      writer_pids.push_back(Fork([&, w]() {
        SharedMemIPC channel(name, kCap, false);
        if (!channel.is_ready()) return 1;
        // Progress of the channel, not of this writer: one writer may have
        // the slot many times in a row while another waits.
        struct timespec progress;
        clock_gettime(CLOCK_MONOTONIC, &progress);
        int seen_ok = ledger->set_ok.load();
        for (int i = 0; i < kPerWriter; ++i) {
          const std::uint64_t frame = static_cast<std::uint64_t>(w * kPerWriter + i);
          const std::uint64_t stamp = frame + 1;
          for (;;) {
            if (channel.set(reinterpret_cast<const std::uint8_t*>(&stamp), 8, stamp, set_timeout_ms) == 0) {
              ledger->sent[frame] = 1;
              ledger->set_ok += 1;
              break;
            }
            if (!row.layout_reader) break;
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (ledger->set_ok.load() != seen_ok) {
              seen_ok = ledger->set_ok.load();
              progress = now;
            }
            if ((now.tv_sec - progress.tv_sec) * 1000 + (now.tv_nsec - progress.tv_nsec) / 1000000 > kStalledMs) {
              return 3;  // the channel stalled
            }
          }
        }
        return 0;
      }));
      ASSERT_GT(writer_pids.back(), 0);
    }
    for (pid_t pid : writer_pids) EXPECT_EQ(Reap(pid, 600), 0) << "3: its sets failed for good";
    if (row.layout_reader) {
      // Hang guard only: the reader takes the last frame and says so.
      EXPECT_TRUE(WaitFor([&]() { return keeper.slot_free(); }, 20000));
      peer.Go();
      for (const std::string& line : peer.Lines()) {
        unsigned long long stamp = 0;
        int n = 0;
        char hex[40] = {0};
        if (std::sscanf(line.c_str(), "%llu %d %32s", &stamp, &n, hex) != 3) {
          ledger->foreign += 1;
          continue;
        }
        std::uint8_t bytes[16] = {0};
        for (int j = 0; j < 16; ++j) {
          unsigned value = 0;
          std::sscanf(hex + 2 * j, "%2x", &value);
          bytes[j] = static_cast<std::uint8_t>(value);
        }
        deliver(stamp, n, bytes);
      }
      EXPECT_EQ(peer.Finish(), 0);
    } else {
      // Hang guard only: the readers drain what is left.
      WaitFor([&]() { return ledger->taken.load() >= ledger->set_ok.load(); }, 20000);
      SleepMs(100);
    }
    ledger->stop.store(1);
    for (pid_t pid : readers) EXPECT_EQ(Reap(pid, 60), 0);
    int lost = 0;
    int twice = 0;
    int unsent = 0;
    for (int f = 0; f < writers * kPerWriter; ++f) {
      const int sent = ledger->sent[f].load();
      const int got = ledger->got[f].load();
      if (sent == 1 && got == 0) ++lost;
      if (got > 1) ++twice;
      if (sent == 0 && got > 0) ++unsent;
    }
    EXPECT_EQ(lost, 0) << "of " << ledger->set_ok.load() << " successful sets";
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(unsent, 0);
    EXPECT_EQ(ledger->foreign.load(), 0);
    FreeAnon(ledger);
  }
}

// ---- two processes starting together ----------------------------------------

std::atomic<int>* g_opened = nullptr;
std::atomic<int>* g_proceed = nullptr;
// Holds an attacher between opening (and creating) the object and taking its
// attach lock, while another process attaches and writes a frame.
void HoldAfterOpening(common::utils::ShmFaultPoint point) {
  if (point != common::utils::ShmFaultPoint::kAttachOpened || g_opened->load() != 0) return;
  g_opened->store(1);
  while (g_proceed->load() == 0) SleepMs(1);
}

// The process that created a channel's object reaches its attach lock only
// after another process has set the channel up and written a frame: it joins
// that channel as it is. Of the same size it gets the frame; of another size
// it is refused and leaves the object as the other process made it (no
// "reclaiming", no object cut to its own size under the other's mapping).
TEST_F(ChannelProtocolTest, TheCreatorThatLocksSecondJoinsWhatTheOtherSetUp) {
  struct Case {
    const char* what;
    int creator_capacity;  // the other process's is 4096
  };
  const Case cases[] = {{"same size", 4096}, {"another size", 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("together");
    auto* opened = SharedAnon<std::atomic<int>>();
    auto* proceed = SharedAnon<std::atomic<int>>();
    auto* done = SharedAnon<std::atomic<int>>();
    const pid_t creator = Fork([&]() {
      g_opened = opened;
      g_proceed = proceed;
      common::utils::SetShmFaultHook(&HoldAfterOpening);
      LogCapture capture;
      SharedMemIPC channel(name, c.creator_capacity, false);
      int status = 0;
      if (capture.Contains("reclaiming") || capture.Contains("replacing")) status = 1;
      if (c.creator_capacity == 4096) {
        std::vector<std::uint8_t> buffer(4096);
        std::uint64_t stamp = 0;
        if (!channel.is_ready()) status = 2;
        else if (channel.timed_get(buffer.data(), 4096, &stamp, 5000) != 100 || stamp != 7) status = 3;
      } else if (channel.is_ready() || !capture.Contains("Shared Memory Size Error: 64 : 4096")) {
        status = 4;
      }
      done->store(1);
      return status;
    });
    ASSERT_GT(creator, 0);
    ASSERT_TRUE(WaitFor([&]() { return opened->load() == 1; }));
    const pid_t other = Fork([&]() {
      SharedMemIPC channel(name, 4096, false);
      const std::vector<std::uint8_t> frame(100, 9);
      if (!channel.is_ready() || channel.set(frame.data(), 100, 7, 1000) != 0) return 1;
      proceed->store(1);
      if (!WaitFor([&]() { return done->load() != 0; }, 60000)) return 91;
      // Its object is whole: it still writes over its whole payload.
      const std::vector<std::uint8_t> full(4096, 3);
      if (ShmSize(name) != 4096 + 72) return 2;
      channel.set(full.data(), 4096, 8, 100);
      return 0;
    });
    ASSERT_GT(other, 0);
    EXPECT_EQ(Reap(other, 60), 0);
    proceed->store(1);
    EXPECT_EQ(Reap(creator, 60), 0);
    FreeAnon(opened);
    FreeAnon(proceed);
    FreeAnon(done);
  }
}

// ---- a death at every point of the exchange ---------------------------------

using common::utils::ShmFaultPoint;

// The fault injector: the process raises SIGKILL the `g_kill_hits`-th time it
// passes `g_kill_point` (right after the wait or lock that the point names
// succeeded).
ShmFaultPoint g_kill_point = ShmFaultPoint::kAttachLocked;
int g_kill_hits = 0;
void KillAtPoint(ShmFaultPoint point) {
  if (point == g_kill_point && --g_kill_hits == 0) raise(SIGKILL);
}

struct DeathRow {
  const char* what;
  ShmFaultPoint point;
  bool writer_dies;       // else the reader dies
  bool peer_writes_next;  // the frames after the death come from a writer of the documented layout
};

std::ostream& operator<<(std::ostream& out, const DeathRow& row) { return out << row.what; }

/// What the live reader got: stamps in order, and frames that were not whole.
struct Delivered {
  std::atomic<int> stop{0};
  std::atomic<int> attached{0};
  std::atomic<int> written{0};
  std::atomic<int> count{0};
  std::atomic<int> damaged{0};
  std::uint64_t stamps[512];
};

/// A project reader that records every frame until told to stop.
int RecordFrames(const std::string& name, int capacity, Delivered* got) {
  SharedMemIPC reader(name, capacity, false);
  if (!reader.is_ready()) return 1;
  got->attached.store(1);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
  while (got->stop.load() == 0) {
    std::uint64_t stamp = 0;
    const int n = reader.timed_get(buffer.data(), capacity, &stamp, 200);
    if (n < 0) continue;
    const int i = static_cast<int>(stamp) - 1000;
    const auto expected = PeerFrame(i, capacity);
    if (i < 0 || n != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
      got->damaged += 1;
    }
    const int at = got->count.load();
    if (at < 512) got->stamps[at] = stamp;
    got->count.store(at + 1);
  }
  return 0;
}

class FrameChannelDeathTest : public ShmTest, public ::testing::WithParamInterface<DeathRow> {};

// A writer or a reader SIGKILLed at a point of its third frame, then restarted:
// the frames that follow (from the project's writer, or from one that
// follows only the documented layout) all reach the live reader, whole, in
// order, once each, each within the writer's timeout. Of the frame under way
// only the frame itself may be lost; nothing the dead process took with it
// (a semaphore post, the mutex, a mark in the header) stalls the channel.
TEST_P(FrameChannelDeathTest, NextFramesFlowAfterADeathAtThisPoint) {
  const DeathRow row = GetParam();
  constexpr int kCap = 700;
  constexpr int kBefore = 3;  // the victim dies the third time it reaches the point
  constexpr int kAfter = 10;
  constexpr int kWaitMs = 10000;  // generous: a stalled channel fails, a slow machine does not
  const std::string name = UniqueName("death");
  auto* got = SharedAnon<Delivered>();
  // `paced`: each set after the first waits until the live reader has taken
  // the frame before, so that its "empty" post is pending and the set takes
  // it. Unpaced, a reader that empties the slot between the set's first look
  // and its lock lets the set write without taking a post, and a victim
  // writer could write all its frames without reaching the point.
  auto write_frames = [&](int first, int count, bool stay, bool paced) {
    SharedMemIPC writer(name, kCap, false);
    if (!writer.is_ready()) return 1;
    for (int i = first; i < first + count; ++i) {
      if (paced && i > first && !WaitFor([&]() { return got->count.load() >= got->written.load(); }, kWaitMs)) {
        return 3;
      }
      const auto frame = PeerFrame(i, kCap);
      if (writer.set(frame.data(), static_cast<int>(frame.size()), 1000u + i, kWaitMs) != 0) return 2;
      got->written += 1;
    }
    while (stay && got->stop.load() == 0) SleepMs(1);
    return 0;
  };
  std::vector<pid_t> live;
  // The side that survives (writer rows: the reader; reader rows: a writer
  // that writes the victim's frames and then idles, attached).
  if (row.writer_dies) {
    live.push_back(Fork([&]() { return RecordFrames(name, kCap, got); }));
    ASSERT_TRUE(WaitFor([&]() { return got->attached.load() == 1; }));
  }
  const pid_t victim = Fork([&]() {
    common::utils::SetShmFaultHook(&KillAtPoint);
    g_kill_point = row.point;
    g_kill_hits = kBefore;
    if (row.writer_dies) return write_frames(50, kBefore + 2, false, true) + 10;
    SharedMemIPC reader(name, kCap, false);
    if (!reader.is_ready()) return 11;
    got->attached.store(2);
    std::vector<std::uint8_t> buffer(kCap);
    // A read that timed out before the writer came would pass the reader's
    // points without a frame.
    if (!WaitFor([&]() { return got->written.load() >= 1; }, kWaitMs)) return 13;
    for (int i = 0; i < kBefore + 2; ++i) reader.timed_get(buffer.data(), kCap, nullptr, kWaitMs);
    return 12;
  });
  ASSERT_GT(victim, 0);
  if (!row.writer_dies) {
    ASSERT_TRUE(WaitFor([&]() { return got->attached.load() == 2; }));
    live.push_back(Fork([&]() { return write_frames(50, kBefore, true, false); }));
  }
  int status = 0;
  ASSERT_EQ(waitpid(victim, &status, 0), victim);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the victim did not reach the point";
  const int before = got->count.load();
  // Writer rows: the sets the victim completed. A set into a slot that was
  // free already passes no point (no wait), so this may exceed kBefore - 1.
  const int victim_written = got->written.load();
  if (!row.writer_dies) {
    got->attached.store(0);
    live.push_back(Fork([&]() { return RecordFrames(name, kCap, got); }));  // the restarted reader
    ASSERT_TRUE(WaitFor([&]() { return got->attached.load() == 1; }));
  }
  Peer peer;
  pid_t next = -1;
  if (row.peer_writes_next) {
    peer = Peer::Start({"write", name, std::to_string(kCap), std::to_string(kAfter)});
    ASSERT_EQ(peer.Line(), "ready");
  } else {
    next = Fork([&]() { return write_frames(0, kAfter, true, false); });
  }
  // Hang guard only: each frame has kWaitMs.
  const bool all = WaitFor(
      [&]() {
        const int n = got->count.load();
        return n > 0 && got->stamps[std::min(n, 512) - 1] == 1000u + kAfter - 1;
      },
      (kAfter + 2) * kWaitMs);
  got->stop.store(1);
  if (row.peer_writes_next) {
    EXPECT_EQ(peer.Finish(), 0);
  } else {
    EXPECT_EQ(Reap(next, 60), 0) << "the next writer's set failed";
  }
  for (pid_t pid : live) EXPECT_EQ(Reap(pid, 60), 0);
  EXPECT_TRUE(all) << "the frames after the death did not all arrive";
  EXPECT_EQ(got->damaged.load(), 0);
  // What came: the victim's frames (writer rows: those of its completed sets
  // and at most the one under way; reader rows: at most the one that the
  // dead reader never handed out),
  // each once, in order, then every frame written after the death, in order.
  const int n = std::min(got->count.load(), 512);
  std::vector<std::uint64_t> stamps(got->stamps, got->stamps + n);
  std::vector<std::uint64_t> after;
  std::vector<std::uint64_t> victims;
  for (std::uint64_t stamp : stamps) (stamp >= 1050 ? victims : after).push_back(stamp);
  std::vector<std::uint64_t> expected_after;
  for (int i = 0; i < kAfter; ++i) expected_after.push_back(1000u + i);
  EXPECT_EQ(after, expected_after);
  EXPECT_TRUE(std::is_sorted(victims.begin(), victims.end()) &&
              std::adjacent_find(victims.begin(), victims.end()) == victims.end());
  EXPECT_TRUE(std::all_of(stamps.begin(), stamps.begin() + std::min(n, static_cast<int>(victims.size())),
                          [](std::uint64_t s) { return s >= 1050; }))
      << "a frame of the dead process came after the new ones";
  if (row.writer_dies) {
    EXPECT_LE(victims.size(), static_cast<std::size_t>(victim_written) + 1);
  } else {
    EXPECT_EQ(before, 0);
    EXPECT_TRUE(victims.empty() || victims == std::vector<std::uint64_t>{1050u + kBefore - 1});
  }
  FreeAnon(got);
}

const DeathRow kDeathRows[] = {
    {"writer killed after taking the empty post", ShmFaultPoint::kWriterWoken, true, false},
    {"writer killed holding the mutex before writing", ShmFaultPoint::kWriterLocked, true, false},
    {"writer killed holding the mutex after writing, then a layout writer", ShmFaultPoint::kWriterWrote, true, true},
    {"reader killed after taking the data post", ShmFaultPoint::kReaderWoken, false, false},
    {"reader killed holding the mutex before copying", ShmFaultPoint::kReaderLocked, false, false},
    {"reader killed holding the mutex after taking, then a layout writer", ShmFaultPoint::kReaderTook, false, true},
};

std::string DeathRowName(const ::testing::TestParamInfo<DeathRow>& info) {
  static const char* const names[] = {"WriterWoken", "WriterLocked", "WriterWrote",
                                      "ReaderWoken", "ReaderLocked", "ReaderTook"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, FrameChannelDeathTest, ::testing::ValuesIn(kDeathRows), DeathRowName);

// A reader of the documented layout never empties the slot: its "empty" post
// is the only sign that the slot is free. A project writer killed after taking
// that post (or holding the mutex, the post in hand) stalls nothing: the next
// project writer's frames all reach the reader, once each, in order.
TEST_F(ChannelProtocolTest, AWriterKilledWithAnEmptyPostInHandStallsNoLayoutReader) {
  constexpr int kCap = 64;
  constexpr int kAfter = 10;
  constexpr int kWaitMs = 10000;  // generous: a stalled channel fails, a slow machine does not
  struct Row {
    const char* what;
    ShmFaultPoint point;
  };
  for (const Row& row : {Row{"killed after taking the post", ShmFaultPoint::kWriterWoken},
                         Row{"killed holding the mutex, the post taken", ShmFaultPoint::kWriterLocked}}) {
    SCOPED_TRACE(row.what);
    const std::string name = UniqueName("death_layout");
    SharedMemIPC keeper(name, kCap, false);
    ASSERT_TRUE(keeper.is_ready());
    Peer peer = Peer::Start({"collect", name, std::to_string(kCap)});
    ASSERT_EQ(peer.Line(), "ready");
    const auto write_frames = [&](int first, int count) {
      SharedMemIPC writer(name, kCap, false);
      if (!writer.is_ready()) return 1;
      for (int i = first; i < first + count; ++i) {
        const auto frame = PeerFrame(i, kCap);
        if (writer.set(frame.data(), static_cast<int>(frame.size()), 1000u + i, kWaitMs) != 0) return 2;
      }
      return 0;
    };
    // Every set after the first takes a post: the third one dies.
    const pid_t victim = Fork([&]() {
      common::utils::SetShmFaultHook(&KillAtPoint);
      g_kill_point = row.point;
      g_kill_hits = 3;
      return write_frames(50, 5) + 10;
    });
    ASSERT_GT(victim, 0);
    int status = 0;
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the victim did not reach the point";
    const pid_t next = Fork([&]() { return write_frames(0, kAfter); });
    EXPECT_EQ(Reap(next, 4 * kWaitMs / 1000), 0) << "the next writer's set failed";
    // Hang guard only: the reader takes the last frame and says so.
    EXPECT_TRUE(WaitFor([&]() { return keeper.slot_free(); }, kWaitMs));
    peer.Go();
    std::vector<std::uint64_t> after;
    std::vector<std::uint64_t> victims;
    int damaged = 0;
    for (const std::string& line : peer.Lines()) {
      unsigned long long stamp = 0;
      int n = 0;
      char hex[40] = {0};
      if (std::sscanf(line.c_str(), "%llu %d %32s", &stamp, &n, hex) != 3 || stamp < 1000) {
        ++damaged;
        continue;
      }
      const auto expected = PeerFrame(static_cast<int>(stamp - 1000), kCap);
      std::string expected_hex;
      for (std::size_t j = 0; j < 16; ++j) {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02x", j < expected.size() ? expected[j] : 0);
        expected_hex += byte;
      }
      if (n != static_cast<int>(expected.size()) || expected_hex != hex) ++damaged;
      (stamp >= 1050 ? victims : after).push_back(stamp);
    }
    EXPECT_EQ(peer.Finish(), 0);
    std::vector<std::uint64_t> expected_after;
    for (int i = 0; i < kAfter; ++i) expected_after.push_back(1000u + i);
    EXPECT_EQ(after, expected_after);
    EXPECT_EQ(damaged, 0);
    EXPECT_TRUE(std::is_sorted(victims.begin(), victims.end()) &&
                std::adjacent_find(victims.begin(), victims.end()) == victims.end());
  }
}

// Writers and readers of four channels (one writer, two readers each) are
// SIGKILLed at random every 0.2-1.2 s and started again, for 60 s (or
// ORVANTA_SOAK_SECONDS): after every restart the channel delivers a new frame
// within a second; no frame is delivered twice or damaged. A long run, so not
// part of the normal suite (ctest lists it as disabled); run it by hand:
//   build/bin/devhub_shm_test --gtest_also_run_disabled_tests
//       --gtest_filter='*RandomKills*'
TEST_F(ChannelProtocolTest, DISABLED_RandomKillsNeverStallAChannel) {
  constexpr int kChannels = 4;
  constexpr int kPerChannel = 3;  // slot 0 the writer, 1 and 2 readers
  constexpr int kCap = 700;
  constexpr std::uint64_t kStamps = 1 << 20;
  struct Soak {
    std::atomic<int> stop{0};
    std::atomic<std::uint64_t> next_stamp[kChannels];
    std::atomic<int> delivered[kChannels];
    std::atomic<int> damaged{0};
    std::atomic<int> repeated{0};
    std::atomic<std::uint8_t> seen[kChannels][kStamps];
  };
  const char* env = std::getenv("ORVANTA_SOAK_SECONDS");
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 60;
  auto* soak = SharedAnon<Soak>();
  ASSERT_NE(soak, nullptr);
  std::vector<std::string> names;
  for (int c = 0; c < kChannels; ++c) names.push_back(UniqueName("soak"));
  auto start = [&](int c, int slot) {
    return Fork([&, c, slot]() {
      if (slot == 0) {
        SharedMemIPC writer(names[c], kCap, false);
        if (!writer.is_ready()) return 1;
        while (soak->stop.load() == 0) {
          const std::uint64_t stamp = soak->next_stamp[c].fetch_add(1);
          const auto frame = PeerFrame(static_cast<int>(stamp % 100000), kCap);
          while (soak->stop.load() == 0 &&
                 writer.set(frame.data(), static_cast<int>(frame.size()), stamp, 1000) != 0) {
          }
          SleepMs(1);  // about a thousand frames a second: a lidar's rate, not a busy loop
        }
        return 0;
      }
      SharedMemIPC reader(names[c], kCap, false);
      if (!reader.is_ready()) return 1;
      std::vector<std::uint8_t> buffer(kCap);
      while (soak->stop.load() == 0) {
        std::uint64_t stamp = 0;
        const int n = reader.timed_get(buffer.data(), kCap, &stamp, 1000);
        if (n < 0) continue;
        const auto expected = PeerFrame(static_cast<int>(stamp % 100000), kCap);
        if (n != static_cast<int>(expected.size()) || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
          soak->damaged += 1;
        }
        if (stamp < kStamps && soak->seen[c][stamp].fetch_add(1) != 0) soak->repeated += 1;
        soak->delivered[c] += 1;
      }
      return 0;
    });
  };
  std::vector<std::vector<pid_t>> pids(kChannels, std::vector<pid_t>(kPerChannel));
  for (int c = 0; c < kChannels; ++c) {
    for (int slot = 0; slot < kPerChannel; ++slot) {
      pids[c][slot] = start(c, slot);
      ASSERT_GT(pids[c][slot], 0);
    }
  }
  std::mt19937 random(12345);
  auto now_ms = []() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  };
  const long long end = now_ms() + seconds * 1000LL;
  int kills = 0;
  int slow = 0;
  long long worst = 0;
  while (now_ms() < end) {
    SleepMs(200 + static_cast<int>(random() % 1000));
    const int c = static_cast<int>(random() % kChannels);
    const int slot = static_cast<int>(random() % kPerChannel);
    Kill(pids[c][slot], SIGKILL);
    waitpid(pids[c][slot], nullptr, 0);
    ++kills;
    const int before = soak->delivered[c].load();
    const long long restarted = now_ms();
    pids[c][slot] = start(c, slot);
    ASSERT_GT(pids[c][slot], 0);
    // Hang guard 10 s; a restart that takes more than a second counts as slow.
    WaitFor([&]() { return soak->delivered[c].load() > before; }, 10000);
    const long long took = now_ms() - restarted;
    worst = std::max(worst, took);
    if (took > 1000) {
      ++slow;
      std::printf("channel %d: %lld ms until a frame after restarting slot %d\n", c, took, slot);
    }
  }
  soak->stop.store(1);
  int failed = 0;
  for (auto& channel : pids) {
    for (pid_t pid : channel) failed += Reap(pid, 30) == 0 ? 0 : 1;
  }
  int delivered = 0;
  for (int c = 0; c < kChannels; ++c) delivered += soak->delivered[c].load();
  std::printf("%d kills in %d s, %d frames delivered, slowest restart %lld ms\n", kills, seconds, delivered, worst);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(soak->damaged.load(), 0);
  EXPECT_EQ(soak->repeated.load(), 0);
  FreeAnon(soak);
}

// ---- the camera block -------------------------------------------------------

// A camera block whose creator died in the middle of setting up its lock (or
// left the lock unusable) is taken over by the next attacher, once; sender
// and receiver processes then exchange image sets.
TEST_F(ChannelProtocolTest, CameraBlockWhoseCreatorDiedMidSetUpIsRecovered) {
  struct Case {
    const char* what;
    std::uint8_t init;  // the lock's set-up flag as left
  };
  const Case cases[] = {{"set-up flag left at 2", 2}, {"flag 1 over a mutex of garbage", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string camera = UniqueName("cam");
    const std::string object = "virtual_camera_" + camera;
    {
      const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_NE(fd, -1);
      ASSERT_EQ(ftruncate(fd, 680), 0);
      auto* raw = static_cast<std::uint8_t*>(mmap(nullptr, 680, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      close(fd);
      ASSERT_NE(static_cast<void*>(raw), MAP_FAILED);
      raw[0] = c.init;
      std::memset(raw + 8, 0xA5, 40);  // the mutex, as a dying creator left it
      munmap(raw, 680);
    }
    sensor::ImageTable table;
    table.Append("front", sensor::ImageConfig(4, 6, 3));
    auto* stage = SharedAnon<std::atomic<int>>();
    const pid_t receiver = Fork([&]() {
      LogCapture capture;
      sensor::VirtualCameraReceiverIPC rx(camera, "viewer", true);
      stage->store(1);
      std::vector<cv::Mat> images;
      std::uint64_t stamp = 0;
      for (int tries = 0; tries < 100; ++tries) {
        if (rx.GetImagesTimed(&images, &stamp, 200) == 0) break;
      }
      stage->store(2);
      if (images.size() != 1 || stamp != 99 || images[0].at<cv::Vec3b>(3, 5)[2] != 7) return 2;
      const int take_overs = CountLines(capture, object, "died") + CountLines(capture, object, "unusable");
      return take_overs == 1 || (c.init == 1 && take_overs == 0) ? 0 : 3;
    });
    ASSERT_GT(receiver, 0);
    const pid_t sender = Fork([&]() {
      LogCapture capture;
      if (!WaitFor([&]() { return stage->load() != 0; }, 60000)) return 91;
      sensor::VirtualCameraSenderIPC tx(camera, table);
      if (!tx.is_ready()) return 1;
      cv::Mat image(4, 6, CV_8UC3, cv::Scalar(7, 7, 7));
      while (stage->load() != 2) {
        tx.SetImages({image}, 99000);
        SleepMs(5);
      }
      return 0;
    });
    ASSERT_GT(sender, 0);
    const int rx = Reap(receiver, 60);
    stage->store(2);
    EXPECT_EQ(rx, 0);
    EXPECT_EQ(Reap(sender, 60), 0);
    FreeAnon(stage);
    EXPECT_FALSE(ShmExists(object));
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
