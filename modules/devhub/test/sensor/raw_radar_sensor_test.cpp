// The radar facade: parser creation by name, a failing parser Init, the
// replay channel named after the radar, and shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>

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
