// The canbus node's parameter rules, from a table of parameter values typed
// as the parameter server holds them (no master).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "canbus_wrapper.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

// The one parameter without a usable default.
ParamTable Minimal() { return ParamTable{{"vehicle_type", Str("LINCOLNMKZ_AS")}}; }

// Each row holds a test name, a parameter table, the parameter to blame, the kind of error and
// text expected in the message. Minimal() builds a fresh table on every call, so a row differs
// from an accepted start-up only by the value it sets. The exception is VehicleTypeDefault, whose
// empty table shows that the built-in "LINCOLNMKZ" is itself refused, which is what makes
// vehicle_type mandatory. The record_path rows leave enable_record unset and rely on its default
// of true. At the longest accepted message_timer, 1 s, a time-out of 100 times that is 1e11 ns.
INSTANTIATE_TEST_SUITE_P(
    Canbus, RefusedParamTest,
    ::testing::Values(
        RefusedCase{"ReplayAsText", Minimal().Set("replay", Str("yes")), "replay", Kind::kWrongType,
                    "must be true or false, not the string \"yes\""},
        RefusedCase{"ReplayAsInteger", Minimal().Set("replay", Int(1)), "replay", Kind::kWrongType,
                    "not the integer 1"},
        RefusedCase{"MessageTimerAsText", Minimal().Set("message_timer", Str("fast")), "message_timer",
                    Kind::kWrongType, "must be a number, not the string \"fast\""},
        RefusedCase{"MessageTimerZero", Minimal().Set("message_timer", Dbl(0.0)), "message_timer", Kind::kOutOfRange,
                    "= 0 is out of range"},
        RefusedCase{"MessageTimerNegative", Minimal().Set("message_timer", Dbl(-0.05)), "message_timer",
                    Kind::kOutOfRange, "= -0.05 is out of range"},
        RefusedCase{"MessageTimerNaN", Minimal().Set("message_timer", Dbl(std::nan(""))), "message_timer",
                    Kind::kOutOfRange, "out of range"},
        RefusedCase{"MessageTimerTooLong", Minimal().Set("message_timer", Dbl(1e10)), "message_timer",
                    Kind::kOutOfRange, "out of range"},
        // The report time-out (100 times it, in ns) overflowed from here.
        RefusedCase{"MessageTimerOverflowsTheTimeout", Minimal().Set("message_timer", Dbl(1e9)), "message_timer",
                    Kind::kOutOfRange, "= 1000000000 is out of range: must be within 0.001 ... 1 s"},
        RefusedCase{"MessageTimerLong", Minimal().Set("message_timer", Dbl(1e8)), "message_timer", Kind::kOutOfRange,
                    "= 100000000 is out of range: must be within 0.001 ... 1 s"},
        RefusedCase{"MessageTimerTiny", Minimal().Set("message_timer", Dbl(1e-9)), "message_timer", Kind::kOutOfRange,
                    "must be within 0.001 ... 1 s"},
        RefusedCase{"RecordFolderMissing", Minimal().Set("record_path", Str("/nonexistent/rec")), "record_path",
                    Kind::kOutOfRange, "(enable_record is true; it does not exist)"},
        RefusedCase{"RecordFolderEmpty", Minimal().Set("record_path", Str("")), "record_path", Kind::kOutOfRange,
                    "(enable_record is true; it is empty)"},
        RefusedCase{"RecordAsText", Minimal().Set("enable_record", Str("true")), "enable_record", Kind::kWrongType,
                    "not the string \"true\""},
        RefusedCase{"RecordPathAsNumber", Minimal().Set("record_path", Int(17)), "record_path", Kind::kWrongType,
                    "must be a string, not the integer 17"},
        RefusedCase{"VehicleTypeDefault", ParamTable{}, "vehicle_type", Kind::kOutOfRange,
                    "parameter ~vehicle_type = \"LINCOLNMKZ\" (its default when not set) is out of range: "
                    "must be one of LINCOLNMKZ_AS, LINCOLNMKZ_KVR"},
        RefusedCase{
            "VehicleTypeUnknown", Minimal().Set("vehicle_type", Str("TESLA")), "vehicle_type", Kind::kOutOfRange,
            "parameter ~vehicle_type = \"TESLA\" is out of range: must be one of LINCOLNMKZ_AS, LINCOLNMKZ_KVR"},
        RefusedCase{"VehicleTypeAsNumber", Minimal().Set("vehicle_type", Int(0)), "vehicle_type", Kind::kWrongType,
                    "must be a string"},
        RefusedCase{"YawOffsetAsText", Minimal().Set("yaw_rate_offset", Str("0.1")), "yaw_rate_offset",
                    Kind::kWrongType, "must be a number"},
        RefusedCase{"RollOffsetInfinite", Minimal().Set("roll_rate_offset", Dbl(INFINITY)), "roll_rate_offset",
                    Kind::kOutOfRange, "must be a finite number"},
        RefusedCase{"ClientTypeUnknown", Minimal().Set("can_client_type", Str("DATASPEED")), "can_client_type",
                    Kind::kOutOfRange,
                    "parameter ~can_client_type = \"DATASPEED\" is out of range: must be one of SOCKETCAN, DRIVEWORKS, "
                    "KVASER"},
        RefusedCase{"BaudrateAsNumber", Minimal().Set("can_client_baudrate", Int(500000)), "can_client_baudrate",
                    Kind::kWrongType, "must be a string, not the integer 500000"},
        RefusedCase{"ClientParamsAsList", Minimal().Set("can_client_params", Strs({"can0"})), "can_client_params",
                    Kind::kWrongType, "must be a string, not a list of 1 value"}),
    RefusedCaseName);

// Runs once for every row of the table above, so a new rule needs only a new row.
TEST_P(RefusedParamTest, IsAStartUpErrorNamingTheParameter) {
  CanbusNodeParams params;
  // The string "untouched" is neither the default "/tmp" nor a path used in any row, so it cannot
  // be confused with a value that the reader stored in record_path.
  ExpectRefused(GetParam(), ReadCanbusNodeParams, &params, &params.property.record_path, std::string("untouched"));
}

// Only vehicle_type is set here, so the other values checked come from the reader's defaults.
// Changing a default means changing this test too. Recording is on by default and its folder has
// to exist, so the read succeeds only on a machine that has /tmp.
TEST(CanbusParamsTest, AbsentParametersTakeTheirDefaults) {
  CanbusNodeParams params;
  // An assertion rather than an expectation: after a refused read, comparing the fields below
  // would say nothing about the defaults.
  ASSERT_TRUE(ReadCanbusNodeParams(Minimal(), &params));
  EXPECT_DOUBLE_EQ(params.property.message_timer, 0.01);
  EXPECT_TRUE(params.property.enable_record);
  EXPECT_EQ(params.property.record_path, "/tmp");
  EXPECT_FALSE(params.replay);
  // This one is not a default: the name "LINCOLNMKZ_AS" from the table is turned into the number
  // 0.
  EXPECT_EQ(params.property.vehicle.vehicle_type, 0);
  EXPECT_EQ(params.property.vehicle.can_client_property.type, sensor::SOCKETCAN);
  EXPECT_EQ(params.property.vehicle.can_client_property.baudrate, "500K");
  EXPECT_EQ(params.property.vehicle.can_client_property.params, "vcan0");
  EXPECT_DOUBLE_EQ(params.property.vehicle.yaw_rate_offset, 0.0);
}

// Counterpart of the RecordFolderMissing row: the same path is refused there because enable_record
// is true, and accepted here because it is false. The folder check therefore depends on both
// parameters.
TEST(CanbusParamsTest, AMissingFolderIsNotLookedAtWhileNotRecording) {
  CanbusNodeParams params;
  ASSERT_TRUE(ReadCanbusNodeParams(
      Minimal().Set("enable_record", Bool(false)).Set("record_path", Str("/nonexistent/rec")), &params));
  // Skipping the check does not drop the value; the path is still stored as given.
  EXPECT_EQ(params.property.record_path, "/nonexistent/rec");
  EXPECT_FALSE(params.property.enable_record);
}

// An integer is accepted where a number is wanted, unlike text, which is a wrong type. The value 1
// is also the upper end of the range 0.001 ... 1 s, so this pins that bound as inclusive.
TEST(CanbusParamsTest, AnIntegerMessageTimerIsSeconds) {
  CanbusNodeParams params;
  ASSERT_TRUE(ReadCanbusNodeParams(Minimal().Set("message_timer", Int(1)), &params));
  EXPECT_DOUBLE_EQ(params.property.message_timer, 1.0);
}

// One start-up names every bad parameter.
TEST(CanbusParamsTest, EveryBadParameterIsNamed) {
  // Passing an error list lets the test look at each refusal by name, so the reader must carry on
  // after the first bad parameter.
  std::vector<ParamError> errors;
  CanbusNodeParams params;
  // Three values are bad as set, and vehicle_type is bad because it is absent and its default is
  // refused, which makes four names. The absent record_path adds none, since its default folder is
  // accepted.
  EXPECT_FALSE(ReadCanbusNodeParams(
      ParamTable{{"replay", Str("yes")}, {"message_timer", Str("fast")}, {"can_client_type", Str("x")}}, &params,
      &errors));
  // A set makes the comparison independent of the order in which errors are reported; it also
  // merges repeated names, so the number of errors per parameter is not checked.
  std::set<std::string> names;
  for (const auto& e : errors) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"replay", "message_timer", "vehicle_type", "can_client_type"}));
}

// Ties the reader to its help table: a parameter added to, renamed in or removed from
// ReadCanbusNodeParams needs the same change in CanbusNodeParamDocs.
TEST(CanbusParamsTest, TheHelpTableListsWhatTheNodeReads) {
  ExpectAsksForWhatItDocuments(Minimal(), ReadCanbusNodeParams, CanbusNodeParamDocs());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
