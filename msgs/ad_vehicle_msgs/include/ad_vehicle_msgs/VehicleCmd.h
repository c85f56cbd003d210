// ad_vehicle_msgs/VehicleCmd: the by-wire command that the canbus node takes.
//
// Written by hand instead of generated: the command's publisher, outside this
// system, announces an md5 sum that the field list below does not reproduce
// under the generator's rule, so the traits carry that announced sum and type
// name verbatim. The field order and types are what goes on the wire (49 bytes
// plus the frame id); tests pin them.
#ifndef AD_VEHICLE_MSGS_MESSAGE_VEHICLECMD_H
#define AD_VEHICLE_MSGS_MESSAGE_VEHICLECMD_H

#include <boost/array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>

#include <ros/builtin_message_traits.h>
#include <ros/message_operations.h>
#include <ros/serialization.h>
#include <ros/types.h>
#include <std_msgs/Header.h>

namespace ad_vehicle_msgs {

template <class ContainerAllocator>
struct VehicleCmd_ {
  typedef VehicleCmd_<ContainerAllocator> Type;

  VehicleCmd_() { reserved.assign(0); }
  explicit VehicleCmd_(const ContainerAllocator& alloc) : header(alloc) { reserved.assign(0); }

  typedef ::std_msgs::Header_<ContainerAllocator> _header_type;
  _header_type header;
  uint8_t enable = 0;             // non-zero: commands go out with their enable bit
  float throttle_value = 0.0f;    // percent, used when throttle_mode is 2
  uint8_t throttle_mode = 0;
  float brake_value = 0.0f;       // percent, used when brake_mode is 2
  uint8_t brake_mode = 0;
  uint8_t spare_1 = 0;
  float steering_value = 0.0f;    // steering-wheel angle in degrees, used when steering_mode is 1
  uint8_t steering_mode = 0;
  float steering_speed = 0.0f;    // steering-rate set-point of the angle command
  uint8_t gear = 0;               // requested gear code
  uint8_t spare_2 = 0;
  uint8_t turn_left = 0;
  uint8_t turn_right = 0;
  boost::array<uint8_t, 8> reserved;

  typedef boost::shared_ptr<VehicleCmd_<ContainerAllocator>> Ptr;
  typedef boost::shared_ptr<VehicleCmd_<ContainerAllocator> const> ConstPtr;
};

typedef VehicleCmd_<std::allocator<void>> VehicleCmd;
typedef boost::shared_ptr<VehicleCmd> VehicleCmdPtr;
typedef boost::shared_ptr<VehicleCmd const> VehicleCmdConstPtr;

}  // namespace ad_vehicle_msgs

namespace ros {
namespace message_traits {

template <class A> struct IsMessage<::ad_vehicle_msgs::VehicleCmd_<A>> : TrueType {};
template <class A> struct IsMessage<::ad_vehicle_msgs::VehicleCmd_<A> const> : TrueType {};
template <class A> struct IsFixedSize<::ad_vehicle_msgs::VehicleCmd_<A>> : FalseType {};
template <class A> struct IsFixedSize<::ad_vehicle_msgs::VehicleCmd_<A> const> : FalseType {};
template <class A> struct HasHeader<::ad_vehicle_msgs::VehicleCmd_<A>> : TrueType {};
template <class A> struct HasHeader<::ad_vehicle_msgs::VehicleCmd_<A> const> : TrueType {};

template <class A>
struct MD5Sum<::ad_vehicle_msgs::VehicleCmd_<A>> {
  static const char* value() { return "79b9b0a55b9064d7164c5085af0eb3fb"; }
  static const char* value(const ::ad_vehicle_msgs::VehicleCmd_<A>&) { return value(); }
  static const uint64_t static_value1 = 0x79b9b0a55b9064d7ULL;
  static const uint64_t static_value2 = 0x164c5085af0eb3fbULL;
};

template <class A>
struct DataType<::ad_vehicle_msgs::VehicleCmd_<A>> {
  static const char* value() { return "ad_vehicle_msgs/VehicleCmd"; }
  static const char* value(const ::ad_vehicle_msgs::VehicleCmd_<A>&) { return value(); }
};

template <class A>
struct Definition<::ad_vehicle_msgs::VehicleCmd_<A>> {
  static const char* value() {
    return "std_msgs/Header header\n"
           "bool enable\n"
           "float32 throttle_value\n"
           "uint8 throttle_mode\n"
           "float32 brake_value\n"
           "uint8 brake_mode\n"
           "uint8 spare_1\n"
           "float32 steering_value\n"
           "uint8 steering_mode\n"
           "float32 steering_speed\n"
           "uint8 gear\n"
           "bool spare_2\n"
           "bool turn_left\n"
           "bool turn_right\n"
           "uint8[8] reserved\n"
           "\n"
           "================================================================================\n"
           "MSG: std_msgs/Header\n"
           "uint32 seq\n"
           "time stamp\n"
           "string frame_id\n";
  }
  static const char* value(const ::ad_vehicle_msgs::VehicleCmd_<A>&) { return value(); }
};

}  // namespace message_traits

namespace serialization {

template <class A>
struct Serializer<::ad_vehicle_msgs::VehicleCmd_<A>> {
  template <typename Stream, typename T>
  inline static void allInOne(Stream& stream, T m) {
    stream.next(m.header);
    stream.next(m.enable);
    stream.next(m.throttle_value);
    stream.next(m.throttle_mode);
    stream.next(m.brake_value);
    stream.next(m.brake_mode);
    stream.next(m.spare_1);
    stream.next(m.steering_value);
    stream.next(m.steering_mode);
    stream.next(m.steering_speed);
    stream.next(m.gear);
    stream.next(m.spare_2);
    stream.next(m.turn_left);
    stream.next(m.turn_right);
    stream.next(m.reserved);
  }
  ROS_DECLARE_ALLINONE_SERIALIZER
};

}  // namespace serialization
}  // namespace ros

#endif  // AD_VEHICLE_MSGS_MESSAGE_VEHICLECMD_H
