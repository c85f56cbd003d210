// Test support of the radar node tests: radar_bridge in replay mode with one
// Continental X08 radar, fed through the radar's shared-memory channel.
//
//   SetX08ReplayParams(node_name, frame_id, dir.path());
//   ChildProcess node(ORVANTA_RADAR_BRIDGE, {"__name:=" + node_name}, log);
//   ASSERT_TRUE(StartedAndRunning(node, states, log, 60.0));
//   X08CycleFeed feed(frame_id);
//   feed.WriteCycle();  // each cycle hands the one before it over as a list
//   feed.WriteCycleAt(stamp_ns);  // the same, recorded at stamp_ns
#pragma once

#include <gtest/gtest.h>
#include <ros/ros.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/topic_collector.h"

namespace orvanta {
namespace ros_ad {
namespace radar_testing {

/// A CAN frame as the radar's channel carries it.
inline std::vector<std::uint8_t> Record(std::uint32_t id, const std::vector<std::uint8_t>& data) {
  sensor::CanFrame frame;
  frame.id = id;
  frame.len = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), frame.data);
  std::vector<std::uint8_t> record(sensor::kCanRecordSize, 0);
  sensor::RawData raw{record.data(), 0, 0};
  EXPECT_EQ((sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw)), AD_STATUS_SUCCESS);
  return record;
}

/// The private parameters of a radar node `node_name` in replay mode with one
/// Continental X08 radar `frame_id`, publishing below /sensor/radar.
inline void SetX08ReplayParams(const std::string& node_name, const std::string& frame_id, const std::string& folder) {
  ros::NodeHandle params("/" + node_name);
  params.setParam("message_timer", 0.05);
  params.setParam("radar_parser_type", std::string("ContinentalX08RadarParser"));
  params.setParam("radar_can_client_type", std::string("SOCKETCAN"));
  params.setParam("radar_can_client_device", std::string(""));
  params.setParam("radar_can_client_baudrate", std::string("500K"));
  params.setParam("radar_can_client_params", std::vector<std::string>{"can0"});
  params.setParam("radar_can_frame_sensor_ids", std::vector<int>{0});
  params.setParam("radar_frame_ids", std::vector<std::string>{frame_id});
  params.setParam("radar_publish_ros_topic", std::string("/sensor/radar"));
  params.setParam("send_vehicle_info_rate", 10);
  params.setParam("is_get_veh_info_from_canbus", true);
  params.setParam("enable_record", false);
  params.setParam("record_path", folder);
  params.setParam("replay", true);
  params.setParam("sensor_config_folder", folder);
}

/// The states that the node with process id `pid` reported, in order.
inline std::vector<std::uint8_t> StatesOf(const std::vector<ad_monitor_msgs::NodeStateInfo>& states, pid_t pid) {
  std::vector<std::uint8_t> out;
  for (const auto& s : states) {
    if (s.pid == static_cast<std::uint32_t>(pid)) out.push_back(s.status);
  }
  return out;
}

/// Whether `node` started and reported RUNNING on /node_state (collected in
/// `states`) within `seconds` of wall time; else the node's output in `log`.
inline ::testing::AssertionResult StartedAndRunning(const ros_testing::ChildProcess& node,
                                                    ros_testing::Collector<ad_monitor_msgs::NodeStateInfo>& states,
                                                    const std::string& log, double seconds) {
  if (node.pid() <= 0) return ::testing::AssertionFailure() << "the node did not start";
  const bool running = ros_testing::WaitFor(
      [&] {
        const std::vector<std::uint8_t> seen = StatesOf(states.All(), node.pid());
        return std::find(seen.begin(), seen.end(), ad_monitor_msgs::NodeStateInfo::RUNNING) != seen.end();
      },
      seconds);
  if (!running)
    return ::testing::AssertionFailure() << "the node did not report RUNNING:\n" << ros_testing::ReadFile(log);
  return ::testing::AssertionSuccess();
}

/// Writes measurement cycles of object 5 into a radar's channel: an object
/// general message, then the object status of the next cycle, which hands
/// the cycle before it over. Each frame is stamped 1 us after the one before,
/// from 1 s on.
class X08CycleFeed {
 public:
  /// Opens the channel of the radar `frame_id` (handshake mode).
  explicit X08CycleFeed(const std::string& frame_id)
      : writer_(frame_id, static_cast<int>(sensor::kCanRecordSize), false),
        general_(Record(0x60B, {0x05, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80})) {}
  bool ready() const { return writer_.is_ready(); }

  void WriteCycle() {
    const std::vector<std::uint8_t> status = Record(
        0x60A, {1, static_cast<std::uint8_t>(cycle_ >> 8), static_cast<std::uint8_t>(cycle_ & 0xFF), 0x40, 0, 0, 0, 0});
    ++cycle_;
    writer_.set(general_.data(), static_cast<int>(general_.size()), stamp_ += 1000, 1000);
    writer_.set(status.data(), static_cast<int>(status.size()), stamp_ += 1000, 1000);
  }
  /// A cycle as a replay of a recording made at `stamp_ns` carries it: its
  /// object general message stamped `stamp_ns` (the time of the list it
  /// starts), the status 1 us later.
  void WriteCycleAt(std::uint64_t stamp_ns) {
    stamp_ = stamp_ns - 1000;
    WriteCycle();
  }

 private:
  sensor::SharedMemIPC writer_;
  const std::vector<std::uint8_t> general_;
  std::uint16_t cycle_ = 1;
  std::uint64_t stamp_ = 1000000000ull;
};

}  // namespace radar_testing
}  // namespace ros_ad
}  // namespace orvanta
