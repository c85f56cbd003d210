// Dispatcher: the pacing stage of the replay, the only consumer of the file
// reader's buffer.
//
// Who waits for whom: the file reader waits for room in its buffer; the
// dispatcher's worker waits for each node's moment under the current rate,
// then hands the node to its topic's sender and to the send callback (the
// replay clock). A sender queues the node and its own thread writes it into
// the topic's channel, where it waits for the reader. The worker waits for a
// sender only while that sender's queue is full, and by default only within
// the reader's hold credit (SenderWrapper): a reader that holds the replay
// longer is no longer waited for, so one slow reader costs its own topic's
// entries (counted, and named once) but not the pace of the others nor of
// the clock. SetReaderWait(kUnbounded) makes the replay wait for every
// reader that takes frames, however slowly. Filler nodes are paced and
// reported but sent nowhere; the stop node ends the worker.
//
// Pacing: the first node after Start (or after a pause) is handed out at
// once and anchors the schedule; every later node's target is the previous
// target plus its recorded interval divided by the rate read at that node
// (a rate change scales only the intervals after it). Targets accumulate in
// absolute monotonic time, so wake-up latency and processing time never add
// up as drift; a node late by up to kMaxReplayLagNs does not shift the
// schedule. A node later than that (a stall) re-anchors the schedule at the
// clock, with one line saying how long the stall was. The intervals are
// those of the replay time (ReplayTimeline), which only moves forward: a
// stamp earlier than the latest one counts as no interval, and the interval
// of the node after it runs from the latest stamp. A gap longer than
// kMaxPacedGapNs is logged and not waited out. A wait for a reader moves the
// schedule on by its length; one of kHoldSaidNs or more is said when it
// happens.
//
// Threads and calls:
//   * Owner: constructor, SetSendCallback, SetStartGate and SetReaderWait
//     (before Start), Start, SetRate, SetPaused, Stop, Join, destructor.
//   * Worker (Start's thread): takes nodes, paces, calls the senders'
//     SetData and the send callback. When it takes the stop node, every
//     sender writes what it still holds and then ends (Finish); when it
//     leaves for any other reason, it stops every sender.
//   * `pause_mutex_` guards the pause wait and the pacing sleep: Stop clears
//     the pause request and the running flag under it and wakes all waiters,
//     so a worker about to wait cannot miss it, and a long sleep (a slow rate
//     over a long gap) ends at once on Stop. SetPaused(false) wakes the worker.
//   * Stop does not stop the buffer: a worker waiting for its next node
//     returns when the buffer's producer (the file reader) stops it.
//   * `senders_`, `buffer_` and `consumer_id_` are fixed after construction.
//
// Start-up: with a start gate installed, the worker hands the first node's
// stamp to it (after a pause request at the start is released) and sends
// nothing until it returns; the schedule anchors after it. The replay bridge
// waits there for the readers of its channels and for its clock's
// subscribers, so that nothing replayed is lost to start-up.
//
// Pace: when a replay plays out later than its schedule (the input was
// slower than the rate asks, or readers held it back), one WARN says by how
// much: the recorded span, the wall time it took, the time it was due in,
// the rate that came out, and the channels whose readers held it back, with
// how long. A replay that is stopped says the same for what it played.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devhub/replayer/replayer.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/clock.h"
#include "groundwork/any.h"
#include "replayer/sender_wrapper.h"

namespace orvanta {
namespace sensor {

/// Smallest rate SetRate accepts.
constexpr double kMinReplayRate = 0.1;
/// A pacing sleep longer than this is said (INFO), in ns: a gap of the
/// recording, nothing wrong.
constexpr std::uint64_t kLongSleepNs = 50000000ULL;
/// A hand-out later than its schedule by this or more is warned about, in
/// ns. Less is made up by the schedule, and a loaded machine is that late
/// at many hand-outs of a healthy replay.
constexpr std::uint64_t kLateHandOutNs = 50000000ULL;
/// The last part of every pacing wait, in ns, is spun on the clock instead of
/// slept (see Dispatcher::SleepUntil).
constexpr std::uint64_t kPacingSpinNs = 200000ULL;

/// A played-out replay later than its schedule by more than this, and by
/// more than a twentieth of the scheduled time, is warned about, in ns.
constexpr std::uint64_t kPaceToleranceNs = 100000000ULL;

/// A single wait for a reader this long or longer is said when it happens,
/// in ns.
constexpr std::uint64_t kHoldSaidNs = 500000000ULL;

/// The pacing schedule of one run of the worker (pure arithmetic; the
/// worker reads the clock and sleeps).
class PacingSchedule {
 public:
  /// Target (monotonic ns) of a node stamped `stamp` when the clock reads
  /// `now` and the rate is `rate` (below kMinReplayRate, NaN included, counts
  /// as kMinReplayRate). A target more than kMaxReplayLagNs before `now`
  /// becomes `now`, and later targets follow from it (see stalled()).
  std::uint64_t Next(std::uint64_t stamp, std::uint64_t now, double rate);
  /// Moves the schedule on by `ns` (the replay waited that long for a
  /// reader): later nodes keep their spacing instead of coming in a burst.
  void Delay(std::uint64_t ns) {
    if (anchored_) target_ = ns > std::numeric_limits<std::uint64_t>::max() - target_
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : target_ + ns;
  }
  /// Forgets the anchor: the next node goes out at once (after a pause).
  void Reset() {
    target_ = 0;
    timeline_.Reset();
    anchored_ = false;
  }
  /// The recorded gap that the last Next did not wait out (longer than
  /// kMaxPacedGapNs), else 0.
  std::uint64_t skipped_gap() const { return skipped_gap_; }
  /// How far (clock ns) the last Next found the schedule behind the clock
  /// when that was more than kMaxReplayLagNs and it re-anchored; else 0.
  std::uint64_t stalled() const { return stalled_; }
  /// The last Next followed the recording back to a new stretch
  /// (ReplayTimeline).
  bool restarted() const { return timeline_.restarted(); }
  /// The wall time (ns) the last Next scheduled after the node before (0
  /// for an anchor and a gap not waited out), and the recorded interval it
  /// stands for.
  std::uint64_t last_wait() const { return last_wait_; }
  std::uint64_t last_interval() const { return last_interval_; }
  /// The last Next anchored the schedule (the first node, or the first after
  /// a Reset).
  bool anchored_now() const { return anchored_now_; }

 private:
  bool anchored_now_ = false;
  std::uint64_t last_wait_ = 0;
  std::uint64_t last_interval_ = 0;
  std::uint64_t target_ = 0;
  ReplayTimeline timeline_;  ///< the intervals paced
  std::uint64_t skipped_gap_ = 0;
  std::uint64_t stalled_ = 0;
  bool anchored_ = false;
};

/// The pace of one run of the worker: the recorded time paced, the wall time
/// the schedule gave it and the wall time it took, in stretches between
/// anchors (a pause starts a new one).
class PaceAccount {
 public:
  /// The schedule's last Next gave `target`.
  void Scheduled(const PacingSchedule& schedule, std::uint64_t target);
  /// The node was handed out at `at` (pacing clock).
  void Sent(std::uint64_t at);
  /// Ends the stretch (a pause, the end of the run).
  void CloseStretch();
  /// The closed stretches took longer than their schedule by more than
  /// kPaceToleranceNs and more than a twentieth.
  bool late() const;
  std::uint64_t recorded_ns() const { return recorded_ns_; }
  std::uint64_t planned_ns() const { return planned_ns_; }
  std::uint64_t took_ns() const { return took_ns_; }

 private:
  std::uint64_t recorded_ns_ = 0, planned_ns_ = 0, took_ns_ = 0;
  std::uint64_t stretch_start_ = 0, stretch_planned_ = 0, stretch_took_ = 0;
};

/// The clock the worker paces by: the monotonic clock, or a stand-in that
/// tests install before Start to see every target without waiting.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::uint64_t NowNs() = 0;
  /// Returns once NowNs() has reached `target` or the dispatcher stops.
  /// `wait` is the dispatcher's own wait on the monotonic clock, which Stop
  /// interrupts.
  virtual void SleepUntil(std::uint64_t target, const std::function<void(std::uint64_t)>& wait) = 0;
};

class MonotonicPacingClock : public PacingClock {
 public:
  std::uint64_t NowNs() override { return time::MonotonicNowNs(); }
  void SleepUntil(std::uint64_t target, const std::function<void(std::uint64_t)>& wait) override { wait(target); }
};

class Dispatcher {
 public:
  Dispatcher(const std::shared_ptr<DataBuffer<TopicRawData>>& buffer, const std::vector<Any>& topic_attrs,
             const std::int64_t& sleep_offset_ns, const std::int32_t& sender_buffer_size, const float& rate,
             const bool& non_interactive);
  /// Stop, Join, then releases the callback, the buffer and the senders.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  /// Starts every sender, then the worker. 0, or the first failing sender's
  /// status (the worker is then not started).
  adStatus_t Start();
  /// Ends pause and running, wakes the worker, stops every sender.
  adStatus_t Stop();
  /// Joins the worker, then every sender. 0 at once when never started.
  adStatus_t Join();
  /// Keeps `rate` when it is at least 0.1 (0); -4 otherwise (NaN included).
  adStatus_t SetRate(const float& rate);
  /// Interactive mode: the worker halts at its next node until cleared. No
  /// effect in non-interactive mode. Always 0.
  adStatus_t SetPaused(bool paused);
  /// Installs the callback; always 0. Called before Start.
  adStatus_t SetSendCallback(ReplaySendCallback callback);
  /// Installs the start gate (see the top of this file); before Start.
  void SetStartGate(ReplayStartGate gate) { start_gate_ = std::move(gate); }
  /// How every sender waits for its reader (see the top of this file);
  /// before Start. The default is ReaderWait::kBounded.
  void SetReaderWait(ReaderWait wait);
  /// The record topics whose channel no other process maps yet, by name.
  std::vector<std::string> TopicsWithoutReader() const;

  bool running() const { return thread_.running(); }
  /// The worker holds a node because of a pause request (interactive mode).
  bool IsHolding() const { return holding_.load(); }
  /// Some sender's thread runs.
  bool AnySenderRunning() const;
  double rate() const { return rate_.load(); }
  std::size_t sender_count() const { return senders_.size(); }
  /// Topics left out because their channel could not be opened.
  std::size_t failed_senders() const { return failed_senders_; }
  std::shared_ptr<SenderWrapper> sender(const std::string& topic) const;
  std::int64_t sleep_offset_ns() const { return sleep_offset_ns_; }
  /// Replaces the pacing clock; only before Start.
  void set_pacing_clock(std::shared_ptr<PacingClock> clock) { clock_ = std::move(clock); }

 private:
  void threadWorker();
  /// What TakeNode found.
  enum class Take { kNode, kSkip, kPlayedOut, kQuit };
  /// Waits for the next node; for a node to send, its sender (none for a
  /// filler) in `*sender`.
  Take TakeNode(ReplayNodePtr* node, std::shared_ptr<SenderWrapper>* sender);
  /// Interactive mode: the progress line, and the wait while paused. True
  /// when it paused.
  bool HoldForPause(std::uint64_t stamp);
  /// Schedules the node and sleeps until its moment (or Stop).
  void Pace(const std::string& topic, std::uint64_t stamp, PacingSchedule* schedule, PaceAccount* pace);
  /// Hands the node to its sender (a wait for its reader moves the schedule
  /// on) and to the send callback.
  void HandOut(const ReplayNodePtr& node, const std::shared_ptr<SenderWrapper>& sender, PacingSchedule* schedule);
  /// The pace line when the run was late.
  void ReportPace(const PaceAccount& pace, bool played_out) const;
  /// "; it waited for the readers of a (1.2 s), ..." naming every sender that
  /// waited for room, or "" when none did.
  std::string HeldBackBy() const;
  /// Sleeps until the monotonic clock reaches `target` or Stop. Returns at
  /// once for a target in the past.
  void SleepUntil(std::uint64_t target);

  std::unordered_map<std::string, std::shared_ptr<SenderWrapper>> senders_;
  std::int64_t sleep_offset_ns_ = 0;
  std::shared_ptr<DataBuffer<TopicRawData>> buffer_;
  unsigned int consumer_id_ = 0;
  bool registered_ = false;
  std::size_t failed_senders_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> holding_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  bool non_interactive_ = true;
  std::atomic<double> rate_{1.0};
  ReplaySendCallback send_callback_;
  ReplayStartGate start_gate_;
  std::uint64_t first_stamp_ = 0;
  std::shared_ptr<PacingClock> clock_ = std::make_shared<MonotonicPacingClock>();
  WorkerThread thread_;  ///< last: its thread uses the members above
};

}  // namespace sensor
}  // namespace orvanta
