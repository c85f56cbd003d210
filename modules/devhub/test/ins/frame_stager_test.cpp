// Staging the newest camera frame in device memory (host implementation).
#include "parser/pylon_camera/frame_stager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/fake_drivers.h"
#include "devhub/testing/wait.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::FlakyDeviceMemory;

// One 8-byte device buffer serves every frame: a second Stage writes over the first instead of
// allocating again, as the single allocation counted at the end confirms.
TEST(FrameStager, StagesAndReadsBackWithStamp) {
  auto memory = std::make_shared<FlakyDeviceMemory>();
  {
    FrameStager stager(memory, 8);
    ASSERT_TRUE(stager.allocated());
    std::vector<std::uint8_t> out(8, 0xEE);
    // A non-zero start value shows that Read itself writes 0 when nothing is staged.
    std::uint64_t stamp = 99;
    stager.Read(out.data(), &stamp, 8);
    EXPECT_EQ(stamp, 0u) << "nothing staged yet";

    const std::vector<std::uint8_t> big = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(stager.Stage(big.data(), big.size(), 1000));
    const std::vector<std::uint8_t> small = {9, 9, 9};
    ASSERT_TRUE(stager.Stage(small.data(), small.size(), 2000));
    stager.Read(out.data(), &stamp, 8);
    EXPECT_EQ(stamp, 2000u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 9, 9, 4, 5, 6, 7, 8}))
        << "a smaller frame overwrites only its own length";

    // A request beyond the device buffer is cut to it, never read past it.
    std::vector<std::uint8_t> wide(64, 0xEE);
    stager.Read(wide.data(), &stamp, 64);
    // Of the 64 bytes asked for, 8 are delivered: index 7 is the last staged byte, and index 8
    // still holds the fill value.
    EXPECT_EQ(wide[7], 8);
    EXPECT_EQ(wide[8], 0xEE);

    // A frame larger than the buffer is refused and the staged one stays.
    const std::vector<std::uint8_t> oversized(9, 7);
    EXPECT_FALSE(stager.Stage(oversized.data(), oversized.size(), 3000));
    stager.Read(out.data(), &stamp, 8);
    // The size is refused before anything is changed, so stamp 2000 survives. A copy that fails
    // after it was begun resets the stamp to 0 instead, as
    // FailedCopyDropsTheStampOfTheOverwrittenFrame shows.
    EXPECT_EQ(stamp, 2000u);
  }
  EXPECT_EQ(memory->allocations, 1);
  EXPECT_EQ(memory->frees, 1);
}

TEST(FrameStager, FailedAllocationLeavesNothingHalfStaged) {
  auto memory = std::make_shared<FlakyDeviceMemory>();
  // Has to come before the stager is built, which allocates in its constructor.
  memory->fail_allocation = true;
  {
    FrameStager stager(memory, 16);
    EXPECT_FALSE(stager.allocated());
    const std::vector<std::uint8_t> frame(16, 1);
    EXPECT_FALSE(stager.Stage(frame.data(), frame.size(), 5));
    std::vector<std::uint8_t> out(16, 0xEE);
    std::uint64_t stamp = 42;
    stager.Read(out.data(), &stamp, 16);
    EXPECT_EQ(stamp, 0u);
    EXPECT_EQ(out, std::vector<std::uint8_t>(16, 0xEE));
  }
  EXPECT_EQ(memory->uploads, 0) << "no copy into a buffer that does not exist";
  EXPECT_EQ(memory->downloads, 0);
  EXPECT_EQ(memory->frees, 0);
}

// A failed copy may have overwritten part of the device buffer, so neither the old stamp 10 nor
// the new stamp 20 would describe its content. Stamp 0 marks it as holding no frame.
TEST(FrameStager, FailedCopyDropsTheStampOfTheOverwrittenFrame) {
  auto memory = std::make_shared<FlakyDeviceMemory>();
  FrameStager stager(memory, 4);
  const std::vector<std::uint8_t> frame = {1, 2, 3, 4};
  ASSERT_TRUE(stager.Stage(frame.data(), frame.size(), 10));
  memory->fail_upload = true;
  EXPECT_FALSE(stager.Stage(frame.data(), frame.size(), 20));
  std::uint64_t stamp = 1;
  std::vector<std::uint8_t> out(4);
  // Only the stamp is checked, as the bytes after a failed copy are not defined.
  stager.Read(out.data(), &stamp, 4);
  EXPECT_EQ(stamp, 0u);
}

TEST(DeviceMemory, DefaultImplementationWorksWithoutAGpu) {
  auto memory = MakeDeviceMemory();
  ASSERT_NE(memory, nullptr);
  void* a = memory->Allocate(64);
  void* b = memory->Allocate(64);
  // Contents are checked for the host implementation alone, because there the returned pointers
  // can be read directly. Elsewhere the test covers just allocating and freeing.
  if (std::string(memory->Name()) == "host") {
    ASSERT_NE(a, nullptr);
    const std::vector<std::uint8_t> src(64, 0x5A);
    EXPECT_TRUE(memory->CopyHostToDevice(a, src.data(), src.size()));
    EXPECT_TRUE(memory->CopyDeviceToDevice(b, a, 64));
    // The last byte of `b` is right only if both copies, host to `a` and `a` to `b`, ran over the
    // full 64 bytes.
    EXPECT_EQ(static_cast<std::uint8_t*>(b)[63], 0x5A);
  }
  memory->Free(a);
  memory->Free(b);
  // Freeing null must be harmless, so callers need no check after a failed allocation.
  memory->Free(nullptr);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
