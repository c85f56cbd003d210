#include "parser/canbus/vehicle/vehicle_factory.h"

#include "parser/canbus/vehicle/lincoln_mkz_kvr_vehicle.h"
#include "parser/canbus/vehicle/lincoln_mkz_vehicle.h"

namespace orvanta {
namespace sensor {

std::unique_ptr<Vehicle> VehicleFactory::CreateVehicle(const VehicleProperty& property,
                                                       std::shared_ptr<DataBuffer<CanFrame>> buffer,
                                                       std::shared_ptr<DriverBase<CanFrame>> driver) {
  switch (property.vehicle_type) {
    case kVehicleTypeLincolnMKZ:
      return std::make_unique<vehicle::LincolnMKZVehicle>(property, std::move(buffer), std::move(driver));
    case kVehicleTypeLincolnMKZKVR:
      return std::make_unique<vehicle::LincolnMKZKVRVehicle>(property, std::move(buffer), std::move(driver));
    default:
      return nullptr;
  }
}

}  // namespace sensor
}  // namespace orvanta
