// lidar_bridge in replay mode on a replay clock the test drives, against a
// master of its own (it switches /use_sim_time on). Each lidar's replay
// channel is fed one revolution at a time; the clock moves on only once the
// node has parsed what was fed, and the next revolution is fed only once the
// node published the one before, so every tick has exactly one revolution to
// publish. The clouds are judged by their stamps and points, never by when
// they came:
//   * a timer that fires twice at one node time (the clock moves on by one
//     and a half timer periods per step) publishes each revolution once on
//     each topic, whole, with stamps that strictly increase;
//   * once the clock went back (a replay played again), no cloud holds a
//     point of the pass before, also when a tick comes before the new pass's
//     first packet; and the new pass comes out at once also when the last
//     packets of the pass before arrive after the clock went back (a replay
//     started while another ran);
//   * a cloud is a whole revolution: none at start-up or after a gap in the
//     traffic before the lidar covered one;
//   * on a replay at rates 1, 5 and 20, with two lidars turning at their own
//     pace, every revolution goes out once, whole, in order, under its own
//     stamp on its own topic and (for the fused lidar) on the fused one, also
//     when a tick finds several, and the node says nothing about losses;
//   * after a stall of the node (SIGSTOP) no revolution from before it goes
//     out, also one that closes only once the node went on, before its clock
//     caught up; the revolutions it missed are said at WARN with their
//     count.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <sensor_msgs/PointCloud2.h>

#include "common/shared_mem_ipc.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/temp_dir.h"
#include "lidar_node_test_support.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"
#include "ros_common/testing/topic_collector.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::ChildProcess;
using ros_testing::Collector;
using ros_testing::TestClock;
using ros_testing::WaitFor;
using Cloud = sensor_msgs::PointCloud2;
using State = ad_monitor_msgs::NodeStateInfo;

constexpr double kBound = 60.0;           // hang guard only
constexpr int kChannelTimeoutMs = 60000;  // hang guard only
/// The node's timer runs at 10 Hz of its clock.
const ros::Duration kPeriod(0.1);
/// What the parser says of a packet whose blocks lack their marker.
constexpr const char* kRefusedPacketLine = "skipping invalid VLP-16 packet";
/// Points of one VLP-16 packet: 12 blocks of 32 records, all in range.
constexpr std::size_t kPointsPerPacket = 384;

/// Revolution `r`: four VLP-16 packets a quarter turn apart (turned by r
/// degrees), every record at 5 m + r x 0.1 m, so that every point tells its
/// revolution. Its last packet closes it (the next one, a quarter turn on,
/// would reach its start again), and its cloud carries that packet's stamp.
std::uint16_t RevolutionAzimuth(int r, int quarter) {
  // Turned by less than a quarter, so that every revolution wraps past zero
  // between its last packet and the next one's first.
  return static_cast<std::uint16_t>((9000 * quarter + 100 * (r % 80)) % 36000);
}
std::uint16_t RevolutionDistance(int r) { return static_cast<std::uint16_t>(2500 + 50 * r); }  // x 2 mm

/// The revolutions whose points `msg` holds (sorted, each once), for lidars
/// at the origin of car_center; -1 for a point at no revolution's distance.
std::vector<int> RevolutionsOf(const Cloud& msg) {
  std::vector<int> revolutions;
  for (const Point& p : Points(msg)) {
    const double distance = std::sqrt(double{p.x} * p.x + double{p.y} * p.y + double{p.z} * p.z);
    const double r = (distance - 5.0) / 0.1;
    const int nearest = static_cast<int>(std::lround(r));
    revolutions.push_back(std::abs(r - nearest) < 0.05 ? nearest : -1);
  }
  std::sort(revolutions.begin(), revolutions.end());
  revolutions.erase(std::unique(revolutions.begin(), revolutions.end()), revolutions.end());
  return revolutions;
}

/// `msg` is revolution `r`, whole: its four packets and nothing else.
void ExpectRevolution(const Cloud& msg, int r) {
  EXPECT_EQ(RevolutionsOf(msg), std::vector<int>{r});
  EXPECT_EQ(msg.width, 4 * kPointsPerPacket);
}

/// `clouds` are revolutions `first`, `first` + 1, ..., each once, stamped
/// `stamps` in order.
void ExpectRevolutionsFrom(int first, const std::vector<Cloud>& clouds, const std::vector<ros::Time>& stamps) {
  EXPECT_EQ(clouds.size(), stamps.size());
  for (std::size_t i = 0; i < std::min(clouds.size(), stamps.size()); ++i) {
    EXPECT_EQ(clouds[i].header.stamp, stamps[i]) << i;
    ExpectRevolution(clouds[i], first + static_cast<int>(i));
  }
}

/// A VLP-16 fed through its replay channel (the handshake mode: a frame is
/// written once the node took the one before).
class ReplayChannel {
 public:
  explicit ReplayChannel(const std::string& lidar) : channel_(lidar, 1206, false) {}
  bool ready() const { return channel_.is_ready(); }

  /// The first packet of revolution `r`, recorded at `at`.
  void SendOpening(int r, const ros::Time& at) { SendQuarter(r, 0, at); }
  /// Packet `quarter` (0-3) of revolution `r`, recorded at `at`.
  void SendQuarter(int r, int quarter, const ros::Time& at) {
    Send(Vlp16Packet(RevolutionAzimuth(r, quarter), RevolutionDistance(r)), at);
  }
  /// The packets of revolution `r` after its first, spread over (from, to),
  /// and the first of r + 1 at `to`: the node's next cloud is revolution r,
  /// stamped with its last packet's time, which this returns.
  ros::Time SendRest(int r, const ros::Time& from, const ros::Time& to) {
    const ros::Duration quarter = (to - from) * 0.25;
    for (int q = 1; q < 4; ++q) Send(Vlp16Packet(RevolutionAzimuth(r, q), RevolutionDistance(r)), from + quarter * q);
    SendOpening(r + 1, to);
    return from + quarter * 3;
  }
  /// A packet the parser refuses, saying so: once the node's output holds
  /// that line, it parsed every packet sent before it.
  void SendRefused(const ros::Time& at) { Send(std::vector<std::uint8_t>(1206, 0), at); }
  /// The four packets of revolution `r` over (from, from + period) as a
  /// replay that waits for no reader offers them: each goes in only when the
  /// channel's slot is free, else it is dropped.
  void OfferRevolution(int r, const ros::Time& from, const ros::Duration& period) {
    for (int q = 0; q < 4; ++q) {
      const auto packet = Vlp16Packet(RevolutionAzimuth(r, q), RevolutionDistance(r));
      channel_.set(packet.data(), static_cast<int>(packet.size()), (from + period * (0.25 * q)).toNSec(), 0);
    }
  }

 private:
  void Send(const std::vector<std::uint8_t>& packet, const ros::Time& at) {
    ASSERT_EQ(channel_.set(packet.data(), static_cast<int>(packet.size()), at.toNSec(), kChannelTimeoutMs), 0);
  }
  sensor::SharedMemIPC channel_;
};

/// The node under test with two VLP-16s in replay mode, named (as are their
/// channels) for this test process: `a_`, marked for fusion, whose clouds are
/// judged on its own topic and on the fused one, and `b_`, which hands a
/// revolution out once, for a tick that must be seen while `a_` has nothing
/// new.
class LidarSimClockTest : public testing::ShmTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ros_testing::InitTestNode("lidar_node_sim_clock_test")) << "no ROS master from the fixture";
    nh_ = std::make_unique<ros::NodeHandle>();
    spinner_ = std::make_unique<ros::AsyncSpinner>(1);
    spinner_->start();
    ros::param::set("/use_sim_time", true);  // for the node started below
    clock_ = std::make_unique<TestClock>(*nh_);
    clock_->Set(ros::Time(1000, 0));

    a_ = LidarSpec{testing::UniqueName("clock_a"), "VLP16db", true, true, "car_center", 0, {0, 0, 0}};
    b_ = LidarSpec{testing::UniqueName("clock_b"), "VLP16db", true, false, "car_center", 0, {0, 0, 0}};
    b_.max_output_count = 0;
    WriteConfig(config_, {a_, b_});
    const std::string fusion_topic = "/" + Unique("clock") + "/fusion";
    a_clouds_ = std::make_unique<Collector<Cloud>>(*nh_, LidarCloudTopic(a_.name));
    fused_clouds_ = std::make_unique<Collector<Cloud>>(*nh_, fusion_topic);
    b_clouds_ = std::make_unique<Collector<Cloud>>(*nh_, LidarCloudTopic(b_.name));
    Collector<State> states(*nh_, "/node_state");
    a_channel_ = std::make_unique<ReplayChannel>(a_.name);
    b_channel_ = std::make_unique<ReplayChannel>(b_.name);
    ASSERT_TRUE(a_channel_->ready());
    ASSERT_TRUE(b_channel_->ready());

    const std::string node_name = Unique("lidar_clock");
    output_ = log_dir_.File("node.log");
    node_ = std::make_unique<ChildProcess>(
        ORVANTA_LIDAR_BRIDGE,
        std::vector<std::string>{"__name:=" + node_name, "_sensor_config_folder:=" + config_.path(), "_replay:=true",
                                 "_enable_record:=false", "_timer_frequency:=" + timer_frequency_,
                                 "/sensor/lidar/fusion/point_cloud:=" + fusion_topic},
        output_);
    ASSERT_GT(node_->pid(), 0);

    // Running: its timer exists, so the clock's first step makes it tick.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const State& s : states.All()) {
            if (s.pid == static_cast<std::uint32_t>(node_->pid()) && s.status == State::RUNNING) return true;
          }
          return false;
        },
        kBound))
        << Output();
    // And every cloud it publishes from now on reaches this test.
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto topics = ros_testing::TopicsWithSubscribers("/" + node_name);
          for (const std::string& topic : {LidarCloudTopic(a_.name), fusion_topic, LidarCloudTopic(b_.name)}) {
            if (std::find(topics.begin(), topics.end(), topic) == topics.end()) return false;
          }
          return true;
        },
        kBound))
        << Output();
  }

  void TearDown() override {
    if (node_) {
      EXPECT_TRUE(node_->Signal(SIGINT));
      const auto status = node_->WaitExit(kBound);
      EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Output();
      node_.reset();
    }
    a_channel_.reset();
    b_channel_.reset();
    a_clouds_.reset();
    fused_clouds_.reset();
    b_clouds_.reset();
    clock_.reset();
    if (spinner_) spinner_->stop();
    spinner_.reset();
    nh_.reset();
    ros::shutdown();
    // The lidars' channels are gone with their last user.
    testing::ShmTest::TearDown();
  }

  static std::string LidarCloudTopic(const std::string& name) { return "/sensor/lidar/" + name + "/point_cloud"; }
  std::string Output() const { return ros_testing::ReadFile(output_); }

  /// Stops the node (SIGINT), which says its last lines, and returns its
  /// output.
  std::string StopNode() {
    EXPECT_TRUE(node_->Signal(SIGINT));
    const auto status = node_->WaitExit(kBound);
    EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Output();
    node_.reset();
    return Output();
  }

  /// Sends a packet the parser refuses on `channel` and waits until the node
  /// said so: it parsed every packet sent before.
  void Parse(ReplayChannel& channel) {
    channel.SendRefused(clock_->now());
    ++refused_;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string output = Output();
          int lines = 0;
          for (auto at = output.find(kRefusedPacketLine); at != std::string::npos;
               at = output.find(kRefusedPacketLine, at + 1)) {
            ++lines;
          }
          return lines >= refused_;
        },
        kBound))
        << Output();
  }

  /// Revolution `r` of `a_` over (now, now + step), its opening packet sent
  /// before, and the opening packet of r + 1 at now + step; once the node
  /// parsed them, the clock moves on by `step`, and the cloud of r is waited
  /// for on both of `a_`'s topics. Returns its stamp.
  ros::Time Step(int r, const ros::Duration& step) {
    const ros::Time to = clock_->now() + step;
    const ros::Time stamp = a_channel_->SendRest(r, clock_->now(), to);
    Parse(*a_channel_);
    clock_->Set(to);
    EXPECT_TRUE(WaitFor([&] { return HasStamp(*a_clouds_, stamp) && HasStamp(*fused_clouds_, stamp); }, kBound))
        << "no cloud stamped " << stamp << "\n"
        << Output();
    return stamp;
  }

  /// Revolution `r` of `b_` up to the clock's time, parsed; then ticks the
  /// node until it published that cloud: the clock moves on a period, and
  /// again only when no cloud of `b_` came for long (a clock message the
  /// timer missed), so that no tick of a later time is pending once it came.
  /// Returns whether it came.
  bool TickUntilBPublishes(int r) {
    // Counted before the packets go out: a tick at the clock's time may
    // publish them as soon as they are parsed.
    const std::size_t before = b_clouds_->Count();
    b_channel_->SendOpening(r, clock_->now() - kPeriod);
    b_channel_->SendRest(r, clock_->now() - kPeriod, clock_->now());
    Parse(*b_channel_);
    return TickUntil([&] { return b_clouds_->Count() > before; });
  }

  /// Moves the clock on a period, and again only when `done` did not come
  /// true for long. Returns whether it did.
  template <class Done>
  bool TickUntil(Done done) {
    return WaitFor(
        [&] {
          clock_->Set(clock_->now() + kPeriod);
          return WaitFor(done, kBound / 4);
        },
        kBound);
  }

  /// The clouds of `a_` on its own topic and on the fused topic, each
  /// without the first `skip_a` or `skip_fused` of them.
  std::vector<std::pair<const char*, std::vector<Cloud>>> CloudsOfA(std::size_t skip_a = 0,
                                                                    std::size_t skip_fused = 0) {
    auto a = a_clouds_->All();
    auto fused = fused_clouds_->All();
    a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(skip_a));
    fused.erase(fused.begin(), fused.begin() + static_cast<std::ptrdiff_t>(skip_fused));
    return {std::make_pair("own topic", a), std::make_pair("fused topic", fused)};
  }

  /// Waits until the last of `stamps` is on both of `a_`'s topics, stops
  /// the node, and expects revolutions 0, 1, ... under `stamps` on each.
  void ExpectOnBothTopicsOnceStopped(const std::vector<ros::Time>& stamps) {
    EXPECT_TRUE(
        WaitFor([&] { return HasStamp(*a_clouds_, stamps.back()) && HasStamp(*fused_clouds_, stamps.back()); }, kBound))
        << Output();
    StopNode();
    for (const auto& [topic, clouds] : CloudsOfA()) {
      SCOPED_TRACE(topic);
      ExpectRevolutionsFrom(0, clouds, stamps);
    }
  }

  /// `output`'s last shed line of `a_` counts `missed` revolutions not
  /// published since start, at WARN (said in one line or over several: a
  /// tick may come before the node parsed every packet of a stall).
  void ExpectMissedSaid(const std::string& output, int missed) {
    const std::string total = "since start: " + std::to_string(missed) + " revolutions not published";
    const std::size_t at = output.rfind(total);
    ASSERT_NE(at, std::string::npos) << total << "\n" << output;
    const std::size_t line_start = output.rfind('\n', at) + 1;
    const std::string line = output.substr(line_start, output.find('\n', at) - line_start);
    EXPECT_NE(line.find("lidar " + a_.name + ": "), std::string::npos) << line;
    EXPECT_NE(line.find("warning"), std::string::npos) << "not at WARN: " << line;
    EXPECT_EQ(output.find("since start: " + std::to_string(missed + 1) + " revolutions"), std::string::npos)
        << output;
  }

  /// The stamps of `a_`'s clouds on each of its topics are `stamps`.
  void ExpectStampsOfA(const std::vector<ros::Time>& stamps) {
    for (const auto& [topic, clouds] : CloudsOfA()) {
      SCOPED_TRACE(topic);
      std::vector<ros::Time> got;
      for (const Cloud& c : clouds) got.push_back(c.header.stamp);
      EXPECT_EQ(got, stamps);
    }
  }

  static bool HasStamp(Collector<Cloud>& clouds, const ros::Time& stamp) {
    for (const Cloud& c : clouds.All()) {
      if (c.header.stamp == stamp) return true;
    }
    return false;
  }

  std::unique_ptr<ros::NodeHandle> nh_;
  std::unique_ptr<ros::AsyncSpinner> spinner_;
  std::unique_ptr<TestClock> clock_;
  testing::TempDir config_{"lidar_clock_config"};
  testing::TempDir log_dir_{"lidar_clock_log"};
  std::string output_;
  LidarSpec a_, b_;
  std::unique_ptr<Collector<Cloud>> a_clouds_, fused_clouds_, b_clouds_;
  std::unique_ptr<ReplayChannel> a_channel_, b_channel_;
  std::unique_ptr<ChildProcess> node_;
  int refused_ = 0;
  std::string timer_frequency_ = "10.0";
};

// Steps of one and a half periods: every other step crosses two of the
// timer's periods, and the timer, catching up, calls twice while the node's
// clock stands at one time.
TEST_F(LidarSimClockTest, ATimerFiringTwiceAtOneNodeTimePublishesEachRevolutionOnce) {
  constexpr int kSteps = 12;
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps;
  for (int r = 0; r < kSteps; ++r) stamps.push_back(Step(r, kPeriod * 1.5));

  for (const auto& [topic, clouds] : CloudsOfA()) {
    SCOPED_TRACE(topic);
    for (std::size_t i = 1; i < clouds.size(); ++i) {
      EXPECT_LT(clouds[i - 1].header.stamp, clouds[i].header.stamp)
          << "cloud " << i << " does not follow the one before";
    }
    ExpectRevolutionsFrom(0, clouds, stamps);
  }
}

// A tick at a new node time with no packet of `a_` parsed since the tick
// before (its parser lagging behind the replay): `a_` still keeps the
// revolution it handed out, which must not go out again under the stamp it
// already carried. `b_` has a revolution to publish, so that tick is seen.
TEST_F(LidarSimClockTest, ATickWithNothingNewParsedPublishesNoCloudAgain) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps;
  for (int r = 0; r < 3; ++r) stamps.push_back(Step(r, kPeriod));

  ASSERT_TRUE(TickUntilBPublishes(50)) << Output();  // `b_`'s revolution numbered apart

  stamps.push_back(Step(3, kPeriod));
  for (const auto& [topic, clouds] : CloudsOfA()) {
    SCOPED_TRACE(topic);
    std::vector<ros::Time> got;
    for (const Cloud& c : clouds) got.push_back(c.header.stamp);
    EXPECT_EQ(got, stamps) << "each revolution once, under its own stamp";
    for (std::size_t i = 0; i < std::min(clouds.size(), stamps.size()); ++i) {
      if (clouds[i].header.stamp == stamps[i]) ExpectRevolution(clouds[i], static_cast<int>(i));
    }
  }
}

// The clock goes back and the timer ticks before the new pass's first packet:
// `b_` has a revolution of the new pass to publish, so that tick is seen; `a_`
// keeps the last revolution of the pass before, which must not come out again.
TEST_F(LidarSimClockTest, AfterTheClockWentBackNoCloudHoldsAPointOfThePassBefore) {
  a_channel_->SendOpening(0, clock_->now());
  for (int r = 0; r < 3; ++r) Step(r, kPeriod);
  const std::size_t old_a = a_clouds_->Count();
  const std::size_t old_fused = fused_clouds_->Count();

  // The second pass starts 500 s before the first: `b_` has its first
  // revolution when the clock goes back, `a_` nothing of the new pass.
  constexpr int kSecondPass = 50;  // revolution numbers of its own
  const ros::Time back(500, 0);
  clock_->Set(back);
  // A timer whose clock went back fires a period after the point it went
  // back to, as far as it saw that point. `a_` has nothing new on these
  // ticks.
  ASSERT_TRUE(TickUntilBPublishes(kSecondPass)) << Output();

  // The second pass of `a_`, from where the clock stands.
  a_channel_->SendOpening(kSecondPass + 1, clock_->now());
  std::vector<ros::Time> stamps;
  for (int r = kSecondPass + 1; r < kSecondPass + 4; ++r) stamps.push_back(Step(r, kPeriod));

  for (const auto& [topic, clouds] : CloudsOfA(old_a, old_fused)) {
    SCOPED_TRACE(topic);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
      std::vector<int> old;  // revolutions of the pass before
      for (int rev : RevolutionsOf(clouds[i])) {
        if (rev >= 0 && rev < kSecondPass) old.push_back(rev);
      }
      EXPECT_TRUE(old.empty()) << "cloud " << i << " after the clock went back, stamped " << clouds[i].header.stamp
                               << ", holds points of revolutions " << ::testing::PrintToString(old)
                               << " of the pass before";
    }
    // The new pass comes out whole, each revolution once.
    ExpectRevolutionsFrom(kSecondPass + 1, clouds, stamps);
  }
}

// A replay started while another runs: the clock goes back, the node drops
// what it kept of the pass before, and then the first bridge's last packets
// still arrive, stamped ahead of the new pass, and go out. The new pass's
// revolutions must come out at once, not once its clock passed the stamps of
// the pass before.
TEST_F(LidarSimClockTest, LatePacketsOfThePassBeforeDoNotHoldBackTheNewPass) {
  a_channel_->SendOpening(0, clock_->now());
  for (int r = 0; r < 3; ++r) Step(r, kPeriod);
  const ros::Time first_pass_end = clock_->now();

  constexpr int kSecondPass = 50;
  clock_->Set(ros::Time(500, 0));
  ASSERT_TRUE(TickUntilBPublishes(kSecondPass)) << Output();

  // The first bridge's last revolution of `a_`, after the clock went back.
  a_channel_->SendOpening(3, first_pass_end);
  const ros::Time late = a_channel_->SendRest(3, first_pass_end, first_pass_end + kPeriod);
  Parse(*a_channel_);
  ASSERT_TRUE(TickUntil([&] { return HasStamp(*a_clouds_, late) && HasStamp(*fused_clouds_, late); })) << Output();
  const std::size_t old_a = a_clouds_->Count();
  const std::size_t old_fused = fused_clouds_->Count();

  a_channel_->SendOpening(kSecondPass + 1, clock_->now());
  std::vector<ros::Time> stamps;
  for (int r = kSecondPass + 1; r < kSecondPass + 3; ++r) stamps.push_back(Step(r, kPeriod));

  for (const auto& [topic, clouds] : CloudsOfA(old_a, old_fused)) {
    SCOPED_TRACE(topic);
    ExpectRevolutionsFrom(kSecondPass + 1, clouds, stamps);
  }
}

// A cloud is one whole revolution. At start-up (a node that was just started,
// or restarted by its supervisor, while the lidar turns) and after a gap in
// the lidar's traffic (the node stopped for a while, a replay that skipped
// ahead), a tick that finds less than a revolution publishes nothing for that
// lidar; the revolution comes out whole once its last packet is in, with no
// packet of the next, and never joined to packets from before the gap.
TEST_F(LidarSimClockTest, NoCloudIsPublishedBeforeTheLidarCoveredAWholeRevolution) {
  const ros::Duration quarter = kPeriod * 0.25;
  std::vector<ros::Time> stamps;
  int b_revolution = 100;  // `b_`'s revolutions numbered apart
  // A half revolution, the gap, a half revolution of its own, and the rest.
  const ros::Time start = clock_->now();
  for (const auto& [r, at] : {std::make_pair(0, start), std::make_pair(20, start + ros::Duration(15))}) {
    SCOPED_TRACE(r);
    const std::size_t before = a_clouds_->Count();
    for (int q = 0; q < 3; ++q) a_channel_->SendQuarter(r, q, at + quarter * q);
    Parse(*a_channel_);
    if (clock_->now() < at + quarter * 2) clock_->Set(at + quarter * 2);
    ASSERT_TRUE(TickUntilBPublishes(b_revolution++)) << Output();
    EXPECT_EQ(a_clouds_->Count(), before) << "a cloud of less than a revolution";

    a_channel_->SendQuarter(r, 3, at + quarter * 3);
    Parse(*a_channel_);
    stamps.push_back(at + quarter * 3);
    ASSERT_TRUE(TickUntil([&] { return HasStamp(*a_clouds_, stamps.back()); })) << Output();
  }
  const auto clouds = a_clouds_->All();
  ASSERT_EQ(clouds.size(), 2u);
  EXPECT_EQ(clouds[0].header.stamp, stamps[0]);
  ExpectRevolution(clouds[0], 0);
  EXPECT_EQ(clouds[1].header.stamp, stamps[1]);
  ExpectRevolution(clouds[1], 20);
}

// A replay's clock stops with its last packet, between two ticks of the
// node's timer: the revolution that packet closed goes out all the same,
// although no tick comes any more.
TEST_F(LidarSimClockTest, TheLastRevolutionGoesOutOnceTheClockStandsStill) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps{Step(0, kPeriod)};
  const ros::Time from = clock_->now();
  stamps.push_back(a_channel_->SendRest(1, from, from + kPeriod));
  Parse(*a_channel_);
  clock_->Set(stamps.back());  // before the next tick's time, and no further
  ExpectOnBothTopicsOnceStopped(stamps);
}

// Two revolutions close between two ticks (a tick that comes late): each goes
// out once on the lidar's own topic and once on the fused one, neither giving
// way to the newer.
TEST_F(LidarSimClockTest, RevolutionsClosedBetweenTwoTicksEachGoOutOnBothTopics) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps{Step(0, kPeriod)};
  const ros::Time from = clock_->now();
  // Sent at once, without waiting for the node in between.
  stamps.push_back(a_channel_->SendRest(1, from, from + kPeriod));
  stamps.push_back(a_channel_->SendRest(2, from + kPeriod, from + kPeriod * 2));
  Parse(*a_channel_);
  clock_->Set(from + kPeriod * 2);
  ExpectOnBothTopicsOnceStopped(stamps);
}

// The node is stopped (SIGSTOP) for seconds of wall time while its lidar
// turns on and the replay's clock runs 30 s ahead: once it goes on, the
// revolutions recorded while it stood are history (its clock passed them
// seconds of wall time ago). None of them goes out, and they are said at
// WARN with their count; the revolutions after the stall go out as before.
TEST_F(LidarSimClockTest, AfterAStallOfTheNodeNoRevolutionFromBeforeItGoesOut) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps;
  for (int r = 0; r < 3; ++r) stamps.push_back(Step(r, kPeriod));
  const ros::Time stopped_at = clock_->now();

  ASSERT_TRUE(node_->Signal(SIGSTOP));
  // Revolutions 3 to 6 and the first packet of 7, recorded while the node
  // stands; the channel takes them once it goes on.
  std::thread lidar([&] {
    for (int r = 3; r <= 6; ++r) a_channel_->SendRest(r, stopped_at + kPeriod * (r - 3), stopped_at + kPeriod * (r - 2));
  });
  // At 15 times real time: 2 s of wall time, longer on a loaded machine.
  const ros::Time resumed_at = stopped_at + ros::Duration(30);
  clock_->RunUntil(resumed_at, 15.0);
  EXPECT_TRUE(node_->Signal(SIGCONT));
  lidar.join();

  a_channel_->SendOpening(20, clock_->now());
  for (int r = 20; r < 22; ++r) stamps.push_back(Step(r, kPeriod));
  const std::string output = StopNode();

  for (const auto& [topic, clouds] : CloudsOfA()) {
    SCOPED_TRACE(topic);
    for (const Cloud& c : clouds) {
      EXPECT_TRUE(c.header.stamp <= stopped_at || c.header.stamp >= resumed_at)
          << "a cloud stamped " << c.header.stamp << " went out once the clock stood at " << resumed_at;
    }
  }
  ExpectStampsOfA(stamps);
  ExpectMissedSaid(output, 4);
}

// The node is stopped (SIGSTOP) for 20 revolutions of its lidar while the
// replay runs on at its pace and drops the packets its channel has no room
// for, as a replay that no longer waits for the node does. The node never
// sees those revolutions; it counts them from the gap in the recorded
// revolutions, so that what its topics carry and what it says it did not
// publish are every recorded revolution.
TEST_F(LidarSimClockTest, ANodeStoppedWhileTheReplayDropsItsPacketsCountsTheRevolutionsItsTopicsLack) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps;
  // Enough revolutions for the node to know its lidar's period.
  for (int r = 0; r < 10; ++r) stamps.push_back(Step(r, kPeriod));

  ASSERT_TRUE(node_->Signal(SIGSTOP));
  for (int r = 10; r < 30; ++r) {
    const ros::Time from = clock_->now();
    a_channel_->OfferRevolution(r, from, kPeriod);
    clock_->Set(from + kPeriod);
    std::this_thread::sleep_for(std::chrono::milliseconds(75));  // at about real time: 1.5 s in all
  }
  EXPECT_TRUE(node_->Signal(SIGCONT));

  // After the stop a loaded machine may starve the node past the stale
  // bound: each later revolution goes out or is counted, not waited for.
  a_channel_->SendOpening(30, clock_->now());
  std::vector<ros::Time> after;
  for (int r = 30; r < 33; ++r) {
    const ros::Time from = clock_->now();
    after.push_back(a_channel_->SendRest(r, from, from + kPeriod));
    Parse(*a_channel_);
    clock_->Set(from + kPeriod);
  }
  WaitFor([&] { return HasStamp(*a_clouds_, after.back()) && HasStamp(*fused_clouds_, after.back()); }, kBound / 4);
  const std::string output = StopNode();

  const std::string since = "since start: ";
  const std::size_t at = output.rfind(since);
  ASSERT_NE(at, std::string::npos) << output;
  const std::uint64_t counted = std::stoull(output.substr(at + since.size()));
  for (const auto& [topic, clouds] : CloudsOfA()) {
    SCOPED_TRACE(topic);
    std::vector<ros::Time> got;
    for (const Cloud& c : clouds) got.push_back(c.header.stamp);
    ASSERT_GE(got.size(), stamps.size());
    EXPECT_EQ(std::vector<ros::Time>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(stamps.size())), stamps);
    // The rest: revolutions of after the stop, each once, in order.
    std::size_t next = 0;
    for (std::size_t i = stamps.size(); i < got.size(); ++i) {
      while (next < after.size() && after[next] != got[i]) ++next;
      ASSERT_LT(next, after.size()) << "cloud " << got[i] << " is no revolution recorded after the stop, or out of order";
      ++next;
    }
    const std::size_t published_after = got.size() - stamps.size();
    // The 20 the stop cost, and any later one that went stale, are counted.
    EXPECT_EQ(counted, 20u + after.size() - published_after) << output;
  }
}

// A revolution still open when the node stopped closes only once it goes on
// (its last packet waited in the channel), and the node judges it at once,
// while its clock may still read the time before the stop: the clock
// messages of the stop reach it only after it went on, and whether they come
// before that revolution is a race. Here the node's clock loses that race
// every time: it ran at its pace up to the stop, and no clock message comes
// during the stop or for a moment after it. The revolution is as old as the
// stop all the same (seconds of wall time since the clock passed it): it is
// counted, not published; the revolutions after the stop go out.
TEST_F(LidarSimClockTest, ARevolutionThatClosesOnlyAfterAStallIsAsOldAsTheStall) {
  a_channel_->SendOpening(0, clock_->now());
  std::vector<ros::Time> stamps{Step(0, kPeriod)};
  // Revolution 1 (its first packet sent by the step) up to its last packet,
  // parsed; the clock runs on at its pace past that packet's time, but less
  // than a second.
  const ros::Time from = clock_->now();
  for (int q = 1; q < 3; ++q) a_channel_->SendQuarter(1, q, from + kPeriod * (0.25 * q));
  Parse(*a_channel_);
  const ros::Time closing = from + kPeriod * 0.75;
  clock_->RunUntil(from + ros::Duration(0.6), 1.0);

  ASSERT_TRUE(node_->Signal(SIGSTOP));
  a_channel_->SendQuarter(1, 3, closing);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the stop; longer on a loaded machine
  EXPECT_TRUE(node_->Signal(SIGCONT));
  Parse(*a_channel_);  // revolution 1 closed, the node woke for it
  // Long enough for the node to have judged it while its clock stands.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  clock_->Set(clock_->now() + ros::Duration(4));

  a_channel_->SendOpening(20, clock_->now());
  for (int r = 20; r < 22; ++r) stamps.push_back(Step(r, kPeriod));
  const std::string output = StopNode();
  EXPECT_FALSE(HasStamp(*a_clouds_, closing) || HasStamp(*fused_clouds_, closing))
      << "the revolution that closed after the stop went out";
  ExpectStampsOfA(stamps);
  ExpectMissedSaid(output, 1);
}

/// The node with a timer of one tick every 10 s of its clock.
class LidarSlowTimerTest : public LidarSimClockTest {
 protected:
  void SetUp() override {
    timer_frequency_ = "0.1";
    LidarSimClockTest::SetUp();
  }
};

// A revolution goes out as soon as its last packet is in, not at the node's
// next tick: the clock moves on (so it never stands still) but stays short
// of the first tick, and each revolution comes out on both of its topics.
TEST_F(LidarSlowTimerTest, ARevolutionGoesOutWhenItClosesWithoutWaitingForATick) {
  const ros::Time start = clock_->now();
  a_channel_->SendOpening(0, start);
  std::vector<ros::Time> stamps;
  for (int r = 0; r < 3; ++r) {
    const ros::Time from = start + ros::Duration(0.1 * r);
    stamps.push_back(a_channel_->SendRest(r, from, from + ros::Duration(0.1)));
    Parse(*a_channel_);
    const ros::Time due = stamps.back();
    ASSERT_TRUE(WaitFor(
        [&] {
          // Half a millisecond at a time, far from the tick 10 s after the
          // start.
          clock_->Set(clock_->now() + ros::Duration(0.0005));
          return HasStamp(*a_clouds_, due) && HasStamp(*fused_clouds_, due);
        },
        kBound))
        << "no cloud stamped " << due << " before the first tick\n"
        << Output();
  }
  ASSERT_LT(clock_->now(), start + ros::Duration(9.0));
  ExpectOnBothTopicsOnceStopped(stamps);
}

/// One lidar's part of a replay: `count` revolutions numbered from `first`,
/// one every `period` from `start`, each stamped with its last packet; no
/// packet follows the last one.
struct RecordedLidar {
  ReplayChannel* channel;
  int first;
  int count;
  ros::Time start;
  ros::Duration period;

  /// The stamp of revolution `i`'s cloud: its last packet's.
  ros::Time Stamp(int i) const { return At(4 * i + 3); }
  /// Packet `k` in the order of recording: revolution k / 4, quarter k % 4.
  int Packets() const { return 4 * count; }
  ros::Time At(int k) const { return start + period * (k / 4) + period * (0.25 * (k % 4)); }
  void Send(int k) const { channel->SendQuarter(first + k / 4, k % 4, At(k)); }
};

class LidarRateTest : public LidarSimClockTest, public ::testing::WithParamInterface<double> {};

// A replay at rate 1, 5 and 20 of two lidars on their own clocks: `a_` (also
// fused) turns at 10 Hz, `b_` at about 14 Hz and out of phase, so that a
// tick of the node's timer finds several revolutions of each at the faster
// rates, and never a revolution boundary of one at the other's. Every packet
// is fed once the clock passed its recorded time, and the clock moves on only
// once the node is at most a little behind it (a loaded machine slows the
// replay down, it does not make the node fall behind). Every revolution goes
// out once, whole, in order, on its lidar's topic under its own stamp; the
// fused topic carries every revolution of `a_` once, whole, in order under
// its own stamp, also when a tick found several; and the node says nothing
// of losses or stamp jumps.
TEST_P(LidarRateTest, EveryRevolutionGoesOutOnceWholeUnderItsOwnStamp) {
  const double rate = GetParam();
  const ros::Time t0 = clock_->now() + ros::Duration(0.5);
  const std::vector<RecordedLidar> lidars = {
      {a_channel_.get(), 0, 20, t0 + ros::Duration(0.05), ros::Duration(0.1)},
      {b_channel_.get(), 50, 28, t0 + ros::Duration(0.013), ros::Duration(0.07)},
  };
  std::vector<Collector<Cloud>*> topics = {a_clouds_.get(), b_clouds_.get()};
  ros::Time last_packet = t0;
  for (const RecordedLidar& l : lidars) last_packet = std::max(last_packet, l.At(l.Packets() - 1));

  std::vector<std::unique_ptr<std::atomic<int>>> written;
  std::vector<std::thread> feeders;
  for (const RecordedLidar& l : lidars) {
    written.push_back(std::make_unique<std::atomic<int>>(0));
    std::atomic<int>* count = written.back().get();
    feeders.emplace_back([this, &l, count] {
      for (int k = 0; k < l.Packets(); ++k) {
        while (clock_->now() < l.At(k)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l.Send(k);
        ++*count;
      }
    });
  }
  // Kept up at `t`: every packet recorded by `t` fed, and a cloud stamped at
  // or after every revolution that closed more than 0.6 s before `t`.
  auto kept_up = [&](const ros::Time& t) {
    for (std::size_t i = 0; i < lidars.size(); ++i) {
      const RecordedLidar& l = lidars[i];
      int due_packets = 0;
      while (due_packets < l.Packets() && l.At(due_packets) <= t) ++due_packets;
      if (written[i]->load() < due_packets) return false;
      int due = 0;
      while (due < l.count && l.Stamp(due) + ros::Duration(0.6) <= t) ++due;
      if (due == 0) continue;
      const auto clouds = topics[i]->All();
      if (clouds.empty() || clouds.back().header.stamp < l.Stamp(due - 1)) return false;
    }
    return true;
  };
  clock_->RunUntil(last_packet + ros::Duration(1.0), rate, kept_up);
  for (std::thread& f : feeders) f.join();
  const RecordedLidar& a = lidars[0];
  EXPECT_TRUE(WaitFor([&] { return HasStamp(*fused_clouds_, a.Stamp(a.count - 1)); }, kBound)) << Output();
  const std::string output = StopNode();

  for (std::size_t i = 0; i < lidars.size(); ++i) {
    const RecordedLidar& l = lidars[i];
    SCOPED_TRACE(i == 0 ? "own topic of a" : "own topic of b");
    const auto clouds = topics[i]->All();
    EXPECT_EQ(clouds.size(), static_cast<std::size_t>(l.count)) << "revolutions recorded";
    for (std::size_t c = 0; c < std::min(clouds.size(), static_cast<std::size_t>(l.count)); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(clouds[c].header.stamp, l.Stamp(static_cast<int>(c)));
      ExpectRevolution(clouds[c], l.first + static_cast<int>(c));
    }
  }
  {
    SCOPED_TRACE("fused topic");
    const auto fused = fused_clouds_->All();
    EXPECT_EQ(fused.size(), static_cast<std::size_t>(a.count)) << "revolutions of a recorded";
    for (std::size_t c = 0; c < std::min(fused.size(), static_cast<std::size_t>(a.count)); ++c) {
      SCOPED_TRACE(c);
      EXPECT_EQ(fused[c].header.stamp, a.Stamp(static_cast<int>(c)));
      ExpectRevolution(fused[c], a.first + static_cast<int>(c));
    }
  }
  EXPECT_EQ(output.find("not published"), std::string::npos) << output;
  EXPECT_EQ(output.find("cloud stamps jumped"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Rates, LidarRateTest, ::testing::Values(1.0, 5.0, 20.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return "Rate" + std::to_string(static_cast<int>(info.param));
                         });

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
