// SenderWrapper: the output end of the replay for one topic. The dispatcher
// hands it each paced node (SetData); its own thread writes the nodes into
// the topic's shared-memory channel. The queue holds up to `capacity` nodes.
//
// Waiting for the reader: while the sender's thread runs, SetData waits for
// room in a full queue instead of dropping a node at once, so a reader that
// falls behind for a moment holds the replay back a little rather than
// losing what the recording holds. By default that hold is bounded
// (ReaderWait::kBounded): the reader may hold the replay for a stretch of at
// most kReaderHoldBurstNs, and over time for at most kReaderHoldShare of the
// wall time (a credit that refills at that share, up to the burst). A reader
// that uses up its credit, or whose channel write times out (it took no frame
// for kSenderWriteTimeoutMs: absent), is no longer waited for, for the rest of
// the replay: one WARN names it when that happens, and from then on SetData
// never waits for it: its full queue sheds its oldest node instead. The
// sender's thread still hands it every frame in turn while it takes them
// (one it does not take in time is dropped, and while it is absent its
// frames are dropped without a wait until it takes one again), so a reader
// that was stopped or restarted misses nothing once it keeps up again; at
// the end of the replay what is queued for it goes in only within
// kReaderHoldBurstNs. Every drop is counted. So one slow reader costs only
// its own topic, and the replay keeps the rate it was asked for. ReaderWait::kUnbounded (set before Start) waits
// as long as the reader takes frames: a slow reader then sets the pace of the
// whole replay, its clock included, and loses nothing while it takes frames.
// Before Start (nothing drains) and after Stop, a full queue drops its
// oldest node.
//
// Channels: a record topic is written into the one-slot frame channel named
// exactly like the topic (handshake mode, capacity = the topic's entry size;
// each write waits up to 1000 ms for the reader to take the previous frame;
// once a write timed out the channel counts as without a reader, which is
// said once, naming it, and its frames are dropped without waiting until the
// reader takes one again), which a facade in replay mode
// reads; a video input into the virtual camera channel "virtual_camera_" +
// its port, one whole camera frame per node.
//
// Losses: every node handed to the sender that never reaches its channel
// (pushed out of a full queue, a write no reader took in time, a frame
// dropped while the reader is absent or no longer waited for, a frame the
// camera channel refused) is counted; nodes still queued when the replay is
// stopped are not losses of the replay (it was cut short), and what the
// reader loses after its channel (in its own process) is the reader's to
// count. The sender says its losses at WARN with the counts: at most every
// kSenderLossReportNs while nodes are being lost, and once more when its
// thread ends, with the whole count. A replay whose readers keep up loses
// nothing and says nothing.
//
// Threads: the dispatcher's worker calls SetData; the sender thread takes one
// node at a time under `queue_mutex_` and writes it outside the lock, and
// wakes a SetData waiting for room. Start, Stop and Join come from the
// dispatcher (owner or worker). Stop clears the running flag under
// `queue_mutex_` and wakes the thread and a waiting SetData; the thread
// leaves after the write in progress and discards what is still queued.
// Finish (the end of a replay) lets the thread write what is queued first and
// then end, so that the last nodes of a recording are not lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/shared_mem_ipc.h"
#include "common/shm/virtual_camera_sender.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/any.h"
#include "replayer/base_file_handler.h"

namespace orvanta {
namespace sensor {

/// Longest wait of one frame-channel write for its reader, in ms.
constexpr int kSenderWriteTimeoutMs = 1000;
/// `kind()` before (or without) a channel.
constexpr std::int32_t kSenderNoChannel = 2;
/// Shortest spacing of the sender's loss lines while a replay runs, in ns of
/// the monotonic clock.
constexpr std::uint64_t kSenderLossReportNs = 5000000000ULL;

/// Longest stretch (monotonic ns) one reader may hold the replay by default,
/// and the largest hold credit it can save up.
constexpr std::uint64_t kReaderHoldBurstNs = 1000000000ULL;
/// The share of wall time by which a reader's hold credit refills: a reader
/// that holds the replay for more than this share of recent time uses up its
/// credit and is no longer waited for.
constexpr double kReaderHoldShare = 0.05;

/// How long a sender waits for its reader to make room (see the top of this
/// file).
enum class ReaderWait {
  kBounded,    ///< within the hold credit; a reader past it is no longer waited for
  kUnbounded,  ///< as long as the reader takes frames
};

/// The nodes a sender was handed and what became of them.
struct SenderCounts {
  std::uint64_t handed = 0;    ///< given to SetData
  std::uint64_t written = 0;   ///< in the channel
  std::uint64_t overflow = 0;  ///< pushed out of the full queue
  std::uint64_t untaken = 0;   ///< no reader took the frame before (timed out, absent, no longer waited for)
  std::uint64_t refused = 0;   ///< the camera channel did not take the frame
  std::uint64_t held_ns = 0;   ///< monotonic time SetData waited for room in the full queue
  std::uint64_t lost() const { return overflow + untaken + refused; }
};

class SenderWrapper {
 public:
  /// Copies `topic_attr` and sets up its channel; test init_ok().
  SenderWrapper(const Any& topic_attr, std::uint32_t capacity);
  /// Stop, Join, then closes the channel.
  ~SenderWrapper();
  SenderWrapper(const SenderWrapper&) = delete;
  SenderWrapper& operator=(const SenderWrapper&) = delete;

  /// Sets up the channel from the attribute. 0, or -4 for an attribute that
  /// is empty, of an unknown record type, or whose `type` is neither 0 nor 1,
  /// and for a channel that cannot be opened (the channel logs why).
  adStatus_t InitIPC();
  /// Queues `node`. A full queue is waited on while the sender's thread runs
  /// (`*held` is then set to true); otherwise its oldest node is dropped. -4
  /// without a channel, else 0.
  adStatus_t SetData(const ReplayNodePtr& node, bool* held = nullptr);
  /// How SetData waits for the reader; before Start (default kBounded).
  void set_reader_wait(ReaderWait wait) { reader_wait_ = wait; }
  /// The reader held the replay past its credit or went absent, and is no
  /// longer waited for (ReaderWait::kBounded only). Any thread.
  bool given_up() const { return given_up_.load(); }
  adStatus_t Start();
  adStatus_t Stop();
  /// Writes what is queued, then ends the thread (Stop still ends it at once,
  /// discarding the rest). -4 without a channel, else 0.
  adStatus_t Finish();
  adStatus_t Join();

  bool init_ok() const { return init_ok_; }
  /// The sender thread runs (cleared by Stop and when the thread ends).
  bool running() const { return thread_.running(); }
  std::int32_t kind() const { return kind_; }
  /// Nodes waiting to be written.
  std::size_t queued() const;
  /// What became of the nodes handed so far.
  SenderCounts counts() const;
  /// The topic, as its channel is named.
  const std::string& name() const { return name_; }
  /// A record topic's frame channel is mapped by another process (its
  /// reader, a facade in replay mode). Video channels are not waited for:
  /// true.
  bool HasReader() const;

 private:
  void threadWorker();
  /// Writes one frame into the frame channel, waiting for its reader (with
  /// `wait`) only while one takes frames; false when it did not go in.
  bool WriteFrame(const RawData& raw, bool wait);
  /// The loss line when nodes were lost since the last one (`final`: the
  /// thread ends, whatever the spacing).
  void ReportLosses(bool final);
  /// Waits (under `lock`) for room in the full queue as `reader_wait_`
  /// allows; true when it waited.
  bool WaitForRoom(std::unique_lock<std::mutex>* lock);
  /// The reader is no longer waited for; said once, with `why`.
  void GiveUp(const std::string& why);

  std::int32_t kind_ = kSenderNoChannel;
  Any topic_attr_;
  std::shared_ptr<SharedMemIPC> frame_channel_;
  std::shared_ptr<VirtualCameraSenderIPC> camera_channel_;
  std::uint32_t capacity_ = 0;
  std::deque<ReplayNodePtr> queue_;
  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable room_cv_;  ///< a node left the queue, or Stop
  bool init_ok_ = false;
  bool finishing_ = false;  ///< guarded by queue_mutex_
  std::string name_;          ///< the topic, fixed by InitIPC
  bool reader_absent_ = false;  ///< sender thread only
  std::uint64_t finish_from_ns_ = 0;  ///< when the end's drain began; sender thread only
  std::uint64_t dropped_ = 0;   ///< frames dropped while absent; sender thread only
  SenderCounts counts_;         ///< guarded by queue_mutex_
  ReaderWait reader_wait_ = ReaderWait::kBounded;  ///< fixed before Start
  std::atomic<bool> given_up_{false};
  std::uint64_t hold_credit_ns_ = kReaderHoldBurstNs;  ///< guarded by queue_mutex_
  std::uint64_t credit_at_ns_ = 0;  ///< when the credit was last refilled; guarded by queue_mutex_
  std::uint64_t reported_lost_ = 0;   ///< counts_.lost() at the last loss line; sender thread only
  std::uint64_t next_report_ns_ = 0;  ///< no loss line before; sender thread only
  WorkerThread thread_;
};

}  // namespace sensor
}  // namespace orvanta
