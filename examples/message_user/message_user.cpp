// Serializes one message of each of the system's message packages and reads
// it back, as a subscriber would; prints each type with its md5 sum and size.
#include <ad_localization_msgs/NavStateInfo.h>
#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>
#include <ad_vehicle_msgs/VehicleReport.h>
#include <ros/serialization.h>

#include <cstdint>
#include <iostream>
#include <vector>

namespace ser = ros::serialization;

// Writes `msg` into bytes and reads them into a fresh message; false when the
// header's frame id does not come back.
template <typename M>
bool RoundTrip(M msg) {
  msg.header.frame_id = "example_frame";
  std::vector<std::uint8_t> bytes(ser::serializationLength(msg));
  ser::OStream out(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ser::serialize(out, msg);
  M back;
  ser::IStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ser::deserialize(in, back);
  std::cout << ros::message_traits::datatype(msg) << " " << ros::message_traits::md5sum(msg) << " "
            << bytes.size() << " bytes\n";
  return back.header.frame_id == msg.header.frame_id;
}

int main() {
  const bool ok = RoundTrip(ad_monitor_msgs::NodeStateInfo()) && RoundTrip(ad_sensor_msgs::RadarConti()) &&
                  RoundTrip(ad_vehicle_msgs::VehicleReport()) && RoundTrip(ad_localization_msgs::NavStateInfo());
  return ok ? 0 : 1;
}
