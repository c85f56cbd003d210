// demo_probe: the measuring end of scripts/demo. A ROS node ("demo_probe")
// that counts what the system publishes (point clouds per lidar and fused,
// radar object lists, vehicle reports), prints a progress line on standard
// error while it runs, fetches the monitor's node-status summary over gRPC,
// and prints the report on standard output when SIGINT or SIGTERM arrives.
//
//   demo_probe [--lidar NAME]... [--fusion] [--radar TOPIC]... [--radar-esr TOPIC]...
//              [--vehicle TOPIC] --monitor HOST:PORT --nodes NAME,NAME...
//              [--window SECONDS] [--ends-with-replay NAME,...] [--clouds-out PATH]
//              [--expect TOPIC=COUNT]... [--summary-out PATH]
//
// --summary-out writes the report's figures as one JSON object to PATH when
// the probe ends, for programs (the replay-rate benchmark) to read instead of
// the human report: {"ok", "replay", "played_s", "topics": [{"topic", "unit",
// "delivered", "recorded" (null without --expect), "lost", and for object
// lists "lacking_values"}], "nodes":
// [{"name", "status"}], "failed": [text...]}.
// --clouds-out writes every counted cloud (topic, stamp in ns after the first
// replay time or since the epoch, points) to PATH when the probe ends.
// --radar takes Continental X08 object lists (RadarConti), --radar-esr Delphi
// ESR ones (RadarEsr).
//
// With --window (replay): the replay clock ("/clock") gives the position; only
// messages stamped within SECONDS after the first replay time are counted
// (the nodes stamp in replay time), and the summary is the last one fetched
// while the replay clock was inside that span and after whose answer the
// replay clock still moved on (a summary fetched as the replay ends may
// already show the bridge stopping). The monitor hears of a node at the
// latest a second after it started (the nodes report once a second): a node
// that no summary of a shorter replay lists yet is taken from the first
// summary after the replay that lists it, asked for up to kLateSummarySeconds.
// A node of --ends-with-replay (the replay bridge) ends by itself once the
// replay played out: shown STOPPED first after a replay shorter than its
// report period, it passes (its exit status is the caller's to judge).
// Without --window (live) everything counts.
//
// --expect gives what the replayed span of the recordings holds on TOPIC
// (vehicle reports, object lists or clouds): a topic that delivered fewer
// than 99 % of COUNT fails the report, with a line naming the topic, how
// many were lost and of how many. The recordings that --expect describes
// carry the quality and extended messages of every Continental X08 object:
// more than 1 % of the object lists of such a topic with an object whose
// quality or extended values did not come fails the report too.
//
// Exit status: 0 when every topic delivered at least one message (and no
// more than 1 % less than --expect), and every node of --nodes is RUNNING in
// the summary, 3 otherwise (also when stopped
// before the ROS master answered), 2 for bad usage. --help prints the usage
// and gives 0.
#include <grpcpp/grpcpp.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/PointCloud2.h>

#include <ad_sensor_msgs/RadarConti.h>
#include <ad_sensor_msgs/RadarEsr.h>
#include <ad_vehicle_msgs/VehicleReport.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor.grpc.pb.h"
#include "ros_common/node_main.h"

namespace {

constexpr const char* kLogger = "ros.demo_probe";

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::uint64_t Ns(const ros::Time& t) { return static_cast<std::uint64_t>(t.sec) * 1000000000ULL + t.nsec; }

/// Messages of one topic: how many, when they arrived, and one size each.
/// A Continental X08 list with an object whose quality or extended values did
/// not come; Delphi ESR lists carry no such values.
bool LacksValues(const ad_sensor_msgs::RadarConti& m) {
  for (const auto& o : m.object_list) {
    if (!o.quality_vaild || !o.extend_vaild) return true;
  }
  return false;
}
bool LacksValues(const ad_sensor_msgs::RadarEsr& /*m*/) { return false; }

struct Counter {
  Counter(std::string l, std::string t, std::string u) : label(std::move(l)), topic(std::move(t)), unit(std::move(u)) {}
  std::string label;
  std::string topic;
  std::string unit;
  std::vector<std::uint32_t> sizes;  ///< points per cloud, objects per list
  double first_wall = 0.0;
  double last_wall = 0.0;
  std::vector<std::uint64_t> stamps;  ///< of every message, for --clouds-out
  std::optional<std::uint64_t> expected;  ///< what the replayed span holds (--expect)
  /// Object lists with an object whose quality or extended values did not come.
  std::uint64_t lacking = 0;

  void Add(std::uint32_t size, std::uint64_t stamp, bool lacks_values) {
    const double now = WallSeconds();
    if (sizes.empty()) first_wall = now;
    last_wall = now;
    sizes.push_back(size);
    stamps.push_back(stamp);
    if (lacks_values) ++lacking;
  }
  /// Messages per second between the first and the last one.
  double Rate() const {
    if (sizes.size() < 2 || last_wall <= first_wall) return 0.0;
    return static_cast<double>(sizes.size() - 1) / (last_wall - first_wall);
  }
  /// The most frequent size (the smallest among equals).
  std::uint32_t Typical() const {
    std::map<std::uint32_t, std::size_t> counts;
    for (std::uint32_t s : sizes) ++counts[s];
    std::uint32_t best = 0;
    std::size_t most = 0;
    for (const auto& [size, n] : counts) {
      if (n > most) best = size, most = n;
    }
    return best;
  }
  /// The sizes in order, runs written as "size x count".
  std::string Runs() const {
    const std::vector<std::uint32_t>& v = sizes;
    std::ostringstream out;
    for (std::size_t i = 0; i < v.size();) {
      std::size_t j = i;
      while (j < v.size() && v[j] == v[i]) ++j;
      out << (i == 0 ? "" : " ") << v[i];
      if (j - i > 1) out << "x" << (j - i);
      i = j;
    }
    return out.str();
  }
};

struct NodeRow {
  std::string name;
  std::string status;
  long long pid = 0;
  bool late = false;  ///< first listed by a summary after the replay
};

// How often the monitor is asked, and how long after the replay for the nodes
// no summary of the replay listed (wall clock): beyond the nodes' one-second
// report period.
constexpr double kSummaryEverySeconds = 0.1;
// The probe counts what the nodes published: its own queues must not lose
// what a loaded machine delays. One spinner thread takes every topic's
// messages; held up for a while, it finds hundreds of reports waiting at a
// fast replay (a queue of 200 lost 194 of 471 reports of a starved probe at
// rate 5), and a full queue drops its oldest message silently. The queues
// hold minutes of every topic at the recordings' pace instead (clouds are
// the large messages: about 80 kB each here).
constexpr std::uint32_t kCloudQueue = 2000;
constexpr std::uint32_t kListQueue = 20000;
constexpr double kLateSummarySeconds = 5.0;
// A replay whose clock stopped this much short of the duration asked for
// played shorter recordings (the clock's last tick lies within 5 ms of the
// end of a full replay).
constexpr double kShortReplaySeconds = 0.5;

class Probe {
 public:
  Probe(double window, std::string monitor, std::vector<std::string> nodes, std::vector<std::string> ending,
        std::string clouds_out, std::string summary_out)
      : window_ns_(static_cast<std::uint64_t>(window * 1e9)),
        replay_(window > 0.0),
        monitor_(std::move(monitor)),
        nodes_(std::move(nodes)),
        ending_(std::move(ending)),
        clouds_out_(std::move(clouds_out)),
        summary_out_(std::move(summary_out)) {}

  void AddCloudTopic(ros::NodeHandle& nh, const std::string& label, const std::string& topic) {
    counters_.push_back(std::make_unique<Counter>(label, topic, "clouds"));
    Counter* counter = counters_.back().get();
    subscribers_.push_back(nh.subscribe<sensor_msgs::PointCloud2>(
        topic, kCloudQueue, [this, counter](const sensor_msgs::PointCloud2::ConstPtr& m) {
          Count(counter, m->header.stamp, m->width * m->height);
        }));
  }
  /// Radar object lists of message type M (RadarConti or RadarEsr).
  template <typename M>
  void AddRadarTopic(ros::NodeHandle& nh, const std::string& topic) {
    counters_.push_back(std::make_unique<Counter>("radar", topic, "object lists"));
    Counter* counter = counters_.back().get();
    subscribers_.push_back(nh.subscribe<M>(topic, kListQueue, [this, counter](const typename M::ConstPtr& m) {
      Count(counter, m->header.stamp, static_cast<std::uint32_t>(m->object_list.size()), LacksValues(*m));
    }));
  }
  void AddVehicleTopic(ros::NodeHandle& nh, const std::string& topic) {
    counters_.push_back(std::make_unique<Counter>("vehicle", topic, "reports"));
    Counter* counter = counters_.back().get();
    subscribers_.push_back(nh.subscribe<ad_vehicle_msgs::VehicleReport>(
        topic, kListQueue, [this, counter](const ad_vehicle_msgs::VehicleReport::ConstPtr& m) {
          Count(counter, m->header.stamp, 1);
        }));
  }
  /// Sets what the replayed span holds on `topic`; false when no counted
  /// topic is named so.
  bool Expect(const std::string& topic, std::uint64_t count) {
    for (auto& c : counters_) {
      if (c->topic != topic) continue;
      c->expected = count;
      return true;
    }
    return false;
  }
  void WatchClock(ros::NodeHandle& nh) {
    subscribers_.push_back(nh.subscribe<rosgraph_msgs::Clock>("/clock", 10, [this](const rosgraph_msgs::Clock::ConstPtr& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::uint64_t t = Ns(m->clock);
      if (first_clock_ns_ == 0) first_clock_ns_ = t;
      if (t > last_clock_ns_) {
        last_clock_ns_ = t;
        last_advance_wall_ = WallSeconds();
      }
    }));
  }

  /// Runs until a stop signal; the callbacks run on a spinner thread.
  void Run() {
    // Connected ahead, so that the first answer comes in time for a short replay.
    channel_ = grpc::CreateChannel(monitor_, grpc::InsecureChannelCredentials());
    channel_->GetState(/*try_to_connect=*/true);
    stub_ = monitor::Monitor::NewStub(channel_);
    const double start = WallSeconds();
    double next_progress = start, next_summary = start;
    double replay_end_wall = 0.0;  ///< when the replay was first seen over
    while (orvanta::ros_ad::NodeShouldRun()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double now = WallSeconds();
      double position = 0.0;
      bool in_window = true, started = true;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (replay_) {
          if (pending_ && last_advance_wall_ > pending_fetched_wall_) {
            summary_ = std::move(*pending_);
            pending_.reset();
          }
          started = first_clock_ns_ != 0;
          position = first_clock_ns_ == 0 ? 0.0 : static_cast<double>(last_clock_ns_ - first_clock_ns_) * 1e-9;
          // While the replay runs: the clock moved lately and has not reached the end.
          in_window = first_clock_ns_ != 0 && last_clock_ns_ < first_clock_ns_ + window_ns_ &&
                      now - last_advance_wall_ < 0.3;
        } else {
          position = now - start;
        }
      }
      // In a replay the line starts with the replay clock.
      if (now >= next_progress && started) {
        next_progress = now + 0.5;
        PrintProgress(position);
      }
      if (now >= next_summary && in_window && (!replay_ || position > 0.0)) {
        next_summary = now + kSummaryEverySeconds;
        FetchSummary(false);
      }
      if (replay_ && started && !in_window && position > 0.0) {
        if (replay_end_wall == 0.0) replay_end_wall = now;
        if (now >= next_summary && now - replay_end_wall < kLateSummarySeconds && !MissingNodes().empty()) {
          next_summary = now + kSummaryEverySeconds;
          FetchSummary(true);
        }
      }
    }
    if (printed_progress_) std::fprintf(stderr, "\n");
  }

  /// Prints the report; true when every topic delivered and every node runs.
  bool Report() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replay_) {
      // The replay clock's span: recordings shorter than the duration asked
      // for end the replay early, and the report says what was played.
      const double asked = static_cast<double>(window_ns_) * 1e-9;
      const double played =
          first_clock_ns_ == 0 ? 0.0 : static_cast<double>(last_clock_ns_ - first_clock_ns_) * 1e-9;
      if (played + kShortReplaySeconds < asked) {
        std::printf("Report: %.1f s of replay, not the %.1f s asked for: the recordings end there (messages "
                    "stamped within that span of the recordings)\n",
                    played, asked);
      } else {
        std::printf("Report: %.1f s of replay (messages stamped within that span of the recordings)\n", asked);
      }
    } else {
      std::printf("Report: live devices\n");
    }
    std::vector<std::string> failed;
    for (const auto& c : counters_) {
      const std::string name = c->label + " " + c->topic;
      std::printf("  %-44s %6zu %-12s %6.1f/s", name.c_str(), c->sizes.size(), c->unit.c_str(), c->Rate());
      if (c->unit == "clouds") std::printf("  %u points/cloud", c->Typical());
      if (c->unit == "object lists") std::printf("  %u objects/list", c->Typical());
      if (c->expected) std::printf("  of %llu recorded", static_cast<unsigned long long>(*c->expected));
      if (c->lacking > 0) {
        std::printf("  %llu without quality or extended values", static_cast<unsigned long long>(c->lacking));
      }
      std::printf("\n");
      if (c->sizes.empty()) failed.push_back("nothing received on " + c->topic);
      const std::uint64_t received = c->sizes.size();
      if (c->expected && received < *c->expected && (*c->expected - received) * 100 > *c->expected) {
        const std::uint64_t lost = *c->expected - received;
        char percent[32];
        std::snprintf(percent, sizeof(percent), "%.1f", 100.0 * static_cast<double>(lost) / *c->expected);
        failed.push_back(c->topic + " lost " + std::to_string(lost) + " of the " + std::to_string(*c->expected) + " " +
                         c->unit + " the replayed span holds (" + percent + " %)");
      }
      if (c->expected && c->lacking * 100 > received) {
        failed.push_back(c->topic + ": " + std::to_string(c->lacking) + " of the " + std::to_string(received) + " " +
                         c->unit + " lack quality or extended values of objects the recordings hold");
      }
    }
    std::printf("Points per cloud, in order:\n");
    for (const auto& c : counters_) {
      if (c->unit == "clouds") std::printf("  %s: %s\n", c->topic.c_str(), c->Runs().c_str());
    }
    std::printf("Node status (monitor over gRPC at %s):\n", monitor_.c_str());
    if (summary_.empty()) {
      std::printf("  (no summary received: %s)\n",
                  pending_ ? "none was answered while the replay ran" : summary_error_.c_str());
    }
    for (const NodeRow& row : summary_) {
      std::printf("  %-14s %-9s pid %lld%s\n", row.name.c_str(), row.status.c_str(), row.pid,
                  row.late ? "  (first listed after the replay ended)" : "");
    }
    for (const std::string& node : nodes_) {
      const auto it = std::find_if(summary_.begin(), summary_.end(), [&](const NodeRow& r) { return r.name == node; });
      const bool ended_with_replay = it != summary_.end() && it->late && it->status == "STOPPED" &&
                                     std::find(ending_.begin(), ending_.end(), node) != ending_.end();
      if (it == summary_.end() || (it->status != "RUNNING" && !ended_with_replay)) {
        failed.push_back("node " + node + " is not RUNNING in the monitor's summary");
      }
    }
    for (const std::string& text : failed) std::printf("FAILED: %s\n", text.c_str());
    std::fflush(stdout);
    if (!summary_out_.empty()) {
      const double played_s =
          replay_ && first_clock_ns_ != 0 ? static_cast<double>(last_clock_ns_ - first_clock_ns_) * 1e-9 : 0.0;
      WriteSummary(played_s, failed);
    }
    if (!clouds_out_.empty()) {
      std::ofstream out(clouds_out_);
      for (const auto& c : counters_) {
        if (c->unit != "clouds") continue;
        for (std::size_t i = 0; i < c->sizes.size(); ++i) {
          out << c->topic << " " << (c->stamps[i] - (replay_ ? first_clock_ns_ : 0)) << " " << c->sizes[i] << "\n";
        }
      }
    }
    return failed.empty();
  }

 private:
  /// The report's figures as JSON (see --summary-out); a file that cannot be
  /// written is said on standard error and fails nothing else.
  void WriteSummary(double played_s, const std::vector<std::string>& failed) const {
    nlohmann::json topics = nlohmann::json::array();
    for (const auto& c : counters_) {
      const std::uint64_t delivered = c->sizes.size();
      nlohmann::json row = {{"topic", c->topic}, {"unit", c->unit}, {"delivered", delivered}};
      row["recorded"] = c->expected ? nlohmann::json(*c->expected) : nlohmann::json(nullptr);
      row["lost"] = c->expected && *c->expected > delivered ? *c->expected - delivered : 0;
      if (c->unit == "object lists") row["lacking_values"] = c->lacking;
      topics.push_back(std::move(row));
    }
    nlohmann::json nodes = nlohmann::json::array();
    for (const NodeRow& row : summary_) nodes.push_back({{"name", row.name}, {"status", row.status}});
    const nlohmann::json summary = {{"ok", failed.empty()}, {"replay", replay_},  {"played_s", played_s},
                                    {"topics", topics},      {"nodes", nodes},     {"failed", failed}};
    std::ofstream out(summary_out_);
    out << summary.dump(2) << "\n";
    if (!out.flush()) std::fprintf(stderr, "demo_probe: cannot write the summary to %s\n", summary_out_.c_str());
  }

  void Count(Counter* counter, const ros::Time& stamp, std::uint32_t size, bool lacks_values = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (replay_) {
      const std::uint64_t t = Ns(stamp);
      // Only what the recordings' measured span produced.
      // (The clock stands on the window's end once the replay played out.)
      if (first_clock_ns_ == 0 || t < first_clock_ns_ || t >= first_clock_ns_ + window_ns_) return;
    }
    counter->Add(size, Ns(stamp), lacks_values);
  }

  void PrintProgress(double position) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t clouds = 0, lists = 0, reports = 0;
    for (const auto& c : counters_) {
      if (c->unit == "clouds") clouds += c->sizes.size();
      if (c->unit == "object lists") lists += c->sizes.size();
      if (c->unit == "reports") reports += c->sizes.size();
    }
    printed_progress_ = true;
    if (replay_) {
      std::fprintf(stderr, "\rreplaying %5.1f / %.1f s   clouds %zu   object lists %zu   vehicle reports %zu   ",
                   std::min(position, static_cast<double>(window_ns_) * 1e-9), static_cast<double>(window_ns_) * 1e-9,
                   clouds, lists, reports);
    } else {
      std::fprintf(stderr, "\rrunning %6.1f s   clouds %zu   object lists %zu   vehicle reports %zu   ", position,
                   clouds, lists, reports);
    }
    std::fflush(stderr);
  }

  /// The nodes of --nodes that summary_ does not list.
  std::vector<std::string> MissingNodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> missing;
    for (const std::string& node : nodes_) {
      if (std::none_of(summary_.begin(), summary_.end(), [&](const NodeRow& r) { return r.name == node; })) {
        missing.push_back(node);
      }
    }
    return missing;
  }

  /// Asks the monitor for its node-status summary. `late` (after the
  /// replay): only the rows of nodes summary_ does not list are taken.
  void FetchSummary(bool late) {
    monitor::SummaryRequest request;
    request.set_type("node_status");
    monitor::SummaryReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    const grpc::Status status = stub_->GetSummary(&context, request, &reply);
    const double fetched_wall = WallSeconds();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!status.ok()) {
      summary_error_ = status.error_message();
      return;
    }
    if (reply.data_size() < 1) {
      summary_error_ = "the monitor has no node-status summary yet";
      return;
    }
    const auto json = nlohmann::json::parse(reply.data(0).summary_data(), nullptr, false);
    if (json.is_discarded() || !json.contains("nodes") || !json["nodes"].is_array()) {
      summary_error_ = "the node-status summary is not the expected JSON";
      return;
    }
    std::vector<NodeRow> rows;
    for (const auto& node : json["nodes"]) {
      NodeRow row;
      row.name = node.value("name", std::string());
      row.status = node.value("status", std::string());
      row.pid = node.value("pid", 0LL);
      rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const NodeRow& a, const NodeRow& b) { return a.name < b.name; });
    if (late) {
      for (NodeRow& row : rows) {
        const bool wanted = std::find(nodes_.begin(), nodes_.end(), row.name) != nodes_.end();
        const bool listed = std::any_of(summary_.begin(), summary_.end(),
                                        [&](const NodeRow& r) { return r.name == row.name; });
        if (!wanted || listed) continue;
        row.late = true;
        summary_.push_back(row);
      }
      std::sort(summary_.begin(), summary_.end(),
                [](const NodeRow& a, const NodeRow& b) { return a.name < b.name; });
      return;
    }
    if (replay_) {
      // Taken while the replay ran only if its clock moves on after the
      // answer came.
      pending_ = std::move(rows);
      pending_fetched_wall_ = fetched_wall;
    } else {
      summary_ = std::move(rows);
    }
  }

  const std::uint64_t window_ns_;
  const bool replay_;
  const std::string monitor_;
  const std::vector<std::string> nodes_;
  const std::vector<std::string> ending_;  ///< nodes that end by themselves with the replay
  const std::string clouds_out_;
  const std::string summary_out_;
  std::mutex mutex_;  ///< guards the counters, the clock values and the summary
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<ros::Subscriber> subscribers_;
  bool printed_progress_ = false;  ///< main loop only
  std::uint64_t first_clock_ns_ = 0;
  std::uint64_t last_clock_ns_ = 0;
  double last_advance_wall_ = 0.0;  ///< when the replay clock last moved
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<monitor::Monitor::Stub> stub_;  ///< used by the main loop only
  std::vector<NodeRow> summary_;
  std::optional<std::vector<NodeRow>> pending_;  ///< replay: fetched, not yet known to be inside the replay
  double pending_fetched_wall_ = 0.0;
  std::string summary_error_ = "not fetched";
};

const char* const kUsage =
    "usage: demo_probe [--lidar NAME]... [--fusion] [--radar TOPIC]... [--radar-esr TOPIC]...\n"
    "                  [--vehicle TOPIC] --monitor HOST:PORT --nodes NAME,NAME...\n"
    "                  [--window SECONDS] [--ends-with-replay NAME,...] [--clouds-out PATH]\n"
    "                  [--expect TOPIC=COUNT]... [--summary-out PATH]\n"
    "       demo_probe --help\n";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

int Help() {
  std::cout << "demo_probe: the measuring end of scripts/demo. A ROS node (\"demo_probe\") that counts the\n"
               "point clouds, radar object lists and vehicle reports the system publishes, shows a progress\n"
               "line and, on SIGINT or SIGTERM, prints the report with the monitor's node states (over gRPC).\n\n"
            << kUsage
            << "\n"
               "  --lidar NAME        count /sensor/lidar/NAME/point_cloud\n"
               "  --fusion            count /sensor/lidar/fusion/point_cloud\n"
               "  --radar TOPIC       count Continental X08 object lists (RadarConti) on TOPIC\n"
               "  --radar-esr TOPIC   count Delphi ESR object lists (RadarEsr) on TOPIC\n"
               "  --vehicle TOPIC     count vehicle reports on TOPIC\n"
               "  --monitor HOST:PORT the monitor's gRPC address (required)\n"
               "  --nodes NAME,...    nodes that must be RUNNING in the monitor's summary\n"
               "  --window SECONDS    replay: count only messages stamped within SECONDS of the first /clock\n"
               "  --ends-with-replay NAME,...\n"
               "                      replay: nodes of --nodes that end by themselves once the replay played\n"
               "                      out; one that the monitor first lists after a short replay may show STOPPED\n"
               "  --clouds-out PATH   write every counted cloud (topic, stamp, points) to PATH at the end\n"
               "  --expect TOPIC=COUNT\n"
               "                      replay: the replayed span holds COUNT messages' worth on TOPIC (a counted\n"
               "                      topic); delivering fewer than 99 % of them fails, naming the topic and\n"
               "                      the count lost\n"
               "  --summary-out PATH  write the report's figures (per topic delivered, recorded, lost; node\n"
               "                      states; what failed) as JSON to PATH at the end\n"
               "\n"
               "It reads no ROS parameters. Without a reachable master (ROS_MASTER_URI) it says so and waits;\n"
               "SIGINT or SIGTERM stop it at any time. Exit status: 0 when every topic delivered (and lost no\n"
               "more than 1 % of --expect) and every node is RUNNING, 3 otherwise (also when stopped before\n"
               "the master answered), 2 for bad usage.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (orvanta::ros_ad::HelpRequested(argc, argv)) return Help();
  const orvanta::ros_ad::RosArguments ros_arguments = orvanta::ros_ad::TakeRosArguments(argc, argv);
  std::vector<std::string> lidars, nodes, ending, radars, esr_radars;
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  std::string vehicle, monitor, clouds_out, summary_out;
  bool fusion = false;
  double window = 0.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--fusion") {
      fusion = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--lidar") {
      lidars.push_back(value);
    } else if (arg == "--radar") {
      radars.push_back(value);
    } else if (arg == "--radar-esr") {
      esr_radars.push_back(value);
    } else if (arg == "--vehicle") {
      vehicle = value;
    } else if (arg == "--monitor") {
      monitor = value;
    } else if (arg == "--clouds-out") {
      clouds_out = value;
    } else if (arg == "--summary-out") {
      summary_out = value;
    } else if (arg == "--window") {
      char* end = nullptr;
      window = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(window > 0.0 && window < 1e6)) return Usage();
    } else if (arg == "--expect") {
      const std::size_t eq = value.rfind('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size() ||
          value.find_first_not_of("0123456789", eq + 1) != std::string::npos || value.size() - eq - 1 > 12) {
        return Usage();
      }
      expected.emplace_back(value.substr(0, eq), std::stoull(value.substr(eq + 1)));
    } else if (arg == "--nodes" || arg == "--ends-with-replay") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) {
        if (!name.empty()) (arg == "--nodes" ? nodes : ending).push_back(name);
      }
    } else {
      return Usage();
    }
  }
  if (monitor.empty()) return Usage();

  if (!orvanta::ros_ad::StartRos(ros_arguments, "demo_probe", kLogger)) {
    ros::shutdown();
    return 3;  // nothing was measured
  }
  ros::NodeHandle nh;
  Probe probe(window, monitor, nodes, ending, clouds_out, summary_out);
  for (const std::string& lidar : lidars) {
    probe.AddCloudTopic(nh, "lidar", "/sensor/lidar/" + lidar + "/point_cloud");
  }
  if (fusion) probe.AddCloudTopic(nh, "lidar", "/sensor/lidar/fusion/point_cloud");
  for (const std::string& topic : radars) probe.AddRadarTopic<ad_sensor_msgs::RadarConti>(nh, topic);
  for (const std::string& topic : esr_radars) probe.AddRadarTopic<ad_sensor_msgs::RadarEsr>(nh, topic);
  if (!vehicle.empty()) probe.AddVehicleTopic(nh, vehicle);
  for (const auto& [topic, count] : expected) {
    if (!probe.Expect(topic, count)) {
      std::cerr << "demo_probe: --expect " << topic << ": not a topic it counts\n";
      ros::shutdown();
      return Usage();
    }
  }
  if (window > 0.0) probe.WatchClock(nh);

  ros::AsyncSpinner spinner(1);
  spinner.start();
  probe.Run();
  spinner.stop();
  const bool ok = probe.Report();
  orvanta::ros_ad::LeaveSilentMaster();
  ros::shutdown();
  return ok ? 0 : 3;
}
