// The two by-wire vehicle models: received report frames decoded into the
// vehicle report, then a fuzzed command encoded into every command frame
// (the timer callbacks called directly, no threads).
// Input: model selector, then per frame 2 bytes id (11 bits), 1 byte length
// (0..15) and 8 data bytes; the trailing bytes become the command.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "parser/canbus/vehicle/lincoln_mkz_kvr_vehicle.h"
#include "parser/canbus/vehicle/lincoln_mkz_vehicle.h"

namespace {

using namespace orvanta;
using namespace orvanta::sensor;

// Stands in for the CAN hardware: the control calls do nothing and report success, and Send checks
// the frames that the models encode.
class CheckingDriver : public DriverBase<CanFrame> {
 public:
  adStatus_t set_callback(GetFunc, ReturnFunc) override { return AD_STATUS_SUCCESS; }
  adStatus_t Start() override { return AD_STATUS_SUCCESS; }
  adStatus_t Stop() override { return AD_STATUS_SUCCESS; }
  adStatus_t Join() override { return AD_STATUS_SUCCESS; }
  adStatus_t Send(const CanFrame& frame) override {
    if (frame.len > 8) std::abort();  // a model must never build a frame it cannot send
    return AD_STATUS_SUCCESS;
  }
};

// Opens the model to Run: the using lines make the base's constructors and dispatch usable from
// outside. SendAll has the same name in Kvr, because the Run template calls it on either model.
class Mkz : public vehicle::LincolnMKZVehicle {
 public:
  using LincolnMKZVehicle::LincolnMKZVehicle;
  using LincolnMKZVehicle::dispatch;
  void SendAll() {
    brake();
    throttle();
    steering();
    gear();
    turn_signal();
  }
};

class Kvr : public vehicle::LincolnMKZKVRVehicle {
 public:
  using LincolnMKZKVRVehicle::LincolnMKZKVRVehicle;
  using LincolnMKZKVRVehicle::dispatch;
  void SendAll() {
    modeCtrl();
    accCtrl();
    brkCtrl();
    strCtrl();
    gearTurnCtrl();
  }
};

// Frames are dispatched before the command is built, so the encoders run on a model that has
// already taken in fuzzed reports.
template <class Model>
void Run(orvanta::fuzz::ByteReader& in) {
  BufferConfig<CanFrame> config;
  config.buffer_size = 4;
  config.max_consumers = 1;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
  VehicleProperty property;
  property.yaw_rate_offset = in.Take<double>();
  property.roll_rate_offset = in.Take<double>();
  Model model(property, buffer, std::make_shared<CheckingDriver>());

  std::uint64_t stamp = 1000;
  // Each pass uses 11 bytes (2 + 1 + 8) and begins only with 35 or more left: 45 bytes give one
  // frame and leave 34.
  while (in.remaining() >= 11 + 24) {
    CanFrame frame;
    frame.id = in.Take<std::uint16_t>() & 0x7FFu;
    // The length can exceed the 8 data bytes: 0xFA gives 10, so the decoders also meet lengths
    // that the payload does not back.
    frame.len = in.Take<std::uint8_t>() & 0x0Fu;
    for (auto& byte : frame.data) byte = in.Take<std::uint8_t>();
    frame.timestamp = stamp++;
    model.dispatch(&frame);
  }
  StructVehicleReport report;
  // Must succeed even when the input was too short for a single frame.
  if (model.Receive(&report) != AD_STATUS_SUCCESS) std::abort();

  StructVehicleCmd cmd;
  cmd.mode.enable = (in.Take<std::uint8_t>() & 1) != 0;
  cmd.throttle.command = in.Take<float>();
  // The types are reduced to 0..3, while gear.command below is passed on without a range limit.
  cmd.throttle.type = static_cast<std::int32_t>(in.Take<std::uint8_t>() % 4);
  cmd.brake.command = in.Take<float>();
  cmd.brake.type = static_cast<std::int32_t>(in.Take<std::uint8_t>() % 4);
  cmd.steering.angle = in.Take<float>();
  cmd.steering.type = static_cast<std::int32_t>(in.Take<std::uint8_t>() % 4);
  cmd.steering.velocity = in.Take<float>();
  cmd.gear.command = in.Take<std::int32_t>();
  cmd.beam.turn_left_lamp = (in.Take<std::uint8_t>() & 1) != 0;
  cmd.beam.turn_right_lamp = (in.Take<std::uint8_t>() & 1) != 0;
  // Update must come before SendAll, whose encoders take no arguments and so get the command only
  // through the model.
  model.Update(cmd);
  model.SendAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvanta::fuzz::ByteReader in(data, size);
  // An odd first byte picks Mkz, an even one Kvr.
  if ((in.Take<std::uint8_t>() & 1) != 0) {
    Run<Mkz>(in);
  } else {
    Run<Kvr>(in);
  }
  return 0;
}
