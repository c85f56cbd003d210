#include "parser/radar/continental_x08_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/radar_frames.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace x08 {
namespace {

using orvanta::testing::BitWriter;
using orvanta::testing::Data;

/// Feeds one frame; the list it completed (the first, when two), else null.
std::unique_ptr<RawRadarObjectList> Feed(CycleAssembler* assembler, std::uint32_t id,
                                         const std::vector<std::uint8_t>& data, std::uint64_t stamp = 0) {
  assembler->Feed(id, data.data(), data.size(), stamp);
  return assembler->TakeCompleted();
}

std::vector<std::uint8_t> ObjectStatusData(std::uint8_t objects, std::uint16_t counter) {
  return BitWriter().Put(objects, 8).Put(counter, 16).Put(4, 4).Bytes();
}

std::vector<std::uint8_t> ObjectGeneralData(std::uint8_t id, std::uint32_t distance_long, std::uint32_t distance_lat,
                                            std::uint32_t velocity_long, std::uint32_t velocity_lat,
                                            std::uint32_t dynamic_prop, std::uint32_t rcs) {
  return BitWriter()
      .Put(id, 8)
      .Put(distance_long, 13)
      .Put(distance_lat, 11)
      .Put(velocity_long, 10)
      .Put(velocity_lat, 9)
      .Put(0, 2)
      .Put(dynamic_prop, 3)
      .Put(rcs, 8)
      .Bytes();
}

std::vector<std::uint8_t> ObjectQualityData(std::uint8_t id) {
  // distance long/lat, velocity long/lat, accel long/lat, orientation rms codes,
  // then probability of existence and measurement state.
  return BitWriter()
      .Put(id, 8)
      .Put(21, 5)
      .Put(11, 5)
      .Put(26, 5)
      .Put(19, 5)
      .Put(13, 5)
      .Put(22, 5)
      .Put(25, 5)
      .Put(0, 5)
      .Put(5, 3)
      .Put(3, 3)
      .Bytes();
}

std::vector<std::uint8_t> ObjectExtendedData(std::uint8_t id) {
  // accel long 1250 (2.5 m/s^2), accel lat 300 (0.5), class 3, orientation 500
  // (20 deg), length 23 (4.6 m), width 9 (1.8 m)
  return BitWriter()
      .Put(id, 8)
      .Put(1250, 11)
      .Put(300, 9)
      .Put(0, 1)
      .Put(3, 3)
      .Put(500, 10)
      .Put(0, 6)
      .Put(23, 8)
      .Put(9, 8)
      .Bytes();
}

TEST(ContinentalX08Codec, ObjectGeneralOfTheZeroPoint) {
  ContinentalX08ObjectSupplement record;
  const auto data = Data({0x00, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80});
  ASSERT_TRUE(DecodeObjectGeneral(data.data(), data.size(), 77, &record));
  EXPECT_EQ(record.track_id, 0);
  EXPECT_FLOAT_EQ(record.distance_long, 0.0f);
  EXPECT_FLOAT_EQ(record.distance_lat, -204.6f);
  EXPECT_FLOAT_EQ(record.velocity_long, 0.0f);
  EXPECT_FLOAT_EQ(record.velocity_lat, 0.0f);
  EXPECT_FLOAT_EQ(record.rcs, 0.0f);
  EXPECT_EQ(record.dynamic_prop, 0);
  EXPECT_EQ(record.recv_time_ns, 77u);
  // The same bytes built field by field from the layout.
  EXPECT_EQ(ObjectGeneralData(0, 2500, 0, 512, 256, 0, 128), data);
}

TEST(ContinentalX08Codec, ObjectGeneralFieldsAtTheirEnds) {
  ContinentalX08ObjectSupplement record;
  auto data = ObjectGeneralData(255, 8191, 2047, 1023, 511, 7, 255);
  ASSERT_TRUE(DecodeObjectGeneral(data.data(), data.size(), 0, &record));
  EXPECT_EQ(record.track_id, 255);
  EXPECT_NEAR(record.distance_long, 8191 * 0.2 - 500, 1e-3);
  EXPECT_NEAR(record.distance_lat, 2047 * 0.2 - 204.6, 1e-4);
  EXPECT_FLOAT_EQ(record.velocity_long, 1023 * 0.25f - 128);
  EXPECT_FLOAT_EQ(record.velocity_lat, 511 * 0.25f - 64);
  EXPECT_EQ(record.dynamic_prop, 7);
  EXPECT_FLOAT_EQ(record.rcs, 63.5f);
  EXPECT_EQ(record.cluster_dynamic_prop, 0);
}

TEST(ContinentalX08Codec, QualityExtendedAndClusterFields) {
  ObjectQuality quality;
  auto q = ObjectQualityData(9);
  ASSERT_TRUE(DecodeObjectQuality(q.data(), q.size(), &quality));
  EXPECT_EQ(quality.track_id, 9);
  EXPECT_EQ(quality.distance_long_rms, 21);
  EXPECT_EQ(quality.distance_lat_rms, 11);
  EXPECT_EQ(quality.velocity_long_rms, 26);
  EXPECT_EQ(quality.velocity_lat_rms, 19);
  EXPECT_EQ(quality.accel_long_rms, 13);
  EXPECT_EQ(quality.accel_lat_rms, 22);
  EXPECT_EQ(quality.orientation_rms, 25);
  EXPECT_EQ(quality.prob_of_exist, 5);
  EXPECT_EQ(quality.measurement_state, 3);

  ObjectExtended extended;
  auto e = ObjectExtendedData(9);
  ASSERT_TRUE(DecodeObjectExtended(e.data(), e.size(), &extended));
  EXPECT_FLOAT_EQ(extended.accel_long, 2.5f);
  EXPECT_FLOAT_EQ(extended.accel_lat, 0.5f);
  EXPECT_EQ(extended.object_type, 3);
  EXPECT_FLOAT_EQ(extended.orientation, 20.0f);
  EXPECT_FLOAT_EQ(extended.length, 4.6f);
  EXPECT_FLOAT_EQ(extended.width, 1.8f);

  ContinentalX08ObjectSupplement cluster;
  auto g = BitWriter()
               .Put(17, 8)
               .Put(2600, 13)
               .Put(0, 1)
               .Put(521, 10)
               .Put(520, 10)
               .Put(252, 9)
               .Put(0, 2)
               .Put(5, 3)
               .Put(130, 8)
               .Bytes();
  ASSERT_TRUE(DecodeClusterGeneral(g.data(), g.size(), 5, &cluster));
  EXPECT_EQ(cluster.track_id, 17);
  EXPECT_FLOAT_EQ(cluster.distance_long, 20.0f);
  EXPECT_NEAR(cluster.distance_lat, 521 * 0.2 - 102.3, 1e-4);
  EXPECT_FLOAT_EQ(cluster.velocity_long, 2.0f);
  EXPECT_FLOAT_EQ(cluster.velocity_lat, -1.0f);
  EXPECT_EQ(cluster.cluster_dynamic_prop, 5);
  EXPECT_EQ(cluster.dynamic_prop, 0);
  EXPECT_FLOAT_EQ(cluster.rcs, 1.0f);

  ClusterQuality cluster_quality;
  auto cq = BitWriter().Put(17, 8).Put(1, 5).Put(2, 5).Put(3, 5).Put(4, 5).Put(0, 1).Put(6, 3).Put(30, 5).Put(7, 3).Bytes(5);
  ASSERT_TRUE(DecodeClusterQuality(cq.data(), cq.size(), &cluster_quality));
  EXPECT_EQ(cluster_quality.distance_long_rms, 1);
  EXPECT_EQ(cluster_quality.distance_lat_rms, 2);
  EXPECT_EQ(cluster_quality.velocity_long_rms, 3);
  EXPECT_EQ(cluster_quality.velocity_lat_rms, 4);
  EXPECT_EQ(cluster_quality.cluster_pdh0, 6);
  EXPECT_EQ(cluster_quality.invalid_state, 30);
  EXPECT_EQ(cluster_quality.ambig_state, 7);
}

TEST(ContinentalX08Codec, RadarStateIsKeptPerRadar) {
  CycleAssembler first;
  CycleAssembler second;
  second.set_sensor_id(1);
  Feed(&first, 0x201, Data({0x80, 0x1F, 0x66, 0x82, 0x00, 0xA4, 0x00, 0x04}));
  const RadarState& s = first.radar_state();
  EXPECT_EQ(s.nvm_read_status, 1);
  EXPECT_EQ(s.nvm_write_status, 0);
  EXPECT_EQ(s.max_distance_cfg, 250);
  EXPECT_EQ(s.persistent_error, 1);
  EXPECT_EQ(s.temperature_error, 0);
  EXPECT_EQ(s.temporary_error, 1);
  EXPECT_EQ(s.voltage_error, 1);
  EXPECT_EQ(s.radar_power_cfg, 5);
  EXPECT_EQ(s.output_type_cfg, 1);
  EXPECT_EQ(s.send_quality_cfg, 0);
  EXPECT_EQ(s.send_ext_info_cfg, 1);
  EXPECT_EQ(s.motion_rx_state, 2);
  EXPECT_EQ(s.rcs_threshold, 1);
  // Another radar's parser keeps its own state: untouched by the first radar's
  // message, set only by its own.
  EXPECT_EQ(second.radar_state().max_distance_cfg, 0);
  Feed(&second, 0x211, Data({0x40, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(second.radar_state().nvm_write_status, 1);
  EXPECT_EQ(second.radar_state().max_distance_cfg, 256);
  EXPECT_EQ(first.radar_state().max_distance_cfg, 250);
  EXPECT_EQ(first.radar_state().nvm_write_status, 0);
}

TEST(ContinentalX08Cycle, AWholeCycleCarriesItsRecordsAndTheStampOfItsLastFrame) {
  CycleAssembler assembler;
  EXPECT_EQ(Feed(&assembler, 0x60A, ObjectStatusData(2, 5), 1000), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60B, ObjectGeneralData(1, 2600, 1023, 520, 256, 1, 140), 1001), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60B, ObjectGeneralData(2, 2700, 1030, 512, 256, 2, 130), 1002), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60C, ObjectQualityData(2), 1003), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60C, ObjectQualityData(1), 1004), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60D, ObjectExtendedData(1), 1005), nullptr);
  EXPECT_EQ(assembler.number_of_objects_quality(), 2);
  EXPECT_EQ(assembler.number_of_objects_extended(), 1);

  // Until the radar says otherwise, it may send quality and extended
  // messages: the cycle ends with the last of them.
  auto list = Feed(&assembler, 0x60D, ObjectExtendedData(2), 1006);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Feed(&assembler, 0x60A, ObjectStatusData(2, 6), 2000), nullptr);
  EXPECT_EQ(list->stamp, 1006u);
  ASSERT_EQ(list->radar_objects_list.size(), 2u);
  auto* one = static_cast<ContinentalX08ObjectSupplement*>(list->radar_objects_list[0]->getThisPtr());
  auto* two = static_cast<ContinentalX08ObjectSupplement*>(list->radar_objects_list[1]->getThisPtr());
  EXPECT_EQ(one->track_id, 1);
  EXPECT_EQ(one->recv_time_ns, 1001u);
  EXPECT_FLOAT_EQ(one->distance_long, 20.0f);
  EXPECT_FLOAT_EQ(one->length, 4.6f);
  EXPECT_EQ(one->distance_long_rms, 21);
  EXPECT_EQ(two->track_id, 2);
  EXPECT_EQ(two->distance_long_rms, 21);
  EXPECT_EQ(two->prob_of_exist, 5);
  EXPECT_FLOAT_EQ(two->length, 4.6f);
  EXPECT_TRUE(one->quality_valid && one->extended_valid && two->quality_valid && two->extended_valid);
  EXPECT_EQ(assembler.number_of_objects_quality(), 0);
  EXPECT_EQ(assembler.number_of_objects_extended(), 0);
  EXPECT_EQ(assembler.measurement_cycle_counter(), 6);
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
  EXPECT_EQ(assembler.TakeLosses().total(), 0u);
}

// The frames of a cycle: 'S' status (objects, counter), 'G' general, 'Q'
// quality, 'E' extended of track `value`; 'R' the radar state saying whether
// it sends quality (`value` bit 0) and extended (bit 1) messages; 'X' the end
// of input.
struct Step {
  char kind;
  std::uint8_t value;
  std::uint16_t counter = 0;
};

struct CycleCase {
  const char* name;
  std::vector<Step> steps;
  /// The objects of each list handed over: the track id, then 'q' when its
  /// quality and 'e' when its extended message came.
  std::vector<std::vector<std::string>> lists;
  RadarCycleLosses lost;
};

RadarCycleLosses Lost(std::uint64_t incomplete, std::uint64_t missed, std::uint64_t messages = 0) {
  RadarCycleLosses lost;
  lost.incomplete = incomplete;
  lost.missed = missed;
  lost.messages = messages;
  return lost;
}

std::string Described(const ContinentalX08ObjectSupplement& record) {
  // The flags say what the record holds: the quality data of the table
  // carries existence code 5, its extended data a length of 4.6 m.
  EXPECT_EQ(record.quality_valid, record.prob_of_exist == 5) << "track " << record.track_id;
  EXPECT_EQ(record.extended_valid, record.length > 0.0f) << "track " << record.track_id;
  return std::to_string(record.track_id) + (record.prob_of_exist == 5 ? "q" : "") + (record.length > 0.0f ? "e" : "");
}

class ContinentalX08CycleCase : public ::testing::TestWithParam<CycleCase> {};

TEST_P(ContinentalX08CycleCase, WholeCyclesBecomeListsAndTheRestIsCounted) {
  const CycleCase& c = GetParam();
  CycleAssembler assembler;
  std::vector<std::vector<std::string>> lists;
  std::uint64_t stamp = 0;
  for (const Step& step : c.steps) {
    ++stamp;
    switch (step.kind) {
      case 'S': {
        const auto data = ObjectStatusData(step.value, step.counter);
        assembler.Feed(0x60A, data.data(), data.size(), stamp);
        break;
      }
      case 'G': {
        const auto data = ObjectGeneralData(step.value, 2600, 1023, 512, 256, 0, 128);
        assembler.Feed(0x60B, data.data(), data.size(), stamp);
        break;
      }
      case 'Q': {
        const auto data = ObjectQualityData(step.value);
        assembler.Feed(0x60C, data.data(), data.size(), stamp);
        break;
      }
      case 'E': {
        const auto data = ObjectExtendedData(step.value);
        assembler.Feed(0x60D, data.data(), data.size(), stamp);
        break;
      }
      case 'R': {
        // Object output (byte 5 bits 3..2 = 1), send quality bit 4, send
        // extended bit 5.
        const std::uint8_t sends = static_cast<std::uint8_t>(((step.value & 1u) << 4) | ((step.value & 2u) << 4));
        const auto data = Data({0, 0x1F, 0x40, 0, 0, static_cast<std::uint8_t>(0x04 | sends), 0, 0});
        assembler.Feed(0x201, data.data(), data.size(), stamp);
        break;
      }
      default:
        assembler.EndOfInput();
    }
    while (auto list = assembler.TakeCompleted()) {
      lists.emplace_back();
      for (const auto& object : list->radar_objects_list) {
        lists.back().push_back(Described(*static_cast<ContinentalX08ObjectSupplement*>(object.get())));
      }
    }
  }
  EXPECT_EQ(lists, c.lists);
  const RadarCycleLosses lost = assembler.TakeLosses();
  EXPECT_EQ(lost.incomplete, c.lost.incomplete);
  EXPECT_EQ(lost.missed, c.lost.missed);
  EXPECT_EQ(lost.messages, c.lost.messages);
  EXPECT_EQ(lost.not_taken, 0u);
}

Step S(std::uint8_t objects, std::uint16_t counter) { return Step{'S', objects, counter}; }
Step G(std::uint8_t id) { return Step{'G', id}; }
Step Q(std::uint8_t id) { return Step{'Q', id}; }
Step E(std::uint8_t id) { return Step{'E', id}; }
Step R(bool quality, bool extended) { return Step{'R', static_cast<std::uint8_t>((quality ? 1 : 0) | (extended ? 2 : 0))}; }
const Step kEnd{'X', 0};

INSTANTIATE_TEST_SUITE_P(
    Cycles, ContinentalX08CycleCase,
    ::testing::Values(
        // A cycle ends with its last frame, so the last cycle of a recording
        // goes out without a next one: until the radar's state says what it
        // sends, with its quality and extended messages.
        CycleCase{"EndsWithItsLastFrame",
                  {S(2, 5), G(1), G(2), Q(1), Q(2), E(1), E(2), S(2, 6), G(3), G(4), Q(3), Q(4), E(3), E(4)},
                  {{"1qe", "2qe"}, {"3qe", "4qe"}},
                  Lost(0, 0)},
        CycleCase{"WithoutQualityAndExtendedMessages",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), S(1, 7), G(3)},
                  {{"1"}, {"2"}, {"3"}},
                  Lost(0, 0)},
        // Before the radar said it sends neither, they may still come: the
        // next status ends the cycle.
        CycleCase{"UntilTheRadarSaysWhatItSends", {S(1, 5), G(1), S(1, 6), G(2), kEnd}, {{"1"}}, Lost(1, 0)},
        // The radar switches its quality and extended messages on after its
        // first cycles: the lists from then on carry them.
        CycleCase{"AStartWithoutQualityAndExtendedThenWithThem",
                  {R(false, false), S(2, 5), G(1), G(2), S(2, 6), G(3), G(4), R(true, true), S(2, 7), G(5), G(6),
                   Q(5), Q(6), E(5), E(6), S(2, 8), G(7), G(8), Q(7), Q(8), E(7), E(8)},
                  {{"1", "2"}, {"3", "4"}, {"5qe", "6qe"}, {"7qe", "8qe"}},
                  Lost(0, 0)},
        CycleCase{"AStartWithoutQualityAndExtendedThenWithThemNoStateSaid",
                  {S(2, 5), G(1), G(2), S(2, 6), G(3), G(4), Q(3), Q(4), E(3), E(4), S(2, 7), G(5), G(6), Q(5), Q(6),
                   E(5), E(6)},
                  {{"1", "2"}, {"3qe", "4qe"}, {"5qe", "6qe"}},
                  Lost(0, 0)},
        // The two objects, each with what came for it; the radar that says
        // it sends both kinds lost one of each.
        CycleCase{"TheExampleCycle", {S(2, 5), G(1), G(2), Q(2), E(1), S(2, 6)}, {{"1e", "2q"}}, Lost(0, 0)},
        CycleCase{"TheExampleCycleOfARadarSendingBothKinds",
                  {R(true, true), S(2, 5), G(1), G(2), Q(2), E(1), S(2, 6)},
                  {{"1e", "2q"}},
                  Lost(0, 0, 2)},
        CycleCase{"ALostQualityMessageOfAOneObjectCycle",
                  {R(true, true), S(1, 5), G(1), Q(1), E(1), S(1, 6), G(2), E(2), S(1, 7), G(3), Q(3), E(3)},
                  {{"1qe"}, {"2e"}, {"3qe"}},
                  Lost(0, 0, 1)},
        CycleCase{"AMissingQualityMessage",
                  {R(true, true), S(2, 5), G(1), G(2), Q(1), Q(2), E(1), E(2), S(2, 6), G(3), G(4), Q(3), E(3), E(4),
                   S(2, 7), G(5), G(6), Q(5), Q(6), E(5), E(6)},
                  {{"1qe", "2qe"}, {"3qe", "4e"}, {"5qe", "6qe"}},
                  Lost(0, 0, 1)},
        CycleCase{"AMissingGeneralMessage",
                  {R(false, false), S(2, 5), G(1), G(2), S(2, 6), G(3), S(2, 7), G(5), G(6)},
                  {{"1", "2"}, {"5", "6"}},
                  Lost(1, 0)},
        // Quality and extended messages after their cycle was handed over
        // reach no list, at a next status or at the end of input.
        CycleCase{"MessagesWithoutACycle",
                  {R(true, true), S(1, 5), G(1), Q(1), E(1), Q(2), E(2), S(1, 6), G(3), Q(3), E(3), Q(3), kEnd},
                  {{"1qe"}, {"3qe"}},
                  Lost(0, 0, 3)},
        // A status repeated with its counter continues its cycle; once the
        // cycle was handed over, what follows the repeat reaches no list.
        CycleCase{"ARepeatedCounterInItsCycle", {S(2, 5), G(1), S(2, 5), G(2), S(2, 6)}, {{"1", "2"}}, Lost(0, 0)},
        CycleCase{"ARepeatedCounterAfterItsCycle",
                  {R(false, false), S(1, 5), G(1), S(1, 5), G(2), S(1, 6), G(3)},
                  {{"1"}, {"3"}},
                  Lost(0, 0, 1)},
        // The status of cycle 7 lost: its objects join no cycle, never the
        // cycle before (a list across two cycles); the step of the counter
        // says it.
        CycleCase{"AMissingStatusMixesNoCycles",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), G(3), S(1, 8), G(4)},
                  {{"1"}, {"2"}, {"4"}},
                  Lost(0, 1)},
        CycleCase{"AMissingStatusBeforeTheRadarSaysWhatItSends",
                  {S(1, 5), G(1), G(2), S(1, 7), G(3), S(1, 8)},
                  {{"3"}},
                  Lost(1, 1)},
        // Frames of two cycles, the status between them lost, that add up
        // to the announced counts are still no cycle.
        CycleCase{"TheEndOfOneCycleAndTheStartOfTheNext",
                  {R(true, false), S(2, 5), G(1), G(2), Q(1), Q(2), S(2, 6), G(4), Q(3), Q(4), G(5), Q(5), S(2, 8),
                   G(7), G(8), Q(7), Q(8)},
                  {{"1q", "2q"}, {"7q", "8q"}},
                  Lost(1, 1)},
        CycleCase{"ATrackTwice",
                  {R(false, false), S(1, 5), G(1), S(2, 6), G(2), G(2), S(1, 7), G(3)},
                  {{"1"}, {"3"}},
                  Lost(1, 0)},
        CycleCase{"WholeCyclesSkipped",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), S(1, 10), G(3)},
                  {{"1"}, {"2"}, {"3"}},
                  Lost(0, 3)},
        // The counter going back (the radar or a replay started again) and
        // frames before the first status (the node joined in the middle of
        // a cycle) lose nothing; a repeated status continues its cycle.
        CycleCase{"ACounterGoingBackStartsAnew",
                  {R(false, false), G(9), S(1, 5), G(1), S(1, 6), G(2), S(1, 0), S(1, 0), G(3)},
                  {{"1"}, {"2"}, {"3"}},
                  Lost(0, 0)},
        CycleCase{"TheCounterWrapsAround",
                  {R(false, false), S(1, 0xFFFE), G(1), S(1, 0xFFFF), G(2), S(1, 1), G(3)},
                  {{"1"}, {"2"}, {"3"}},
                  Lost(0, 1)},
        // At the end of input a cycle without its last frames, or the frames
        // of one whose status was lost, is counted.
        CycleCase{"AnUnfinishedCycleAtTheEnd",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), S(2, 7), G(3), kEnd},
                  {{"1"}, {"2"}},
                  Lost(1, 0)},
        CycleCase{"FramesWithoutTheirStatusAtTheEnd",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), G(3), kEnd},
                  {{"1"}, {"2"}},
                  Lost(1, 0)},
        CycleCase{"AWholeEndLosesNothing",
                  {R(false, false), S(1, 5), G(1), S(1, 6), G(2), kEnd, kEnd},
                  {{"1"}, {"2"}},
                  Lost(0, 0)}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

TEST(ContinentalX08Cycle, TheCyclesStatusesAndOtherMessagesStartNoCycle) {
  CycleAssembler assembler;
  EXPECT_EQ(Feed(&assembler, 0x60A, ObjectStatusData(1, 7)), nullptr);
  Feed(&assembler, 0x60B, ObjectGeneralData(1, 2600, 1023, 512, 256, 0, 128));
  EXPECT_EQ(assembler.records_in_cycle(), 1u);
  // Quality and extended messages for ids outside the cycle change nothing.
  Feed(&assembler, 0x60C, ObjectQualityData(42));
  Feed(&assembler, 0x60D, ObjectExtendedData(42));
  EXPECT_EQ(assembler.number_of_objects_quality(), 0);
  EXPECT_EQ(assembler.number_of_objects_extended(), 0);
  // The cluster status neither starts nor ends a cycle; other ids are ignored.
  EXPECT_EQ(Feed(&assembler, 0x600, Data({1, 2, 0, 7, 0x40, 0, 0, 0})), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x605, ObjectStatusData(1, 9)), nullptr);
  EXPECT_EQ(assembler.records_in_cycle(), 1u);
}

TEST(ContinentalX08Cycle, ClustersJoinOnlyAnObjectCycle) {
  CycleAssembler assembler;
  auto cluster = BitWriter().Put(3, 8).Put(2600, 13).Put(0, 1).Put(512, 10).Put(512, 10).Put(256, 9).Put(0, 2).Put(2, 3).Put(128, 8).Bytes();
  Feed(&assembler, 0x701, cluster);  // no list: dropped
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
  Feed(&assembler, 0x60A, ObjectStatusData(1, 0));
  Feed(&assembler, 0x60B, ObjectGeneralData(3, 2600, 1023, 512, 256, 0, 128));
  Feed(&assembler, 0x701, cluster);
  Feed(&assembler, 0x702, BitWriter().Put(3, 8).Put(9, 5).Put(0, 15).Put(0, 1).Put(4, 3).Put(0, 8).Bytes(5));
  auto list = Feed(&assembler, 0x60A, ObjectStatusData(1, 1));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->radar_objects_list.size(), 2u);
  for (auto& object : list->radar_objects_list) {
    auto* record = static_cast<ContinentalX08ObjectSupplement*>(object.get());
    EXPECT_EQ(record->distance_long_rms, 9);  // every record with the id
    EXPECT_EQ(record->cluster_pdh0, 4);
  }
  EXPECT_EQ(static_cast<ContinentalX08ObjectSupplement*>(list->radar_objects_list[1].get())->cluster_dynamic_prop, 2);
}

TEST(ContinentalX08Cycle, SensorIdShiftsReceivedIds) {
  CycleAssembler assembler;
  assembler.set_sensor_id(2);
  Feed(&assembler, 0x62A, ObjectStatusData(1, 2));
  Feed(&assembler, 0x62B, ObjectGeneralData(4, 2600, 1023, 512, 256, 0, 128));
  Feed(&assembler, 0x60B, ObjectGeneralData(5, 2600, 1023, 512, 256, 0, 128));  // sensor 0's object
  EXPECT_EQ(Feed(&assembler, 0x60A, ObjectStatusData(1, 3)), nullptr);           // sensor 0's status
  EXPECT_EQ(Feed(&assembler, 0x00A, ObjectStatusData(1, 3)), nullptr);           // below the offset
  auto list = Feed(&assembler, 0x62A, ObjectStatusData(1, 3));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->radar_objects_list.size(), 1u);
  EXPECT_EQ(static_cast<ContinentalX08ObjectSupplement*>(list->radar_objects_list[0].get())->track_id, 4);
}

TEST(ContinentalX08Cycle, ShortFramesAreIgnored) {
  orvanta::testing::LogCapture capture;
  CycleAssembler assembler;
  Feed(&assembler, 0x60A, ObjectStatusData(1, 8));
  auto general = ObjectGeneralData(1, 2600, 1023, 512, 256, 0, 128);
  assembler.Feed(0x60B, general.data(), 7, 0);
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
  EXPECT_TRUE(capture.Contains("frame 0x60b with 7 data bytes is too short, ignored"));
  Feed(&assembler, 0x60B, general);
  // A status of 3 bytes does not end the cycle.
  auto status = ObjectStatusData(1, 9);
  assembler.Feed(0x60A, status.data(), 3, 0);
  EXPECT_EQ(assembler.TakeCompleted(), nullptr);
  auto quality = ObjectQualityData(1);
  assembler.Feed(0x60C, quality.data(), 6, 0);
  EXPECT_EQ(assembler.number_of_objects_quality(), 0);
  // The status message needs only its 4 bytes.
  assembler.Feed(0x60A, status.data(), 4, 0);
  auto list = assembler.TakeCompleted();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->radar_objects_list.size(), 1u);
  // A length above 8 reads the 8 bytes a frame has: the object of cycle 9,
  // of a radar that sends neither quality nor extended messages.
  Feed(&assembler, 0x201, Data({0, 0x1F, 0x40, 0, 0, 0x04, 0, 0}));
  assembler.Feed(0x60B, general.data(), 200, 0);
  auto later = assembler.TakeCompleted();
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->radar_objects_list.size(), 1u);
}

TEST(ContinentalX08Cycle, ACycleBeyondTheBoundIsNotWhole) {
  CycleAssembler assembler(4);
  Feed(&assembler, 0x60A, ObjectStatusData(10, 1));
  for (int i = 0; i < 10; ++i) Feed(&assembler, 0x60B, ObjectGeneralData(i, 2600, 1023, 512, 256, 0, 128));
  EXPECT_EQ(assembler.records_in_cycle(), 4u);
  EXPECT_EQ(Feed(&assembler, 0x60A, ObjectStatusData(10, 2)), nullptr);
  EXPECT_EQ(assembler.TakeLosses().incomplete, 1u);
}

struct Encoded {
  float value;
  std::uint8_t byte0, byte1;
};

TEST(ContinentalX08Codec, SpeedEncoding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Encoded& c : {Encoded{0.019f, 0x00, 0x00}, Encoded{10.0f, 0x41, 0xF4}, Encoded{-1.0f, 0x80, 0x32},
                           Encoded{-0.019f, 0x00, 0x00}, Encoded{163.83f, 0x5F, 0xFF},
                           // beyond the 13-bit count: the largest speed, never a wrapped small one
                           Encoded{163.84f, 0x5F, 0xFF}, Encoded{500.0f, 0x5F, 0xFF}, Encoded{-500.0f, 0x9F, 0xFF},
                           Encoded{nan, 0x00, 0x00}}) {
    const auto message = EncodeSpeed(c.value, 0);
    EXPECT_EQ(message.id, 0x300u);
    EXPECT_EQ(message.data[0], c.byte0) << c.value;
    EXPECT_EQ(message.data[1], c.byte1) << c.value;
    for (int i = 2; i < 8; ++i) EXPECT_EQ(message.data[i], 0);
  }
}

TEST(ContinentalX08Codec, YawRateEncoding) {
  for (const Encoded& c : {Encoded{0.0f, 0x80, 0x00}, Encoded{0.03f, 0x80, 0x64}, Encoded{-0.03f, 0x7F, 0x9C},
                           Encoded{0.0174f, 0x80, 0x00},  // 0.997 deg/s is cut to 0
                           Encoded{10.0f, 0xFF, 0xFF},    // 572 deg/s: the top of the field
                           Encoded{-10.0f, 0x00, 0x00}}) {
    const auto message = EncodeYawRate(c.value, 0);
    EXPECT_EQ(message.id, 0x301u);
    EXPECT_EQ(message.data[0], c.byte0) << c.value;
    EXPECT_EQ(message.data[1], c.byte1) << c.value;
    for (int i = 2; i < 8; ++i) EXPECT_EQ(message.data[i], 0);
  }
}

TEST(ContinentalX08Codec, SentIdsFollowTheSensorId) {
  const auto config = EncodeConfiguration(2);
  EXPECT_EQ(config.id, 0x220u);
  EXPECT_EQ(config.data, (std::array<std::uint8_t, 8>{0xB9, 0x1F, 0x40, 0x00, 0x08, 0x0C, 0x01, 0x00}));
  EXPECT_EQ(EncodeSpeed(1.0f, 2).id, 0x320u);
  EXPECT_EQ(EncodeYawRate(0.0f, 2).id, 0x321u);
  EXPECT_EQ(EncodeConfiguration(0).id, 0x200u);
}

}  // namespace
}  // namespace x08
}  // namespace sensor
}  // namespace orvanta
