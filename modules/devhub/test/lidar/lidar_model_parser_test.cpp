// The model parsers as the facade builds them: hardware record lookup from a
// configuration folder, readiness, time source, replay alignment, packet
// errors and the parser thread.
#include <gtest/gtest.h>

#include <memory>

#include "groundwork/testing/temp_dir.h"
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devhub/testing/lidar_test_support.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "groundwork/testing/log_capture.h"
#include "parser/lidar/lidar_model_parsers.h"
#include "rigconf/rigconf.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;

/// A configuration folder with one hardware file per lidar; removed at the end.
class ModelParserTest : public ::testing::Test {
 protected:
  // Both the configuration manager and the transform utility are process-wide, so each test clears
  // what an earlier one left in them. The empty-path check stops the test before any hardware file
  // is written to a path that starts at the file system root.
  void SetUp() override {
    dir_ = std::make_unique<orvanta::testing::TempDir>("lidar_model_test");
    root_ = dir_->path();
    ASSERT_FALSE(root_.empty());
    sensorconfig::ResetSensorConfigManager();
    common::utils::CoordinateTransformUtility::reset();
  }
  // The manager is reset as well, so that no record loaded from the folder outlives it into the
  // next test.
  void TearDown() override {
    sensorconfig::ResetSensorConfigManager();
    dir_.reset();
  }

  /// `lasers` corrections with rising elevation, laser_ring = id (or
  /// `bad_ring` for the last one when given), num_lasers = `lasers`; the
  /// last one under the key `last_key` when given.
  void AddHardware(const std::string& name, const std::string& type, int lasers, int bad_ring = -1,
                   int last_key = -1) {
    // Builds the JSON by plain concatenation, so names and types must not contain quotes or
    // backslashes. The defaults of -1 mean "no override", which is why 0 still counts as a ring or
    // key given on purpose.
    std::string corrections;
    for (int i = 0; i < lasers; ++i) {
      // With lasers = 40 and bad_ring = 40, entries 0 to 38 keep their own ring and entry 39 gets
      // 40, so exactly one correction is out of line.
      const int ring = (i == lasers - 1 && bad_ring >= 0) ? bad_ring : i;
      // Replacing the key keeps the number of corrections equal to num_lasers. With 40 lasers and
      // last_key = 99 there are still 40 entries, but none describes laser 39.
      const int key = (i == lasers - 1 && last_key >= 0) ? last_key : i;
      if (i > 0) corrections += ", ";
      // Elevation starts at -0.3 and grows by 0.01 per laser, with no two alike. The order by
      // elevation is therefore the order of the ids, which the ring checks rely on.
      corrections += "{\"key\": " + std::to_string(key) + ", \"value\": {\"rot_correction\": 0, \"vert_correction\": " +
                     std::to_string(-0.3 + 0.01 * i) + ", \"laser_ring\": " + std::to_string(ring) + "}}";
    }
    const std::string property = "{\"lidar_type\": \"" + type + "\", \"distance_resolution_m\": 0.002, \"num_lasers\": " +
                                 std::to_string(lasers) + ", \"laser_corrections\": [" + corrections + "]}";
    const std::string text = "{\"sensor_info\": {\"sensor_name\": \"" + name + "\", \"target_sensor_name\": \"" +
                             name + "\", \"device_type\": \"lidar\", \"param_type\": \"hardware\", \"param\": " +
                             "{\"type\": \"Lidar\", \"property\": " + property + "}}}";
    std::filesystem::create_directories(root_ + "/lidar");
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before Load reads the folder.
    std::ofstream(root_ + "/lidar/" + name + "_hardware.json") << text;
  }
  // Call it after every AddHardware and before the first parser is built, because the parsers look
  // their record up while being constructed. The ASSERT leaves this helper alone; the test body
  // goes on with the failure recorded.
  void Load() { ASSERT_EQ(sensorconfig::SensorConfigManager::GetInstance()->Init(root_), 0); }

  // Takes the shared test calibration and adds the Hesai part, with the zone given both in hours
  // and in nanoseconds. Zone 8 gives 8 * 3600 * 10^9 = 28,800,000,000,000 ns.
  static sensorconfig::StructLidarCalib HesaiCalib(bool is_gps_time, std::int32_t time_zone = 8) {
    sensorconfig::StructLidarCalib calib = testing::TestCalib();
    sensorconfig::StructHesaiLidarAdditionalCalib extra;
    extra.time_zone = time_zone;
    // The product is formed in signed 64 bits: 32 bits would overflow, and a zone west of UTC has
    // to stay negative until the final cast, which wraps it modulo 2^64.
    extra.time_offset_ns = static_cast<std::uint64_t>(static_cast<std::int64_t>(time_zone) * 3600 * 1000000000LL);
    extra.is_gps_time = is_gps_time;
    calib.additional_param = extra;
    // Half a metre lies well below the 10 m returns of the Pandar40 packets built further down, so
    // the minimum range does not remove them.
    calib.min_range_m = 0.5;
    return calib;
  }

  // Owns the folder on disk; root_ is a copy of its path and is of no use once this is reset.
  std::unique_ptr<orvanta::testing::TempDir> dir_;
  std::string root_;
};

// Stands in for the model choice by type string. The two Velodyne parsers take no time source
// arguments, so device_time and ipc have no effect on them, and any type not matched above ends up
// as the VLP-32C parser.
std::unique_ptr<LidarModelParser> Make(const std::string& type, const std::string& name, const sensorconfig::StructLidarCalib& calib,
                                       std::shared_ptr<DataBuffer<RawData>> buffer, bool device_time = false,
                                       bool ipc = false) {
  if (type == "Pandar40") return std::make_unique<ParserPandar40>(name, calib, buffer, device_time, ipc);
  if (type == "Pandar64") return std::make_unique<ParserPandar64>(name, calib, buffer, device_time, ipc);
  if (type == "PandarQT") return std::make_unique<ParserPandarQT>(name, calib, buffer, device_time, ipc);
  if (type == "VLP16db") return std::make_unique<ParserVlp16>(name, calib, buffer);
  return std::make_unique<ParserVlp32C>(name, calib, buffer);
}

// One row per model: the type string Make matches, the tag in front of the hardware messages in
// the log, and the highest laser count the model accepts.
struct ModelCase {
  const char* type;
  const char* hardware_tag;
  int lasers;
};

class EveryModelTest : public ModelParserTest, public ::testing::WithParamInterface<ModelCase> {};

// Three parsers of one model are built against the same loaded folder: one with a fitting record,
// one whose name has no record, and one whose last ring is too large. Only the first may report
// ready.
TEST_P(EveryModelTest, ReadyOnlyWithAHardwareRecordWhoseRingsFit) {
  const ModelCase c = GetParam();
  AddHardware("lidar_ok", c.type, c.lasers);
  // For Pandar40 the valid rings are 0 to 39 and the last correction gets 40, the smallest value
  // that must be refused.
  AddHardware("lidar_bad_ring", c.type, c.lasers, c.lasers);  // one past the ring table
  Load();
  // The capture has to exist before the parsers do, since the messages checked below are written
  // during construction.
  LogCapture capture;
  auto buffer = testing::RawBuffer(1400);
  const sensorconfig::StructLidarCalib calib = HesaiCalib(false);
  auto ok = Make(c.type, "lidar_ok", calib, buffer);
  EXPECT_TRUE(ok->IsReady());
  EXPECT_EQ(ok->ring_table().size(), static_cast<std::size_t>(c.lasers));
  ASSERT_NE(ok->lidar_buffer(), nullptr);

  auto missing = Make(c.type, "lidar_x", calib, testing::RawBuffer(1400));
  EXPECT_FALSE(missing->IsReady());
  // A parser that is not ready must expose an empty ring table, not one that is partly filled.
  EXPECT_TRUE(missing->ring_table().empty());
  EXPECT_TRUE(capture.Contains(std::string("[") + c.hardware_tag + "] Cannot find the hardware config named lidar_x"));

  auto bad = Make(c.type, "lidar_bad_ring", calib, testing::RawBuffer(1400));
  EXPECT_FALSE(bad->IsReady());
  EXPECT_TRUE(capture.Contains("has a laser_ring outside the"));

  // Not ready: the thread sleeps until stopped.
  ASSERT_EQ(missing->Start(), AD_STATUS_SUCCESS);
  missing->Stop();
  missing->Join();
}

TEST_P(EveryModelTest, NotReadyWhenTheRecordDeclaresMoreLasersThanTheModelHas) {
  // A model string the configuration reader does not know passes it with up
  // to 256 lasers; the parser holds the record to its own model.
  const ModelCase c = GetParam();
  // For Pandar40 this declares 41 lasers, so the message below reads "num_lasers 41 ... is outside
  // 1..40". The second record sits exactly on the limit and must pass, which pins the bound as
  // inclusive.
  AddHardware("lidar_many", "custom", c.lasers + 1);
  AddHardware("lidar_all", "custom", c.lasers);
  Load();
  LogCapture capture;
  const sensorconfig::StructLidarCalib calib = HesaiCalib(false);
  auto many = Make(c.type, "lidar_many", calib, testing::RawBuffer(1400));
  EXPECT_FALSE(many->IsReady());
  EXPECT_TRUE(many->ring_table().empty());
  EXPECT_TRUE(capture.Contains(std::string("[") + c.hardware_tag + "] num_lasers " + std::to_string(c.lasers + 1) +
                               " of the hardware config of lidar_many is outside 1.." + std::to_string(c.lasers) +
                               " of its model"));
  auto all = Make(c.type, "lidar_all", calib, testing::RawBuffer(1400));
  EXPECT_TRUE(all->IsReady());
  EXPECT_EQ(all->ring_table().size(), static_cast<std::size_t>(c.lasers));
}

TEST_P(EveryModelTest, NotReadyWhenTheRecordLeavesALaserOfItsPacketsOut) {
  // A model string the configuration reader does not know is not held to a
  // laser count; the parser holds the record to its own model: a laser
  // without a correction would put every point of it at the lidar's origin.
  const ModelCase c = GetParam();
  // The count is right and the rings are in range, so neither of the other two checks can refuse
  // this record; the one thing wrong is that key 99 replaces the last laser's key.
  AddHardware("lidar_typo", "custom", c.lasers, -1, 99);
  Load();
  LogCapture capture;
  auto typo = Make(c.type, "lidar_typo", HesaiCalib(false), testing::RawBuffer(1400));
  EXPECT_FALSE(typo->IsReady());
  EXPECT_TRUE(capture.Contains(std::string("[") + c.hardware_tag + "] The hardware config of lidar_typo (custom) " +
                               "does not suit the " + c.type + " decoder: \"laser_corrections\" does not describe " +
                               "laser " + std::to_string(c.lasers - 1) + " and holds key 99"))
      << ::testing::PrintToString(capture.Texts());
}

// The VLP-32C row uses 64 because its decoder serves up to 64 lasers. The tags are listed by hand
// because their word order differs between models and cannot be derived from the type.
INSTANTIATE_TEST_SUITE_P(Table, EveryModelTest,
                         ::testing::Values(ModelCase{"Pandar40", "PARSER_PANDAR40", 40},
                                           ModelCase{"Pandar64", "PARSER_PANDAR64", 64},
                                           ModelCase{"PandarQT", "PANDARQT_PARSER", 64},
                                           ModelCase{"VLP16db", "PARSER_VELODYNE_16", 16},
                                           ModelCase{"VeloView-VLP-32C", "PARSER_VELODYNE_32C", 64}));

// --- Hesai time source ----------------------------------------------------

std::vector<std::uint8_t> Pandar40Packet(std::uint32_t usec) {
  // The ten blocks take 124 bytes each, so they end at 1240 and the remaining 22 bytes are the
  // tail. All other distances stay zero and give no point, which leaves one point per block.
  std::vector<std::uint8_t> p(1262, 0);
  for (int b = 0; b < 10; ++b) {
    p[124 * b] = 0xEE;
    p[124 * b + 1] = 0xFF;
    p[124 * b + 4] = 0xC4;  // laser 0: raw 2500, 10 m
    p[124 * b + 5] = 0x09;
  }
  // The microseconds are stored lowest byte first: 123456 is 0x0001E240 and becomes 40 E2 01 00.
  for (int i = 0; i < 4; ++i) p[1250 + i] = static_cast<std::uint8_t>(usec >> (8 * i));
  // The year is counted from 2000, so this is 15 March 2024, 10:20:30.
  const std::uint8_t date[6] = {24, 3, 15, 10, 20, 30};
  std::memcpy(&p[1256], date, 6);
  return p;
}

// The result borrows the vector's memory, so the vector must outlive it and must not be resized
// while it is in use. Taking a non-const reference also keeps callers from passing a temporary.
RawData Raw(std::vector<std::uint8_t>& bytes, std::uint64_t stamp) {
  RawData raw;
  raw.data = bytes.data();
  raw.size = static_cast<std::uint32_t>(bytes.size());
  raw.timestamp = stamp;
  return raw;
}

// A combination of the two time flags, with the log text that follows the lidar name and the node
// stamp expected from it.
struct TimeCase {
  bool is_gps_time;
  bool device_flag;
  const char* line;
  std::uint64_t stamp;
};

class HesaiTimeTest : public ModelParserTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(HesaiTimeTest, DeviceTimeOnlyWhenBothFlagsAreSet) {
  const TimeCase c = GetParam();
  AddHardware("lidar_a", "Pandar40", 40);
  Load();
  LogCapture capture;
  // The device clock needs both the calibration's is_gps_time and the constructor flag; with
  // either one missing the stamp is that of reception.
  ParserPandar40 parser("lidar_a", HesaiCalib(c.is_gps_time), testing::RawBuffer(1262), c.device_flag, false);
  EXPECT_TRUE(capture.Contains(std::string("[PANDAR40_PARSER] lidar_a") + c.line));
  std::vector<std::uint8_t> bytes = Pandar40Packet(123456);
  LidarBufferNode node;
  ASSERT_EQ(parser.Decode(Raw(bytes, 777), &node), AD_STATUS_SUCCESS);
  EXPECT_EQ(node.receive_stamp, 777u);
  // For device time, 10:20:30 read as UTC is 1710498030 s. The eight-hour offset of 28800 s is
  // added, giving 1710526830 s, and the 123456 microseconds follow. In the other rows the 777 of
  // reception comes through unchanged.
  EXPECT_EQ(node.stamp, c.stamp);
  EXPECT_EQ(node.cloud.size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(Table, HesaiTimeTest,
                         ::testing::Values(TimeCase{true, true, " use device time!", 1710526830123456000ull},
                                           TimeCase{true, false, " use system time!", 777},
                                           TimeCase{false, true, " use system time!", 777}));

// The first packet fixes the distance between the device clock and the recorded clock. Later
// packets get their device time plus that distance, so their own recorded stamp no longer matters.
TEST_F(ModelParserTest, ReplayAlignsTheDeviceClockOnceWithTheRecordedStamps) {
  AddHardware("lidar_a", "Pandar40", 40);
  Load();
  ParserPandar40 parser("lidar_a", HesaiCalib(true), testing::RawBuffer(1262), true, true);
  std::vector<std::uint8_t> first = Pandar40Packet(0);
  std::vector<std::uint8_t> second = Pandar40Packet(100000);  // 0.1 s later on the device
  LidarBufferNode a, b;
  ASSERT_EQ(parser.Decode(Raw(first, 5000000000ull), &a), AD_STATUS_SUCCESS);
  EXPECT_EQ(a.stamp, 5000000000ull);
  // The recorded stamp 9999 is deliberately far off. The result is 5.0 s plus the 0.1 s that
  // passed on the device, so a second alignment would show up here at once.
  ASSERT_EQ(parser.Decode(Raw(second, 9999), &b), AD_STATUS_SUCCESS);
  EXPECT_EQ(b.stamp, 5100000000ull);
}

TEST_F(ModelParserTest, HesaiPacketErrorsAreRefused) {
  AddHardware("lidar_a", "Pandar64", 64);
  Load();
  LogCapture capture;
  ParserPandar64 parser("lidar_a", HesaiCalib(false), testing::RawBuffer(1392), false, false);
  // The size stays at 1194 bytes for all three attempts while the header changes, so each refusal
  // has a single cause. The last attempt also shows that a refused packet does not spoil the
  // parser for the next one.
  std::vector<std::uint8_t> bytes(1194, 0);
  bytes[0] = 0xEE;
  bytes[1] = 0xFE;
  bytes[2] = 64;
  bytes[3] = 6;
  LidarBufferNode node;
  EXPECT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("[PANDAR64_PARSER] SOB did not match!"));
  EXPECT_TRUE(capture.Contains("Internal error"));
  bytes[1] = 0xFF;
  bytes[3] = 7;  // seven blocks do not fit 1194 bytes
  EXPECT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("does not hold the blocks and tail it announces"));
  bytes[3] = 6;
  EXPECT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_SUCCESS);
}

TEST_F(ModelParserTest, Vlp16WrongFlagIsLoggedWithBlockAndValue) {
  AddHardware("lidar_a", "VLP16db", 16);
  Load();
  LogCapture capture;
  ParserVlp16 parser("lidar_a", testing::TestCalib(), testing::RawBuffer(1206));
  std::vector<std::uint8_t> bytes(1206, 0);
  for (int k = 0; k < 12; ++k) {
    bytes[100 * k] = 0xFF;
    // Both block flags are known to the sensor family, but this model has no upper lasers, so 0xDD
    // must be refused. Read lowest byte first, FF DD is 0xDDFF = 221 * 256 + 255 = 56831, the
    // number in the message.
    bytes[100 * k + 1] = k == 5 ? 0xDD : 0xEE;
  }
  LidarBufferNode node;
  EXPECT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("[PARSER_VELODYNE_16] skipping invalid VLP-16 packet: block 5 header value is 56831"));
  // Cuts the packet below its fixed length of 1206 bytes, which must be refused as well.
  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.begin() + 1100);
  EXPECT_EQ(parser.Decode(Raw(short_bytes, 1), &node), AD_STATUS_INTERNAL_ERROR);
}

TEST_F(ModelParserTest, Vlp32CDecodesOnlyTheLasersItsRecordDescribes) {
  // The decoder serves 32 and 64 lasers; blocks of the upper 32 sent to a
  // 32-laser record have no correction and give no point (not points at the
  // lidar's origin).
  AddHardware("lidar_a", "VeloView-VLP-32C", 32);
  Load();
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  // The returns are at 200 * 0.002 = 0.4 m, so the minimum range has to be lowered beneath that or
  // there would be no points to count.
  calib.min_range_m = 0.1;
  ParserVlp32C parser("lidar_a", calib, testing::RawBuffer(1206));
  ASSERT_TRUE(parser.IsReady());
  std::vector<std::uint8_t> bytes(1206, 0);
  for (int k = 0; k < 12; ++k) {
    bytes[100 * k] = 0xFF;
    bytes[100 * k + 1] = k % 2 == 0 ? 0xEE : 0xDD;  // lower and upper lasers in turn
    for (int r = 0; r < 32; ++r) bytes[100 * k + 4 + 3 * r] = 200;  // 0.4 m
  }
  LidarBufferNode node;
  ASSERT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_SUCCESS);
  // Six of the twelve blocks carry the lower flag, each with 32 returns, which gives 192 points;
  // the six upper blocks add none.
  EXPECT_EQ(node.cloud.size(), 6u * 32u);
  for (const auto& p : node.cloud.points) {
    // The limit of 0.3 m lies between the origin and the true range of 0.4 m, so rounding cannot
    // fail it but a collapsed point does.
    ASSERT_GT(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 0.3f) << "a point at the origin, ring " << p.ring;
  }
}

TEST_F(ModelParserTest, TwoLidarsOfOneModelCarryTheirRunningIds) {
  AddHardware("lidar_a", "VLP16db", 16);
  AddHardware("lidar_b", "VLP16db", 16);
  Load();
  std::vector<std::uint8_t> bytes(1206, 0);
  for (int k = 0; k < 12; ++k) {
    bytes[100 * k] = 0xFF;
    bytes[100 * k + 1] = 0xEE;
  }
  // Fills the first 16 returns of block 0 and nothing else, so the cloud holds one point per
  // laser, in laser order, and can be indexed by laser id.
  for (int c = 0; c < 16; ++c) bytes[4 + 3 * c] = 200;
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.min_range_m = 0.1;
  for (const std::uint8_t running_id : {0, 1}) {
    // The id must be set before the parser is built with this calibration. It shifts the rings by
    // 256 per lidar: the first gets 0 to 15 and the second 256 to 271, so merged clouds stay
    // distinguishable.
    calib.running_id = running_id;
    ParserVlp16 parser(running_id == 0 ? "lidar_a" : "lidar_b", calib, testing::RawBuffer(1206));
    LidarBufferNode node;
    ASSERT_EQ(parser.Decode(Raw(bytes, 1), &node), AD_STATUS_SUCCESS);
    ASSERT_EQ(node.cloud.size(), 16u);
    // Elevation rises with the laser id, so ring = id.
    for (std::uint16_t c = 0; c < 16; ++c) EXPECT_EQ(node.cloud[c].ring, running_id * 256 + c);
  }
}

TEST_F(ModelParserTest, ParserThreadTurnsPacketsIntoARevolution) {
  AddHardware("lidar_a", "VeloView-VLP-32C", 64);
  Load();
  auto raw = testing::RawBuffer(1206);
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.min_range_m = 0.1;
  ParserVlp32C parser("lidar_a", calib, raw);
  ASSERT_TRUE(parser.IsReady());
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> bytes(1206, 0);
    for (int k = 0; k < 12; ++k) {
      bytes[100 * k] = 0xFF;
      bytes[100 * k + 1] = 0xEE;
      // Azimuth is in hundredths of a degree, so the packets stand at 0, 1 and 2 degrees and do
      // not cross zero. The largest value, 200, still fits the low byte.
      bytes[100 * k + 2] = static_cast<std::uint8_t>(i * 100);
      bytes[100 * k + 4] = 100;  // record 0: 0.2 m
    }
    testing::Commit(*raw, bytes, 1000 + static_cast<std::uint64_t>(i));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard
  // Stopping before all three packets are decoded could leave some unread. If the guard runs out,
  // the loop ends and the checks below fail instead of the test hanging.
  while (parser.lidar_buffer()->Size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop has to come before Join, which would otherwise wait for a thread nobody asked to end.
  parser.Stop();
  raw->Stop();
  parser.Join();
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  ASSERT_EQ(parser.GetAllPoints(&stamp, &cloud, false, false, nullptr), AD_STATUS_SUCCESS);
  // The newest node lends its stamp, 1002, but its points are held back, so the count below covers
  // the first two packets.
  EXPECT_EQ(stamp, 1002u);
  EXPECT_EQ(cloud.size(), 24u);  // two packets of 12 blocks, one record each
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
