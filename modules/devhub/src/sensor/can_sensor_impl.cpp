/*
 * Builds and runs a CAN data path for a vehicle, either live from a CAN driver or in replay from a
 * shared-memory channel. The constructor makes one frame buffer, gives it to both a driver and a
 * vehicle model, and hands them to a pipeline that the remaining methods work through. Received
 * reports come out either one at a time through Receive, which also checks the gap between their
 * stamps, or in batches through TakeReports, which does not. Construction can end early with only
 * a log line, so IsBuilt has to be tested before relying on the object. The handle class at the
 * end forwards each call to the implementation it owns.
 */
#include "sensor/can_sensor_impl.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "groundwork/log.h"
#include "parser/canbus/vehicle/vehicle_factory.h"
#include "sensor/replay_room_check.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kTag = "CanSensorImpl";
// One name serves as the sensor's name, the replay channel's name and the dumper's name; in replay
// it has to match the channel that the sender writes.
constexpr const char* kCanbusName = "canbus";
constexpr std::uint32_t kCanbusBufferNodes = 500;

using facade::LoggedStatus;

}  // namespace

// Leaves `*out` untouched for an unknown client type, so the caller must test the result before
// using the driver type.
bool CanDriverTypeOf(std::int32_t client_type, DriverType* out) {
  switch (client_type) {
    case DRIVEWORKS:
      *out = DRIVEWORKS_CAN;
      return true;
    case DATASPEED:
      *out = DATASPEED_CAN;
      return true;
    case KVASER:
      *out = KVASER_CAN;
      return true;
    case SOCKETCAN:
      *out = SOCKET_CAN;
      return true;
    default:
      return false;
  }
}

// Polls the model directly, so these reports never reach the age check. A Receive error ends the
// wait at once, while a zero timestamp counts as no report yet. The sleep follows each empty poll,
// the last included: 100 polls at 10 ms give up after at least 1000 ms. With zero polls it times
// out without asking the model.
adStatus_t WaitForFirstReport(Vehicle& vehicle, int polls, std::chrono::milliseconds interval) {
  for (int i = 0; i < polls; ++i) {
    StructVehicleReport report;
    const adStatus_t status = vehicle.Receive(&report);
    if (status != AD_STATUS_SUCCESS) return LoggedStatus(status);
    if (report.timestamp != 0) return AD_STATUS_SUCCESS;
    std::this_thread::sleep_for(interval);  // sleep_for resumes after a signal
  }
  ORV_ERROR(kTag) << "Failed to receive data from canbus, please check hardware connection! Timeout: >"
                  << static_cast<long long>(polls) * interval.count() << "[ms]!";
  return AD_STATUS_CANBUS_TIMEOUT_ERROR;
}

// The timeout is 100 message periods: a timer of 0.02 s gives 2,000,000,000 ns, or 2 s.
std::uint64_t ReportTimeoutNsOf(double message_timer_s) {
  const double ns = message_timer_s * 1e9 * 100;
  // The vehicle model keeps it as a signed count of ns.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative timers.
  if (!(ns > 0.0)) return 0;
  // As a double the limit rounds up to 2^63, so equality must be capped as well; converting a
  // double beyond the target's range would be undefined.
  if (ns >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::uint64_t>(ns);
}

adStatus_t ReportAgeCheck::Check(std::uint64_t stamp) {
  // A zero stamp is an error in replay and keeps the last stamp. Live it succeeds and forgets the
  // last stamp, so the next stamped report starts afresh instead of being measured across the gap.
  if (stamp == 0) {
    if (replay_) return AD_STATUS_CANBUS_TIMEOUT_ERROR;
    last_ns_ = 0;
    return AD_STATUS_SUCCESS;
  }
  const std::uint64_t last = last_ns_;
  // Stored before the comparison, so one gap is reported once. With a 2 s timeout and stamps of 10
  // s, 12.5 s and 12.6 s, the second fails and the third passes. The first stamp, and one that
  // goes backwards, pass.
  last_ns_ = stamp;
  if (last != 0 && stamp > last + timeout_ns_) {
    ORV_ERROR(kTag) << "Received vehicle_report timeout: >" << static_cast<double>(timeout_ns_) * 1e-6 << "[ms]!\n"
                    << "Vehicle report timestamp : " << stamp << "\n"
                    << "Last timestamp : " << last;
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

CanSensor::CanSensorImpl::CanSensorImpl(const CanbusProperty& property, const DumperConfig& dumper_config,
                                        bool replay, bool use_ipc_stamp)
    : replay_(replay),
      recorded_stamps_(replay && use_ipc_stamp),
      age_check_(ReportTimeoutNsOf(property.message_timer), replay) {
  SensorConfig<CanFrame> config;
  config.name = kCanbusName;
  config.dumper_config = dumper_config;
  DriverFactoryConfig<CanFrame>& factory = config.driver_factory_config;
  const CanClientProperty& client = property.vehicle.can_client_property;
  factory.buffer_config.buffer_size = kCanbusBufferNodes;
  factory.buffer_config.max_consumers = 2;  // the vehicle model and the dumper
  factory.buffer_config.drop_policy = &DropSlow<CanFrame>;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(factory.buffer_config, factory.data_config, true);
  if (replay) {
    IPCDriverConfig ipc;
    ipc.channel_name = kCanbusName;
    ipc.use_frame_stamp = use_ipc_stamp;
    ipc.frame_size = static_cast<std::int32_t>(kCanRecordSize);
    // A replay waits for a model that fell behind (after a stall, on a
    // loaded machine) instead of the full buffer shedding its backlog:
    // reports lost there would be counted nowhere, while the replay says
    // what its reader did not take in time. The recorder never holds it.
    ipc.has_room = ReplayRoomCheck(buffer, [this] { return RecorderId(pipeline_); });
    // The recorder is looked up through a callback because the pipeline is assembled and its
    // dumper added only further down. The callback holds `this`, so it must not be called after
    // this object is gone.
    factory.driver_type = IPC;
    factory.driver_config = Any(ipc);
  } else {
    DriverType type = SOCKET;
    if (!CanDriverTypeOf(client.type, &type)) {
      ORV_ERROR(kTag) << "unknown can client type " << static_cast<int>(client.type) << "; canbus not built";
      return;
    }
    CanbusDriverConfig can;
    can.type = client.type;
    can.device = client.device;
    can.baudrate = client.baudrate;
    can.params = client.params;
    factory.driver_type = type;
    factory.driver_config = Any(can);
  }
  auto driver = DriverFactory::create_driver<CanFrame>(factory, buffer);
  if (!driver) {
    ORV_ERROR(kTag) << "no CAN driver could be created; canbus not built";
    return;
  }
  // The model must be created before Assemble, which moves the buffer and the driver away. It gets
  // the same buffer the driver was created with, which is how frames reach it.
  std::shared_ptr<Vehicle> vehicle = VehicleFactory::CreateVehicle(property.vehicle, buffer, driver);
  if (!vehicle) {
    ORV_ERROR(kTag) << "unknown vehicle type " << property.vehicle.vehicle_type << "; canbus not built";
    return;
  }
  // A command that is not renewed within the report timeout is released: the
  // commanding node is taken to be gone.
  vehicle->SetCommandTimeout(std::chrono::nanoseconds(static_cast<std::int64_t>(age_check_.timeout_ns())));
  pipeline_.Assemble(std::move(buffer), std::move(driver));
  pipeline_.set_parser(std::move(vehicle));
  pipeline_.AddDumper(kCanbusName, config.dumper_config);
}

CanSensor::CanSensorImpl::~CanSensorImpl() = default;

adStatus_t CanSensor::CanSensorImpl::Start() {
  const adStatus_t status = pipeline_.Start();
  // The pipeline has to run before the first report can arrive, so the wait comes second. A replay
  // skips it and returns without knowing whether data will come.
  if (status != AD_STATUS_SUCCESS || replay_) return status;
  return WaitForFirstReport(*pipeline_.parser(), kFirstReportPolls, kFirstReportInterval);
}

adStatus_t CanSensor::CanSensorImpl::Stop() { return pipeline_.Stop(); }

adStatus_t CanSensor::CanSensorImpl::Join() { return pipeline_.Join(); }

adStatus_t CanSensor::CanSensorImpl::Update(const StructVehicleCmd& cmd) {
  if (!IsBuilt()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  // In replay a command is accepted and dropped, so callers can run the same control loop without
  // a vehicle.
  if (replay_) return AD_STATUS_SUCCESS;
  return LoggedStatus(pipeline_.parser()->Update(cmd));
}

adStatus_t CanSensor::CanSensorImpl::Receive(StructVehicleReport* report) {
  if (!IsBuilt()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  const adStatus_t status = pipeline_.parser()->Receive(report);
  if (status != AD_STATUS_SUCCESS) return LoggedStatus(status);
  // The report is already filled in when this check fails, so an error here concerns its stamp and
  // not the model's Receive.
  return age_check_.Check(report->timestamp);
}

adStatus_t CanSensor::CanSensorImpl::TakeReports(std::uint64_t quiet_ns, std::vector<StructVehicleReport>* out,
                                                 std::uint64_t* pushed_out, std::uint64_t* late_frames,
                                                 std::uint64_t replay_clock_ns) {
  if (!IsBuilt()) return LoggedStatus(AD_STATUS_INTERNAL_ERROR);
  constexpr auto kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Stamps taken at receipt are on another clock than the replay's: only
  // recorded stamps are compared with it.
  const std::uint64_t clock_ns = recorded_stamps_ ? replay_clock_ns : 0;
  // Looked at before the model looks at its buffer: a frame on its way from
  // the channel to the buffer is seen in one of the two.
  const bool source_waiting = clock_ns != 0 && quiet_ns != 0 && pipeline_.driver()->InputWaiting();
  // The quiet time is capped because nanoseconds are a signed count. A zero clock stands for no
  // replay clock, and the driver is then not asked about waiting input.
  const std::uint64_t lost = pipeline_.parser()->TakeReports(std::chrono::nanoseconds(std::min(quiet_ns, kMaxNs)),
                                                             out, late_frames, clock_ns, source_waiting);
  if (pushed_out != nullptr) *pushed_out = lost;
  return AD_STATUS_SUCCESS;
}

adStatus_t CanSensor::CanSensorImpl::StartDumper() { return pipeline_.StartDumper(); }

adStatus_t CanSensor::CanSensorImpl::StopDumper() { return pipeline_.StopDumper(); }

// ---- handle ------------------------------------------------------------------

CanSensor::CanSensor(const CanbusProperty& property, const DumperConfig& dumper_config, bool replay,
                     bool use_ipc_stamp)
    : impl_(std::make_unique<CanSensorImpl>(property, dumper_config, replay, use_ipc_stamp)) {}
// Defined here, where the implementation type is complete, as the owning unique_ptr needs that to
// delete it.
CanSensor::~CanSensor() = default;
adStatus_t CanSensor::Start() { return impl_->Start(); }
adStatus_t CanSensor::Stop() { return impl_->Stop(); }
adStatus_t CanSensor::Join() { return impl_->Join(); }
adStatus_t CanSensor::Update(const StructVehicleCmd& cmd) { return impl_->Update(cmd); }
adStatus_t CanSensor::Receive(StructVehicleReport* report) { return impl_->Receive(report); }
adStatus_t CanSensor::TakeReports(std::uint64_t quiet_ns, std::vector<StructVehicleReport>* out,
                                  std::uint64_t* pushed_out, std::uint64_t* late_frames,
                                  std::uint64_t replay_clock_ns) {
  return impl_->TakeReports(quiet_ns, out, pushed_out, late_frames, replay_clock_ns);
}
adStatus_t CanSensor::StartDumper() { return impl_->StartDumper(); }
adStatus_t CanSensor::StopDumper() { return impl_->StopDumper(); }
bool CanSensor::RecordingFailed() const { return impl_->RecordingFailed(); }
bool CanSensor::IsBuilt() const { return impl_->IsBuilt(); }
std::uint64_t CanSensor::ReportTimeoutNs() const { return impl_->report_timeout_ns(); }

}  // namespace sensor
}  // namespace orvanta
