// The replay bridge's parameter rules, from a table of parameter values typed
// as the parameter server holds them (no master).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "playbridge/replay_bridge_params.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

// Exercises ReadReplayBridgeParams with in-memory tables, each built from a fresh full set of
// parameters, so cases share no state and a refusal can be put down to the one entry that was
// changed. The refused rows all run through one parameterised test that states the parameter, the
// kind of error and the wording expected. The remaining tests cover what is accepted: plain
// values, the ends of the ranges, and agreement between the reader and its help table. A parameter
// the reader comes to require must be added to this set too, since a missing one is refused.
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

// Each row breaks one entry and keeps the rest valid. Type and range are separate errors: a
// duration of 2.5 is a wrong type rather than being rounded, while a rate of integer -2 passes as
// a number and fails on range. NaN needs its own row because it compares false with both bounds,
// so a check for "below or above" would let it through. The rates 1e300 and 1e-300 would become
// infinity and zero if narrowed to a float before the check.
INSTANTIATE_TEST_SUITE_P(
    ReplayBridge, RefusedParamTest,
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
                    "must be within 1 ... 1000 Hz"},
        RefusedCase{"RateZero", Complete().Set("rate", Dbl(0.0)), "rate", Kind::kOutOfRange,
                    "must be within 0.1 ... 100"},
        RefusedCase{"RateNegative", Complete().Set("rate", Int(-2)), "rate", Kind::kOutOfRange,
                    "must be within 0.1 ... 100"},
        RefusedCase{"RateNaN", Complete().Set("rate", Dbl(std::nan(""))), "rate", Kind::kOutOfRange,
                    "must be within 0.1 ... 100"},
        RefusedCase{"RateBeyondAFloat", Complete().Set("rate", Dbl(1e300)), "rate", Kind::kOutOfRange,
                    "must be within 0.1 ... 100"},
        RefusedCase{"RateTiny", Complete().Set("rate", Dbl(1e-300)), "rate", Kind::kOutOfRange,
                    "= 1e-300 is out of range: must be within 0.1 ... 100"},
        RefusedCase{"RateJustBelowTheSlowest", Complete().Set("rate", Dbl(0.09)), "rate", Kind::kOutOfRange,
                    "must be within 0.1 ... 100"},
        RefusedCase{"ClockRateHuge", Complete().Set("sim_time_rate", Int(100000)), "sim_time_rate", Kind::kOutOfRange,
                    "must be within 1 ... 1000 Hz"},
        RefusedCase{"BagTopicNotAName", Complete().Set("topic", Str("/a#bad topic!")), "topic", Kind::kOutOfRange,
                    "= \"/a#bad topic!\" is out of range: each topic between '#' must be a ROS topic name ("},
        RefusedCase{"RateAsText", Complete().Set("rate", Str("fast")), "rate", Kind::kWrongType,
                    "must be a number, not the string \"fast\""},
        RefusedCase{"PauseAsText", Complete().Set("pause", Str("yes")), "pause", Kind::kWrongType,
                    "must be true or false, not the string \"yes\""},
        RefusedCase{"KeyboardAsInteger", Complete().Set("run_with_keyboard_control", Int(0)),
                    "run_with_keyboard_control", Kind::kWrongType, "not the integer 0"},
        RefusedCase{"BasePathAsNumber", Complete().Set("base_path", Int(7)), "base_path", Kind::kWrongType,
                    "must be a string"},
        RefusedCase{"RosbagMissing", Complete().Remove("rosbag"), "rosbag", Kind::kMissing, "is not set"}),
    RefusedCaseName);

TEST_P(RefusedParamTest, IsAStartUpErrorNamingTheParameter) {
  ReplayBridgeParams params;
  // The field input_config is valid in every row, so starting it as "untouched" can reveal a
  // reader that stores good values before it refuses a bad one.
  ExpectRefused(GetParam(), ReadReplayBridgeParams, &params, &params.input_config, std::string("untouched"));
}

TEST(ReplayBridgeParamsTest, ACompleteSetIsTakenAsGiven) {
  ReplayBridgeParams p;
  // The rate is given as an integer on purpose: a whole number such as 2 is typed that way on the
  // parameter server, and must still arrive as 2.0.
  ASSERT_TRUE(ReadReplayBridgeParams(Complete().Set("rate", Int(2)).Set("duration", Int(5)), &p));
  EXPECT_EQ(p.input_config, "/data/replay.json");
  EXPECT_EQ(p.duration, 5);
  EXPECT_DOUBLE_EQ(p.rate, 2.0);
  EXPECT_EQ(p.sim_time_rate, 200);
  EXPECT_TRUE(p.run_with_keyboard_control);
}

TEST(ReplayBridgeParamsTest, TheRangesIncludeTheirBounds) {
  ReplayBridgeParams p;
  // Takes the lowest rate with the highest clock rate; the next read swaps the ends. The topic
  // list splits at '#' into "/a", "b/c" and an empty last piece, so a relative name and a trailing
  // separator are both accepted.
  ASSERT_TRUE(ReadReplayBridgeParams(
      Complete().Set("rate", Dbl(0.1)).Set("sim_time_rate", Int(1000)).Set("topic", Str("/a#b/c#")), &p));
  EXPECT_DOUBLE_EQ(p.rate, 0.1);
  // Reading into the same object also shows that a second read replaces the earlier rate of 0.1.
  ASSERT_TRUE(ReadReplayBridgeParams(Complete().Set("rate", Int(100)).Set("sim_time_rate", Int(1)), &p));
  EXPECT_DOUBLE_EQ(p.rate, 100.0);
}

TEST(ReplayBridgeParamsTest, TheHelpTableListsWhatTheBridgeReads) {
  // Holds the reader and its documentation together, so a parameter added to or dropped from one
  // must change in the other.
  ExpectAsksForWhatItDocuments(Complete(), ReadReplayBridgeParams, ReplayBridgeParamDocs());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
