// radar_bridge in replay mode on a replay clock, against a master of its own
// (it switches /use_sim_time on):
//   * on a clock that the test drives, a node (re)started into a replay reads
//     object lists before its first clock message. Those lists are dropped
//     with one warning, never published stamped 0; once the clock is known,
//     each list is stamped with the recorded time of its frames, the replay
//     clock's time when they were replayed, also before the node's clock has
//     moved into a new pass of the replay;
//   * recorded cycles whose objects all differ, written by the test or
//     replayed by the real replay_bridge at several rates and channel
//     buffers: each cycle goes out once as a whole list stamped with its
//     recorded time, or is counted in the node's "not published" lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ad_monitor_msgs/NodeStateInfo.h>
#include <ad_sensor_msgs/RadarConti.h>

#include "common/record_file_writer.h"
#include "devhub/testing/shm.h"
#include "groundwork/testing/temp_dir.h"
#include "ros_common/testing/replay_log.h"
#include "ros_common/testing/ros_master.h"
#include "ros_common/testing/test_clock.h"
#include "ros_common/testing/topic_collector.h"
#include "x08_replay_feed.h"

namespace orvanta {
namespace ros_ad {
namespace {

using ros_testing::WaitFor;

constexpr double kBound = 60.0;  // hang guard only
constexpr const char* kClockUnknownLine = "the node's clock (/clock) is not known yet";

// radar_bridge `node_name` in replay mode with one Continental X08 radar of
// the test's own, on the test's replay clock (/use_sim_time), its node states
// and lists collected. The clock is not published until the test sets it.
class RadarOnTestClock {
 public:
  RadarOnTestClock(const std::string& node_name, const std::string& folder)
      : node_name(node_name), log(folder + "/node.log") {
    radar_testing::SetX08ReplayParams(node_name, frame_id, folder);
    ros::param::set("/use_sim_time", true);  // for the node started below
    spinner.start();
  }

  /// Starts the node, waits until it reports RUNNING (the node-state
  /// heartbeat runs on the wall clock, known or not), then opens the radar's
  /// channel (unless a replay bridge is to write into it).
  ::testing::AssertionResult Start(bool open_channel = true) {
    node.emplace(ORVANTA_RADAR_BRIDGE, std::vector<std::string>{"__name:=" + node_name}, log);
    ::testing::AssertionResult running = radar_testing::StartedAndRunning(*node, states, log, kBound);
    if (!running || !open_channel) return running;
    feed.emplace(frame_id);
    if (!feed->ready()) return ::testing::AssertionFailure() << "the channel of " << frame_id << " is not ready";
    return ::testing::AssertionSuccess();
  }

  /// Whether a list stamped `stamp_ns` came within the hang guard.
  bool WaitForList(std::uint64_t stamp_ns) {
    return WaitFor(
        [&] {
          for (const auto& l : lists.All()) {
            if (l.header.stamp.toNSec() == stamp_ns) return true;
          }
          return false;
        },
        kBound);
  }

  const std::string node_name;
  // The node publishes a radar's lists on the topic of its frame id without
  // "_frame".
  const std::string radar = testing::UniqueName("radar");
  const std::string frame_id = radar + "_frame";
  const std::string topic = "/sensor/radar/" + radar;
  const std::string log;
  ros::NodeHandle nh;
  ros_testing::TestClock clock{nh};
  ros_testing::Collector<ad_monitor_msgs::NodeStateInfo> states{nh, "/node_state"};
  ros_testing::Collector<ad_sensor_msgs::RadarConti> lists{nh, topic};
  ros::AsyncSpinner spinner{1};
  std::optional<ros_testing::ChildProcess> node;
  std::optional<radar_testing::X08CycleFeed> feed;
};

// The fixture removes the test's channel (named for this process) however
// the test ends, and fails a test that left one behind.
class RadarNodeSimClockTest : public testing::ShmTest {};

using radar_testing::RecordedCycle;
using radar_testing::X08Cycle;

// The lists the node said it did not publish for `frame_id`: the sum of its
// "radar <frame id>: N object lists not published ..." lines.
std::uint64_t SaidNotPublished(const std::string& log, const std::string& frame_id) {
  const std::string head = "radar " + frame_id + ": ";
  const std::string tail = " object lists not published";
  std::uint64_t total = 0;
  for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + head.size())) {
    const std::size_t digits = at + head.size();
    std::size_t end = digits;
    while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
    if (end > digits && log.compare(end, tail.size(), tail) == 0) total += std::stoull(log.substr(digits, end - digits));
  }
  return total;
}

// Each published list is one whole recorded cycle (its objects, in order,
// stamped with the cycle's last frame), none comes twice or out of order, and
// the cycles not published are exactly the ones counted. `unseen` cycles may
// be neither: whole cycles that never reached the node (the replay bridge
// counts the frames its reader did not take, and a node never hears of a
// cycle after its last frame).
::testing::AssertionResult EachCycleOnceWholeOrCounted(const std::vector<RecordedCycle>& recorded,
                                                       const std::vector<ad_sensor_msgs::RadarConti>& lists,
                                                       std::uint64_t counted, std::uint64_t unseen = 0) {
  std::map<std::size_t, std::size_t> published;  // cycle -> times
  std::size_t last = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto& list = lists[i];
    std::optional<std::size_t> match;
    for (std::size_t k = 0; k < recorded.size() && !match; ++k) {
      const RecordedCycle& c = recorded[k];
      if (list.header.stamp.toNSec() != c.list_stamp_ns || list.object_list.size() != c.track_ids.size()) continue;
      bool same = true;
      for (std::size_t o = 0; o < c.track_ids.size(); ++o) {
        same = same && list.object_list[o].track_id == c.track_ids[o] &&
               list.object_list[o].recv_time_ns == c.object_ns[o];
      }
      if (same) match = k;
    }
    if (!match) {
      std::string objects;
      for (const auto& o : list.object_list) objects += " " + std::to_string(o.track_id) + "@" + std::to_string(o.recv_time_ns);
      return ::testing::AssertionFailure() << "list " << i << " of " << lists.size() << " (stamp "
                                           << list.header.stamp.toNSec() << ", " << list.object_list.size()
                                           << " objects:" << objects << ") is no whole recorded cycle";
    }
    if (++published[*match] > 1) return ::testing::AssertionFailure() << "cycle " << *match << " published twice";
    if (i > 0 && *match < last) {
      return ::testing::AssertionFailure() << "cycle " << *match << " published after cycle " << last;
    }
    last = *match;
  }
  const std::uint64_t accounted = published.size() + counted;
  if (accounted > recorded.size() || accounted + unseen < recorded.size()) {
    return ::testing::AssertionFailure() << recorded.size() << " cycles recorded, " << published.size()
                                         << " published and " << counted << " said not published (" << unseen
                                         << " may not have reached the node)";
  }
  return ::testing::AssertionSuccess();
}

// Cycles of four objects written into the node's channel, some of them
// damaged as a small channel buffer damages them: each whole cycle goes out
// once, at its own last frame (the last one too, without a cycle after it),
// a cycle without objects as a list stamped with its recorded time, and the
// others are counted, never mixed into a list.
TEST_F(RadarNodeSimClockTest, OnlyWholeCyclesArePublishedAndTheOthersAreCounted) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_whole_cycles_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_whole_cycles_test");
  {
    RadarOnTestClock radar("radar_whole_" + std::to_string(::getpid()), dir.path());
    const ros::Time start(1000, 0);
    radar.clock.Set(start);
    ASSERT_TRUE(radar.Start());
    auto& feed = *radar.feed;

    std::vector<RecordedCycle> recorded;
    for (std::uint16_t k = 0; k < 12; ++k) {
      recorded.push_back(X08Cycle(k, k == 9 ? 0 : 4, start.toNSec() + 50000000ull * (k + 1)));
    }
    for (std::size_t k = 0; k < recorded.size(); ++k) {
      const auto& frames = recorded[k].frames;
      for (std::size_t f = 0; f < frames.size(); ++f) {
        if (k == 3 && f == 2) continue;  // the second object's general message
        if (k == 5 && f == 0) continue;  // the status: its objects would join cycle 4
        if (k == 7) continue;            // the whole cycle
        feed.WriteFrame(frames[f]);
      }
    }
    ASSERT_TRUE(radar.WaitForList(recorded.back().list_stamp_ns))
        << "the last cycle was not published without a cycle after it\n"
        << ros_testing::ReadFile(radar.log);
    ASSERT_TRUE(radar.node->Signal(SIGINT));
    ASSERT_TRUE(radar.node->WaitExit(kBound).has_value());
    radar.spinner.stop();

    const std::string log = ros_testing::ReadFile(radar.log);
    EXPECT_TRUE(EachCycleOnceWholeOrCounted(recorded, radar.lists.All(), SaidNotPublished(log, radar.frame_id)))
        << log;
    EXPECT_EQ(radar.lists.Count(), 9u);
    // Counted by kind, over every loss line: a slow node's interval may end
    // between the damaged cycles.
    EXPECT_EQ(ros_testing::SumOfCountsBefore(log, " cycles with frames missing, "), 1u) << log;
    EXPECT_EQ(ros_testing::SumOfCountsBefore(log, " cycles skipped, "), 2u) << log;
    EXPECT_EQ(ros_testing::SumOfCountsBefore(log, " lists not taken in time, "), 0u) << log;
    EXPECT_EQ(ros_testing::SumOfCountsBefore(log, " lists read before the node's clock was known)"), 0u) << log;
  }
  ros::shutdown();
}

// The real replay_bridge replays a recording of distinct cycles into the
// node at a rate and with a channel buffer: every recorded cycle goes out
// once as a whole list or is counted, whatever the bridge's buffer lost (a
// buffer of 10 holds less than one cycle's frames) and whatever was read
// before the node's clock was known. The recording begins with two cycles
// without objects a second apart (so that its first frames reach the node
// whatever the buffer) and ends with one a second after the last.
struct BridgeCase {
  const char* name;
  double rate;
  int sender_buffer_size;
};

class RadarThroughTheReplayBridge : public RadarNodeSimClockTest, public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(RadarThroughTheReplayBridge, EachRecordedCycleIsPublishedOnceWholeOrCounted) {
  const BridgeCase& c = GetParam();
  ASSERT_TRUE(ros_testing::InitTestNode("radar_bridge_replay_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_bridge_replay_test");
  {
    RadarOnTestClock radar("radar_replayed_" + std::to_string(::getpid()), dir.path());

    constexpr std::uint64_t kSec = 1000000000ull;
    const std::uint64_t t0 = 1700000000ull * kSec;
    std::vector<RecordedCycle> recorded{X08Cycle(0, 0, t0), X08Cycle(1, 0, t0 + kSec)};
    for (std::uint16_t k = 2; k < 42; ++k) recorded.push_back(X08Cycle(k, 4, t0 + 2 * kSec + (k - 2) * 50000000ull));
    recorded.push_back(X08Cycle(42, 0, recorded.back().list_stamp_ns + kSec));
    const std::string rec = dir.File("radar.rec");
    {
      sensor::RecordFileWriteHandler writer(rec);
      ASSERT_TRUE(writer.is_open());
      ASSERT_EQ(writer.AddTopic(radar.frame_id, sensor::kCanRecordSize), AD_STATUS_SUCCESS);
      for (const RecordedCycle& cycle : recorded) {
        for (const auto& frame : cycle.frames) {
          std::vector<std::uint8_t> bytes = frame.record;
          sensor::RawData raw{bytes.data(), static_cast<std::uint32_t>(bytes.size()), frame.stamp_ns};
          ASSERT_EQ(writer.AppendEntry(radar.frame_id, &raw), AD_STATUS_SUCCESS);
        }
      }
    }
    const std::string config =
        dir.Write("replay.json", "{\"input_config\": {\"inputs\": [{\"filepath\": \"" + rec + "\"}]}}");

    ASSERT_TRUE(radar.Start(/*open_channel=*/false));
    ros_testing::ChildProcess bridge(
        ORVANTA_REPLAY_BRIDGE,
        {"__name:=radar_replay_bridge_" + std::to_string(::getpid()), "_input_config:=" + config, "_start:=0",
         "_duration:=0", "_sleep_offset_ns:=200000", "_base_path:=",
         "_sender_buffer_size:=" + std::to_string(c.sender_buffer_size), "_sim_time_rate:=200", "_pause:=false",
         "_rate:=" + std::to_string(c.rate), "_autostart:=false", "_run_with_keyboard_control:=false", "_rosbag:=",
         "_topic:=", "_time_field_smooth:=false"},
        dir.File("bridge.log"));
    ASSERT_TRUE(bridge.WaitExit(kBound).has_value()) << ros_testing::ReadFile(dir.File("bridge.log"));
    // Frames the node's reader did not take in time (a machine loaded beyond
    // its cores starves it) the bridge counts; a cycle that lost every frame
    // never reached the node, which cannot count it. Without such a loss
    // every cycle is published or counted by the node.
    const std::string bridge_log = ros_testing::ReadFile(dir.File("bridge.log"));
    const std::uint64_t bridge_lost = ros_testing::ReplayEntriesLost(bridge_log, radar.frame_id);
    // Until every cycle that reached the node was published or said not to
    // be (the node says its losses at least every 5 s, and at its stop).
    WaitFor(
        [&] {
          return radar.lists.Count() + SaidNotPublished(ros_testing::ReadFile(radar.log), radar.frame_id) +
                     bridge_lost >=
                 recorded.size();
        },
        kBound);
    ASSERT_TRUE(radar.node->Signal(SIGINT));
    ASSERT_TRUE(radar.node->WaitExit(kBound).has_value());
    radar.spinner.stop();

    const std::string log = ros_testing::ReadFile(radar.log);
    EXPECT_TRUE(EachCycleOnceWholeOrCounted(recorded, radar.lists.All(), SaidNotPublished(log, radar.frame_id),
                                            bridge_lost))
        << log << bridge_log;
  }
  ros::shutdown();
}

INSTANTIATE_TEST_SUITE_P(RatesAndBuffers, RadarThroughTheReplayBridge,
                         ::testing::Values(BridgeCase{"Rate1", 1.0, 100}, BridgeCase{"Rate5", 5.0, 100},
                                           BridgeCase{"Rate20", 20.0, 100}, BridgeCase{"Rate1Buffer10", 1.0, 10},
                                           BridgeCase{"Rate20Buffer10", 20.0, 10}),
                         [](const ::testing::TestParamInfo<BridgeCase>& info) { return std::string(info.param.name); });

TEST_F(RadarNodeSimClockTest, ListsReadBeforeTheClockIsKnownAreDroppedThenListsFollowTheClock) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_sim_clock_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_sim_clock_test");
  {
    // Not published yet: the node starts before its clock is known.
    RadarOnTestClock radar("radar_clock_" + std::to_string(::getpid()), dir.path());
    ASSERT_TRUE(radar.Start());
    auto& clock = radar.clock;
    auto& lists = radar.lists;
    auto& node = *radar.node;
    auto& feed = *radar.feed;
    const std::string& frame_id = radar.frame_id;
    const std::string& log = radar.log;

    // Cycles before the clock is known, recorded before its first time: the
    // node says once that it drops them; a node that stamped them would
    // publish them now.
    const ros::Time start(1000, 0);
    ros::Time recorded = start - ros::Duration(1.0);
    const ros::Time first_recorded = recorded;
    const ros::Duration recorded_step(0.001);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (lists.Count() > 0 || ros_testing::ReadFile(log).find(kClockUnknownLine) != std::string::npos) return true;
          feed.WriteCycleAt((recorded += recorded_step).toNSec());
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    {
      const auto early = lists.All();
      ASSERT_TRUE(early.empty()) << early.size() << " list(s) published before the node's clock was known, the first "
                                 << "stamped " << early.front().header.stamp;
    }
    // More cycles while the clock is still unknown: still nothing, no second warning.
    for (int i = 0; i < 5; ++i) feed.WriteCycleAt((recorded += recorded_step).toNSec());

    // The clock is set and runs (10 ms per step) while cycles recorded at its
    // times go on, until a list stamped well after its start arrives.
    const ros::Time later = start + ros::Duration(0.5);
    const ros::Duration step(ros_testing::TestClock::kTickSeconds);
    clock.Set(start);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& l : lists.All()) {
            if (l.header.stamp >= later) return true;
          }
          clock.Set(clock.now() + step);
          feed.WriteCycleAt(clock.now().toNSec());
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);
    const ros::Time end = clock.now();

    // A stop is served while the clock stands still.
    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    radar.spinner.stop();

    const auto all = lists.All();
    ASSERT_FALSE(all.empty());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const ros::Time stamp = all[i].header.stamp;
      ASSERT_FALSE(stamp.isZero()) << "list " << i << " stamped 0";
      // On the replay's time, not the wall clock (which reads far beyond it):
      // the first may be the cycle recorded before the clock was known.
      ASSERT_GE(stamp, first_recorded) << "list " << i;
      ASSERT_LE(stamp, end) << "list " << i << " not stamped on the node's clock";
      if (i > 0) {
        ASSERT_LE(all[i - 1].header.stamp, stamp) << "list " << i << " stamped before the one before it";
      }
      EXPECT_EQ(all[i].header.frame_id, frame_id);
      for (const auto& o : all[i].object_list) EXPECT_EQ(o.track_id, 5);
    }
    EXPECT_EQ(ros_testing::Occurrences(ros_testing::ReadFile(log), kClockUnknownLine), 1u) << ros_testing::ReadFile(log);
  }
  ros::shutdown();
}

// A fast replay played again: the first cycles of the new pass are read
// while the node's clock still reads the end of the pass before (its next
// clock message has not come). Each list carries the time its cycle was
// recorded at, in its own pass, and no two lists share a stamp.
TEST_F(RadarNodeSimClockTest, ListsAtTheStartOfAPassCarryTheirOwnTimesNotTheClockOfThePassBefore) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_new_pass_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_new_pass_test");
  {
    RadarOnTestClock radar("radar_pass_" + std::to_string(::getpid()), dir.path());
    ASSERT_TRUE(radar.Start());
    auto& clock = radar.clock;
    auto& lists = radar.lists;
    auto& node = *radar.node;
    auto& feed = *radar.feed;
    const std::string& log = radar.log;

    // The end of a pass: the clock stands at its last time, cycles of it
    // come until the node publishes.
    const ros::Time pass_end(1003, 0);
    const ros::Duration cycle(0.05);
    clock.Set(pass_end);
    ros::Time cycle_at = pass_end - ros::Duration(0.5);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (lists.Count() > 0) return true;
          if (cycle_at < pass_end) {
            feed.WriteCycleAt(cycle_at.toNSec());
            cycle_at += cycle;
          }
          return false;
        },
        kBound))
        << ros_testing::ReadFile(log);

    // The next pass starts at the recording's first time; the clock still
    // reads the end of the pass before. One cycle at a time, each until a
    // list came for it.
    const ros::Time pass_start(1000, 0);
    const std::size_t before_pass = lists.Count();
    std::vector<ros::Time> recorded;
    for (int k = 0; k < 8; ++k) {
      recorded.push_back(pass_start + ros::Duration(cycle.toSec() * k));
      const std::size_t before = lists.Count();
      feed.WriteCycleAt(recorded.back().toNSec());
      ASSERT_TRUE(WaitFor([&] { return lists.Count() > before; }, kBound)) << ros_testing::ReadFile(log);
    }
    // Lists of the pass before, still on their way, may have ended some of
    // those waits: the node is stopped only once the last cycle's list came.
    EXPECT_TRUE(radar.WaitForList(recorded.back().toNSec())) << "no list of the last cycle";

    ASSERT_TRUE(node.Signal(SIGINT));
    const auto status = node.WaitExit(kBound);
    ASSERT_TRUE(status.has_value());
    radar.spinner.stop();

    // The lists since the new pass began (the first may still be cycles of
    // the pass before, on their way) carry the new pass's recorded times, in
    // order.
    const auto all = lists.All();
    std::size_t i = before_pass;
    while (i < all.size() && all[i].header.stamp >= pass_end - ros::Duration(1.0) && all[i].header.stamp < pass_end) {
      ++i;
    }
    std::vector<ros::Time> seen;
    for (; i < all.size(); ++i) seen.push_back(all[i].header.stamp);
    std::string shown;
    for (const auto& t : seen) shown += " " + std::to_string(t.toSec());
    ASSERT_EQ(seen.size(), recorded.size()) << "stamps:" << shown;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k], recorded[k]) << "list " << k << " of the new pass, recorded at " << recorded[k];
    }
  }
  ros::shutdown();
}

// The node stopped (SIGSTOP) while the replay clock runs on 5 s at rate 1; a
// cycle recorded just after the stop waits in the radar's channel (a
// replay's backlog, as a socket's is live). Read after SIGCONT, 5 s after the
// clock reached its time, it is stale: counted, not published as current.
// The cycle after it goes out.
TEST_F(RadarNodeSimClockTest, ACycleReadLongAfterTheClockReachedItIsCountedNotPublished) {
  ASSERT_TRUE(ros_testing::InitTestNode("radar_stale_test")) << "no ROS master from the fixture";
  orvanta::testing::TempDir dir("radar_stale_test");
  {
    RadarOnTestClock radar("radar_stale_" + std::to_string(::getpid()), dir.path());
    ASSERT_TRUE(radar.Start());
    ros::Time at(1000, 0);
    radar.clock.Set(at);
    for (int k = 0; k < 20; ++k) {
      at += ros::Duration(0.05);
      radar.feed->WriteCycleAt(at.toNSec());
      radar.clock.RunUntil(at, 1.0);
    }
    ASSERT_TRUE(radar.WaitForList(at.toNSec())) << ros_testing::ReadFile(radar.log);

    ASSERT_TRUE(radar.node->Signal(SIGSTOP));
    const ros::Time stale_at = at + ros::Duration(0.05);
    std::thread backlog([&] { radar.feed->WriteCycleAt(stale_at.toNSec()); });
    radar.clock.RunUntil(stale_at + ros::Duration(5.0), 1.0);
    ASSERT_TRUE(radar.node->Signal(SIGCONT));
    backlog.join();
    const ros::Time fresh_at = radar.clock.now() + ros::Duration(0.05);
    radar.feed->WriteCycleAt(fresh_at.toNSec());
    radar.clock.RunUntil(fresh_at, 1.0);
    ASSERT_TRUE(radar.WaitForList(fresh_at.toNSec())) << ros_testing::ReadFile(radar.log);

    ASSERT_TRUE(radar.node->Signal(SIGINT));
    ASSERT_TRUE(radar.node->WaitExit(kBound).has_value());
    radar.spinner.stop();
    const std::string log = ros_testing::ReadFile(radar.log);
    for (const auto& l : radar.lists.All()) {
      EXPECT_NE(l.header.stamp, stale_at) << "the cycle of " << stale_at << " published when the clock read "
                                          << fresh_at - ros::Duration(0.05) << "\n"
                                          << log;
    }
    EXPECT_GE(ros_testing::SumOfCountsBefore(log, " lists stale"), 1u) << log;
  }
  ros::shutdown();
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
