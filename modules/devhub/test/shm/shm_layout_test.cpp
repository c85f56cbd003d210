// Cross-process layouts and the fixed name tables of the virtual camera header.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_mem_ipc.h"
#include "common/shm/shared_mutex.h"
#include "common/shm/virtual_camera_header.h"

namespace orvanta {
namespace sensor {
namespace {

static_assert(sizeof(shm::SharedMutex) == 96, "lock layout");
static_assert(sizeof(FrameChannelHeader) == 72, "frame channel header layout");
static_assert(sizeof(VirtualCameraHeader) == 680, "virtual camera header layout");
static_assert(sizeof(ReceiverTable) == 264 && sizeof(ImageTable) == 308, "table layouts");

// The counts land on the bytes other processes read them from.
TEST(VirtualCameraLayoutTest, CountsAndEntriesSitAtTheirOffsets) {
  alignas(8) unsigned char raw[sizeof(VirtualCameraHeader)] = {};
  auto* header = reinterpret_cast<VirtualCameraHeader*>(raw);
  ASSERT_TRUE(header->receivers.Append("rx", 0));
  ASSERT_TRUE(header->images.Append("left", ImageConfig(2, 3, 3)));
  ASSERT_TRUE(header->images.Append("right", ImageConfig(4, 5, 1)));
  header->user_count = 7;

  std::int32_t v = 0;
  std::memcpy(&v, raw + 356, 4);
  EXPECT_EQ(v, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 96), "rx");
  std::memcpy(&v, raw + 668, 4);
  EXPECT_EQ(v, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(raw + 364 + 76), "right");
  std::memcpy(&v, raw + 428 + 76, 4);
  EXPECT_EQ(v, 4);  // height of image 1
  std::memcpy(&v, raw + 436 + 76, 4);
  EXPECT_EQ(v, 1);  // channels of image 1
  std::memcpy(&v, raw + 672, 4);
  EXPECT_EQ(v, 7);
}

TEST(ImageConfigTest, ImageSizeIsRowsTimesColumnsTimesChannels) {
  EXPECT_EQ(ImageConfig(1080, 1920, 3).ImageSize(), 1080 * 1920 * 3);
  EXPECT_EQ(ImageConfig().ImageSize(), 0);
}

std::vector<std::string> Names(const ReceiverTable& table) {
  std::vector<std::string> names;
  EXPECT_TRUE(table.GetAll(&names, nullptr));
  return names;
}

TEST(StaticStrContainerTest, FifthAppendFailsAndChangesNothing) {
  ReceiverTable table;
  for (const char* name : {"a", "b", "c", "d"}) ASSERT_TRUE(table.Append(name, 0));
  EXPECT_FALSE(table.Append("e", 0));
  EXPECT_EQ(table.count(), 4);
  EXPECT_EQ(Names(table), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(StaticStrContainerTest, LongNameIsCutTo63Characters) {
  ReceiverTable table;
  const std::string name64(64, 'x');
  ASSERT_TRUE(table.Append(name64, 0));
  EXPECT_EQ(Names(table), (std::vector<std::string>{std::string(63, 'x')}));
  EXPECT_TRUE(table.Remove(name64));  // the full name is not what was stored
  EXPECT_EQ(table.count(), 1);
  EXPECT_TRUE(table.Remove(std::string(63, 'x')));
  EXPECT_EQ(table.count(), 0);
}

TEST(StaticStrContainerTest, RemoveKeepsOrderAndTakesTheFirstMatch) {
  ReceiverTable table;
  for (const char* name : {"a", "b", "c"}) table.Append(name, 0);
  table.Remove("b");
  EXPECT_EQ(Names(table), (std::vector<std::string>{"a", "c"}));

  ReceiverTable dup;
  for (const char* name : {"x", "y", "x", ""}) dup.Append(name, 0);
  dup.Remove("x");
  EXPECT_EQ(Names(dup), (std::vector<std::string>{"y", "x", ""}));
  dup.Remove("");  // an empty name is a name like any other
  EXPECT_EQ(Names(dup), (std::vector<std::string>{"y", "x"}));
  dup.Remove("absent");
  EXPECT_EQ(dup.count(), 2);
}

TEST(StaticStrContainerTest, GetAllNeedsNamesAndFillsValuesWhenAsked) {
  ImageTable table;
  table.Append("cam", ImageConfig(1, 2, 3));
  std::vector<ImageConfig> values(5);
  EXPECT_FALSE(table.GetAll(nullptr, &values));
  EXPECT_EQ(values.size(), 5u);
  std::vector<std::string> names;
  ASSERT_TRUE(table.GetAll(&names, &values));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].width, 2);
  EXPECT_EQ(names, (std::vector<std::string>{"cam"}));
}

// A table read from shared memory may be damaged by another process: it is
// refused instead of read past its slots.
TEST(StaticStrContainerTest, DamagedTableIsRefused) {
  struct Case {
    const char* what;
    std::int32_t count;
    bool unterminated;
  };
  for (const Case& c : {Case{"count above slots", 5, false}, Case{"negative count", -1, false},
                        Case{"name without terminator", 1, true}}) {
    alignas(8) unsigned char raw[sizeof(ReceiverTable)] = {};
    auto* table = reinterpret_cast<ReceiverTable*>(raw);
    std::memcpy(raw + 260, &c.count, 4);
    if (c.unterminated) std::memset(raw, 'z', 64);
    std::vector<std::string> names{"stale"};
    EXPECT_FALSE(table->GetAll(&names, nullptr)) << c.what;
    EXPECT_TRUE(names.empty()) << c.what;
    if (c.count != 1) {
      EXPECT_FALSE(table->Append("n", 0)) << c.what;
    }
    EXPECT_TRUE(table->Remove("n")) << c.what;
    EXPECT_FALSE(table->IsValid()) << c.what;
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
