// Test support of the radar node tests: radar_bridge in replay mode with one
// Continental X08 radar, fed through the radar's shared-memory channel.
//
//   SetX08ReplayParams(node_name, frame_id, dir.path());
//   ChildProcess node(ORVANTA_RADAR_BRIDGE, {"__name:=" + node_name}, log);
//   ASSERT_TRUE(StartedAndRunning(node, states, log, 60.0));
//   X08CycleFeed feed(frame_id);
//   feed.WriteCycle();  // one whole cycle: the node makes a list of it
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

/// One frame of a recorded radar cycle: the channel's record and its stamp.
struct RecordedFrame {
  std::vector<std::uint8_t> record;
  std::uint64_t stamp_ns = 0;
};

/// A recorded Continental X08 cycle whose objects differ from those of every
/// other cycle: its frames, and the list the node is to make of it.
struct RecordedCycle {
  std::vector<RecordedFrame> frames;
  std::vector<std::uint8_t> track_ids;    ///< in the list's order
  std::vector<std::uint64_t> object_ns;   ///< each object's general message stamp
  std::uint64_t list_stamp_ns = 0;        ///< the cycle's last frame
};

/// Cycle `counter` of `objects` objects from `stamp_ns` on, one frame every
/// 100 us: the object status, then the general, quality and extended message
/// of each object. Object o is track 4 x counter + o (low 8 bits), with its
/// own distance; each general message has its own stamp.
inline RecordedCycle X08Cycle(std::uint16_t counter, int objects, std::uint64_t stamp_ns) {
  RecordedCycle cycle;
  std::uint64_t stamp = stamp_ns;
  auto add = [&](std::uint32_t id, const std::vector<std::uint8_t>& data) {
    cycle.frames.push_back(RecordedFrame{Record(id, data), stamp});
    cycle.list_stamp_ns = stamp;
    stamp += 100000;
  };
  add(0x60A, {static_cast<std::uint8_t>(objects), static_cast<std::uint8_t>(counter >> 8),
              static_cast<std::uint8_t>(counter & 0xFF), 0x40, 0, 0, 0, 0});
  auto track = [&](int o) { return static_cast<std::uint8_t>((4 * counter + o) & 0xFF); };
  for (int o = 0; o < objects; ++o) {
    // 13 bits of longitudinal distance at 0.2 m from -500 m: 10 m + 2 m per
    // cycle, 0.2 m per object.
    const std::uint32_t distance = 2550u + 10u * (counter % 500u) + static_cast<std::uint32_t>(o);
    cycle.track_ids.push_back(track(o));
    cycle.object_ns.push_back(stamp);
    add(0x60B, {track(o), static_cast<std::uint8_t>(distance >> 5), static_cast<std::uint8_t>((distance & 0x1F) << 3),
                0x00, 0x80, 0x20, 0x00, 0x80});
  }
  for (int o = 0; o < objects; ++o) add(0x60C, {track(o), 0x28, 0x0A, 0x50, 0x14, 0xA0, 0xE8, 0});
  for (int o = 0; o < objects; ++o) add(0x60D, {track(o), 0x7D, 0x09, 0x61, 0x70, 0x00, 0x17, 0x09});
  return cycle;
}

/// Writes measurement cycles of object 5 into a radar's channel: the object
/// status announcing one object, then its object general message. Before its
/// first cycle the radar says in its state message that it sends neither
/// quality nor extended messages, so the node makes a list of each cycle at
/// its general message. Each frame is stamped 1 us after the one before,
/// from 1 s on.
class X08CycleFeed {
 public:
  /// Opens the channel of the radar `frame_id` (handshake mode).
  explicit X08CycleFeed(const std::string& frame_id)
      : writer_(frame_id, static_cast<int>(sensor::kCanRecordSize), false),
        general_(Record(0x60B, {0x05, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80})) {}
  bool ready() const { return writer_.is_ready(); }

  /// Writes one frame with its stamp, once the node took the one before.
  void WriteFrame(const RecordedFrame& frame) { Write(frame.record, frame.stamp_ns); }

  void WriteCycle() {
    if (!state_written_) {
      // Object output, no quality and no extended messages.
      Write(Record(0x201, {0, 0x1F, 0x40, 0, 0, 0x04, 0, 0}), stamp_ + 500);
      state_written_ = true;
    }
    const std::vector<std::uint8_t> status = Record(
        0x60A, {1, static_cast<std::uint8_t>(cycle_ >> 8), static_cast<std::uint8_t>(cycle_ & 0xFF), 0x40, 0, 0, 0, 0});
    ++cycle_;
    Write(status, stamp_ += 1000);
    Write(general_, stamp_ += 1000);
  }
  /// A cycle as a replay of a recording made at `stamp_ns` carries it: its
  /// status 1 us before `stamp_ns`, its object general message (the cycle's
  /// last frame, whose time the list carries) at `stamp_ns`.
  void WriteCycleAt(std::uint64_t stamp_ns) {
    stamp_ = stamp_ns - 2000;
    WriteCycle();
  }

 private:
  /// The wait for the node to take the frame before is a hang guard only: a
  /// node slowed down by a loaded machine must not lose frames to the test,
  /// which judges the cycles it wrote.
  void Write(const std::vector<std::uint8_t>& record, std::uint64_t stamp_ns) {
    EXPECT_EQ(writer_.set(record.data(), static_cast<int>(record.size()), stamp_ns, 60000), 0)
        << "the node took no frame for 60 s";
  }

  sensor::SharedMemIPC writer_;
  const std::vector<std::uint8_t> general_;
  std::uint16_t cycle_ = 1;
  std::uint64_t stamp_ = 1000000000ull;
  bool state_written_ = false;
};

}  // namespace radar_testing
}  // namespace ros_ad
}  // namespace orvanta
