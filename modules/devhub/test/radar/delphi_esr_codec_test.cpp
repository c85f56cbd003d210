/*
 * Checks the radar codec against hand-built CAN payloads, both the single-message functions and
 * `CycleAssembler`, which keeps state between messages. Helpers pack the payloads, and `Feed`
 * hands them over by id: 0x500 to 0x53F carry tracks, 0x540 carries motion flags, 0x4E0 carries
 * status. Tracks pile up until a motion message arrives with a different bank; that call returns
 * the finished list and hands its ownership to the caller. Message order therefore matters within
 * each assembler test, and a fresh assembler starts with no bank.
 */
#include "parser/radar/delphi_esr_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/radar_frames.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace esr {
namespace {

using orvanta::testing::BitWriter;
using orvanta::testing::Data;

// Passes the vector's full size as the length, so tests of cut frames call the member function
// directly with a smaller one.
std::unique_ptr<RawRadarObjectList> Feed(CycleAssembler* assembler, std::uint32_t id,
                                         const std::vector<std::uint8_t>& data, std::uint64_t stamp = 0) {
  return assembler->Feed(id, data.data(), data.size(), stamp);
}

/// A track message whose rolling bit is `bank`; other fields fixed.
std::vector<std::uint8_t> TrackData(bool bank) {
  // Fields go in wire order, high bit first, and their widths must add up to 64 bits to give 8
  // bytes. The bank is bit 33 from the start, so it lands on 0x40 of byte 4.
  return BitWriter()
      .Put(4, 6)   // lat rate 1.0
      .Put(0, 2)   // group changed, oncoming
      .Put(3, 3)   // status
      .Put(100, 10)  // angle 10.0 deg
      .Put(250, 11)  // range 25.0
      .Put(0, 1)     // bridge
      .Put(bank, 1)
      .Put(2, 4)     // width 1.0
      .Put(0, 10)    // range accel
      .Put(0, 2)     // med range mode
      .Put(0, 14)    // range rate
      .Bytes();
}

/// Track motion of group `group` in bank `bank`, moving flags from `moving`.
std::vector<std::uint8_t> MotionData(unsigned group, unsigned bank, std::vector<bool> moving = {}) {
  std::vector<std::uint8_t> data(8, 0);
  // Bank 1 with group 9 gives 0x19. The group has the low four bits, so 12 still fits and can be
  // used as an invalid group.
  data[0] = static_cast<std::uint8_t>((bank << 4) | group);
  // Byte k + 1 describes track group * 7 + k. Tracks left out of `moving` keep a zero byte, which
  // reads as known and static, not as unknown.
  for (std::size_t k = 0; k < moving.size() && k < 7; ++k) data[k + 1] = moving[k] ? 0x20 : 0x00;
  return data;
}

TEST(DelphiESRCodec, TrackMessageOfTheLayout) {
  DelphiESRObjectSupplement track;
  // Fields cross byte borders. The top six bits of 0x85 are 100001, or -31, giving -7.75 at 0.25
  // per count; 0xE5 holds bridge 1, rolling 1, width 9 (4.5) and the top two bits of the
  // acceleration, which with 0x10 make 272, or 13.6.
  const auto data = Data({0x85, 0x3F, 0xF8, 0x64, 0xE5, 0x10, 0xC1, 0x2C});
  ASSERT_TRUE(DecodeTrack(0x505, data.data(), data.size(), 123456789, &track));
  EXPECT_EQ(track.track_id, 5);
  EXPECT_TRUE(track.track_oncoming);
  EXPECT_FALSE(track.track_group_changed);
  EXPECT_FLOAT_EQ(track.track_lat_rate, -7.75f);
  EXPECT_EQ(track.track_status, 1);
  // The ten angle bits are all ones, a count of -1; the decoder flips the sign and converts 0.1
  // degrees to radians.
  EXPECT_FLOAT_EQ(track.track_angle, static_cast<float>(0.1 * 3.14159265358979323846 / 180.0));
  EXPECT_NEAR(track.track_angle, 0.001745f, 1e-6);
  EXPECT_FLOAT_EQ(track.track_range, 10.0f);
  EXPECT_TRUE(track.track_bridge_object);
  EXPECT_TRUE(track.track_rolling_count);
  EXPECT_FLOAT_EQ(track.track_width, 4.5f);
  EXPECT_FLOAT_EQ(track.track_range_accel, 13.6f);
  EXPECT_EQ(track.track_med_range_mode, 3);
  EXPECT_FLOAT_EQ(track.track_range_rate, 3.0f);
  EXPECT_EQ(track.recv_time_ns, 123456789u);
}

TEST(DelphiESRCodec, SignedTrackFields) {
  DelphiESRObjectSupplement track;
  // lat rate +7.75, angle +51.1 deg (sent inverted), range accel -25.6, range rate -81.92
  const auto data = BitWriter()
                        .Put(31, 6).Put(0, 2).Put(0, 3).Put(511, 10).Put(0, 11).Put(0, 2).Put(0, 4)
                        .Put(512, 10).Put(0, 2).Put(8192, 14).Bytes();
  // 0x53F is the last track id, so the low six bits give 63. The raw values 512 and 8192 set only
  // the sign bit of their fields and must decode as -512 and -8192.
  ASSERT_TRUE(DecodeTrack(0x53F, data.data(), data.size(), 0, &track));
  EXPECT_EQ(track.track_id, 0x3F);
  EXPECT_FLOAT_EQ(track.track_lat_rate, 7.75f);
  EXPECT_FLOAT_EQ(track.track_angle, static_cast<float>(-511 * 0.1 * 3.14159265358979323846 / 180.0));
  EXPECT_FLOAT_EQ(track.track_range_accel, -25.6f);
  EXPECT_FLOAT_EQ(track.track_range_rate, -81.92f);
}

TEST(DelphiESRCycle, ABankToggleEndsTheScan) {
  CycleAssembler assembler;
  EXPECT_EQ(Feed(&assembler, 0x500, TrackData(false)), nullptr);
  EXPECT_EQ(Feed(&assembler, 0x501, TrackData(false)), nullptr);
  // The first motion message after start differs from "no bank yet".
  auto first = Feed(&assembler, 0x540, MotionData(0, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->radar_objects_list.size(), 2u);
  // Same bank: the scan goes on across any number of motion messages.
  Feed(&assembler, 0x502, TrackData(false));
  // The group differs from the previous motion message but the bank does not, so no scan is
  // returned.
  EXPECT_EQ(Feed(&assembler, 0x540, MotionData(1, 0)), nullptr);
  Feed(&assembler, 0x503, TrackData(false));
  EXPECT_EQ(Feed(&assembler, 0x540, MotionData(2, 0)), nullptr);
  auto second = Feed(&assembler, 0x540, MotionData(0, 1));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->radar_objects_list.size(), 2u);
  // Tracks 2 and 3, in order of arrival, show that the first scan's records were not carried over.
  // The cast is needed because the list holds base-class pointers.
  EXPECT_EQ(static_cast<DelphiESRObjectSupplement*>(second->radar_objects_list[0].get())->track_id, 2);
  EXPECT_EQ(static_cast<DelphiESRObjectSupplement*>(second->radar_objects_list[1].get())->track_id, 3);
  // A toggle while no scan is being assembled only records the bank.
  EXPECT_EQ(Feed(&assembler, 0x540, MotionData(0, 0)), nullptr);
  EXPECT_EQ(assembler.last_motion_bank(), 0);
}

TEST(DelphiESRCycle, MotionTableFeedsTheTracks) {
  CycleAssembler assembler;
  // Before any motion message of its group and bank a track's motion is unknown.
  Feed(&assembler, 0x509, TrackData(true));
  // Fills tracks 7 to 13 of bank 1, with 9 and 13 moving. It also ends the scan holding the
  // earlier track, and that result is dropped here, so the list checked below starts empty.
  Feed(&assembler, 0x540, MotionData(1, 1, {false, false, true, false, false, false, true}));
  Feed(&assembler, 0x509, TrackData(true));   // track 9 = group 1, k 2: moving
  Feed(&assembler, 0x50A, TrackData(true));   // track 10: static
  // A repeated track id is kept as a separate record, which is why three are expected below.
  Feed(&assembler, 0x509, TrackData(false));  // bank 0 never filled
  auto scan = Feed(&assembler, 0x540, MotionData(9, 0, {true}));
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->radar_objects_list.size(), 3u);
  auto* moving = static_cast<DelphiESRObjectSupplement*>(scan->radar_objects_list[0].get());
  auto* still = static_cast<DelphiESRObjectSupplement*>(scan->radar_objects_list[1].get());
  auto* unknown = static_cast<DelphiESRObjectSupplement*>(scan->radar_objects_list[2].get());
  EXPECT_TRUE(moving->motion_valid);
  EXPECT_TRUE(moving->moving);
  EXPECT_TRUE(still->motion_valid);
  EXPECT_FALSE(still->moving);
  EXPECT_FALSE(unknown->motion_valid);
  EXPECT_FALSE(unknown->moving);

  // Group 9 sets only track 63 of its bank.
  bool flag = false;
  // The return value says whether the motion is known; `flag` says whether the track moves.
  EXPECT_TRUE(assembler.QueryMotion(0, 63, &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(assembler.QueryMotion(0, 62, &flag));
  // Group 1, k 6 is track 13. Its entry outlives the scan that ended above, since the table is not
  // cleared with the list.
  EXPECT_TRUE(assembler.QueryMotion(1, 13, &flag));
  EXPECT_TRUE(flag);
}

TEST(DelphiESRCycle, BadGroupAndBadTrackAreReported) {
  orvanta::testing::LogCapture capture;
  CycleAssembler assembler;
  Feed(&assembler, 0x500, TrackData(false));
  // Group 12 is refused, yet its bank toggle still ends the scan.
  auto scan = Feed(&assembler, 0x540, MotionData(12, 1));
  ASSERT_NE(scan, nullptr);
  EXPECT_TRUE(capture.Contains("[DelphiESRRadarParser] Error in decoding group id"));
  // Starts as true so that the check below can tell that a refused query leaves the output
  // untouched.
  bool flag = true;
  EXPECT_FALSE(assembler.QueryMotion(1, 70, &flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(capture.Contains("[] Error in decoding track_id"));
}

TEST(DelphiESRCycle, StatusStoresTheScanIndexAndReportsCommunicationErrors) {
  orvanta::testing::LogCapture capture;
  CycleAssembler assembler;
  // The scan index sits in bytes 3 and 4, high byte first.
  Feed(&assembler, 0x4E0, Data({0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00}));
  EXPECT_EQ(assembler.scan_index(), 0x1234);
  EXPECT_FALSE(capture.Contains("radar communication error"));
  // Bit 0x40 of byte 1 raises the communication error; the index is still stored.
  Feed(&assembler, 0x4E0, Data({0x00, 0x40, 0x00, 0x00, 0x07, 0xFF, 0xF1, 0x40}));
  EXPECT_EQ(assembler.scan_index(), 7);
  EXPECT_TRUE(capture.Contains(" radar communication error detected, please check if correctly send vehicle_info"));
  Status status;
  // Yaw rate is the 12 bits 0xFFF, or -1 count. Speed is the low three bits of 0xF1 followed by
  // 0x40, so 0x140 = 320 counts, or 20 m/s.
  const auto data = Data({0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xF1, 0x40});
  ASSERT_TRUE(DecodeStatus(data.data(), data.size(), &status));
  EXPECT_FLOAT_EQ(status.yaw_rate_dps, -0.0625f);
  EXPECT_FLOAT_EQ(status.speed_mps, 0x140 * 0.0625f);
}

TEST(DelphiESRCycle, ShortFramesAreIgnored) {
  CycleAssembler assembler;
  const auto track = TrackData(false);
  EXPECT_EQ(assembler.Feed(0x500, track.data(), 7, 0), nullptr);
  EXPECT_EQ(assembler.records_in_cycle(), 0u);
  Feed(&assembler, 0x500, track);
  // A group message cut after 4 bytes changes neither the table nor the scan.
  const auto motion = MotionData(2, 1, {true, true, true, true, true, true, true});
  // Bank 1 would differ from the initial -1 and end the scan, so a null result shows the frame was
  // dropped before its bank was read.
  EXPECT_EQ(assembler.Feed(0x540, motion.data(), 4, 0), nullptr);
  EXPECT_EQ(assembler.last_motion_bank(), -1);
  bool flag = false;
  EXPECT_FALSE(assembler.QueryMotion(1, 14, &flag));
  // Track 63 needs two bytes only.
  const auto group9 = MotionData(9, 1, {true});
  // The track fed earlier is still pending, so this accepted toggle returns a scan.
  EXPECT_NE(assembler.Feed(0x540, group9.data(), 2, 0), nullptr);
  EXPECT_TRUE(assembler.QueryMotion(1, 63, &flag));
  EXPECT_TRUE(flag);
  const auto status = Data({0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00});
  // Four bytes stop before the low byte of the scan index, so the index keeps its initial 0.
  assembler.Feed(0x4E0, status.data(), 4, 0);
  EXPECT_EQ(assembler.scan_index(), 0);
}

TEST(DelphiESRCycle, AScanThatNeverEndsIsBounded) {
  CycleAssembler assembler(5);
  // No motion message ever arrives, so only the limit of 5 given to the constructor stops the list
  // from growing to 64.
  for (std::uint32_t n = 0; n < 64; ++n) Feed(&assembler, 0x500 + n, TrackData(false));
  EXPECT_EQ(assembler.records_in_cycle(), 5u);
}

TEST(DelphiESRCodec, VehicleMotionEncoding) {
  struct Case {
    float speed, yaw_rate;
    // Speed magnitude takes 11 bits at 1/16 m/s, then a sign bit, then 12 bits of negated yaw rate
    // in 1/16 deg/s. For 10 m/s and 0.1 rad/s, 160 gives 0x14 and three zero bits; 5.73 deg/s is
    // 91.7 counts, cut to 91 and sent as -91 = 0xFA5.
    std::array<std::uint8_t, 8> data;
  };
  for (const Case& c : {
           Case{-1.5f, 0.0f, {0x03, 0x10, 0x00, 0x80, 0, 0, 0, 0}},
           Case{10.0f, 0.1f, {0x14, 0x0F, 0xA5, 0x80, 0, 0, 0, 0}},
           Case{0.0f, 0.0f, {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0}},
           // beyond the fields: the largest speed (2047/16 m/s), yaw held to -2048 and 2047
           Case{200.0f, 10.0f, {0xFF, 0xE8, 0x00, 0x80, 0, 0, 0, 0}},
           Case{-200.0f, -10.0f, {0xFF, 0xF7, 0xFF, 0x80, 0, 0, 0, 0}},
       }) {
    const auto message = EncodeVehicleMotion(c.speed, c.yaw_rate);
    EXPECT_EQ(message.id, 0x4F0u);
    EXPECT_EQ(message.data, c.data) << c.speed << " " << c.yaw_rate;
  }
}

TEST(DelphiESRCodec, MountingCounts) {
  // The casts expose the two's complement byte. One metre is 64 counts, and a false flag negates
  // it to 0xC0.
  EXPECT_EQ(static_cast<std::uint8_t>(LateralOffsetCount(1.0f, true)), 0x40);
  EXPECT_EQ(static_cast<std::uint8_t>(LateralOffsetCount(1.0f, false)), 0xC0);
  EXPECT_EQ(static_cast<std::uint8_t>(AngleMisalignmentCount(2.0f, true, true)), 0x20);
  // With both flags false the angle is taken as radians and negated: 0.05 rad is 2.86 degrees,
  // 45.8 counts of 1/16 degree, cut to -45 = 0xD3.
  EXPECT_EQ(static_cast<std::uint8_t>(AngleMisalignmentCount(0.05f, false, false)), 0xD3);
  // Outside -2..1.984375 m and -8..7.9375 deg the counts stay at the field's ends.
  EXPECT_EQ(LateralOffsetCount(3.0f, true), 127);
  EXPECT_EQ(LateralOffsetCount(3.0f, false), -128);
  EXPECT_EQ(AngleMisalignmentCount(20.0f, true, true), 127);
  EXPECT_EQ(AngleMisalignmentCount(1.0f, false, false), -128);  // 57 deg

  // The angle count goes to byte 4 and the lateral count to byte 5, the reverse of the order in
  // which the field tests above take them. Byte 7 holds the last argument with 0x20 also set.
  const auto message = EncodeScanAck(0x1234, AngleMisalignmentCount(2.0f, true, true), LateralOffsetCount(1.0f, false), 0x05);
  EXPECT_EQ(message.id, 0x4F1u);
  EXPECT_EQ(message.data, (std::array<std::uint8_t, 8>{0x12, 0x34, 0, 0, 0x20, 0xC0, 0, 0x25}));
}

}  // namespace
}  // namespace esr
}  // namespace sensor
}  // namespace orvanta
