// Builds the vehicle model of a vehicle type: 0 the Lincoln MKZ kit
// ("LINCOLNMKZ_AS"), 2 its KVR variant ("LINCOLNMKZ_KVR"); every other type
// names no model.
#pragma once

#include <memory>

#include "parser/canbus/vehicle/vehicle.h"

namespace orvanta {
namespace sensor {

class VehicleFactory {
 public:
  /// The model of `property.vehicle_type`, built with the shared buffer and
  /// driver but not started; empty (nothing logged) for a type without a model.
  static std::unique_ptr<Vehicle> CreateVehicle(const VehicleProperty& property,
                                                std::shared_ptr<DataBuffer<CanFrame>> buffer,
                                                std::shared_ptr<DriverBase<CanFrame>> driver);
};

}  // namespace sensor
}  // namespace orvanta
