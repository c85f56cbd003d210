// radar_bridge run for real against the fixture's ROS master, in replay mode:
// Continental X08 frames written into the radar's shared-memory channel come
// out as RadarConti messages on the radar's topic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>

#include "common/shared_mem_ipc.h"
#include "devhub/data_type.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/topic_collector.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;
using ros_testing::ChildProcess;
using ros_testing::Collector;
using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only


std::vector<std::uint8_t> Record(std::uint32_t id, const std::vector<std::uint8_t>& data) {
  sensor::CanFrame frame;
  frame.id = id;
  frame.len = static_cast<std::uint16_t>(data.size());
  std::copy(data.begin(), data.end(), frame.data);
  std::vector<std::uint8_t> record(sensor::kCanRecordSize, 0);
  sensor::RawData raw{record.data(), 0, 0};
  EXPECT_EQ((sensor::convert_data<sensor::CanFrame, sensor::RawData>(frame, &raw)), AD_STATUS_SUCCESS);
  return record;
}

TEST(RadarNodeTest, ReplayedX08CyclesArePublishedOnTheRadarsTopic) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_node_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_node_test");
  const std::string node_name = "radar_e2e_" + std::to_string(::getpid());
  const std::string frame_id = "e2e" + std::to_string(::getpid()) + "_frame";
  const std::string topic = "/sensor/radar/e2e" + std::to_string(::getpid());
  {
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
    params.setParam("record_path", dir.path());
    params.setParam("replay", true);
    params.setParam("sensor_config_folder", dir.path());
  }
  ros::NodeHandle nh;
  Collector<State> states(nh, "/node_state");
  Collector<ad_sensor_msgs::RadarConti> lists(nh, topic);
  ros::AsyncSpinner spinner(1);
  spinner.start();

  const std::string log = dir.path() + "/node.log";
  {
    ChildProcess node(ORVANTA_RADAR_BRIDGE, {"__name:=" + node_name}, log);
    ASSERT_GT(node.pid(), 0);
    auto states_of_node = [&] {
      std::vector<std::uint8_t> out;
      for (const auto& s : states.All()) {
        if (s.pid == static_cast<std::uint32_t>(node.pid())) out.push_back(s.status);
      }
      return out;
    };
    ASSERT_TRUE(WaitFor([&] {
      for (auto s : states_of_node()) {
        if (s == State::RUNNING) return true;
      }
      return false;
    }, kBound)) << ros_testing::ReadFile(log);

    {
      sensor::SharedMemIPC writer(frame_id, static_cast<int>(sensor::kCanRecordSize), false);
      ASSERT_TRUE(writer.is_ready());
      // Object 5 in each cycle; the next cycle's object status hands a cycle over.
      const std::vector<std::uint8_t> general =
          Record(0x60B, {0x05, 0x4E, 0x20, 0x00, 0x80, 0x20, 0x00, 0x80});
      std::uint16_t cycle = 1;
      std::uint64_t stamp = 1000000000ull;
      ASSERT_TRUE(WaitFor([&] {
        for (const auto& l : lists.All()) {
          if (!l.object_list.empty()) return true;
        }
        const std::vector<std::uint8_t> status =
            Record(0x60A, {1, static_cast<std::uint8_t>(cycle >> 8), static_cast<std::uint8_t>(cycle & 0xFF), 0x40, 0,
                           0, 0, 0});
        ++cycle;
        writer.set(general.data(), static_cast<int>(general.size()), stamp += 1000, 1000);
        writer.set(status.data(), static_cast<int>(status.size()), stamp += 1000, 1000);
        return false;
      }, kBound)) << ros_testing::ReadFile(log);
    }
    for (const auto& l : lists.All()) {
      EXPECT_EQ(l.header.frame_id, frame_id);
      EXPECT_EQ(l.actual_time_ns, 0u);
      EXPECT_TRUE(l.cluster_list.empty());
      for (const auto& o : l.object_list) {
        EXPECT_EQ(o.track_id, 5);
        EXPECT_TRUE(o.quality_vaild);
      }
    }

    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    ASSERT_TRUE(WaitFor([&] { return !states_of_node().empty() && states_of_node().back() == State::STOPPED; },
                        kBound));
    const auto seen = states_of_node();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2], State::STOPPING);
  }
  spinner.stop();
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
