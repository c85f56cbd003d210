#include "parser/canbus/vehicle/lincoln_mkz_vehicle.h"

#include <algorithm>
#include <cstring>

#include "groundwork/byte_order.h"
#include "groundwork/log.h"
#include "parser/canbus/vehicle/lincoln_mkz_codec.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace {

constexpr const char* kTag = "LINCOLN";
constexpr unsigned int kPedalPeriodMs = 20;
constexpr unsigned int kTurnSignalPeriodMs = 50;
constexpr unsigned int kGearPeriodMs = 500;

std::uint16_t U16(const CommandPayload& p) { return bytes::LoadLe16(p.data.data()); }

}  // namespace

CanFrame ToCanFrame(const CommandPayload& payload) {
  CanFrame frame;
  frame.id = payload.id;
  frame.len = payload.len;
  std::memcpy(frame.data, payload.data.data(), sizeof(frame.data));
  frame.tx_param = payload.tx_param;
  frame.timestamp = 0;
  return frame;
}

LincolnMKZVehicle::LincolnMKZVehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
                                     std::shared_ptr<DriverBase<CanFrame>> driver)
    : Vehicle(property, std::move(buffer), std::move(driver), kName) {}

LincolnMKZVehicle::~LincolnMKZVehicle() {
  // No timer or handler may run on a half-destroyed model.
  Stop();
  Join();
}

double LincolnMKZVehicle::Interp(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
  return mkz::Interp(x, xs, ys);
}

adStatus_t LincolnMKZVehicle::initThreadPool(const VehicleProperty& /*property*/) {
  createTimerCallback(kPedalPeriodMs, [this] { steering(); });
  createTimerCallback(kTurnSignalPeriodMs, [this] { turn_signal(); });
  createTimerCallback(kPedalPeriodMs, [this] { brake(); });
  createTimerCallback(kPedalPeriodMs, [this] { throttle(); });
  createTimerCallback(kGearPeriodMs, [this] { gear(); });
  return AD_STATUS_SUCCESS;
}

void LincolnMKZVehicle::dispatch(const CanFrame* frame) {
  if (frame == nullptr) return;
  const std::size_t required = mkz::RequiredLength(frame->id);
  if (required == 0) return;  // not a report: the kit's other traffic, our own commands echoed
  const std::size_t len = ReportLength<LincolnMKZVehicle>(*frame, required, kTag);
  if (len == 0) return;

  const DecodeOutcome out = DecodeReportFrame(frame->timestamp, [&](StructVehicleReport* report) {
    return mkz::DecodeReport(frame->id, frame->data, len, property_.yaw_rate_offset, property_.roll_rate_offset,
                             report);
  });

  switch (frame->id) {
    case mkz::kBrakeReportId:
      OverrideLatch(&brake_override_, out.status_byte, "Driver override on brake");
      break;
    case mkz::kThrottleReportId:
      OverrideLatch(&throttle_override_, out.status_byte, "Driver override on throttle");
      break;
    case mkz::kSteeringReportId:
      OverrideLatch(&steering_override_, out.status_byte, "Driver override on steering");
      if ((out.status_byte & 0x40) != 0) {
        ORV_WARN_EVERY_SEC(kTag, 5)
            << "Steering calibration fault. Drive at least 25 mph for at least 10 seconds in a straight line.";
      }
      break;
    default:
      break;
  }
}

void LincolnMKZVehicle::OverrideLatch(std::atomic<bool>* latch, std::uint8_t status, const char* text) {
  if ((status & 0x01) != 0) {
    latch->store(false);
  } else if ((status & 0x02) != 0 && !latch->load()) {
    latch->store(true);
    ORV_INFO(kTag) << text;
  }
}

void LincolnMKZVehicle::brake() {
  const CommandPayload p = ActuatorCommand(
      kTag, "brake", "released", [](const StructVehicleCmd& cmd) { return mkz::EncodeBrake(cmd); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "brake command " << cmd.brake.command
                                     << " is not a finite number: refused, brake released and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU brake PCMD: " << U16(p);
}

void LincolnMKZVehicle::throttle() {
  const CommandPayload p = ActuatorCommand(
      kTag, "throttle", "released", [](const StructVehicleCmd& cmd) { return mkz::EncodeThrottle(cmd); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "throttle command " << cmd.throttle.command
                                     << " is not a finite number: refused, throttle released and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU throttle PCMD: " << U16(p);
}

void LincolnMKZVehicle::steering() {
  const CommandPayload p = ActuatorCommand(
      kTag, "steering", "released", [](const StructVehicleCmd& cmd) { return mkz::EncodeSteering(cmd); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "steering command angle " << cmd.steering.angle << " speed "
                                     << cmd.steering.velocity
                                     << " is not finite: refused, steering released and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU steering SCMD: " << U16(p);
  ORV_DEBUG(kTag) << "IDS_ACU steering SVEL: " << static_cast<unsigned int>(p.data[3]);
}

void LincolnMKZVehicle::gear() {
  const StructVehicleCmd cmd = CurrentCommand();
  const CommandPayload p = mkz::EncodeGear(cmd);
  bool enabled;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    enabled = report_.mode.enable;
  }
  // A gear request goes out only while the kit reports by-wire control.
  if (enabled) Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU shifting GCMD: " << static_cast<unsigned int>(p.data[0]);
}

void LincolnMKZVehicle::turn_signal() {
  const CommandPayload p = mkz::EncodeTurnSignal(CurrentCommand());
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU turn_signal TRNCMD: " << static_cast<unsigned int>(p.data[0]);
}

}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
