// The lidar parser base: GetAllPoints (emission, stamps, transforms, motion
// compensation) and the parser thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/service_querier/localization_querier.h"
#include "devhub/testing/lidar_test_support.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;
using testing::TestParser;

// Sets up the shared frame tree before each test, because the parser looks up its fixed transforms
// while being constructed, and clears it again since it is process-wide state.
class ParserBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::BuildFrameTree(); }
  void TearDown() override { common::utils::CoordinateTransformUtility::reset(); }
};

// Compares to within a few float steps, so it suits results of small exact sums; compensated
// points need the wider EXPECT_NEAR.
void ExpectPoint(const LidarPointXYZIR& p, float x, float y, float z) {
  EXPECT_FLOAT_EQ(p.x, x);
  EXPECT_FLOAT_EQ(p.y, y);
  EXPECT_FLOAT_EQ(p.z, z);
}

TEST_F(ParserBaseTest, ThreeNodesEmitTheOlderTwoWithTheNewestStamp) {
  // No raw buffer is passed, so no thread is involved: Add puts decoded nodes straight into the
  // lidar buffer. Its arguments are azimuth in hundredths of a degree, stamp, and x, y, z triples,
  // with the ring counting up within a node.
  TestParser parser(testing::TestCalib(), nullptr);
  LidarBufferNode* a = parser.Add(0, 100, {1, 0, 0});
  LidarBufferNode* b = parser.Add(1000, 200, {0, 1, 0, 0, 0, 1});
  LidarBufferNode* c = parser.Add(2000, 300, {9, 9, 9});
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  // The stamp is that of c, although none of its points are in the cloud. The newest node is held
  // back as the possible start of the next revolution.
  EXPECT_EQ(stamp, 300u);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud.width, 3u);
  EXPECT_EQ(cloud.height, 1u);
  ExpectPoint(cloud[0], 2, 2, 3);  // lidar_a -> car_center adds (1, 2, 3)
  ExpectPoint(cloud[1], 1, 3, 3);
  ExpectPoint(cloud[2], 1, 2, 4);
  EXPECT_EQ(cloud[1].ring, 0);
  EXPECT_EQ(cloud[2].ring, 1);
  EXPECT_FLOAT_EQ(cloud[2].intensity, 7.0f);
  // The counter goes up once per emission and not per point, so b with two points also stands at
  // 1. The node held back is not charged.
  EXPECT_EQ(a->output_count, 1);
  EXPECT_EQ(b->output_count, 1);
  EXPECT_EQ(c->output_count, 0);
}

// In whole-revolution mode every revolution the lidar closed is handed out,
// oldest first, whole and under the stamp of its own last packet, as soon
// as that packet is in, the same one on every read until NextRevolution;
// with none closed a read leaves the cloud and the stamp untouched.
TEST_F(ParserBaseTest, WholeRevolutionsOnlyHandsOutEachClosedRevolutionInOrderUntilNext) {
  TestParser parser(testing::TestCalib(), nullptr);
  parser.SetWholeRevolutionsOnly(true);
  // The stamp doubles as the azimuth source. 1000 % 36 = 28 gives 28000, that is 280 degrees, so
  // stamps 1000 to 1007 form the partial revolution up to 350 degrees and 1008 starts the first
  // full one at 0.
  std::uint64_t next_stamp = 1000;
  auto add = [&](int packets) {
    for (int i = 0; i < packets; ++i, ++next_stamp) {
      parser.Add(static_cast<std::uint16_t>(next_stamp % 36 * 1000), next_stamp, {1, 0, 0});
    }
  };
  // What one read returned, so that the checks can compare the size and stamp of repeated reads.
  struct Read {
    std::size_t points;
    std::uint64_t stamp;
  };
  // Starts each read with an empty cloud and a zero stamp. GetAllPoints appends to the cloud and
  // keeps a non-zero stamp, so reused variables would hide what the read itself delivered.
  auto read = [&] {
    LidarCloud cloud;
    std::uint64_t stamp = 0;
    EXPECT_EQ(parser.GetAllPoints(&stamp, &cloud, false, false, nullptr), AD_STATUS_SUCCESS);
    return Read{cloud.size(), stamp};
  };

  // Stamps 1000 to 1042 are in: eight partial packets and 35 of the 36 that make a full turn.
  // Nothing is handed out, neither the partial turn nor the unfinished one.
  add(43);  // the first packet at 28 degrees: a part of a revolution, then one up to 340 degrees
  Read r = read();
  EXPECT_EQ(r.points, 0u);
  EXPECT_EQ(r.stamp, 0u);
  EXPECT_EQ(parser.LastHandedOutPacket(), 0u);
  EXPECT_FALSE(parser.NextRevolution());
  // Stamp 1043 is the 44th packet added, hence the stamp and the packet number expected below. The
  // eight leading packets are counted in the number but not among the 36 points.
  add(1);  // 350 degrees completes it, with no packet of the next
  r = read();
  EXPECT_EQ(r.points, 36u);
  EXPECT_EQ(r.stamp, 1043u);
  EXPECT_EQ(parser.LastHandedOutPacket(), 44u);
  // Closes two more revolutions before anyone reads, so three are waiting at once. They must come
  // out at stamps 1043, 1079 and 1115, ending with packets 44, 80 and 116.
  add(36 * 2);  // two more
  for (int rev = 0; rev < 3; ++rev) {
    SCOPED_TRACE(rev);
    r = read();
    EXPECT_EQ(r.points, 36u);
    EXPECT_EQ(r.stamp, 1043u + 36 * rev);
    EXPECT_EQ(parser.LastHandedOutPacket(), 44u + 36 * rev);
    r = read();
    EXPECT_EQ(r.stamp, 1043u + 36 * rev) << "the same revolution until NextRevolution";
    // Moves on to the next closed revolution and returns true because one was being handed out;
    // with none closed it returned false above.
    EXPECT_TRUE(parser.NextRevolution());
  }
  r = read();
  EXPECT_EQ(r.points, 0u);
  // Neither the partial first turn nor the revolutions read and released count as missed.
  EXPECT_EQ(parser.statistics().revolutions_missed, 0u);

  add(36);
  // The largest 64-bit value lies after any stamp used here, so the one waiting revolution is
  // dropped. Being dropped without having been released by NextRevolution, it counts as missed.
  EXPECT_EQ(parser.DropRevolutionsReceivedBefore(~0ull), 1u);
  EXPECT_EQ(parser.statistics().revolutions_missed, 1u);
}

// The newest node is normally held back, but when it is the only one it is emitted, under its own
// stamp.
TEST_F(ParserBaseTest, SingleNodeEmitsItself) {
  TestParser parser(testing::TestCalib(), nullptr);
  parser.Add(500, 42, {1, 1, 1});
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, 42u);
  ASSERT_EQ(cloud.size(), 1u);
  ExpectPoint(cloud[0], 2, 3, 4);
}

TEST_F(ParserBaseTest, EmptyBufferChangesNothing) {
  TestParser parser(testing::TestCalib(), nullptr);
  LidarCloud cloud;
  // A point already in the cloud shows that an empty buffer leads to success without clearing the
  // caller's data or setting the stamp.
  LidarPointXYZIR existing{};
  existing.x = 5;
  cloud.push_back(existing);
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, false, false, nullptr), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(cloud.size(), 1u);
}

TEST_F(ParserBaseTest, NonZeroStampIsKeptAndPointsAreAppended) {
  TestParser parser(testing::TestCalib(), nullptr);
  parser.Add(0, 100, {0, 0, 0});
  parser.Add(100, 200, {0, 0, 0});
  LidarCloud cloud;
  cloud.push_back(LidarPointXYZIR{});
  // A non-zero stamp belongs to the caller and is not overwritten. Of the two nodes the older adds
  // one point to the one already there, and the width must cover both, not just the new one.
  std::uint64_t stamp = 77;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  EXPECT_EQ(stamp, 77u);
  EXPECT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud.width, 2u);
}

TEST_F(ParserBaseTest, RevolutionIsDroppedAfterMaxOutputCountPlusOneEmissions) {
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  // A limit of 2 allows three emissions: the count is 0, 1 and 2 before the first three calls and
  // 3, above the limit, at the fourth.
  calib.max_output_count = 2;
  TestParser parser(calib, nullptr);
  parser.Add(0, 100, {1, 0, 0});
  parser.Add(1000, 200, {1, 0, 0});
  for (int call = 1; call <= 3; ++call) {
    LidarCloud cloud;
    std::uint64_t stamp = 0;
    ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
    EXPECT_EQ(cloud.size(), 1u) << call;
  }
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  // The fourth call succeeds but delivers nothing and leaves the stamp at zero. The buffer ends up
  // empty, so the newest node goes too, although it was never emitted.
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  EXPECT_TRUE(cloud.empty());
  EXPECT_EQ(stamp, 0u);
  EXPECT_EQ(parser.lidar_buffer()->Size(), 0u);
}

TEST_F(ParserBaseTest, NullArgumentsAreRefusedWithoutTouchingTheBuffer) {
  LogCapture capture;
  TestParser parser(testing::TestCalib(), nullptr);
  LidarBufferNode* a = parser.Add(0, 100, {1, 0, 0});
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  EXPECT_EQ(parser.GetAllPoints(nullptr, &cloud, true, false, nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(parser.GetAllPoints(&stamp, nullptr, true, false, nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("null pointer"));
  // The refused calls must not use up one of the node's limited emissions.
  EXPECT_EQ(a->output_count, 0);
}

// One combination of the two call arguments and the calibration switch, with the resulting
// position.
struct FrameCase {
  bool for_fusion;
  bool allow_undist;
  bool use_undist;
  float x, y, z;  // where the lidar point (1, 1, 1) lands
};

class FixedTransformTest : public ParserBaseTest, public ::testing::WithParamInterface<FrameCase> {};

// The fusion path adds (1, 2, 3) and ends in car_center; the other path ends in the target frame,
// 5 m further along x, so (1, 1, 1) lands at 7 instead of 2. Compensation needs both allow_undist
// and use_undist, and in these rows at least one is missing, so the fixed transform applies.
TEST_P(FixedTransformTest, ForFusionPicksTheTransform) {
  const FrameCase c = GetParam();
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.use_undist = c.use_undist;
  TestParser parser(calib, nullptr);
  parser.Add(0, 100, {1, 1, 1});
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, c.for_fusion, c.allow_undist, nullptr), AD_STATUS_SUCCESS);
  ASSERT_EQ(cloud.size(), 1u);
  ExpectPoint(cloud[0], c.x, c.y, c.z);
}

INSTANTIATE_TEST_SUITE_P(Table, FixedTransformTest,
                         ::testing::Values(FrameCase{true, false, false, 2, 3, 4},   // car_center
                                           FrameCase{false, false, false, 7, 3, 4},  // target
                                           FrameCase{true, true, false, 2, 3, 4},    // no use_undist
                                           FrameCase{false, false, true, 7, 3, 4}));  // no allow_undist

// Sets a planar pose; the remaining fields keep the defaults of the type.
OdometryExt Pose(double x, double y = 0.0, double yaw = 0.0) {
  OdometryExt p;
  p.x = x;
  p.y = y;
  p.yaw = yaw;
  return p;
}

// Tests with compensation enabled in the calibration, so the undist argument of Run alone decides
// whether it happens.
class CompensationTest : public ParserBaseTest {
 protected:
  sensorconfig::StructLidarCalib Calib() {
    sensorconfig::StructLidarCalib calib = testing::TestCalib();
    calib.use_undist = true;
    return calib;
  }
  /// Nodes at 1.00 s, 1.05 s and 1.10 s (the newest, not emitted).
  void Fill(TestParser& parser) {
    // Moved to car_center without compensation, the emitted points are (2, 3, 4), (-1, 2.5, 6) and
    // (5, 1, 3). The first two share a packet and so must shift together; the expected values
    // below start from these numbers.
    parser.Add(0, 1000000000, {1, 1, 1, -2, 0.5f, 3});
    parser.Add(1000, 1050000000, {4, -1, 0});
    parser.Add(2000, 1100000000, {0, 0, 0});
  }
  // The stamp is taken by value: 0 lets the parser use the newest node's stamp as reference,
  // anything else is the reference itself. EXPECT is used because ASSERT cannot leave a function
  // that returns a value.
  LidarCloud Run(TestParser& parser, bool for_fusion, bool undist, const PoseMap* poses, std::uint64_t stamp = 0) {
    LidarCloud cloud;
    EXPECT_EQ(parser.GetAllPoints(&stamp, &cloud, for_fusion, undist, poses), AD_STATUS_SUCCESS);
    return cloud;
  }
};

TEST_F(CompensationTest, EqualPosesGiveExactlyTheUncompensatedCloud) {
  // The pose is far from the origin and turned, yet equal at both ends, so the motion between any
  // two instants is none. A result that depended on the absolute pose would differ from the plain
  // cloud.
  const PoseMap poses{{900000000, Pose(3.5, -2.0, 0.7)}, {1200000000, Pose(3.5, -2.0, 0.7)}};
  for (const bool for_fusion : {true, false}) {
    // Each run gets its own parser and nodes, since an emission changes the counters in the
    // buffer.
    TestParser plain(Calib(), nullptr);
    Fill(plain);
    const LidarCloud expected = Run(plain, for_fusion, false, nullptr);
    TestParser compensated(Calib(), nullptr);
    Fill(compensated);
    const LidarCloud actual = Run(compensated, for_fusion, true, &poses);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (for_fusion) {
        EXPECT_EQ(actual[i].x, expected[i].x) << i;
        EXPECT_EQ(actual[i].y, expected[i].y) << i;
        EXPECT_EQ(actual[i].z, expected[i].z) << i;
      } else {  // composed through car_center: equal up to rounding
        EXPECT_NEAR(actual[i].x, expected[i].x, 1e-5) << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, 1e-5) << i;
        EXPECT_NEAR(actual[i].z, expected[i].z, 1e-5) << i;
      }
      EXPECT_EQ(actual[i].ring, expected[i].ring);
    }
  }
}

TEST_F(CompensationTest, ConstantVelocityMovesEachPacketByItsOffsetToTheReference) {
  // 10 m/s along x: the packet at 1.00 s is 1.0 m behind the reference at
  // 1.10 s, the packet at 1.05 s 0.5 m behind.
  const PoseMap poses{{900000000, Pose(9.0)}, {1200000000, Pose(12.0)}};
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  const LidarCloud cloud = Run(parser, true, true, &poses);
  ASSERT_EQ(cloud.size(), 3u);
  // Interpolation between 0.9 s and 1.2 s puts the car at 10.0 m, 10.5 m and 11.0 m for the three
  // stamps. Seen from 11.0 m, points of the first packet shift by -1.0 and those of the second by
  // -0.5.
  EXPECT_NEAR(cloud[0].x, 2.0f - 1.0f, 1e-5);
  EXPECT_NEAR(cloud[0].y, 3.0f, 1e-5);
  EXPECT_NEAR(cloud[1].x, -1.0f - 1.0f, 1e-5);
  EXPECT_NEAR(cloud[2].x, 5.0f - 0.5f, 1e-5);
  EXPECT_NEAR(cloud[2].y, 1.0f, 1e-5);
  EXPECT_NEAR(cloud[2].z, 3.0f, 1e-5);
}

TEST_F(CompensationTest, CallerStampIsTheReferenceInstant) {
  // With the reference at the oldest packet's stamp, that packet stays put
  // and the later one moves forward by 0.5 m.
  const PoseMap poses{{900000000, Pose(9.0)}, {1200000000, Pose(12.0)}};
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  // The reference is now at 10.0 m, so the packet taken at 10.5 m shifts by +0.5; the sign turns
  // because it is later than the reference.
  const LidarCloud cloud = Run(parser, true, true, &poses, 1000000000);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_NEAR(cloud[0].x, 2.0f, 1e-5);
  EXPECT_NEAR(cloud[2].x, 5.0f + 0.5f, 1e-5);
}

TEST_F(CompensationTest, PoseMapNewerThanTheReferenceGivesIdentity) {
  LogCapture capture;
  // The map starts at 5 s, long after the 1.10 s reference, so it holds no pose at or before it.
  // The call still succeeds and delivers all points through the fixed transform, with a log line
  // as the only sign.
  const PoseMap poses{{5000000000, Pose(9.0)}, {6000000000, Pose(12.0)}};
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  const LidarCloud cloud = Run(parser, true, true, &poses);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_FLOAT_EQ(cloud[0].x, 2.0f);
  EXPECT_TRUE(capture.Contains("[PARSER_BASE] Get pose from Pose Map failed."));
}

TEST_F(CompensationTest, OneEntryPoseMapGivesIdentityWithoutDividingByZero) {
  // A single entry spans no time to interpolate over. The same pose then serves every packet, so
  // no relative motion results even though it has an offset and a yaw; a division of zero by zero
  // would surface as NaN in the checks below.
  const PoseMap poses{{900000000, Pose(9.0, 1.0, 0.3)}};
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  const LidarCloud cloud = Run(parser, true, true, &poses);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_NEAR(cloud[0].x, 2.0f, 1e-5);
  EXPECT_NEAR(cloud[0].y, 3.0f, 1e-5);
  EXPECT_TRUE(std::isfinite(cloud[2].x));
}

// With no pose map the parser turns to the localization querier. That object is global, and this
// test needs it to hold no poses around the packets; the points then come through uncompensated.
TEST_F(CompensationTest, QuerierWithoutPosesGivesIdentity) {
  LogCapture capture;
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  const LidarCloud cloud = Run(parser, true, true, nullptr);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_FLOAT_EQ(cloud[0].x, 2.0f);
  EXPECT_TRUE(capture.Contains("[PARSER_BASE] Get pose from localization service failed."));
}

TEST_F(CompensationTest, QuerierIsAskedAtTheCloudStamp) {
  // Poses every 10 ms, 10 m/s along x, around the packets.
  auto* querier = common::g_localization_querier;
  ASSERT_NE(querier, nullptr);
  ASSERT_EQ(querier->Init(common::LocalizationQuerier<false>::DIRECT, 60), AD_STATUS_SUCCESS);
  // Enters 31 poses from 0.90 s to 1.20 s, which surround all packet stamps. The position is 10
  // times the time in seconds, for example 10.5 m at 1.05 s, the same motion as in the pose map
  // tests.
  for (std::uint64_t t = 900000000; t <= 1200000000; t += 10000000) {
    OdometryInfo odometry;
    odometry.position[0] = 10.0 * static_cast<double>(t) * 1e-9;
    ASSERT_EQ(querier->UpdateLocalizationInfo(t, odometry, LMSFStatus{}), AD_STATUS_SUCCESS);
  }
  TestParser parser(Calib(), nullptr);
  Fill(parser);
  // Reference = the caller's stamp (the oldest packet's): that packet stays,
  // the packet 50 ms later moves 0.5 m forward.
  const LidarCloud cloud = Run(parser, true, true, nullptr, 1000000000);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_NEAR(cloud[0].x, 2.0f, 1e-4);
  EXPECT_NEAR(cloud[2].x, 5.5f, 1e-4);
  // Reference = the newest packet's stamp when the caller passes 0.
  TestParser second(Calib(), nullptr);
  Fill(second);
  const LidarCloud newest = Run(second, true, true, nullptr);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_NEAR(newest[0].x, 1.0f, 1e-4);
  EXPECT_NEAR(newest[2].x, 4.5f, 1e-4);
}

TEST_F(ParserBaseTest, MissingTransformsAreLoggedAndStayIdentity) {
  LogCapture capture;
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.target_frame = "nowhere";
  // Both transforms into the unknown frame are looked up here, hence two messages, and the null
  // raw buffer adds a third. The capture must therefore already be in place.
  TestParser parser(calib, nullptr);
  EXPECT_TRUE(capture.Contains("[LidarParserBase] Failed to get transform from lidar_a to nowhere"));
  EXPECT_TRUE(capture.Contains("[LidarParserBase] Failed to get transform from car_center to nowhere"));
  EXPECT_TRUE(capture.Contains("[LidarParserBase] input buffer ptr is null"));
  // Not being ready concerns the thread and its raw buffer; nodes that are in the lidar buffer can
  // still be read, with the target transform left as identity.
  EXPECT_FALSE(parser.IsReady());
  parser.Add(0, 1, {1, 1, 1});
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, false, false, nullptr), AD_STATUS_SUCCESS);
  ExpectPoint(cloud[0], 1, 1, 1);
}

TEST_F(ParserBaseTest, ParserThatIsNotReadySleepsUntilStopped) {
  TestParser parser(testing::TestCalib(), nullptr);
  ASSERT_FALSE(parser.IsReady());
  // Start succeeds even without a raw buffer; the thread merely waits for Stop. A second Start is
  // refused until Join has collected the first thread.
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Start(), AD_STATUS_INTERNAL_ERROR);  // one thread per parser
  EXPECT_EQ(parser.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Start(), AD_STATUS_SUCCESS);  // joined: may start again
  parser.Stop();
  parser.Join();
}

TEST_F(ParserBaseTest, ThreadDecodesPacketsAndEndsWhenTheBufferStops) {
  LogCapture capture;
  auto raw = testing::RawBuffer(256);
  TestParser parser(testing::TestCalib(), raw);
  ASSERT_TRUE(parser.IsReady());
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  testing::Commit(*raw, testing::TestPacket(100, 11, {1, 2, 3}), 1000);
  // The refused packet sits between two good ones, so reaching two nodes proves that the thread
  // carried on after the error.
  testing::Commit(*raw, testing::TestPacket(0xFFFF, 12, {}), 2000);  // refused by unpack
  testing::Commit(*raw, testing::TestPacket(300, 13, {4, 5, 6, 7, 8, 9}), 3000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
  // Waits for two nodes, not three, since the refused packet adds none; a wait for three would run
  // into the deadline.
  while (parser.lidar_buffer()->Size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  parser.Stop();
  raw->Stop();
  parser.Join();
  ASSERT_EQ(parser.lidar_buffer()->Size(), 2u);
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  // The stamp is the 13 written inside the packet, not the 3000 given on commit. The cloud holds
  // the one point of the older node, (1, 2, 3) moved by (1, 2, 3).
  EXPECT_EQ(stamp, 13u);
  ASSERT_EQ(cloud.size(), 1u);
  ExpectPoint(cloud[0], 2, 4, 6);
  EXPECT_TRUE(capture.Contains("[LIDAR_PARSER] Starting parser thread"));
  EXPECT_TRUE(capture.Contains("[LIDAR_PARSER] Exit parser thread"));
}

// The parser sleeps on the raw buffer between packets; its Stop alone ends
// that sleep (the buffer stays running for the driver and the dumper), and a
// parser started again after Join goes on decoding.
TEST_F(ParserBaseTest, StopEndsAThreadAsleepOnARunningBuffer) {
  auto raw = testing::RawBuffer(256);
  TestParser parser(testing::TestCalib(), raw);
  ASSERT_TRUE(parser.IsReady());
  // Waits until the lidar buffer holds at least the given number of nodes and tells whether it
  // did, so a timeout fails the test at the call.
  auto decoded = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
    while (parser.lidar_buffer()->Size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return parser.lidar_buffer()->Size() >= count;
  };
  auto stop_and_join = [&] {
    // Stop and Join run on a thread of their own, so that a Join that does not return can be
    // noticed by the timed wait instead of blocking the test.
    auto done = std::async(std::launch::async, [&] {
      parser.Stop();
      parser.Join();
    });
    const bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;  // hang guard
    if (!ended) raw->Stop();  // lets the thread go, so that the test can end
    // Waits for the helper thread before returning, because it refers to the parser and the locals
    // of this test.
    done.get();
    return ended;
  };
  // The second run repeats start, decode and stop on the same parser and buffer, which shows that
  // a stop is not permanent.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
    testing::Commit(*raw, testing::TestPacket(static_cast<std::uint16_t>(100 + 200 * run), 11, {1, 2, 3}),
                    1000 + static_cast<std::uint64_t>(run));
    // Nodes survive a restart, so the expected count grows: one after the first run, two after the
    // second. Once the packet is decoded the buffer is drained, and the thread goes back to
    // waiting on it.
    ASSERT_TRUE(decoded(static_cast<std::size_t>(run) + 1));
    EXPECT_TRUE(stop_and_join());
    // Confirms that the thread ended through the parser's own Stop and that this did not stop the
    // buffer for its other users.
    EXPECT_FALSE(raw->IsStopped());
  }
  raw->Stop();
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
