// ad_localization_msgs/NavStateInfo: the localization result that the lidar
// node takes from an outside localization component.
//
// Written by hand instead of generated: the publisher announces an md5 sum
// that the field list below does not reproduce under the generator's rule, so
// the traits carry that announced sum and type name verbatim. The field order
// and types are what goes on the wire (272 bytes plus the three strings);
// tests pin them.
#ifndef AD_LOCALIZATION_MSGS_MESSAGE_NAVSTATEINFO_H
#define AD_LOCALIZATION_MSGS_MESSAGE_NAVSTATEINFO_H

#include <boost/array.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include <ros/builtin_message_traits.h>
#include <ros/message_operations.h>
#include <ros/serialization.h>
#include <ros/types.h>
#include <std_msgs/Header.h>

namespace ad_localization_msgs {

template <class ContainerAllocator>
struct NavStateInfo_ {
  typedef NavStateInfo_<ContainerAllocator> Type;
  typedef std::basic_string<char, std::char_traits<char>,
                            typename std::allocator_traits<ContainerAllocator>::template rebind_alloc<char>>
      _string_type;

  NavStateInfo_() { odometry.assign(0.0); }
  explicit NavStateInfo_(const ContainerAllocator& alloc)
      : header(alloc), status(alloc), ext_text(alloc) {
    odometry.assign(0.0);
  }

  typedef ::std_msgs::Header_<ContainerAllocator> _header_type;
  _header_type header;
  uint64_t time_ns = 0;          // time of the result, on the clock of the lidar packet stamps
  _string_type status;           // "GOOD", "CONVERGING", "UNSTABLE", "OK" or other
  _string_type ext_text;
  boost::array<double, 30> odometry;  // fixed count: no length on the wire

  typedef boost::shared_ptr<NavStateInfo_<ContainerAllocator>> Ptr;
  typedef boost::shared_ptr<NavStateInfo_<ContainerAllocator> const> ConstPtr;
};

typedef NavStateInfo_<std::allocator<void>> NavStateInfo;
typedef boost::shared_ptr<NavStateInfo> NavStateInfoPtr;
typedef boost::shared_ptr<NavStateInfo const> NavStateInfoConstPtr;

}  // namespace ad_localization_msgs

namespace ros {
namespace message_traits {

template <class A> struct IsMessage<::ad_localization_msgs::NavStateInfo_<A>> : TrueType {};
template <class A> struct IsMessage<::ad_localization_msgs::NavStateInfo_<A> const> : TrueType {};
template <class A> struct IsFixedSize<::ad_localization_msgs::NavStateInfo_<A>> : FalseType {};
template <class A> struct IsFixedSize<::ad_localization_msgs::NavStateInfo_<A> const> : FalseType {};
template <class A> struct HasHeader<::ad_localization_msgs::NavStateInfo_<A>> : TrueType {};
template <class A> struct HasHeader<::ad_localization_msgs::NavStateInfo_<A> const> : TrueType {};

template <class A>
struct MD5Sum<::ad_localization_msgs::NavStateInfo_<A>> {
  static const char* value() { return "2e98b301f452bfe9d8755b6a278e5777"; }
  static const char* value(const ::ad_localization_msgs::NavStateInfo_<A>&) { return value(); }
  static const uint64_t static_value1 = 0x2e98b301f452bfe9ULL;
  static const uint64_t static_value2 = 0xd8755b6a278e5777ULL;
};

template <class A>
struct DataType<::ad_localization_msgs::NavStateInfo_<A>> {
  static const char* value() { return "ad_localization_msgs/NavStateInfo"; }
  static const char* value(const ::ad_localization_msgs::NavStateInfo_<A>&) { return value(); }
};

template <class A>
struct Definition<::ad_localization_msgs::NavStateInfo_<A>> {
  static const char* value() {
    return "std_msgs/Header header\n"
           "uint64 time_ns\n"
           "string status\n"
           "string ext_text\n"
           "float64[30] odometry\n"
           "\n"
           "================================================================================\n"
           "MSG: std_msgs/Header\n"
           "uint32 seq\n"
           "time stamp\n"
           "string frame_id\n";
  }
  static const char* value(const ::ad_localization_msgs::NavStateInfo_<A>&) { return value(); }
};

}  // namespace message_traits

namespace serialization {

template <class A>
struct Serializer<::ad_localization_msgs::NavStateInfo_<A>> {
  template <typename Stream, typename T>
  inline static void allInOne(Stream& stream, T m) {
    stream.next(m.header);
    stream.next(m.time_ns);
    stream.next(m.status);
    stream.next(m.ext_text);
    stream.next(m.odometry);
  }
  ROS_DECLARE_ALLINONE_SERIALIZER
};

}  // namespace serialization
}  // namespace ros

#endif  // AD_LOCALIZATION_MSGS_MESSAGE_NAVSTATEINFO_H
