// The lidar node's parameter rules, from a table of parameter values typed as
// the parameter server holds them, instead of a parameter server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "lidar_node_params.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

// The smallest table the reader accepts: `sensor_config_folder` is required, and `record_path` is
// too because recording is on unless `enable_record` says otherwise. `/tmp` has to be an existing,
// writable folder, since the reader looks at it while recording. Each call builds a fresh table,
// so the `Set` and `Remove` calls of one row can't leak into another.
ParamTable Minimal() { return ParamTable{{"sensor_config_folder", Str("/cfg")}, {"record_path", Str("/tmp")}}; }

// A parameter set the reader takes.
struct ParamCase {
  // Becomes the last part of the test's name, so it has to be unique within the table and made of
  // letters, digits and underscores only, as GoogleTest demands.
  const char* label;
  ParamTable values;
  const char* line;          ///< front-end line expected, or empty
  // The whole outcome, defaults included, so a row that changes one parameter also checks that the
  // others kept their values.
  LidarNodeParams expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `ParamCase`. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.label; }

// Three bools in a row compile in any order, so mind the sequence: device time, replay, record.
// `Expected(10.0, true, true, false, "")` means device time on, replaying, not recording. The
// config folder is fixed at the one `Minimal()` sets; a row with another folder has to adjust the
// result.
LidarNodeParams Expected(double hz, bool device_time, bool replay, bool record, const std::string& record_path) {
  LidarNodeParams p;
  p.timer_frequency = hz;
  p.sensor_config_folder = "/cfg";
  p.use_device_time = device_time;
  p.replay = replay;
  p.enable_record = record;
  p.record_path = record_path;
  return p;
}

// Empty, as the cases share no set-up; it ties the test body to the table, which refer to each
// other by this name.
class LidarParamTableTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(LidarParamTableTest, ReadsAsTheNodeDoes) {
  const ParamCase& c = GetParam();
  // Has to exist before the read, or the lines the reader logs would be missed.
  testing::LogCapture capture;
  LidarNodeParams params;
  std::vector<ParamError> errors;
  EXPECT_TRUE(ReadLidarNodeParams(c.values, &params, &errors));
  // An empty `line` skips the check; it does not assert that nothing was logged. Silence needs a
  // test of its own, as `ReplayWithoutRecordingLogsNoWarning` has.
  if (*c.line != '\0') {
    EXPECT_TRUE(capture.Contains(c.line)) << c.line;
  }
  EXPECT_TRUE(errors.empty());
  // Exact comparison of doubles works here because nothing is computed: 0.1 is the same literal in
  // the table and in the expectation, and the integer 5 converts to exactly 5.0.
  EXPECT_EQ(params.timer_frequency, c.expected.timer_frequency);
  EXPECT_EQ(params.sensor_config_folder, c.expected.sensor_config_folder);
  EXPECT_EQ(params.use_device_time, c.expected.use_device_time);
  EXPECT_EQ(params.replay, c.expected.replay);
  EXPECT_EQ(params.enable_record, c.expected.enable_record);
  EXPECT_EQ(params.record_path, c.expected.record_path);
}

// Replay wins over recording. In `ReplayTurnsRecordingOff`, `enable_record` is unset and so true,
// `replay` switches it off with a logged line, and the absent `record_path` is then no error and
// stays empty. `FrequencyBounds` shows that the lower limit of 0.1 itself is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, LidarParamTableTest,
    ::testing::Values(
        ParamCase{"Defaults", Minimal(), "", Expected(10.0, true, false, true, "/tmp")},
        ParamCase{"FrequencyGiven", Minimal().Set("timer_frequency", Dbl(20.0)), "",
                  Expected(20.0, true, false, true, "/tmp")},
        ParamCase{"FrequencyAsInteger", Minimal().Set("timer_frequency", Int(5)), "",
                  Expected(5.0, true, false, true, "/tmp")},
        ParamCase{"FolderEmptyPasses", Minimal().Set("sensor_config_folder", Str("")), "",
                  [] {
                    // An empty folder name is accepted and passed on as it is, whereas an unset
                    // one is refused (`FolderMissing`).
                    LidarNodeParams p = Expected(10.0, true, false, true, "/tmp");
                    p.sensor_config_folder.clear();
                    return p;
                  }()},
        ParamCase{"NoRecordNeedsNoPath", Minimal().Remove("record_path").Set("enable_record", Bool(false)), "",
                  Expected(10.0, true, false, false, "")},
        ParamCase{"NoRecordLooksAtNoFolder",
                  Minimal().Set("record_path", Str("/nonexistent/rec")).Set("enable_record", Bool(false)), "",
                  Expected(10.0, true, false, false, "/nonexistent/rec")},
        ParamCase{"ReplayLooksAtNoFolder", Minimal().Set("record_path", Str("")).Set("replay", Bool(true)),
                  "[LidarWrapper] Invalid config: cannot record when replaying.",
                  Expected(10.0, true, true, false, "")},
        ParamCase{"FrequencyBounds", Minimal().Set("timer_frequency", Dbl(0.1)), "",
                  Expected(0.1, true, false, true, "/tmp")},
        ParamCase{"ReplayTurnsRecordingOff", Minimal().Remove("record_path").Set("replay", Bool(true)),
                  "[LidarWrapper] Invalid config: cannot record when replaying.",
                  Expected(10.0, true, true, false, "")},
        ParamCase{
            "ReplayWithoutRecord",
            Minimal().Set("replay", Bool(true)).Set("enable_record", Bool(false)).Set("use_device_time", Bool(false)),
            "", Expected(10.0, false, true, false, "/tmp")}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.label); });

// Every ordered comparison with NaN is false, so a check of the form "below the minimum or above
// the maximum" would let it through; its row holds the reader to refusing it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// The tail of the range message, the same for each bad frequency. `FrequencyTiny` spells out a
// longer piece with the offending value in front.
constexpr const char* kFrequencyRule = "must be within 0.1 ... 200 Hz";

// An absent value is `kMissing`, a value of another type `kWrongType`, and a well-typed but
// unusable one `kOutOfRange`, which includes a record folder that is empty or doesn't exist. An
// integer passes as a frequency, so 1000 fails on range and not on type, but neither 1 nor "false"
// passes as a bool. At 1e-10 Hz the period is 1e10 s, too large for signed 32-bit seconds, while
// the 1e9 s of 1e-9 Hz would fit; the range refuses both.
INSTANTIATE_TEST_SUITE_P(
    Lidar, RefusedParamTest,
    ::testing::Values(RefusedCase{"FrequencyAsText", Minimal().Set("timer_frequency", Str("fast")), "timer_frequency",
                                  Kind::kWrongType, "must be a number, not the string \"fast\""},
                      RefusedCase{"FrequencyZero", Minimal().Set("timer_frequency", Dbl(0.0)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyNegative", Minimal().Set("timer_frequency", Dbl(-1.0)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyNaN", Minimal().Set("timer_frequency", Dbl(kNaN)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyInfinite", Minimal().Set("timer_frequency", Dbl(kInf)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyPeriodOverflows", Minimal().Set("timer_frequency", Dbl(1e-10)),
                                  "timer_frequency", Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyTiny", Minimal().Set("timer_frequency", Dbl(1e-9)), "timer_frequency",
                                  Kind::kOutOfRange, "= 1e-09 is out of range: must be within 0.1 ... 200 Hz"},
                      RefusedCase{"FrequencyBelowRange", Minimal().Set("timer_frequency", Dbl(0.05)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"FrequencyAboveRange", Minimal().Set("timer_frequency", Int(1000)), "timer_frequency",
                                  Kind::kOutOfRange, kFrequencyRule},
                      RefusedCase{"RecordFolderMissing", Minimal().Set("record_path", Str("/nonexistent/rec")),
                                  "record_path", Kind::kOutOfRange,
                                  "= \"/nonexistent/rec\" is out of range: must be an existing, writable folder while "
                                  "recording (enable_record is true; it does not exist)"},
                      RefusedCase{"RecordFolderEmpty", Minimal().Set("record_path", Str("")), "record_path",
                                  Kind::kOutOfRange, "(enable_record is true; it is empty)"},
                      RefusedCase{"FolderMissing", Minimal().Remove("sensor_config_folder"), "sensor_config_folder",
                                  Kind::kMissing, "is not set", "[LidarWrapper] Sensor config folder not specified."},
                      RefusedCase{"FolderNotAString", Minimal().Set("sensor_config_folder", Int(3)),
                                  "sensor_config_folder", Kind::kWrongType, "must be a string, not the integer 3",
                                  "[LidarWrapper] parameter ~sensor_config_folder must be a string"},
                      RefusedCase{"DeviceTimeAsText", Minimal().Set("use_device_time", Str("false")), "use_device_time",
                                  Kind::kWrongType, "must be true or false, not the string \"false\""},
                      RefusedCase{"ReplayAsText", Minimal().Set("replay", Str("yes")), "replay", Kind::kWrongType,
                                  "must be true or false, not the string \"yes\"",
                                  "[LidarWrapper] parameter ~replay must be true or false, not the string \"yes\""},
                      RefusedCase{"ReplayAsInteger", Minimal().Set("replay", Int(1)), "replay", Kind::kWrongType,
                                  "not the integer 1"},
                      RefusedCase{"RecordAsText", Minimal().Set("enable_record", Str("no")), "enable_record",
                                  Kind::kWrongType, "not the string \"no\""},
                      RefusedCase{"RecordPathMissing", Minimal().Remove("record_path"), "record_path", Kind::kMissing,
                                  "is not set (required: a string, while enable_record is true)",
                                  "[LidarWrapper] Record path is not specified."},
                      RefusedCase{"RecordPathNotAString", Minimal().Set("record_path", Int(17)), "record_path",
                                  Kind::kWrongType, "must be a string, not the integer 17"},
                      // Checked also when nothing is recorded.
                      RefusedCase{"RecordPathNotAStringWithoutRecording",
                                  Minimal().Set("record_path", Int(17)).Set("enable_record", Bool(false)),
                                  "record_path", Kind::kWrongType, "must be a string, not the integer 17"}),
    RefusedCaseName);

TEST_P(RefusedParamTest, IsAStartUpErrorNamingTheParameter) {
  LidarNodeParams params;
  // The marker -123.0 lies outside the accepted range and differs from the default of 10, so it
  // can't be confused with a frequency the reader delivered.
  ExpectRefused(GetParam(), ReadLidarNodeParams, &params, &params.timer_frequency, -123.0);
}

// `enable_record` is set to false explicitly, because leaving it unset means true and would bring
// the warning.
TEST(LidarParamWarningTest, ReplayWithoutRecordingLogsNoWarning) {
  testing::LogCapture capture;
  LidarNodeParams params;
  // An assertion that stops the test, since after a failed read the missing warning would prove
  // nothing.
  ASSERT_TRUE(ReadLidarNodeParams(Minimal().Set("replay", Bool(true)).Set("enable_record", Bool(false)), &params));
  EXPECT_FALSE(capture.Contains("cannot record when replaying"));
}

// One start-up names every bad parameter.
TEST(LidarParamErrorsTest, EveryBadParameterIsNamed) {
  std::vector<ParamError> errors;
  LidarNodeParams params;
  // Two wrong types and one absent value in a single table, so a reader that stopped at its first
  // error would report too few.
  EXPECT_FALSE(ReadLidarNodeParams(
      Minimal().Set("replay", Str("yes")).Set("timer_frequency", Str("fast")).Remove("sensor_config_folder"), &params,
      &errors));
  std::vector<std::string> names;
  for (const auto& e : errors) names.push_back(e.name);
  // The comparison is order-sensitive: errors come in the reader's order, not the order in which
  // the table was changed. Moving a check within the reader means changing this list. The good
  // `record_path` must not appear, even though `replay` is unreadable.
  EXPECT_EQ(names, (std::vector<std::string>{"timer_frequency", "sensor_config_folder", "replay"}));
}

// Every parameter the node reads is in its --help table, and no other.
TEST(LidarParamDocsTest, TheTableListsWhatTheNodeReads) {
  // Starts from a table that reads without error, so no refusal interferes with what is asked for.
  // A parameter added to the reader needs its entry in `LidarNodeParamDocs()` as well.
  ExpectAsksForWhatItDocuments(Minimal(), ReadLidarNodeParams, LidarNodeParamDocs());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
