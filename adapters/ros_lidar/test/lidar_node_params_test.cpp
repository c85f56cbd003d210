// The lidar node's parameter rules, from a table of
// parameter values instead of a parameter server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "groundwork/testing/log_capture.h"
#include "lidar_node_params.h"

namespace orvanta {
namespace ros_ad {
namespace {

using Value = std::variant<double, bool, std::string, int>;

/// Parameters by name; a value of another type than the one asked for reads
/// as unreadable, as on the parameter server.
class TableSource : public ParamSource {
 public:
  explicit TableSource(std::map<std::string, Value> values) : values_(std::move(values)) {}
  bool GetDouble(const std::string& name, double* out) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    // The parameter server hands an integer to a double read.
    if (const int* i = std::get_if<int>(&it->second)) {
      *out = *i;
      return true;
    }
    return Get(name, out);
  }
  bool GetBool(const std::string& name, bool* out) const override { return Get(name, out); }
  bool GetString(const std::string& name, std::string* out) const override { return Get(name, out); }

 private:
  template <class T>
  bool Get(const std::string& name, T* out) const {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    const T* value = std::get_if<T>(&it->second);
    if (value == nullptr) return false;
    *out = *value;
    return true;
  }
  std::map<std::string, Value> values_;
};

const std::map<std::string, Value> kMinimal{{"sensor_config_folder", std::string("/cfg")},
                                            {"record_path", std::string("/rec")}};

std::map<std::string, Value> With(std::map<std::string, Value> base, const std::map<std::string, Value>& more) {
  for (const auto& [name, value] : more) base[name] = value;
  return base;
}

std::map<std::string, Value> Without(std::map<std::string, Value> base, const std::string& name) {
  base.erase(name);
  return base;
}

struct ParamCase {
  const char* label;
  std::map<std::string, Value> values;
  bool ok;
  const char* line;          ///< front-end line expected, or empty
  LidarNodeParams expected;  ///< compared when ok
};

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

class LidarParamTableTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(LidarParamTableTest, ReadsAsTheNodeDoes) {
  const ParamCase& c = GetParam();
  testing::LogCapture capture;
  LidarNodeParams params;
  params.timer_frequency = -123.0;  // untouched on failure
  EXPECT_EQ(ReadLidarNodeParams(TableSource(c.values), &params), c.ok);
  if (*c.line != '\0') {
    EXPECT_TRUE(capture.Contains(c.line)) << c.line;
  }
  if (!c.ok) {
    EXPECT_EQ(params.timer_frequency, -123.0);
    return;
  }
  EXPECT_EQ(params.timer_frequency, c.expected.timer_frequency);
  EXPECT_EQ(params.sensor_config_folder, c.expected.sensor_config_folder);
  EXPECT_EQ(params.use_device_time, c.expected.use_device_time);
  EXPECT_EQ(params.replay, c.expected.replay);
  EXPECT_EQ(params.enable_record, c.expected.enable_record);
  EXPECT_EQ(params.record_path, c.expected.record_path);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, LidarParamTableTest,
    ::testing::Values(
        ParamCase{"Defaults", kMinimal, true, "", Expected(10.0, true, false, true, "/rec")},
        ParamCase{"FrequencyGiven", With(kMinimal, {{"timer_frequency", 20.0}}), true, "",
                  Expected(20.0, true, false, true, "/rec")},
        ParamCase{"FrequencyAsInteger", With(kMinimal, {{"timer_frequency", 5}}), true, "",
                  Expected(5.0, true, false, true, "/rec")},
        ParamCase{"FrequencyUnreadableTakesDefault", With(kMinimal, {{"timer_frequency", std::string("fast")}}),
                  true, "", Expected(10.0, true, false, true, "/rec")},
        ParamCase{"FrequencyZero", With(kMinimal, {{"timer_frequency", 0.0}}), false, "", {}},
        ParamCase{"FrequencyNegative", With(kMinimal, {{"timer_frequency", -1.0}}), false, "", {}},
        ParamCase{"FrequencyNaN", With(kMinimal, {{"timer_frequency", kNaN}}), false, "", {}},
        ParamCase{"FrequencyInfinite", With(kMinimal, {{"timer_frequency", kInf}}), false, "", {}},
        ParamCase{"FrequencyPeriodOverflows", With(kMinimal, {{"timer_frequency", 1e-10}}), false, "", {}},
        ParamCase{"FolderMissing", Without(kMinimal, "sensor_config_folder"), false,
                  "[LidarWrapper] Sensor config folder not specified.", {}},
        ParamCase{"FolderNotAString", With(kMinimal, {{"sensor_config_folder", 3}}), false,
                  "[LidarWrapper] Sensor config folder not specified.", {}},
        ParamCase{"FolderEmptyPasses", With(kMinimal, {{"sensor_config_folder", std::string()}}), true, "",
                  [] {
                    LidarNodeParams p = Expected(10.0, true, false, true, "/rec");
                    p.sensor_config_folder.clear();
                    return p;
                  }()},
        ParamCase{"RecordPathMissing", Without(kMinimal, "record_path"), false,
                  "[LidarWrapper] Record path is not specified.", {}},
        ParamCase{"NoRecordNeedsNoPath", With(Without(kMinimal, "record_path"), {{"enable_record", false}}), true, "",
                  Expected(10.0, true, false, false, "")},
        ParamCase{"ReplayTurnsRecordingOff", With(Without(kMinimal, "record_path"), {{"replay", true}}), true,
                  "[LidarWrapper] Invalid config: cannot record when replaying.",
                  Expected(10.0, true, true, false, "")},
        ParamCase{"ReplayWithoutRecordNoWarning",
                  With(kMinimal, {{"replay", true}, {"enable_record", false}, {"use_device_time", false}}), true, "",
                  Expected(10.0, false, true, false, "")}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.label); });

TEST(LidarParamWarningTest, ReplayWithoutRecordingLogsNoWarning) {
  testing::LogCapture capture;
  LidarNodeParams params;
  ASSERT_TRUE(ReadLidarNodeParams(TableSource(With(kMinimal, {{"replay", true}, {"enable_record", false}})), &params));
  EXPECT_FALSE(capture.Contains("cannot record when replaying"));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
