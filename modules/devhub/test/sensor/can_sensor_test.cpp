// The CAN facade: refused configurations, the first-report wait, the report
// age check, and reports replayed through the "canbus" channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "devhub/sensor/can_sensor.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/sensor_test_support.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/transport.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"
#include "parser/canbus/vehicle/lincoln_mkz_codec.h"
#include "sensor/can_sensor_impl.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;

constexpr std::uint64_t kSecond = 1000000000ull;

CanbusProperty Property(std::int32_t client_type, std::int32_t vehicle_type) {
  CanbusProperty property;
  property.message_timer = 0.01;
  property.vehicle.vehicle_type = vehicle_type;
  property.vehicle.can_client_property.type = static_cast<CanClientType>(client_type);
  property.vehicle.can_client_property.params = "orv_no_such_can0";
  return property;
}

// ---- refused configurations -------------------------------------------------

struct RefusedCase {
  std::int32_t client_type;
  std::int32_t vehicle_type;
  const char* line;
};

class CanRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(CanRefusedTest, NothingIsBuiltAndEveryCallIsSafe) {
  const RefusedCase& c = GetParam();
  LogCapture capture;
  auto can = std::make_unique<CanSensor>(Property(c.client_type, c.vehicle_type),
                                         DumperConfig{true, "/tmp/never_written_canbus.rec"}, false, false);
  EXPECT_TRUE(capture.Contains(c.line));
  EXPECT_FALSE(can->IsBuilt());
  EXPECT_EQ(can->Start(), AD_STATUS_INTERNAL_ERROR);
  StructVehicleReport report;
  EXPECT_EQ(can->Receive(&report), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(can->Update(StructVehicleCmd{}), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(can->StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(can->StopDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(can->Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(can->Join(), AD_STATUS_INTERNAL_ERROR);
  can.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, CanRefusedTest,
                         ::testing::Values(RefusedCase{0, 0, "[CanSensorImpl] unknown can client type 0"},
                                           RefusedCase{9, 0, "[CanSensorImpl] unknown can client type 9"},
                                           RefusedCase{SOCKETCAN, 7, "[CanSensorImpl] unknown vehicle type 7"},
                                           RefusedCase{SOCKETCAN, -1, "[CanSensorImpl] unknown vehicle type -1"}));

TEST(CanDriverTypeTest, ClientTypesMapToTheCanDrivers) {
  DriverType type = SOCKET;
  const std::pair<std::int32_t, DriverType> table[] = {
      {1, DRIVEWORKS_CAN}, {2, DATASPEED_CAN}, {3, KVASER_CAN}, {4, SOCKET_CAN}};
  for (const auto& row : table) {
    ASSERT_TRUE(CanDriverTypeOf(row.first, &type)) << row.first;
    EXPECT_EQ(type, row.second);
  }
  for (std::int32_t bad : {0, 5, -4}) EXPECT_FALSE(CanDriverTypeOf(bad, &type)) << bad;
}

// ---- first report -------------------------------------------------------------

/// Answers of Receive: (status code, report stamp).
using Script = std::deque<std::pair<int, std::uint64_t>>;

/// A vehicle model whose Receive plays a script of (status, stamp) answers and
/// then repeats the last one.
class ScriptedVehicle : public Vehicle {
 public:
  explicit ScriptedVehicle(Script script)
      : Vehicle(VehicleProperty{}, nullptr, nullptr), script_(std::move(script)) {}
  adStatus_t Receive(StructVehicleReport* report) override {
    ++calls;
    const auto answer = script_.front();
    if (script_.size() > 1) script_.pop_front();
    report->timestamp = answer.second;
    return static_cast<adStatus_t>(answer.first);
  }
  int calls = 0;

 protected:
  adStatus_t initThreadPool(const VehicleProperty&) override { return AD_STATUS_SUCCESS; }
  void dispatch(const CanFrame*) override {}

 private:
  Script script_;
};

struct WaitCase {
  Script script;
  adStatus_t result;
  int calls;
};

class FirstReportTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(FirstReportTest, PollingIsBounded) {
  const WaitCase& c = GetParam();
  ScriptedVehicle vehicle(c.script);
  LogCapture capture;
  EXPECT_EQ(WaitForFirstReport(vehicle, 100, std::chrono::milliseconds(0)), c.result);
  EXPECT_EQ(vehicle.calls, c.calls);
  EXPECT_EQ(capture.Contains("Failed to receive data from canbus, please check hardware connection! Timeout: >"),
            c.result == AD_STATUS_CANBUS_TIMEOUT_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FirstReportTest,
    ::testing::Values(WaitCase{{{0, 0}, {0, 0}, {0, 0}, {0, 25 * kSecond}}, AD_STATUS_SUCCESS, 4},
                      WaitCase{{{0, 0}}, AD_STATUS_CANBUS_TIMEOUT_ERROR, 100},
                      WaitCase{{{0, 0}, {-16, 0}}, AD_STATUS_NULL_POINTER, 2}));

// ---- report age -------------------------------------------------------------

struct AgeCase {
  const char* name;
  bool replay;
  std::vector<std::uint64_t> stamps;
  std::vector<int> results;
};

class ReportAgeTest : public ::testing::TestWithParam<AgeCase> {};

TEST_P(ReportAgeTest, EachReportIsJudgedAgainstThePreviousOne) {
  const AgeCase& c = GetParam();
  ReportAgeCheck check(kSecond, c.replay);
  for (std::size_t i = 0; i < c.stamps.size(); ++i) EXPECT_EQ(static_cast<int>(check.Check(c.stamps[i])), c.results[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportAgeTest,
    ::testing::Values(
        // 1.5 s apart with a 1 s limit: the later report fails once, then passes.
        AgeCase{"gap", false, {5 * kSecond, 6500000000ull, 6500000000ull}, {0, -4, 0}},
        AgeCase{"within", false, {5 * kSecond, 6 * kSecond, 7 * kSecond}, {0, 0, 0}},
        // A live report without a stamp forgets the previous one.
        AgeCase{"live_zero", false, {5 * kSecond, 0, 100 * kSecond}, {0, 0, 0}},
        // Replay before a first report: -57, and the previous stamp is kept.
        AgeCase{"replay_zero", true, {0, 5 * kSecond, 0, 6500000000ull}, {-57, 0, -57, -4}},
        // An older report never counts as a gap.
        AgeCase{"older", false, {9 * kSecond, 1 * kSecond}, {0, 0}}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.name); });

TEST(ReportAgeTest, TheGapMessageHasThreeLines) {
  ReportAgeCheck check(static_cast<std::uint64_t>(0.01 * 1e9 * 100), false);
  EXPECT_EQ(check.timeout_ns(), kSecond);
  LogCapture capture;
  ASSERT_EQ(check.Check(5 * kSecond), 0);
  ASSERT_EQ(check.Check(6500000000ull), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("Received vehicle_report timeout: >1000[ms]!\nVehicle report timestamp : 6500000000\n"
                               "Last timestamp : 5000000000"));
}

// The facade's report time-out from its message timer: a timer that no count
// of ns holds saturates instead of overflowing the conversion (the facade is
// built with a refused client type, so only the time-out is made).
struct TimeoutCase {
  const char* name;
  double message_timer_s;
  std::uint64_t timeout_ns;
};

class ReportTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ReportTimeoutTest, IsAHundredTimesTheMessageTimerWithinASignedCountOfNs) {
  const TimeoutCase& c = GetParam();
  EXPECT_EQ(ReportTimeoutNsOf(c.message_timer_s), c.timeout_ns);
  CanbusProperty property = Property(0, 0);
  property.message_timer = c.message_timer_s;
  LogCapture capture;  // the refused client type's line
  const CanSensor can(property, DumperConfig{false, ""}, false, false);
  EXPECT_EQ(can.ReportTimeoutNs(), c.timeout_ns);
}

constexpr auto kMaxSignedNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

INSTANTIATE_TEST_SUITE_P(
    Table, ReportTimeoutTest,
    ::testing::Values(TimeoutCase{"default", 0.01, kSecond}, TimeoutCase{"twentieth", 0.05, 5 * kSecond},
                      TimeoutCase{"one_second", 1.0, 100 * kSecond},
                      TimeoutCase{"beyond_a_signed_count", 1e9, kMaxSignedNs},
                      TimeoutCase{"beyond_an_unsigned_count", 1e300, kMaxSignedNs},
                      TimeoutCase{"infinite", std::numeric_limits<double>::infinity(), kMaxSignedNs},
                      TimeoutCase{"zero", 0.0, 0}, TimeoutCase{"negative", -1.0, 0},
                      TimeoutCase{"nan", std::numeric_limits<double>::quiet_NaN(), 0}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// ---- replay -------------------------------------------------------------------

/// A 14-byte CAN record of the kit's brake report.
std::vector<std::uint8_t> BrakeReportRecord() {
  std::vector<std::uint8_t> record(kCanRecordSize, 0);
  const std::uint32_t id = vehicle::mkz::kBrakeReportId;
  const std::uint16_t len = 8;
  std::memcpy(&record[kCanRecordIdOffset], &id, 4);
  std::memcpy(&record[kCanRecordLenOffset], &len, 2);
  return record;
}

/// Calls Receive until it reports the stamp `stamp`; its status then.
adStatus_t ReceiveUntil(CanSensor& can, std::uint64_t stamp) {
  adStatus_t status = AD_STATUS_SUCCESS;
  StructVehicleReport report;
  testing::WaitFor([&] {
    status = can.Receive(&report);
    return report.timestamp == stamp;
  }, 30000);
  EXPECT_EQ(report.timestamp, stamp);
  return status;
}

TEST(CanReplayTest, ReportsComeThroughTheCanbusChannelAndAreAgeChecked) {
  auto can = std::make_unique<CanSensor>(Property(SOCKETCAN, 0), DumperConfig{}, true, true);
  ASSERT_TRUE(can->IsBuilt());
  ASSERT_EQ(can->Start(), AD_STATUS_SUCCESS);  // replay does not wait for a report
  StructVehicleReport report;
  EXPECT_EQ(can->Receive(&report), AD_STATUS_CANBUS_TIMEOUT_ERROR);
  EXPECT_EQ(can->Update(StructVehicleCmd{}), AD_STATUS_SUCCESS);

  // Only a writer of the reader's frame size attaches: 14-byte records.
  SharedMemIPC writer("canbus", static_cast<int>(kCanRecordSize), false);
  ASSERT_TRUE(writer.is_ready());
  std::vector<std::uint8_t> record = BrakeReportRecord();
  ASSERT_EQ(writer.set(record.data(), static_cast<int>(record.size()), 5 * kSecond, 10000), 0);
  EXPECT_EQ(ReceiveUntil(*can, 5 * kSecond), AD_STATUS_SUCCESS);
  ASSERT_EQ(writer.set(record.data(), static_cast<int>(record.size()), 6500000000ull, 10000), 0);
  EXPECT_EQ(ReceiveUntil(*can, 6500000000ull), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(can->Receive(&report), AD_STATUS_SUCCESS);  // the same report again passes

  // Destroying the running facade stops and joins it.
  EXPECT_TRUE(testing::ReturnsWithin([&] { can.reset(); }));
}

TEST(CanReplayTest, StopMakesJoinReturnWithARecordingRunning) {
  testing::ConfigFolder folder;
  CanSensor can(Property(SOCKETCAN, 0), DumperConfig{true, folder.root() + "/canbus.rec"}, true, true);
  ASSERT_TRUE(can.IsBuilt());
  ASSERT_EQ(can.Start(), AD_STATUS_SUCCESS);
  ASSERT_EQ(can.StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] {
    EXPECT_EQ(can.Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(can.Join(), AD_STATUS_SUCCESS);
  }));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
