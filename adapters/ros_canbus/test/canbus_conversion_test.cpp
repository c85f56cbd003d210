// The canbus node's conversions, without ROS running: parameter names to
// types, the record file, VehicleCmd to the facade's command, a decoded
// report to its message, and the clock history that tells how old a report
// is.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>

#include "canbus_wrapper.h"

namespace orvanta {
namespace ros_ad {
namespace {

struct NameCase {
  const char* name;
  bool accepted;
  std::int32_t type;
};

std::string CaseName(const ::testing::TestParamInfo<NameCase>& info) {
  std::string name = std::string(info.param.name) + "_" + std::to_string(info.index);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class VehicleTypeNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(VehicleTypeNameTest, MapsOnlyTheTwoKits) {
  std::int32_t type = -7;
  EXPECT_EQ(VehicleTypeFromName(GetParam().name, &type), GetParam().accepted);
  EXPECT_EQ(type, GetParam().type);
}
INSTANTIATE_TEST_SUITE_P(Names, VehicleTypeNameTest,
                         ::testing::Values(NameCase{"LINCOLNMKZ_AS", true, 0}, NameCase{"LINCOLNMKZ_KVR", true, 2},
                                           NameCase{"LINCOLNMKZ", false, -7},  // the parameter's default
                                           NameCase{"lincolnmkz_as", false, -7}, NameCase{"", false, -7}),
                         CaseName);

class CanClientTypeNameTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(CanClientTypeNameTest, MapsTheThreeClients) {
  std::int32_t type = -7;
  EXPECT_EQ(CanClientTypeFromName(GetParam().name, &type), GetParam().accepted);
  EXPECT_EQ(type, GetParam().type);
}
INSTANTIATE_TEST_SUITE_P(Names, CanClientTypeNameTest,
                         ::testing::Values(NameCase{"SOCKETCAN", true, 4}, NameCase{"DRIVEWORKS", true, 1},
                                           NameCase{"KVASER", true, 3}, NameCase{"DATASPEED", false, -7},
                                           NameCase{"socketcan", false, -7}),
                         CaseName);

TEST(VehicleCmdConversionTest, StampSequenceValuesAndModes) {
  ad_vehicle_msgs::VehicleCmd msg;
  msg.header.stamp = ros::Time(12, 500);
  msg.header.seq = 77;
  msg.header.frame_id = "not copied";
  msg.throttle_value = 12.5f;
  msg.throttle_mode = 2;
  msg.brake_value = 30.0f;
  msg.brake_mode = 255;  // widened without sign extension
  msg.spare_1 = 200;
  msg.steering_value = -90.5f;
  msg.steering_mode = 1;
  msg.steering_speed = 250.0f;
  msg.gear = 4;
  msg.reserved.fill(9);

  const StructVehicleCmd cmd = ToVehicleCmd(msg);
  EXPECT_EQ(cmd.timestamp, 12000000500ull);
  EXPECT_EQ(cmd.seq, 77u);
  EXPECT_TRUE(cmd.frame_id.empty());
  EXPECT_FLOAT_EQ(cmd.throttle.command, 12.5f);
  EXPECT_EQ(cmd.throttle.type, 2);
  EXPECT_FLOAT_EQ(cmd.brake.command, 30.0f);
  EXPECT_EQ(cmd.brake.type, 255);
  EXPECT_EQ(cmd.brake.flag, 200);
  EXPECT_FLOAT_EQ(cmd.steering.angle, -90.5f);
  EXPECT_EQ(cmd.steering.type, 1);
  EXPECT_FLOAT_EQ(cmd.steering.velocity, 250.0f);
  EXPECT_EQ(cmd.gear.command, 4);
}

TEST(VehicleCmdConversionTest, TheLargestStampDoesNotWrap) {
  ad_vehicle_msgs::VehicleCmd msg;
  msg.header.stamp.sec = 0xFFFFFFFFu;
  msg.header.stamp.nsec = 999999999u;
  EXPECT_EQ(ToVehicleCmd(msg).timestamp, 4294967295ull * 1000000000ull + 999999999ull);
}

// Each flag set alone (with another non-zero value than 1) sets only its own
// member.
struct FlagCase {
  const char* name;
  void (*set)(ad_vehicle_msgs::VehicleCmd*);
  bool enable, spare, left, right;
};

class VehicleCmdFlagTest : public ::testing::TestWithParam<FlagCase> {};
TEST_P(VehicleCmdFlagTest, FlagsMapOneToOne) {
  ad_vehicle_msgs::VehicleCmd msg;
  GetParam().set(&msg);
  const StructVehicleCmd cmd = ToVehicleCmd(msg);
  EXPECT_EQ(cmd.mode.enable, GetParam().enable);
  EXPECT_EQ(cmd.beam.stop_lamp, GetParam().spare);
  EXPECT_EQ(cmd.beam.turn_left_lamp, GetParam().left);
  EXPECT_EQ(cmd.beam.turn_right_lamp, GetParam().right);
}
INSTANTIATE_TEST_SUITE_P(
    Flags, VehicleCmdFlagTest,
    ::testing::Values(FlagCase{"none", [](ad_vehicle_msgs::VehicleCmd*) {}, false, false, false, false},
                      FlagCase{"enable", [](ad_vehicle_msgs::VehicleCmd* m) { m->enable = 2; }, true, false, false, false},
                      FlagCase{"spare", [](ad_vehicle_msgs::VehicleCmd* m) { m->spare_2 = 1; }, false, true, false, false},
                      FlagCase{"left", [](ad_vehicle_msgs::VehicleCmd* m) { m->turn_left = 1; }, false, false, true, false},
                      FlagCase{"right", [](ad_vehicle_msgs::VehicleCmd* m) { m->turn_right = 255; }, false, false, false,
                               true}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

TEST(VehicleReportConversionTest, HeaderIsThePublishTimeAndTheVehicleName) {
  StructVehicleReport report;
  report.name = "LINCOLNMKZ_AS";
  report.timestamp = 99;
  report.seq = 5;
  const ad_vehicle_msgs::VehicleReport msg = ToVehicleReportMsg(report, ros::Time(3, 4));
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_EQ(msg.header.stamp, ros::Time(3, 4));
  EXPECT_EQ(msg.header.frame_id, "LINCOLNMKZ_AS");
}

TEST(VehicleReportConversionTest, ReservedArraysAreAlwaysZero) {
  StructVehicleReport report;
  for (bool& b : report.beam.reserved_lamp) b = true;
  for (bool& b : report.misc.reserved) b = true;
  const ad_vehicle_msgs::VehicleReport msg = ToVehicleReportMsg(report, ros::Time());
  for (auto b : msg.beam.reserved_lamp) EXPECT_EQ(b, 0);
  for (auto b : msg.misc.reserved) EXPECT_EQ(b, 0);
}

TEST(VehicleReportConversionTest, GroupsArriveInTheirOwnFields) {
  StructVehicleReport r;
  r.mode.steering_enable = true;
  r.throttle.engine_rpm = 800.0f;
  r.throttle.bus_fault = true;
  r.brake.sensor_wheel_torque = 12.0f;
  r.brake.parking_brake_actual = true;
  r.steering.torque_actual = -1.5f;
  r.gear.command = 4;
  r.gear.actual = 0x102;  // narrowed to its low byte
  r.gear.bus_fault = true;
  r.chassis.vehicle_mps = 7.25f;
  r.chassis.wheel_pulse_rr = -40;
  r.chassis.fuel_level = 55.0f;
  r.beam.turn_right_lamp = true;
  r.imu.gyro_z = 0.125f;
  r.navi.altitude = 123.456;
  r.navi.NMEA_GGA = "$GPGGA";
  r.sonar.array[11] = 2.5f;
  r.misc.door_trunk = true;
  r.misc.btn_acc_dis_mns = true;

  const ad_vehicle_msgs::VehicleReport m = ToVehicleReportMsg(r, ros::Time());
  EXPECT_TRUE(m.mode.steering_enable);
  EXPECT_FALSE(m.mode.enable);
  EXPECT_FLOAT_EQ(m.throttle.engine_rpm, 800.0f);
  EXPECT_TRUE(m.throttle.bus_fault);
  EXPECT_FLOAT_EQ(m.brake.sensor_wheel_torque, 12.0f);
  EXPECT_TRUE(m.brake.parking_brake_actual);
  EXPECT_FALSE(m.brake.bus_fault);
  EXPECT_FLOAT_EQ(m.steering.torque_actual, -1.5f);
  EXPECT_EQ(m.gear.command, ad_vehicle_msgs::GearReport::GEAR_DRIVE);
  EXPECT_EQ(m.gear.actual, 2);
  EXPECT_TRUE(m.gear.bus_fault);
  EXPECT_FLOAT_EQ(m.chassis.vehicle_mps, 7.25f);
  EXPECT_EQ(m.chassis.wheel_pulse_rr, -40);
  EXPECT_FLOAT_EQ(m.chassis.fuel_level, 55.0f);
  EXPECT_TRUE(m.beam.turn_right_lamp);
  EXPECT_FALSE(m.beam.turn_left_lamp);
  EXPECT_FLOAT_EQ(m.imu.gyro_z, 0.125f);
  EXPECT_DOUBLE_EQ(m.navi.altitude, 123.456);
  EXPECT_EQ(m.navi.NMEA_GGA, "$GPGGA");
  EXPECT_FLOAT_EQ(m.sonar.array[11], 2.5f);
  EXPECT_TRUE(m.misc.door_trunk);
  EXPECT_TRUE(m.misc.btn_acc_dis_mns);
  EXPECT_FALSE(m.misc.door_fl);
}

// The node's clock as its loop saw it: looks every 10 ms (wall) at a pace
// before a gap, none for 6 s (the node stopped), then looks again while the
// clock messages queued during the gap arrive. Judged: when the clock reached
// a time inside the gap, as ClockHistory tells it just after.
struct GapCase {
  const char* name;
  double pace_before;          ///< clock s per wall s before the gap
  double pace_during;          ///< over the gap
  double first_seen_after;     ///< clock s past the gap's start at the first look after it
  double reached_after_start;  ///< expected: wall s after the gap began
  double second_gap_ms = 0.0;  ///< no look for this long after the first look after the gap
};
void PrintTo(const GapCase& c, std::ostream* out) { *out << c.name; }

class ClockHistoryGapTest : public ::testing::TestWithParam<GapCase> {};

TEST_P(ClockHistoryGapTest, ATimeInsideTheGapWasReachedWhenTheClockGotThere) {
  const GapCase c = GetParam();
  constexpr std::uint64_t kMs = 1000000ull;
  constexpr std::uint64_t kGapWall = 6000 * kMs;
  ClockHistory history(2 * kMaxReportLatenessWallNs);
  std::uint64_t wall = 1000 * kMs;
  double clock_s = 100.0;
  const auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9 + 0.5); };
  for (int i = 0; i < 100; ++i, wall += 10 * kMs, clock_s += 0.01 * c.pace_before) history.Look(ns(clock_s), wall);
  const std::uint64_t gap_from = wall - 10 * kMs;  // the last look before it
  const double gap_clock = clock_s - 0.01 * c.pace_before;
  wall = gap_from + kGapWall;
  // The queued clock messages: the first look after the gap sees an early
  // one, the next ones the clock caught up.
  const double t = gap_clock + c.pace_during * 1.0;  // one wall second into the gap
  history.Look(ns(gap_clock + c.first_seen_after), wall);
  if (c.second_gap_ms > 0) {
    // Starved again before it saw more: the time is not dated yet.
    EXPECT_TRUE(history.Undated(ns(t), wall));
    wall += static_cast<std::uint64_t>(c.second_gap_ms) * kMs;
    history.Look(ns(gap_clock + c.first_seen_after + 0.1), wall);
    EXPECT_TRUE(history.Undated(ns(t), wall));
  }
  const double caught_up = gap_clock + c.pace_during * (6.0 + c.second_gap_ms * 1e-3);
  history.Look(ns(caught_up), wall + 10 * kMs);
  history.Look(ns(caught_up + 0.01 * c.pace_during), wall + 20 * kMs);

  const std::uint64_t reached = history.ReachedAt(ns(t), wall + 20 * kMs);
  const double reached_s = (static_cast<double>(reached) - static_cast<double>(gap_from)) * 1e-9;
  EXPECT_NEAR(reached_s, c.reached_after_start, 0.05)
      << "(a report of that time found now would be "
      << (static_cast<double>(wall + 20 * kMs - gap_from) * 1e-9 - reached_s) << " s old)";
  // Dated once a look after the window measured the gap; a time the clock
  // passed before the gap never waits.
  std::uint64_t later = wall + 20 * kMs;
  for (double seen = caught_up + 0.01 * c.pace_during; later < wall + 30 * kMs + kClockPaceWindowNs;) {
    later += 10 * kMs;
    seen += 0.01 * c.pace_during;
    history.Look(ns(seen), later);
  }
  EXPECT_FALSE(history.Undated(ns(t), later));
  EXPECT_NEAR((static_cast<double>(history.ReachedAt(ns(t), later)) - static_cast<double>(gap_from)) * 1e-9,
              c.reached_after_start, 0.05);
  EXPECT_FALSE(history.Undated(ns(gap_clock), wall));
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ClockHistoryGapTest,
    ::testing::Values(
        // The pace it had before tells it.
        GapCase{"SteadyPace", 1.0, 1.0, 6.0, 1.0},
        // A replay the node held back before it stopped (its channel fed
        // through a handshake it was slow to take) runs on at its rate.
        GapCase{"HeldBackBefore", 0.1, 1.0, 6.0, 1.0},
        // The same, the first look after the gap seeing one of the first
        // clock messages queued during it.
        GapCase{"HeldBackBeforeAndTheQueuedClockSeenFirst", 0.1, 1.0, 0.01, 1.0},
        // The same, the node starved again for 325 ms after that first look
        // (seen under ThreadSanitizer): one gap, its pace measured after both.
        GapCase{"HeldBackBeforeAndStarvedAgainAfterTheFirstLook", 0.1, 1.0, 0.35, 1.0, 325.0},
        // The same at the replay's own pace before the gap.
        GapCase{"StarvedAgainAfterTheFirstLook", 1.0, 1.0, 0.35, 1.0, 325.0},
        // At a replay rate of 5.
        GapCase{"Rate5", 5.0, 5.0, 0.05, 1.0}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

// A gap of 1.5 s in the node's looks, judged 0.3 s after it (looks every
// 10 ms around it): a node stopped while its replay ran on finds its clock
// caught up with a jump, maybe only after a look that still saw the clock of
// before the gap; a machine so starved that the clock's publisher stalled too
// (or a replay that waits for the node) shows no jump, whatever the clock's
// pace after the gap. A time the clock passed after the gap is not dated
// into it.
struct JumpCase {
  const char* name;
  double pace_before;   ///< clock s per wall s before the gap
  double gained_s;      ///< clock s passed during the gap
  double pace_after;    ///< clock s per wall s after it
  bool lagging;         ///< the first look after the gap sees the clock of before it
  double t_s;           ///< the time judged, clock s after the gap's start
  double reached_s;     ///< expected: when the clock reached it, wall s after the gap's start
  double ahead_s = 0.0;  ///< how far the clock had run on by the first look after the gap
};
void PrintTo(const JumpCase& c, std::ostream* out) { *out << c.name; }

class ClockHistoryJumpTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(ClockHistoryJumpTest, OnlyWhatTheClockGainedDuringAGapIsDatedIntoIt) {
  const JumpCase c = GetParam();
  constexpr std::uint64_t kMs = 1000000ull;
  ClockHistory history(2 * kMaxReportLatenessWallNs);
  const auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9 + 0.5); };
  std::uint64_t wall = 1000 * kMs;
  double clock_s = 100.0;
  for (int i = 0; i < 100; ++i, wall += 10 * kMs, clock_s += 0.01 * c.pace_before) history.Look(ns(clock_s), wall);
  const std::uint64_t from = wall - 10 * kMs;
  const double start_s = clock_s - 0.01 * c.pace_before;
  const std::uint64_t to = from + 1500 * kMs;
  for (std::uint64_t w = to; w <= to + 300 * kMs; w += 10 * kMs) {
    const double seen =
        c.lagging && w == to ? start_s : start_s + c.gained_s + c.ahead_s + c.pace_after * (w - to) * 1e-9;
    history.Look(ns(seen), w);
  }
  const std::uint64_t now = to + 300 * kMs;
  EXPECT_FALSE(history.Undated(ns(start_s + c.t_s), now));
  const double reached_s = (static_cast<double>(history.ReachedAt(ns(start_s + c.t_s), now)) - from) * 1e-9;
  EXPECT_NEAR(reached_s, c.reached_s, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ClockHistoryJumpTest,
    ::testing::Values(
        // Everything starved: no jump, a time just after the gap's clock was
        // reached after the gap (before: dated into the gap, stale).
        JumpCase{"ClockStoodToo", 1.0, 0.0, 1.0, false, 0.02, 1.52},
        JumpCase{"ClockStoodTooThenRanFaster", 0.5, 0.0, 1.0, false, 0.02, 1.52},
        JumpCase{"ClockStoodTooThenRanSlower", 1.0, 0.0, 0.5, false, 0.01, 1.52},
        JumpCase{"ClockStoodTooFirstLookLagging", 1.0, 0.0, 1.0, true, 0.02, 1.52},
        // ... the clock going on just before the node looked again: what it
        // ran on then was passed at its pace, just before the look.
        JumpCase{"ClockStoodTooAndWentOnJustBeforeTheLook", 1.0, 0.0, 1.0, false, 0.005, 1.495, 0.01},
        // The replay ran on: halfway into the gap, and just after it.
        JumpCase{"ReplayRanOn", 1.0, 1.5, 1.0, false, 0.75, 0.75},
        JumpCase{"ReplayRanOnFirstLookLagging", 1.0, 1.5, 1.0, true, 0.75, 0.75},
        JumpCase{"ReplayRanOnPastTheGap", 1.0, 1.5, 1.0, true, 1.52, 1.52},
        JumpCase{"HeldBackReplayRanOn", 0.1, 1.5, 1.0, true, 0.75, 0.75},
        // A replay that stood before the gap and after it: the clock's
        // whole step was taken during the gap.
        JumpCase{"StoodBeforeAndAfterTheReplayJumped", 0.0, 1.5, 0.0, true, 0.75, 0.75}),
    [](const ::testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

// A replay paused (its clock standing), the node not looking for 1.5 s
// meanwhile (starved), then looking on: the clock stood throughout, and the
// gap is no age of what it passed before. Had the replay gone on during the
// gap (the clock further on once the node looks again), the gap counts.
TEST(ClockHistoryTest, AGapInTheLooksWhileTheClockStandsIsNoAge) {
  constexpr std::uint64_t kMs = 1000000ull;
  const auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9 + 0.5); };
  for (const bool went_on : {false, true}) {
    SCOPED_TRACE(went_on ? "the replay went on during the gap" : "paused throughout");
    ClockHistory history(2 * kMaxReportLatenessWallNs);
    std::uint64_t wall = 1000 * kMs;
    double clock_s = 100.0;
    for (int i = 0; i < 100; ++i, wall += 10 * kMs, clock_s += 0.01) history.Look(ns(clock_s), wall);
    clock_s -= 0.01;
    const double t = clock_s - 0.2;  // reached 0.2 s before the pause
    for (int i = 0; i < 50; ++i, wall += 10 * kMs) history.Look(ns(clock_s), wall);  // paused 0.5 s
    wall += 1500 * kMs;                                                              // no look
    if (went_on) clock_s += 1.5;
    for (int i = 0; i < 30; ++i, wall += 10 * kMs) {
      history.Look(ns(clock_s), wall);
      if (went_on) clock_s += 0.01;
    }
    const double moving_s = static_cast<double>(history.MovingSince(ns(t), wall)) * 1e-9;
    if (went_on) {
      EXPECT_GT(moving_s, 1.0 + 0.2);
    } else {
      EXPECT_NEAR(moving_s, 0.2, 0.02);
    }
  }
}

// A report recorded inside a gap of the node's looks (the node stopped 6 s)
// and found only later: after the gap the clock ran on 1 s, the node missed
// its looks for 0.3 s more (starved), the clock stood 3 s (a replay held back
// for the node's slow reader) and ran 0.2 s. The report is as old as the time
// the clock moved since it reached the report's time; neither the later gap
// nor the standing time hides that.
class ClockHistoryLaterGapTest : public ::testing::TestWithParam<double> {};

TEST_P(ClockHistoryLaterGapTest, ATimeInsideAGapKeepsItsAgeThroughALaterGapAndAStandingClock) {
  const double pace_before = GetParam();
  constexpr std::uint64_t kMs = 1000000ull;
  ClockHistory history(2 * kMaxReportLatenessWallNs);
  std::uint64_t wall = 1000 * kMs;
  double clock_s = 100.0;
  const auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9 + 0.5); };
  const auto run = [&](double seconds) {
    for (int i = 0; i < static_cast<int>(seconds * 100 + 0.5); ++i) {
      wall += 10 * kMs;
      clock_s += 0.01;
      history.Look(ns(clock_s), wall);
    }
  };
  for (int i = 0; i < 100; ++i, wall += 10 * kMs, clock_s += 0.01 * pace_before) history.Look(ns(clock_s), wall);
  wall -= 10 * kMs;
  clock_s -= 0.01 * pace_before;
  const std::uint64_t gap_from = wall;  // the last look before the gap
  const double t = clock_s + 1.0;       // reached 1 s into it
  wall += 6000 * kMs;
  clock_s += 6.0;
  history.Look(ns(clock_s), wall);
  run(1.0);
  wall += 300 * kMs;
  clock_s += 0.3;
  history.Look(ns(clock_s), wall);
  for (int i = 0; i < 300; ++i) history.Look(ns(clock_s), wall += 10 * kMs);
  run(0.2);
  const double moving_s = static_cast<double>(history.MovingSince(ns(t), wall)) * 1e-9;
  const double expected_s = static_cast<double>(wall - gap_from) * 1e-9 - 1.0 - 3.0;
  EXPECT_NEAR(moving_s, expected_s, 0.05);
}

// At the replay's pace before the stop, and held back to a tenth of it (a
// node slow to take its channel's frames), the replay running on at its own
// rate while the node was stopped.
INSTANTIATE_TEST_SUITE_P(PaceBefore, ClockHistoryLaterGapTest, ::testing::Values(1.0, 0.1),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param == 1.0 ? std::string("Steady") : std::string("HeldBack");
                         });

// A replay held back for the node's own slow reader: the clock stands still
// while the node looks on. That time is no age of a report whose time the
// clock had reached; only the time it moved is.
TEST(ClockHistoryTest, TheTimeTheClockStoodStillIsNoAgeOfAReport) {
  constexpr std::uint64_t kMs = 1000000ull;
  ClockHistory history(2 * kMaxReportLatenessWallNs);
  std::uint64_t wall = 1000 * kMs;
  std::uint64_t clock = 100000 * kMs;
  for (int i = 0; i < 50; ++i, wall += 10 * kMs) history.Look(clock += 10 * kMs, wall);  // at rate 1
  const std::uint64_t t = clock;                   // reached at the last look
  const std::uint64_t reached_at = wall - 10 * kMs;
  for (int i = 0; i < 120; ++i, wall += 10 * kMs) history.Look(t, wall);  // 1.2 s standing
  for (int i = 0; i < 30; ++i, wall += 10 * kMs) history.Look(clock += 10 * kMs, wall);  // 0.3 s moving
  const std::uint64_t now = wall - 10 * kMs;
  EXPECT_EQ(history.ReachedAt(t, now), reached_at);
  EXPECT_EQ(history.MovingSince(t, now), 300 * kMs);
  EXPECT_EQ(history.MovingSince(t + 100 * kMs, now), 200 * kMs);  // reached after the standing
  // A time no look saw, just after where the clock stood: reached as it went
  // on, not as it began to stand.
  EXPECT_NEAR(static_cast<double>(history.MovingSince(t + 5 * kMs, now)), 295e6, 1e6);
  EXPECT_EQ(history.MovingSince(clock + 1, now), 0u);               // not reached yet
}

// A node started into a running replay: its first look finds the clock at
// 100 s, and what its channel held is of earlier times. Such a time was
// reached as far back as the pace of the first looks puts it, not at the
// first look; until that pace is measured the time is undated. A clock that
// stood still over the first looks (a paused replay, one about to play again
// from an earlier time) tells nothing: then, and for the first reading's own
// time, the first look.
struct OriginCase {
  const char* name;
  double pace;            ///< clock s per wall s of the first looks
  double behind_s;        ///< of the time before the first reading
  double expected_age_s;  ///< wall s since the clock reached it, at the judgement
};
void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

class ClockHistoryOriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(ClockHistoryOriginTest, ATimeBeforeTheFirstLookIsAsOldAsThePaceOfTheFirstLooksMakesIt) {
  const OriginCase c = GetParam();
  constexpr std::uint64_t kMs = 1000000ull;
  ClockHistory history(2 * kMaxReportLatenessWallNs);
  const auto ns = [](double s) { return static_cast<std::uint64_t>(s * 1e9 + 0.5); };
  const std::uint64_t first_wall = 100000 * kMs;
  const double first_clock = 100.0;
  const std::uint64_t t = ns(first_clock - c.behind_s);
  history.Look(ns(first_clock), first_wall);
  EXPECT_TRUE(history.Undated(t, first_wall));
  EXPECT_FALSE(history.Undated(ns(first_clock), first_wall));
  std::uint64_t wall = first_wall;
  for (int i = 1; i <= 30; ++i) history.Look(ns(first_clock + 0.01 * i * c.pace), wall = first_wall + 10 * i * kMs);
  EXPECT_FALSE(history.Undated(t, wall));
  const double age_s = static_cast<double>(history.MovingSince(t, wall)) * 1e-9;
  EXPECT_NEAR(age_s, c.expected_age_s, 0.01);
  EXPECT_EQ(history.ReachedAt(ns(first_clock), wall), first_wall);
}

INSTANTIATE_TEST_SUITE_P(
    FirstLooks, ClockHistoryOriginTest,
    ::testing::Values(OriginCase{"Rate1Leftover3sOld", 1.0, 3.0, 3.3},
                      OriginCase{"Rate5Leftover3sOld", 5.0, 3.0, 0.9},
                      OriginCase{"StandingClockTellsNothing", 0.0, 7.0, 0.0},
                      OriginCase{"Rate1JustBehind", 1.0, 0.05, 0.35}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// The reports of a replayed recording the node never decoded, from the steps
// between the stamps of those it did (one cycle every 10 ms): each case a
// run of stamps (ms) with whether each was stale, and the count of missing
// reports.
struct GapsCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, bool>> stamps_ms;
  std::uint64_t missing;
};
void PrintTo(const GapsCase& c, std::ostream* out) { *out << c.name; }

class CycleGapsTest : public ::testing::TestWithParam<GapsCase> {};

TEST_P(CycleGapsTest, CountsTheCyclesBetweenTheReportsDecoded) {
  const GapsCase& c = GetParam();
  CycleGaps gaps(1000000000ull);  // a report timeout of 1 s
  std::uint64_t missing = 0;
  for (const auto& s : c.stamps_ms) missing += gaps.Next(s.first * 1000000ull + 5000000000ull, s.second);
  EXPECT_EQ(missing, c.missing);
}

/// Stamps (ms) `from`, `from` + `step`, ... up to `to`, none stale.
std::vector<std::pair<std::uint64_t, bool>> Every(std::uint64_t from, std::uint64_t to, std::uint64_t step) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  for (std::uint64_t t = from; t <= to; t += step) out.emplace_back(t, false);
  return out;
}
std::vector<std::pair<std::uint64_t, bool>> Then(std::vector<std::pair<std::uint64_t, bool>> a,
                                                 const std::vector<std::pair<std::uint64_t, bool>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CycleGapsTest,
    ::testing::Values(
        GapsCase{"Steady", Every(0, 200, 10), 0},
        // 160, 170, 200 and 210 never came.
        GapsCase{"AGapOnceTheCycleIsKnown", Then(Every(0, 150, 10), Then(Every(180, 190, 10), Every(220, 300, 10))),
                 4},
        // A recording that rests on its first entry before its cycles begin
        // lost nothing.
        GapsCase{"ALeadInBeforeTheCycles", Then({{0, false}}, Every(300, 500, 10)), 0},
        // A node started late: what its channel held is stale, and the
        // cycles between it and the current ones were lost on the way.
        GapsCase{"AfterAStaleLeftoverOnceTheCycleIsKnown", Then({{0, true}}, Every(7000, 7200, 10)), 699},
        // ... also when more were dropped while the node learnt the cycle.
        GapsCase{"AfterAStaleLeftoverAndWhileLearningTheCycle",
                 Then({{0, true}}, Then(Every(7000, 7030, 10), Every(7060, 7200, 10))), 701},
        // Steps shorter than the cycle, or off it, end it: learnt anew.
        GapsCase{"AnotherCycle", Then(Every(0, 100, 10), Then(Every(104, 200, 4), {{212, false}})), 2},
        GapsCase{"OffTheCycle", Then(Every(0, 100, 10), Then({{125, false}, {200, false}}, Every(203, 260, 3))), 0},
        // Frames stamped as received: evenly spaced bursts, then steps of
        // another length, make no cycle to count by.
        GapsCase{"ReceiveStamps",
                 Then(Every(0, 7, 1), Then({{10, false}, {12, false}, {15, false}, {19, false}, {20, false}},
                                           Every(21, 24, 1))),
                 0},
        // The bus fell silent for longer than the report timeout: no loss,
        // unless the node was behind (the report before the step stale).
        GapsCase{"ASilentBus", Then(Every(0, 100, 10), Every(5100, 5200, 10)), 0},
        GapsCase{"BehindAcrossASilence", Then(Every(0, 90, 10), Then({{100, true}}, Every(5100, 5200, 10))), 499},
        // Played again from an earlier time: the step back is no gap.
        GapsCase{"PlayedAgain", Then(Every(500, 600, 10), Every(0, 100, 10)), 0},
        // A first step cut short (11 ms) among steps of 10: the period is the
        // cycle's, and a long gap after many steps is counted whole (before,
        // the first step's length stood as the period and the gap fell off it).
        GapsCase{"AFirstStepOffTheCycleThenALongGap",
                 Then({{0, false}}, Then(Every(11, 991, 10), Then({{1001, true}}, Every(6201, 6301, 10)))), 519}),
    [](const ::testing::TestParamInfo<GapsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
