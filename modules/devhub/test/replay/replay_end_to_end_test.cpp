// A lidar recorded and replayed: crafted Pandar40 packets reach a live lidar
// facade over UDP while its dumper records them; the Replayer then plays the
// record file into a lidar facade in replay mode in another process, which
// must produce the same points as the live run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "devhub/replayer/replayer.h"
#include "devhub/sensor/lidar_sensor.h"
#include "devhub/testing/lidar_test_support.h"
#include "devhub/testing/record_test_util.h"
#include "devhub/testing/sensor_test_support.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/transport.h"
#include "devhub/testing/wait.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "replay_test_support.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr std::uint16_t kAzimuths[3] = {0, 9000, 18000};
constexpr std::uint32_t kPandar40PacketSize = 1262;
constexpr int kMaxPoints = 64;

sensorconfig::StructLidarCalib Calib(std::uint16_t port) {
  sensorconfig::StructLidarCalib calib = testing::TestCalib();
  calib.lidar_type = "Pandar40";
  calib.ip_addr = "127.0.0.1";
  calib.port = port;
  calib.buffer_size = 64;
  calib.min_range_m = 0.5;
  calib.additional_param = sensorconfig::StructHesaiLidarAdditionalCalib();
  return calib;
}

/// Ten blocks at `azimuth`; laser 0 reads 10 m with intensity `intensity`,
/// laser 1 reads 5 m, every other laser nothing.
std::vector<std::uint8_t> Pandar40Packet(std::uint16_t azimuth, std::uint8_t intensity) {
  std::vector<std::uint8_t> p(kPandar40PacketSize, 0);
  for (int b = 0; b < 10; ++b) {
    std::uint8_t* block = &p[124 * b];
    block[0] = 0xEE;
    block[1] = 0xFF;
    block[2] = static_cast<std::uint8_t>(azimuth & 0xFF);
    block[3] = static_cast<std::uint8_t>(azimuth >> 8);
    block[4] = 0xC4;  // laser 0: 2500 x 4 mm
    block[5] = 0x09;
    block[6] = intensity;
    block[7] = 0xE2;  // laser 1: 1250 x 4 mm
    block[8] = 0x04;
    block[9] = static_cast<std::uint8_t>(intensity + 1);
  }
  const std::uint8_t date[6] = {24, 3, 15, 10, 20, 30};
  std::memcpy(&p[1256], date, 6);
  return p;
}

/// Points handed between the processes.
struct Points {
  int count = -1;
  float values[kMaxPoints][5];
};

void CopyCloud(const LidarCloud& cloud, Points* out) {
  out->count = static_cast<int>(cloud.size());
  for (std::size_t i = 0; i < cloud.size() && i < kMaxPoints; ++i) {
    out->values[i][0] = cloud[i].x;
    out->values[i][1] = cloud[i].y;
    out->values[i][2] = cloud[i].z;
    out->values[i][3] = cloud[i].intensity;
    out->values[i][4] = static_cast<float>(cloud[i].ring);
  }
}

/// Waits for the parser to hold `count` packets and reads the revolution.
bool ReadRevolution(LidarSensor& lidar, std::size_t count, Points* out) {
  const std::shared_ptr<LidarBuffer> revolution = lidar.parser()->lidar_buffer();
  if (!testing::WaitFor([&] { return revolution->Size() >= count; }, 60000)) return false;
  LidarCloud cloud;
  std::uint64_t stamp = 0;
  if (lidar.GetAllPoints(&stamp, &cloud, true, false, nullptr) != AD_STATUS_SUCCESS) return false;
  CopyCloud(cloud, out);
  return true;
}

class ReplayEndToEndTest : public testing::ShmTest {};

TEST_F(ReplayEndToEndTest, ARecordedLidarReplaysIntoAFacadeInAnotherProcessWithTheLivePoints) {
  const std::string name = testing::UniqueName("lidar");
  testing::ConfigFolder folder;
  folder.AddLidarHardware(name, "Pandar40", 40);
  folder.Load();
  const std::string record = folder.root() + "/" + name + ".rec";

  // The replaying side runs in a child forked before any thread exists here.
  Points* replayed = testing::SharedAnon<Points>();
  ASSERT_NE(replayed, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = testing::Fork([&]() -> int {
    close(ready[0]);
    int code = 0;
    {
      LidarSensor lidar(name, Calib(0), DumperConfig{}, false, true, true);
      if (!lidar.parser() || !lidar.parser()->IsReady() || lidar.Start() != AD_STATUS_SUCCESS) return 3;
      const char byte = 1;
      if (write(ready[1], &byte, 1) != 1) return 4;
      close(ready[1]);
      if (!ReadRevolution(lidar, 3, replayed)) code = 2;
      lidar.Stop();
      lidar.Join();
    }
    return code;
  });
  ASSERT_GT(child, 0);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the replaying child did not start";
  close(ready[0]);

  // Live run with a recording.
  Points live;
  {
    const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
    LidarSensor lidar(name, Calib(port), DumperConfig{true, record}, false, false, false);
    ASSERT_TRUE(lidar.parser()->IsReady());
    ASSERT_EQ(lidar.Start(), AD_STATUS_SUCCESS);
    ASSERT_EQ(lidar.StartDumper(), AD_STATUS_SUCCESS);
    testing::UdpSender sender("127.0.0.1");
    std::uint8_t intensity = 10;
    for (std::uint16_t azimuth : kAzimuths) ASSERT_TRUE(sender.SendTo(port, Pandar40Packet(azimuth, intensity += 20)));
    ASSERT_TRUE(ReadRevolution(lidar, 3, &live));
    // Every packet is in the record file (each entry is written at once).
    const std::uintmax_t header = 2 + 6 + name.size() + 4;
    const std::uintmax_t expected = header + 3 * (13 + kPandar40PacketSize);
    EXPECT_TRUE(testing::WaitFor([&] {
      std::error_code ec;
      return std::filesystem::file_size(record, ec) == expected;
    }));
    EXPECT_EQ(lidar.StopDumper(), AD_STATUS_SUCCESS);
    EXPECT_EQ(lidar.Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(lidar.Join(), AD_STATUS_SUCCESS);
  }
  ASSERT_EQ(live.count, 2 * 10 * 2);  // the revolution without its newest packet: 2 packets x 10 blocks x 2 lasers

  // Replay.
  const std::string config = folder.root() + "/replay.json";
  record_test::WriteAll(config, [&] {
    const std::string text = testing::RecordConfig({record});
    return record_test::Bytes(text.begin(), text.end());
  }());
  {
    Replayer replayer(config, 0, "", 10, 0, 0, 1.0f, true, 0);
    ASSERT_TRUE(replayer.IsReady());
    ASSERT_EQ(replayer.Start(), 0);
    EXPECT_EQ(testing::Reap(child, 120), 0);
    EXPECT_EQ(replayer.Stop(), 0);
    EXPECT_EQ(replayer.Join(), 0);
  }
  ASSERT_EQ(replayed->count, live.count);
  for (int i = 0; i < live.count; ++i) {
    for (int k = 0; k < 5; ++k) EXPECT_EQ(replayed->values[i][k], live.values[i][k]) << "point " << i << " field " << k;
  }
  testing::FreeAnon(replayed);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
