// The 14-byte CAN record: layout, round trip and refusal of malformed records.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/testing/fake_drivers.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

adStatus_t ToRecord(const CanFrame& frame, RawData* out) { return convert_data<CanFrame, RawData>(frame, out); }
adStatus_t FromRecord(const RawData& data, CanFrame* out) { return convert_data<RawData, CanFrame>(data, out); }

// `len` is stored as given and isn't derived from `bytes`, so a case can carry data beyond its
// length or a length above 8. Input past the eighth byte is ignored, and positions not supplied
// keep whatever a fresh CanFrame holds, which the layout cases expect to be zero.
CanFrame Frame(std::uint32_t id, std::uint16_t len, std::vector<std::uint8_t> bytes, std::uint64_t stamp) {
  CanFrame frame;
  frame.id = id;
  frame.len = len;
  for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) frame.data[i] = bytes[i];
  frame.timestamp = stamp;
  frame.tx_param = 100;
  return frame;
}

// The caller supplies only the area; the conversion has to set `raw.size`, and that size decides
// how many bytes are returned for comparison. The checks are EXPECT because gtest's ASSERT macros
// can't be used in a function that returns a value.
std::vector<std::uint8_t> Encode(const CanFrame& frame, std::uint64_t* stamp = nullptr) {
  std::uint8_t area[kCanRecordSize + 4] = {};
  RawData raw;
  raw.data = area;
  EXPECT_EQ(ToRecord(frame, &raw), AD_STATUS_SUCCESS);
  EXPECT_EQ(raw.size, kCanRecordSize);
  if (stamp != nullptr) *stamp = raw.timestamp;
  return std::vector<std::uint8_t>(area, area + raw.size);
}

TEST(CanRecordTest, LayoutIsLittleEndianIdLengthAndAllEightBytes) {
  struct Case {
    CanFrame frame;
    std::vector<std::uint8_t> record;
  };
  // Identifier in bytes 0-3, length in bytes 4-5, data in bytes 6-13, low byte first: 0x123 with
  // length 3 starts 23 01 00 00 03 00. The timestamp isn't among the 14 bytes; it travels in
  // RawData and is checked separately.
  const std::vector<Case> cases = {
      {Frame(0x123, 3, {1, 2, 3}, 77), {0x23, 0x01, 0x00, 0x00, 0x03, 0x00, 1, 2, 3, 0, 0, 0, 0, 0}},
      {Frame(0x18FF1234, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 5),
       {0x34, 0x12, 0xFF, 0x18, 0x08, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
      // Bytes beyond the length travel too.
      {Frame(0x7FF, 2, {9, 8, 7, 6, 5, 4, 3, 2}, 0), {0xFF, 0x07, 0, 0, 0x02, 0, 9, 8, 7, 6, 5, 4, 3, 2}},
      // The identifier is carried unchanged, even above 29 bits.
      {Frame(0xFFFFFFFF, 0, {}, 1), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.id);
    std::uint64_t stamp = 0;
    EXPECT_EQ(Encode(c.frame, &stamp), c.record);
    EXPECT_EQ(stamp, c.frame.timestamp);
  }
}

TEST(CanRecordTest, RoundTripKeepsIdLengthAllDataBytesAndStamp) {
  const CanFrame frame = Frame(0x18FF1234, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 1234567890123ull);
  std::uint8_t area[kCanRecordSize] = {};
  RawData raw;
  raw.data = area;
  ASSERT_EQ(ToRecord(frame, &raw), AD_STATUS_SUCCESS);
  CanFrame back;
  // Differs from the 100 that Frame() puts in the source, so a conversion that wrote this field
  // would show.
  back.tx_param = 42;
  ASSERT_EQ(FromRecord(raw, &back), AD_STATUS_SUCCESS);
  EXPECT_EQ(back.id, frame.id);
  EXPECT_EQ(back.len, frame.len);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back.data[i], frame.data[i]) << i;
  EXPECT_EQ(back.timestamp, frame.timestamp);
  EXPECT_EQ(back.tx_param, 42) << "tx_param does not travel";
}

TEST(CanRecordTest, MalformedRecordsAreRefusedWithoutTouchingTheFrame) {
  // One valid 14-byte record followed by six filler bytes, so the 20-byte case stays inside real
  // memory.
  std::uint8_t area[20] = {0x23, 0x01, 0, 0, 0x03, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  struct Case {
    std::uint32_t size;
    std::uint8_t len_low;
    adStatus_t expected;
  };
  const std::vector<Case> cases = {
      {14, 3, AD_STATUS_SUCCESS},           {20, 3, AD_STATUS_INVALID_ARGUMENTS},
      {13, 3, AD_STATUS_INVALID_ARGUMENTS}, {0, 3, AD_STATUS_INVALID_ARGUMENTS},
      {14, 8, AD_STATUS_SUCCESS},           {14, 9, AD_STATUS_INVALID_ARGUMENTS},
  };
  testing::LogCapture capture;
  {
    orvanta::testing::EveryLinePrinted every_line;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.size) + "/" + ::testing::PrintToString(int{c.len_low}));
      // Low byte of the length field; byte 5 stays 0, so the decoded length equals `len_low`. The
      // area is shared by the cases, so each one must set it again.
      area[4] = c.len_low;
      RawData raw;
      raw.data = area;
      raw.size = c.size;
      raw.timestamp = 9;
      // Every value checked after a refusal differs from what the record would decode to, so even
      // a partial write is caught.
      CanFrame frame = Frame(0x555, 1, {0xEE}, 1);
      EXPECT_EQ(FromRecord(raw, &frame), c.expected);
      if (c.expected == AD_STATUS_SUCCESS) {
        EXPECT_EQ(frame.id, 0x123u);
        EXPECT_EQ(frame.len, c.len_low);
        EXPECT_EQ(frame.timestamp, 9u);
      } else {
        EXPECT_EQ(frame.id, 0x555u);
        EXPECT_EQ(frame.len, 1u);
        EXPECT_EQ(frame.data[0], 0xEE);
        EXPECT_EQ(frame.timestamp, 1u);
      }
    }
  }
  // One line for each refusal: sizes 20, 13 and 0, and length 9.
  EXPECT_EQ(capture.Count(), 4u);
  EXPECT_TRUE(capture.Contains("[CAN_RECORD] 1 record of 20 bytes dropped; a CAN record has 14 bytes"))
      << (capture.Count() ? capture.Texts()[0] : "");
  EXPECT_TRUE(capture.Contains("[CAN_RECORD] 1 record with length 9, more than 8, dropped"));

  // The encoding direction refuses length 9 too, and `size` must still be 0 afterwards. This runs
  // after the line count, so it can't disturb it.
  CanFrame too_long = Frame(1, 9, {}, 0);
  std::uint8_t out_area[kCanRecordSize] = {};
  RawData out;
  out.data = out_area;
  EXPECT_EQ(ToRecord(too_long, &out), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(out.size, 0u);
}

TEST(CanRecordTest, NullOutputsReturnNullPointerWithTheStatusLine) {
  testing::LogCapture capture;
  CanFrame frame;
  EXPECT_EQ(ToRecord(frame, nullptr), AD_STATUS_NULL_POINTER);
  // Here the output object exists but its `data` was never pointed at memory, unlike the call
  // above.
  RawData no_area;
  EXPECT_EQ(ToRecord(frame, &no_area), AD_STATUS_NULL_POINTER);
  std::uint8_t area[kCanRecordSize] = {};
  // The input is given an area and the right size, leaving the null output as the reason to
  // refuse.
  RawData raw;
  raw.data = area;
  raw.size = kCanRecordSize;
  EXPECT_EQ(FromRecord(raw, nullptr), AD_STATUS_NULL_POINTER);
  // Three refused calls, three lines. The loop also pins the source file name in each line, so
  // moving the conversion to another file fails this test.
  ASSERT_EQ(capture.Count(), 3u);
  for (const auto& line : capture.Lines()) {
    EXPECT_EQ(line.level, kLogError);
    EXPECT_NE(line.text.find("can_frame_convert.cpp:"), std::string::npos) << line.text;
    EXPECT_NE(line.text.find(" null pointer"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
