// The life cycle every sensor facade shares: a part that fails to stop or
// join does not keep the others running, and a part that fails to start does
// not leave the earlier ones running.
#include "sensor/sensor_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/scripted_stages.h"
#include "devhub/testing/sensor_test_support.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;
using testing::ScriptedDriver;
using testing::ScriptedParser;

/// A pipeline of a real buffer, a scripted driver bound to it by the driver
/// factory (as the facades build theirs), a scripted parser consuming it and a
/// dumper recording into a temporary folder.
class Pipeline {
 public:
  Pipeline() {
    DriverFactoryMap<RawData> drivers;
    drivers.Register(SOCKET, [this](const DriverFactoryConfig<RawData>&) { return driver; });
    DriverFactoryConfig<RawData> config;
    config.driver_type = SOCKET;
    pipeline.Assemble(buffer, DriverFactory::create_driver(config, buffer, drivers));
    pipeline.set_parser(parser);
    pipeline.AddDumper("pipeline", DumperConfig{true, dir.File("pipeline.rec")});
  }

  std::shared_ptr<DataBuffer<RawData>> buffer = testing::MakeRawBuffer(64, 2, 16);  // parser and dumper
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<ScriptedParser> parser = std::make_shared<ScriptedParser>(buffer);
  testing::TempDir dir{"sensor_pipeline_test"};
  SensorPipeline<RawData, ScriptedParser> pipeline;  // last: stopped and joined first
};

// ---- Stop and Join go through every part ------------------------------------

struct ShutdownCase {
  const char* name;
  adStatus_t parser_stop, driver_stop, parser_join, driver_join;
  adStatus_t stop, join;  ///< what Stop and Join return
};

class PipelineShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(PipelineShutdownTest, EveryPartIsStoppedAndJoinedAndTheFirstFailureReturned) {
  const ShutdownCase& c = GetParam();
  Pipeline p;
  ASSERT_TRUE(p.pipeline.assembled());
  ASSERT_EQ(p.pipeline.Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(p.pipeline.StartDumper(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(p.parser->ThreadStarted());
  ASSERT_TRUE(p.driver->ThreadStarted());
  p.parser->stop_status = c.parser_stop;
  p.driver->stop_status = c.driver_stop;
  p.parser->join_status = c.parser_join;
  p.driver->join_status = c.driver_join;

  LogCapture capture;
  EXPECT_EQ(p.pipeline.Stop(), c.stop);
  EXPECT_EQ(p.parser->stops, 1);
  EXPECT_TRUE(p.buffer->IsStopped());
  EXPECT_EQ(p.driver->stops, 1);
  EXPECT_TRUE(capture.Contains("[DUMPER] Stopping recording"));

  // A parser whose Stop failed still waits in the buffer: only the buffer's
  // Stop lets this Join return.
  adStatus_t join = AD_STATUS_SUCCESS;
  ASSERT_TRUE(testing::ReturnsWithin([&] { join = p.pipeline.Join(); }));
  EXPECT_EQ(join, c.join);
  EXPECT_EQ(p.parser->joins, 1);
  EXPECT_FALSE(p.parser->ThreadStarted());
  EXPECT_EQ(p.driver->joins, 1);
  EXPECT_FALSE(p.driver->ThreadStarted());
  EXPECT_EQ(p.pipeline.StopDumper(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(capture.Contains("[DUMPER] Dumper not started yet."));  // the recording thread was joined
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipelineShutdownTest,
    ::testing::Values(ShutdownCase{"ParserStopFails", AD_STATUS_INS_PARSER_ERROR, AD_STATUS_SUCCESS, AD_STATUS_SUCCESS,
                                   AD_STATUS_SUCCESS, AD_STATUS_INS_PARSER_ERROR, AD_STATUS_SUCCESS},
                      ShutdownCase{"DriverStopFails", AD_STATUS_SUCCESS, AD_STATUS_CANBUS_ERROR, AD_STATUS_SUCCESS,
                                   AD_STATUS_SUCCESS, AD_STATUS_CANBUS_ERROR, AD_STATUS_SUCCESS},
                      ShutdownCase{"BothStopsFailTheParsersFirst", AD_STATUS_INS_PARSER_ERROR, AD_STATUS_CANBUS_ERROR,
                                   AD_STATUS_SUCCESS, AD_STATUS_SUCCESS, AD_STATUS_INS_PARSER_ERROR, AD_STATUS_SUCCESS},
                      ShutdownCase{"BothJoinsFailTheParsersFirst", AD_STATUS_SUCCESS, AD_STATUS_SUCCESS,
                                   AD_STATUS_INS_PARSER_ERROR, AD_STATUS_CANBUS_ERROR, AD_STATUS_SUCCESS,
                                   AD_STATUS_INS_PARSER_ERROR}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

// ---- a failed Start leaves nothing running -----------------------------------

struct StartCase {
  const char* name;
  adStatus_t driver_start, parser_start;
  adStatus_t start;  ///< what Start returns
  int driver_stops;  ///< the driver is taken back only when it had started
};

class PipelineStartTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(PipelineStartTest, WhatStartedIsTakenBack) {
  const StartCase& c = GetParam();
  Pipeline p;
  p.driver->start_status = c.driver_start;
  p.parser->start_status = c.parser_start;
  EXPECT_EQ(p.pipeline.Start(), c.start);
  EXPECT_EQ(p.driver->starts, 1);
  EXPECT_EQ(p.parser->starts, c.driver_start == AD_STATUS_SUCCESS ? 1 : 0);
  EXPECT_EQ(p.driver->stops, c.driver_stops);
  EXPECT_EQ(p.driver->joins, c.driver_stops);
  EXPECT_FALSE(p.driver->ThreadStarted());
  EXPECT_FALSE(p.parser->ThreadStarted());
  EXPECT_FALSE(p.buffer->IsStopped());  // a later Start may still run the pipeline
}

INSTANTIATE_TEST_SUITE_P(Table, PipelineStartTest,
                         ::testing::Values(StartCase{"DriverFails", AD_STATUS_NO_INIT_ERROR, AD_STATUS_SUCCESS,
                                                     AD_STATUS_NO_INIT_ERROR, 0},
                                           StartCase{"ParserFails", AD_STATUS_SUCCESS, AD_STATUS_INTERNAL_ERROR,
                                                     AD_STATUS_INTERNAL_ERROR, 1}),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---- a stopped pipeline does not start again ----------------------------------

// The buffer's stop is final: a Start after Stop would leave the driver
// receiving for a parser that ends at once. It is refused and starts nothing.
TEST(PipelineRestartTest, StartAfterStopIsRefusedAndStartsNothing) {
  Pipeline p;
  ASSERT_EQ(p.pipeline.Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(p.pipeline.Stop(), AD_STATUS_SUCCESS);
  ASSERT_EQ(p.pipeline.Join(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(p.buffer->IsStopped());

  LogCapture capture;
  EXPECT_EQ(p.pipeline.Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("Start after Stop refused")) << "the refusal says why";
  EXPECT_EQ(p.driver->starts, 1);
  EXPECT_EQ(p.parser->starts, 1);
  EXPECT_FALSE(p.driver->ThreadStarted());
  EXPECT_FALSE(p.parser->ThreadStarted());
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
