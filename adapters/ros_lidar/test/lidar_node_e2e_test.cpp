// lidar_bridge against a real ROS master on loopback: a small configuration
// folder, crafted UDP packets sent to 127.0.0.1, and what a subscriber, the
// master and the record folder see.
//
// Tests share the master: every node runs under its own name, with lidar
// names of its own and its absolute fused-cloud and record-command topics
// remapped to names of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ad_localization_msgs/NavStateInfo.h>
#include <ad_monitor_msgs/NodeStateInfo.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int8.h>

#include "common/record_file_reader.h"
#include "devhub/testing/lidar_packets.h"
#include "groundwork/testing/ports.h"
#include "groundwork/testing/temp_dir.h"
#include "lidar_node_test_support.h"
#include "ros_common/testing/ros_master.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::WaitFor;
using testing::FreePort;
using testing::Pandar40Packet;
using State = ad_monitor_msgs::NodeStateInfo;

constexpr double kBound = 60.0;  // hang guard only

// ---- packets ------------------------------------------------------------------

/// Sends datagrams from 127.0.0.1 to 127.0.0.1 ports.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  ~UdpSender() { ::close(fd_); }
  void Send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_;
};

/// Azimuths of a turning lidar: 10 degrees a packet, so that 37 packets make
/// the whole revolution a cloud needs.
class Turning {
 public:
  std::uint16_t Next() {
    const std::uint16_t a = azimuth_;
    azimuth_ = static_cast<std::uint16_t>((azimuth_ + 1000) % 36000);
    return a;
  }

 private:
  std::uint16_t azimuth_ = 0;
};

// ---- subscribers --------------------------------------------------------------

class CloudCollector {
 public:
  CloudCollector(ros::NodeHandle& nh, const std::string& topic)
      : subscriber_(nh.subscribe(topic, 100, &CloudCollector::On, this)) {}
  std::vector<sensor_msgs::PointCloud2> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clouds_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clouds_.size();
  }

 private:
  void On(const sensor_msgs::PointCloud2::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    clouds_.push_back(*msg);
  }
  std::mutex mutex_;
  std::vector<sensor_msgs::PointCloud2> clouds_;
  ros::Subscriber subscriber_;
};

class StateCollector {
 public:
  explicit StateCollector(ros::NodeHandle& nh)
      : subscriber_(nh.subscribe("/node_state", 100, &StateCollector::On, this)) {}
  std::vector<std::uint8_t> From(std::uint32_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint8_t> out;
    for (const auto& s : states_) {
      if (s.pid == pid) out.push_back(s.status);
    }
    return out;
  }

 private:
  void On(const State::ConstPtr& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.push_back(*msg);
  }
  std::mutex mutex_;
  std::vector<State> states_;
  ros::Subscriber subscriber_;
};

double Distance(const Point& p, const float (&from)[3]) {
  const double dx = p.x - from[0], dy = p.y - from[1], dz = p.z - from[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool Advertised(const std::string& topic) {
  ros::master::V_TopicInfo topics;
  if (!ros::master::getTopics(topics)) return false;
  for (const auto& t : topics) {
    if (t.name == topic) return true;
  }
  return false;
}

class LidarNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("lidar_node_e2e_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
    fusion_topic_ = "/" + Unique("e2e") + "/fusion";
    record_topic_ = "/" + Unique("e2e") + "/record_command";
  }
  void TearDown() override {
    if (spinner_) spinner_->stop();
    spinner_.reset();
    nh_.reset();
    ros::shutdown();
  }

  std::unique_ptr<ChildProcess> StartNode(const testing::TempDir& config, std::vector<std::string> args) {
    return StartNode(config.path(), std::move(args));
  }
  std::unique_ptr<ChildProcess> StartNode(const std::string& config_folder, std::vector<std::string> args) {
    args.push_back("__name:=" + Unique("lidar_node"));
    args.push_back("_sensor_config_folder:=" + config_folder);
    args.push_back("/sensor/lidar/fusion/point_cloud:=" + fusion_topic_);
    args.push_back("/record_command:=" + record_topic_);
    output_ = log_dir_.File("node.log");
    return std::make_unique<ChildProcess>(ORVANTA_LIDAR_BRIDGE, args, output_);
  }
  std::string Output() const { return ros_testing::ReadFile(output_); }

  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::string fusion_topic_;
  std::string record_topic_;
  testing::TempDir log_dir_{"lidar_node_log"};
  std::string output_;
};

// A VLP-16 marked for fusion, a Pandar40 and a closed lidar.
TEST_F(LidarNodeTest, PublishesEachOpenLidarAndTheFusedCloudOfTheMarkedOne) {
  LidarSpec vlp{Unique("vlp"), "VLP16db", true, true, "", FreePort(SOCK_DGRAM), {1, 2, 3}};
  vlp.target_frame = vlp.name;  // its own cloud stays in its own frame
  LidarSpec pandar{Unique("pandar"), "Pandar40", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  LidarSpec closed{Unique("closed"), "VLP16db", false, true, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  ASSERT_NE(vlp.port, 0);
  ASSERT_NE(pandar.port, 0);
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {vlp, pandar, closed});

  CloudCollector vlp_clouds(*nh_, "/sensor/lidar/" + vlp.name + "/point_cloud");
  CloudCollector pandar_clouds(*nh_, "/sensor/lidar/" + pandar.name + "/point_cloud");
  CloudCollector fused_clouds(*nh_, fusion_topic_);
  const ros::Time started = ros::Time::now();
  auto node = StartNode(config, {"_enable_record:=false"});
  ASSERT_GT(node->pid(), 0);

  // Only the VLP-16 is fed: the Pandar40 has no points and publishes nothing.
  UdpSender sender;
  Turning turning;
  ASSERT_TRUE(WaitFor(
      [&] {
        sender.Send(vlp.port, Vlp16Packet(turning.Next()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return vlp_clouds.Count() >= 3 && fused_clouds.Count() >= 3;
      },
      kBound))
      << Output();
  EXPECT_EQ(pandar_clouds.Count(), 0u);
  EXPECT_TRUE(Advertised("/sensor/lidar/" + pandar.name + "/point_cloud"));
  EXPECT_TRUE(Advertised(fusion_topic_));
  EXPECT_FALSE(Advertised("/sensor/lidar/" + closed.name + "/point_cloud"));

  // Then both, each on its own revolutions' stamps.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::uint16_t azimuth = turning.Next();
        sender.Send(vlp.port, Vlp16Packet(azimuth));
        sender.Send(pandar.port, Pandar40Packet(azimuth));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pandar_clouds.Count() >= 3;
      },
      kBound))
      << Output();
  const auto pandars = pandar_clouds.All();
  const auto fused = fused_clouds.All();
  // The clouds of one tick travel on separate connections: wait until the
  // VLP-16 cloud of every tick seen on the other topics has arrived too (a
  // tick without one would keep this waiting until the hang guard).
  std::map<std::uint64_t, sensor_msgs::PointCloud2> vlp_by_stamp;
  auto all_paired = [&] {
    for (const auto& msg : vlp_clouds.All()) vlp_by_stamp[msg.header.stamp.toNSec()] = msg;
    for (const auto& msg : fused) {
      if (vlp_by_stamp.count(msg.header.stamp.toNSec()) == 0) return false;
    }
    return true;
  };
  // The fused cloud holds the VLP-16's revolution under that revolution's
  // stamp, which its own topic carries too.
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer the node runs several times slower than the packets
  // arrive and its publishers (queues of 10) shed clouds, so a tick's VLP-16
  // cloud may never come: only the pairs that did arrive are compared below.
  all_paired();
#else
  EXPECT_TRUE(WaitFor(all_paired, kBound));
#endif
  const ros::Time received = ros::Time::now();
  const auto vlps = vlp_clouds.All();

  for (const auto* list : {&vlps, &pandars, &fused}) {
    for (const auto& msg : *list) {
      ASSERT_EQ(msg.fields.size(), 5u);
      EXPECT_EQ(msg.fields[0].name, "x");
      EXPECT_EQ(msg.fields[0].offset, 0u);
      EXPECT_EQ(msg.fields[1].offset, 4u);
      EXPECT_EQ(msg.fields[2].offset, 8u);
      EXPECT_EQ(msg.fields[3].name, "intensity");
      EXPECT_EQ(msg.fields[3].offset, 16u);
      EXPECT_EQ(msg.fields[4].name, "ring");
      EXPECT_EQ(msg.fields[4].offset, 20u);
      EXPECT_EQ(msg.fields[4].datatype, sensor_msgs::PointField::UINT16);
      EXPECT_EQ(msg.point_step, 32u);
      EXPECT_EQ(msg.height, 1u);
      EXPECT_GT(msg.width, 0u);  // an empty cloud is never published
      EXPECT_EQ(msg.row_step, 32u * msg.width);
      EXPECT_EQ(msg.data.size(), msg.row_step);
      EXPECT_TRUE(msg.header.frame_id.empty());
      // A packet stamp in whole microseconds, taken while the test ran.
      EXPECT_EQ(msg.header.stamp.toNSec() % 1000, 0u);
      EXPECT_GE(msg.header.stamp, ros::Time(started.sec));
      EXPECT_LE(msg.header.stamp, received);
    }
  }

  // The VLP-16's own cloud is in its own frame: every point 5 m from its origin.
  for (const Point& p : Points(vlps.back())) EXPECT_NEAR(Distance(p, {0, 0, 0}), 5.0, 0.01);
  // The Pandar40's laser 0 at 10 m, in car_center where the lidar sits at the origin.
  for (const Point& p : Points(pandars.back())) EXPECT_NEAR(Distance(p, {0, 0, 0}), 10.0, 0.01);
  // The fused cloud holds only the VLP-16, moved into car_center.
  for (const auto& msg : fused) {
    for (const Point& p : Points(msg)) ASSERT_NEAR(Distance(p, {1, 2, 3}), 5.0, 0.01);
  }
  for (const auto& msg : fused) {
    auto it = vlp_by_stamp.find(msg.header.stamp.toNSec());
    if (it == vlp_by_stamp.end()) continue;
    const auto own = Points(it->second);
    const auto moved = Points(msg);
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(moved.empty());
    // The same revolution: every point of the own cloud moved by the
    // mounting alone (no rotation).
    ASSERT_EQ(moved.size(), own.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      ASSERT_TRUE(std::fabs(moved[i].x - (own[i].x + 1)) < 1e-3 && std::fabs(moved[i].y - (own[i].y + 2)) < 1e-3 &&
                  std::fabs(moved[i].z - (own[i].z + 3)) < 1e-3 && moved[i].ring == own[i].ring &&
                  moved[i].intensity == own[i].intensity)
          << "fused point " << i << " (" << moved[i].x << ", " << moved[i].y << ", " << moved[i].z
          << ") is not the own point moved by (1, 2, 3)";
    }
  }

  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
}

TEST_F(LidarNodeTest, WithoutAFusionLidarTheFusedTopicIsNotAdvertised) {
  LidarSpec vlp{Unique("solo"), "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {vlp});
  CloudCollector clouds(*nh_, "/sensor/lidar/" + vlp.name + "/point_cloud");
  auto node = StartNode(config, {"_enable_record:=false"});
  UdpSender sender;
  Turning turning;
  ASSERT_TRUE(WaitFor(
      [&] {
        sender.Send(vlp.port, Vlp16Packet(turning.Next()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return clouds.Count() >= 1;
      },
      kBound))
      << Output();
  // Everything onInit advertises exists once a cloud went out.
  EXPECT_FALSE(Advertised(fusion_topic_));
  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
}

// A name that makes no valid topic (and would lead a record file out of the
// record folder) leaves that lidar out instead of ending the node.
TEST_F(LidarNodeTest, ALidarWhoseNameMakesNoTopicIsLeftOutAndTheOthersRun) {
  LidarSpec good{Unique("good"), "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  LidarSpec bad{"../" + Unique("bad"), "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {good});
  // Written under a file name of its own: the sensor name only lives inside.
  config.Write("lidar/bad_calib.json", CalibFile(bad));
  config.Write("lidar/bad_hardware.json", HardwareFile(bad, 16));
  testing::TempDir records("lidar_node_records");
  CloudCollector clouds(*nh_, "/sensor/lidar/" + good.name + "/point_cloud");
  auto node = StartNode(config, {"_record_path:=" + records.path()});
  UdpSender sender;
  Turning turning;
  ASSERT_TRUE(WaitFor(
      [&] {
        sender.Send(good.port, Vlp16Packet(turning.Next()));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return clouds.Count() >= 1;
      },
      kBound))
      << Output();
  EXPECT_NE(Output().find("Lidar " + bad.name + " not created: its name makes no valid topic"), std::string::npos)
      << Output();
  ASSERT_TRUE(node->Signal(SIGINT));
  const auto status = node->WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(LidarNodeTest, RecordCommandsCreateAndCloseTheLidarsRecordFile) {
  LidarSpec vlp{Unique("rec"), "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {vlp});
  testing::TempDir records("lidar_node_records");
  const std::string file = records.File(vlp.name + ".dump.rec");
  CloudCollector clouds(*nh_, "/sensor/lidar/" + vlp.name + "/point_cloud");
  ros::Publisher command = nh_->advertise<std_msgs::Int8>(record_topic_, 10);
  auto node = StartNode(config, {"_record_path:=" + records.path() + "/"});
  ASSERT_TRUE(WaitFor([&] { return command.getNumSubscribers() > 0; }, kBound)) << Output();
  EXPECT_FALSE(std::filesystem::exists(file));

  std_msgs::Int8 start;
  start.data = 1;
  command.publish(start);
  ASSERT_TRUE(WaitFor([&] { return Output().find("Lidar recorder start.") != std::string::npos; }, kBound)) << Output();
  EXPECT_TRUE(std::filesystem::exists(file));

  // Packets go into the file while recording: each entry is written through
  // when it is appended, so a reader sees it at once.
  UdpSender sender;
  auto entries = [&](std::vector<std::uint32_t>* sizes) {
    sensor::RecordFileReadHandler reader;
    if (reader.open(file) != AD_STATUS_SUCCESS) return false;
    std::vector<std::uint8_t> buffer(reader.max_entry_size());
    sensor::RawData raw;
    raw.data = buffer.data();
    std::string topic;
    while (reader.ReadEntry(&topic, &raw, buffer.size()) == AD_STATUS_SUCCESS) {
      if (topic != vlp.name) return false;
      sizes->push_back(raw.size);
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        sender.Send(vlp.port, Vlp16Packet(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::uint32_t> sizes;
        return entries(&sizes) && !sizes.empty();
      },
      kBound))
      << Output();

  std_msgs::Int8 stop;
  stop.data = 0;
  command.publish(stop);
  ASSERT_TRUE(WaitFor([&] { return Output().find("Lidar recorder stop.") != std::string::npos; }, kBound)) << Output();
  // Closed: a complete file of whole VLP-16 packets.
  std::vector<std::uint32_t> sizes;
  ASSERT_TRUE(entries(&sizes));
  ASSERT_FALSE(sizes.empty());
  for (std::uint32_t size : sizes) EXPECT_EQ(size, 1206u);

  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
}

TEST_F(LidarNodeTest, InterruptStopsTheLidarsAndExitsWithZero) {
  LidarSpec a{Unique("int_a"), "VLP16db", true, true, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  LidarSpec b{Unique("int_b"), "Pandar40", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {a, b});
  StateCollector states(*nh_);
  CloudCollector clouds(*nh_, "/sensor/lidar/" + a.name + "/point_cloud");
  auto node = StartNode(config, {"_enable_record:=false"});
  const auto pid = static_cast<std::uint32_t>(node->pid());
  UdpSender sender;
  Turning turning;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::uint16_t azimuth = turning.Next();
        sender.Send(a.port, Vlp16Packet(azimuth));
        sender.Send(b.port, Pandar40Packet(azimuth));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return clouds.Count() >= 1;
      },
      kBound))
      << Output();

  ASSERT_TRUE(node->Signal(SIGINT));
  const auto status = node->WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << Output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << Output();
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto s = states.From(pid);
        return !s.empty() && s.back() == State::STOPPED;
      },
      kBound));
  const auto s = states.From(pid);
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], State::STOPPING);
  // The parser threads of both lidars ended.
  const std::string output = Output();
  std::size_t exits = 0;
  for (std::size_t at = output.find("Exit parser thread"); at != std::string::npos;
       at = output.find("Exit parser thread", at + 1)) {
    ++exits;
  }
  EXPECT_EQ(exits, 2u) << output;
}

// ---- when a revolution goes out -------------------------------------------------

/// How many times `text` is in `output`.
std::size_t Occurrences(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
  return count;
}

// A configuration within its bounds that removes every point (here every
// return nearer than the lidar's smallest range): the node says so at WARN,
// once while it lasts and again after clouds came back in between.
TEST_F(LidarNodeTest, ALidarWhoseRevolutionsDecodeToNoPointIsSaidOncePerEpisode) {
  LidarSpec vlp{Unique("empty"), "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {vlp});
  CloudCollector clouds(*nh_, "/sensor/lidar/" + vlp.name + "/point_cloud");
  auto node = StartNode(config, {"_enable_record:=false"});
  UdpSender sender;
  Turning turning;
  const std::string said = vlp.name + ": a whole revolution of";
  constexpr std::uint16_t kNear = 100;  // 0.2 m, below the smallest range of 0.5 m
  auto send_until = [&](std::uint16_t distance, const std::function<bool()>& done) {
    return WaitFor(
        [&] {
          sender.Send(vlp.port, Vlp16Packet(turning.Next(), distance));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return done();
        },
        kBound);
  };
  ASSERT_TRUE(send_until(kNear, [&] { return Occurrences(Output(), said) >= 1; })) << Output();
  // Three more revolutions without points: nothing more is said.
  for (int k = 0; k < 3 * 36; ++k) sender.Send(vlp.port, Vlp16Packet(turning.Next(), kNear));
  EXPECT_EQ(clouds.Count(), 0u);
  ASSERT_TRUE(send_until(2500, [&] { return clouds.Count() >= 2; })) << Output();
  EXPECT_EQ(Occurrences(Output(), said), 1u) << Output();
  ASSERT_TRUE(send_until(kNear, [&] { return Occurrences(Output(), said) >= 2; })) << Output();
  const std::string output = Output();
  const std::size_t at = output.find(said);
  const std::size_t line_start = output.rfind('\n', at) + 1;
  EXPECT_NE(output.substr(line_start, output.find('\n', at) - line_start).find("warning"), std::string::npos)
      << output;
  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
}

// Two fused VLP-16s with motion compensation, the vehicle driving straight
// ahead at 20 m/s, the second lidar half a turn ahead of the first. The
// fused topic keeps the first lidar's clock (the second's only once the node
// said the lead passed to it): every fused cloud carries the stamp of one of
// the leading lidar's revolutions and holds that revolution whole. Every
// point of a fused cloud is compensated to that stamp: the other lidar's
// points are its own cloud's (compensated to its own stamp) moved on by the
// vehicle's way from there to the fused cloud's stamp.
TEST_F(LidarNodeTest, AFusedCloudIsCompensatedToItsOwnStampAndKeepsOneLidarsClock) {
  LidarSpec a{Unique("fa"), "VLP16db", true, true, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  LidarSpec b{Unique("fb"), "VLP16db", true, true, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
  a.use_undist = b.use_undist = true;
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {a, b});
  const std::string localization_topic = "/" + Unique("e2e") + "/navstate";
  CloudCollector a_clouds(*nh_, "/sensor/lidar/" + a.name + "/point_cloud");
  CloudCollector b_clouds(*nh_, "/sensor/lidar/" + b.name + "/point_cloud");
  CloudCollector fused_clouds(*nh_, fusion_topic_);
  ros::Publisher poses = nh_->advertise<ad_localization_msgs::NavStateInfo>(localization_topic, 1000);
  auto node = StartNode(config, {"_enable_record:=false", "/localization/navstate_info:=" + localization_topic});
  ASSERT_TRUE(WaitFor([&] { return poses.getNumSubscribers() > 0; }, kBound)) << Output();

  // The vehicle at x = 20 m/s x (t - t0), a pose every 50 ms: those from a
  // second before now to a second after are handed over a few at a time (the
  // node's queue holds 10), each seen by the node before the packets go out;
  // then a feeder keeps a second ahead of the clock (the node keeps 10 s).
  constexpr double kSpeed = 20.0;
  const std::uint64_t t0 = ros::Time::now().toNSec();
  constexpr std::uint64_t kPoseStep = 50000000;
  std::uint64_t next_pose = t0 - 1000000000ull;
  auto publish_pose = [&] {
    ad_localization_msgs::NavStateInfo msg;
    msg.time_ns = next_pose;
    msg.status = "GOOD";
    msg.odometry[0] = kSpeed * (static_cast<double>(next_pose) - static_cast<double>(t0)) / 1e9;
    poses.publish(msg);
    next_pose += kPoseStep;
  };
  std::size_t sent = 0;
  while (next_pose <= t0 + 1000000000ull) {
    publish_pose();
    if (++sent % 5 == 0) {
      ASSERT_TRUE(WaitFor([&] { return Occurrences(Output(), "Localization info status is good") >= sent; }, kBound))
          << sent;
    }
  }
  struct Feeder {
    std::atomic<bool> feeding{true};
    std::thread thread;
    ~Feeder() {
      feeding = false;
      if (thread.joinable()) thread.join();
    }
  } feeder;
  feeder.thread = std::thread([&] {
    while (feeder.feeding) {
      while (next_pose <= ros::Time::now().toNSec() + 1000000000ull) publish_pose();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Revolution k of a lidar: records of intensity k (a) or 100 + k (b).
  UdpSender sender;
  int packet = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const int k = packet / 36;
        const auto azimuth = static_cast<std::uint16_t>(packet % 36 * 1000);
        sender.Send(a.port, Vlp16Packet(azimuth, 2500, static_cast<std::uint8_t>(k % 100)));
        sender.Send(b.port, Vlp16Packet(static_cast<std::uint16_t>((azimuth + 18000) % 36000), 3500,
                                        static_cast<std::uint8_t>(100 + k % 100)));
        ++packet;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fused_clouds.Count() >= 6;
      },
      kBound));
  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
  feeder.feeding = false;
  feeder.thread.join();
  // Every pose was found: the compensation ran on the poses above.
  {
    const std::string output = Output();
    std::string failed;
    for (std::size_t at = output.find("fail"); at != std::string::npos; at = output.find("fail", at + 1)) {
      const std::size_t line_start = output.rfind('\n', at) + 1;
      failed += output.substr(line_start, output.find('\n', at) - line_start) + "\n";
      at = output.find('\n', at);
      if (at == std::string::npos || failed.size() > 2000) break;
    }
    EXPECT_TRUE(failed.empty()) << failed;
  }

  // Each lidar's own clouds by stamp and by revolution (the intensity of
  // their records).
  struct Own {
    std::map<std::uint64_t, sensor_msgs::PointCloud2> by_stamp;
    std::map<float, sensor_msgs::PointCloud2> by_revolution;
  };
  Own own[2];
  for (int l = 0; l < 2; ++l) {
    for (const auto& msg : (l == 0 ? a_clouds : b_clouds).All()) {
      own[l].by_stamp[msg.header.stamp.toNSec()] = msg;
      const auto points = Points(msg);
      if (!points.empty()) own[l].by_revolution[points.front().intensity] = msg;
    }
  }
  // A machine loaded far beyond its cores may keep the first lidar from the
  // node for longer than a revolution may wait: then the lead passes to the
  // second one, said once, and the fused clouds keep its clock.
  const bool lead_passed = Output().find("The fused cloud follows lidar " + b.name) != std::string::npos;
  std::size_t with_other = 0;
  std::size_t moved = 0;  // fused clouds whose other lidar's part was moved on measurably
  for (const auto& msg : fused_clouds.All()) {
    SCOPED_TRACE(msg.header.stamp);
    int leader = 0;
    if (own[0].by_stamp.count(msg.header.stamp.toNSec()) == 0 && lead_passed) leader = 1;
    const auto own_cloud = own[leader].by_stamp.find(msg.header.stamp.toNSec());
    ASSERT_NE(own_cloud, own[leader].by_stamp.end()) << "a fused cloud not on the leading lidar's clock\n" << Output();
    std::vector<Point> parts[2];
    for (const Point& p : Points(msg)) parts[p.intensity < 100 ? 0 : 1].push_back(p);
    EXPECT_EQ(parts[leader].size(), Points(own_cloud->second).size()) << "the leading lidar's revolution whole";
    const std::vector<Point>& other_part = parts[1 - leader];
    if (other_part.empty()) continue;
    const auto other = own[1 - leader].by_revolution.find(other_part.front().intensity);
    if (other == own[1 - leader].by_revolution.end()) continue;  // its own cloud not received
    const auto other_points = Points(other->second);
    ASSERT_EQ(other_part.size(), other_points.size()) << "one revolution of the other lidar";
    const double shift =
        kSpeed * (static_cast<double>(other->second.header.stamp.toNSec()) - msg.header.stamp.toNSec()) / 1e9;
    for (std::size_t i = 0; i < other_points.size(); ++i) {
      ASSERT_NEAR(other_part[i].x, other_points[i].x + shift, 0.01) << i;
      ASSERT_NEAR(other_part[i].y, other_points[i].y, 0.01) << i;
    }
    ++with_other;
    if (std::fabs(shift) > 0.05) ++moved;
  }
  EXPECT_GT(with_other, 0u) << Output();
  // Half a turn apart, the two lidars' revolutions close about 90 ms apart
  // (1.8 m of the vehicle's way).
  EXPECT_GT(moved, 0u);
}

// ---- a lidar on its own clock ----------------------------------------------------

/// A ROS time as the node's lines print it: seconds with six decimals.
std::string StampText(const ros::Time& t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%06u", t.sec, t.nsec / 1000);
  return text;
}

struct DeviceClockCase {
  const char* label;
  const char* type;
  testing::HesaiTestModel model;
  std::int64_t back_us;  ///< how far the device clock goes back
};

void PrintTo(const DeviceClockCase& c, std::ostream* os) { *os << c.label; }

class LidarDeviceClockTest : public LidarNodeTest, public ::testing::WithParamInterface<DeviceClockCase> {};

// A Hesai lidar stamping its packets with its own clock (use_device_time and
// is_gps_time), which goes back: months, as after a restart without its time
// sync, or a fraction of a second, as a time sync steps it. Its clouds go on
// at once on the new time, and the jump is said once with both stamps.
TEST_P(LidarDeviceClockTest, CloudsGoOnAtOnceWhenTheDeviceClockGoesBack) {
  const DeviceClockCase& c = GetParam();
  LidarSpec lidar{Unique(std::string("dev_") + c.label), c.type, true, false, "car_center", FreePort(SOCK_DGRAM),
                  {0, 0, 0}};
  lidar.device_time = true;
  testing::TempDir config("lidar_node_config");
  WriteConfig(config, {lidar});
  const std::string topic = "/sensor/lidar/" + lidar.name + "/point_cloud";
  CloudCollector clouds(*nh_, topic);
  auto node = StartNode(config, {"_enable_record:=false", "_use_device_time:=true"});
  ASSERT_GT(node->pid(), 0);

  // The device clock starts at 2024-03-15 10:20:30 UTC and moves on 1 us a
  // packet, so that neither pass of packets comes near the other's times.
  constexpr std::int64_t kStartUs = 1710498030ll * 1000000;
  constexpr std::int64_t kPassUs = 60000;  // each pass stays within this
  std::int64_t device_us = kStartUs;
  UdpSender sender;
  Turning turning;
  auto send_revolution = [&](std::uint16_t distance) {
    for (int i = 0; i < 36; ++i) {
      sender.Send(lidar.port, testing::HesaiPacket(c.model, turning.Next(), device_us / 1000000,
                                                   static_cast<std::uint32_t>(device_us % 1000000), distance));
      ++device_us;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        send_revolution(2500);  // 10 m
        return clouds.Count() >= 2;
      },
      kBound))
      << Output();
  ASSERT_LT(device_us - kStartUs, kPassUs);

  // Back: the second pass, at 20 m, is stamped from `back_from_us` on.
  const std::int64_t back_from_us = device_us - 1 - c.back_us;
  device_us = back_from_us;
  auto of_second_pass = [&](const sensor_msgs::PointCloud2& msg) {
    const auto us = static_cast<std::int64_t>(msg.header.stamp.toNSec() / 1000);
    return us >= back_from_us - 1 && us < back_from_us + kPassUs;  // stamps are exact to 256 ns
  };
  auto second_pass_clouds = [&] {
    std::size_t n = 0;
    for (const auto& msg : clouds.All()) n += of_second_pass(msg) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        send_revolution(5000);  // 20 m
        return second_pass_clouds() >= 3;
      },
      kBound))
      << "no clouds on the device clock gone back by " << c.back_us << " us\n"
      << Output();
  ASSERT_LT(device_us - back_from_us, kPassUs);

  const auto all = clouds.All();
  std::size_t first = 0;
  while (first < all.size() && !of_second_pass(all[first])) ++first;
  ASSERT_GT(first, 0u);
  for (std::size_t i = first; i < all.size(); ++i) {
    EXPECT_TRUE(of_second_pass(all[i])) << "cloud " << i << " stamped " << all[i].header.stamp;
  }
  // The last cloud is of the second pass alone: every point at 20 m.
  for (const Point& p : Points(all.back())) ASSERT_NEAR(Distance(p, {0, 0, 0}), 20.0, 0.01);

  const std::string said = topic + ": cloud stamps jumped back from " + StampText(all[first - 1].header.stamp) +
                           " s to " + StampText(all[first].header.stamp) + " s";
  EXPECT_TRUE(WaitFor([&] { return Output().find(said) != std::string::npos; }, kBound)) << said << "\n"
                                                                                           << Output();
  const std::string output = Output();
  std::size_t lines = 0;
  for (auto at = output.find(topic + ": cloud stamps jumped"); at != std::string::npos;
       at = output.find(topic + ": cloud stamps jumped", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << output;

  ASSERT_TRUE(node->Signal(SIGINT));
  ASSERT_TRUE(node->WaitExit(kBound).has_value());
}

constexpr std::int64_t kMonthsUs = 200ll * 24 * 3600 * 1000000;

INSTANTIATE_TEST_SUITE_P(
    Table, LidarDeviceClockTest,
    ::testing::Values(DeviceClockCase{"Pandar40Months", "Pandar40", testing::HesaiTestModel::kPandar40, kMonthsUs},
                      DeviceClockCase{"Pandar40Step", "Pandar40", testing::HesaiTestModel::kPandar40, 120000},
                      DeviceClockCase{"Pandar64Months", "Pandar64", testing::HesaiTestModel::kPandar64, kMonthsUs},
                      DeviceClockCase{"Pandar64Step", "Pandar64", testing::HesaiTestModel::kPandar64, 120000},
                      DeviceClockCase{"PandarQTMonths", "PandarQT", testing::HesaiTestModel::kPandarQT, kMonthsUs},
                      DeviceClockCase{"PandarQTStep", "PandarQT", testing::HesaiTestModel::kPandarQT, 120000}),
    [](const ::testing::TestParamInfo<DeviceClockCase>& info) { return std::string(info.param.label); });

struct FailureCase {
  const char* label;
  const char* folder;  ///< empty: an empty temporary folder
  std::vector<std::string> args;
  const char* line;
};

class LidarNodeFailureTest : public LidarNodeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LidarNodeFailureTest, StartUpFailsWithAClearLineAndMinusOne) {
  const FailureCase& c = GetParam();
  testing::TempDir config("lidar_node_config");
  auto node = StartNode(*c.folder == '\0' ? config.path() : std::string(c.folder), c.args);
  const auto status = node->WaitExit(kBound);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  const std::string output = Output();
  EXPECT_NE(output.find(c.line), std::string::npos) << output;
  EXPECT_NE(output.find("lidar wrapper initiation failed"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LidarNodeFailureTest,
    ::testing::Values(
        FailureCase{"ZeroFrequency", "", {"_timer_frequency:=0.0"}, "invalid timer frequency."},
        FailureCase{"NegativeFrequency", "", {"_timer_frequency:=-5"}, "invalid timer frequency."},
        // Given on the command line, these arrive as strings: never a silent default.
        FailureCase{"FrequencyAsText",
                    "",
                    {"_timer_frequency:=fast"},
                    "/timer_frequency must be a number, not the string \"fast\""},
        FailureCase{"ReplayAsText", "", {"_replay:=yes"}, "/replay must be true or false, not the string \"yes\""},
        FailureCase{"MissingFolder",
                    "/nonexistent/orvanta_cfg",
                    {"_enable_record:=false"},
                    "Cannot initialize sensor configuration manager: /nonexistent/orvanta_cfg"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// A configured lidar that cannot run ends the start-up with its reason, and
// the node never says RUNNING.
struct LidarStartFailureCase {
  const char* label;
  /// Writes the configuration folder; may hold a resource (a taken port) in
  /// `*held` for the node's lifetime.
  std::function<void(const testing::TempDir&, std::shared_ptr<void>* held)> prepare;
  std::vector<std::string> lines;  ///< each must appear in the output
};

void PrintTo(const LidarStartFailureCase& c, std::ostream* os) { *os << c.label; }

class LidarNodeStartFailureTest : public LidarNodeTest, public ::testing::WithParamInterface<LidarStartFailureCase> {};

TEST_P(LidarNodeStartFailureTest, EndsWithTheReasonAndMinusOne) {
  const LidarStartFailureCase& c = GetParam();
  testing::TempDir config("lidar_node_config");
  std::shared_ptr<void> held;
  c.prepare(config, &held);
  StateCollector states(*nh_);
  auto node = StartNode(config, {"_enable_record:=false"});
  const auto status = node->WaitExit(kBound);
  ASSERT_TRUE(status.has_value()) << "the node runs on: " << Output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 255);
  const std::string output = Output();
  for (const std::string& line : c.lines) EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  EXPECT_NE(output.find("lidar wrapper initiation failed"), std::string::npos) << output;
  for (auto s : states.From(static_cast<std::uint32_t>(node->pid()))) EXPECT_NE(s, State::RUNNING);
}

/// A UDP socket holding `port` on every address, as another program would.
std::shared_ptr<void> HoldUdpPort(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
}

/// A VLP-16 lidar whose hardware file is replaced by what `make` puts at its
/// path.
void WriteWithHardwareAs(const testing::TempDir& dir, const std::string& name,
                         const std::function<void(const std::string&)>& make) {
  WriteConfig(dir, {LidarSpec{name, "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}}});
  const std::string path = dir.File("lidar/" + name + "_hardware.json");
  std::filesystem::remove(path);
  make(path);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LidarNodeStartFailureTest,
    ::testing::Values(
        LidarStartFailureCase{
            "UnknownLidarType",
            [](const testing::TempDir& dir, std::shared_ptr<void>*) {
              WriteConfig(dir,
                          {LidarSpec{"odd", "Pandar41", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}}});
            },
            {"Lidar odd: unknown lidar_type \"Pandar41\"; valid types: VeloView-VLP-32C, VLP16db, "
             "Pandar40, Pandar64, PandarQT, VeloView-VLP-64C"}},
        LidarStartFailureCase{
            "PortTaken",
            [](const testing::TempDir& dir, std::shared_ptr<void>* held) {
              const LidarSpec vlp{"taken", "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
              *held = HoldUdpPort(vlp.port);
              WriteConfig(dir, {vlp});
            },
            {"Lidar taken cannot start: UDP port"}},
        LidarStartFailureCase{
            "TruncatedJson",
            [](const testing::TempDir& dir, std::shared_ptr<void>*) {
              const LidarSpec vlp{"cut", "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
              WriteConfig(dir, {vlp});
              const std::string calib = CalibFile(vlp);
              dir.Write("lidar/cut_calib.json", calib.substr(0, calib.size() / 2));
            },
            {"Cannot read lidar configuration ", "cut_calib.json"}},
        // A hardware file that is no regular file is refused as one whose
        // text is, instead of the node running on without its lidar.
        LidarStartFailureCase{"HardwareFileIsAPipe",
                              [](const testing::TempDir& dir, std::shared_ptr<void>*) {
                                WriteWithHardwareAs(dir, "piped", [](const std::string& path) {
                                  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
                                });
                              },
                              {"Cannot read lidar configuration ", "piped_hardware.json is a pipe"}},
        LidarStartFailureCase{"HardwareFileLinksToADevice",
                              [](const testing::TempDir& dir, std::shared_ptr<void>*) {
                                WriteWithHardwareAs(dir, "zeroed", [](const std::string& path) {
                                  std::filesystem::create_symlink("/dev/zero", path);
                                });
                              },
                              {"Cannot read lidar configuration ", "zeroed_hardware.json is a device"}},
        LidarStartFailureCase{"HardwareFileIsADirectory",
                              [](const testing::TempDir& dir, std::shared_ptr<void>*) {
                                WriteWithHardwareAs(dir, "folder", [](const std::string& path) {
                                  std::filesystem::create_directory(path);
                                });
                              },
                              {"Cannot read lidar configuration ", "folder_hardware.json is a directory"}},
        LidarStartFailureCase{"HardwareFileIsALinkLoop",
                              [](const testing::TempDir& dir, std::shared_ptr<void>*) {
                                WriteWithHardwareAs(dir, "looped", [](const std::string& path) {
                                  std::filesystem::create_symlink(path, path);
                                });
                              },
                              {"Cannot read lidar configuration ", "looped_hardware.json: Too many levels"}},
        // A record its parser cannot take (more lasers than its model has):
        // the lidar's packets would only fill a buffer nobody reads.
        LidarStartFailureCase{
            "HardwareOfAnotherModel",
            [](const testing::TempDir& dir, std::shared_ptr<void>*) {
              const LidarSpec vlp{"other", "VLP16db", true, false, "car_center", FreePort(SOCK_DGRAM), {0, 0, 0}};
              WriteConfig(dir, {vlp});
              LidarSpec pandar = vlp;
              pandar.type = "Pandar64";
              dir.Write("lidar/other_hardware.json", HardwareFile(pandar, 64));
            },
            {"num_lasers 64 of the hardware config of other", "Lidar other cannot be built from its configuration"}},
        LidarStartFailureCase{"EmptyFolder",
                              [](const testing::TempDir&, std::shared_ptr<void>*) {},
                              {"No opened lidar in the sensor configuration folder"}}),
    [](const ::testing::TestParamInfo<LidarStartFailureCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
