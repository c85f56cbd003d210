// The Novatel parser fed with byte-exact logs built from the documented
// layouts, with real CRCs.
#include "devhub/parser/ins/parser_novatel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/fake_drivers.h"
#include "devhub/testing/novatel_frames.h"
#include "devhub/testing/wait.h"
#include "groundwork/clock.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace sensor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using novatel::BESTGNSSPOS;
using novatel::BESTGNSSVEL;
using novatel::DUALANTENNAHEADING;
using novatel::INSPVA;
using novatel::RAWIMUX;
using orvanta::testing::Concat;
using orvanta::testing::Frame;
using orvanta::testing::HeaderFields;
using orvanta::testing::MakeRawBuffer;

constexpr double kWeek2000Unix = 1525564782.0;

/// The parser fed directly on the test thread, with its counters exposed.
class Novatel : public ParserNovatel {
 public:
  explicit Novatel(bool use_local_clock = false, std::shared_ptr<DataBuffer<RawData>> buffer = MakeRawBuffer())
      : ParserNovatel(buffer, use_local_clock), buffer_(std::move(buffer)) {}

  adStatus_t Feed(const Bytes& chunk, std::uint64_t stamp) {
    return ParseRawData(orvanta::testing::MakeRawNode(*buffer_, chunk, stamp));
  }
  InsLatencyStatistics Stats() {
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    return statistics_;
  }
  using ParserNovatel::BufferedBytes;

 private:
  std::shared_ptr<DataBuffer<RawData>> buffer_;
};

Bytes Inspva(orvanta::testing::InspvaFields fields = {}) { return Frame(INSPVA, orvanta::testing::InspvaBody(fields)); }

Bytes BestPos(std::uint32_t milliseconds, double lat = 31.0) {
  orvanta::testing::BestGnssPosFields f;
  f.lat = lat;
  f.lon = 121.0;
  f.height_msl = 10.0;
  f.undulation = 1.5f;
  f.used = 12;
  return Frame(BESTGNSSPOS, orvanta::testing::BestGnssPosBody(f), HeaderFields{2000, milliseconds});
}

Bytes BestVel(std::uint32_t milliseconds, double track = 90.0) {
  orvanta::testing::BestGnssVelFields f;
  f.horizontal_speed = 10.0;
  f.track = track;
  return Frame(BESTGNSSVEL, orvanta::testing::BestGnssVelBody(f), HeaderFields{2000, milliseconds});
}

TEST(ParserNovatel, FrameSplitAtEveryPositionDecodesOnceWithTheCompletingStamp) {
  Novatel parser;
  std::vector<std::uint64_t> stamps;
  parser.setInsCallback([&](const Ins&, const unsigned long& stamp) { stamps.push_back(stamp); });
  const Bytes frame = Inspva();
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(parser.Feed(Bytes(frame.begin(), frame.begin() + cut), 1000 + cut), AD_STATUS_SUCCESS);
    ASSERT_EQ(stamps.size(), cut - 1) << "nothing decoded from a partial frame";
    ASSERT_EQ(parser.Feed(Bytes(frame.begin() + cut, frame.end()), 5000 + cut), AD_STATUS_SUCCESS);
    ASSERT_EQ(stamps.size(), cut);
    EXPECT_EQ(stamps.back(), 5000 + cut);
  }
  const InsLatencyStatistics stats = parser.Stats();
  EXPECT_EQ(stats.decoded_frames, static_cast<std::int64_t>(frame.size() - 1));
  EXPECT_EQ(stats.rejected_frames, 0);
  EXPECT_EQ(parser.BufferedBytes(), 0u);

  // Byte by byte as well.
  stamps.clear();
  for (std::size_t i = 0; i < frame.size(); ++i) parser.Feed({frame[i]}, i);
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{frame.size() - 1}));
  EXPECT_EQ(parser.Stats().rejected_frames, 0);
}

TEST(ParserNovatel, FramesInOneChunkDamageAndGarbage) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  std::vector<std::string> order;
  parser.setInsCallback([&](const Ins&, const unsigned long&) { order.push_back("ins"); });
  parser.setImuCallback([&](const Imu&, const unsigned long&) { order.push_back("imu"); });

  const Bytes ins = Inspva();
  const Bytes imu = Frame(RAWIMUX, orvanta::testing::RawimuxBody({}));
  Bytes damaged = Inspva();
  damaged[50] ^= 0x80;

  parser.Feed(Concat({ins, imu}), 1);
  EXPECT_EQ(order, (std::vector<std::string>{"ins", "imu"}));
  EXPECT_EQ(parser.Stats().decoded_frames, 2);

  order.clear();
  parser.Feed(Concat({Bytes{'#', 'x', 0xAA}, damaged, imu, ins}), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"imu", "ins"})) << "frames behind a damaged one decode at once";
  EXPECT_EQ(parser.Stats().rejected_frames, 1);
  EXPECT_TRUE(capture.Contains("[INS] Ignore CRC check error message, ignored"));

  // ASCII noise without sync bytes never accumulates.
  for (int i = 0; i < 1000; ++i) parser.Feed(Bytes(1000, '$'), 3);
  EXPECT_LE(parser.BufferedBytes(), 2u);
  parser.Feed(Bytes{'$', 0xAA, 0x44}, 4);
  EXPECT_EQ(parser.BufferedBytes(), 2u) << "a sync split across chunks is kept";
  order.clear();
  parser.Feed(Bytes(imu.begin() + 2, imu.end()), 5);
  EXPECT_EQ(order, (std::vector<std::string>{"imu"}));
  EXPECT_EQ(parser.Stats().rejected_frames, 1);
}

TEST(ParserNovatel, RejectionsAndHandlerFailuresDoNotHoldBackLaterFrames) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  int ins_calls = 0;
  parser.setInsCallback([&](const Ins&, const unsigned long&) { ++ins_calls; });

  Bytes non_binary = Inspva();
  non_binary[6] = 0x40;
  const Bytes wrong_size = Frame(INSPVA, Bytes(80, 0));
  const Bytes unknown = Frame(999, Bytes(8, 0));
  const Bytes best_pos = Frame(42, Bytes(72, 0));
  orvanta::testing::InspvaFields good;
  good.lat = 12.0;
  parser.Feed(Concat({non_binary, wrong_size, unknown, best_pos, Inspva(good)}), 9);

  EXPECT_EQ(ins_calls, 1);
  Ins ins;
  parser.ObserveIns(&ins);
  EXPECT_EQ(ins.lat, 12.0);
  const InsLatencyStatistics stats = parser.Stats();
  EXPECT_EQ(stats.rejected_frames, 2) << "non-binary header and unknown id";
  EXPECT_EQ(stats.decoded_frames, 2) << "BESTPOS and the good INSPVA";
  EXPECT_TRUE(capture.Contains("[INS] Ignore non-binary message"));
  EXPECT_TRUE(capture.Contains("[INS] Handle incorrect size of inspva message"));
  EXPECT_TRUE(capture.Contains("Internal error"));
  EXPECT_TRUE(capture.Contains("[INS] Unexpected message id: 999, ignored"));
}

TEST(ParserNovatel, InspvaStatusAnglesAndTime) {
  struct Case {
    std::uint32_t ins_status;
    std::int32_t status;
  };
  for (const Case c : {Case{3, 200}, Case{7, 100}, Case{0, 0}}) {
    Novatel parser;
    orvanta::testing::InspvaFields f;
    f.status = c.ins_status;
    f.azimuth = 270.0;
    f.week = 2000;
    f.seconds = 0.0;
    parser.Feed(Inspva(f), 1);
    Ins ins;
    ASSERT_EQ(parser.ObserveIns(&ins), AD_STATUS_SUCCESS);
    EXPECT_EQ(ins.status, c.status) << c.ins_status;
    EXPECT_DOUBLE_EQ(ins.azimuth, 4.71238898038469);
    EXPECT_EQ(ins.time, kWeek2000Unix);
  }
}

TEST(ParserNovatel, HeadingVelocityAndImuThroughTheStream) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  orvanta::testing::HeadingFields h;
  h.heading = 270.0f;
  std::vector<float> headings;
  parser.setDualAntennaHeadingCallback(
      [&](const DualAntennaHeading& heading, const unsigned long&) { headings.push_back(heading.heading); });
  parser.Feed(Frame(DUALANTENNAHEADING, orvanta::testing::HeadingBody(h), HeaderFields{2000, 250}), 1);
  ASSERT_EQ(headings.size(), 1u);
  EXPECT_NEAR(headings[0], -M_PI / 2, 1e-6);
  DualAntennaHeading heading;
  parser.ObserveDualAntennaHeading(&heading);
  EXPECT_EQ(heading.time, kWeek2000Unix + 0.25);

  parser.Feed(BestVel(0, 90.0), 2);
  Gnss gnss;
  parser.ObserveGnss(&gnss);
  EXPECT_NEAR(gnss.ve, 10.0, 1e-12);
  EXPECT_NEAR(gnss.vn, 0.0, 1e-12);

  orvanta::testing::RawimuxFields imu_fields;
  imu_fields.type = 1;
  imu_fields.x_acc = 1000;
  imu_fields.info = 1;
  imu_fields.imu_status = 0x2A;
  std::vector<Imu> samples;
  parser.setImuCallback([&](const Imu& imu, const unsigned long&) { samples.push_back(imu); });
  parser.Feed(Frame(RAWIMUX, orvanta::testing::RawimuxBody(imu_fields)), 3);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_DOUBLE_EQ(samples[0].acc_x, 0.00022709369659423828);
  EXPECT_EQ(samples[0].status, 0) << "IMU error flagged, sample still reported";
  EXPECT_TRUE(capture.Contains("[INS] IMU error. Status: 0x2a"));
}

TEST(ParserNovatel, ImuTypeWithoutScaleFactorsIsRefused) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  int calls = 0;
  parser.setImuCallback([&](const Imu&, const unsigned long&) { ++calls; });
  orvanta::testing::RawimuxFields f;
  f.type = 200;
  f.x_acc = 1000;
  parser.Feed(Frame(RAWIMUX, orvanta::testing::RawimuxBody(f)), 1);
  EXPECT_EQ(calls, 0);
  Imu imu;
  parser.ObserveImu(&imu);
  EXPECT_EQ(imu.status, 0);
  EXPECT_EQ(imu.time, 0.0) << "record untouched";
  EXPECT_EQ(parser.Stats().rejected_frames, 1);
  EXPECT_TRUE(capture.Contains("[INS] Unknown IMU type 200, sample refused"));

  f.type = 8;
  parser.Feed(Frame(RAWIMUX, orvanta::testing::RawimuxBody(f)), 2);
  EXPECT_EQ(calls, 1);
  parser.ObserveImu(&imu);
  EXPECT_EQ(imu.acc_x, 1000 * 0.01220703125);
  EXPECT_EQ(imu.status, 100);
}

// The scale factors follow the IMU type of each sample: a receiver that is
// re-configured to another IMU mid-stream must not have its later samples
// scaled with the first type's factors.
TEST(ParserNovatel, EverySampleIsScaledForItsOwnImuType) {
  Novatel parser;
  std::vector<Imu> samples;
  parser.setImuCallback([&](const Imu& imu, const unsigned long&) { samples.push_back(imu); });
  struct Step {
    std::uint8_t type;
    double accel_scale;
    double gyro_scale;
  };
  const std::vector<Step> steps = {
      {1, 2.2709369659423828e-07, 1.1641532182693481e-08},
      {8, 0.01220703125, 6.6579027251980954e-06},
      {1, 2.2709369659423828e-07, 1.1641532182693481e-08},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    orvanta::testing::RawimuxFields f;
    f.type = steps[i].type;
    f.x_acc = 1000;
    f.x_gyro = 2000;
    parser.Feed(Frame(RAWIMUX, orvanta::testing::RawimuxBody(f)), i + 1);
  }
  ASSERT_EQ(samples.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].acc_x, 1000 * steps[i].accel_scale);
    EXPECT_EQ(samples[i].gyro_x, 2000 * steps[i].gyro_scale);
  }
}

TEST(ParserNovatel, PositionAndVelocityArePairedWithinTenMilliseconds) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  std::vector<Gnss> fixes;
  std::vector<std::uint64_t> stamps;
  parser.setGnssCallback([&](const Gnss& gnss, const unsigned long& stamp) {
    fixes.push_back(gnss);
    stamps.push_back(stamp);
  });

  parser.Feed(BestPos(1000), 1);
  EXPECT_TRUE(fixes.empty());
  parser.Feed(BestVel(1005), 2);  // 0.005 s later
  ASSERT_EQ(fixes.size(), 1u);
  EXPECT_EQ(stamps[0], 2u);
  EXPECT_EQ(fixes[0].lat, 31.0);
  EXPECT_EQ(fixes[0].height, 11.5);
  EXPECT_EQ(fixes[0].status, 200);
  EXPECT_EQ(fixes[0].satellites, 12);
  EXPECT_NEAR(fixes[0].ve, 10.0, 1e-12);
  EXPECT_DOUBLE_EQ(fixes[0].time, kWeek2000Unix + 1.005);
  EXPECT_EQ(parser.Stats().gnss.count, 1u);

  parser.Feed(BestPos(2000), 3);
  parser.Feed(BestVel(2020), 4);  // 0.02 s apart
  EXPECT_EQ(fixes.size(), 1u);
  EXPECT_TRUE(capture.Contains("[INS] unsynched bestgnssvel and bestgnsspos"));
  EXPECT_TRUE(capture.Contains("localization error"));
  // The later one (the velocity) waits and pairs with the next position.
  parser.Feed(BestPos(2025, 32.0), 5);
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[1].lat, 32.0);
  EXPECT_EQ(stamps[1], 5u);
}

TEST(ParserNovatel, WithoutAGnssCallbackTheRecordStillUpdates) {
  orvanta::testing::LogCapture capture;
  Novatel parser;
  parser.Feed(BestPos(1000), 1);
  parser.Feed(BestVel(1500, 0.0), 2);
  Gnss gnss;
  parser.ObserveGnss(&gnss);
  EXPECT_EQ(gnss.lat, 31.0);
  EXPECT_NEAR(gnss.vn, 10.0, 1e-12);
  EXPECT_NEAR(gnss.ve, 0.0, 1e-12);
  EXPECT_FALSE(capture.Contains("unsynched"));
}

TEST(ParserNovatel, TwoReceiversNeverPairEachOthersMessages) {
  Novatel a;
  Novatel b;
  int fixes = 0;
  a.setGnssCallback([&](const Gnss&, const unsigned long&) { ++fixes; });
  b.setGnssCallback([&](const Gnss&, const unsigned long&) { ++fixes; });
  a.Feed(BestPos(1000), 1);
  b.Feed(BestVel(1005), 2);
  EXPECT_EQ(fixes, 0);
  a.Feed(BestVel(1005), 3);
  b.Feed(BestPos(1000), 4);
  EXPECT_EQ(fixes, 2);
}

TEST(ParserNovatel, EmptyCallbackStopsInvocationsButKeepsTheRecord) {
  Novatel parser;
  int calls = 0;
  parser.setInsCallback([&](const Ins&, const unsigned long&) { ++calls; });
  parser.Feed(Inspva(), 1);
  parser.setInsCallback(nullptr);
  orvanta::testing::InspvaFields f;
  f.lat = 45.0;
  parser.Feed(Inspva(f), 2);
  EXPECT_EQ(calls, 1);
  Ins ins;
  parser.ObserveIns(&ins);
  EXPECT_EQ(ins.lat, 45.0);
  EXPECT_EQ(parser.ParseRawData(std::shared_ptr<DataBufferNode<RawData>>()), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(parser.ParseRawData(std::uint64_t{3}), AD_STATUS_INS_ERROR) << "no frame waiting";
  const std::string check = "123456789";
  EXPECT_EQ(ParserNovatel::computeCRC32(reinterpret_cast<const unsigned char*>(check.data()), check.size()),
            0x2DFD2D88u);
}

class FixedClock : public time::ClockInterface {
 public:
  explicit FixedClock(std::uint64_t ns) : ns_(ns) {}
  time::PackedTime Now() override { return time::PackNanoseconds(ns_); }
  void Set(std::uint64_t ns) { ns_ = ns; }

 private:
  std::uint64_t ns_;
};

TEST(ParserNovatel, LocalClockKeepsTheSpacingOfMessages) {
  FixedClock clock(1700000000250000000ULL);
  time::SetGlobalClock(&clock);
  Novatel parser(true);
  orvanta::testing::InspvaFields f;
  f.seconds = 100.0;
  parser.Feed(Inspva(f), 1);
  clock.Set(1700000099000000000ULL);  // later readings do not move the offset
  f.seconds = 101.0;
  std::vector<double> times;
  parser.setInsCallback([&](const Ins& ins, const unsigned long&) { times.push_back(ins.time); });
  parser.Feed(Inspva(f), 2);
  time::SetGlobalClock(nullptr);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_NEAR(times[0], 1700000001.25, 1e-6);
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// The folder is taken with and without a trailing "/"; each form runs in its
// own test process (one latency log per process).
class LatencyLogFolder : public ::testing::TestWithParam<const char*> {};

TEST_P(LatencyLogFolder, RecordsTheIntervalBetweenCalls) {
  orvanta::testing::TempDir dir("devhub_ins");
  const std::string folder = dir.path() + GetParam();
  ::setenv("SENSOR_RECORD_FOLDER", folder.c_str(), 1);
  const std::string log = dir.File("sensor.log.ins");
  {
    Novatel parser;
    parser.setInsCallback([](const Ins&, const unsigned long&) {});
    parser.EvaluationCalc();  // opens, writes nothing
    EXPECT_EQ(ReadAll(log).size(), 0x2000000u);
    const auto stamp = time::NowNanoseconds();
    parser.Feed(Inspva(), stamp);
    parser.Feed(Inspva(), stamp);
    Bytes damaged = Inspva();
    damaged[40] ^= 1;
    parser.Feed(damaged, stamp);
    parser.EvaluationCalc();
    parser.EvaluationCalc();  // an interval without any message
  }
  ::unsetenv("SENSOR_RECORD_FOLDER");

  // Closed with the parser: the log is cut to the two records written.
  const auto bytes = ReadAll(log);
  ASSERT_EQ(bytes.size(), 2 * 216u);
  EXPECT_GT(At<std::uint64_t>(bytes, 0), 1500000000000000000ULL) << "system clock at writing";
  EXPECT_EQ(At<std::int64_t>(bytes, 8), 2) << "decoded since the previous call";
  EXPECT_EQ(At<std::int64_t>(bytes, 16), 1) << "rejected since the previous call";
  EXPECT_EQ(At<std::uint64_t>(bytes, 32), 2u) << "INS count";
  EXPECT_EQ(At<std::uint64_t>(bytes, 48), 0u) << "IMU count";
  EXPECT_EQ(At<std::uint64_t>(bytes, 64), 0u) << "GNSS count";
  EXPECT_GE(At<double>(bytes, 80), At<double>(bytes, 72)) << "INS parse max >= min";
  EXPECT_FALSE(std::isnan(At<double>(bytes, 88)));
  for (std::size_t kind : {96u, 120u, 168u, 192u}) {  // IMU and GNSS, parse and transport
    EXPECT_EQ(At<double>(bytes, kind), 0.0) << kind;
    EXPECT_EQ(At<double>(bytes, kind + 8), 0.0) << kind;
    EXPECT_TRUE(std::isnan(At<double>(bytes, kind + 16))) << kind;
  }
  // Second record: nothing in the interval, sums and counts carried.
  EXPECT_EQ(At<std::int64_t>(bytes, 216 + 8), 0);
  EXPECT_EQ(At<std::uint64_t>(bytes, 216 + 32), 2u);
  EXPECT_TRUE(std::isnan(At<double>(bytes, 216 + 88)));
}

INSTANTIATE_TEST_SUITE_P(ParserNovatel, LatencyLogFolder, ::testing::Values("", "/"));

TEST(ParserNovatel, LatencyLogNeverFollowsASymbolicLink) {
  orvanta::testing::TempDir dir("devhub_ins");
  const std::string target = dir.File("elsewhere");
  { std::ofstream(target) << "untouched"; }
  ASSERT_EQ(::symlink(target.c_str(), dir.File("sensor.log.ins").c_str()), 0);
  ::setenv("SENSOR_RECORD_FOLDER", dir.path().c_str(), 1);
  Novatel parser;
  EXPECT_EQ(parser.EvaluationCalc(), AD_STATUS_SUCCESS);
  parser.Feed(Inspva(), 1);
  EXPECT_EQ(parser.EvaluationCalc(), AD_STATUS_SUCCESS);
  ::unsetenv("SENSOR_RECORD_FOLDER");
  const auto bytes = ReadAll(target);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "untouched");
}

TEST(ParserNovatel, NoFolderNoLog) {
  ::unsetenv("SENSOR_RECORD_FOLDER");
  Novatel parser;
  EXPECT_EQ(parser.EvaluationCalc(), AD_STATUS_SUCCESS);
  parser.Feed(Inspva(), 1);
  EXPECT_EQ(parser.EvaluationCalc(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Stats().decoded_frames, 1);
}

TEST(ParserNovatel, RunsOnItsThreadOverTheBuffer) {
  orvanta::testing::LogCapture capture;
  auto buffer = MakeRawBuffer();
  ParserNovatel parser(buffer, false);
  std::mutex mutex;
  std::vector<std::uint64_t> stamps;
  parser.setInsCallback([&](const Ins&, const unsigned long& stamp) {
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(stamp);
  });
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  const Bytes frame = Inspva();
  orvanta::testing::CommitRaw(*buffer, Bytes(frame.begin(), frame.begin() + 50), 1);
  orvanta::testing::CommitRaw(*buffer, Concat({Bytes(frame.begin() + 50, frame.end()), frame}), 2);
  ASSERT_TRUE(orvanta::testing::WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size() == 2;
  }));
  // The buffer stops while the parser thread still waits on it, so the thread
  // ends through the buffer-stopped path whatever the scheduling.
  buffer->Stop();
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
  parser.Stop();
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_TRUE(capture.Contains("buffer stopped, consumer quit"));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
