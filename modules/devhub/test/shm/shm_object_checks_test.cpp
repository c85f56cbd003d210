// The checks every channel object and semaphore passes, tried with real
// files and processes: the group setting with odd values, objects under a
// second name, semaphore files cut short under their users, processes whose
// /proc is another pid namespace's, peers of other users that the liveness
// scan cannot see, and a channel prefix that makes names too long.
#include "common/utils/shm_object_checks.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_mem_ipc.h"
#include "common/shm/virtual_camera_receiver.h"
#include "common/shm/virtual_camera_sender.h"
#include "common/utils/shm_sync.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace testing {
namespace {

using sensor::SharedMemIPC;
using sensor::ImageConfig;
using sensor::ImageTable;
using sensor::VirtualCameraSenderIPC;

using ShmObjectChecksTest = ShmTest;

void PrintLines(const LogCapture& capture) {
  for (const auto& text : capture.Texts()) std::fprintf(stderr, "  log: %s\n", text.c_str());
}

/// Becomes `uid` with the single group `gid` (in a forked child of root).
bool BecomeUser(uid_t uid, gid_t gid) {
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// Skips the test (gtest counts it as skipped, not passed) without root.
#define SKIP_UNLESS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root (other users' processes and files)"

void RemoveEntries(const std::string& fragment) {
  for (const auto& entry : ShmEntries(fragment)) unlink(("/dev/shm/" + entry).c_str());
}

// ---- the group setting ------------------------------------------------------

// A group setting that names no group (also with a trailing space), "-1", or a
// group the user is not in is named once in an ERROR, and the process's
// channels stay owner-only and usable by the process itself (whatever the
// umask); a group the user is in makes them the group's.
TEST_F(ShmObjectChecksTest, GroupSettingThatNamesNoUsableGroupIsNamedOnceAndChannelsStayUsable) {
  struct Case {
    const char* value;
    const char* why;  // in the ERROR; nullptr: no ERROR
    mode_t mode;      // of the new object and semaphores
  };
  const Case cases[] = {
      {"orvanta-no-such-group", "names no group", 0600},
      {"nogroup ", "names no group", 0600},  // the group exists without the space
      {"-1", "names no group", 0600},
      {"4294967295", "is not a group number", 0600},
      {"0", "which this user is not in", 0600},
      {"65534", nullptr, 0660},  // the user's own group
  };
  SKIP_UNLESS_ROOT();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("ORVANTA_SHM_GROUP=\"") + c.value + "\"");
    const std::string name = UniqueName("grp");
    const pid_t child = Fork([&]() {
      if (!BecomeUser(65534, 65534)) return 1;
      setenv(common::utils::kSharedGroupVariable, c.value, 1);
      umask(0);
      LogCapture capture;
      int rc = 0;
      {
        SharedMemIPC writer(name, 64, false);
        SharedMemIPC reader(name, 64, false);
        const std::uint8_t frame[3] = {1, 2, 3};
        std::uint8_t buffer[64];
        if (!writer.is_ready() || !reader.is_ready()) rc = 2;
        if (rc == 0 && (writer.set(frame, 3, 7, 1000) != 0 || reader.timed_get(buffer, 64, nullptr, 1000) != 3)) rc = 3;
        if (rc == 0 && (ShmMode(name) != c.mode || ShmMode("sem." + name + "_sem") != c.mode ||
                        ShmMode("sem." + name + "_sem_empty") != c.mode)) {
          rc = 4;
        }
      }
      const int said = capture.LinesWithAll({"ORVANTA_SHM_GROUP \"" + std::string(c.value) + "\""});
      if (rc == 0 && said != (c.why != nullptr ? 1 : 0)) rc = 5;
      if (rc == 0 && c.why != nullptr && !capture.Contains(c.why)) rc = 6;
      if (rc != 0) PrintLines(capture);
      return rc;
    });
    EXPECT_EQ(Reap(child), 0);
    RemoveEntries(name);
  }
}

// ---- second names -----------------------------------------------------------

// An object or semaphore that has a second name (a hard link from another
// channel's name) is refused, and the ERROR of a refused semaphore names the
// error of the call that failed.
TEST_F(ShmObjectChecksTest, SecondNamesAndLinksAreRefusedWithTheirOwnError) {
  struct Case {
    const char* what;
    const char* entry;  // the planted entry of channel B ("" the object)
    bool hard;          // a hard link to channel A's entry; else a symbolic link
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"object hard-linked", "", true, {"refusing channel", "2 names"}},
      {"data semaphore hard-linked", "_sem", true, {"refusing semaphore", "2 names"}},
      {"empty semaphore as a symbolic link", "_sem_empty", false,
       {"refusing semaphore", "Too many levels of symbolic links", "a symbolic link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string a = UniqueName("lnka");
    const std::string b = UniqueName("lnkb");
    auto path = [&](const std::string& channel) {
      return "/dev/shm/" + std::string(*c.entry == '\0' ? "" : "sem.") + channel + c.entry;
    };
    SharedMemIPC first(a, 64, false);
    ASSERT_TRUE(first.is_ready());
    if (c.hard) {
      ASSERT_EQ(link(path(a).c_str(), path(b).c_str()), 0);
    } else {
      ASSERT_EQ(symlink(path(a).c_str(), path(b).c_str()), 0);
    }
    const pid_t child = Fork([&]() {
      LogCapture capture;
      SharedMemIPC second(b, 64, false);
      const int said = capture.LinesWithAll(c.said);
      if (said != 1 || capture.Contains("Inappropriate ioctl")) PrintLines(capture);
      if (second.is_ready()) return 1;
      return said == 1 && !capture.Contains("Inappropriate ioctl") ? 0 : 2;
    });
    EXPECT_EQ(Reap(child), 0);
    RemoveEntries(b);
  }
}

// ---- files cut short --------------------------------------------------------

/// Cuts /dev/shm/`entry` to 0 bytes from another process of this user.
bool CutFromOutside(const std::string& entry) {
  const pid_t cutter = Fork([&]() {
    const int fd = open(("/dev/shm/" + entry).c_str(), O_RDWR | O_NOFOLLOW);
    return fd != -1 && ftruncate(fd, 0) == 0 ? 0 : 1;
  });
  return Reap(cutter) == 0;
}

// A semaphore file cut short by another process of the same user (or group)
// while the channel is in use faults neither its writer nor its reader: the
// channel fails its calls from then on, with one ERROR naming the file.
TEST_F(ShmObjectChecksTest, ChannelSemaphoreCutShortFaultsNoUser) {
  struct Case {
    const char* suffix;
    bool overwrite;
  };
  const Case cases[] = {{"_sem", false}, {"_sem_empty", false}, {"_sem", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.overwrite ? " overwrite" : " handshake"));
    const std::string name = UniqueName("cutsem");
    const std::string entry = "sem." + name + c.suffix;
    const pid_t child = Fork([&]() {
      LogCapture capture;
      SharedMemIPC writer(name, 64, c.overwrite);
      SharedMemIPC reader(name, 64, c.overwrite);
      if (!writer.is_ready() || !reader.is_ready()) return 1;
      const std::uint8_t frame[3] = {1, 2, 3};
      std::uint8_t buffer[64];
      if (writer.set(frame, 3, 1, 1000) != 0 || reader.timed_get(buffer, 64, nullptr, 1000) != 3) return 2;
      if (!CutFromOutside(entry)) return 3;
      // Every use from now on: the semaphores are touched by both sides.
      for (int i = 0; i < 3; ++i) {
        writer.set(frame, 3, 2 + i, 100);
        reader.timed_get(buffer, 64, nullptr, 100);
      }
      if (writer.set(frame, 3, 9, 100) == 0) return 4;
      if (reader.timed_get(buffer, 64, nullptr, 100) != -1) return 5;
      const int said = capture.LinesWithAll({"semaphore " + name + c.suffix, "/dev/shm/" + entry, "cut short"});
      if (said != 1) PrintLines(capture);
      return said == 1 ? 0 : 6;
    });
    EXPECT_EQ(Reap(child), 0) << "-1: the process died (SIGBUS)";
    RemoveEntries(name);
  }
}

// The camera block's receiver semaphore cut short under sender and receiver
// faults neither of them: both fail their calls from then on, with one ERROR
// naming the file (one process maps the semaphore once for both sides).
TEST_F(ShmObjectChecksTest, CameraSemaphoreCutShortFaultsNeitherSide) {
  const std::string camera = UniqueName("cutcam");
  const pid_t child = Fork([&]() {
    LogCapture capture;
    sensor::ImageTable table;
    table.Append("front", sensor::ImageConfig(2, 2, 3));
    sensor::VirtualCameraSenderIPC sender(camera, table);
    sensor::VirtualCameraReceiverIPC receiver(camera, "rx", true);
    if (!sender.is_ready() || !receiver.is_open()) return 1;
    // One set through first, so that both sides hold the semaphore.
    const cv::Mat image(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    if (sender.SetImages({image}, 1000000) != AD_STATUS_SUCCESS ||
        receiver.GetImagesTimed(&images, &stamp, 5000) != AD_STATUS_SUCCESS) {
      return 6;
    }
    std::string entry;
    for (const auto& e : ShmEntries(camera)) {
      if (e.rfind("sem.", 0) == 0) entry = e;
    }
    if (entry.empty() || !CutFromOutside(entry)) return 2;
    for (int i = 0; i < 3; ++i) {
      if (sender.SetImages({image}, 1000000 * (i + 2)) == AD_STATUS_SUCCESS) return 3;
      if (receiver.GetImagesTimed(&images, &stamp, 100) == AD_STATUS_SUCCESS) return 4;
    }
    const int said = capture.LinesWithAll({"semaphore " + entry.substr(4), "/dev/shm/" + entry, "cut short"});
    if (said != 1) PrintLines(capture);
    return said == 1 ? 0 : 5;
  });
  EXPECT_EQ(Reap(child), 0) << "-1: the process died (SIGBUS)";
  RemoveEntries(camera);
}

std::atomic<int> g_own_bus_handler_calls{0};
void OwnBusHandler(int) { g_own_bus_handler_calls += 1; }

// The guard leaves the program's own SIGBUS disposition in force for every
// SIGBUS that is not a fault on a guarded mapping: one ignored before the
// guard stays ignored; a handler installed after the guard is noticed (one
// WARN), gets the signals sent to the program, and does not take cut
// channels' faults away from the guard.
TEST_F(ShmObjectChecksTest, TheGuardKeepsTheProgramsOwnSigbusDisposition) {
  for (const bool ignored_before : {true, false}) {
    SCOPED_TRACE(ignored_before ? "ignored before the guard" : "handler installed after the guard");
    const std::string name = UniqueName("disposition");
    const pid_t child = Fork([&]() {
      LogCapture capture;
      if (ignored_before) signal(SIGBUS, SIG_IGN);
      SharedMemIPC writer(name, 64, false);
      if (!writer.is_ready()) return 1;
      if (!ignored_before) signal(SIGBUS, OwnBusHandler);
      SharedMemIPC reader(name, 64, false);  // a guarded mapping made after it
      if (!reader.is_ready()) return 2;
      raise(SIGBUS);  // survived when ignored or handled
      if (!ignored_before) {
        if (g_own_bus_handler_calls.load() != 1) return 3;
        if (!capture.Contains("SIGBUS handler was installed over the shared-memory guard")) return 4;
        if (!CutFromOutside(name)) return 5;
        const std::uint8_t frame[3] = {1, 2, 3};
        if (writer.set(frame, 3, 1, 100) == 0) return 6;  // reported, not faulted
      }
      return 0;
    });
    EXPECT_EQ(Reap(child), 0) << "-1: the process died (SIGBUS)";
    RemoveEntries(name);
  }
}

// ---- liveness ---------------------------------------------------------------

// Where /proc belongs to another pid namespace (getpid() is not the pid /proc
// shows), a process does not count itself as a peer: its channel is removed
// when it leaves.
TEST_F(ShmObjectChecksTest, ProcessInAnotherPidNamespaceRemovesItsChannels) {
  SKIP_UNLESS_ROOT();
  const std::string name = UniqueName("pidns");
  const pid_t child = Fork([&]() {
    if (unshare(CLONE_NEWPID) != 0) return 10;  // not permitted here
    const pid_t inner = Fork([&]() {
      if (getpid() != 1) return 1;
      {
        SharedMemIPC channel(name, 64, false);
        if (!channel.is_ready()) return 2;
      }
      return ShmEntries(name).empty() ? 0 : 3;
    });
    return Reap(inner);
  });
  const int rc = Reap(child);
  if (rc == 10) GTEST_SKIP() << "no new pid namespace here";
  EXPECT_EQ(rc, 0);
  RemoveEntries(name);
}

// A stale group channel (its header still counting a user) that a process
// of another user of the group, whose mappings this user cannot read, may
// use is not taken over, frame channel and camera block alike: one ERROR
// names it and how to remove it. Without such a process the stale channel is
// taken over as before.
TEST_F(ShmObjectChecksTest, GroupChannelWithUnseenUsersIsNotTakenOver) {
  // Ids of this process's own, so that a copy of this test running at the
  // same time is no user of its group (it would count as an unseen peer).
  const uid_t kOwner = 40000 + 3 * static_cast<uid_t>(::getpid() % 8000);
  const uid_t kAttacher = kOwner + 1;
  const gid_t kGroup = kOwner + 2;
  SKIP_UNLESS_ROOT();
  for (const bool camera : {false, true}) {
    for (const bool holder_runs : {true, false}) {
      SCOPED_TRACE(std::string(camera ? "camera block, " : "frame channel, ") +
                   (holder_runs ? "another user's process maps it" : "no one maps it"));
      const std::string stem = UniqueName("hidden");
      const std::string name = camera ? "virtual_camera_" + stem : stem;
      ImageTable images;
      images.Append("img0", ImageConfig(2, 2, 3));
      // The channel as a user of the group left it: one user counted.
      if (camera) {
        const pid_t owner = Fork([&]() {
          if (!BecomeUser(kOwner, kGroup)) return 1;
          setenv(common::utils::kSharedGroupVariable, std::to_string(kGroup).c_str(), 1);
          VirtualCameraSenderIPC sender(stem, images);
          if (!sender.is_ready()) return 2;
          _exit(0);  // without detaching
        });
        ASSERT_EQ(Reap(owner), 0);
      } else {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(ftruncate(fd, 64 + 72), 0);
        auto* header = static_cast<sensor::FrameChannelHeader*>(
            mmap(nullptr, 64 + 72, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(static_cast<void*>(header), MAP_FAILED);
        common::utils::InitRobustMutex(&header->mutex);
        header->init = 1;
        header->users = 1;
        header->capacity = 64;
        header->length = -1;
        munmap(header, 64 + 72);
        ASSERT_EQ(fchown(fd, kOwner, kGroup), 0);
        ASSERT_EQ(fchmod(fd, 0660), 0);
        close(fd);
      }
      int ready[2];
      int release[2];
      ASSERT_EQ(pipe(ready), 0);
      ASSERT_EQ(pipe(release), 0);
      pid_t holder = -1;
      if (holder_runs) {
        // A peer that maps the object and takes no lock of the project's.
        holder = Fork([&]() {
          if (!BecomeUser(kOwner, kGroup)) return 1;
          const int fd = shm_open(name.c_str(), O_RDWR, 0);
          if (fd == -1) return 2;
          void* p = mmap(nullptr, 64 + 72, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          close(fd);
          if (p == MAP_FAILED) return 3;
          close(release[1]);  // so that the test's close ends the read below
          char c = 'r';
          if (write(ready[1], &c, 1) != 1) return 4;
          return read(release[0], &c, 1) >= 0 ? 0 : 5;
        });
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
      }
      const pid_t attacher = Fork([&]() {
        if (!BecomeUser(kAttacher, kGroup)) return 1;
        setenv(common::utils::kSharedGroupVariable, std::to_string(kGroup).c_str(), 1);
        LogCapture capture;
        bool attached = false;
        if (camera) {
          VirtualCameraSenderIPC sender(stem, images);
          attached = sender.is_ready();
        } else {
          SharedMemIPC channel(name, 64, false);
          attached = channel.is_ready();
        }
        int rc = 0;
        if (holder_runs) {
          if (attached) rc = 2;
          if (capture.LinesWithAll({"not taking over", name, "rm -f /dev/shm/" + name}) != 1) rc = 3;
          if (capture.Contains("reclaiming")) rc = 4;
        } else {
          if (!attached) rc = 5;
          if (!capture.LinesWithAll({"reclaiming", name})) rc = 6;
        }
        if (rc != 0) PrintLines(capture);
        return rc;
      });
      EXPECT_EQ(Reap(attacher), 0);
      close(release[1]);
      if (holder_runs) {
        EXPECT_EQ(Reap(holder), 0);
      }
      close(release[0]);
      close(ready[0]);
      close(ready[1]);
      RemoveEntries(name);
    }
  }
}

// ---- names ------------------------------------------------------------------

// A channel prefix that makes a channel's name too long says so, naming the
// setting; a name too long by itself or a prefix outside the alphabet are
// told apart.
TEST_F(ShmObjectChecksTest, PrefixThatMakesANameTooLongSaysSo) {
  struct Case {
    const char* what;
    std::string prefix;
    std::string name;
    std::vector<std::string> said;  // empty: accepted
  };
  const std::string long_name(200, 'n');
  const Case cases[] = {
      {"prefix and name fit", std::string(64, 'p'), std::string(166, 'n'), {}},
      {"prefix makes it too long", std::string(64, 'p'), std::string(167, 'n'),
       {"ORVANTA_CHANNEL_PREFIX", "231 characters", "shorten the prefix"}},
      {"name too long by itself", "", std::string(231, 'n'), {"invalid channel name", "1 to 230"}},
      {"prefix outside the alphabet", "a/b", "lidar", {"ORVANTA_CHANNEL_PREFIX \"a/b\" is not a channel name prefix"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t child = Fork([&]() {
      setenv(common::utils::kChannelPrefixVariable, c.prefix.c_str(), 1);
      std::string full;
      std::string why;
      const bool ok = common::utils::ChannelIpcName(c.name, std::strlen("_sem_empty"), &full, &why);
      if (ok != c.said.empty()) return 1;
      if (ok && full != c.prefix + c.name) return 2;
      LogCapture capture;
      {
        SharedMemIPC channel(c.name, 64, false);
        if (channel.is_ready() != c.said.empty()) return 3;
      }
      if (!c.said.empty() && capture.LinesWithAll(c.said) != 1) {
        PrintLines(capture);
        return 4;
      }
      return 0;
    });
    EXPECT_EQ(Reap(child), 0);
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
