// The implementation behind CanSensor, and the two checks it makes on the
// vehicle model's reports (kept apart so that they can be exercised without
// a bus).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "devhub/dumper/dumper.h"
#include "devhub/sensor/can_sensor.h"
#include "devhub/util/data_buffer.h"
#include "parser/canbus/vehicle/vehicle.h"
#include "sensor/sensor_pipeline.h"

namespace orvanta {
namespace sensor {

/// The driver type of a CAN client type (1-4 -> 4-7); false for any other.
bool CanDriverTypeOf(std::int32_t client_type, DriverType* out);

/// Polls `vehicle.Receive` up to `polls` times, `interval` apart, until a
/// report with a non-zero stamp was decoded: 0 then; the Receive failure
/// code; -57 after the last poll without a report (logged).
adStatus_t WaitForFirstReport(Vehicle& vehicle, int polls, std::chrono::milliseconds interval);

/// The report time-out of a facade whose message timer is `message_timer_s`
/// seconds: 100 times it, in ns. A time-out no signed 64-bit count of ns
/// holds (about 292 years) is that count's largest value; NaN, 0 and below
/// give 0.
std::uint64_t ReportTimeoutNsOf(double message_timer_s);

/// Remembers the stamp of the report the previous Receive saw and judges the
/// next one. Per facade: two facades never share it.
class ReportAgeCheck {
 public:
  ReportAgeCheck(std::uint64_t timeout_ns, bool replay) : timeout_ns_(timeout_ns), replay_(replay) {}
  /// 0, -57 (replay, no report yet) or -4 (a gap above the timeout, logged).
  adStatus_t Check(std::uint64_t stamp);
  std::uint64_t timeout_ns() const { return timeout_ns_; }

 private:
  std::uint64_t timeout_ns_;
  bool replay_;
  std::uint64_t last_ns_ = 0;
};

class CanSensor::CanSensorImpl {
 public:
  /// Polls of Start's wait for the first report, 100 ms apart.
  static constexpr int kFirstReportPolls = 100;
  static constexpr std::chrono::milliseconds kFirstReportInterval{100};

  CanSensorImpl(const CanbusProperty& property, const DumperConfig& dumper_config, bool replay, bool use_ipc_stamp);
  ~CanSensorImpl();

  adStatus_t Start();
  adStatus_t Stop();
  adStatus_t Join();
  adStatus_t Update(const StructVehicleCmd& cmd);
  adStatus_t Receive(StructVehicleReport* report);
  adStatus_t TakeReports(std::uint64_t quiet_ns, std::vector<StructVehicleReport>* out, std::uint64_t* pushed_out,
                         std::uint64_t* late_frames, std::uint64_t replay_clock_ns);
  adStatus_t StartDumper();
  adStatus_t StopDumper();
  bool RecordingFailed() const { return pipeline_.RecordingFailed(); }

  bool IsBuilt() const { return pipeline_.parser() != nullptr; }
  std::uint64_t report_timeout_ns() const { return age_check_.timeout_ns(); }

 private:
  /// Buffer, driver, vehicle model (the parser stage) and dumper with their
  /// life cycle; all or nothing of them is handed over.
  SensorPipeline<CanFrame, Vehicle> pipeline_;
  bool replay_ = false;
  /// Reports carry the recorded stamps the replay clock follows.
  bool recorded_stamps_ = false;
  ReportAgeCheck age_check_;
};

}  // namespace sensor
}  // namespace orvanta
