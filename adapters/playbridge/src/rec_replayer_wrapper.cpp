#include "playbridge/rec_replayer_wrapper.h"

#include <ros/master.h>
#include <rosgraph_msgs/Clock.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "devhub/replayer/replayer.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"
#include "playbridge/replay_bridge_params.h"
#include "playbridge/rosbag_replayer.h"
#include "ros_common/node_main.h"
#include "terminal_keys.h"

namespace orvanta {
namespace ros_ad {
namespace {

using State = ad_monitor_msgs::NodeStateInfo;

constexpr const char* kNodeTag = "REC_REPLAY_NODE";
constexpr double kNsPerSec = 1e9;
constexpr double kFastest = 5.0;   // no faster step from here on
constexpr double kSlowest = 0.15;  // no slower step from here on
constexpr double kRateStep = 0.1;
constexpr int kKeyWaitMs = 100;
// How long the replay waits at its start for the readers of its channels and
// the subscribers of "/clock" (monotonic clock). Nodes started together with
// the bridge are up well within it; past it the replay starts anyway and
// says who is missing.
constexpr std::int64_t kListenerWaitNs = 10000000000LL;
// How long "/clock" stands at the first entry's time before that entry goes
// out, so that the nodes hold a clock before their first data arrives.
constexpr std::int64_t kClockLeadNs = 500000000LL;
constexpr std::int64_t kListenerPollNs = 20000000LL;
// How often the host thread looks whether the replay played out.
constexpr std::int64_t kPlayedOutPollNs = 100000000LL;
// How long the end of the replay waits for the clock thread to send the time
// just past it, and how long the bridge stays after that.
constexpr std::int64_t kClockEndWaitNs = 1000000000LL;
constexpr std::int64_t kClockEndLingerNs = 100000000LL;
constexpr std::int64_t kMasterPollNs = 200000000LL;
// The longest one question to the master about the /clock subscribers takes.
constexpr double kMasterCallSeconds = 1.0;

std::int64_t SteadyNowNs() { return static_cast<std::int64_t>(time::MonotonicNowNs()); }

// The nodes the ROS master lists as subscribers of `topic` (none when it
// cannot be asked). The call is bounded and ends when `give_up` holds: a
// master that accepts connections but does not answer must not hold the
// start, nor a stop that comes meanwhile.
std::vector<std::string> SubscribersAtMaster(const std::string& topic, const std::function<bool()>& give_up) {
  std::vector<std::string> names;
  XmlRpc::XmlRpcValue args, response;
  args[0] = ros::this_node::getName();
  if (!CallMaster("getSystemState", args, &response, kMasterCallSeconds, give_up)) return names;
  if (response.getType() != XmlRpc::XmlRpcValue::TypeArray || response.size() != 3 ||
      response[0].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(response[0]) != 1) {
    return names;
  }
  XmlRpc::XmlRpcValue& payload = response[2];
  if (payload.getType() != XmlRpc::XmlRpcValue::TypeArray || payload.size() < 2) return names;
  XmlRpc::XmlRpcValue& subscribers = payload[1];
  if (subscribers.getType() != XmlRpc::XmlRpcValue::TypeArray) return names;
  for (int i = 0; i < subscribers.size(); ++i) {
    XmlRpc::XmlRpcValue& entry = subscribers[i];
    if (entry.getType() != XmlRpc::XmlRpcValue::TypeArray || entry.size() < 2) continue;
    if (entry[0].getType() != XmlRpc::XmlRpcValue::TypeString || static_cast<std::string>(entry[0]) != topic) continue;
    if (entry[1].getType() != XmlRpc::XmlRpcValue::TypeArray) break;
    for (int j = 0; j < entry[1].size(); ++j) {
      if (entry[1][j].getType() == XmlRpc::XmlRpcValue::TypeString) names.push_back(entry[1][j]);
    }
    break;
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Sleeps `ns`; a sleep cut short by a signal goes on with the rest.
void SleepNs(std::int64_t ns) {
  timespec request{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// The ROS time of a nanosecond count; false when it does not fit.
bool ClockFromNs(std::uint64_t stamp_ns, ros::Time* clock) {
  // ros::Time holds whole seconds in 32 bits; fromNSec throws beyond that.
  constexpr std::uint64_t kNsPerSecond = 1000000000ull;
  if (stamp_ns / kNsPerSecond > std::numeric_limits<std::uint32_t>::max()) return false;
  clock->sec = static_cast<std::uint32_t>(stamp_ns / kNsPerSecond);
  clock->nsec = static_cast<std::uint32_t>(stamp_ns % kNsPerSecond);
  return true;
}

}  // namespace

RecReplayerWrapper::RecReplayerWrapper(ros::NodeHandle& nh, ros::NodeHandle& private_nh)
    : nh_(nh),
      private_nh_(private_nh),
      timeline_(std::make_unique<sensor::ReplayTimeline>()),
      node_status_(nh_, "rec_replayer") {}

RecReplayerWrapper::~RecReplayerWrapper() {
  if (rosbag_replayer_) rosbag_replayer_->Stop();
  // The dispatching thread is joined before anything it reaches goes: it may
  // still be waiting for the listeners (it reads replayer_ and the clock
  // publisher) or inside the send callback that reaches the bag replayer.
  if (replayer_) {
    replayer_->Stop();
    replayer_->Join();
  }
  if (clock_thread_) {
    clock_running_.store(false);
    if (clock_thread_->joinable()) clock_thread_->join();
  }
  node_status_.stopTimer();
  clock_publisher_.shutdown();
  replayer_.reset();
  rosbag_replayer_.reset();
  clock_thread_.reset();
}

bool RecReplayerWrapper::onInit() {
  setNodeStatus(State::STARTING, true);

  ReplayBridgeParams params;
  if (!ReadReplayBridgeParams(RosParamSource(private_nh_), &params)) return false;
  input_config_ = params.input_config;
  start_ = params.start;
  duration_ = params.duration;
  sleep_offset_ns_ = params.sleep_offset_ns;
  base_path_ = params.base_path;
  sender_buffer_size_ = params.sender_buffer_size;
  sim_time_rate_ = params.sim_time_rate;
  autostart_ = params.autostart;
  run_with_keyboard_control_ = params.run_with_keyboard_control;
  const bool pause = params.pause;
  const double rate = params.rate;
  const bool time_field_smooth = params.time_field_smooth;
  const std::string& rosbag = params.rosbag;
  const std::string& topic = params.topic;

  rate_.store(rate);
  paused_.store(pause || autostart_);
  last_send_time_ns_.store(0);
  clock_sent_ns_.store(0);
  timeline_->Reset();
  clock_running_.store(false);

  const double period_ns = kNsPerSec / static_cast<double>(sim_time_rate_);
  const std::uint64_t smooth_ns = time_field_smooth ? static_cast<std::uint64_t>(period_ns) : 0u;
  replayer_ = std::make_shared<sensor::Replayer>(
      input_config_, static_cast<std::int64_t>(sleep_offset_ns_), base_path_, sender_buffer_size_, start_,
      duration_, static_cast<float>(rate), !run_with_keyboard_control_, smooth_ns);

  rosbag_replayer_.reset();
  if (!rosbag.empty()) {
    rosbag_replayer_ = std::make_shared<RosbagReplayer>(rosbag, topic, start_);
    RosbagReplayer* bags = rosbag_replayer_.get();
    replayer_->SetSendCallback([this, bags](const std::uint64_t& stamp, const std::string& entry_topic) {
      SendCallback(stamp, entry_topic);
      bags->SetTime(last_send_time_ns_.load());  // the replay time, which never goes back
    });
  } else {
    replayer_->SetSendCallback(
        [this](const std::uint64_t& stamp, const std::string& entry_topic) { SendCallback(stamp, entry_topic); });
  }
  replayer_->SetPaused(paused_.load());
  replayer_->SetWaitForReaders(params.wait_for_readers);
  replayer_->SetStartGate([this](std::uint64_t first_stamp, const std::function<bool()>& running) {
    WaitForListeners(first_stamp, running);
  });

  clock_period_ns_ = static_cast<std::int64_t>(period_ns);
  // Advertised before the clock thread starts, which alone publishes on it
  // afterwards. The start gate names the subscribers that are not connected
  // yet: the (spinner's) connection callbacks keep their names.
  const auto on_connect = [this](const ros::SingleSubscriberPublisher& link) {
    std::lock_guard<std::mutex> lock(clock_subscribers_mutex_);
    clock_subscribers_.insert(link.getSubscriberName());
  };
  const auto on_disconnect = [this](const ros::SingleSubscriberPublisher& link) {
    std::lock_guard<std::mutex> lock(clock_subscribers_mutex_);
    const auto found = clock_subscribers_.find(link.getSubscriberName());
    if (found != clock_subscribers_.end()) clock_subscribers_.erase(found);
  };
  clock_publisher_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 1000, on_connect, on_disconnect,
                                                         ros::VoidConstPtr(), /*latch=*/false);
  clock_running_.store(true);
  clock_thread_ = std::make_shared<std::thread>(&RecReplayerWrapper::onTimerWorker, this);
  node_status_.startTimer();
  return true;
}

bool RecReplayerWrapper::onRunning() {
  if (autostart_) {
    // An automatic start begins paused; the node-state check examines nothing
    // yet, so only a space key under keyboard control resumes the replay.
    ORV_INFO(kNodeTag) << "check node states for auto start...";
    if (!paused_.load()) Pause();
    CheckNodeStatesForAutoStart();
  }
  if (!StartReplayer()) {
    // A stop that came during the start (a long seek ends at it) is a normal
    // end, not a failure.
    if (!NodeShouldRun()) {
      ORV_INFO(kNodeTag) << "stopped before the replay started";
      return true;
    }
    ORV_ERROR(kNodeTag) << "Start replayer failed.";
    return false;
  }
  if (autostart_) {
    ORV_INFO(kNodeTag) << "check done, replayer started";
  }
  setNodeStatus(State::RUNNING, false);

  if (!IsKeyboardControlEnabled() || !RunKeyboardLoop()) {
    while (NodeShouldRun() && !IsStopped()) SleepNs(kPlayedOutPollNs);
  }
  if (NodeShouldRun()) ClockPastTheEnd();
  return true;
}

void RecReplayerWrapper::ClockPastTheEnd() {
  if (!timeline_->started()) return;
  const std::uint64_t end = timeline_->now() + 1;
  timeline_->Advance(end);
  last_send_time_ns_.store(timeline_->now());
  const std::int64_t deadline = SteadyNowNs() + kClockEndWaitNs;
  while (clock_running_.load() && clock_sent_ns_.load() < end && NodeShouldRun() && SteadyNowNs() < deadline) {
    SleepNs(kListenerPollNs / 4);
  }
  // roscpp writes the message to each subscriber's connection on its own
  // thread; the clock thread sends it again meanwhile.
  SleepNs(kClockEndLingerNs);
}

bool RecReplayerWrapper::RunKeyboardLoop() {
  TerminalKeys terminal(STDIN_FILENO);
  if (!terminal.ok()) {
    ORV_WARN(kNodeTag) << "standard input is not a terminal: keyboard control is off";
    return false;
  }
  while (NodeShouldRun() && !IsStopped()) {
    for (const char key : terminal.Wait(kKeyWaitMs)) OnKey(key);
  }
  return true;  // the terminal's mode is restored as `terminal` goes
}

void RecReplayerWrapper::OnKey(char key) {
  switch (key) {
    case ' ':
      Pause();
      break;
    case 'w':
      SpeedUp();
      break;
    case 's':
      SlowDown();
      break;
    case 'a':
    case 'd':
      SpeedReset();
      break;
    default:
      break;
  }
}

bool RecReplayerWrapper::onExit() {
  ORV_INFO("REC_REPLAYER") << "replayer stop";
  node_status_.stopTimer();
  setNodeStatus(State::STOPPING, true);
  StopReplayer();
  setNodeStatus(State::STOPPED, true);
  // A replay that stopped on a damaged record file did not play what was
  // asked: the program ends with a failure and says where.
  const std::vector<std::string> damage = replayer_ ? replayer_->InputDamage() : std::vector<std::string>();
  for (const std::string& line : damage) ORV_ERROR(kNodeTag) << "replay stopped early: " << line;
  return damage.empty();
}

bool RecReplayerWrapper::StartReplayer() {
  const adStatus_t status = replayer_ ? replayer_->Start() : AD_STATUS_INTERNAL_ERROR;
  if (rosbag_replayer_) {
    const adStatus_t bag_status = rosbag_replayer_->Start();
    // The record replay runs without bags then.
    if (bag_status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(bag_status);
  }
  return status == AD_STATUS_SUCCESS;
}

bool RecReplayerWrapper::StopReplayer() {
  clock_running_.store(false);
  if (clock_thread_ && clock_thread_->joinable()) clock_thread_->join();
  const adStatus_t status = replayer_ ? replayer_->Stop() : AD_STATUS_INTERNAL_ERROR;
  if (rosbag_replayer_) {
    const adStatus_t bag_status = rosbag_replayer_->Stop();
    if (bag_status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(bag_status);
  }
  return status == AD_STATUS_SUCCESS;
}

bool RecReplayerWrapper::Pause() {
  paused_.store(!paused_.load());
  return replayer_->SetPaused(paused_.load()) == AD_STATUS_SUCCESS;
}

bool RecReplayerWrapper::SpeedUp() {
  if (paused_.load()) return true;
  const double rate = rate_.load();
  if (rate < kFastest) {
    rate_.store(rate + kRateStep);
    return replayer_->SetRate(static_cast<float>(rate + kRateStep)) == AD_STATUS_SUCCESS;
  }
  return true;
}

bool RecReplayerWrapper::SlowDown() {
  if (paused_.load()) return true;
  const double rate = rate_.load();
  if (rate > kSlowest) {
    rate_.store(rate - kRateStep);
    return replayer_->SetRate(static_cast<float>(rate - kRateStep)) == AD_STATUS_SUCCESS;
  }
  return true;
}

bool RecReplayerWrapper::SpeedReset() {
  rate_.store(1.0);
  return replayer_->SetRate(1.0f) == AD_STATUS_SUCCESS;
}

bool RecReplayerWrapper::IsStopped() const {
  if (!replayer_ || !replayer_->IsReady()) return true;
  if (replayer_->IsFileReaderRunning()) return false;
  return !replayer_->IsDispatcherRunning() && !replayer_->AnySenderRunning();
}

bool RecReplayerWrapper::CheckNodeStatesForAutoStart() { return true; }

void RecReplayerWrapper::SendCallback(const std::uint64_t& stamp, const std::string& /*topic*/) {
  // Replay time only moves forward (sensor::ReplayTimeline): a recorded stamp
  // that goes back leaves the clock where it is. Only the replayer's
  // dispatching thread calls this.
  timeline_->Advance(stamp);
  last_send_time_ns_.store(timeline_->now());
}

void RecReplayerWrapper::WaitForListeners(std::uint64_t first_stamp, const std::function<bool()>& running) {
  const std::int64_t deadline = SteadyNowNs() + kListenerWaitNs;
  std::int64_t next_master = 0;
  std::vector<std::string> at_master;
  std::vector<std::string> unread;
  std::vector<std::string> not_connected;
  int wanted = 1;
  int connected = 0;
  while (running() && NodeShouldRun()) {
    const std::int64_t now = SteadyNowNs();
    if (now >= next_master) {
      at_master = SubscribersAtMaster("/clock", [&] { return !running() || !NodeShouldRun(); });
      wanted = std::max<int>(1, static_cast<int>(at_master.size()));
      next_master = now + kMasterPollNs;
    }
    unread = replayer_->TopicsWithoutReader();
    connected = static_cast<int>(clock_publisher_.getNumSubscribers());
    not_connected.clear();
    {
      std::lock_guard<std::mutex> lock(clock_subscribers_mutex_);
      for (const std::string& name : at_master) {
        if (clock_subscribers_.count(name) == 0) not_connected.push_back(name);
      }
    }
    if (unread.empty() && connected >= wanted && not_connected.empty()) {
      ORV_INFO(kNodeTag) << "every channel has its reader and " << connected
                         << " subscriber(s) follow /clock: the replay starts";
      break;
    }
    if (now >= deadline) {
      ORV_WARN(kNodeTag) << "the replay starts without all its listeners after "
                         << static_cast<double>(kListenerWaitNs) * 1e-9 << " s: "
                         << (unread.empty() ? std::string("every channel has its reader")
                                            : "no reader on channel(s) " + Joined(unread))
                         << ", " << connected << " of " << wanted << " /clock subscriber(s) connected"
                         << (not_connected.empty() ? std::string() : " (not connected: " + Joined(not_connected) + ")")
                         << "; what they miss of the replay is lost to them";
      break;
    }
    SleepNs(kListenerPollNs);
  }
  // The clock stands at the first entry's time before that entry goes out:
  // a node receives its data only once it holds a clock. The lead counts
  // from the clock's first message (the clock thread may come late on a
  // loaded machine), and while paused no clock goes out.
  timeline_->Advance(first_stamp);
  last_send_time_ns_.store(timeline_->now());
  while (running() && NodeShouldRun() && clock_sent_ns_.load() < first_stamp) SleepNs(kListenerPollNs / 4);
  const std::int64_t lead_end = SteadyNowNs() + kClockLeadNs;
  while (running() && NodeShouldRun() && SteadyNowNs() < lead_end) SleepNs(kListenerPollNs);
}

void RecReplayerWrapper::onTimerWorker() {
  bool out_of_range = false;  // logged once per stretch of such times
  while (clock_running_.load()) {
    if (clock_period_ns_ > 0) SleepNs(clock_period_ns_);
    const std::uint64_t stamp = last_send_time_ns_.load();
    if (stamp == 0 || paused_.load()) continue;
    rosgraph_msgs::Clock clock;
    if (!ClockFromNs(stamp, &clock.clock)) {
      if (!out_of_range) {
        ORV_ERROR(kNodeTag) << "replay time " << stamp << " ns is beyond what a ROS time holds (2^32 s); "
                            << "\"/clock\" stays silent while it is";
      }
      out_of_range = true;
      clock_sent_ns_.store(stamp);  // no clock comes for it
      continue;
    }
    out_of_range = false;
    if (clock_publisher_) clock_publisher_.publish(clock);
    clock_sent_ns_.store(stamp);
  }
}

}  // namespace ros_ad
}  // namespace orvanta
