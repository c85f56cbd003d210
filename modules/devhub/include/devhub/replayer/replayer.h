// Replayer: plays record files and camera videos back into the shared-memory
// channels that sensor facades in replay mode read, at a chosen rate, from a
// chosen second, for a chosen duration.
//
//   Replayer replayer(config_path, 0, base_path, 10, start_sec, duration_sec, 1.0f, true, 0);
//   replayer.SetSendCallback([](const std::uint64_t& stamp_ns, const std::string& topic) { ... });
//   replayer.Start();
//   ... replayer.SetRate(2.0f); replayer.SetPaused(true); ...
//   replayer.Stop();
//   replayer.Join();
//
// Inside, a file reader merges the inputs of the replay configuration (JSON)
// in stamp order into one buffer, a dispatcher hands the nodes out at the
// recorded pace divided by the rate, and one sender per topic writes them into
// the topic's channel without holding up the dispatcher.
//
// Threads and calls: every operation is called from one owner thread; the
// running-state queries may be called from any thread. The send callback
// runs on the dispatcher's thread, once per paced node (filler nodes across
// gaps included), and is installed before Start. Start, Stop and Join go file
// reader first, dispatcher second: stopping the file reader stops the buffer,
// which releases a dispatcher waiting for its next node.
//
// A replayer whose set-up failed (configuration missing or invalid, an input
// that cannot be opened, a start second past an input's end) logs why at
// construction; every operation then returns -4 and destruction is silent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class FileReader;
class Dispatcher;

/// Longest recorded gap (ns of recording) that the replay paces. Across a
/// longer one (a pause in the recording, or a damaged stamp years ahead) the
/// replay waits nothing and makes no fillers: the gap is logged and the node
/// after it goes out at once. 5 s is a long silence for any sensor, and
/// waiting it out would only hold the replay up.
constexpr std::uint64_t kMaxPacedGapNs = 5000000000ULL;

/// Longest lag (ns of the pacing clock) behind its schedule that the replay
/// makes up by handing out the overdue nodes at once. A replay further
/// behind (the process was stopped, the input stalled) re-anchors instead:
/// the node at hand goes out now and the schedule goes on from it, so the
/// replay time goes on from where it stood and no backlog of recording is
/// dispatched in one burst (which the nodes' channels could not take).
constexpr std::uint64_t kMaxReplayLagNs = 1000000000ULL;

/// The replay time of a stream of recorded stamps (ns), as the file reader's
/// fillers, the dispatcher's pacing and the replay clock follow it. It only
/// moves forward: a stamp before it leaves it where it is, so the node after
/// a stamp that went back is not taken for a jump. One exception, so that a
/// single damaged stamp far ahead does not leave the rest of a recording
/// behind for good: when two stamps in a row lie more than kMaxPacedGapNs
/// before it, the second no earlier and at most kMaxPacedGapNs after the
/// first, the recording goes on back there, and so does the replay time.
/// Not thread-safe: one owner thread.
class ReplayTimeline {
 public:
  /// Takes the next stamp. Returns the recorded interval by which the
  /// replay time moved forward (0 for the first stamp and whenever it stays).
  std::uint64_t Advance(std::uint64_t stamp_ns) {
    restarted_ = false;
    if (!started_ || stamp_ns >= time_ns_) {
      const std::uint64_t interval = started_ ? stamp_ns - time_ns_ : 0;
      started_ = true;
      time_ns_ = stamp_ns;
      has_behind_ = false;
      return interval;
    }
    if (time_ns_ - stamp_ns <= kMaxPacedGapNs) {
      has_behind_ = false;
      return 0;
    }
    if (has_behind_ && stamp_ns >= behind_ns_ && stamp_ns - behind_ns_ <= kMaxPacedGapNs) {
      const std::uint64_t interval = stamp_ns - behind_ns_;
      time_ns_ = stamp_ns;
      has_behind_ = false;
      restarted_ = true;
      return interval;
    }
    behind_ns_ = stamp_ns;
    has_behind_ = true;
    return 0;
  }
  /// Forgets every stamp.
  void Reset() { *this = ReplayTimeline(); }
  bool started() const { return started_; }
  /// The replay time (0 before the first stamp).
  std::uint64_t now() const { return time_ns_; }
  /// The last Advance moved the replay time back to a new stretch.
  bool restarted() const { return restarted_; }

 private:
  std::uint64_t time_ns_ = 0;
  std::uint64_t behind_ns_ = 0;  ///< the last stamp far behind the replay time
  bool has_behind_ = false;
  bool started_ = false;
  bool restarted_ = false;
};

/// Called with a node's recorded stamp (ns) and its topic.
using ReplaySendCallback = std::function<void(const std::uint64_t&, const std::string&)>;

/// Called on the dispatching thread with the first node's recorded stamp
/// (ns) before anything is sent, once per Start; the replay begins when it
/// returns. A gate that waits polls `running` and returns once it is false
/// (the replay is being stopped).
using ReplayStartGate = std::function<void(std::uint64_t first_stamp, const std::function<bool()>& running)>;

class Replayer {
 public:
  /// Builds the file reader (`input_config`, `base_path`, `start`, `duration`,
  /// `smooth_ns`), opens it, and builds the dispatcher with its senders (whose
  /// channels exist from here on). `sleep_offset_ns` is kept by the dispatcher
  /// and does not change the pacing. `sender_buffer_size` is the queue
  /// capacity of every sender; `start` and `duration` are seconds (duration 0:
  /// to the end); `rate` is the initial speed factor; `non_interactive` true
  /// suppresses the console progress lines and ignores pause requests;
  /// `smooth_ns` not 0 fills gaps longer than it with time-only nodes that far
  /// apart. Not ready when a topic's channel cannot be opened (such as one a
  /// live reader uses with another size). Throws nothing; test IsReady().
  Replayer(const std::string& input_config, const std::int64_t& sleep_offset_ns, const std::string& base_path,
           const std::int32_t& sender_buffer_size, const std::int32_t& start, const std::int32_t& duration,
           const float& rate, const bool& non_interactive, const std::uint64_t& smooth_ns);
  /// Stop, Join, then releases the dispatcher (closing the channels) and the
  /// file reader.
  ~Replayer();
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  /// -4 when not set up; else starts the file reader, then the dispatcher.
  adStatus_t Start();
  /// -4 when not set up; else stops the file reader (and its buffer), then
  /// the dispatcher (and every sender).
  adStatus_t Stop();
  /// -4 when not set up; else joins the file reader, then the dispatcher.
  adStatus_t Join();
  /// -4 when not set up; else hands `rate` to the dispatcher, which keeps it
  /// only when it is at least 0.1, and returns 0.
  adStatus_t SetRate(const float& rate);
  /// -4 when not set up; else sets the dispatcher's pause request; 0.
  adStatus_t SetPaused(bool paused);
  /// -4 when not set up; else installs `callback` in the dispatcher; 0.
  adStatus_t SetSendCallback(ReplaySendCallback callback);
  /// -4 when not set up; else installs `gate` in the dispatcher (before
  /// Start); 0.
  adStatus_t SetStartGate(ReplayStartGate gate);
  /// -4 when not set up; else sets how the replay waits for the readers of
  /// its channels (before Start); 0. By default (false) a reader may hold
  /// the replay only within a bound: one that holds it longer, or stops
  /// taking frames, is no longer waited for, and what it does not take in
  /// time is dropped and counted. `without_bound` true waits for every reader
  /// that takes frames, however slowly: the slowest then sets the pace of
  /// the whole replay, its clock included.
  adStatus_t SetWaitForReaders(bool without_bound);
  /// The record topics whose shared-memory channel no other process maps
  /// (no facade reads it yet), by name. Empty when not set up.
  std::vector<std::string> TopicsWithoutReader() const;

  // ---- running states (any thread) ------------------------------------------

  /// Every construction step succeeded.
  bool IsReady() const;
  /// The file reader's merge thread is running (cleared by Stop and when the
  /// thread ends). False when not set up.
  bool IsFileReaderRunning() const;
  /// The dispatcher's worker is running (cleared by Stop and when the worker
  /// ends). False when not set up.
  bool IsDispatcherRunning() const;
  /// At least one sender thread is running (each is cleared by Stop, which the
  /// dispatcher calls when its worker ends). False when not set up.
  bool AnySenderRunning() const;
  /// One line per record file whose replay stopped on damaged data: its
  /// path, the byte offset of the damaged entry and what was wrong with it.
  /// Empty while every input read cleanly (and when not set up). A caller
  /// reports a replay with damage as failed.
  std::vector<std::string> InputDamage() const;

 private:
  std::shared_ptr<FileReader> file_reader_;
  std::shared_ptr<Dispatcher> dispatcher_;
  bool ready_ = false;
};

}  // namespace sensor
}  // namespace orvanta
