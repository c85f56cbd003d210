// The radar node's per-radar settings and its vehicle data, without ROS
// running: topics, sensor ids, record files, client types, the vehicle report
// and the localization speed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "radar_wrapper.h"

namespace orvanta {
namespace ros_ad {
namespace {

// A test name from a case's index.
template <class T>
std::string Indexed(const ::testing::TestParamInfo<T>& info) {
  // The index counts from 0 within one suite's value list, so names are unique there, but
  // inserting a case in the middle renames every case after it; a test filter that names a case
  // then selects another one.
  return "case" + std::to_string(info.index);
}

// `topic` is what the output string must hold after the call; where `ok` is false, that is the
// value it held before.
struct TopicCase {
  const char* prefix;
  const char* frame_id;
  bool ok;
  const char* topic;
};

class RadarTopicTest : public ::testing::TestWithParam<TopicCase> {};
TEST_P(RadarTopicTest, FrameIdLessItsLastSixCharacters) {
  // A marker value instead of an empty string shows that a refused frame id leaves the output
  // unwritten, not merely cleared.
  std::string topic = "untouched";
  EXPECT_EQ(RadarTopicOf(GetParam().prefix, GetParam().frame_id, &topic), GetParam().ok);
  EXPECT_EQ(topic, GetParam().topic);
}
// The accepted ids run down to "a_frame", whose seven characters leave one for the topic. Ids of
// six, five and zero characters leave no name and are refused. The prefix is joined with a slash
// and otherwise kept as given, so "radar" stays without a leading one.
INSTANTIATE_TEST_SUITE_P(
    Topics, RadarTopicTest,
    ::testing::Values(TopicCase{"/sensor/radar", "front_radar_frame", true, "/sensor/radar/front_radar"},
                      TopicCase{"/sensor/radar", "a_frame", true, "/sensor/radar/a"},
                      TopicCase{"radar", "rear_left_radar_frame", true, "radar/rear_left_radar"},
                      TopicCase{"/sensor/radar", "_frame", false, "untouched"},  // exactly six
                      TopicCase{"/sensor/radar", "frame", false, "untouched"}, TopicCase{"/x", "", false, "untouched"}),
    Indexed<TopicCase>);

struct SensorIdCase {
  sensor::RadarType type;
  int configured;
  std::uint8_t expected;
};

class RadarSensorIdTest : public ::testing::TestWithParam<SensorIdCase> {};
TEST_P(RadarSensorIdTest, LowByteForX08ZeroOtherwise) {
  EXPECT_EQ(RadarSensorIdOf(GetParam().type, GetParam().configured), GetParam().expected);
}
// For the X08 the configured number is cut to eight bits: 300 is 256 + 44 and gives 44, and -1
// wraps to 255. The Delphi types give 0 even for 5, which would fit in a byte.
INSTANTIATE_TEST_SUITE_P(Ids, RadarSensorIdTest,
                         ::testing::Values(SensorIdCase{sensor::CONTINENTAL_X08, 0, 0},
                                           SensorIdCase{sensor::CONTINENTAL_X08, 7, 7},
                                           SensorIdCase{sensor::CONTINENTAL_X08, 300, 44},
                                           SensorIdCase{sensor::CONTINENTAL_X08, -1, 255},
                                           SensorIdCase{sensor::DELPHI_ESR, 300, 0},
                                           SensorIdCase{sensor::DELPHI_ESR, 5, 0},
                                           SensorIdCase{sensor::DELPHI_SRR, 5, 0}),
                         Indexed<SensorIdCase>);

// The names are matched with their case: "SOCKETCAN" gives 4, but "socketcan" gives 0. "DATASPEED"
// gives 0 too, so a result of 0 does not tell which name was configured.
TEST(RadarSettingsTest, ClientTypes) {
  EXPECT_EQ(RadarCanClientTypeOf("DRIVEWORKS"), 1u);
  EXPECT_EQ(RadarCanClientTypeOf("KVASER"), 3u);
  EXPECT_EQ(RadarCanClientTypeOf("SOCKETCAN"), 4u);
  EXPECT_EQ(RadarCanClientTypeOf("DATASPEED"), 0u);
  EXPECT_EQ(RadarCanClientTypeOf("socketcan"), 0u);
}

// The two gyro axes get different values so that reading the wrong one fails. The stamp joins both
// parts of the ROS time: 12 s * 1000000000 + 500 ns = 12000000500.
TEST(RadarVehicleDataTest, ReportGivesSpeedYawRateAndANanosecondStamp) {
  ad_vehicle_msgs::VehicleReport report;
  report.header.stamp = ros::Time(12, 500);
  report.chassis.vehicle_mps = 13.5f;
  report.imu.gyro_z = -0.25f;
  report.imu.gyro_x = 9.0f;  // not read
  std::uint64_t stamp = 0;
  const StructCanbusDataType data = VehicleDataOf(report, &stamp);
  EXPECT_EQ(stamp, 12000000500ull);
  EXPECT_FLOAT_EQ(data.speed, 13.5f);
  EXPECT_FLOAT_EQ(data.yaw_rate, -0.25f);
  EXPECT_FLOAT_EQ(data.acceleration, 0.0f);
}

struct SpeedCase {
  double vx, vy, vz;
  float expected;
};
class RadarSpeedTest : public ::testing::TestWithParam<SpeedCase> {};
TEST_P(RadarSpeedTest, SignFollowsTheFirstVelocity) {
  EXPECT_FLOAT_EQ(SpeedOf(GetParam().vx, GetParam().vy, GetParam().vz), GetParam().expected);
}
// The magnitude is the length of all three components, e.g. sqrt(1 + 4 + 4) = 3, and only a `vx`
// above zero makes it positive. EXPECT_FLOAT_EQ takes -0 and +0 as equal, so the row at standstill
// holds with either sign.
INSTANTIATE_TEST_SUITE_P(Speeds, RadarSpeedTest,
                         ::testing::Values(SpeedCase{3.0, 4.0, 0.0, 5.0f}, SpeedCase{-3.0, 4.0, 0.0, -5.0f},
                                           SpeedCase{0.0, 0.0, 2.0, -2.0f},  // not forward: negative
                                           SpeedCase{0.0, 0.0, 0.0, -0.0f}, SpeedCase{1.0, 2.0, 2.0, 3.0f}),
                         Indexed<SpeedCase>);

// A rotation by `yaw` about the vertical axis, then by `roll` about the
// forward axis, with the translation (x, y, z).
void Transform(double yaw, double roll, float x, float y, float z, float out[4][4]) {
  // Worked out in double and narrowed to float only when stored, which keeps the rounding error
  // small for the tolerances used below.
  const double cy = std::cos(yaw), sy = std::sin(yaw), cr = std::cos(roll), sr = std::sin(roll);
  // Rz(yaw) * Rx(roll)
  const double r[3][3] = {{cy, -sy * cr, sy * sr}, {sy, cy * cr, -cy * sr}, {0.0, sr, cr}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[i][j] = static_cast<float>(r[i][j]);
  }
  // The translation fills the last column and the last row is 0 0 0 1. With the loop above, all
  // sixteen elements are written, so callers may pass an uninitialized array.
  out[0][3] = x;
  out[1][3] = y;
  out[2][3] = z;
  out[3][0] = out[3][1] = out[3][2] = 0.0f;
  out[3][3] = 1.0f;
}

// What a radar lost is said with its cause: object lists, and the object
// messages the published lists lack; nothing at all while nothing was lost.
struct LossLineCase {
  // Becomes the test's name suffix, so it must be unique in the suite and hold only characters
  // that GoogleTest accepts in names.
  const char* name;
  RadarCycleLosses lost;
  std::vector<std::string> said;  ///< parts of the line; empty: no line
};

class RadarLossReportTest : public ::testing::TestWithParam<LossLineCase> {};

TEST_P(RadarLossReportTest, SaysEachKindOfLoss) {
  const LossLineCase& c = GetParam();
  // The report starts at time 0 and is taken exactly one interval later, the earliest moment at
  // which this test expects a line.
  RadarLossReport report("front", kRadarLossIntervalNs, 0);
  report.Add(c.lost, 0);
  const std::string line = report.Take(kRadarLossIntervalNs);
  // Needs its own check: with no parts to look for, the loop below would pass whatever the line
  // said.
  if (c.said.empty()) {
    EXPECT_EQ(line, "");
  }
  for (const std::string& part : c.said) EXPECT_NE(line.find(part), std::string::npos) << line;
  EXPECT_EQ(report.Take(2 * kRadarLossIntervalNs), "");  // the counts start again
}

// Sets only the two kinds the cases vary. The other counts keep their defaults, and the
// "NothingLost" case relies on those being zero.
RadarCycleLosses LossesOf(std::uint64_t incomplete, std::uint64_t messages) {
  RadarCycleLosses lost;
  lost.incomplete = incomplete;
  lost.messages = messages;
  return lost;
}

// Lists and messages are counted apart: "Both" expects 1 and 4 in the same returned text, not a
// sum of 5.
INSTANTIATE_TEST_SUITE_P(
    Lines, RadarLossReportTest,
    ::testing::Values(
        LossLineCase{"NothingLost", LossesOf(0, 0), {}},
        LossLineCase{"Lists", LossesOf(2, 0), {"radar front: 2 object lists not published in the last 5.0 s (2 cycles"}},
        LossLineCase{"Messages", LossesOf(0, 3), {"radar front: 3 object messages not published in the last 5.0 s"}},
        LossLineCase{"Both",
                     LossesOf(1, 4),
                     {"radar front: 1 object lists not published", "radar front: 4 object messages not published"}}),
    [](const ::testing::TestParamInfo<LossLineCase>& info) { return std::string(info.param.name); });

// Without yaw or roll the rotation is the identity. The three translations differ, so taking x or
// z for the offset would fail, and -0.75 must keep its sign.
TEST(EsrMountingTest, LateralOffsetIsTheYTranslation) {
  float t[4][4];
  Transform(0.0, 0.0, 3.5f, -0.75f, 0.5f, t);
  const ESRRadarConfig config = EsrMountingOf(t);
  EXPECT_FLOAT_EQ(config.lateral_offset, -0.75f);
  EXPECT_FLOAT_EQ(config.angle_misalignment, 0.0f);
  EXPECT_FALSE(config.lateral_offset_positive);
  EXPECT_FALSE(config.angle_positive);
  EXPECT_FALSE(config.angle_in_degrees);
  EXPECT_EQ(config.control_flags, 0);
}

// The yaw stays at 0.3 in both calls, so the change from 0 to 0.05 comes from the roll alone. Roll
// appears in the matrix's third row, as sin(0.05) and cos(0.05), which yaw does not touch. The
// tolerance allows for float rounding yet still tells the angle 0.05 from its sine, about 0.04998.
TEST(EsrMountingTest, APureYawGivesNoMisalignmentAndARollGivesIt) {
  float t[4][4];
  Transform(0.3, 0.0, 1.0f, 0.2f, 0.0f, t);
  EXPECT_NEAR(EsrMountingOf(t).angle_misalignment, 0.0f, 1e-6f);
  Transform(0.3, 0.05, 1.0f, 0.2f, 0.0f, t);
  EXPECT_NEAR(EsrMountingOf(t).angle_misalignment, 0.05f, 1e-6f);
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
