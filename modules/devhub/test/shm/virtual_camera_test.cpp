// The virtual camera channel: sender, receiver and their handshake.
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_mem_ipc.h"
#include "common/shm/virtual_camera_receiver.h"
#include "common/shm/virtual_camera_sender.h"
#include "common/utils/shm_fault.h"
#include "devhub/testing/can_drivers.h"  // FixedRateLimitClock
#include "devhub/testing/shm.h"
#include "devhub/testing/wait.h"
#include "groundwork/clock.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace testing {
namespace {

// Called right after this process created a shared-memory object (O_EXCL),
// before the caller goes on: the window in which another process can open
// the new object and set it up first. Tests set it in forked children only.
void (*g_after_exclusive_create)(const char* name) = nullptr;

}  // namespace
}  // namespace testing
}  // namespace orvanta

// Every shm_open of this test program passes through here (the library's
// calls included); without a hook it only forwards.
extern "C" __attribute__((visibility("default"))) int shm_open(const char* name, int flags, mode_t mode) {
  using Open = int (*)(const char*, int, mode_t);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "shm_open"));
  const int fd = real(name, flags, mode);
  if (fd != -1 && (flags & O_EXCL) != 0 && orvanta::testing::g_after_exclusive_create != nullptr) {
    orvanta::testing::g_after_exclusive_create(name);
  }
  return fd;
}

namespace orvanta {
namespace testing {
namespace {

using sensor::ImageConfig;
using sensor::ImageTable;
using sensor::VirtualCameraReceiverIPC;
using sensor::VirtualCameraSenderIPC;

constexpr adStatus_t kNotReady = static_cast<adStatus_t>(-46);

class VirtualCameraTest : public ShmTest {
 protected:
  void SetUp() override {
    camera_ = UniqueName("cam");
    object_ = "virtual_camera_" + camera_;
  }
  static ImageTable Table(std::initializer_list<ImageConfig> configs) {
    ImageTable table;
    int i = 0;
    for (const auto& c : configs) table.Append("img" + std::to_string(i++), c);
    return table;
  }
  static cv::Mat Image(int rows, int cols, int seed) {
    cv::Mat m(rows, cols, CV_8UC3);
    for (std::size_t i = 0; i < m.total() * 3; ++i) m.data[i] = static_cast<std::uint8_t>(seed + i);
    return m;
  }
  static bool Same(const cv::Mat& a, const cv::Mat& b) {
    return a.rows == b.rows && a.cols == b.cols && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
  }
  /// The stamp word as stored in the object.
  std::uint64_t StoredStamp() {
    const int fd = shm_open(object_.c_str(), O_RDONLY, 0);
    if (fd == -1) return ~0ULL;
    void* p = mmap(nullptr, 688, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ~0ULL;
    std::uint64_t stamp = 0;
    std::memcpy(&stamp, static_cast<std::uint8_t*>(p) + 680, 8);
    munmap(p, 688);
    return stamp;
  }
  /// Starts a child that registers `name` and then only waits to be killed;
  /// returns its pid once it is registered, or -1.
  pid_t StartReceiver(const std::string& name) {
    auto* state = SharedAnon<std::atomic<int>>();
    const pid_t pid = Fork([&]() {
      VirtualCameraReceiverIPC receiver(camera_, name, true);
      state->store(receiver.is_open() ? 1 : 2);
      for (;;) pause();
      return 0;
    });
    if (pid <= 0) {
      FreeAnon(state);
      return -1;  // Fork said why
    }
    const bool answered = WaitFor([&]() { return state->load() != 0; });
    const bool registered = answered && state->load() == 1;
    FreeAnon(state);
    if (!registered) {
      Kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }
  static void KillAndReap(pid_t pid) {
    if (Kill(pid, SIGKILL)) waitpid(pid, nullptr, 0);
  }
  std::string camera_;
  std::string object_;
};

/// Sets ORVANTA_CHANNEL_PREFIX for its scope.
class ChannelPrefix {
 public:
  explicit ChannelPrefix(const std::string& value) { ::setenv(sensor::kChannelPrefixVariable, value.c_str(), 1); }
  ~ChannelPrefix() { ::unsetenv(sensor::kChannelPrefixVariable); }
};

TEST_F(VirtualCameraTest, NoReceiverMeansNothingWritten) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 3, 3)}));
  ASSERT_TRUE(sender.is_ready());
  EXPECT_EQ(ShmSize(object_), 688 + 18);
  EXPECT_EQ(ShmMode(object_) & 0007, 0u);
  EXPECT_EQ(sender.SetImages({Image(2, 3, 1)}, 5000000), 0);
  EXPECT_EQ(StoredStamp(), 0u);
}

TEST_F(VirtualCameraTest, MatrixFormStoresStampOverThousandBufferFormRaw) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 3, 3), ImageConfig(4, 2, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  ASSERT_TRUE(receiver.is_open());
  const std::vector<cv::Mat> set = {Image(2, 3, 10), Image(4, 2, 20)};
  ASSERT_EQ(sender.SetImages(set, 1234567), 0);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  ASSERT_EQ(receiver.GetImages(&images, &stamp), 0);
  EXPECT_EQ(stamp, 1234u);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_TRUE(Same(images[0], set[0]));
  EXPECT_TRUE(Same(images[1], set[1]));

  // The buffer form, as replay sends it: stamp word then the images.
  std::vector<std::uint8_t> buffer(8 + 18 + 24);
  const std::uint64_t raw_stamp = 1700000000123456789ULL;
  std::memcpy(buffer.data(), &raw_stamp, 8);
  for (std::size_t i = 8; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 3);
  const std::uint8_t* first_data = images[0].data;
  ASSERT_EQ(sender.SetImages(buffer.data(), buffer.size()), 0);
  ASSERT_EQ(receiver.GetImagesTimed(&images, &stamp, 1000), 0);
  EXPECT_EQ(stamp, raw_stamp);
  EXPECT_EQ(images[0].data, first_data) << "matrices of the previous call are reused";
  EXPECT_EQ(std::memcmp(images[0].data, buffer.data() + 8, 18), 0);
  EXPECT_EQ(std::memcmp(images[1].data, buffer.data() + 26, 24), 0);

  EXPECT_EQ(sender.SetImages(buffer.data(), buffer.size() - 1), AD_STATUS_INTERNAL_ERROR);
}

TEST_F(VirtualCameraTest, ReceiverClockStampWhenNotUsingSenderStamp) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", false);
  ASSERT_EQ(sender.SetImages({Image(1, 1, 0)}, 5000000), 0);
  const std::uint64_t before = orvanta::time::NowNanoseconds();
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  ASSERT_EQ(receiver.GetImages(&images, &stamp), 0);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, orvanta::time::NowNanoseconds());
}

// A sender killed half-way through an image set, holding the channel's lock,
// costs that set only: the receiver is not held, refuses the half-written
// set although it was announced, and takes the next whole one. Without a
// robust lock the receiver waits for ever.
TEST_F(VirtualCameraTest, SenderDyingInsideTheLockLosesOnlyItsSet) {
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  const pid_t dying = Fork([this]() {
    VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 2, 3)}));
    if (!sender.is_ready()) return 1;
    const int fd = shm_open(object_.c_str(), O_RDWR, 0);
    void* raw = mmap(nullptr, 688 + 12, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (raw == MAP_FAILED) return 2;
    auto* header = static_cast<sensor::VirtualCameraHeader*>(raw);
    if (!header->lock.WriteLock()) return 3;
    std::memset(static_cast<std::uint8_t*>(raw) + 688, 0xEE, 6);  // half the set
    sem_t* sem = sem_open(("/" + object_ + "rx_sem").c_str(), 0);
    if (sem == SEM_FAILED) return 4;
    sem_post(sem);  // announced as the sender does, then killed
    _exit(0);
  });
  ASSERT_GT(dying, 0);
  ASSERT_EQ(Reap(dying), 0);
  const pid_t checker = Fork([&]() {
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    if (receiver.GetImagesTimed(&images, &stamp, 5000) == 0) return 1;  // the half set
    VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 2, 3)}));
    if (!sender.is_ready()) return 2;
    const cv::Mat whole = Image(2, 2, 7);
    if (sender.SetImages({whole}, 9000) != 0) return 3;
    if (receiver.GetImagesTimed(&images, &stamp, 5000) != 0) return 4;
    return images.size() == 1 && Same(images[0], whole) && stamp == 9 ? 0 : 5;
  });
  ASSERT_GT(checker, 0);
  EXPECT_EQ(Reap(checker), 0);
}

TEST_F(VirtualCameraTest, TimedReadWithoutPostTimesOut) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  LogCapture capture;
  EXPECT_EQ(receiver.GetImagesTimed(&images, &stamp, 50), AD_STATUS_TIME_OUT_ERROR);
  EXPECT_TRUE(capture.Contains("[VIRTUAL_CAMERA_IPC_RECEIVER] Timeout"));
  EXPECT_EQ(receiver.GetImagesTimed(nullptr, &stamp, 50), AD_STATUS_NULL_POINTER);
}

TEST_F(VirtualCameraTest, SenderRefusesMatricesThatDoNotMatchTheChannel) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(4, 4, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  cv::Mat big = Image(8, 8, 0);
  struct Case {
    const char* what;
    std::vector<cv::Mat> images;
  };
  const std::vector<Case> cases = {
      {"too few rows", {Image(3, 4, 0)}},
      {"one channel", {cv::Mat(4, 4, CV_8UC1, cv::Scalar(1))}},
      {"16-bit samples", {cv::Mat(4, 4, CV_16UC3, cv::Scalar(1))}},
      {"not continuous", {big(cv::Rect(0, 0, 4, 4))}},
      {"empty", {cv::Mat()}},
      {"two images for one", {Image(4, 4, 0), Image(4, 4, 0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender.SetImages(c.images, 1000), AD_STATUS_INTERNAL_ERROR) << c.what;
  }
  EXPECT_EQ(StoredStamp(), 0u);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  EXPECT_EQ(receiver.GetImagesTimed(&images, &stamp, 20), AD_STATUS_TIME_OUT_ERROR);
}

TEST_F(VirtualCameraTest, ReceiverBeforeSenderOpensOnceSenderArrives) {
  VirtualCameraReceiverIPC receiver(camera_, "early", true);
  EXPECT_FALSE(receiver.is_open());
  EXPECT_EQ(ShmSize(object_), 680);
  std::vector<std::string> names;
  EXPECT_EQ(receiver.GetImageIds(&names), kNotReady);
  std::unique_ptr<VirtualCameraSenderIPC> sender;
  std::thread late([&]() {
    SleepMs(150);
    sender = std::make_unique<VirtualCameraSenderIPC>(camera_, Table({ImageConfig(2, 2, 3)}));
  });
  EXPECT_EQ(receiver.Open(), 0);
  late.join();
  EXPECT_TRUE(receiver.is_open());
  ASSERT_EQ(receiver.GetImageIds(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"img0"}));
  std::vector<ImageConfig> configs;
  ASSERT_EQ(receiver.GetImageConfig(&configs), 0);
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].ImageSize(), 12);

  ASSERT_EQ(sender->SetImages({Image(2, 2, 5)}, 0), 0);  // the new receiver is found and posted
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  EXPECT_EQ(receiver.GetImagesTimed(&images, &stamp, 1000), 0);
}

TEST_F(VirtualCameraTest, ReceiverReadsNewestSetAndWaitsForNext) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 2, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  ASSERT_EQ(sender.SetImages({Image(2, 2, 1)}, 1000), 0);
  ASSERT_EQ(sender.SetImages({Image(2, 2, 2)}, 2000), 0);
  std::vector<cv::Mat> images(3);  // wrong count: replaced by one new matrix
  std::uint64_t stamp = 0;
  ASSERT_EQ(receiver.GetImages(&images, &stamp), 0);
  EXPECT_EQ(stamp, 2u);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(Same(images[0], Image(2, 2, 2)));
  EXPECT_EQ(receiver.GetImagesTimed(&images, &stamp, 20), AD_STATUS_TIME_OUT_ERROR);
}

// A sender restarted with larger images must not make the receiver copy past
// what it mapped: the receiver maps the larger object and reads it whole.
TEST_F(VirtualCameraTest, SenderRestartedWithLargerImagesIsRemapped) {
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  {
    VirtualCameraSenderIPC small(camera_, Table({ImageConfig(2, 2, 3)}));
    ASSERT_EQ(small.SetImages({Image(2, 2, 1)}, 1000), 0);
    ASSERT_EQ(receiver.GetImages(&images, &stamp), 0);
  }
  EXPECT_TRUE(ShmExists(object_));  // the receiver still holds it
  const cv::Mat large_image = Image(64, 64, 9);
  const pid_t child = Fork([&]() {
    VirtualCameraSenderIPC large(camera_, Table({ImageConfig(64, 64, 3)}));
    return large.SetImages({large_image}, 3000) == 0 ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(Reap(child), 0);
  ASSERT_EQ(receiver.GetImagesTimed(&images, &stamp, 1000), 0);
  EXPECT_EQ(stamp, 3u);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(Same(images[0], large_image));
}

// A damaged image table in shared memory is refused, never read past.
TEST_F(VirtualCameraTest, DamagedImageTableIsRefused) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 2, 3)}));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  ASSERT_EQ(sender.SetImages({Image(2, 2, 1)}, 1000), 0);
  const int fd = shm_open(object_.c_str(), O_RDWR, 0);
  ASSERT_NE(fd, -1);
  void* raw = mmap(nullptr, 700, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(raw, MAP_FAILED);
  const std::int32_t huge = 100000;
  std::memcpy(static_cast<std::uint8_t*>(raw) + 428, &huge, 4);  // height of image 0
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  LogCapture capture;
  EXPECT_EQ(receiver.GetImages(&images, &stamp), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(images.empty());
  const std::int32_t count = 9;
  std::memcpy(static_cast<std::uint8_t*>(raw) + 668, &count, 4);
  std::vector<std::string> names;
  EXPECT_EQ(receiver.GetImageIds(&names), AD_STATUS_INTERNAL_ERROR);
  munmap(raw, 700);
}

// Values another process may leave in the object: each is refused with an
// error before a byte is copied (no overflow inside the checks, no copy past
// the end of an object cut short under the receiver's mapping).
TEST_F(VirtualCameraTest, HostileObjectIsRefusedBeforeCopying) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    const char* label;
    std::int32_t height, width, channels;  // written over image 0
    bool truncate;                          // object cut back to its header
    const char* log;
  };
  const Case cases[] = {
      {"geometry overflowing 64 bits", kMax, kMax, kMax, false, "invalid geometry"},
      {"negative geometry overflowing 64 bits", kMin, kMin, kMin, false, "invalid geometry"},
      {"rows x columns too large", kMax, kMax, 1, false, "invalid geometry"},
      {"image too large only with its channels", 65536, 65536, 512, false, "invalid geometry"},
      {"object shrunk under the mapping", 2, 2, 3, true, "was cut shorter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(2, 2, 3)}));
    VirtualCameraReceiverIPC receiver(camera_, "rx", true);
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    ASSERT_EQ(sender.SetImages({Image(2, 2, 1)}, 1000), 0);
    ASSERT_EQ(receiver.GetImages(&images, &stamp), 0);  // mapped and in use
    ASSERT_EQ(sender.SetImages({Image(2, 2, 2)}, 2000), 0);

    const int fd = shm_open(object_.c_str(), O_RDWR, 0);
    ASSERT_NE(fd, -1);
    void* raw = mmap(nullptr, 680, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(raw, MAP_FAILED);
    const std::int32_t geometry[3] = {c.height, c.width, c.channels};
    std::memcpy(static_cast<std::uint8_t*>(raw) + 428, geometry, sizeof(geometry));
    munmap(raw, 680);
    if (c.truncate) {
      ASSERT_EQ(ftruncate(fd, 680), 0);
    }
    close(fd);

    LogCapture capture;
    EXPECT_EQ(receiver.GetImages(&images, &stamp), AD_STATUS_INTERNAL_ERROR);
    EXPECT_TRUE(capture.Contains(c.log));
  }
}

// A user count at either 32-bit limit stays there instead of wrapping, on
// both sides of the channel.
TEST_F(VirtualCameraTest, UserCountAtItsLimitsDoesNotWrap) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  auto write_count = [this](std::int32_t value) {
    const int fd = shm_open(object_.c_str(), O_RDWR, 0);
    if (fd == -1) return false;
    void* raw = mmap(nullptr, 680, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (raw == MAP_FAILED) return false;
    std::memcpy(static_cast<std::uint8_t*>(raw) + 672, &value, 4);
    munmap(raw, 680);
    return true;
  };
  auto read_count = [this]() {
    std::int32_t value = 0;
    const int fd = shm_open(object_.c_str(), O_RDONLY, 0);
    if (fd == -1) return value;
    void* raw = mmap(nullptr, 680, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (raw == MAP_FAILED) return value;
    std::memcpy(&value, static_cast<std::uint8_t*>(raw) + 672, 4);
    munmap(raw, 680);
    return value;
  };
  {
    auto receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
    ASSERT_TRUE(write_count(kMax));
    {
      VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
      ASSERT_TRUE(sender.is_ready());
      EXPECT_EQ(read_count(), kMax);
      auto second = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx2", true);
      EXPECT_EQ(read_count(), kMax);
      second.reset();
      EXPECT_EQ(read_count(), kMax - 1);
    }
    ASSERT_TRUE(write_count(kMin));
    LogCapture capture;
    receiver.reset();  // the last user by a damaged count: the object goes
    EXPECT_TRUE(capture.Contains("is_free: 1 port_name: " + object_));
  }
  EXPECT_FALSE(ShmExists(object_));
}

TEST_F(VirtualCameraTest, FifthReceiverIsRefused) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
  std::vector<std::unique_ptr<VirtualCameraReceiverIPC>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(std::make_unique<VirtualCameraReceiverIPC>(camera_, "r" + std::to_string(i), true));
    ASSERT_TRUE(receivers.back()->is_open());
  }
  LogCapture capture;
  VirtualCameraReceiverIPC fifth(camera_, "r4", true);
  EXPECT_FALSE(fifth.is_open());
  EXPECT_TRUE(capture.Contains("is full"));
  EXPECT_EQ(fifth.Open(), kNotReady);
  EXPECT_FALSE(ShmExists("sem." + object_ + "r4_sem"));
  // All four listed receivers are woken by one set.
  ASSERT_EQ(sender.SetImages({Image(1, 1, 3)}, 0), 0);
  for (auto& r : receivers) {
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    EXPECT_EQ(r->GetImagesTimed(&images, &stamp, 1000), 0);
  }
}

// A receiver that leaves and comes back under the same name is woken again.
TEST_F(VirtualCameraTest, ReceiverReplacedUnderSameNameIsStillWoken) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
  auto receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  ASSERT_EQ(sender.SetImages({Image(1, 1, 1)}, 1000), 0);
  receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "tmp", true);
  receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  ASSERT_EQ(sender.SetImages({Image(1, 1, 2)}, 2000), 0);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  ASSERT_EQ(receiver->GetImagesTimed(&images, &stamp, 1000), 0);
  EXPECT_EQ(stamp, 2u);
}

TEST_F(VirtualCameraTest, LastUserRemovesEverything) {
  auto receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  {
    LogCapture capture;
    VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
    EXPECT_TRUE(ShmExists("sem." + object_ + "rx_sem"));
    EXPECT_EQ(ShmMode("sem." + object_ + "rx_sem") & 0007, 0u);
    (void)sender;
  }
  EXPECT_TRUE(ShmExists(object_));
  LogCapture capture;
  receiver.reset();
  EXPECT_TRUE(capture.Contains("is_free: 1 port_name: " + object_));
  EXPECT_FALSE(ShmExists(object_));
  EXPECT_FALSE(ShmExists("sem." + object_ + "rx_sem"));
}

// A sender that publishes without pause writes again between a receiver's
// wake-up and its lock, so the post that the second set leaves behind finds
// nothing new: no set is handed out twice. The sender numbers its sets in the
// stamp word; the receiver must see them strictly rising.
TEST_F(VirtualCameraTest, FastSenderNeverHandsOutASetTwice) {
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  ASSERT_TRUE(receiver.is_open() || ShmExists(object_));
  auto* stop = SharedAnon<std::atomic<bool>>();
  const pid_t sender = Fork([&]() {
    VirtualCameraSenderIPC tx(camera_, Table({ImageConfig(4, 4, 3)}));
    if (!tx.is_ready()) return 1;
    std::vector<std::uint8_t> buffer(8 + 48);
    for (std::uint64_t n = 1; !stop->load(); ++n) {
      std::memcpy(buffer.data(), &n, 8);
      std::memset(buffer.data() + 8, static_cast<int>(n & 0xFF), 48);
      if (tx.SetImages(buffer.data(), buffer.size()) != 0) return 2;
    }
    return 0;
  });
  ASSERT_GT(sender, 0);
  constexpr int kReads = 3000;
  int taken = 0, repeated = 0, torn = 0, waits = 0;
  std::uint64_t last = 0;
  std::vector<cv::Mat> images;
  // Hang guard only: a read that the busy sender keeps from the lock is tried again.
  while (taken < kReads && waits < 20) {
    std::uint64_t stamp = 0;
    const adStatus_t rc = receiver.GetImagesTimed(&images, &stamp, 10000);
    if (rc != 0) {
      ++waits;
      continue;
    }
    ++taken;
    if (stamp <= last) ++repeated;
    last = stamp;
    if (images.size() != 1 || images[0].data[0] != static_cast<std::uint8_t>(stamp & 0xFF) ||
        images[0].data[47] != static_cast<std::uint8_t>(stamp & 0xFF)) {
      ++torn;
    }
  }
  stop->store(true);
  EXPECT_EQ(Reap(sender), 0);
  FreeAnon(stop);
  EXPECT_EQ(taken, kReads);
  EXPECT_EQ(repeated, 0) << "sets handed out again among " << taken;
  EXPECT_EQ(torn, 0);
}

// A sender that creates the object but reaches the attach lock only after a
// receiver has opened it, set it up and registered must join that receiver,
// not take the block for its own new one and reclaim it (which evicts the
// receiver: no set reaches it). Whether a block is new is decided under the
// attach lock.
struct CreateRace {
  std::atomic<int> created{0};
  std::atomic<int> go{0};
  std::atomic<int> acked{0};
  std::atomic<bool> stop{false};
};
CreateRace* g_race = nullptr;

TEST_F(VirtualCameraTest, SenderThatCreatedTheBlockJoinsAReceiverThatSetItUpFirst) {
  g_race = SharedAnon<CreateRace>();
  ASSERT_NE(g_race, nullptr);
  constexpr int kSets = 5;
  const pid_t sender = Fork([&]() {
    g_after_exclusive_create = [](const char*) {
      g_race->created.store(1);
      WaitFor([]() { return g_race->go.load() != 0; });
    };
    VirtualCameraSenderIPC tx(camera_, Table({ImageConfig(1, 1, 3)}));
    g_after_exclusive_create = nullptr;
    if (!tx.is_ready()) return 1;
    for (int k = 1; k <= kSets && !g_race->stop.load(); ++k) {
      if (tx.SetImages({Image(1, 1, k)}, static_cast<std::uint64_t>(k) * 1000) != 0) return 2;
      WaitFor([k]() { return g_race->acked.load() >= k || g_race->stop.load(); });
    }
    return 0;
  });
  ASSERT_GT(sender, 0);
  ASSERT_TRUE(WaitFor([]() { return g_race->created.load() != 0; }));
  VirtualCameraReceiverIPC receiver(camera_, "rx", true);
  g_race->go.store(1);
  int received = 0;
  for (int k = 1; k <= kSets; ++k) {
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    if (receiver.GetImagesTimed(&images, &stamp, 5000) != 0) break;
    if (stamp == static_cast<std::uint64_t>(k)) ++received;
    g_race->acked.store(k);
  }
  g_race->stop.store(true);
  EXPECT_EQ(Reap(sender), 0);
  EXPECT_EQ(received, kSets);
  FreeAnon(g_race);
  g_race = nullptr;
}

// Receivers killed without detaching are dropped from the receiver table by
// the next process that attaches, with their semaphores, and a receiver
// restarted under a killed one's name takes its place: kills never fill the
// four-entry table. The sender stays attached throughout.
TEST_F(VirtualCameraTest, KilledReceiversAreDroppedAndReplaced) {
  struct Case {
    const char* label;
    std::vector<std::string> killed;
    bool together;                  // all registered, then all killed; else one by one
    std::vector<std::string> then;  // registered afterwards, all at once
  };
  const std::vector<Case> cases = {
      {"one name killed and restarted six times", {"rx", "rx", "rx", "rx", "rx", "rx"}, false, {"rx"}},
      {"four names killed one by one, four new ones", {"a", "b", "c", "d"}, false, {"e", "f", "g", "h"}},
      {"a full table killed, four new ones", {"a", "b", "c", "d"}, true, {"e", "f", "g", "h"}},
      {"a full table killed, the same four back", {"a", "b", "c", "d"}, true, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_ = UniqueName("cam");
    object_ = "virtual_camera_" + camera_;
    VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
    ASSERT_TRUE(sender.is_ready());
    std::vector<pid_t> running;
    for (const auto& name : c.killed) {
      const pid_t pid = StartReceiver(name);
      ASSERT_NE(pid, -1) << "receiver " << name << " was refused";
      running.push_back(pid);
      if (!c.together) KillAndReap(pid);
    }
    if (c.together) {
      for (pid_t p : running) KillAndReap(p);
    }
    std::vector<std::unique_ptr<VirtualCameraReceiverIPC>> receivers;
    for (const auto& name : c.then) {
      receivers.push_back(std::make_unique<VirtualCameraReceiverIPC>(camera_, name, true));
      ASSERT_TRUE(receivers.back()->is_open()) << name;
    }
    ASSERT_EQ(sender.SetImages({Image(1, 1, 4)}, 4000), 0);
    for (auto& r : receivers) {
      std::vector<cv::Mat> images;
      std::uint64_t stamp = 0;
      EXPECT_EQ(r->GetImagesTimed(&images, &stamp, 5000), 0);
      EXPECT_EQ(stamp, 4u);
    }
    receivers.clear();
    // The killed receivers' semaphores went with their entries.
    for (const auto& entry : ShmEntries(object_)) {
      EXPECT_EQ(entry.find("sem."), std::string::npos) << entry;
    }
  }
}

// Two live receivers of one name would share one semaphore and take each
// other's sets: the second is refused with one ERROR and leaves the first
// (its semaphore and its pending set) alone.
TEST_F(VirtualCameraTest, SecondLiveReceiverOfOneNameIsRefused) {
  VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(1, 1, 3)}));
  auto* ready = SharedAnon<std::atomic<int>>();
  const pid_t first = Fork([&]() {
    VirtualCameraReceiverIPC receiver(camera_, "rx", true);
    if (!receiver.is_open()) return 1;
    ready->store(1);
    if (!WaitFor([&]() { return ready->load() == 2; }, 60000)) return 91;  // the second one has tried
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    if (receiver.GetImagesTimed(&images, &stamp, 20000) != 0) return 2;
    return stamp == 7u ? 0 : 3;
  });
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&]() { return ready->load() == 1; }));
  {
    LogCapture capture;
    VirtualCameraReceiverIPC second(camera_, "rx", true);
    EXPECT_FALSE(second.is_open());
    EXPECT_EQ(second.Open(), kNotReady);
    int errors = 0;
    for (const auto& line : capture.Lines()) errors += line.level == kLogError ? 1 : 0;
    EXPECT_EQ(errors, 2);  // the refusal, and Open on an unregistered receiver
    EXPECT_TRUE(capture.Contains("receiver rx of " + object_ + " is already registered by a live process"));
  }
  ASSERT_EQ(sender.SetImages({Image(1, 1, 7)}, 7000), 0);
  ready->store(2);
  EXPECT_EQ(Reap(first), 0);
  FreeAnon(ready);
}

// Only a receiver creates its semaphore: a sender that finds a listed
// receiver without one (its file removed by hand after the receiver was
// killed) neither creates it nor leaves one behind, whether the sender
// attaches afterwards or was attached already.
TEST_F(VirtualCameraTest, SenderNeverCreatesAReceiverSemaphore) {
  for (const bool sender_first : {false, true}) {
    SCOPED_TRACE(sender_first ? "sender attached before" : "sender attaching after");
    camera_ = UniqueName("cam");
    object_ = "virtual_camera_" + camera_;
    const std::string sem_entry = "sem." + object_ + "rx_sem";
    auto keeper = std::make_unique<VirtualCameraReceiverIPC>(camera_, "keeper", true);
    // A sender is attached while the receiver registers (it is open then);
    // in the second case a new one takes its place after the kill.
    auto sender = std::make_unique<VirtualCameraSenderIPC>(camera_, Table({ImageConfig(1, 1, 3)}));
    const pid_t rx = StartReceiver("rx");
    ASSERT_NE(rx, -1);
    if (!sender_first) sender.reset();
    KillAndReap(rx);
    ASSERT_TRUE(ShmExists(sem_entry));
    ASSERT_EQ(unlink(("/dev/shm/" + sem_entry).c_str()), 0);
    if (!sender_first) sender = std::make_unique<VirtualCameraSenderIPC>(camera_, Table({ImageConfig(1, 1, 3)}));
    ASSERT_TRUE(sender->is_ready());
    ASSERT_EQ(sender->SetImages({Image(1, 1, 2)}, 2000), 0);
    EXPECT_FALSE(ShmExists(sem_entry));
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    EXPECT_EQ(keeper->GetImagesTimed(&images, &stamp, 5000), 0);
    sender.reset();
    keeper.reset();
    EXPECT_FALSE(ShmExists(sem_entry));
  }
}

// ORVANTA_CHANNEL_PREFIX reaches camera channels as it reaches frame
// channels: runs with different prefixes use different objects and
// semaphores, and an unusable prefix leaves the channel closed with an ERROR
// naming the variable.
TEST_F(VirtualCameraTest, ChannelPrefixSeparatesCameraChannels) {
  const std::string run_a = ShmToken() + "runa_";
  const std::string run_b = ShmToken() + "runb_";
  std::unique_ptr<VirtualCameraSenderIPC> sender;
  std::unique_ptr<VirtualCameraReceiverIPC> same_run, other_run;
  {
    ChannelPrefix prefix(run_a);
    sender = std::make_unique<VirtualCameraSenderIPC>(camera_, Table({ImageConfig(1, 1, 3)}));
    same_run = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  }
  {
    ChannelPrefix prefix(run_b);
    other_run = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  }
  ASSERT_TRUE(sender->is_ready());
  EXPECT_TRUE(ShmExists(run_a + object_));
  EXPECT_TRUE(ShmExists("sem." + run_a + object_ + "rx_sem"));
  EXPECT_TRUE(ShmExists(run_b + object_));
  EXPECT_TRUE(ShmExists("sem." + run_b + object_ + "rx_sem"));
  EXPECT_FALSE(ShmExists(object_));
  EXPECT_TRUE(same_run->is_open());
  EXPECT_FALSE(other_run->is_open()) << "no sender in the other run";
  ASSERT_EQ(sender->SetImages({Image(1, 1, 3)}, 3000), 0);
  std::vector<cv::Mat> images;
  std::uint64_t stamp = 0;
  EXPECT_EQ(same_run->GetImagesTimed(&images, &stamp, 5000), 0);
  sender.reset();
  same_run.reset();
  other_run.reset();

  for (const char* bad : {"a/b", "x y"}) {
    ChannelPrefix prefix(bad);
    LogCapture capture;
    VirtualCameraSenderIPC bad_sender(camera_, Table({ImageConfig(1, 1, 3)}));
    VirtualCameraReceiverIPC bad_receiver(camera_, "rx", true);
    EXPECT_FALSE(bad_sender.is_ready()) << bad;
    EXPECT_FALSE(bad_receiver.is_open()) << bad;
    EXPECT_TRUE(capture.Contains("ORVANTA_CHANNEL_PREFIX")) << bad;
  }
}

// ---- a death at every point of an image set's exchange ----------------------

using common::utils::ShmFaultPoint;

// The fault injector: the process raises SIGKILL the first time it passes
// `g_death_point` (right after the wait or lock that the point names).
ShmFaultPoint g_death_point = ShmFaultPoint::kAttachLocked;
void DieAtPoint(ShmFaultPoint point) {
  if (point == g_death_point) raise(SIGKILL);
}

struct CameraDeathRow {
  const char* what;
  ShmFaultPoint point;
  bool sender_dies;  // else the receiver dies
};

std::ostream& operator<<(std::ostream& out, const CameraDeathRow& row) { return out << row.what; }

class CameraDeathTest : public VirtualCameraTest, public ::testing::WithParamInterface<CameraDeathRow> {
 protected:
  /// The child has ended (it is not reaped).
  static bool Ended(pid_t pid) {
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  /// Waits for a child that is to be killed at its point.
  static bool KilledAtPoint(pid_t pid) {
    int status = 0;
    const bool ended = WaitFor([&]() { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) KillAndReap(pid);
    return ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// Whichever side dies at whichever point, a sender and a receiver started
// again under the same names exchange the next sets within one timeout, and
// no set is handed out twice.
TEST_P(CameraDeathTest, NextSetsFlowAfterADeathAtThisPoint) {
  const CameraDeathRow& row = GetParam();
  const ImageTable table = Table({ImageConfig(2, 2, 3)});
  std::unique_ptr<VirtualCameraSenderIPC> sender;
  std::unique_ptr<VirtualCameraReceiverIPC> receiver;
  auto* registered = SharedAnon<std::atomic<int>>();
  if (row.sender_dies) {
    receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
    const pid_t victim = Fork([&]() {
      g_death_point = row.point;
      common::utils::SetShmFaultHook(&DieAtPoint);
      VirtualCameraSenderIPC tx(camera_, table);
      for (std::uint64_t n = 1; n < 1000; ++n) tx.SetImages({Image(2, 2, 1)}, n * 1000);
      return 1;  // never reached its point
    });
    ASSERT_GT(victim, 0);
    ASSERT_TRUE(KilledAtPoint(victim));
    // What the dead sender may have announced is dropped or handed out once.
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    while (receiver->GetImagesTimed(&images, &stamp, 0) != AD_STATUS_TIME_OUT_ERROR) {
    }
    sender = std::make_unique<VirtualCameraSenderIPC>(camera_, table);
  } else {
    sender = std::make_unique<VirtualCameraSenderIPC>(camera_, table);
    const pid_t victim = Fork([&]() {
      g_death_point = row.point;
      common::utils::SetShmFaultHook(&DieAtPoint);
      {
        VirtualCameraReceiverIPC rx(camera_, "rx", true);
        registered->store(rx.is_open() ? 1 : 2);
        std::vector<cv::Mat> images;
        std::uint64_t stamp = 0;
        // Reads until the point is reached; a detach point is reached when
        // the receiver leaves after its first set.
        for (int i = 0; i < 3 && rx.GetImagesTimed(&images, &stamp, 10000) != 0; ++i) {
        }
      }
      return 1;
    });
    ASSERT_GT(victim, 0);
    // A receiver that dies while attaching never registers.
    ASSERT_TRUE(WaitFor([&]() { return registered->load() != 0 || Ended(victim); }));
    if (registered->load() == 1) {
      ASSERT_EQ(sender->SetImages({Image(2, 2, 1)}, 1000), 0);
    }
    ASSERT_TRUE(KilledAtPoint(victim));
    receiver = std::make_unique<VirtualCameraReceiverIPC>(camera_, "rx", true);
  }
  FreeAnon(registered);
  ASSERT_TRUE(sender->is_ready());
  for (std::uint64_t n = 100; n < 103; ++n) {
    const cv::Mat image = Image(2, 2, static_cast<int>(n));
    ASSERT_EQ(sender->SetImages({image}, n * 1000), 0);
    std::vector<cv::Mat> images;
    std::uint64_t stamp = 0;
    ASSERT_EQ(receiver->GetImagesTimed(&images, &stamp, 5000), 0) << "set " << n;
    EXPECT_EQ(stamp, n);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(Same(images[0], image));
  }
  receiver.reset();
  sender.reset();
}

const CameraDeathRow kCameraDeathRows[] = {
    {"sender killed holding the attach lock", ShmFaultPoint::kAttachLocked, true},
    {"sender killed holding the lock while attaching", ShmFaultPoint::kAttachMutexLocked, true},
    {"sender killed holding the lock before writing", ShmFaultPoint::kWriterLocked, true},
    {"sender killed holding the lock after writing and waking", ShmFaultPoint::kWriterWrote, true},
    {"receiver killed holding the attach lock", ShmFaultPoint::kAttachLocked, false},
    {"receiver killed holding the lock while attaching", ShmFaultPoint::kAttachMutexLocked, false},
    {"receiver killed after its wake-up", ShmFaultPoint::kReaderWoken, false},
    {"receiver killed holding the lock before copying", ShmFaultPoint::kReaderLocked, false},
    {"receiver killed holding the lock after copying", ShmFaultPoint::kReaderTook, false},
    {"receiver killed holding the attach lock while leaving", ShmFaultPoint::kDetachLocked, false},
};

std::string CameraDeathRowName(const ::testing::TestParamInfo<CameraDeathRow>& info) {
  std::string name;
  for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CameraDeathTest, ::testing::ValuesIn(kCameraDeathRows), CameraDeathRowName);

// An object that another process of this user cuts short under the mappings,
// even below its header, is refused with an ERROR by whichever side touches
// it next, never read or written beyond its end (which would end the process
// with SIGBUS).
TEST_F(VirtualCameraTest, ObjectCutShortUnderEitherSideIsRefused) {
  struct Case {
    const char* label;
    bool sender_touches;  // else the receiver
    off_t cut_to;
  };
  const Case cases[] = {
      {"sender, object cut inside its images", true, 100},
      {"sender, object emptied", true, 0},
      {"receiver, object emptied", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    camera_ = UniqueName("cam");
    object_ = "virtual_camera_" + camera_;
    const pid_t child = Fork([&]() {
      VirtualCameraSenderIPC sender(camera_, Table({ImageConfig(64, 64, 3)}));
      VirtualCameraReceiverIPC receiver(camera_, "rx", true);
      const cv::Mat image = Image(64, 64, 1);
      std::vector<cv::Mat> images;
      std::uint64_t stamp = 0;
      if (sender.SetImages({image}, 1000) != 0 || receiver.GetImages(&images, &stamp) != 0) return 1;
      const int fd = shm_open(object_.c_str(), O_RDWR, 0);
      if (fd == -1 || ftruncate(fd, c.cut_to) != 0) return 2;
      close(fd);
      LogCapture capture;
      if (c.sender_touches) {
        if (sender.SetImages({image}, 2000) != AD_STATUS_INTERNAL_ERROR) return 3;
      } else {
        if (receiver.GetImagesTimed(&images, &stamp, 1000) != AD_STATUS_INTERNAL_ERROR) return 4;
        std::vector<ImageConfig> configs;
        if (receiver.GetImageConfig(&configs) != AD_STATUS_INTERNAL_ERROR) return 5;
      }
      return capture.Contains("was cut shorter") ? 0 : 6;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(Reap(child), 0);
  }
}

// Replay hands a sender every frame: one that is not ready says so once, then
// at most once per interval with how many sets it dropped meanwhile, in both
// forms.
TEST_F(VirtualCameraTest, ASenderThatIsNotReadyIsToldOnceThenWithACount) {
  FixedRateLimitClock clock;
  LogCapture capture;
  VirtualCameraSenderIPC sender("../x", Table({ImageConfig(4, 4, 3)}));
  ASSERT_FALSE(sender.is_ready());
  const cv::Mat image = Image(4, 4, 1);
  std::vector<std::uint8_t> buffer(8 + 4 * 4 * 3);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(sender.SetImages({image}, 1000), AD_STATUS_INTERNAL_ERROR);
    EXPECT_EQ(sender.SetImages(buffer.data(), buffer.size()), AD_STATUS_INTERNAL_ERROR);
  }
  const auto count = [&]() {
    int n = 0;
    for (const auto& text : capture.Texts()) n += text.find("not ready") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(), 1);
  clock.Advance(6LL * 1000000000LL);
  EXPECT_EQ(sender.SetImages({image}, 1000), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(capture.Contains("30 image sets dropped since the last line"));
}

TEST_F(VirtualCameraTest, BadNamesAreRefused) {
  LogCapture capture;
  VirtualCameraSenderIPC sender("../x", Table({ImageConfig(1, 1, 3)}));
  EXPECT_FALSE(sender.is_ready());
  EXPECT_EQ(sender.SetImages({Image(1, 1, 0)}, 0), AD_STATUS_INTERNAL_ERROR);
  VirtualCameraReceiverIPC long_name(camera_, std::string(64, 'r'), true);
  EXPECT_FALSE(long_name.is_open());
  VirtualCameraReceiverIPC slash(camera_, "a/b", true);
  EXPECT_EQ(slash.Open(), kNotReady);
  EXPECT_TRUE(capture.Contains("Not ready!"));
  EXPECT_TRUE(ShmEntries(ShmToken()).empty());
}

}  // namespace
}  // namespace testing
}  // namespace orvanta
