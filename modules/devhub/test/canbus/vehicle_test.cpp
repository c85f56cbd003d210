#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/can_drivers.h"
#include "devhub/testing/fake_socket_can.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"
#include "parser/canbus/vehicle/lincoln_mkz_kvr_vehicle.h"
#include "parser/canbus/vehicle/lincoln_mkz_vehicle.h"
#include "parser/canbus/vehicle/vehicle_factory.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::CommitCan;
using testing::FixedRateLimitClock;
using testing::MakeCanFrame;
using testing::RecordingCanDriver;

std::uint16_t U16(const CanFrame& f) { return static_cast<std::uint16_t>(f.data[0] | (f.data[1] << 8)); }

std::size_t CountLines(const orvanta::testing::LogCapture& capture, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& text : capture.Texts()) n += text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

/// CountLines once at least `expected` lines are there: a model writes the
/// log line of a frame after it updated the report Feed waits for, so the
/// line of the last frame fed may still be on its way.
std::size_t AwaitLines(const orvanta::testing::LogCapture& capture, const std::string& fragment,
                       std::size_t expected) {
  orvanta::testing::WaitFor([&] { return CountLines(capture, fragment) >= expected; }, 30000);
  return CountLines(capture, fragment);
}

class VehicleTest : public ::testing::Test {
 protected:
  void Build(std::int32_t type, std::uint32_t max_consumers = 2) {
    buffer_ = testing::MakeCanBuffer(max_consumers);
    driver_ = std::make_shared<RecordingCanDriver>();
    VehicleProperty property;
    property.vehicle_type = type;
    property.yaw_rate_offset = 0.01;
    property.roll_rate_offset = 0.02;
    model_ = VehicleFactory::CreateVehicle(property, buffer_, driver_);
    ASSERT_NE(model_, nullptr);
  }
  void TearDown() override {
    if (model_) {
      model_->Stop();
      buffer_->Stop();
      model_->Join();
    }
  }
  StructVehicleReport Report() {
    StructVehicleReport report;
    EXPECT_EQ(model_->Receive(&report), AD_STATUS_SUCCESS);
    return report;
  }
  /// Commits the frames with rising stamps; the last must be a report. Waits
  /// until the parser thread decoded it (hang guard 10 s).
  void Feed(std::vector<CanFrame> frames) {
    for (auto& frame : frames) {
      frame.timestamp = ++stamp_;
      CommitCan(*buffer_, frame);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Report().timestamp != stamp_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(Report().timestamp, stamp_);
  }

  std::shared_ptr<DataBuffer<CanFrame>> buffer_;
  std::shared_ptr<RecordingCanDriver> driver_;
  std::unique_ptr<Vehicle> model_;
  std::uint64_t stamp_ = 1000;
};

// ---------------------------------------------------------------------------
// The model base, through the Lincoln MKZ model

TEST_F(VehicleTest, ReportBeforeAnyFrameCarriesOnlyTheName) {
  Build(kVehicleTypeLincolnMKZ);
  StructVehicleReport report = Report();
  EXPECT_EQ(report.timestamp, 0u);
  EXPECT_EQ(report.name, "LINCOLNMKZ_AS");
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  report = Report();
  EXPECT_EQ(report.timestamp, 0u);
  EXPECT_FALSE(report.mode.enable);
  EXPECT_EQ(report.throttle.pedal_actual, 0.0f);
  EXPECT_EQ(model_->Receive(nullptr), AD_STATUS_NULL_POINTER);
}

TEST_F(VehicleTest, StartFailsWithoutAConsumerSlotAndStartsNothing) {
  Build(kVehicleTypeLincolnMKZ, 1);
  unsigned int other = 0;
  ASSERT_EQ(buffer_->RegisterConsumer(&other), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(model_->Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_FALSE(capture.Contains("Starting canbus parser thread"));
  model_->Stop();
  EXPECT_EQ(model_->Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(model_->Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver_->Size(), 0u);
}

TEST_F(VehicleTest, SecondStartIsRefusedAndDisturbsNothing) {
  Build(kVehicleTypeLincolnMKZ);
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(model_->Start(), AD_STATUS_INTERNAL_ERROR);
  Feed({MakeCanFrame(0x72, {100, 0}, 0)});
  EXPECT_NEAR(Report().chassis.fuel_level, 10.8696, 1e-4);
  EXPECT_EQ(CountLines(capture, "[VEHICLE_PARSER] Starting canbus parser thread"), 1u);
}

TEST_F(VehicleTest, ParserEndsWhenTheBufferStops) {
  Build(kVehicleTypeLincolnMKZ);
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  Feed({MakeCanFrame(0x72, {1, 0}, 0)});
  // The buffer stops while the thread still runs, so it ends through the
  // buffer-stopped path whatever the scheduling; the timers run on until Stop.
  buffer_->Stop();
  ASSERT_TRUE(orvanta::testing::WaitFor([&] { return capture.Contains("[VEHICLE_PARSER] Exit canbus parser thread"); }));
  EXPECT_TRUE(capture.Contains("[CAN_PARSER] buffer stopped, consumer quit"));
  model_->Stop();
  EXPECT_EQ(model_->Join(), AD_STATUS_SUCCESS);
}

TEST_F(VehicleTest, AfterStopEachTimerSendsAtMostOneMoreFrame) {
  Build(kVehicleTypeLincolnMKZ);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  ASSERT_NE(driver_->WaitForFrame(0x68, [](const CanFrame&) { return true; }).id, 0u);
  model_->Stop();
  const auto at_stop = driver_->Counts();
  buffer_->Stop();
  model_->Join();
  const auto after = driver_->Counts();
  for (std::uint32_t id : {0x60u, 0x62u, 0x64u, 0x66u, 0x68u}) {
    const std::size_t before = at_stop.count(id) ? at_stop.at(id) : 0;
    const std::size_t final_count = after.count(id) ? after.at(id) : 0;
    EXPECT_LE(final_count, before + 1) << std::hex << id;
  }
}

TEST_F(VehicleTest, SendFailuresAreLoggedAndTheTimersGoOn) {
  Build(kVehicleTypeLincolnMKZ);
  driver_->send_status = AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(driver_->WaitUntil([](const std::vector<CanFrame>& sent) {
    return std::count_if(sent.begin(), sent.end(), [](const CanFrame& f) { return f.id == 0x60; }) >= 3;
  }));
  EXPECT_TRUE(capture.Contains(ADGetStatusString(AD_STATUS_CANBUS_CAN_CLIENT_ERROR)));
}

// ---------------------------------------------------------------------------
// Lincoln MKZ commands and reports

TEST_F(VehicleTest, MKZSendsReleasedCommandsUntilUpdatedThenTheCommand) {
  Build(kVehicleTypeLincolnMKZ);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  for (std::uint32_t id : {0x60u, 0x62u, 0x64u, 0x68u}) {
    const CanFrame f = driver_->WaitForFrame(id, [](const CanFrame&) { return true; });
    ASSERT_EQ(f.id, id);
    for (auto b : f.data) EXPECT_EQ(b, 0);
    EXPECT_EQ(f.len, id == 0x68u ? 1 : 8);
    EXPECT_EQ(f.tx_param, id == 0x68u ? 200 : 100);
    EXPECT_EQ(f.timestamp, 0u);
  }

  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  cmd.brake = {50.0f, 2, 0};
  cmd.steering = {12.34f, 1, 100.0f};
  cmd.beam.turn_left_lamp = true;
  model_->Update(cmd);
  const CanFrame throttle = driver_->WaitForFrame(0x62, [](const CanFrame& f) { return U16(f) == 31522; });
  EXPECT_EQ(throttle.data[3], 1);
  const CanFrame brake = driver_->WaitForFrame(0x60, [](const CanFrame& f) { return U16(f) == 18022; });
  EXPECT_EQ(brake.data[2], 1);
  EXPECT_EQ(brake.data[3], 1);
  const CanFrame steering = driver_->WaitForFrame(0x64, [](const CanFrame& f) { return U16(f) == 123; });
  EXPECT_EQ(steering.data[2], 1);
  EXPECT_EQ(steering.data[3], 50);
  EXPECT_EQ(driver_->WaitForFrame(0x68, [](const CanFrame& f) { return f.data[0] == 1; }).id, 0x68u);
}

TEST_F(VehicleTest, MKZGearIsWithheldUntilABrakeReportEnablesTheMode) {
  Build(kVehicleTypeLincolnMKZ);
  StructVehicleCmd cmd;
  cmd.gear.command = 3;
  model_->Update(cmd);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  // Twelve turn-signal frames (50 ms apart) span more than one gear period.
  ASSERT_TRUE(driver_->WaitUntil([](const std::vector<CanFrame>& sent) {
    return std::count_if(sent.begin(), sent.end(), [](const CanFrame& f) { return f.id == 0x68; }) >= 12;
  }));
  EXPECT_EQ(driver_->Count(0x66), 0u);

  const std::vector<std::uint8_t> enabled = {0, 0, 0, 0, 0, 0, 0, 0x01};
  Feed({MakeCanFrame(0x63, enabled, 0), MakeCanFrame(0x65, enabled, 0)});
  EXPECT_FALSE(Report().mode.enable);  // only a brake report decides
  Feed({MakeCanFrame(0x61, enabled, 0)});
  EXPECT_TRUE(Report().mode.enable);
  const CanFrame gear = driver_->WaitForFrame(0x66, [](const CanFrame&) { return true; });
  EXPECT_EQ(gear.len, 1);
  EXPECT_EQ(gear.data[0], 3);
  EXPECT_EQ(gear.tx_param, 100);
}

TEST_F(VehicleTest, MKZNonFiniteCommandsAreSentReleasedAndLogged) {
  Build(kVehicleTypeLincolnMKZ);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  cmd.steering = {10.0f, 1, 0.0f};
  model_->Update(cmd);
  driver_->WaitForFrame(0x62, [](const CanFrame& f) { return U16(f) == 31522; });
  driver_->WaitForFrame(0x64, [](const CanFrame& f) { return U16(f) == 100; });

  orvanta::testing::LogCapture capture;
  cmd.throttle.command = std::numeric_limits<float>::quiet_NaN();
  cmd.steering.angle = std::numeric_limits<float>::infinity();
  const std::size_t skip = driver_->Size();
  model_->Update(cmd);
  const auto released = [](const CanFrame& f) {
    return std::all_of(std::begin(f.data), std::end(f.data), [](std::uint8_t b) { return b == 0; });
  };
  EXPECT_EQ(driver_->WaitForFrame(0x62, released, skip).id, 0x62u);
  EXPECT_EQ(driver_->WaitForFrame(0x64, released, skip).id, 0x64u);
  EXPECT_TRUE(capture.Contains("throttle command nan is not a finite number: refused"));
  EXPECT_TRUE(capture.Contains("steering command angle inf"));
}

std::string Hex(const CanFrame& f);

// A steady clock that only the test moves.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Set(std::chrono::nanoseconds t) { ns_.store(t.count()); }
  Vehicle::SteadyClock Function() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{1};
};

bool AllZero(const CanFrame& f) {
  return std::all_of(std::begin(f.data), std::end(f.data), [](std::uint8_t b) { return b == 0; });
}

TEST_F(VehicleTest, MKZCommandOlderThanTheTimeoutIsSentReleasedUntilRenewed) {
  Build(kVehicleTypeLincolnMKZ);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::seconds(5), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  cmd.brake = {30.0f, 2, 0};
  cmd.steering = {10.0f, 1, 0.0f};
  model_->Update(cmd);
  const auto enabled_throttle = [](const CanFrame& f) { return U16(f) == 31522 && f.data[3] == 1; };
  ASSERT_EQ(driver_->WaitForFrame(0x62, enabled_throttle).id, 0x62u);

  clock.Set(std::chrono::seconds(5));  // exactly the timeout: still current
  std::size_t skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x62, [](const CanFrame&) { return true; }, skip).data[3], 1);

  orvanta::testing::LogCapture capture;
  clock.Set(std::chrono::seconds(5) + std::chrono::nanoseconds(2));
  skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x62, AllZero, skip).id, 0x62u);
  EXPECT_EQ(driver_->WaitForFrame(0x60, AllZero, skip).id, 0x60u);
  EXPECT_EQ(driver_->WaitForFrame(0x64, AllZero, skip).id, 0x64u);
  EXPECT_TRUE(orvanta::testing::WaitFor([&] {
    return capture.Contains("throttle command older than 5000 ms without a new one: throttle released") &&
           capture.Contains("steering command older than 5000 ms");
  }));
  EXPECT_FALSE(capture.Contains("not a finite number"));

  model_->Update(cmd);  // a fresh command is sent again
  skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x62, enabled_throttle, skip).id, 0x62u);
}

TEST_F(VehicleTest, KVRCommandOlderThanTheTimeoutIsSentReleasedUntilRenewed) {
  Build(kVehicleTypeLincolnMKZKVR);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::milliseconds(500), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  cmd.steering = {10.0f, 1, 0.0f};
  model_->Update(cmd);
  const auto hex_is = [](const char* text) { return [text](const CanFrame& f) { return Hex(f) == text; }; };
  ASSERT_EQ(driver_->WaitForFrame(0x101, hex_is("C1 F4 01 F4 00 00 00 00")).id, 0x101u);

  orvanta::testing::LogCapture capture;
  clock.Set(std::chrono::seconds(1));
  std::size_t skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x101, hex_is("40 00 03 E8 00 00 00 00"), skip).id, 0x101u);
  EXPECT_EQ(driver_->WaitForFrame(0x103, hex_is("13 88 25 E4 01 F4 00 00"), skip).id, 0x103u);
  EXPECT_TRUE(orvanta::testing::WaitFor(
      [&] { return capture.Contains("steering command older than 500 ms without a new one"); }));

  model_->Update(cmd);
  skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x101, hex_is("C1 F4 01 F4 00 00 00 00"), skip).id, 0x101u);
}

// Without a timeout (the model's default) a command is kept for ever.
TEST_F(VehicleTest, WithoutATimeoutTheCommandIsKept) {
  Build(kVehicleTypeLincolnMKZ);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::nanoseconds(0), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  model_->Update(cmd);
  clock.Set(std::chrono::hours(1000));
  const std::size_t skip = driver_->Size();
  EXPECT_EQ(driver_->WaitForFrame(0x62, [](const CanFrame&) { return true; }, skip).data[3], 1);
}

TEST_F(VehicleTest, MKZReportsAreDecodedOnTheParserThread) {
  Build(kVehicleTypeLincolnMKZ);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  Feed({MakeCanFrame(0x63, {0, 0, 0, 0, 0x00, 0x80, 0, 0}, 0)});
  StructVehicleReport report = Report();
  EXPECT_NEAR(report.throttle.pedal_actual, 50.0008, 1e-4);
  EXPECT_NEAR(report.throttle.percent_actual, 52.98, 0.01);
  EXPECT_EQ(report.timestamp, stamp_);
  EXPECT_EQ(report.name, "LINCOLNMKZ_AS");

  // The property's rate offsets are applied.
  Feed({MakeCanFrame(0x6C, {0, 0, 0, 0}, 0)});
  EXPECT_NEAR(Report().imu.gyro_z, -0.01, 1e-7);
  EXPECT_NEAR(Report().imu.gyro_x, -0.02, 1e-7);

  // A short throttle report is not decoded from stale bytes.
  orvanta::testing::LogCapture capture;
  Feed({MakeCanFrame(0x63, {0xFF, 0xFF, 0xFF, 0xFF}, 0), MakeCanFrame(0x72, {1, 0}, 0)});
  EXPECT_NEAR(Report().throttle.pedal_actual, 50.0008, 1e-4);
  EXPECT_EQ(Report().throttle.pedal_input, 0.0f);
  EXPECT_TRUE(capture.Contains("report 0x63 with 4 data bytes, needs 8: ignored"));
}

/// Commits `frames` with their own stamps and waits until the parser thread
/// decoded the last one (hang guard 30 s).
void FeedStamped(DataBuffer<CanFrame>& buffer, Vehicle& model, const std::vector<CanFrame>& frames) {
  for (const CanFrame& frame : frames) CommitCan(buffer, frame);
  orvanta::testing::WaitFor(
      [&] {
        StructVehicleReport report;
        model.Receive(&report);
        return report.timestamp == frames.back().timestamp &&
               report.chassis.wheel_pulse_fl ==
                   static_cast<std::int32_t>(frames.back().data[0] | frames.back().data[1] << 8);
      },
      30000);
}

/// The MKZ wheel position report with the front left count `n`.
CanFrame Pulse(std::uint16_t n, std::uint64_t stamp) {
  return MakeCanFrame(0x70, {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0, 0, 0, 0, 0, 0},
                      stamp);
}
/// The MKZ brake report with the stop lamp on or off.
CanFrame Brake(bool lamp, std::uint64_t stamp) {
  return MakeCanFrame(0x61, {0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(lamp ? 1 : 0), 0}, stamp);
}

// Every decoded report is handed out once, in order, with its own stamp: the
// frames of one stamp make one report, complete when a frame of another
// stamp comes or the bus was quiet; a late frame of the report completed last
// makes no second report of that stamp (the next report carries it); a full
// queue loses its oldest reports and says how many.
TEST_F(VehicleTest, ReportsAreHandedOutOnceInOrderOnePerStamp) {
  Build(kVehicleTypeLincolnMKZ);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::nanoseconds(0), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  const std::chrono::milliseconds quiet(10);
  std::vector<StructVehicleReport> out;

  // Two frames of stamp 100, then one of 200: the report of 100 is complete
  // with both; the one of 200 is not until the bus was quiet.
  FeedStamped(*buffer_, *model_, {Pulse(1, 100), Brake(true, 100), Pulse(2, 200)});
  EXPECT_EQ(model_->TakeReports(quiet, &out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 100u);
  EXPECT_EQ(out[0].chassis.wheel_pulse_fl, 1);
  EXPECT_TRUE(out[0].beam.stop_lamp);
  out.clear();
  model_->TakeReports(quiet, &out);
  EXPECT_TRUE(out.empty()) << "handed out twice";
  clock.Set(quiet + std::chrono::nanoseconds(1));
  model_->TakeReports(quiet, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 200u);
  EXPECT_EQ(out[0].chassis.wheel_pulse_fl, 2);

  // A frame of 200 after its report went out: carried by the report of 300.
  out.clear();
  FeedStamped(*buffer_, *model_, {Brake(false, 200), Pulse(3, 300)});
  model_->TakeReports(std::chrono::nanoseconds(0), &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 300u);
  EXPECT_FALSE(out[0].beam.stop_lamp);

  // More complete reports than the queue holds while nobody takes them.
  out.clear();
  const std::size_t reports = kVehicleReportQueueCapacity + 5;
  for (std::size_t first = 0; first < reports; first += 100) {
    std::vector<CanFrame> frames;
    for (std::size_t i = first; i < std::min(reports, first + 100); ++i) {
      frames.push_back(Pulse(static_cast<std::uint16_t>(i), 1000 + i));
    }
    FeedStamped(*buffer_, *model_, frames);
  }
  // The last one is still being decoded; of the others the oldest four are lost.
  EXPECT_EQ(model_->TakeReports(quiet, &out), 4u);
  ASSERT_EQ(out.size(), kVehicleReportQueueCapacity);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].timestamp, 1004 + i);
    ASSERT_EQ(out[i].chassis.wheel_pulse_fl, static_cast<std::int32_t>(4 + i));
  }
}

// A parser held up (here: stopped) with a frame of the open report waiting in
// the buffer: the bus was not quiet, so the report stays open for that frame
// however long ago the last one was decoded; 0 still completes it at once.
TEST_F(VehicleTest, AFrameWaitingForAHeldUpParserKeepsItsReportOpen) {
  Build(kVehicleTypeLincolnMKZ);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::nanoseconds(0), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  const std::chrono::milliseconds quiet(10);
  std::vector<StructVehicleReport> out;
  FeedStamped(*buffer_, *model_, {Pulse(1, 100)});
  // A stopped parser still takes the node it waits for: a frame of no report
  // lets it end, and the brake frame after it stays in the buffer.
  model_->Stop();
  CommitCan(*buffer_, MakeCanFrame(0x7FF, {0}, 100));
  model_->Join();
  CommitCan(*buffer_, Brake(true, 100));
  clock.Set(10 * quiet);
  model_->TakeReports(quiet, &out);
  EXPECT_TRUE(out.empty()) << "completed without the frame that waits for the parser";
  model_->TakeReports(std::chrono::nanoseconds(0), &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timestamp, 100u);
}

// In a replay the quiet time completes a report only once the replay clock
// passed its stamp and no frame waits at the driver's source: a replay that
// stands between two frames of one cycle (paused, or held back) is no quiet
// bus. Live (clock 0) the quiet time alone completes it.
struct QuietCloseCase {
  const char* name;
  std::uint64_t replay_clock_ns;
  bool source_waiting;
  bool completed;
};

class VehicleQuietCloseTest : public VehicleTest, public ::testing::WithParamInterface<QuietCloseCase> {};

TEST_P(VehicleQuietCloseTest, TheQuietTimeClosesAReportOnlyWhenNothingMoreCanCome) {
  const QuietCloseCase& c = GetParam();
  Build(kVehicleTypeLincolnMKZ);
  ManualClock clock;
  model_->SetCommandTimeout(std::chrono::nanoseconds(0), clock.Function());
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  const std::chrono::milliseconds quiet(10);
  std::vector<StructVehicleReport> out;
  FeedStamped(*buffer_, *model_, {Pulse(1, 100)});
  clock.Set(10 * quiet);
  model_->TakeReports(quiet, &out, nullptr, c.replay_clock_ns, c.source_waiting);
  EXPECT_EQ(out.size(), c.completed ? 1u : 0u);
  // A frame of the same cycle that comes after a report held open joins it.
  CommitCan(*buffer_, Brake(true, 100));
  ASSERT_TRUE(orvanta::testing::WaitFor([&] {
    StructVehicleReport report;
    model_->Receive(&report);
    return report.beam.stop_lamp;
  }));
  std::uint64_t late = 0;
  model_->TakeReports(std::chrono::nanoseconds(0), &out, &late);
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out.back().timestamp, 100u);
  EXPECT_EQ(out.back().beam.stop_lamp, !c.completed);
  EXPECT_EQ(late, c.completed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VehicleQuietCloseTest,
    ::testing::Values(QuietCloseCase{"Live", 0, false, true},
                      QuietCloseCase{"ReplayClockPastTheStamp", 101, false, true},
                      QuietCloseCase{"ReplayClockOnTheStamp", 100, false, false},
                      QuietCloseCase{"ReplayClockBeforeTheStamp", 50, false, false},
                      QuietCloseCase{"ReplayFrameWaitingInTheChannel", 101, true, false}),
    [](const ::testing::TestParamInfo<QuietCloseCase>& info) { return std::string(info.param.name); });

TEST_F(VehicleTest, MKZDriverOverrideIsLoggedOncePerEpisode) {
  Build(kVehicleTypeLincolnMKZ);
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  std::vector<CanFrame> frames;
  for (std::uint8_t status : {0x02, 0x02, 0x01, 0x02}) {
    frames.push_back(MakeCanFrame(0x63, {0, 0, 0, 0, 0, 0, 0, status}, 0));
  }
  Feed(frames);
  EXPECT_EQ(AwaitLines(capture, "[LINCOLN] Driver override on throttle", 2), 2u);
  Feed({MakeCanFrame(0x61, {0, 0, 0, 0, 0, 0, 0, 0x02}, 0), MakeCanFrame(0x65, {0, 0, 0, 0, 0, 0, 0, 0x02}, 0)});
  EXPECT_EQ(AwaitLines(capture, "[LINCOLN] Driver override on brake", 1), 1u);
  EXPECT_EQ(AwaitLines(capture, "[LINCOLN] Driver override on steering", 1), 1u);
}

TEST_F(VehicleTest, MKZSteeringCalibrationWarningIsRateLimited) {
  Build(kVehicleTypeLincolnMKZ);
  FixedRateLimitClock clock;
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  const CanFrame fault = MakeCanFrame(0x65, {0, 0, 0, 0, 0, 0, 0, 0x41}, 0);
  Feed({fault, fault, fault});
  const StructVehicleReport report = Report();
  EXPECT_TRUE(report.mode.steering_enable && report.mode.gear_enable && report.steering.bus_fault);
  const std::string text = "Steering calibration fault. Drive at least 25 mph for at least 10 seconds in a straight line.";
  EXPECT_EQ(AwaitLines(capture, text, 1), 1u);
  EXPECT_TRUE(capture.Contains("[LINCOLN] 1 " + text));
  // A throttle report without override bits after the faults: the rate
  // limiter has seen every fault before the clock moves on.
  const CanFrame settle = MakeCanFrame(0x61, {0, 0, 0, 0, 0, 0, 0, 0}, 0);
  Feed({settle});
  clock.Advance(4LL * 1000000000LL);
  Feed({fault, settle});
  EXPECT_EQ(AwaitLines(capture, text, 1), 1u);
  clock.Advance(1LL * 1000000000LL);
  Feed({fault});
  EXPECT_EQ(AwaitLines(capture, text, 2), 2u);
  EXPECT_TRUE(capture.Contains("[LINCOLN] 4 " + text));
}

// ---------------------------------------------------------------------------
// KVR

std::string Hex(const CanFrame& f) {
  std::string s;
  char buf[4];
  for (auto v : f.data) {
    std::snprintf(buf, sizeof(buf), "%02X ", v);
    s += buf;
  }
  s.pop_back();
  return s;
}

TEST_F(VehicleTest, KVRSendsIdleThenCommandedFrames) {
  Build(kVehicleTypeLincolnMKZKVR);
  EXPECT_EQ(Report().name, "LINCOLNMKZ_KVR");
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  const std::vector<std::pair<std::uint32_t, std::string>> idle = {
      {0x100, "00 00 00 00 00 00 00 00"}, {0x101, "40 00 03 E8 00 00 00 00"}, {0x102, "00 00 03 E8 00 00 00 00"},
      {0x103, "13 88 25 E4 01 F4 00 00"}, {0x104, "00 00 00 00 00 00 00 00"}};
  for (const auto& expected : idle) {
    const CanFrame f = driver_->WaitForFrame(expected.first, [](const CanFrame&) { return true; });
    EXPECT_EQ(Hex(f), expected.second);
    EXPECT_EQ(f.len, 8);
    EXPECT_EQ(f.tx_param, 20);
    EXPECT_EQ(f.timestamp, 0u);
  }

  StructVehicleCmd cmd;
  cmd.mode.enable = true;
  cmd.throttle = {50.0f, 2};
  cmd.brake = {30.0f, 2, 0};
  model_->Update(cmd);
  const auto hex_is = [](const char* text) { return [text](const CanFrame& f) { return Hex(f) == text; }; };
  EXPECT_EQ(driver_->WaitForFrame(0x101, hex_is("C1 F4 01 F4 00 00 00 00")).id, 0x101u);
  EXPECT_EQ(driver_->WaitForFrame(0x102, hex_is("81 2C 02 BC 00 00 00 00")).id, 0x102u);
  EXPECT_EQ(driver_->WaitForFrame(0x100, hex_is("01 00 00 00 00 00 00 00")).id, 0x100u);

  orvanta::testing::LogCapture capture;
  cmd.throttle.command = std::numeric_limits<float>::quiet_NaN();
  const std::size_t skip = driver_->Size();
  model_->Update(cmd);
  EXPECT_EQ(driver_->WaitForFrame(0x101, hex_is("40 00 03 E8 00 00 00 00"), skip).id, 0x101u);
  EXPECT_TRUE(capture.Contains("[LINCOLN_KVR] 1 throttle command nan is not a finite number: refused"));
}

TEST_F(VehicleTest, KVRReportsAndTheRateLimitedBusFault) {
  Build(kVehicleTypeLincolnMKZKVR);
  FixedRateLimitClock clock;
  ASSERT_EQ(model_->Start(), AD_STATUS_SUCCESS);
  Feed({MakeCanFrame(0x203, {0x4F, 0xA0, 0x13, 0x88, 0x80, 0, 0, 0}, 0)});
  EXPECT_TRUE(Report().mode.steering_enable);
  EXPECT_FLOAT_EQ(Report().steering.angle_actual, 100.0f);

  orvanta::testing::LogCapture capture;
  const CanFrame fault = MakeCanFrame(0x200, {0x02, 0, 0, 0, 0, 0, 0, 0}, 0);
  Feed({fault, fault, fault, fault, fault});
  EXPECT_FALSE(Report().mode.enable);
  EXPECT_EQ(AwaitLines(capture, "Bus fault detected", 1), 1u);
  EXPECT_TRUE(capture.Contains("[LINCOLN_KVR] 1 Bus fault detected"));
  // A door report after the faults: the rate limiter has seen every fault
  // before the clock moves on.
  Feed({MakeCanFrame(0x207, {0x00}, 0)});
  clock.Advance(1000000000LL);
  Feed({fault});
  EXPECT_EQ(AwaitLines(capture, "Bus fault detected", 2), 2u);
  EXPECT_TRUE(capture.Contains("[LINCOLN_KVR] 5 Bus fault detected"));

  Feed({MakeCanFrame(0x201, {0xFF, 0xFF}, 0), MakeCanFrame(0x207, {0x01}, 0)});  // too short, then a door report
  EXPECT_EQ(Report().throttle.pedal_input, 0.0f);
  EXPECT_TRUE(Report().misc.door_fl);
  EXPECT_TRUE(capture.Contains("report 0x201 with 2 data bytes, needs 6: ignored"));
}

TEST(LincolnMKZKVRVehicle, ReverseBytesCopiesTheFrameAndReversesItsData) {
  CanFrame in = MakeCanFrame(0x203, {1, 2, 3, 4, 5, 6, 7, 8}, 99);
  in.tx_param = 20;
  CanFrame out;
  vehicle::LincolnMKZKVRVehicle::reverse_bytes(&in, &out);
  EXPECT_EQ(out.id, 0x203u);
  EXPECT_EQ(out.len, 8);
  EXPECT_EQ(out.tx_param, 20);
  EXPECT_EQ(out.timestamp, 99u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.data[i], 8 - i);
  vehicle::LincolnMKZKVRVehicle::reverse_bytes(&out, &out);  // in place
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.data[i], i + 1);
}

// ---------------------------------------------------------------------------
// Factory

TEST(VehicleFactory, BuildsTheModelOfItsTypeOnly) {
  auto buffer = testing::MakeCanBuffer();
  std::shared_ptr<DriverBase<CanFrame>> driver = std::make_shared<RecordingCanDriver>();
  for (std::int32_t type : {1, 3, -1, 99}) {
    VehicleProperty property;
    property.vehicle_type = type;
    EXPECT_EQ(VehicleFactory::CreateVehicle(property, buffer, driver), nullptr) << type;
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_EQ(driver.use_count(), 1);
  }
  const std::vector<std::pair<std::int32_t, std::string>> models = {{0, "LINCOLNMKZ_AS"}, {2, "LINCOLNMKZ_KVR"}};
  for (const auto& m : models) {
    VehicleProperty property;
    property.vehicle_type = m.first;
    auto model = VehicleFactory::CreateVehicle(property, buffer, driver);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(buffer.use_count(), 2);  // shared, not taken from the caller
    StructVehicleReport report;
    ASSERT_EQ(model->Receive(&report), AD_STATUS_SUCCESS);
    EXPECT_EQ(report.name, m.second);
    EXPECT_EQ(report.timestamp, 0u);
  }
}

// ---------------------------------------------------------------------------
// The whole road: stand-in kernel, SocketCAN client, CAN driver, buffer, model

TEST(VehicleOverSocketCan, ReportsArriveAndCommandsLeaveThroughTheBus) {
  orvanta::testing::ScopedFakeSocketCan fake;
  auto buffer = testing::MakeCanBuffer();
  DriverFactoryConfig<CanFrame> config;
  config.driver_type = SOCKET_CAN;
  CanbusDriverConfig can;
  can.type = SOCKETCAN;
  can.params = "vcan0";
  config.driver_config = Any(can);
  auto driver = DriverFactory::create_driver<CanFrame>(config, buffer);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->Start(), AD_STATUS_SUCCESS);
  VehicleProperty property;
  property.vehicle_type = kVehicleTypeLincolnMKZ;
  std::shared_ptr<Vehicle> model = VehicleFactory::CreateVehicle(property, buffer, driver);
  ASSERT_EQ(model->Start(), AD_STATUS_SUCCESS);

  // A brake report with output raw 18022, stamped by the kernel.
  fake->Deliver(orvanta::testing::FakeSocketCan::Frame(0x61, 8, {0, 0, 0, 0, 0x66, 0x46, 0, 0x01}),
                orvanta::testing::ControlBuilder().Stamp(1700000000, 5));
  StructVehicleReport report;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (model->Receive(&report) == AD_STATUS_SUCCESS && report.timestamp == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(report.timestamp, 1700000000000000005u);
  EXPECT_NEAR(report.brake.percent_actual, 50.0, 0.01);
  EXPECT_TRUE(report.mode.brake_enable);

  // Commands reach the bus as kernel frames.
  const auto written = fake->ReadWritten(10);
  ASSERT_EQ(written.size(), 10u);
  for (const auto& f : written) {
    EXPECT_TRUE(f.can_id == 0x60 || f.can_id == 0x62 || f.can_id == 0x64 || f.can_id == 0x68) << f.can_id;
  }

  model->Stop();
  buffer->Stop();
  driver->Stop();
  model->Join();
  driver->Join();
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
