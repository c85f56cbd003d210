// The monitor node's conversion of a node-state message into the library's
// record.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "monitor_wrapper.h"

namespace {

struct ConversionCase {
  const char* name;
  std::uint8_t status;
  std::uint32_t pid;
  std::uint8_t is_nodelet;
  // Statuses are compared as int because a std::uint8_t would be printed as a character when a
  // check fails.
  int expected_status;
  std::int32_t expected_pid;
  bool expected_nodelet;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

class NodeStateRecordTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(NodeStateRecordTest, CopiesFieldsWithoutMapping) {
  const ConversionCase& c = GetParam();
  ad_monitor_msgs::NodeStateInfo msg;
  msg.header.frame_id = "ignored";
  msg.name = "lidar";
  msg.status = c.status;
  msg.pid = c.pid;
  msg.is_nodelet = c.is_nodelet;
  // Too large for a double to hold exactly: near this value doubles lie 256 apart, so a conversion
  // that passed through one would change the last digits and fail the check below.
  msg.wall_time_ns = 1700000000123456789ull;
  msg.ext_data = {1, 2, 3};
  const auto record = ToNodeStateRecord(msg);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->name, "lidar");
  EXPECT_EQ(static_cast<int>(record->status), c.expected_status);
  EXPECT_EQ(record->pid, c.expected_pid);
  EXPECT_EQ(record->is_nodelet, c.expected_nodelet);
  EXPECT_EQ(record->wall_time_ns, 1700000000123456789ull);
}

// The pid is unsigned in the message and signed in the record: 4294967295 has all 32 bits set,
// which reads as -1. The nodelet byte 2 checks that the flag is tested against zero and not
// against 1.
const ConversionCase kCases[] = {
    {"Running", ad_monitor_msgs::NodeStateInfo::RUNNING, 1234, 0, 2, 1234, false},
    // The message's UNKNOWN 9 stays 9 (shown as "NONE" by the library).
    {"UnknownStaysNine", ad_monitor_msgs::NodeStateInfo::UNKNOWN, 1, 0, 9, 1, false},
    {"AnyNonZeroNodeletByteIsTrue", 0, 1, 2, 0, 1, true},
    {"PidKeepsItsBits", 4, 4294967295u, 1, 4, -1, true},
};

INSTANTIATE_TEST_SUITE_P(Messages, NodeStateRecordTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

}  // namespace
