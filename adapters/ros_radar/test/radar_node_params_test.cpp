// The radar node's parameter rules, from a table of parameter values typed as
// the parameter server holds them (no master).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radar_wrapper.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

// Tests which settings ReadRadarNodeParams accepts or refuses, with in-memory tables taking the
// place of a parameter server. Complete() returns a fresh table that the reader accepts, and a
// case alters it with Set() or Remove(), so a refusal comes from that alteration. The refused
// cases share the one RefusedParamTest body, while the plain tests check accepted values and
// compare the reader with its help table. The record folder /rec need not exist, because
// enable_record is false here.
ParamTable Complete() {
  return ParamTable{{"message_timer", Dbl(0.05)},
                    {"radar_parser_type", Str("ContinentalX08RadarParser")},
                    {"radar_can_client_type", Str("SOCKETCAN")},
                    {"radar_can_client_device", Str("")},
                    {"radar_can_client_baudrate", Str("500K")},
                    {"radar_can_client_params", Strs({"can0", "can1"})},
                    {"radar_can_frame_sensor_ids", Ints({0, 255})},
                    {"radar_frame_ids", Strs({"front_radar_frame", "rear_radar_frame"})},
                    {"radar_publish_ros_topic", Str("/sensor/radar")},
                    {"send_vehicle_info_rate", Int(20)},
                    {"is_get_veh_info_from_canbus", Bool(true)},
                    {"enable_record", Bool(false)},
                    {"record_path", Str("/rec")},
                    {"replay", Bool(true)},
                    {"sensor_config_folder", Str("/cfg")}};
}

// Each case gives a test name, the altered table, the parameter to be blamed, the kind of error
// and a piece of its text. Type is judged apart from range: Int(0) passes as a number for
// message_timer and then fails the range 0.001 ... 1 s, while 20.5 for the integer rate is already
// the wrong type. List elements count from 0, so 300 in {0, 300} is element 1. Client type names
// are case-sensitive: "socketcan" is refused although SOCKETCAN is valid.
INSTANTIATE_TEST_SUITE_P(
    Radar, RefusedParamTest,
    ::testing::Values(
        RefusedCase{"ReplayAsText", Complete().Set("replay", Str("yes")), "replay", Kind::kWrongType,
                    "must be true or false, not the string \"yes\""},
        RefusedCase{"MessageTimerAsText", Complete().Set("message_timer", Str("fast")), "message_timer",
                    Kind::kWrongType, "must be a number"},
        RefusedCase{"MessageTimerZero", Complete().Set("message_timer", Int(0)), "message_timer", Kind::kOutOfRange,
                    "= 0 is out of range"},
        RefusedCase{"RateAsFraction", Complete().Set("send_vehicle_info_rate", Dbl(20.5)), "send_vehicle_info_rate",
                    Kind::kWrongType, "must be an integer, not the number 20.5"},
        RefusedCase{"RateZero", Complete().Set("send_vehicle_info_rate", Int(0)), "send_vehicle_info_rate",
                    Kind::kOutOfRange, "must be within 1 ... 1000 Hz"},
        RefusedCase{"SensorIdAboveAByte", Complete().Set("radar_can_frame_sensor_ids", Ints({0, 300})),
                    "radar_can_frame_sensor_ids", Kind::kOutOfRange, "element 1 must be within 0 ... 255"},
        RefusedCase{"SensorIdNegative", Complete().Set("radar_can_frame_sensor_ids", Ints({-1, 0})),
                    "radar_can_frame_sensor_ids", Kind::kOutOfRange, "element 0 must be within 0 ... 255"},
        RefusedCase{"SensorIdsAsText", Complete().Set("radar_can_frame_sensor_ids", Strs({"0", "1"})),
                    "radar_can_frame_sensor_ids", Kind::kWrongType, "element 0 is the string \"0\""},
        RefusedCase{"FrameIdsAsOneString", Complete().Set("radar_frame_ids", Str("front_radar_frame")),
                    "radar_frame_ids", Kind::kWrongType, "must be a list of strings"},
        RefusedCase{"ClientParamsWithANumber",
                    Complete().Set("radar_can_client_params", ParamValue::List({Str("can0"), Int(1)})),
                    "radar_can_client_params", Kind::kWrongType, "element 1 is the integer 1"},
        RefusedCase{"FromCanbusAsText", Complete().Set("is_get_veh_info_from_canbus", Str("true")),
                    "is_get_veh_info_from_canbus", Kind::kWrongType, "not the string \"true\""},
        RefusedCase{"RecordPathAsNumber", Complete().Set("record_path", Int(17)), "record_path", Kind::kWrongType,
                    "must be a string"},
        RefusedCase{"FolderMissing", Complete().Remove("sensor_config_folder"), "sensor_config_folder", Kind::kMissing,
                    "is not set"},
        RefusedCase{"MessageTimerLong", Complete().Set("message_timer", Dbl(1e8)), "message_timer", Kind::kOutOfRange,
                    "= 100000000 is out of range: must be within 0.001 ... 1 s"},
        RefusedCase{"RateHuge", Complete().Set("send_vehicle_info_rate", Int(5000)), "send_vehicle_info_rate",
                    Kind::kOutOfRange, "must be within 1 ... 1000 Hz"},
        // Replay too: the value is wrong whatever the mode.
        RefusedCase{"ClientTypeUnknown", Complete().Set("radar_can_client_type", Str("FOO")), "radar_can_client_type",
                    Kind::kOutOfRange, "= \"FOO\" is out of range: must be one of DRIVEWORKS, KVASER, SOCKETCAN"},
        RefusedCase{"ClientTypeUnknownLive",
                    Complete().Set("radar_can_client_type", Str("socketcan")).Set("replay", Bool(false)),
                    "radar_can_client_type", Kind::kOutOfRange, "must be one of DRIVEWORKS, KVASER, SOCKETCAN"},
        RefusedCase{"TopicPrefixNotAName", Complete().Set("radar_publish_ros_topic", Str("bad topic!")),
                    "radar_publish_ros_topic", Kind::kOutOfRange, "must be a ROS topic name ("},
        RefusedCase{"FrameIdNotAName",
                    Complete().Set("radar_frame_ids", Strs({"front_radar_frame", "rear-radar_frame"})),
                    "radar_frame_ids", Kind::kOutOfRange,
                    "element 1 gives the topic \"/sensor/radar/rear-radar\", which is not a ROS topic name"},
        RefusedCase{"RecordFolderMissing",
                    Complete().Set("enable_record", Bool(true)).Set("record_path", Str("/nonexistent/rec")),
                    "record_path", Kind::kOutOfRange, "(enable_record is true; it does not exist)"},
        RefusedCase{"RecordFolderEmpty", Complete().Set("enable_record", Bool(true)).Set("record_path", Str("")),
                    "record_path", Kind::kOutOfRange, "(enable_record is true; it is empty)"}),
    RefusedCaseName);

// One body serves the whole table above, so a new rule needs just another RefusedCase there. The
// reader is passed as a function and run on the case's own table.
TEST_P(RefusedParamTest, IsAStartUpErrorNamingTheParameter) {
  RadarNodeParams params;
  ExpectRefused(GetParam(), ReadRadarNodeParams, &params, &params.record_path, std::string("untouched"));
}

// The refused cases rest on this test: if the unaltered table failed, their errors could no longer
// be put down to the value they change.
TEST(RadarParamsTest, ACompleteSetIsTakenAsGiven) {
  RadarNodeParams p;
  ASSERT_TRUE(ReadRadarNodeParams(Complete(), &p));
  EXPECT_DOUBLE_EQ(p.message_timer, 0.05);
  // 0 and 255 are the two ends of the allowed sensor id range, so this also shows that both limits
  // are included.
  EXPECT_EQ(p.radar_can_frame_sensor_ids, (std::vector<int>{0, 255}));
  EXPECT_EQ(p.radar_frame_ids, (std::vector<std::string>{"front_radar_frame", "rear_radar_frame"}));
  EXPECT_EQ(p.send_vehicle_info_rate, 20);
  EXPECT_TRUE(p.replay);
  EXPECT_EQ(p.sensor_config_folder, "/cfg");
}

// A frame id too short to name a topic is left to the start-up, which
// refuses it with the radars.
TEST(RadarParamsTest, AShortFrameIdAndAMissingFolderWhileNotRecordingPass) {
  // Covers three values that look wrong but must pass. "_frame" without its suffix leaves nothing
  // to name a topic, the missing folder does not matter while enable_record is false, and an empty
  // topic prefix is accepted although "bad topic!" is refused.
  RadarNodeParams p;
  EXPECT_TRUE(ReadRadarNodeParams(Complete()
                                      .Set("radar_frame_ids", Strs({"_frame", "rear_radar_frame"}))
                                      .Set("record_path", Str("/nonexistent/rec"))
                                      .Set("radar_publish_ros_topic", Str("")),
                                  &p));
  // Checks that the settings were really filled in, not just that the call returned true.
  EXPECT_EQ(p.radar_can_client_type, "SOCKETCAN");
}

// Ties the help table to the reader. A new required parameter has to be added to the reader, to
// RadarNodeParamDocs() and to Complete() together; left out of Complete(), it would make the
// accepted set above fail as not set.
TEST(RadarParamsTest, TheHelpTableListsWhatTheNodeReads) {
  ExpectAsksForWhatItDocuments(Complete(), ReadRadarNodeParams, RadarNodeParamDocs());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
