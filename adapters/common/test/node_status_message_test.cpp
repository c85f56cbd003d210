// The node-state message every node sends, without a ROS master.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ros_common/node_status.h"

namespace orvanta {
namespace ros_ad {
namespace {

std::uint64_t WallNs() {
  const ros::WallTime now = ros::WallTime::now();
  return static_cast<std::uint64_t>(now.sec) * 1000000000ull + now.nsec;
}

TEST(NodeStateInfoTest, CarriesNameStatusPidAndWallTimeAndNothingElse) {
  // ROS time stays simulated and at zero here; the message must not use it.
  ros::Time::setNow(ros::Time(5, 0));
  const std::uint64_t before = WallNs();
  const auto msg = MakeNodeStateInfo("radar", ad_monitor_msgs::NodeStateInfo::RUNNING);
  const std::uint64_t after = WallNs();

  EXPECT_EQ(msg.name, "radar");
  EXPECT_EQ(msg.status, ad_monitor_msgs::NodeStateInfo::RUNNING);
  EXPECT_EQ(msg.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(msg.is_nodelet);
  EXPECT_GE(msg.wall_time_ns, before);
  EXPECT_LE(msg.wall_time_ns, after);
  EXPECT_EQ(msg.header.seq, 0u);
  EXPECT_TRUE(msg.header.stamp.isZero());
  EXPECT_TRUE(msg.header.frame_id.empty());
  EXPECT_TRUE(msg.ext_data.empty());
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
