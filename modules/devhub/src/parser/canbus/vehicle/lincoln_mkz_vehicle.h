// The vehicle model of the Lincoln MKZ drive-by-wire kit (vehicle type 0):
// decodes the kit's eleven report messages (0x61 to 0x72) and sends brake,
// throttle and steering every 20 ms, the turn signal every 50 ms and the gear
// every 500 ms (the gear only while the kit reports the by-wire mode enabled).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "parser/canbus/vehicle/vehicle.h"
#include "parser/canbus/vehicle/vehicle_codec.h"

namespace orvanta {
namespace sensor {
namespace vehicle {

class LincolnMKZVehicle : public Vehicle {
 public:
  static constexpr const char* kName = "LINCOLNMKZ_AS";

  LincolnMKZVehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
                    std::shared_ptr<DriverBase<CanFrame>> driver);
  ~LincolnMKZVehicle() override;

  /// Piecewise-linear lookup, held at the table's end values.
  static double Interp(double x, const std::vector<double>& xs, const std::vector<double>& ys);

 protected:
  adStatus_t initThreadPool(const VehicleProperty& property) override;
  void dispatch(const CanFrame* frame) override;

  // The timer callbacks.
  void brake();
  void throttle();
  void steering();
  void gear();
  void turn_signal();

 private:
  /// Driver override latch of one unit: logged once per override episode,
  /// re-armed when the kit reports the unit enabled.
  static void OverrideLatch(std::atomic<bool>* latch, std::uint8_t status, const char* text);

  std::atomic<bool> throttle_override_{false};
  std::atomic<bool> brake_override_{false};
  std::atomic<bool> steering_override_{false};
};

/// The CanFrame of a command payload: stamp 0, the sender's tx_param.
CanFrame ToCanFrame(const CommandPayload& payload);

}  // namespace vehicle
}  // namespace sensor
}  // namespace orvanta
