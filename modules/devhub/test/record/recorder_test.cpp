// The raw recorder: unframed bytes through a sliding memory-mapped window; the
// file is cut to the bytes written when the recorder closes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <string>

#include "common/record_file.h"
#include "common/utils/memory_mapped_file_writer.h"
#include "devhub/testing/record_test_util.h"

namespace orvanta {
namespace sensor {
namespace {

using record_test::Bytes;
using record_test::ReadAll;
using record_test::TempDir;
using Writer = common::utils::MemoryMappedFileWriter<false>;

// The size checks below rely on the recorder growing its file in steps of exactly this size. It is
// also the window a writer falls back to when asked for zero or a negative size.
constexpr std::size_t kWindow = 0x2000000;  // 32 MiB

// Byte i is seed + i * 31 modulo 256, so seed 7 gives 7, 38, 69. Neighbouring bytes always differ,
// which makes a shifted or dropped byte show up in a comparison.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
  return bytes;
}

TEST(Recorder, NeverOpenedWritesNothing) {
  Recorder recorder;
  EXPECT_FALSE(recorder.Ok());
  const Bytes data{1, 2};
  EXPECT_FALSE(recorder.Write(data.data(), data.size()));
}

TEST(Recorder, TenBytesLeaveATenByteFileAfterClose) {
  TempDir dir;
  const std::string path = dir.File("sensor.log.ins");
  const Bytes data = Pattern(10, 7);
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.Open(path));
    EXPECT_TRUE(recorder.Ok());
    // A zero-length write succeeds and adds nothing; the final comparison would show any stray
    // byte.
    EXPECT_TRUE(recorder.Write(data.data(), 0));
    ASSERT_TRUE(recorder.Write(data.data(), data.size()));
    EXPECT_EQ(ReadAll(path).size(), kWindow) << "a whole window is reserved while open";
  }
  // Only valid after the inner scope ends: the recorder's destructor closes the file and cuts it
  // from a full window to 10 bytes.
  EXPECT_EQ(ReadAll(path), data);
}

TEST(Recorder, WriteAcrossTheWindowBoundaryIsWhole) {
  TempDir dir;
  const std::string path = dir.File("log");
  // Leaves 8 bytes free in the first window, so the 16-byte tail is split 8 and 8 across the
  // boundary.
  const Bytes fill = Pattern(kWindow - 8, 1);
  const Bytes tail = Pattern(16, 0xA0);
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.Open(path));
    ASSERT_TRUE(recorder.Write(fill.data(), fill.size()));
    ASSERT_TRUE(recorder.Write(tail.data(), tail.size()));
    EXPECT_TRUE(recorder.Ok());
    EXPECT_EQ(ReadAll(path).size(), 2 * kWindow);
  }
  const Bytes bytes = ReadAll(path);
  // Must stop the test on a mismatch, because the std::equal calls below would read past the end
  // of a shorter file.
  ASSERT_EQ(bytes.size(), fill.size() + tail.size());
  EXPECT_TRUE(std::equal(fill.begin(), fill.end(), bytes.begin()));
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(fill.size())));
}

TEST(Recorder, OneWriteLongerThanAWindowSpansSeveral) {
  TempDir dir;
  const std::string path = dir.File("long");
  // Needs three windows from a single call: two full ones and 100 bytes in the third.
  const Bytes data = Pattern(2 * kWindow + 100, 3);
  {
    Recorder recorder;
    ASSERT_TRUE(recorder.Open(path));
    ASSERT_TRUE(recorder.Write(data.data(), data.size()));
  }
  EXPECT_EQ(ReadAll(path), data);
}

TEST(Recorder, OpenTwiceStartsTheFileAfresh) {
  TempDir dir;
  const std::string path = dir.File("again");
  Recorder recorder;
  ASSERT_TRUE(recorder.Open(path));
  const Bytes first = Pattern(100, 1);
  ASSERT_TRUE(recorder.Write(first.data(), first.size()));
  // Reopening the same path while it is still open discards the first 100 bytes, so only the 3
  // bytes of the second write remain.
  ASSERT_TRUE(recorder.Open(path));
  const Bytes second = Pattern(3, 9);
  ASSERT_TRUE(recorder.Write(second.data(), second.size()));
  ASSERT_TRUE(recorder.Open(dir.File("other")));  // closes "again"
  EXPECT_EQ(ReadAll(path), second);
}

TEST(Recorder, MissingFolderFailsCleanly) {
  TempDir dir;
  Recorder recorder;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder.Open(dir.File("no/such/folder/sensor.log.ins")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The text after "due to " is left unchecked, since the system's error wording can vary.
  EXPECT_NE(err.find("Failed to open " + dir.File("no/such/folder/sensor.log.ins") + " due to "), std::string::npos)
      << err;
  EXPECT_FALSE(recorder.Ok());
  const Bytes data{1};
  EXPECT_FALSE(recorder.Write(data.data(), data.size()));
}

TEST(Recorder, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  TempDir dir;
  const std::string target = dir.File("precious");
  record_test::WriteAll(target, {'k', 'e', 'e', 'p'});
  const std::string link = dir.File("sensor.log.ins");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  Recorder recorder;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(recorder.Open(link));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(recorder.Ok());
  // An open that followed the link and resized the file would change these four bytes.
  EXPECT_EQ(ReadAll(target), (Bytes{'k', 'e', 'e', 'p'}));
}

// A file system that cannot back the next window (here: the process's file
// size limit) makes Write fail; nothing is stored into an unbacked mapping.
TEST(Recorder, NoRoomForTheNextWindowIsAnErrorNotACrash) {
  TempDir dir;
  const std::string path = dir.File("full");
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // By default SIGXFSZ ends the process. Ignoring it turns growth past the limit into an ordinary
  // error that Write can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = previous;
  // 48 MiB lets the first 32 MiB window fit but not growth to 64 MiB. Only the soft limit is
  // lowered, so it can be raised again without privileges.
  limited.rlim_cur = kWindow + kWindow / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Bytes fill = Pattern(kWindow, 5);
  // Results are kept and asserted only after the limit and signal handler are restored. A failing
  // ASSERT returns at once and would leave both in force for later tests.
  bool opened = false;
  bool second_window = true;
  {
    Recorder recorder;
    opened = recorder.Open(path);
    if (opened) {
      EXPECT_TRUE(recorder.Write(fill.data(), fill.size())) << "fills window 0 exactly";
      ::testing::internal::CaptureStderr();
      // One byte more than the full window forces the move to window 1, which the limit forbids.
      second_window = recorder.Write(fill.data(), 1);
      ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(recorder.Ok());
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(second_window);
  // The failed write must not cost earlier data: all 32 MiB of the first window survive the close.
  EXPECT_EQ(ReadAll(path), fill) << "cut to the bytes written";
}

struct WindowCase {
  std::int32_t requested;
  std::int32_t expected;
};

class WriterWindow : public ::testing::TestWithParam<WindowCase> {};

// Open is not called, so the size has to be settled by the constructor and the path need not
// exist.
TEST_P(WriterWindow, SizeIsAPageMultipleOrAPowerOfTwo) {
  ASSERT_EQ(::sysconf(_SC_PAGESIZE), 4096) << "table written for 4096-byte pages";
  Writer writer("/nonexistent/unused", GetParam().requested);
  EXPECT_EQ(writer.window_size(), GetParam().expected);
}

// Zero and negative requests give the default window. Page multiples are kept even when not a
// power of two, as with 12288 (3 * 4096). Other sizes are raised: 5000 to 8192, and 1 to a whole
// page.
INSTANTIATE_TEST_SUITE_P(Sizes, WriterWindow,
                         ::testing::Values(WindowCase{0, 0x2000000}, WindowCase{-5, 0x2000000},
                                           WindowCase{8192, 8192}, WindowCase{12288, 12288},
                                           WindowCase{5000, 8192}, WindowCase{1, 4096}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           // Test names may not contain a minus sign, so -5 becomes "minus5".
                           const std::int32_t r = info.param.requested;
                           return (r < 0 ? "minus" + std::to_string(-r) : std::to_string(r));
                         });

TEST(MemoryMappedFileWriter, SmallWindowsSlideAndTheFileIsCutOnClose) {
  TempDir dir;
  const std::string path = dir.File("small");
  const Bytes data = Pattern(3 * 4096 + 5, 11);
  {
    Writer writer(path, 4096);
    ASSERT_TRUE(writer.Open());
    // Window by window, in uneven pieces, one of which fills a window exactly.
    ASSERT_TRUE(writer.Write(data.data(), 4096));
    // Covers offsets 4096 to 9095: all of window 1 and 904 bytes of window 2.
    ASSERT_TRUE(writer.Write(data.data() + 4096, 5000));
    // The last 3197 bytes put 3192 in window 2 and 5 in window 3.
    ASSERT_TRUE(writer.Write(data.data() + 9096, data.size() - 9096));
    // Counts the 12293 bytes stored, not the space reserved for whole windows.
    EXPECT_EQ(writer.written(), data.size());
    writer.Close();
    EXPECT_FALSE(writer.mapped());
    EXPECT_FALSE(writer.Write(data.data(), 1)) << "closed";
  }
  EXPECT_EQ(ReadAll(path), data);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
