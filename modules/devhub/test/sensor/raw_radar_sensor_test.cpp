// The radar facade: parser creation by name, a failing parser Init, the
// replay channel named after the radar, a recording slower than the replay,
// and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/record_file_reader.h"

#include "common/shared_mem_ipc.h"
#include "devhub/driver_config.h"
#include "devhub/parser/radar/radar_parser_factory.h"
#include "devhub/sensor/raw_radar_sensor.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/sensor_test_support.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/transport.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;

/// A parser whose model set-up always fails (the base Init then gives -40).
class FailingRadarParser : public BaseRadarParser {
 public:
  std::string Name() const override { return "FailingTestRadarParser"; }
  adStatus_t Send(const StructCanbusDataType&, const std::uint64_t&) override { return AD_STATUS_SUCCESS; }
  adStatus_t SendConfiguration(const Any&) override { return AD_STATUS_SUCCESS; }
  adStatus_t initThreadPool(const RadarProperty&) override { return AD_STATUS_INTERNAL_ERROR; }
  void dispatch(CanFrame*) override {}
};

class FailingFactory : public AbstractFactory {
 public:
  Abstract NewInstance() override { return Abstract(static_cast<BaseRadarParser*>(new FailingRadarParser())); }
};

FailingFactory failing_factory;
const bool kRegistered = RegisterRadarParserFactory("FailingTestRadarParser", &failing_factory);

RadarProperty ReplayProperty(const std::string& name) {
  RadarProperty property;
  property.name = name;
  property.can_client_type = SOCKETCAN;
  return property;
}

class RadarReplayTest : public testing::ShmTest {};

TEST_F(RadarReplayTest, AFailingParserInitGivesMinusFourAndNoParser) {
  ASSERT_TRUE(kRegistered);
  const RadarProperty property = ReplayProperty(testing::UniqueName("radar"));
  RawRadarSensor radar(property, DumperConfig{}, true, true);
  LogCapture capture;
  EXPECT_EQ(radar.Init(property, "FailingTestRadarParser"), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("[RawRadarSensor] Failed to init parser: FailingTestRadarParser"));
  EXPECT_EQ(radar.parser(), nullptr);
}

TEST_F(RadarReplayTest, AnUnknownParserNameLeavesEveryCallSafe) {
  const RadarProperty property = ReplayProperty(testing::UniqueName("radar"));
  auto radar = std::make_unique<RawRadarSensor>(property, DumperConfig{}, true, true);
  LogCapture capture;
  EXPECT_EQ(radar->Init(property, "NoSuchRadarParser"), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("[RawRadarSensor] Failed to init parser: NoSuchRadarParser"));
  EXPECT_EQ(radar->parser(), nullptr);
  EXPECT_EQ(radar->Start(), AD_STATUS_INTERNAL_ERROR);
  RawRadarObjectList list;
  EXPECT_EQ(radar->Receive(&list), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(radar->Send(StructCanbusDataType{}, 0), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(radar->SendRadarConfiguration(Any()), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(radar->StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(radar->StopDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(radar->Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(radar->Join(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] { radar.reset(); }));
}

TEST(RadarLiveTest, AnUnknownCanClientTypeBuildsNoDriver) {
  RadarProperty property = ReplayProperty("radar_front");
  property.can_client_type = 9;
  LogCapture capture;
  RawRadarSensor radar(property, DumperConfig{}, false, false);
  EXPECT_TRUE(capture.Contains("[RawRadarSensor] unknown can client type 9"));
  EXPECT_EQ(radar.buffer(), nullptr);
  EXPECT_EQ(radar.Init(property, "ContinentalX08RadarParser"), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(radar.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(radar.Stop(), AD_STATUS_INTERNAL_ERROR);
}

TEST_F(RadarReplayTest, ReadsTheChannelNamedAfterTheRadarAndStopsPromptly) {
  const RadarProperty property = ReplayProperty(testing::UniqueName("radar"));
  testing::ConfigFolder folder;
  auto radar = std::make_unique<RawRadarSensor>(property, DumperConfig{true, folder.root() + "/radar.rec"}, true, true);
  ASSERT_EQ(radar->Init(property, "ContinentalX08RadarParser"), AD_STATUS_SUCCESS);
  ASSERT_NE(radar->parser(), nullptr);
  EXPECT_EQ(radar->parser()->Name(), "ContinentalX08RadarParser");
  ASSERT_EQ(radar->Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(radar->StartDumper(), AD_STATUS_SUCCESS);
  {
    // Only a writer of the reader's frame size attaches: 14-byte records.
    SharedMemIPC writer(property.name, static_cast<int>(kCanRecordSize), false);
    EXPECT_TRUE(writer.is_ready());
  }
  EXPECT_TRUE(testing::ReturnsWithin([&] {
    EXPECT_EQ(radar->Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(radar->Join(), AD_STATUS_SUCCESS);
  }));
  EXPECT_TRUE(testing::ReturnsWithin([&] { radar.reset(); }));  // stops and joins again
}

// The record file is a pipe that the test drains only after the replay: a
// disk that takes nothing. Before, the replay's room check counted the
// recorder's backlog, so once the recorder fell a buffer behind the driver
// read no more frames and the replay stood still (here: a write into the
// channel that no one takes). Now every frame reaches the parser's buffer,
// and the recording loses what its backlog could not hold, counted and said:
// what it holds plus that count is every frame, each entry once, in order.
TEST_F(RadarReplayTest, ARecordFileThatTakesNothingNeverHoldsTheReplayAndCountsWhatItLost) {
  const RadarProperty property = ReplayProperty(testing::UniqueName("radar"));
  testing::ConfigFolder folder;
  const std::string path = folder.root() + "/radar.rec";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
  const int pipe_in = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_in, 0) << std::strerror(errno);
  ::fcntl(pipe_in, F_SETPIPE_SZ, 4096);  // the smallest pipe: a few hundred entries

  LogCapture capture;
  auto radar = std::make_unique<RawRadarSensor>(property, DumperConfig{true, path}, true, true);
  // Should the test end early, the pipe closes before the radar goes, so a
  // recorder blocked on it fails its write (EPIPE) instead of hanging.
  std::signal(SIGPIPE, SIG_IGN);
  struct Closer {
    int* fd;
    ~Closer() {
      if (*fd >= 0) ::close(*fd);
    }
  };
  int pipe_fd = pipe_in;
  Closer closer{&pipe_fd};
  ASSERT_EQ(radar->Init(property, "ContinentalX08RadarParser"), AD_STATUS_SUCCESS);
  ASSERT_EQ(radar->Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(radar->StartDumper(), AD_STATUS_SUCCESS);

  // Far more frames than the pipe and the frame buffer hold together; each
  // carries its index, the last one a mark of its own.
  constexpr std::uint64_t kFrames = 3000;
  static const char kLast[] = "LASTMARK";
  {
    SharedMemIPC writer(property.name, static_cast<int>(kCanRecordSize), false);
    ASSERT_TRUE(writer.is_ready());
    for (std::uint64_t i = 0; i < kFrames; ++i) {
      std::uint8_t record[kCanRecordSize] = {};
      const std::uint32_t id = 0x7ff;  // no message of the radar's: the parser passes it by
      const std::uint16_t len = 8;
      std::memcpy(&record[kCanRecordIdOffset], &id, 4);
      std::memcpy(&record[kCanRecordLenOffset], &len, 2);
      if (i + 1 == kFrames) {
        std::memcpy(&record[kCanRecordDataOffset], kLast, 8);
      } else {
        std::memcpy(&record[kCanRecordDataOffset], &i, 8);
      }
      // 30 s: a hang guard only.
      ASSERT_EQ(writer.set(record, static_cast<int>(kCanRecordSize), 1000000000ull + i * 1000000ull, 30000), 0)
          << "frame " << i << " was not taken: the recording holds the replay";
    }
  }

  // Drained now, until the last frame is in the recording; then the run ends.
  std::vector<std::uint8_t> bytes;
  const int flags = ::fcntl(pipe_in, F_GETFL);
  ::fcntl(pipe_in, F_SETFL, flags & ~O_NONBLOCK);
  std::atomic<bool> last_seen{false};
  std::thread drain([&] {
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_in, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the recorder closed the file
      bytes.insert(bytes.end(), chunk, chunk + n);
      if (!last_seen.load() && std::search(bytes.begin(), bytes.end(), kLast, kLast + 8) != bytes.end()) {
        last_seen.store(true);
      }
    }
  });
  EXPECT_TRUE(testing::WaitFor([&] { return last_seen.load(); }, 30000));
  EXPECT_TRUE(testing::ReturnsWithin([&] {
    EXPECT_EQ(radar->StopDumper(), AD_STATUS_SUCCESS);
    EXPECT_EQ(radar->Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(radar->Join(), AD_STATUS_SUCCESS);
  }));
  drain.join();

  const std::string copy = folder.root() + "/copy.rec";
  {
    std::FILE* out = std::fopen(copy.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  RecordFileReadHandler reader(copy);
  ASSERT_TRUE(reader.is_open());
  std::vector<std::uint64_t> indices;
  for (;;) {
    std::string topic;
    std::uint8_t payload[kCanRecordSize] = {};
    RawData raw{payload, 0, 0};
    if (reader.ReadEntry(&topic, &raw, sizeof(payload)) != AD_STATUS_SUCCESS) break;
    std::uint64_t index = kFrames - 1;
    if (std::memcmp(&payload[kCanRecordDataOffset], kLast, 8) != 0) {
      std::memcpy(&index, &payload[kCanRecordDataOffset], 8);
    }
    indices.push_back(index);
  }
  ASSERT_FALSE(indices.empty());
  EXPECT_EQ(indices.back(), kFrames - 1);
  for (std::size_t i = 1; i < indices.size(); ++i) EXPECT_LT(indices[i - 1], indices[i]) << "entry " << i;

  // The run's last loss line has the whole count.
  std::uint64_t lost = 0;
  const std::string head = "recording of " + property.name + ": ";
  for (const std::string& line : capture.Texts()) {
    const auto at = line.find(head);
    if (at != std::string::npos) lost = std::stoull(line.substr(at + head.size()));
  }
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(indices.size() + lost, kFrames) << "entries recorded and entries the recording counted as lost";
}

TEST_F(RadarReplayTest, DestroyingARunningRadarStopsAndJoinsIt) {
  const RadarProperty property = ReplayProperty(testing::UniqueName("radar"));
  auto radar = std::make_unique<RawRadarSensor>(property, DumperConfig{}, true, true);
  ASSERT_EQ(radar->Init(property, "DelphiSRRRadarParser"), AD_STATUS_SUCCESS);
  ASSERT_EQ(radar->Start(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] { radar.reset(); }));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
