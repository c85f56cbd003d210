#include "parser/radar/delphi_srr_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/radar_frames.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace srr {
namespace {

using orvanta::testing::Data;

std::unique_ptr<RawRadarObjectList> Feed(CycleAssembler* assembler, std::uint32_t id,
                                         const std::vector<std::uint8_t>& data) {
  return assembler->Feed(id, data.data(), data.size());
}

const std::vector<std::uint8_t> kFirst = Data({0x00, 0x30, 0x03, 0x20, 0xC5, 0x0A, 0x41, 0x08});
const std::vector<std::uint8_t> kSecond = Data({0x00, 0x05, 0x08, 0x10, 0x04, 0x00, 0x80, 0x02});

std::vector<std::uint8_t> StatusData(std::uint8_t counter, std::uint32_t stamp = 0) {
  return Data({0x00, static_cast<std::uint8_t>(counter << 4), 0x00, static_cast<std::uint8_t>(stamp >> 24),
               static_cast<std::uint8_t>(stamp >> 16), static_cast<std::uint8_t>(stamp >> 8),
               static_cast<std::uint8_t>(stamp), 0x00});
}

TEST(DelphiSRRCycle, AnObjectPairDecodesAsLaidOut) {
  orvanta::testing::LogCapture capture;
  CycleAssembler assembler;
  Feed(&assembler, 0x392, kFirst);
  EXPECT_TRUE(capture.Contains("object_counter: 3\n"));
  Feed(&assembler, 0x393, kSecond);
  auto scan = Feed(&assembler, 0x390, StatusData(1, 12345));
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->radar_objects_list.size(), 1u);
  auto* object = static_cast<DelphiSRRObjectSupplement*>(scan->radar_objects_list[0]->getThisPtr());
  EXPECT_FLOAT_EQ(object->object_acc_y, -6.3f);
  EXPECT_FLOAT_EQ(object->object_acc_x, 3.2f);
  EXPECT_EQ(object->object_flag_1, 1);
  EXPECT_EQ(object->object_signal_2, 8u);
  EXPECT_EQ(object->object_signal_3, 2u);
  EXPECT_EQ(object->object_track_id, 5u);
  EXPECT_EQ(object->object_signal_4, 1u);
  EXPECT_FLOAT_EQ(object->object_signal_1, -99.0f);
  EXPECT_FLOAT_EQ(object->object_pos_x, -110.9f);
  EXPECT_FLOAT_EQ(object->object_signal_6, 1.0f);
  EXPECT_FLOAT_EQ(object->object_velocity_y, -51.0f);
  EXPECT_FLOAT_EQ(object->object_velocity_x, -51.1f);
  EXPECT_FLOAT_EQ(object->object_signal_5, 3.2f);
  EXPECT_FLOAT_EQ(object->object_signal_7, -179.0f);
  EXPECT_EQ(assembler.message_counter(), 1u);
}

TEST(DelphiSRRCycle, SecondMessagesCompleteTheLastObject) {
  orvanta::testing::LogCapture capture;
  CycleAssembler assembler;
  Feed(&assembler, 0x393, kSecond);
  EXPECT_TRUE(capture.Contains("[DelphiSRRRadarParser] radar_objects_list is nullptr!"));
  Feed(&assembler, 0x392, kFirst);
  Feed(&assembler, 0x394, kFirst);
  Feed(&assembler, 0x395, kSecond);  // completes the later object only
  auto scan = Feed(&assembler, 0x390, StatusData(2));
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->radar_objects_list.size(), 2u);
  EXPECT_FLOAT_EQ(static_cast<DelphiSRRObjectSupplement*>(scan->radar_objects_list[0].get())->object_pos_x, 0.0f);
  EXPECT_FLOAT_EQ(static_cast<DelphiSRRObjectSupplement*>(scan->radar_objects_list[1].get())->object_pos_x, -110.9f);
  // Ids outside the object range and id 0 are ignored.
  EXPECT_EQ(Feed(&assembler, 0x3B0, kFirst), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x391, kFirst), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x000, kFirst), nullptr);
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
}

TEST(DelphiSRRCycle, OnlyAChangedCounterEndsTheScan) {
  CycleAssembler assembler;
  Feed(&assembler, 0x392, kFirst);
  EXPECT_EQ(Feed(&assembler, 0x390, StatusData(0)), nullptr);  // counter 0 = initial value
  auto first = Feed(&assembler, 0x390, StatusData(4));
  ASSERT_NE(first, nullptr);
  Feed(&assembler, 0x392, kFirst);
  EXPECT_EQ(Feed(&assembler, 0x390, StatusData(4)), nullptr);  // unchanged
  EXPECT_NE(Feed(&assembler, 0x390, StatusData(5)), nullptr);
  // A changed counter while no scan is being assembled keeps the stored one,
  // so a later status with that counter still ends the next scan.
  EXPECT_EQ(Feed(&assembler, 0x390, StatusData(6)), nullptr);
  EXPECT_EQ(assembler.message_counter(), 5u);
  Feed(&assembler, 0x392, kFirst);
  EXPECT_NE(Feed(&assembler, 0x390, StatusData(6)), nullptr);
}

TEST(DelphiSRRCycle, ShortFramesAreIgnored) {
  CycleAssembler assembler;
  EXPECT_EQ(assembler.Feed(0x392, kFirst.data(), 7), nullptr);
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
  Feed(&assembler, 0x392, kFirst);
  assembler.Feed(0x393, kSecond.data(), 5);
  const auto status = StatusData(3);
  EXPECT_EQ(assembler.Feed(0x390, status.data(), 6), nullptr);
  auto scan = assembler.Feed(0x390, status.data(), 7);
  ASSERT_NE(scan, nullptr);
  EXPECT_FLOAT_EQ(static_cast<DelphiSRRObjectSupplement*>(scan->radar_objects_list[0].get())->object_pos_x, 0.0f);
}

TEST(DelphiSRRCycle, AScanThatNeverEndsIsBoundedAndKeepsPairsTogether) {
  CycleAssembler assembler(2);
  Feed(&assembler, 0x392, kFirst);
  Feed(&assembler, 0x394, kFirst);
  Feed(&assembler, 0x396, kFirst);   // dropped at the bound
  Feed(&assembler, 0x397, kSecond);  // belongs to the dropped object: dropped too
  EXPECT_EQ(assembler.records_in_cycle(), 2u);
  auto scan = Feed(&assembler, 0x390, StatusData(1));
  ASSERT_NE(scan, nullptr);
  for (auto& object : scan->radar_objects_list) {
    EXPECT_FLOAT_EQ(static_cast<DelphiSRRObjectSupplement*>(object.get())->object_pos_x, 0.0f);
  }
}

TEST(DelphiSRRCodec, SentFields) {
  EXPECT_EQ(SpeedCount(10.0f), 0x0900);
  EXPECT_EQ(EncodeVelocity(SpeedCount(10.0f)).data, (std::array<std::uint8_t, 8>{0x09, 0x00, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeVelocity(0).id, 0x23Cu);
  EXPECT_EQ(YawRateCount(0.1f), 0xFFA5);
  const auto yaw = EncodeYawRate(YawRateCount(0.1f));
  EXPECT_EQ(yaw.id, 0x1E9u);
  EXPECT_EQ(yaw.data, (std::array<std::uint8_t, 8>{0, 0, 0, 0, 0x0F, 0xA5, 0, 0}));
  EXPECT_EQ(AccelerationWord(0.5f, 0.0f), 4096u);
  const auto acceleration = EncodeAcceleration(AccelerationWord(0.5f, 0.0f));
  EXPECT_EQ(acceleration.id, 0x1FCu);
  EXPECT_EQ(acceleration.data, (std::array<std::uint8_t, 8>{0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(AccelerationWord(0.0f, 2.0f), 0x20000u);
}

TEST(DelphiSRRCodec, SentFieldsSaturate) {
  EXPECT_EQ(SpeedCount(-1.0f), 0);  // never a huge positive speed
  EXPECT_EQ(SpeedCount(1000.0f), 0x7FFF);
  EXPECT_EQ(EncodeVelocity(SpeedCount(1000.0f)).data[0], 0x7F);
  EXPECT_EQ(YawRateCount(10.0f), 0xF800);  // -2048
  EXPECT_EQ(YawRateCount(-10.0f), 0x07FF);
  EXPECT_EQ(EncodeYawRate(YawRateCount(10.0f)).data[4], 0x08);
  EXPECT_EQ(AccelerationWord(-0.5f, 0.0f), 0u);
  EXPECT_EQ(AccelerationWord(0.0f, 1e6f), 0xFFFFFFFFu);
}

TEST(DelphiSRRCodec, TimeSyncRunsAndWraps) {
  TimeSync sync;
  auto first = sync.Next();
  EXPECT_EQ(first.id, 0x004u);
  EXPECT_EQ(first.data, (std::array<std::uint8_t, 8>{0, 0, 0x00, 0x02, 0x00, 0xC3, 0x50, 0}));
  for (int i = 2; i < 335; ++i) sync.Next();
  auto last = sync.Next();  // the 335th
  EXPECT_EQ(sync.timer_value(), 16750000u);
  EXPECT_EQ(last.data[4], 0xFF);
  EXPECT_EQ(last.data[5], 0x95);
  EXPECT_EQ(last.data[6], 0xB0);
  sync.Next();  // the 336th starts again
  EXPECT_EQ(sync.timer_value(), 50000u);
  EXPECT_EQ(sync.trig_counter(), 337);
  for (int i = 337; i < 65535; ++i) sync.Next();
  EXPECT_EQ(sync.trig_counter(), 65535);
  auto wrapped = sync.Next();
  EXPECT_EQ(sync.trig_counter(), 0);
  EXPECT_EQ(wrapped.data[2], 0);
  EXPECT_EQ(wrapped.data[3], 0);
}

}  // namespace
}  // namespace srr
}  // namespace sensor
}  // namespace orvanta
