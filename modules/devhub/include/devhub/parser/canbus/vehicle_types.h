// Records shared between the by-wire vehicle models, the CAN facade and the
// canbus node: the model settings, the command to the kit and the decoded
// vehicle report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "devhub/canbus/can_client_property.h"

namespace orvanta {
namespace sensor {

/// Vehicle type values of VehicleProperty::vehicle_type.
constexpr std::int32_t kVehicleTypeLincolnMKZ = 0;     ///< "LINCOLNMKZ_AS"
constexpr std::int32_t kVehicleTypeLincolnMKZKVR = 2;  ///< "LINCOLNMKZ_KVR"

/// Settings of one vehicle model, copied into the model at construction.
struct VehicleProperty {
  /// 0 = Lincoln MKZ by-wire kit, 2 = its KVR variant; every other value names no model.
  std::int32_t vehicle_type = 0;
  /// CAN connection settings; the facade copies them into the driver configuration.
  CanClientProperty can_client_property;
  double yaw_rate_offset = 0.0;   ///< rad/s, subtracted from the decoded yaw rate
  double roll_rate_offset = 0.0;  ///< rad/s, subtracted from the decoded roll rate
};

/// Complete reports a vehicle model keeps until its owner takes them.
constexpr std::size_t kVehicleReportQueueCapacity = 1000;

}  // namespace sensor

/// The command to the by-wire kit. A plain record; the groups are copied whole.
struct StructVehicleCmd {
  std::uint64_t timestamp = 0;  ///< command stamp, ns
  std::uint32_t seq = 0;
  std::string frame_id;  ///< read by no model

  struct Mode {
    bool enable = false;  ///< request automatic control
  } mode;
  struct Throttle {
    float command = 0.0f;    ///< percent, 0 to 100
    std::int32_t type = 0;   ///< 2 = percent command; any other value releases the pedal
  } throttle;
  struct Brake {
    float command = 0.0f;    ///< percent, 0 to 100
    std::int32_t type = 0;   ///< 2 = percent command; any other value releases the pedal
    std::uint8_t flag = 0;   ///< read by no model
  } brake;
  struct Steering {
    float angle = 0.0f;      ///< steering wheel angle, degrees
    std::int32_t type = 0;   ///< 1 = angle command; any other value sends angle 0, disabled
    float velocity = 0.0f;   ///< steering wheel speed limit, degrees per second
  } steering;
  struct Gear {
    std::int32_t command = 0;
  } gear;
  struct Beam {
    bool stop_lamp = false;  ///< read by no model
    bool turn_left_lamp = false;
    bool turn_right_lamp = false;
    bool reserved_lamp[8] = {};  ///< read by no model
  } beam;
};

/// The decoded vehicle state. Fields no model decodes stay 0, false or empty.
struct StructVehicleReport {
  std::uint64_t timestamp = 0;  ///< CAN stamp (ns) of the last decoded report frame; 0 before any
  std::uint32_t seq = 0;
  std::string name;  ///< the model's vehicle name

  struct Mode {
    bool enable = false;
    bool throttle_enable = false;
    bool brake_enable = false;
    bool steering_enable = false;
    bool gear_enable = false;
  } mode;
  struct Throttle {
    float pedal_input = 0.0f;
    float pedal_command = 0.0f;
    float pedal_actual = 0.0f;
    float percent_command = 0.0f;
    float percent_actual = 0.0f;
    float engine_rpm = 0.0f;
    bool bus_fault = false;
  } throttle;
  struct Brake {
    float pedal_input = 0.0f;
    float pedal_command = 0.0f;
    float pedal_actual = 0.0f;
    float percent_command = 0.0f;
    float percent_actual = 0.0f;
    float torque_input = 0.0f;
    float torque_command = 0.0f;
    float torque_actual = 0.0f;
    float decel_command = 0.0f;
    float decel_actual = 0.0f;
    float sensor_brake_torque = 0.0f;
    float sensor_wheel_torque = 0.0f;
    bool parking_brake_actual = false;
    bool bus_fault = false;
  } brake;
  struct Steering {
    float angle_command = 0.0f;  ///< degrees
    float angle_actual = 0.0f;   ///< degrees
    float torque_command = 0.0f;
    float torque_actual = 0.0f;
    bool bus_fault = false;
  } steering;
  struct Gear {
    std::int32_t command = 0;
    std::int32_t actual = 0;
    bool bus_fault = false;
  } gear;
  struct Chassis {
    float vehicle_mps = 0.0f;
    float wheel_speed_fl = 0.0f;
    float wheel_speed_fr = 0.0f;
    float wheel_speed_rl = 0.0f;
    float wheel_speed_rr = 0.0f;
    std::int32_t wheel_pulse_fl = 0;
    std::int32_t wheel_pulse_fr = 0;
    std::int32_t wheel_pulse_rl = 0;
    std::int32_t wheel_pulse_rr = 0;
    float tire_pressure_fl = 0.0f;
    float tire_pressure_fr = 0.0f;
    float tire_pressure_rl = 0.0f;
    float tire_pressure_rr = 0.0f;
    float suspension_fl = 0.0f;
    float suspension_fr = 0.0f;
    float suspension_rl = 0.0f;
    float suspension_rr = 0.0f;
    float fuel_level = 0.0f;
  } chassis;
  struct Beam {
    bool stop_lamp = false;
    bool turn_left_lamp = false;
    bool turn_right_lamp = false;
    bool reserved_lamp[8] = {};
  } beam;
  struct Imu {
    float accel_x = 0.0f;
    float accel_y = 0.0f;
    float accel_z = 0.0f;
    float gyro_x = 0.0f;
    float gyro_y = 0.0f;
    float gyro_z = 0.0f;
  } imu;
  struct Navi {
    double latitude = 0.0;
    double longitude = 0.0;
    double altitude = 0.0;
    std::string NMEA_GGA;
  } navi;
  struct Sonar {
    float array[12] = {};
  } sonar;
  struct Misc {
    bool door_fl = false;
    bool door_fr = false;
    bool door_rl = false;
    bool door_rr = false;
    bool door_hood = false;
    bool door_trunk = false;
    bool btn_acc_onoff = false;
    bool btn_acc_cancel = false;
    bool btn_acc_resume = false;
    bool btn_acc_set = false;
    bool btn_acc_dis_pls = false;
    bool btn_acc_dis_mns = false;
    bool reserved[8] = {};
  } misc;
};

}  // namespace orvanta
