#include "parser/canbus/vehicle/lincoln_mkz_kvr_vehicle.h"

#include <algorithm>

#include "groundwork/log.h"
#include "parser/canbus/vehicle/lincoln_mkz_kvr_codec.h"
#include "parser/canbus/vehicle/lincoln_mkz_vehicle.h"

namespace orvanta {
namespace sensor {
namespace vehicle {
namespace {

constexpr const char* kTag = "LINCOLN_KVR";

}  // namespace

LincolnMKZKVRVehicle::LincolnMKZKVRVehicle(const VehicleProperty& property,
                                           std::shared_ptr<DataBuffer<CanFrame>> buffer,
                                           std::shared_ptr<DriverBase<CanFrame>> driver)
    : Vehicle(property, std::move(buffer), std::move(driver), kName) {}

LincolnMKZKVRVehicle::~LincolnMKZKVRVehicle() {
  // No timer or handler may run on a half-destroyed model.
  Stop();
  Join();
}

void LincolnMKZKVRVehicle::reverse_bytes(const CanFrame* in, CanFrame* out) {
  if (in == nullptr || out == nullptr) return;
  const CanFrame copy = *in;  // `in` and `out` may be the same frame
  *out = copy;
  for (std::size_t i = 0; i < 8; ++i) out->data[i] = copy.data[7 - i];
}

adStatus_t LincolnMKZKVRVehicle::initThreadPool(const VehicleProperty& /*property*/) {
  // Every command message on its own timer, all at the same period.
  constexpr unsigned int kPeriodMs = 10;
  for (void (LincolnMKZKVRVehicle::*control)() :
       {&LincolnMKZKVRVehicle::accCtrl, &LincolnMKZKVRVehicle::brkCtrl, &LincolnMKZKVRVehicle::modeCtrl,
        &LincolnMKZKVRVehicle::gearTurnCtrl, &LincolnMKZKVRVehicle::strCtrl}) {
    createTimerCallback(kPeriodMs, [this, control] { (this->*control)(); });
  }
  return AD_STATUS_SUCCESS;
}

void LincolnMKZKVRVehicle::dispatch(const CanFrame* frame) {
  if (frame == nullptr) return;
  const std::size_t required = kvr::RequiredLength(frame->id);
  if (required == 0) return;  // not a report
  const std::size_t len = ReportLength<LincolnMKZKVRVehicle>(*frame, required, kTag);
  if (len == 0) return;

  const DecodeOutcome out = DecodeReportFrame(frame->timestamp, [&](StructVehicleReport* report) {
    return kvr::DecodeReport(frame->id, frame->data, len, report);
  });
  if (out.mode_fault) {
    ORV_ERROR_EVERY_SEC(kTag, 1) << "Bus fault detected";
  }
  for (std::size_t i = 0; i < out.debug_count; ++i) {
    ORV_DEBUG(kTag) << out.debug[i].name << out.debug[i].value;
  }
}

void LincolnMKZKVRVehicle::modeCtrl() {
  std::int64_t enable = 0;
  Send(ToCanFrame(kvr::EncodeMode(CurrentCommand(), &enable)));
  ORV_DEBUG(kTag) << "IDS_ACU_AutoCtrlEna: " << enable;
}

void LincolnMKZKVRVehicle::accCtrl() {
  std::int64_t count = 0;
  const CommandPayload p = ActuatorCommand(
      kTag, "throttle", "released", [&count](const StructVehicleCmd& cmd) { return kvr::EncodeThrottle(cmd, &count); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "throttle command " << cmd.throttle.command
                                     << " is not a finite number: refused, throttle released and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU_AccPedCmd: " << count;
}

void LincolnMKZKVRVehicle::brkCtrl() {
  std::int64_t count = 0;
  const CommandPayload p = ActuatorCommand(
      kTag, "brake", "released", [&count](const StructVehicleCmd& cmd) { return kvr::EncodeBrake(cmd, &count); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "brake command " << cmd.brake.command
                                     << " is not a finite number: refused, brake released and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU_BrkPedCmd: " << count;
}

void LincolnMKZKVRVehicle::strCtrl() {
  std::int64_t count = 0;
  const CommandPayload p = ActuatorCommand(
      kTag, "steering", "centred", [&count](const StructVehicleCmd& cmd) { return kvr::EncodeSteering(cmd, &count); },
      [](const StructVehicleCmd& cmd) {
        ORV_ERROR_EVERY_SEC(kTag, 1) << "steering command " << cmd.steering.angle
                                     << " is not a finite number: refused, steering centred and disabled";
      });
  Send(ToCanFrame(p));
  ORV_DEBUG(kTag) << "IDS_ACU_StrAngCmd: " << count;
}

void LincolnMKZKVRVehicle::gearTurnCtrl() {
  std::int64_t gear = 0;
  std::int64_t turn = 0;
  Send(ToCanFrame(kvr::EncodeGearTurn(CurrentCommand(), &gear, &turn)));
  ORV_DEBUG(kTag) << "IDS_ACU_GearCmd: " << gear;
  ORV_DEBUG(kTag) << "IDS_ACU_TurnLightCmd: " << turn;
}

}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
