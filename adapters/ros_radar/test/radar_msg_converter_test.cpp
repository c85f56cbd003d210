// The radar message converters: element tables for both models, lists built
// by the models' own cycle assemblers from crafted frames, empty entries,
// appending, and the wire sizes of the resulting messages.
#include <gtest/gtest.h>
#include <ros/serialization.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parser/radar/continental_x08_codec.h"
#include "parser/radar/delphi_esr_codec.h"
#include "radar_msg_converter.h"

namespace orvanta {
namespace ros_ad {
namespace {

// Checks that the two radar converters carry parser objects into ROS messages field by field. A
// test gets its list either by hand, with X08() or Esr() making single objects and ListOf()
// wrapping them, or by feeding crafted frames to the model's CycleAssembler. It then hands the
// list to the converter and reads the elements of the message. The converters append to the
// message they are given, so tests start from a fresh one unless earlier content is the point.
// WireSize() asks ROS for the serialized length, a byte count that depends on the message layout.
template <class M>
std::uint32_t WireSize(const M& msg) {
  return ros::serialization::serializationLength(msg);
}

// Takes the vector by value and moves it into the list, so the caller must std::move its objects
// in; the unique_ptr elements cannot be copied.
std::unique_ptr<RawRadarObjectList> ListOf(std::vector<std::unique_ptr<RawRadarObject>> objects) {
  auto list = std::make_unique<RawRadarObjectList>();
  list->radar_objects_list = std::move(objects);
  return list;
}

// Sets just the id and leaves the other fields at their defaults, for tests that care about count,
// order or size. The return converts the derived pointer to the base pointer the list stores.
std::unique_ptr<RawRadarObject> X08(std::int32_t id) {
  auto o = std::make_unique<ContinentalX08ObjectSupplement>();
  o->track_id = id;
  return o;
}

std::unique_ptr<RawRadarObject> Esr(std::uint8_t id) {
  auto t = std::make_unique<DelphiESRObjectSupplement>();
  t->track_id = id;
  return t;
}

// The seven rms codes all differ from one another, so two of them swapped in the converter would
// fail here.
TEST(ContinentalX08ConverterTest, EveryFieldGoesToItsElement) {
  auto o = std::make_unique<ContinentalX08ObjectSupplement>();
  o->recv_time_ns = 1234567890123ull;
  // 0x1FF is 511, too big for the message's id; keeping the low 8 bits gives 0xFF, or 255, which
  // is checked below.
  o->track_id = 0x1FF;  // low 8 bits
  o->distance_long = 20.5f;
  o->distance_lat = -3.25f;
  o->velocity_long = -1.5f;
  o->velocity_lat = 0.75f;
  o->rcs = 12.5f;
  // 0x102 is 258, and its low 8 bits leave 2, so this field is narrowed in the same way as the
  // track id.
  o->dynamic_prop = 0x102;
  o->distance_long_rms = 17;
  o->distance_lat_rms = 1;
  o->velocity_long_rms = 2;
  o->velocity_lat_rms = 3;
  o->accel_long_rms = 4;
  o->accel_lat_rms = 5;
  o->orientation_rms = 31;
  o->prob_of_exist = 7;
  o->measurement_state = 2;
  o->accel_long = 0.5f;
  o->accel_lat = -0.25f;
  o->orientation = -179.6f;
  o->length = 4.6f;
  o->width = 1.8f;
  o->object_type = 1;
  o->quality_valid = true;
  o->extended_valid = true;
  std::vector<std::unique_ptr<RawRadarObject>> objects;
  objects.push_back(std::move(o));
  // The list is a const unique_ptr passed by name, which compiles only if the converter takes it
  // by const reference. Ownership therefore stays with the test.
  const auto list = ListOf(std::move(objects));

  ad_sensor_msgs::RadarConti msg;
  ContinentalX08MSGConverter(list, &msg);
  ASSERT_EQ(msg.object_list.size(), 1u);
  EXPECT_TRUE(msg.cluster_list.empty());
  const auto& e = msg.object_list[0];
  EXPECT_EQ(e.recv_time_ns, 1234567890123ull);
  EXPECT_EQ(e.track_id, 0xFF);
  EXPECT_FLOAT_EQ(e.distance_long, 20.5f);
  EXPECT_FLOAT_EQ(e.distance_lat, -3.25f);
  EXPECT_FLOAT_EQ(e.velocity_long, -1.5f);
  EXPECT_FLOAT_EQ(e.velocity_lat, 0.75f);
  EXPECT_FLOAT_EQ(e.RCS, 12.5f);
  EXPECT_EQ(e.dynamic_prop_enum, 2);
  EXPECT_TRUE(e.quality_vaild);
  // The rms codes and the existence code arrive as the same number in a float: 17 becomes 17.0,
  // with no scaling to a physical unit. Readers of the message have to interpret the codes
  // themselves.
  EXPECT_FLOAT_EQ(e.distance_long_rms, 17.0f);
  EXPECT_FLOAT_EQ(e.distance_lat_rms, 1.0f);
  EXPECT_FLOAT_EQ(e.velocity_long_rms, 2.0f);
  EXPECT_FLOAT_EQ(e.velocity_lat_rms, 3.0f);
  EXPECT_FLOAT_EQ(e.accel_long_rms, 4.0f);
  EXPECT_FLOAT_EQ(e.accel_lat_rms, 5.0f);
  EXPECT_FLOAT_EQ(e.orientation_rms, 31.0f);
  EXPECT_FLOAT_EQ(e.prob_of_exist, 7.0f);
  EXPECT_EQ(e.measurement_state_enum, 2);
  EXPECT_TRUE(e.extend_vaild);
  EXPECT_FLOAT_EQ(e.accel_long, 0.5f);
  EXPECT_FLOAT_EQ(e.accel_lat, -0.25f);
  EXPECT_FLOAT_EQ(e.orientation, -179.6f);
  EXPECT_FLOAT_EQ(e.length, 4.6f);
  EXPECT_FLOAT_EQ(e.width, 1.8f);
  EXPECT_EQ(e.object_type_enum, 1);
}

// Which of an object's messages came, in a cycle ended by the next cycle's
// status: each flag says whether its message came; the values of one that
// did not are zeros, marked as not valid.
struct MessagesCame {
  bool quality;
  bool extended;
};

class ContinentalX08ConverterFlags : public ::testing::TestWithParam<MessagesCame> {};

// Plays one cycle with a single object through the real assembler, leaving out the quality or
// extended frame as the parameter says. This covers the flags from frame to message, where the
// field test above sets them by hand.
TEST_P(ContinentalX08ConverterFlags, EachObjectSaysWhichOfItsMessagesCame) {
  const MessagesCame came = GetParam();
  sensor::x08::CycleAssembler assembler;
  const std::uint8_t status[8] = {1, 0x00, 0x05, 0x40, 0, 0, 0, 0};
  const std::uint8_t general[8] = {0x05, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80};
  // Every rms code 1, existence code 6; extended: length 4.6 m.
  const std::uint8_t quality[8] = {0x05, 0x08, 0x42, 0x10, 0x84, 0x20, 0xC0, 0};
  const std::uint8_t extended[8] = {0x05, 0x7D, 0x09, 0x61, 0x70, 0x00, 0x17, 0x09};
  const std::uint8_t next_status[8] = {1, 0x00, 0x06, 0x40, 0, 0, 0, 0};
  // The last argument is the receive time, different for each frame so that the test can tell
  // whose time ends up in the element. The status frame has to come first, because it opens the
  // cycle the object frames belong to.
  assembler.Feed(sensor::x08::kObjectStatus, status, 8, 41);
  assembler.Feed(sensor::x08::kObjectGeneral, general, 8, 42);
  if (came.quality) assembler.Feed(sensor::x08::kObjectQuality, quality, 8, 43);
  if (came.extended) assembler.Feed(sensor::x08::kObjectExtended, extended, 8, 44);
  // This second status closes the first cycle; TakeCompleted() then hands over the finished list,
  // even when the optional frames never came.
  assembler.Feed(sensor::x08::kObjectStatus, next_status, 8, 45);
  std::unique_ptr<RawRadarObjectList> list = assembler.TakeCompleted();
  ASSERT_NE(list, nullptr);

  ad_sensor_msgs::RadarConti msg;
  ContinentalX08MSGConverter(list, &msg);
  ASSERT_EQ(msg.object_list.size(), 1u);
  const auto& e = msg.object_list[0];
  EXPECT_EQ(e.track_id, 5);
  // 42 is the time given with the general frame, so an object is stamped by that frame and not by
  // the status at 41 or the later quality and extended frames.
  EXPECT_EQ(e.recv_time_ns, 42u);
  EXPECT_EQ(e.quality_vaild, came.quality);
  EXPECT_EQ(e.extend_vaild, came.extended);
  EXPECT_EQ(e.prob_of_exist, came.quality ? 6.0f : 0.0f);
  // Exact comparison is fine for these floats, since 0, 1 and 6 are represented without rounding.
  for (float rms : {e.distance_long_rms, e.distance_lat_rms, e.velocity_long_rms, e.velocity_lat_rms, e.accel_long_rms,
                    e.accel_lat_rms, e.orientation_rms}) {
    EXPECT_EQ(rms, came.quality ? 1.0f : 0.0f);
  }
  EXPECT_FLOAT_EQ(e.length, came.extended ? 4.6f : 0.0f);
}

// Runs all four combinations of the two flags, so that one flag wrongly copied from the other
// would be noticed in the mixed cases.
INSTANTIATE_TEST_SUITE_P(Messages, ContinentalX08ConverterFlags,
                         ::testing::Values(MessagesCame{false, false}, MessagesCame{true, false},
                                           MessagesCame{false, true}, MessagesCame{true, true}),
                         [](const ::testing::TestParamInfo<MessagesCame>& info) {
                           // Builds names such as QualityNoExtended for {true, false}. The first
                           // part is wrapped in std::string because two C string pointers cannot
                           // be added.
                           return std::string(info.param.quality ? "Quality" : "NoQuality") +
                                  (info.param.extended ? "Extended" : "NoExtended");
                         });

// The moving flag is left unset here and has its own test below, which is why moving is expected
// to be false at the end.
TEST(DelphiESRConverterTest, EveryFieldGoesToItsElement) {
  auto t = std::make_unique<DelphiESRObjectSupplement>();
  t->recv_time_ns = 77;
  t->track_id = 9;
  t->track_lat_rate = 1.25f;
  t->track_group_changed = true;
  t->track_oncoming = true;  // not carried
  t->track_status = 3;
  t->track_angle = -0.5f;
  t->track_range = 55.5f;
  t->track_bridge_object = true;
  t->track_rolling_count = true;
  t->track_width = 2.5f;
  t->track_range_accel = -0.75f;
  t->track_med_range_mode = 2;
  t->track_range_rate = -4.0f;
  std::vector<std::unique_ptr<RawRadarObject>> objects;
  objects.push_back(std::move(t));
  const auto list = ListOf(std::move(objects));

  ad_sensor_msgs::RadarEsr msg;
  DelphiESRMSGConverter(list, &msg);
  ASSERT_EQ(msg.object_list.size(), 1u);
  const auto& e = msg.object_list[0];
  EXPECT_EQ(e.recv_time_ns, 77u);
  EXPECT_FALSE(e.object_vaild);
  EXPECT_EQ(e.track_id, 9);
  EXPECT_FLOAT_EQ(e.track_lat_rate, 1.25f);
  EXPECT_TRUE(e.track_group_changed);
  EXPECT_EQ(e.track_status, 3);
  EXPECT_FLOAT_EQ(e.track_angle, -0.5f);
  EXPECT_FLOAT_EQ(e.track_range, 55.5f);
  EXPECT_TRUE(e.track_bridge_object);
  EXPECT_TRUE(e.track_rolling_count);
  EXPECT_FLOAT_EQ(e.track_width, 2.5f);
  EXPECT_FLOAT_EQ(e.track_range_accel, -0.75f);
  EXPECT_EQ(e.track_med_range_mode, 2);
  EXPECT_FLOAT_EQ(e.track_range_rate, -4.0f);
  EXPECT_FALSE(e.moving);
  EXPECT_EQ(e.power, 0);
}

// The track's one motion flag goes to all three motion fields.
class DelphiESRMotionTest : public ::testing::TestWithParam<bool> {};
// The temporary list is destroyed at the end of the converter call, so the checks after it also
// need the message to hold its own values. Even with motion_valid set, object_vaild stays false
// and power stays 0.
TEST_P(DelphiESRMotionTest, MotionFlagSetsAllThreeFields) {
  auto t = std::make_unique<DelphiESRObjectSupplement>();
  t->moving = GetParam();
  t->motion_valid = true;
  std::vector<std::unique_ptr<RawRadarObject>> objects;
  objects.push_back(std::move(t));
  ad_sensor_msgs::RadarEsr msg;
  DelphiESRMSGConverter(ListOf(std::move(objects)), &msg);
  ASSERT_EQ(msg.object_list.size(), 1u);
  EXPECT_EQ(msg.object_list[0].movable_fast, GetParam());
  EXPECT_EQ(msg.object_list[0].movable_slow, GetParam());
  EXPECT_EQ(msg.object_list[0].moving, GetParam());
  EXPECT_EQ(msg.object_list[0].power, 0);
  EXPECT_FALSE(msg.object_list[0].object_vaild);
}
INSTANTIATE_TEST_SUITE_P(Flags, DelphiESRMotionTest, ::testing::Bool());

// 42 is 0x2A, the low byte of 0x52A: the track id comes from the frame's CAN id.
TEST(DelphiESRConverterTest, ATrackOnCanId0x52AGetsTrackId42) {
  sensor::esr::CycleAssembler assembler;
  const std::uint8_t track[8] = {0x85, 0x3F, 0xF8, 0x64, 0xE5, 0x10, 0xC1, 0x2C};
  const std::uint8_t motion[8] = {0x10, 0, 0, 0, 0, 0, 0, 0};  // bank 1 ends the scan
  // A track frame alone does not complete a scan, so Feed() returns null. Unlike the X08
  // assembler, this one hands over the finished list as the result of the Feed() call that ends
  // the scan.
  EXPECT_EQ(assembler.Feed(0x52A, track, 8, 5), nullptr);
  std::unique_ptr<RawRadarObjectList> list = assembler.Feed(sensor::esr::kTrackMotion, motion, 8, 6);
  ASSERT_NE(list, nullptr);
  ad_sensor_msgs::RadarEsr msg;
  DelphiESRMSGConverter(list, &msg);
  ASSERT_EQ(msg.object_list.size(), 1u);
  EXPECT_EQ(msg.object_list[0].track_id, 42);
  // 5 is the time of the track frame; the motion frame that ended the scan came at 6.
  EXPECT_EQ(msg.object_list[0].recv_time_ns, 5u);
}

// The ids 3, 1, 2 are deliberately unsorted, so a converter that sorted them would fail. A null
// entry leaves no gap: four X08 entries with one null give three elements.
TEST(RadarConverterTest, EmptyEntriesAreSkippedAndTheOrderIsKept) {
  std::vector<std::unique_ptr<RawRadarObject>> x08;
  x08.push_back(X08(3));
  x08.push_back(nullptr);
  x08.push_back(X08(1));
  x08.push_back(X08(2));
  ad_sensor_msgs::RadarConti conti;
  ContinentalX08MSGConverter(ListOf(std::move(x08)), &conti);
  ASSERT_EQ(conti.object_list.size(), 3u);
  EXPECT_EQ(conti.object_list[0].track_id, 3);
  EXPECT_EQ(conti.object_list[1].track_id, 1);
  EXPECT_EQ(conti.object_list[2].track_id, 2);

  std::vector<std::unique_ptr<RawRadarObject>> esr;
  // Here the null comes first, so the id 8 that follows must land at index 0.
  esr.push_back(nullptr);
  esr.push_back(Esr(8));
  esr.push_back(Esr(4));
  ad_sensor_msgs::RadarEsr msg;
  DelphiESRMSGConverter(ListOf(std::move(esr)), &msg);
  ASSERT_EQ(msg.object_list.size(), 2u);
  EXPECT_EQ(msg.object_list[0].track_id, 8);
  EXPECT_EQ(msg.object_list[1].track_id, 4);
}

TEST(RadarConverterTest, NoListOrAnEmptyListLeavesTheMessageUnchanged) {
  ad_sensor_msgs::RadarConti conti;
  conti.header.frame_id = "abc";
  // One element is put in beforehand, because a converter that cleared the list on empty input
  // would go unnoticed with an empty message.
  conti.object_list.resize(1);
  ContinentalX08MSGConverter(nullptr, &conti);
  ContinentalX08MSGConverter(std::make_unique<RawRadarObjectList>(), &conti);
  EXPECT_EQ(conti.object_list.size(), 1u);
  EXPECT_EQ(conti.header.frame_id, "abc");

  ad_sensor_msgs::RadarEsr esr;
  DelphiESRMSGConverter(nullptr, &esr);
  DelphiESRMSGConverter(std::make_unique<RawRadarObjectList>(), &esr);
  EXPECT_TRUE(esr.object_list.empty());
}

// Converting does not clear earlier elements, so a caller that reuses a message must empty
// object_list itself. The same list can be converted again because the first call does not consume
// it.
TEST(RadarConverterTest, ConvertingTwiceAppendsTwice) {
  std::vector<std::unique_ptr<RawRadarObject>> objects;
  objects.push_back(X08(1));
  const auto list = ListOf(std::move(objects));
  ad_sensor_msgs::RadarConti msg;
  ContinentalX08MSGConverter(list, &msg);
  ContinentalX08MSGConverter(list, &msg);
  EXPECT_EQ(msg.object_list.size(), 2u);
}

TEST(RadarConverterTest, WireSizesOfConvertedMessages) {
  std::vector<std::unique_ptr<RawRadarObject>> x08;
  x08.push_back(X08(1));
  x08.push_back(X08(2));
  ad_sensor_msgs::RadarConti conti;
  conti.header.frame_id = "abc";
  ContinentalX08MSGConverter(ListOf(std::move(x08)), &conti);
  // The 19 bytes are the header: 4 for the sequence number, 8 for the stamp, 4 for the string
  // length and 3 for "abc". ROS writes a 4-byte count for each variable-length list, so the empty
  // cluster_list still takes space. The fixed part is 40 bytes, and two elements of 86 make 212.
  EXPECT_EQ(WireSize(conti), 212u);  // 19 + 8 + 1 + 4 + 4 + 4 + 2 x 86

  std::vector<std::unique_ptr<RawRadarObject>> esr;
  // The ids run 0, 1, 2. Id 0 counts as a real track: the total of 36 + 3 x 43 = 165 needs all
  // three elements.
  for (std::uint8_t i = 0; i < 3; ++i) esr.push_back(Esr(i));
  ad_sensor_msgs::RadarEsr msg;
  msg.header.frame_id = "abc";
  DelphiESRMSGConverter(ListOf(std::move(esr)), &msg);
  EXPECT_EQ(WireSize(msg), 165u);  // 19 + 8 + 1 + 4 + 4 + 3 x 43
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
