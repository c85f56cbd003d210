// The camera frame parser staging the newest frame (host memory standing in
// for the device).
#include "devhub/parser/pylon_camera/camera_parser_pylon.h"

#include <gtest/gtest.h>

#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/fake_drivers.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using orvanta::testing::CommitRaw;
using orvanta::testing::FlakyDeviceMemory;
using orvanta::testing::MakeRawBuffer;
using orvanta::testing::WaitFor;

// Each queued frame gets its own size or fill value, so the bytes and the stamp read back show
// which one was staged.
TEST(CameraParserPylon, StagesOnlyTheNewestOfQueuedFrames) {
  orvanta::testing::LogCapture capture;
  auto buffer = MakeRawBuffer(16);
  auto memory = std::make_shared<FlakyDeviceMemory>();
  {
    CameraParserPylon parser(buffer, memory);
    Bytes out(16, 0);
    // Preset to a non-zero value, so that the 0 expected below can only have been written by the
    // read.
    unsigned long stamp = 7;
    parser.GetRawCameraData(out.data(), &stamp, 16);
    EXPECT_EQ(stamp, 0u) << "no frame yet";

    // All three frames are queued before Start, so the thread's first wait already finds the whole
    // backlog. Committed after Start, an older frame could be taken first and the upload count
    // would depend on scheduling.
    CommitRaw(*buffer, Bytes(16, 1), 100);
    CommitRaw(*buffer, Bytes(16, 2), 200);
    CommitRaw(*buffer, Bytes(8, 3), 300);
    ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
    // Staging runs on the parser thread, so the read is repeated until its stamp leaves 0. The
    // successful pass has also filled `out`.
    ASSERT_TRUE(WaitFor([&] {
      parser.GetRawCameraData(out.data(), &stamp, 16);
      return stamp != 0;
    }));
    EXPECT_EQ(stamp, 300u);
    EXPECT_EQ(memory->uploads.load(), 1) << "the two older frames are never copied";
    // No frame wrote bytes 8 to 15 of the device buffer, so only the first 8 are compared.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 3)) << "the newest frame, 8 bytes";

    // The buffer stops while the thread still runs, so it ends through the
    // buffer-stopped path whatever the scheduling.
    buffer->Stop();
    EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
    parser.Stop();
    EXPECT_TRUE(capture.Contains("[PYLON_PARSER] buffer stopped, consumer quit"));

    // The staged frame stays readable after the thread ended.
    Bytes again(4, 0);
    parser.GetRawCameraData(again.data(), &stamp, 4);
    EXPECT_EQ(stamp, 300u);
    EXPECT_EQ(again, Bytes(4, 3));
  }
  // Counted after the inner scope has destroyed the parser; the test's own pointer keeps the
  // memory object alive for that.
  EXPECT_EQ(memory->allocations.load(), 1);
  EXPECT_EQ(memory->frees.load(), 1);
}

TEST(CameraParserPylon, FailedAllocationStagesNothing) {
  auto buffer = MakeRawBuffer(16);
  auto memory = std::make_shared<FlakyDeviceMemory>();
  // Set before the parser is built, because the device buffer is allocated during construction.
  memory->fail_allocation = true;
  {
    CameraParserPylon parser(buffer, memory);
    CommitRaw(*buffer, Bytes(16, 1), 100);
    ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
    CommitRaw(*buffer, Bytes(16, 2), 200);
    parser.Stop();
    buffer->Stop();
    EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
    // The 0xEE fill and the stamp of 5 tell two results apart: the read must leave the bytes alone
    // but still set the stamp to 0.
    Bytes out(16, 0xEE);
    unsigned long stamp = 5;
    parser.GetRawCameraData(out.data(), &stamp, 16);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
  EXPECT_EQ(memory->uploads.load(), 0);
  EXPECT_EQ(memory->downloads.load(), 0);
  EXPECT_EQ(memory->frees.load(), 0);
}

// Covers both ways to end up without a consumer: a null buffer, and a buffer whose only consumer
// place is taken. Start succeeds in both, and Stop alone has to end the thread, since no buffer is
// stopped here.
TEST(CameraParserPylon, WithoutAConsumerTheThreadIdlesUntilStopped) {
  {
    orvanta::testing::LogCapture capture;
    auto memory = std::make_shared<FlakyDeviceMemory>();
    {
      CameraParserPylon parser(nullptr, memory);
      EXPECT_TRUE(capture.Contains("[CameraParserPylon] input buffer ptr is null"));
      EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS) << "join without start";
      ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
      // The first thread has not been joined yet, so a second Start is refused.
      EXPECT_EQ(parser.Start(), AD_STATUS_INTERNAL_ERROR);
      parser.Stop();
      EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
      unsigned long stamp = 9;
      // With nothing staged there is nothing to copy, so a null destination is accepted and only
      // the stamp is written.
      parser.GetRawCameraData(nullptr, &stamp, 16);
      EXPECT_EQ(stamp, 0u);
    }
    EXPECT_EQ(memory->allocations.load(), 0) << "no buffer, no device memory";
  }
  {
    orvanta::testing::LogCapture capture;
    auto buffer = MakeRawBuffer(16, 1);
    unsigned int taken = 0;
    // Takes the single place the buffer was made with, so the parser's own registration fails.
    ASSERT_EQ(buffer->RegisterConsumer(&taken), 0);
    auto memory = std::make_shared<FlakyDeviceMemory>();
    {
      CameraParserPylon parser(buffer, memory);
      EXPECT_TRUE(capture.Contains("[CameraParserPylon] Failed to register consumer"));
      CommitRaw(*buffer, Bytes(16, 1), 100);
      ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
      parser.Stop();
      EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
    }
    EXPECT_EQ(memory->allocations.load(), 1) << "device buffer allocated all the same";
    EXPECT_EQ(memory->uploads.load(), 0);
    EXPECT_EQ(memory->frees.load(), 1);
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
