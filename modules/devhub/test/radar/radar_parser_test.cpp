// The radar parser engine (parser thread, Receive, Stop, timers), the parser
// factory and the three models driven through a recording CAN driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devhub/parser/radar/base_radar_parser.h"
#include "devhub/parser/radar/radar_objects.h"
#include "devhub/parser/radar/radar_parser_factory.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/radar_frames.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::Data;
using orvanta::testing::RecordingCanDriver;
using namespace std::chrono_literals;

/// A model for the engine's tests: frame id 1 appends an object whose track id
/// is data byte 0, id 2 completes the cycle.
class MarkerParser : public BaseRadarParser {
 public:
  std::string Name() const override { return "MarkerParser"; }
  adStatus_t Send(const StructCanbusDataType&, const std::uint64_t&) override { return SendFrame(CanFrame{}); }
  adStatus_t SendConfiguration(const Any&) override { return AD_STATUS_SUCCESS; }
  adStatus_t initThreadPool(const RadarProperty&) override {
    ++init_calls;
    return init_status;
  }
  void dispatch(CanFrame* frame) override {
    if (frame->id == 1) {
      if (!list_) list_ = std::make_unique<RawRadarObjectList>();
      auto object = std::make_unique<DelphiSRRObjectSupplement>();
      object->object_track_id = frame->data[0];
      list_->radar_objects_list.push_back(std::move(object));
    } else if (frame->id == 2) {
      QueueCompletedList(std::move(list_));
    }
  }
  void Feed(std::uint32_t id, std::uint8_t marker = 0) {
    CanFrame frame = testing::MakeCanFrame(id, {marker});
    dispatch(&frame);
  }
  using BaseRadarParser::createTimerCallback;
  using BaseRadarParser::queued_lists;

  int init_calls = 0;
  adStatus_t init_status = AD_STATUS_SUCCESS;

 private:
  std::unique_ptr<RawRadarObjectList> list_;
};

std::vector<std::uint32_t> Markers(const RawRadarObjectList& list) {
  std::vector<std::uint32_t> markers;
  for (const auto& object : list.radar_objects_list) {
    markers.push_back(static_cast<DelphiSRRObjectSupplement*>(object.get())->object_track_id);
  }
  return markers;
}

class RadarParserEngine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(parser.Init(RadarProperty{}, buffer, driver), AD_STATUS_SUCCESS); }

  std::shared_ptr<DataBuffer<CanFrame>> buffer = testing::MakeCanBuffer(2, 64);
  std::shared_ptr<RecordingCanDriver> driver = std::make_shared<RecordingCanDriver>();
  MarkerParser parser;
};

TEST_F(RadarParserEngine, ReceiveHandsOverEveryCycleInOrderThenTimesOut) {
  orvanta::testing::LogCapture capture;
  parser.Feed(1, 10);
  parser.Feed(2);
  parser.Feed(1, 20);
  parser.Feed(1, 21);
  parser.Feed(2);
  RawRadarObjectList list;
  auto kept = std::make_unique<DelphiSRRObjectSupplement>();
  kept->object_track_id = 99;
  list.radar_objects_list.push_back(std::move(kept));
  ASSERT_EQ(parser.Receive(&list), AD_STATUS_SUCCESS);
  EXPECT_EQ(Markers(list), (std::vector<std::uint32_t>{99, 10}));  // appended; the older cycle first
  EXPECT_TRUE(capture.Contains("[BaseRadarParser] radar_object_list_ptr size : 2"));
  RawRadarObjectList second;
  ASSERT_EQ(parser.Receive(&second), AD_STATUS_SUCCESS);
  EXPECT_EQ(Markers(second), (std::vector<std::uint32_t>{20, 21}));
  EXPECT_EQ(parser.queued_lists(), 0u);
  EXPECT_EQ(parser.TakeLosses().total(), 0u);

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_TRUE(capture.Contains("[BaseRadarParser] Wait radar_object time out"));
  EXPECT_EQ(list.radar_objects_list.size(), 2u);
}

// A radar that stays silent (a recording that has ended) times out on every
// Receive: the silence is said at its first time-out, and again only after
// the radar delivered a cycle in between.
TEST_F(RadarParserEngine, ASilenceIsSaidAtItsFirstTimeOutOnly) {
  orvanta::testing::LogCapture capture;
  const std::string said = "Wait radar_object time out";
  RawRadarObjectList list;
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
    EXPECT_EQ(parser.time_outs_in_a_row(), static_cast<std::uint64_t>(call));
  }
  EXPECT_EQ(capture.LinesWithAll({said}), 1);
  parser.Feed(1, 10);
  parser.Feed(2);
  ASSERT_EQ(parser.Receive(&list), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.time_outs_in_a_row(), 0u);
  for (int call = 1; call <= 2; ++call) EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  EXPECT_EQ(capture.LinesWithAll({said}), 2);
}

TEST_F(RadarParserEngine, ReceiveWithoutListReturnsAtOnce) {
  orvanta::testing::LogCapture capture;
  parser.Feed(1);
  parser.Feed(2);
  EXPECT_EQ(parser.Receive(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("radar_object_list_ptr is nullptr"));
  EXPECT_EQ(parser.queued_lists(), 1u);  // nothing taken
}

TEST_F(RadarParserEngine, StopReleasesAWaitingReceive) {
  RawRadarObjectList list;
  std::atomic<int> result{1};
  std::thread receiver([&] { result = parser.Receive(&list); });
  std::this_thread::sleep_for(50ms);  // let it wait; the outcome is the same either way
  parser.Stop();
  receiver.join();
  EXPECT_EQ(result.load(), AD_STATUS_SUCCESS);  // a time-out would be -62
  EXPECT_TRUE(list.radar_objects_list.empty());
  // After Stop nothing is handed over, even a completed cycle.
  parser.Feed(1);
  parser.Feed(2);
  EXPECT_EQ(parser.Receive(&list), AD_STATUS_SUCCESS);
  EXPECT_TRUE(list.radar_objects_list.empty());
}

TEST_F(RadarParserEngine, QueuedCyclesAreBoundedAndTheDroppedOnesCounted) {
  const std::size_t cycles = BaseRadarParser::kMaxQueuedLists + 6;
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) {
    parser.Feed(1, static_cast<std::uint8_t>(cycle));
    parser.Feed(2);
  }
  EXPECT_EQ(parser.queued_lists(), BaseRadarParser::kMaxQueuedLists);
  EXPECT_EQ(parser.TakeLosses().not_taken, 6u);
  EXPECT_EQ(parser.TakeLosses().total(), 0u);  // taken once
  RawRadarObjectList list;
  ASSERT_EQ(parser.Receive(&list), AD_STATUS_SUCCESS);
  EXPECT_EQ(Markers(list), (std::vector<std::uint32_t>{6}));  // the oldest kept
  // Lists nobody took when the parser ends are counted too.
  parser.Stop();
  parser.Join();
  EXPECT_EQ(parser.queued_lists(), 0u);
  EXPECT_EQ(parser.TakeLosses().not_taken, BaseRadarParser::kMaxQueuedLists - 1);
}

TEST_F(RadarParserEngine, ParserThreadDecodesFramesInOrderUntilTheBufferStops) {
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  for (std::uint8_t marker = 0; marker < 4; ++marker) testing::CommitCan(*buffer, testing::MakeCanFrame(1, {marker}));
  testing::CommitCan(*buffer, testing::MakeCanFrame(2, {0}));
  RawRadarObjectList list;
  adStatus_t status = AD_STATUS_TIME_OUT_ERROR;
  for (int attempt = 0; attempt < 10 && status == AD_STATUS_TIME_OUT_ERROR; ++attempt) status = parser.Receive(&list);
  ASSERT_EQ(status, AD_STATUS_SUCCESS);
  EXPECT_EQ(Markers(list), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  buffer->Stop();  // the thread leaves its wait in the buffer and ends by itself
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
  parser.Stop();
  EXPECT_TRUE(capture.Contains("[RADAR_PARSER] Starting canbus parser thread"));
  EXPECT_TRUE(capture.Contains("[RADAR] buffer stopped, consumer quit"));
  EXPECT_TRUE(capture.Contains("[RADAR_PARSER] Exit canbus parser thread"));
}

// Frames that complete no cycle (another model's: here ids the marker model
// does not know) hint once, at a time-out, at the configured model; a radar
// that is merely silent does not, nor the last frame of a recording that
// ends inside a cycle.
TEST_F(RadarParserEngine, FramesOfAnotherModelAreSaidOnceAtATimeOut) {
  orvanta::testing::LogCapture capture;
  const std::vector<std::string> hint = {"CAN frames arrived without completing one object list of a MarkerParser",
                                         "radar_parser_type"};
  RawRadarObjectList list;
  EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);  // silent: no hint
  EXPECT_EQ(capture.LinesWithAll(hint), 0);
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  // The recording's last frame comes during a wait, then nothing.
  std::thread last_frame([&] {
    std::this_thread::sleep_for(100ms);
    testing::CommitCan(*buffer, testing::MakeCanFrame(7, {0}));
  });
  EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  last_frame.join();
  EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  EXPECT_EQ(capture.LinesWithAll(hint), 0);
  // A bus that keeps carrying such frames while the receives wait.
  std::atomic<bool> sending{true};
  std::thread bus([&] {
    for (std::uint8_t marker = 0; sending.load(); ++marker) {
      testing::CommitCan(*buffer, testing::MakeCanFrame(7, {marker}));
      std::this_thread::sleep_for(20ms);
    }
  });
  // The parser thread takes the frames in its own time: a hang guard only.
  for (int attempt = 0; attempt < 30 && capture.LinesWithAll(hint) == 0; ++attempt) {
    EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  }
  EXPECT_EQ(capture.LinesWithAll(hint), 1);
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(parser.Receive(&list), AD_STATUS_TIME_OUT_ERROR);
  EXPECT_EQ(capture.LinesWithAll(hint), 1);
  sending = false;
  bus.join();
  buffer->Stop();
  parser.Stop();
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
}

TEST_F(RadarParserEngine, TimerWithPeriodZeroRunsUntilStop) {
  std::atomic<int> calls{0};
  ASSERT_EQ(parser.createTimerCallback(0, [&] { ++calls; }), AD_STATUS_SUCCESS);
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (calls.load() < 100 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  EXPECT_GE(calls.load(), 100);
  parser.Stop();
  parser.Join();
  const int after = calls.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), after);
  // A long period does not hold up Stop and Join.
  MarkerParser slow;
  ASSERT_EQ(slow.createTimerCallback(3600 * 1000, [] {}), AD_STATUS_SUCCESS);
  slow.Stop();
  slow.Join();
}

TEST(RadarParserInit, FailuresAreReported) {
  orvanta::testing::LogCapture capture;
  auto driver = std::make_shared<RecordingCanDriver>();
  // No room for another consumer: the buffer's status, the model is not set up.
  auto full = testing::MakeCanBuffer(1, 64);
  unsigned int other = 0;
  ASSERT_EQ(full->RegisterConsumer(&other), AD_STATUS_SUCCESS);
  MarkerParser no_room;
  EXPECT_EQ(no_room.Init(RadarProperty{}, full, driver), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(no_room.init_calls, 0);
  EXPECT_EQ(no_room.Start(), AD_STATUS_NO_INIT_ERROR);

  MarkerParser failing;
  failing.init_status = AD_STATUS_INTERNAL_ERROR;
  EXPECT_EQ(failing.Init(RadarProperty{}, testing::MakeCanBuffer(2, 64), driver), AD_STATUS_CANBUS_VEHICLE_ERROR);
  EXPECT_TRUE(capture.Contains("[RADAR] Init thread pool failed"));
  EXPECT_TRUE(capture.Contains("canbus vehicle error"));

  MarkerParser no_driver;
  EXPECT_EQ(no_driver.Init(RadarProperty{}, testing::MakeCanBuffer(2, 64), nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(no_driver.Send(StructCanbusDataType{}, 0), AD_STATUS_NO_INIT_ERROR);
  EXPECT_TRUE(driver->Sent().empty());
}

// ---- factory ----

TEST(RadarParserFactory, ExactNamesGiveDistinctParsers) {
  for (const char* name : {"ContinentalX08RadarParser", "DelphiESRRadarParser", "DelphiSRRRadarParser"}) {
    std::unique_ptr<BaseRadarParser> first(BaseRadarParserRegisterer::GetInstanceByName(name));
    std::unique_ptr<BaseRadarParser> second(BaseRadarParserRegisterer::GetInstanceByName(name));
    ASSERT_NE(first, nullptr) << name;
    ASSERT_NE(second, nullptr) << name;
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->Name(), name);
    EXPECT_EQ(kParserToRadarType.count(first->Name()), 1u);
  }
}

TEST(RadarParserFactory, AnUnknownNameGivesNull) {
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(BaseRadarParserRegisterer::GetInstanceByName("continentalX08RadarParser"), nullptr);
  std::size_t listed = 0;
  for (const auto& text : capture.Texts()) {
    if (text.find("[Factory] Instance:") != std::string::npos) ++listed;
  }
  EXPECT_EQ(listed, 3u);
  EXPECT_TRUE(capture.Contains("[Factory] Instance:DelphiSRRRadarParser"));
  EXPECT_TRUE(capture.Contains("[Factory] Get instance continentalX08RadarParser failed."));
  EXPECT_EQ(BaseRadarParserRegisterer::GetInstanceByName(""), nullptr);
}

class MarkerFactory : public AbstractFactory {
 public:
  Abstract NewInstance() override { return Abstract(static_cast<BaseRadarParser*>(new MarkerParser())); }
};

TEST(RadarParserFactory, TheFirstRegistrationStays) {
  static MarkerFactory factory;
  EXPECT_FALSE(RegisterRadarParserFactory("DelphiSRRRadarParser", &factory));
  std::unique_ptr<BaseRadarParser> parser(BaseRadarParserRegisterer::GetInstanceByName("DelphiSRRRadarParser"));
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(parser->Name(), "DelphiSRRRadarParser");
  EXPECT_TRUE(RegisterRadarParserFactory("MarkerParser", &factory));
  std::unique_ptr<BaseRadarParser> marker(BaseRadarParserRegisterer::GetInstanceByName("MarkerParser"));
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->Name(), "MarkerParser");
}

// ---- models ----

class RadarModel : public ::testing::Test {
 protected:
  std::unique_ptr<BaseRadarParser> Make(const std::string& name, std::uint8_t sensor_id = 0) {
    std::unique_ptr<BaseRadarParser> parser(BaseRadarParserRegisterer::GetInstanceByName(name));
    EXPECT_NE(parser, nullptr);
    RadarProperty property;
    property.radar_type = kParserToRadarType.at(name);
    property.sensor_id = sensor_id;
    EXPECT_EQ(parser->Init(property, buffer, driver), AD_STATUS_SUCCESS);
    return parser;
  }

  static void ExpectSentFrame(const CanFrame& frame, std::uint32_t id, std::int64_t tx_param) {
    EXPECT_EQ(frame.id, id);
    EXPECT_EQ(frame.len, 8);
    EXPECT_EQ(frame.tx_param, tx_param);
    EXPECT_EQ(frame.timestamp, 0u);
  }

  static std::vector<std::uint8_t> Bytes(const CanFrame& frame) {
    return std::vector<std::uint8_t>(frame.data, frame.data + 8);
  }

  std::shared_ptr<DataBuffer<CanFrame>> buffer = testing::MakeCanBuffer(2, 64);
  std::shared_ptr<RecordingCanDriver> driver = std::make_shared<RecordingCanDriver>();
};

TEST_F(RadarModel, ContinentalX08WithSensorIdTwo) {
  auto parser = Make("ContinentalX08RadarParser", 2);
  CanFrame own_status = testing::MakeCanFrame(0x62A, Data({1, 0x00, 0x05, 0x40, 0, 0, 0, 0}), 41);
  CanFrame general = testing::MakeCanFrame(0x62B, Data({0x00, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80}), 42);
  CanFrame other_status = testing::MakeCanFrame(0x60A, Data({1, 0x00, 0x07, 0x40, 0, 0, 0, 0}));
  CanFrame next_status = testing::MakeCanFrame(0x62A, Data({1, 0x00, 0x06, 0x40, 0, 0, 0, 0}), 43);
  parser->dispatch(&own_status);
  parser->dispatch(&general);
  parser->dispatch(&other_status);  // sensor 0's status: not ours
  parser->dispatch(&next_status);
  parser->dispatch(nullptr);
  RawRadarObjectList list;
  ASSERT_EQ(parser->Receive(&list), AD_STATUS_SUCCESS);
  EXPECT_EQ(list.stamp, 42u);  // the cycle's last frame
  ASSERT_EQ(list.radar_objects_list.size(), 1u);
  auto* object = static_cast<ContinentalX08ObjectSupplement*>(list.radar_objects_list[0]->getThisPtr());
  EXPECT_FLOAT_EQ(object->distance_lat, -204.6f);
  EXPECT_EQ(object->recv_time_ns, 42u);

  StructCanbusDataType motion;
  motion.speed = 10.0f;
  motion.yaw_rate = 0.03f;
  ASSERT_EQ(parser->Send(motion, 0), AD_STATUS_SUCCESS);
  auto sent = driver->Sent();
  ASSERT_EQ(sent.size(), 3u);
  ExpectSentFrame(sent[0], 0x220, 500);
  ExpectSentFrame(sent[1], 0x320, 500);
  ExpectSentFrame(sent[2], 0x321, 500);
  EXPECT_EQ(Bytes(sent[0]), Data({0xB9, 0x1F, 0x40, 0x00, 0x08, 0x0C, 0x01, 0x00}));
  EXPECT_EQ(Bytes(sent[1]), Data({0x41, 0xF4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(sent[2]), Data({0x80, 0x64, 0, 0, 0, 0, 0, 0}));
  driver->Clear();
  ASSERT_EQ(parser->Send(motion, 0), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver->Sent().size(), 2u);  // the configuration goes out once
  EXPECT_EQ(parser->SendConfiguration(Any()), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver->Sent().size(), 2u);
}

TEST_F(RadarModel, ContinentalX08ReportsFailedSends) {
  orvanta::testing::LogCapture capture;
  auto parser = Make("ContinentalX08RadarParser");
  driver->send_status = AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  EXPECT_EQ(parser->Send(StructCanbusDataType{}, 0), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_EQ(driver->Sent().size(), 2u);  // configuration, speed; the yaw rate is skipped
  EXPECT_TRUE(capture.Contains("canbus can client error"));
  // The configuration never reached the radar: it goes out with the next Send.
  driver->send_status = AD_STATUS_SUCCESS;
  driver->Clear();
  EXPECT_EQ(parser->Send(StructCanbusDataType{}, 0), AD_STATUS_SUCCESS);
  ASSERT_EQ(driver->Sent().size(), 3u);
  EXPECT_EQ(driver->Sent()[0].id, 0x200u);
  // A failure of the configuration alone is reported too.
  auto second = Make("ContinentalX08RadarParser");
  driver->Clear();
  driver->send_status = AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  EXPECT_NE(second->Send(StructCanbusDataType{}, 0), AD_STATUS_SUCCESS);
}

TEST_F(RadarModel, DelphiESRAcknowledgesScansAndSendsMounting) {
  auto parser = Make("DelphiESRRadarParser");
  CanFrame status = testing::MakeCanFrame(0x4E0, Data({0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00}));
  parser->dispatch(&status);
  StructCanbusDataType motion;
  motion.speed = 10.0f;
  motion.yaw_rate = 0.1f;
  ASSERT_EQ(parser->Send(motion, 0), AD_STATUS_SUCCESS);
  auto sent = driver->Sent();
  ASSERT_EQ(sent.size(), 2u);
  ExpectSentFrame(sent[0], 0x4F0, 100);
  ExpectSentFrame(sent[1], 0x4F1, 100);
  EXPECT_EQ(Bytes(sent[0]), Data({0x14, 0x0F, 0xA5, 0x80, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(sent[1]), Data({0x12, 0x34, 0, 0, 0x00, 0x00, 0, 0x20}));

  driver->Clear();
  ESRRadarConfig config;
  config.lateral_offset = 1.0f;
  config.lateral_offset_positive = false;
  config.angle_misalignment = 2.0f;
  config.angle_positive = true;
  config.angle_in_degrees = true;
  config.control_flags = 0x05;
  ASSERT_EQ(parser->SendConfiguration(Any(config)), AD_STATUS_SUCCESS);
  sent = driver->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectSentFrame(sent[0], 0x4F1, 100);
  EXPECT_EQ(Bytes(sent[0]), Data({0x12, 0x34, 0, 0, 0x20, 0xC0, 0, 0x25}));

  // Anything but an ESRRadarConfig is refused and changes nothing.
  driver->Clear();
  EXPECT_EQ(parser->SendConfiguration(Any()), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(parser->SendConfiguration(Any(3.0f)), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_TRUE(driver->Sent().empty());
  ASSERT_EQ(parser->Send(motion, 0), AD_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(driver->Sent()[1]), Data({0x12, 0x34, 0, 0, 0x20, 0xC0, 0, 0x25}));

  // A failed 0x4F0 is returned without sending 0x4F1.
  driver->Clear();
  driver->send_status = AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  EXPECT_EQ(parser->Send(motion, 0), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_EQ(driver->Sent().size(), 1u);
}

TEST_F(RadarModel, DelphiESRScanThroughTheParserThread) {
  auto parser = Make("DelphiESRRadarParser");
  ASSERT_EQ(parser->Start(), AD_STATUS_SUCCESS);
  testing::CommitCan(*buffer, testing::MakeCanFrame(0x505, Data({0x85, 0x3F, 0xF8, 0x64, 0xE5, 0x10, 0xC1, 0x2C})));
  testing::CommitCan(*buffer, testing::MakeCanFrame(0x540, Data({0x10, 0, 0, 0, 0, 0, 0, 0})));  // bank 1 ends the scan
  RawRadarObjectList list;
  adStatus_t status = AD_STATUS_TIME_OUT_ERROR;
  for (int attempt = 0; attempt < 10 && status == AD_STATUS_TIME_OUT_ERROR; ++attempt) status = parser->Receive(&list);
  ASSERT_EQ(status, AD_STATUS_SUCCESS);
  ASSERT_EQ(list.radar_objects_list.size(), 1u);
  auto* track = static_cast<DelphiESRObjectSupplement*>(list.radar_objects_list[0]->getThisPtr());
  EXPECT_EQ(track->track_id, 5);
  EXPECT_FLOAT_EQ(track->track_range_rate, 3.0f);
  parser->Stop();
  buffer->Stop();
  parser->Join();
}

TEST_F(RadarModel, DelphiSRRSendsItsFourMessages) {
  auto parser = Make("DelphiSRRRadarParser");
  StructCanbusDataType motion;
  motion.speed = 10.0f;
  motion.yaw_rate = 0.1f;
  motion.acceleration = 0.5f;
  ASSERT_EQ(parser->Send(motion, 0), AD_STATUS_SUCCESS);
  auto sent = driver->Sent();
  ASSERT_EQ(sent.size(), 4u);
  ExpectSentFrame(sent[0], 0x23C, 100);
  ExpectSentFrame(sent[1], 0x1E9, 100);
  ExpectSentFrame(sent[2], 0x1FC, 100);
  ExpectSentFrame(sent[3], 0x004, 100);
  EXPECT_EQ(Bytes(sent[0]), Data({0x09, 0x00, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(sent[1]), Data({0, 0, 0, 0, 0x0F, 0xA5, 0, 0}));
  EXPECT_EQ(Bytes(sent[2]), Data({0x00, 0x00, 0x10, 0x00, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(sent[3]), Data({0, 0, 0x00, 0x02, 0x00, 0xC3, 0x50, 0}));
  EXPECT_EQ(parser->SendConfiguration(Any(3)), AD_STATUS_SUCCESS);

  // A failing driver: all four are still attempted, and the failure is reported.
  driver->Clear();
  driver->send_status = AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  EXPECT_EQ(parser->Send(motion, 0), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  sent = driver->Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(Bytes(sent[3]), Data({0, 0, 0x00, 0x03, 0x01, 0x86, 0xA0, 0}));  // counter 3, 100000
}

TEST_F(RadarModel, DelphiSRRObjectPairs) {
  auto parser = Make("DelphiSRRRadarParser");
  CanFrame first = testing::MakeCanFrame(0x392, Data({0x00, 0x30, 0x03, 0x20, 0xC5, 0x0A, 0x41, 0x08}));
  CanFrame second = testing::MakeCanFrame(0x393, Data({0x00, 0x05, 0x08, 0x10, 0x04, 0x00, 0x80, 0x02}));
  CanFrame status = testing::MakeCanFrame(0x390, Data({0x00, 0x10, 0, 0, 0, 0, 0, 0}));
  parser->dispatch(&first);
  parser->dispatch(&second);
  parser->dispatch(&status);
  RawRadarObjectList list;
  ASSERT_EQ(parser->Receive(&list), AD_STATUS_SUCCESS);
  ASSERT_EQ(list.radar_objects_list.size(), 1u);
  auto* object = static_cast<DelphiSRRObjectSupplement*>(list.radar_objects_list[0]->getThisPtr());
  EXPECT_EQ(object->object_track_id, 5u);
  EXPECT_FLOAT_EQ(object->object_pos_x, -110.9f);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
