// The own ROS messages read from the wire: every message type that a node of
// the system subscribes (and the radar messages other programs read back from
// bags) deserialised from arbitrary bytes. A message that decodes must
// serialise back to exactly the bytes it was read from; a short input must end
// in ROS's stream overrun, never in a read past the buffer.
// Input: one selector byte, then the serialised message.
//
// ROS's reader sizes a variable-length field from the count on the wire
// before it checks that the bytes are there, so a count of 2^32-1 asks for
// gigabytes (an out-of-memory in any subscriber; TCPROS bounds only the whole
// message). The messages are therefore decoded with an allocator that refuses
// more than the input could hold, standing in for that missing check, so the
// harness goes on to find faults of the layouts themselves.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <ad_localization_msgs/NavStateInfo.h>
#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>
#include <ad_sensor_msgs/RadarEsr.h>
#include <ad_vehicle_msgs/VehicleCmd.h>
#include <ad_vehicle_msgs/VehicleReport.h>

namespace {

namespace ser = ros::serialization;

std::size_t g_allocation_limit = 0;  // bytes, per allocation, for the current input

template <class T>
struct BoundedAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BoundedAllocator<U>;
  };
  BoundedAllocator() = default;
  template <class U>
  BoundedAllocator(const BoundedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n > g_allocation_limit / sizeof(T) + 1) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const BoundedAllocator<U>&) const { return true; }
  template <class U>
  bool operator!=(const BoundedAllocator<U>&) const { return false; }
};

template <template <class> class Message>
void RoundTrip(const std::uint8_t* data, std::size_t size) {
  using M = Message<BoundedAllocator<void>>;
  // IStream takes a non-const pointer but only reads. A subscriber's buffer
  // is never null, so an empty message gets one byte of storage (ROS's stream
  // moves its pointer before it checks the length, undefined on null); other
  // messages get exactly their bytes, so that ASan sees a read past them.
  std::vector<std::uint8_t> bytes(size == 0 ? 1 : size);
  if (size > 0) std::memcpy(bytes.data(), data, size);
  g_allocation_limit = 64 * (size + 64);
  M msg;
  ser::IStream in(bytes.data(), static_cast<std::uint32_t>(size));
  try {
    ser::deserialize(in, msg);
  } catch (const ser::StreamOverrunException&) {
    return;
  } catch (const std::bad_alloc&) {
    return;  // a count the input cannot hold
  }
  const std::size_t consumed = static_cast<std::size_t>(in.getData() - bytes.data());
  std::vector<std::uint8_t> again(ser::serializationLength(msg));
  ser::OStream out(again.data(), static_cast<std::uint32_t>(again.size()));
  ser::serialize(out, msg);
  if (again.size() != consumed || std::memcmp(again.data(), bytes.data(), consumed) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;
  switch (selector % 6) {
    case 0: RoundTrip<ad_monitor_msgs::NodeStateInfo_>(data, size); break;
    case 1: RoundTrip<ad_vehicle_msgs::VehicleCmd_>(data, size); break;
    case 2: RoundTrip<ad_vehicle_msgs::VehicleReport_>(data, size); break;
    case 3: RoundTrip<ad_localization_msgs::NavStateInfo_>(data, size); break;
    case 4: RoundTrip<ad_sensor_msgs::RadarConti_>(data, size); break;
    default: RoundTrip<ad_sensor_msgs::RadarEsr_>(data, size); break;
  }
  return 0;
}
