// The vehicle model of the KVR by-wire controller on the Lincoln MKZ (vehicle
// type 2): decodes eight report messages (0x200 to 0x207) and sends five
// command messages (0x100 to 0x104), each every 10 ms. The controller's
// multi-byte fields are big-endian.
#pragma once

#include <memory>

#include "parser/canbus/vehicle/vehicle.h"

namespace orvanta {
namespace sensor {
namespace vehicle {

class LincolnMKZKVRVehicle : public Vehicle {
 public:
  static constexpr const char* kName = "LINCOLNMKZ_KVR";

  LincolnMKZKVRVehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
                       std::shared_ptr<DriverBase<CanFrame>> driver);
  ~LincolnMKZKVRVehicle() override;

  /// Copies the whole frame and reverses its eight data bytes.
  static void reverse_bytes(const CanFrame* in, CanFrame* out);

 protected:
  adStatus_t initThreadPool(const VehicleProperty& property) override;
  void dispatch(const CanFrame* frame) override;

  // The timer callbacks.
  void modeCtrl();
  void accCtrl();
  void brkCtrl();
  void strCtrl();
  void gearTurnCtrl();
};

}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
