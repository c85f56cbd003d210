// The lidar facade: the model table, datagram sizes over real UDP, the replay
// channel, shutdown, and crafted Pandar40 packets through GetAllPoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "devhub/sensor/lidar_sensor.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/lidar_packets.h"
#include "devhub/testing/lidar_test_support.h"
#include "devhub/testing/sensor_test_support.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/transport.h"
#include "devhub/testing/wait.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "groundwork/testing/log_capture.h"
#include "parser/lidar/lidar_model_parsers.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;

sensorconfig::StructLidarCalib Calib(const std::string& type, std::uint16_t port, std::int32_t buffer_size = 64) {
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.lidar_type = type;
  calib.ip_addr = "127.0.0.1";
  calib.port = port;
  calib.buffer_size = buffer_size;
  calib.min_range_m = 0.5;
  sensorconfig::StructHesaiLidarAdditionalCalib extra;
  calib.additional_param = extra;
  return calib;
}

// ---- model table and datagram sizes ---------------------------------------

TEST(LidarReceiveBufferTest, TheCalibrationsSizeReplacesTheModelsDefault) {
  sensorconfig::StructLidarCalib calib = Calib("Pandar40", testing::FreePort(SOCK_DGRAM));
  calib.receive_buffer_bytes = 65536;
  LogCapture capture;
  LidarSensor lidar("lidar_a", calib, DumperConfig{}, false, false, false);
  ASSERT_TRUE(lidar.IsBuilt());
  EXPECT_TRUE(capture.Contains(": receive buffer 65536 bytes asked, 131072 bytes granted"));
  EXPECT_FALSE(capture.Contains("receive buffer 2271600 bytes asked"));
}

struct SizeCase {
  const char* type;
  std::vector<std::uint32_t> sent;      ///< datagram lengths sent in order
  std::vector<std::uint32_t> received;  ///< those that must reach the buffer
};

class LidarDatagramTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LidarDatagramTest, OnlyTheModelsSizesReachTheBuffer) {
  const SizeCase& c = GetParam();
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  ASSERT_NE(port, 0);
  LidarSensor lidar("lidar_a", Calib(c.type, port), DumperConfig{}, false, false, false);
  ASSERT_TRUE(lidar.IsBuilt());
  testing::BufferTap<RawData> tap(lidar.buffer());
  ASSERT_EQ(lidar.Start(), AD_STATUS_SUCCESS);
  testing::UdpSender sender("127.0.0.1");
  ASSERT_TRUE(sender.bound());
  for (std::uint32_t size : c.sent) ASSERT_TRUE(sender.SendTo(port, std::vector<std::uint8_t>(size, 0x11)));
  // A last accepted datagram marks the end of what was sent.
  const std::uint32_t marker_size = c.received.back();
  ASSERT_TRUE(sender.SendTo(port, std::vector<std::uint8_t>(marker_size, 0x7E)));
  std::vector<std::uint32_t> got;
  bool marker = false;
  testing::WaitFor([&] {
    tap.Drain([&](const RawData& raw) {
      if (raw.size > 0 && raw.data[0] == 0x7E) {
        marker = true;
      } else {
        got.push_back(raw.size);
      }
    });
    return marker;
  }, 30000);
  EXPECT_TRUE(marker);
  EXPECT_EQ(got, c.received);
  EXPECT_EQ(lidar.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(lidar.Join(), AD_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LidarDatagramTest,
    ::testing::Values(SizeCase{"Pandar64", {1194, 1393, 1198, 1262, 1270, 1388, 1392}, {1194, 1198, 1270, 1388, 1392}},
                      SizeCase{"PandarQT", {1068, 1070, 1072}, {1068, 1072}},
                      SizeCase{"Pandar40", {1262, 1261, 1263}, {1262}},
                      SizeCase{"VLP16db", {1206, 1207, 1262}, {1206}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.type); });

struct TableCase {
  const char* type;
  std::uint32_t packet_size;
  std::uint32_t packets_per_second;  ///< what the model sends (single return, 10 Hz)
};

class LidarModelTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(LidarModelTableTest, TypeBuildsItsParserWithItsPacketSize) {
  const TableCase& c = GetParam();
  LogCapture capture;
  LidarSensor lidar("lidar_a", Calib(c.type, testing::FreePort(SOCK_DGRAM)), DumperConfig{}, false, false, false);
  ASSERT_TRUE(lidar.IsBuilt());
  EXPECT_EQ(lidar.buffer()->data_config().data_size, c.packet_size);
  // Without a configured size the socket asks for one second of the model's
  // packets: with the kernel's doubling at least half a second of queue.
  const std::uint32_t one_second = c.packet_size * c.packets_per_second;
  EXPECT_TRUE(capture.Contains("receive buffer " + std::to_string(one_second) + " bytes asked")) << c.type;
  EXPECT_EQ(lidar.buffer()->max_consumers(), 2u);
  EXPECT_EQ(lidar.buffer()->buffer_size(), 64u);
  const std::string type = c.type;
  LidarParserBase* parser = lidar.parser().get();
  if (type == "Pandar40") {
    EXPECT_NE(dynamic_cast<ParserPandar40*>(parser), nullptr);
  }
  if (type == "Pandar64") {
    EXPECT_NE(dynamic_cast<ParserPandar64*>(parser), nullptr);
  }
  if (type == "PandarQT") {
    EXPECT_NE(dynamic_cast<ParserPandarQT*>(parser), nullptr);
  }
  if (type == "VLP16db") {
    EXPECT_NE(dynamic_cast<ParserVlp16*>(parser), nullptr);
  }
  // Both VeloView rows are served by the VLP-32C parser.
  if (type.rfind("VeloView", 0) == 0) {
    EXPECT_NE(dynamic_cast<ParserVlp32C*>(parser), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LidarModelTableTest,
                         ::testing::Values(TableCase{"VeloView-VLP-32C", 1206, 1508}, TableCase{"VLP16db", 1206, 754},
                                           TableCase{"Pandar40", 1262, 1800}, TableCase{"Pandar64", 1392, 3000},
                                           TableCase{"PandarQT", 1072, 1500},
                                           TableCase{"VeloView-VLP-64C", 1206, 3472}),
                         [](const ::testing::TestParamInfo<TableCase>& info) {
                           std::string name = info.param.type;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

struct RefusedCase {
  const char* type;
  std::int32_t buffer_size;
  const char* line;
};

class LidarRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LidarRefusedTest, NothingIsBuiltAndEveryCallIsSafe) {
  const RefusedCase& c = GetParam();
  LogCapture capture;
  auto lidar = std::make_unique<LidarSensor>("lidar_a", Calib(c.type, testing::FreePort(SOCK_DGRAM), c.buffer_size),
                                             DumperConfig{true, "/tmp/never_written.rec"}, false, false, false);
  EXPECT_TRUE(capture.Contains(c.line));
  EXPECT_FALSE(lidar->IsBuilt());
  EXPECT_EQ(lidar->buffer(), nullptr);
  EXPECT_EQ(lidar->dumper(), nullptr);
  EXPECT_EQ(lidar->Start(), AD_STATUS_INTERNAL_ERROR);
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  EXPECT_EQ(lidar->GetAllPoints(&stamp, &cloud, false, false, nullptr), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(lidar->StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(lidar->StopDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(lidar->Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(lidar->Join(), AD_STATUS_INTERNAL_ERROR);
  lidar.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, LidarRefusedTest,
                         ::testing::Values(RefusedCase{"RS32", 64, "[LidarSensor] unsupported lidar type: RS32"},
                                           RefusedCase{"Pandar40", -1, "buffer_size -1 is out of range"},
                                           RefusedCase{"Pandar40", 0, "buffer_size 0 is out of range"},
                                           RefusedCase{"Pandar40", 2000000000, "buffer_size 2000000000 is out of range"}));

// ---- shutdown ---------------------------------------------------------------

TEST(LidarShutdownTest, StopMakesJoinReturnOnASilentLidar) {
  testing::ConfigFolder folder;
  folder.AddLidarHardware("lidar_a", "Pandar40", 40);
  folder.Load();
  LidarSensor lidar("lidar_a", Calib("Pandar40", testing::FreePort(SOCK_DGRAM)), DumperConfig{}, false, false, false);
  ASSERT_TRUE(lidar.parser()->IsReady());  // the parser thread really waits in the buffer
  ASSERT_EQ(lidar.Start(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] {
    EXPECT_EQ(lidar.Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(lidar.Join(), AD_STATUS_SUCCESS);
  }));
}

TEST(LidarShutdownTest, DestroyingARunningLidarWithARecordingStopsAndJoinsIt) {
  testing::ConfigFolder folder;
  folder.AddLidarHardware("lidar_a", "Pandar40", 40);
  folder.Load();
  const std::string record = folder.root() + "/lidar_a.rec";
  auto lidar = std::make_unique<LidarSensor>("lidar_a", Calib("Pandar40", testing::FreePort(SOCK_DGRAM)),
                                             DumperConfig{true, record}, false, false, false);
  ASSERT_NE(lidar->dumper(), nullptr);
  ASSERT_EQ(lidar->Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(lidar->StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] { lidar.reset(); }));
}

// ---- crafted Pandar40 packets -----------------------------------------------

constexpr std::uint16_t kAzimuths[3] = {0, 9000, 18000};

struct Vec3 {
  double x, y, z;
};

/// The frame tree with lidar_a at (1, 2, 3) in car_center, built after the
/// configuration folder was loaded (which the lidar helper would reset).
void BuildFrameTree() {
  using common::utils::CoordinateTransformUtility;
  CoordinateTransformUtility::reset();
  ASSERT_EQ(CoordinateTransformUtility::init_with_configuration(), 0);
  auto* tree = CoordinateTransformUtility::get_shared_instance();
  ASSERT_TRUE(tree->update_frame("car_center", "lidar_a", testing::Translation(1, 2, 3)));
  ASSERT_TRUE(tree->update_frame("car_center", "target", testing::Translation(-5, 0, 0)));
}

/// Waits for the parser to hold `count` packets, then reads the revolution
/// (all but the newest packet) in "car_center".
LidarCloud ReadRevolution(LidarSensor& lidar, std::size_t count, std::uint64_t* stamp) {
  const std::shared_ptr<LidarBuffer> revolution = lidar.parser()->lidar_buffer();
  testing::WaitFor([&] { return revolution->Size() >= count; }, 30000);
  LidarCloud cloud;
  EXPECT_EQ(lidar.GetAllPoints(stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
  return cloud;
}

/// Laser 0 is level and unrotated: at azimuth a (hundredths of a degree) its
/// 10 m return lies at (-10 cos a, 10 sin a, 0) in the lidar frame.
void ExpectPackets(const LidarCloud& cloud, const Vec3& offset) {
  ASSERT_EQ(cloud.size(), 20u);
  for (std::size_t i = 0; i < cloud.size(); ++i) {
    const double a = kAzimuths[i / 10] / 100.0 * M_PI / 180.0;
    EXPECT_NEAR(cloud[i].x, -10.0 * std::cos(a) + offset.x, 1e-4) << i;
    EXPECT_NEAR(cloud[i].y, 10.0 * std::sin(a) + offset.y, 1e-4) << i;
    EXPECT_NEAR(cloud[i].z, offset.z, 1e-4) << i;
    EXPECT_EQ(cloud[i].ring, 0) << i;
  }
}

TEST(LidarEndToEndTest, Pandar40PacketsOverUdpComeOutAsPoints) {
  testing::ConfigFolder folder;
  folder.AddLidarHardware("lidar_a", "Pandar40", 40);
  folder.Load();
  BuildFrameTree();  // lidar_a sits at (1, 2, 3) in car_center
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  LidarSensor lidar("lidar_a", Calib("Pandar40", port), DumperConfig{}, false, false, false);
  ASSERT_TRUE(lidar.parser()->IsReady());
  ASSERT_EQ(lidar.Start(), AD_STATUS_SUCCESS);
  testing::UdpSender sender("127.0.0.1");
  for (std::uint16_t azimuth : kAzimuths) ASSERT_TRUE(sender.SendTo(port, testing::Pandar40Packet(azimuth)));
  std::uint64_t stamp = 0;
  const LidarCloud cloud = ReadRevolution(lidar, 3, &stamp);
  EXPECT_NE(stamp, 0u);
  ExpectPackets(cloud, {1, 2, 3});
  EXPECT_EQ(lidar.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(lidar.Join(), AD_STATUS_SUCCESS);
}

/// A started Pandar40 facade in replay mode and a writer on its channel.
class LidarReplayTest : public testing::ShmTest {
 protected:
  void SetUp() override {
    folder_.AddLidarHardware(name_, "Pandar40", 40);
    folder_.Load();
    lidar_ = std::make_unique<LidarSensor>(name_, Calib("Pandar40", 0), DumperConfig{}, false, true, true);
    ASSERT_TRUE(lidar_->parser()->IsReady());
    ASSERT_EQ(lidar_->Start(), AD_STATUS_SUCCESS);
    // The channel refuses a writer whose frame size differs from the one its
    // reader opened it with, so a ready writer of 1262 shows the frame size.
    writer_ = std::make_unique<SharedMemIPC>(name_, 1262, false);
    ASSERT_TRUE(writer_->is_ready());
  }
  void TearDown() override {
    if (lidar_) {
      EXPECT_EQ(lidar_->Stop(), AD_STATUS_SUCCESS);
      EXPECT_EQ(lidar_->Join(), AD_STATUS_SUCCESS);
    }
    // Both leave the channel before the check that nothing is left of it.
    writer_.reset();
    lidar_.reset();
    testing::ShmTest::TearDown();
  }
  /// Puts a packet at `azimuth` recorded at `recorded` (ns) in the channel.
  void Send(std::uint16_t azimuth, std::uint64_t recorded) {
    std::vector<std::uint8_t> packet = testing::Pandar40Packet(azimuth);
    ASSERT_EQ(writer_->set(packet.data(), static_cast<int>(packet.size()), recorded, 10000), 0);
  }

  const std::string name_ = testing::UniqueName("lidar");
  testing::ConfigFolder folder_;
  std::unique_ptr<LidarSensor> lidar_;
  std::unique_ptr<SharedMemIPC> writer_;
};

TEST_F(LidarReplayTest, ReadsTheChannelNamedAfterTheLidarWithPacketSizedFrames) {
  std::uint64_t recorded = 7000000000ull;
  for (std::uint16_t azimuth : kAzimuths) {
    Send(azimuth, recorded);
    recorded += 100000000ull;
  }
  std::uint64_t stamp = 0;
  const LidarCloud cloud = ReadRevolution(*lidar_, 3, &stamp);
  EXPECT_EQ(stamp, 7200000000ull);  // the stamps travel with the frames
  ExpectPackets(cloud, {0, 0, 0});
}

// ---- a replay played twice --------------------------------------------------

/// The azimuths (hundredths of a degree) of the packets whose laser-0 points
/// `cloud` holds, one entry per point, in "car_center" of a lidar at its origin.
std::vector<int> PointAzimuths(const LidarCloud& cloud) {
  std::vector<int> azimuths;
  for (const auto& p : cloud.points) {
    const double a = std::atan2(p.y, -p.x) * 18000.0 / M_PI;
    azimuths.push_back((static_cast<int>(std::lround(a)) + 36000) % 36000);
  }
  return azimuths;
}

/// One pass of a recording: a revolution and the packet opening the next,
/// 100 ms apart from `first_ns`, every azimuth moved on by `offset`.
struct Pass {
  std::uint64_t first_ns;
  std::uint16_t offset;
  static constexpr std::uint16_t kSteps[5] = {0, 9000, 18000, 27000, 0};
  std::uint16_t azimuth(int i) const { return static_cast<std::uint16_t>((kSteps[i] + offset) % 36000); }
  std::uint64_t stamp(int i) const { return first_ns + 100000000ull * static_cast<std::uint64_t>(i); }
};

struct SecondPassCase {
  const char* name;
  bool clock_first;  // the node sees its clock go back before the pass's first packet is parsed
};

void PrintTo(const SecondPassCase& c, std::ostream* os) { *os << c.name; }

class LidarSecondPassTest : public LidarReplayTest, public ::testing::WithParamInterface<SecondPassCase> {};

TEST_P(LidarSecondPassTest, NoCloudOfTheFirstPassComesOutInTheSecond) {
  LidarSensor& lidar = *lidar_;
  std::uint64_t sent = 0;
  auto send = [&](const Pass& pass, int i) {
    Send(pass.azimuth(i), pass.stamp(i));
    ++sent;
    ASSERT_TRUE(testing::WaitFor([&] { return lidar.statistics().parser.decoded >= sent; }, 30000));
  };
  // A timer tick: the cloud the node would publish now.
  auto tick = [&] {
    std::uint64_t stamp = 0;
    LidarCloud cloud;
    EXPECT_EQ(lidar.GetAllPoints(&stamp, &cloud, true, false, nullptr), AD_STATUS_SUCCESS);
    return PointAzimuths(cloud);
  };
  // The recording's last revolution at 7 s, then played again from 3 s with
  // azimuths of its own, so that every point tells its pass.
  const Pass first{7000000000ull, 0};
  const Pass second{3000000000ull, 4500};
  for (int i = 0; i < 5; ++i) send(first, i);
  const std::vector<int> first_cloud = tick();
  ASSERT_EQ(first_cloud.size(), 40u);  // the revolution without the packet opening the next

  std::vector<std::vector<int>> second_clouds;
  if (GetParam().clock_first) {
    lidar.ClockWentBack(second.stamp(0));
    second_clouds.push_back(tick());
    send(second, 0);
  } else {
    send(second, 0);
    lidar.ClockWentBack(second.stamp(0));
  }
  second_clouds.push_back(tick());
  for (int i = 1; i < 5; ++i) {
    send(second, i);
    second_clouds.push_back(tick());
  }

  std::vector<int> second_azimuths;
  for (int i = 0; i < 5; ++i) second_azimuths.push_back(second.azimuth(i));
  for (std::size_t t = 0; t < second_clouds.size(); ++t) {
    std::vector<int> stale;  // azimuths of points of the first pass
    for (int a : second_clouds[t]) {
      if (std::find(second_azimuths.begin(), second_azimuths.end(), a) == second_azimuths.end()) stale.push_back(a);
    }
    EXPECT_TRUE(stale.empty()) << "tick " << t << " of the second pass holds " << stale.size()
                               << " points of the first pass, at azimuths " << ::testing::PrintToString(stale);
  }
  // The second pass's packets come out whole, each packet's 10 points, and
  // its last tick is its revolution.
  EXPECT_EQ(second_clouds.back().size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Order, LidarSecondPassTest,
                         ::testing::Values(SecondPassCase{"ClockGoesBackFirst", true},
                                           SecondPassCase{"PacketsComeFirst", false}),
                         [](const ::testing::TestParamInfo<SecondPassCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sensor
}  // namespace orvanta
