// The replay bridge's parameter rules, from a table of parameter values typed
// as the parameter server holds them (no master).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "playbridge/replay_bridge_params.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::Bool;
using ros_testing::Dbl;
using ros_testing::Int;
using ros_testing::ParamTable;
using ros_testing::Str;
using Kind = ParamError::Kind;

ParamTable Complete() {
  return ParamTable{{"input_config", Str("/data/replay.json")},
                    {"start", Int(0)},
                    {"duration", Int(0)},
                    {"sleep_offset_ns", Int(200000)},
                    {"base_path", Str("")},
                    {"sender_buffer_size", Int(10)},
                    {"sim_time_rate", Int(200)},
                    {"pause", Bool(false)},
                    {"rate", Dbl(1.0)},
                    {"autostart", Bool(false)},
                    {"run_with_keyboard_control", Bool(true)},
                    {"rosbag", Str("")},
                    {"topic", Str("")},
                    {"time_field_smooth", Bool(false)}};
}

struct RefusedCase {
  const char* label;
  ParamTable values;
  const char* bad;
  Kind kind;
  const char* fragment;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class ReplayBridgeRefusedParamTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReplayBridgeRefusedParamTest, IsAStartUpErrorNamingTheParameter) {
  const RefusedCase& c = GetParam();
  ReplayBridgeParams params;
  params.input_config = "untouched";
  std::vector<ParamError> errors;
  EXPECT_FALSE(ReadReplayBridgeParams(c.values, &params, &errors));
  EXPECT_EQ(params.input_config, "untouched");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].name, c.bad);
  EXPECT_EQ(errors[0].kind, c.kind);
  EXPECT_NE(errors[0].text.find(std::string("~") + c.bad), std::string::npos) << errors[0].text;
  EXPECT_NE(errors[0].text.find(c.fragment), std::string::npos) << errors[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplayBridgeRefusedParamTest,
    ::testing::Values(
        RefusedCase{"DurationNegative", Complete().Set("duration", Int(-5)), "duration", Kind::kOutOfRange,
                    "= -5 is out of range: must be 0 or more"},
        RefusedCase{"DurationFraction", Complete().Set("duration", Dbl(2.5)), "duration", Kind::kWrongType,
                    "must be an integer"},
        RefusedCase{"StartNegative", Complete().Set("start", Int(-1)), "start", Kind::kOutOfRange, "0 or more"},
        RefusedCase{"SleepOffsetNegative", Complete().Set("sleep_offset_ns", Int(-1)), "sleep_offset_ns",
                    Kind::kOutOfRange, "0 or more"},
        RefusedCase{"SenderBufferZero", Complete().Set("sender_buffer_size", Int(0)), "sender_buffer_size",
                    Kind::kOutOfRange, "1 or more"},
        RefusedCase{"ClockRateZero", Complete().Set("sim_time_rate", Int(0)), "sim_time_rate", Kind::kOutOfRange,
                    "1 or more"},
        RefusedCase{"RateZero", Complete().Set("rate", Dbl(0.0)), "rate", Kind::kOutOfRange, "above 0"},
        RefusedCase{"RateNegative", Complete().Set("rate", Int(-2)), "rate", Kind::kOutOfRange, "above 0"},
        RefusedCase{"RateNaN", Complete().Set("rate", Dbl(std::nan(""))), "rate", Kind::kOutOfRange, "above 0"},
        RefusedCase{"RateBeyondAFloat", Complete().Set("rate", Dbl(1e300)), "rate", Kind::kOutOfRange, "above 0"},
        RefusedCase{"RateAsText", Complete().Set("rate", Str("fast")), "rate", Kind::kWrongType,
                    "must be a number, not the string \"fast\""},
        RefusedCase{"PauseAsText", Complete().Set("pause", Str("yes")), "pause", Kind::kWrongType,
                    "must be true or false, not the string \"yes\""},
        RefusedCase{"KeyboardAsInteger", Complete().Set("run_with_keyboard_control", Int(0)),
                    "run_with_keyboard_control", Kind::kWrongType, "not the integer 0"},
        RefusedCase{"BasePathAsNumber", Complete().Set("base_path", Int(7)), "base_path", Kind::kWrongType,
                    "must be a string"},
        RefusedCase{"RosbagMissing", Complete().Remove("rosbag"), "rosbag", Kind::kMissing, "is not set"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST(ReplayBridgeParamsTest, ACompleteSetIsTakenAsGiven) {
  ReplayBridgeParams p;
  ASSERT_TRUE(ReadReplayBridgeParams(Complete().Set("rate", Int(2)).Set("duration", Int(5)), &p));
  EXPECT_EQ(p.input_config, "/data/replay.json");
  EXPECT_EQ(p.duration, 5);
  EXPECT_DOUBLE_EQ(p.rate, 2.0);
  EXPECT_EQ(p.sim_time_rate, 200);
  EXPECT_TRUE(p.run_with_keyboard_control);
}

TEST(ReplayBridgeParamsTest, TheHelpTableListsWhatTheBridgeReads) {
  ParamTable table = Complete();
  ReplayBridgeParams p;
  ASSERT_TRUE(ReadReplayBridgeParams(table, &p));
  std::set<std::string> documented;
  for (const ParamDoc& d : ReplayBridgeParamDocs()) documented.insert(d.name);
  EXPECT_EQ(table.asked(), documented);
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
