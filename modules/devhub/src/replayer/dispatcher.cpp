#include "replayer/dispatcher.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <utility>

#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {

constexpr const char* kTag = "DISPATCHER";

// Process-wide occurrence counter of the long-sleep warning: the line is
// written for the 1st, 11th, 21st ... occurrence.
std::atomic<std::uint64_t> g_long_sleep_count{0};

/// Advances a counter through 1..10; true when it is 1.
bool CountOccurrence(std::atomic<std::uint64_t>* counter) {
  std::uint64_t value = counter->load();
  std::uint64_t next = 0;
  do {
    next = value >= 10 ? 1 : value + 1;
  } while (!counter->compare_exchange_weak(value, next));
  return next == 1;
}

/// Tells the core a spin-wait is going on (lets a sibling hardware thread run).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::uint64_t PacingSchedule::Next(std::uint64_t stamp, std::uint64_t now, double rate) {
  skipped_gap_ = 0;
  stalled_ = 0;
  last_wait_ = 0;
  last_interval_ = 0;
  anchored_now_ = false;
  const std::uint64_t interval = timeline_.Advance(stamp);
  if (!anchored_) {
    target_ = now;
    anchored_ = true;
    anchored_now_ = true;
    return target_;
  }
  if (interval > kMaxPacedGapNs) {
    skipped_gap_ = interval;
  } else {
    // interval <= kMaxPacedGapNs and rate >= kMinReplayRate keep the wait far
    // inside the 64-bit range; a target that would pass the range's end
    // stays at the end.
    if (!(rate >= kMinReplayRate)) rate = kMinReplayRate;
    const auto wait = static_cast<std::uint64_t>(static_cast<double>(interval) * (1.0 / rate));
    target_ = wait > std::numeric_limits<std::uint64_t>::max() - target_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : target_ + wait;
    last_wait_ = wait;
    last_interval_ = interval;
  }
  if (now > target_ && now - target_ > kMaxReplayLagNs) {
    // Too far behind to make up: the schedule goes on from here.
    stalled_ = now - target_;
    target_ = now;
  }
  return target_;
}

Dispatcher::Dispatcher(const std::shared_ptr<DataBuffer<TopicRawData>>& buffer, const std::vector<Any>& topic_attrs,
                       const std::int64_t& sleep_offset_ns, const std::int32_t& sender_buffer_size, const float& rate,
                       const bool& non_interactive)
    : sleep_offset_ns_(sleep_offset_ns), buffer_(buffer), non_interactive_(non_interactive) {
  if (buffer_ && buffer_->RegisterConsumer(&consumer_id_) == AD_STATUS_SUCCESS) {
    registered_ = true;
  } else {
    ORV_ERROR(kTag) << "cannot register with the replay buffer; nothing will be replayed";
  }
  const double initial = static_cast<double>(rate);
  if (initial >= kMinReplayRate) {
    rate_.store(initial);
  } else {
    // Zero, negative and NaN rates would stretch or break the schedule.
    ORV_ERROR(kTag) << "rate " << initial << " is below " << kMinReplayRate << "; replaying at 1.0";
    rate_.store(1.0);
  }
  const std::uint32_t capacity = static_cast<std::uint32_t>(sender_buffer_size);
  for (const Any& attr : topic_attrs) {
    std::int32_t type = 0;
    std::string name;
    if (!ReadTopicAttrHead(attr, &type, &name)) {
      ORV_ERROR(kTag) << "topic attribute without a topic record; skipped";
      continue;
    }
    if (senders_.count(name) != 0) {
      ORV_ERROR(kTag) << "topic: " << name << " already existed!";
      continue;
    }
    auto sender = std::make_shared<SenderWrapper>(attr, capacity);
    if (!sender->init_ok()) {
      ORV_ERROR(kTag) << "topic: " << name << " sender init failed";
      ++failed_senders_;
      continue;
    }
    senders_.emplace(name, std::move(sender));
  }
}

Dispatcher::~Dispatcher() {
  Stop();
  Join();
  send_callback_ = nullptr;
  buffer_.reset();
  senders_.clear();
}

adStatus_t Dispatcher::Start() {
  for (auto& entry : senders_) {
    const adStatus_t status = entry.second->Start();
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
  }
  thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t Dispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    paused_.store(false);
    thread_.Stop();
  }
  pause_cv_.notify_all();
  for (auto& entry : senders_) {
    const adStatus_t status = entry.second->Stop();
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t Dispatcher::Join() {
  if (!thread_.started()) return AD_STATUS_SUCCESS;
  thread_.Join();
  for (auto& entry : senders_) {
    const adStatus_t status = entry.second->Join();
    if (status != AD_STATUS_SUCCESS) {
      ORV_LOG_STATUS(status);
      return status;
    }
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t Dispatcher::SetRate(const float& rate) {
  const double value = static_cast<double>(rate);
  if (!(value >= kMinReplayRate)) return AD_STATUS_INTERNAL_ERROR;
  rate_.store(value);
  return AD_STATUS_SUCCESS;
}

adStatus_t Dispatcher::SetPaused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    paused_.store(paused);
  }
  if (!paused) pause_cv_.notify_one();
  return AD_STATUS_SUCCESS;
}

void Dispatcher::SetReaderWait(ReaderWait wait) {
  for (auto& entry : senders_) entry.second->set_reader_wait(wait);
}

adStatus_t Dispatcher::SetSendCallback(ReplaySendCallback callback) {
  send_callback_ = std::move(callback);
  return AD_STATUS_SUCCESS;
}

bool Dispatcher::AnySenderRunning() const {
  for (const auto& entry : senders_) {
    if (entry.second->running()) return true;
  }
  return false;
}

std::vector<std::string> Dispatcher::TopicsWithoutReader() const {
  std::vector<std::string> missing;
  for (const auto& entry : senders_) {
    if (!entry.second->HasReader()) missing.push_back(entry.first);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

std::shared_ptr<SenderWrapper> Dispatcher::sender(const std::string& topic) const {
  const auto found = senders_.find(topic);
  return found == senders_.end() ? nullptr : found->second;
}

std::string Dispatcher::HeldBackBy() const {
  std::vector<std::pair<std::string, std::uint64_t>> held;
  for (const auto& entry : senders_) {
    const std::uint64_t ns = entry.second->counts().held_ns;
    if (ns > 0) held.emplace_back(entry.first, ns);
  }
  if (held.empty()) return "";
  std::sort(held.begin(), held.end());
  std::ostringstream text;
  text << "; it waited for the readers of ";
  for (std::size_t i = 0; i < held.size(); ++i) {
    text << (i == 0 ? "" : ", ") << held[i].first << " (" << static_cast<double>(held[i].second) * 1e-9 << " s)";
  }
  text << ", which took the entries slower than that";
  return text.str();
}

void Dispatcher::SleepUntil(std::uint64_t target) {
  // The condition variable waits on the monotonic clock (steady_clock), like
  // MonotonicNowNs, and Stop ends the wait at once. It wakes kPacingSpinNs
  // early: a thread woken from a longer sleep (an idle core, on a virtual
  // machine a descheduled one) can start hundreds of microseconds late, more
  // than the gaps of a dense recording. The last stretch is spun on the clock.
  if (target > kPacingSpinNs && time::MonotonicNowNs() < target - kPacingSpinNs) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(target - kPacingSpinNs));
    std::unique_lock<std::mutex> lock(pause_mutex_);
    pause_cv_.wait_until(lock, deadline, [this] { return !thread_.running(); });
  }
  while (thread_.running() && time::MonotonicNowNs() < target) CpuRelax();
}

void PaceAccount::Scheduled(const PacingSchedule& schedule, std::uint64_t target) {
  if (schedule.anchored_now()) stretch_start_ = target;
  stretch_planned_ += schedule.last_wait();
  recorded_ns_ += schedule.last_interval();
}

void PaceAccount::Sent(std::uint64_t at) {
  if (at > stretch_start_) stretch_took_ = at - stretch_start_;
}

void PaceAccount::CloseStretch() {
  planned_ns_ += stretch_planned_;
  took_ns_ += stretch_took_;
  stretch_planned_ = stretch_took_ = 0;
}

bool PaceAccount::late() const {
  return took_ns_ > planned_ns_ + kPaceToleranceNs && took_ns_ - planned_ns_ > planned_ns_ / 20;
}

Dispatcher::Take Dispatcher::TakeNode(ReplayNodePtr* node, std::shared_ptr<SenderWrapper>* sender) {
  if (!registered_ || !buffer_->WaitConsumerPtr(consumer_id_, node)) {
    ORV_INFO(kTag) << "buffer stopped, consumer quit";
    return Take::kQuit;
  }
  if (!*node) return Take::kSkip;
  if (!thread_.running()) return Take::kQuit;
  const std::string& topic = (*node)->data->topic;
  if (topic == kReplayStopTopic) {
    ORV_INFO(kTag) << "receive stop key. ";
    return Take::kPlayedOut;
  }
  sender->reset();
  if (topic == kReplayFillerTopic) return Take::kNode;
  const auto found = senders_.find(topic);
  if (found == senders_.end()) {
    ORV_INFO(kTag) << "Cannot find sender for topic: " << topic;
    return Take::kSkip;
  }
  *sender = found->second;
  return Take::kNode;
}

bool Dispatcher::HoldForPause(std::uint64_t stamp) {
  if (non_interactive_) return false;
  std::unique_lock<std::mutex> lock(pause_mutex_);
  const double current_sec = static_cast<double>(stamp > first_stamp_ ? stamp - first_stamp_ : 0) / 1e9;
  if (!paused_.load()) {
    std::printf("\r Running... current_rate: %.2lf current_sec: %.2lf s \r", rate_.load(), current_sec);
    std::fflush(stdout);
    return false;
  }
  std::printf("\r Pause..... current_rate: %.2lf current_sec: %.2lf s \r", rate_.load(), current_sec);
  std::fflush(stdout);
  holding_.store(true);
  pause_cv_.wait(lock, [this] { return !thread_.running() || !paused_.load(); });
  holding_.store(false);
  return true;
}

void Dispatcher::Pace(const std::string& topic, std::uint64_t stamp, PacingSchedule* schedule, PaceAccount* pace) {
  const std::uint64_t now = clock_->NowNs();
  const std::uint64_t target = schedule->Next(stamp, now, rate_.load());
  pace->Scheduled(*schedule, target);
  if (schedule->skipped_gap() != 0) {
    ORV_WARN_EVERY_N(kTag, 10) << "gap of " << schedule->skipped_gap() << " ns in the recording before " << topic
                               << " at " << stamp << " is longer than " << kMaxPacedGapNs << " ns: not waited out";
  }
  if (schedule->restarted()) {
    ORV_WARN_EVERY_N(kTag, 10) << "stamp " << stamp << " of " << topic << " lies, like the one before it, more than "
                               << kMaxPacedGapNs << " ns before the replay time: the replay goes on from there";
  }
  if (schedule->stalled() != 0) {
    ORV_WARN(kTag) << "the replay stalled: " << static_cast<double>(schedule->stalled()) * 1e-9
                   << " s behind its schedule at " << topic << " stamped " << stamp
                   << "; it goes on from there, and those " << static_cast<double>(schedule->stalled()) * 1e-9
                   << " s are skipped instead of sent at once";
  }
  if (target < now && now - target >= kLateHandOutNs) {
    // One line per interval, with the count, is enough.
    ORV_WARN_EVERY_SEC(kTag, 5) << "read data too late (" << topic << "): " << (now - target) << " current time "
                                << now << " sleep until " << target;
  }
  if (target > now + kLongSleepNs && CountOccurrence(&g_long_sleep_count)) {
    ORV_INFO(kTag) << "long sleep (" << topic << "): " << (target - now);
  }
  if (target > now) clock_->SleepUntil(target, [this](std::uint64_t until) { SleepUntil(until); });
}

void Dispatcher::HandOut(const ReplayNodePtr& node, const std::shared_ptr<SenderWrapper>& sender,
                         PacingSchedule* schedule) {
  const std::string& topic = node->data->topic;
  const std::uint64_t stamp = node->data->raw_data.timestamp;
  if (sender) {
    const std::uint64_t handed_at = clock_->NowNs();
    bool held = false;
    sender->SetData(node, &held);
    const std::uint64_t after = clock_->NowNs();
    if (held && after > handed_at) {
      // Later nodes keep their spacing after the wait instead of coming in
      // a burst.
      schedule->Delay(after - handed_at);
      if (after - handed_at >= kHoldSaidNs) {
        ORV_WARN_EVERY_SEC(kTag, 5) << "the replay waited " << static_cast<double>(after - handed_at) * 1e-9
                                    << " s for the reader of " << topic << " ("
                                    << static_cast<double>(sender->counts().held_ns) * 1e-9
                                    << " s in all so far)";
      }
    }
  }
  if (send_callback_) send_callback_(stamp, topic);
}

void Dispatcher::ReportPace(const PaceAccount& pace, bool played_out) const {
  if (!pace.late()) return;
  ORV_WARN(kTag) << "the replay could not hold rate " << rate_.load() << (played_out ? "" : " until it was stopped")
                 << ": " << static_cast<double>(pace.recorded_ns()) * 1e-9 << " s of recording took "
                 << static_cast<double>(pace.took_ns()) * 1e-9 << " s where "
                 << static_cast<double>(pace.planned_ns()) * 1e-9 << " s were due (an effective rate of "
                 << (pace.took_ns() > 0 ? static_cast<double>(pace.recorded_ns()) / static_cast<double>(pace.took_ns())
                                        : 0.0)
                 << ")" << HeldBackBy();
}

void Dispatcher::threadWorker() {
  ORV_INFO(kTag) << "Starting dispatcher thread";
  // The pacing sleeps of this thread end within a microsecond of their
  // target instead of the default 50 us timer slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  PacingSchedule schedule;
  PaceAccount pace;
  ReplayNodePtr node;
  std::shared_ptr<SenderWrapper> sender;
  bool played_out = false;
  bool gate_passed = !start_gate_;
  while (thread_.running()) {
    const Take take = TakeNode(&node, &sender);
    if (take == Take::kQuit) break;
    if (take == Take::kPlayedOut) {
      played_out = true;
      break;
    }
    if (take == Take::kSkip) continue;
    const std::uint64_t stamp = node->data->raw_data.timestamp;
    if (first_stamp_ == 0) first_stamp_ = stamp;
    if (HoldForPause(stamp)) {
      // A pause starts a new stretch of the schedule and of its account.
      schedule.Reset();
      pace.CloseStretch();
    }
    if (!gate_passed) {
      gate_passed = true;
      start_gate_(stamp, [this] { return thread_.running(); });
    }
    if (!thread_.running()) break;
    Pace(node->data->topic, stamp, &schedule, &pace);
    if (!thread_.running()) break;
    HandOut(node, sender, &schedule);
    node.reset();
    pace.Sent(clock_->NowNs());
  }
  node.reset();
  sender.reset();
  pace.CloseStretch();
  // Said also when the replay is stopped (SIGINT), for what it played.
  ReportPace(pace, played_out);
  thread_.Stop();
  if (played_out) {
    // The end of the replay: every sender writes what it still holds and
    // then ends; an owner's Stop still cuts that short.
    for (auto& entry : senders_) entry.second->Finish();
    return;
  }
  Stop();
}

}  // namespace sensor
}  // namespace orvanta
