// The newest packets of one lidar that together cover one revolution.
//
// Every decoded packet becomes one LidarBufferNode; the nodes form a singly
// linked list from the oldest to the newest. Appending measures how far the
// azimuth advanced since the previous newest packet (hundredths of a degree,
// wrapped into [-half, half)) and drops the oldest packets as long as the rest
// still span a full revolution. The span counts every step by its size, so a
// step backwards (a packet out of order, or a jump of half a turn or more when
// packets were lost) widens it as a forward step does: steps that cancel can
// no longer keep more than a revolution of packets.
//
// The kept run belongs to one timeline and one stretch of traffic. A packet
// stamped more than kTimelineStepNs before the newest kept one (a replay that
// started over, a clock set back) or after it (a process stopped for a while,
// a replay that skipped ahead, a clock set forward) begins a new run: the
// kept packets are dropped before it is appended, so no cloud joins packets
// of two timelines or the two ends of a gap in the traffic. A packet
// reordered on the wire is far closer to its neighbours than that, and a
// revolution (0.05 to 0.2 s) is far shorter.
//
// The buffer counts the whole revolutions appended: each time the steps
// appended since the last count (or since the run began) add up to a
// revolution. A read is told this count, how many packets were appended so
// far and whether the run it was handed spans a whole revolution, so that a
// reader can tell a revolution it never took and a run with nothing new.
//
// A revolution whose packets all decoded to no point (every point outside
// the range or the view window, or dropped by the lidar's corrections) is
// said once at WARN, with the lidar's name: its clouds come out empty while
// packets arrive, which no other count shows. A revolution with points ends
// the episode; the next empty one is said again.
//
// Revolution queue: with SetRevolutionQueue the buffer no longer keeps a
// sliding revolution but cuts the packets into the lidar's own revolutions,
// at the point where the azimuth wraps past zero, and queues every closed
// revolution for the reader, so that a reader that comes seldom (a timer on
// a fast replay's clock) still gets each one, whole, once and in order. A
// revolution is closed by its own last packet as soon as it is whole: when
// the next packet, at least the revolution's smallest forward step further,
// would reach its first packet's azimuth again. Its stamp is that last
// packet's, and neither it nor the last revolution before the traffic stops
// waits for a packet of the next. The packet after it opens the next
// revolution as a wrap would, also when its step fell short of the wrap. A
// revolution not closed so (its smallest step not known, or smaller than
// what was left of its turn) is closed by the packet that wraps, and carries
// its own last packet's stamp all the same. The first revolution of a run is
// queued only when its first packet lies within one packet step after the
// wrap (the lidar was not heard from mid-turn); the partial one is left out
// and not counted, as its beginning never reached this buffer. While the
// queue is full, the oldest closed revolution the reader does not hold is
// dropped and counted.
//
// A queued revolution never holds more than one turn of the lidar. Packets
// cut before they reached this buffer (NoteCut) break the revolution in
// progress, and so does a step back of more than a reordered packet makes
// (the lidar turned on past the gap by more than half a turn): the
// revolution is dropped and counted, as is every revolution that turned
// wholly within the cut, and the packet after the break begins a new run.
// A packet reordered around the wrap goes to the revolution of its side of
// it: behind the first packet of the revolution in progress but past the
// wrap, it becomes that revolution's first; behind the wrap, its revolution
// is closed already and it is dropped (counted among the packets no read
// took).
//
// Trimming goes on while a reader holds the buffer, so a slow reader never
// makes the kept run, and with it the next cloud, longer than a revolution.
// Dropped nodes that the reader was handed stay alive, untouched, until its
// EndGetAll; every other dropped node goes to a list of spare nodes that
// CreateEmptyNode hands out again, so that after warm-up appending allocates
// nothing. The spare list holds at most as many nodes as are in use.
//
// Concurrency contract
// --------------------
//   * Writer (the parser thread, one): CreateEmptyNode, fills the node without
//     any lock, then AddNode (or DestoryNode for a node it discards).
//   * Reader (the caller of LidarParserBase::GetAllPoints, one at a time):
//     StartGetAll hands out the oldest and the newest node; the reader then
//     reads the nodes from the handed-out oldest up to the handed-out newest
//     without the lock (their points, stamps and the `next` links before the
//     handed-out newest) and may write their `output_count`; EndGetAll ends
//     the read and releases the handed-out nodes that were dropped meanwhile;
//     Clear may follow. The reader never follows the `next` of the handed-out
//     newest: the writer may relink it. In queue mode the reader instead
//     takes the oldest closed revolution (TakeRevolution), reads its nodes
//     from `first` to `last` without the lock, and releases it
//     (ReleaseRevolution); the writer never drops, relinks or reuses a held
//     revolution's nodes, and a closed revolution's nodes are no longer
//     written by it at all.
//   * `mutex_` guards the list ends, the read state, the spare list, the
//     counters and every `next` and `angle_gap` write. The writer touches only
//     the `next` and `angle_gap` of the newest node, under the lock; a node
//     handed out to a reader is neither freed nor reused before EndGetAll, so a
//     reader's nodes stay valid. CreateEmptyNode takes the lock only to take a
//     spare node.
//   * Size() reads a relaxed atomic copy of the count and may be stale.
//   * The destructor runs after both threads are done with the buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "devhub/parser/lidar/lidar_point.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

/// One decoded packet.
struct LidarBufferNode {
  std::uint16_t azimuth = 0;        ///< first block's azimuth, hundredths of a degree
  std::uint16_t output_count = 0;   ///< how often GetAllPoints emitted this node
  std::uint64_t receive_stamp = 0;  ///< ns, the raw packet's stamp
  std::uint64_t stamp = 0;          ///< ns, the packet's time (device or receive time)
  LidarCloud cloud;                 ///< points in the lidar's own frame
  std::int32_t angle_gap = 0;       ///< to the next newer node, wrapped; 0 until one is appended
  LidarBufferNode* next = this;     ///< next newer node; the newest points to itself
};

/// How far a packet's stamp may lie before or after the newest kept packet's,
/// or the newest kept packet's after the reader's clock, and still belong to
/// the same run (ns).
constexpr std::uint64_t kTimelineStepNs = 500000000ull;

/// One closed revolution of the queue (SetRevolutionQueue): its packets from
/// `first` up to `last`, linked by `next`, whose `next` the reader never
/// follows.
struct LidarRevolution {
  LidarBufferNode* first = nullptr;
  LidarBufferNode* last = nullptr;
  std::uint64_t stamp = 0;           ///< ns, the stamp of its last packet (`last`)
  std::uint64_t receive_stamp = 0;   ///< ns, that packet's receive stamp
  std::uint64_t closing_packet = 0;  ///< that packet's number in the order of appending (from 1)
};

/// What a read was handed besides its two nodes.
struct LidarRunInfo {
  bool whole = false;              ///< the run spans at least one revolution
  std::uint64_t appended = 0;      ///< packets appended since construction; the handed-out newest is the last
  std::uint64_t revolutions = 0;   ///< whole revolutions appended since construction
};

class LidarBuffer {
 public:
  /// `ascending`: a gap is the new azimuth minus the previous newest one (true
  /// for every model); `full_angle`: one revolution (36000); `name`: the
  /// lidar's, for the line of a revolution without points.
  LidarBuffer(bool ascending, std::uint16_t full_angle, std::string name = std::string());
  ~LidarBuffer();
  LidarBuffer(const LidarBuffer&) = delete;
  LidarBuffer& operator=(const LidarBuffer&) = delete;

  /// A new empty node in `*out` (a spare node when there is one; not
  /// appended). Always 0; -16 for a null `out`.
  adStatus_t CreateEmptyNode(LidarBufferNode** out);
  /// Appends `node` as the newest node and trims. 0; -16 for a null node.
  adStatus_t AddNode(LidarBufferNode* node);
  /// The azimuth step from `from` to `to`, wrapped into [-half, half).
  std::int32_t GetAngleGap(LidarBufferNode* const& from, LidarBufferNode* const& to) const;
  /// Sliding mode: starts a read: writes the ends (null for an empty buffer) and, when
  /// `info` is given, what else the read is handed. The nodes handed out stay
  /// valid until EndGetAll, also when they are dropped.
  void StartGetAll(LidarBufferNode** oldest, LidarBufferNode** newest, LidarRunInfo* info = nullptr);
  /// Ends the read: the handed-out nodes dropped during it are released.
  void EndGetAll();
  /// Drops every node (queue mode: counting the queued revolutions but the
  /// held one). 0.
  adStatus_t Clear();
  /// Drops every node when the newest is stamped more than kTimelineStepNs
  /// after `clock_ns`: the kept run belongs to a timeline the reader's clock
  /// has left (it went back). In queue mode the same for the revolution in
  /// progress, and every queued revolution so stamped is dropped and
  /// counted. Reader side, outside a read. Whether it dropped.
  bool ClearIfAheadOf(std::uint64_t clock_ns);
  /// Switches to the revolution queue of `capacity` closed revolutions (at
  /// least 2); 0 keeps the sliding revolution. Before the first AddNode.
  void SetRevolutionQueue(std::uint32_t capacity);
  /// Queue mode, reader side: the oldest closed revolution, held until
  /// ReleaseRevolution (the same one on every call until then); false when
  /// none is queued. Its nodes stay valid and are neither dropped nor reused
  /// while held.
  bool TakeRevolution(LidarRevolution* out);
  /// Queue mode, reader side: the held revolution was delivered and leaves
  /// the queue. Whether one was held.
  bool ReleaseRevolution();
  /// Queue mode, reader side: drops and counts every queued revolution
  /// whose last packet was received before `receive_ns`, the held one too
  /// (the reader that judged it stale is done with it). How many.
  std::uint64_t DropRevolutionsReceivedBefore(std::uint64_t receive_ns);
  /// Queue mode: closed whole revolutions dropped without being delivered
  /// (the queue was full, they were stale, the clock went back, packets of
  /// them were cut before they reached the buffer). Takes the lock.
  std::uint64_t RevolutionsDropped() const;
  /// Writer side, queue mode: `packets` packets were lost between the newest
  /// appended one and the next (the raw buffer cut them). The revolution in
  /// progress is broken and, with those the cut spanned, counted as dropped
  /// once the next packet tells how far the lidar turned meanwhile.
  void NoteCut(std::uint64_t packets);
  /// Queue mode: called on the writer's thread, outside the lock, each time
  /// a whole revolution was queued. Before the first AddNode.
  void SetOnRevolutionQueued(std::function<void()> callback);

  /// Frees `node` and returns the `next` it held; null in, null out.
  static LidarBufferNode* DestoryNode(LidarBufferNode* node);
  /// Number of nodes: the kept run, plus the dropped nodes that a reader
  /// still holds. May be stale.
  std::uint32_t Size() const { return size_.load(std::memory_order_relaxed); }
  /// Sum of the signed steps from the oldest to the newest node (for tests and
  /// diagnostics; takes the lock).
  std::int32_t AngleSum() const;
  /// Nodes dropped (by trimming or Clear) that no read had emitted: packets
  /// shed because no reader came for them in time. Takes the lock.
  std::uint64_t UnreadDropped() const;

 private:
  void ClearTailNodes();    // mutex_ held
  void ClearWithoutLock();  // mutex_ held (or no other user)
  /// Drops every kept node, through Drop (mutex_ held).
  void DropAll();
  /// Queue mode (mutex_ held): drops the revolution in progress.
  void DropCurrent();
  void SetCount(std::uint32_t count);
  /// Takes `node` out of use: kept aside while the reader holds it, else
  /// counted when never emitted and recycled (mutex_ held).
  void Drop(LidarBufferNode* node);
  /// Resets `node` and keeps it as a spare, or frees it when enough spares
  /// are kept (mutex_ held).
  void Recycle(LidarBufferNode* node);
  /// Frees every spare node (mutex_ held, or no other user).
  void FreeSpares();
  /// Queue mode (mutex_ held): appends `node` to the revolution in progress
  /// and closes that revolution when it is whole, or closes it at the wrap
  /// and opens the next with `node`.
  void AddToQueue(LidarBufferNode* node);
  /// Queue mode (mutex_ held, a revolution in progress): whether it counts
  /// as whole, having begun at a wrap or within its smallest step after one.
  bool CurrentIsWhole() const;
  /// Queue mode (mutex_ held): queues `rev` (dropping the oldest not held
  /// when full), or drops its nodes when it is not whole.
  void Queue(const LidarRevolution& rev, bool whole);
  /// Queue mode (mutex_ held): packets were lost before `node` (`cut` of
  /// them, 0 when unknown): drops the revolution in progress, counts it
  /// when it began whole and every revolution begun within the loss, and
  /// starts a new run with `node`.
  void Break(const LidarBufferNode& node, std::uint64_t cut);
  /// Says a whole revolution of `packets` packets and `points` points at
  /// WARN when it has no point, once per episode (mutex_ held).
  void SayIfEmpty(std::uint64_t points, std::uint64_t packets);
  /// Queue mode (mutex_ held): recycles the nodes of `rev`.
  void DropRevolutionNodes(const LidarRevolution& rev);
  /// Queue mode (mutex_ held): the `i`-th queued revolution, oldest first.
  LidarRevolution& Queued(std::uint32_t i) { return queue_[(queue_head_ + i) % queue_.size()]; }
  /// Queue mode (mutex_ held): drops and counts the queued revolutions
  /// `drop` says so of, keeping the order of the rest; the held one is kept.
  template <class Pred>
  std::uint64_t DropQueuedIf(Pred drop);

  const std::uint32_t full_angle_;
  const std::int32_t half_angle_;
  const bool ascending_;
  LidarBufferNode* newest_ = nullptr;
  LidarBufferNode* oldest_ = nullptr;
  bool reading_ = false;
  std::int32_t angle_sum_ = 0;
  std::int32_t span_ = 0;  ///< sum of |angle_gap| from oldest_ to the node before newest_
  std::uint32_t node_count_ = 0;
  // The read in progress: the handed-out oldest and newest node, how many of
  // the handed-out nodes (oldest first) were dropped during it, and whether
  // the handed-out newest was among them.
  LidarBufferNode* read_oldest_ = nullptr;
  LidarBufferNode* read_newest_ = nullptr;
  std::uint32_t held_dropped_ = 0;
  bool read_newest_dropped_ = false;
  LidarBufferNode* spares_ = nullptr;  ///< chained through `next`, the last points to null
  std::uint32_t spare_count_ = 0;
  std::uint64_t unread_dropped_ = 0;
  std::uint64_t appended_ = 0;     ///< packets appended since construction
  std::uint64_t revolutions_ = 0;  ///< whole revolutions appended since construction
  std::int32_t turn_ = 0;          ///< steps of the run appended since the last whole revolution counted
  std::uint64_t turn_points_ = 0;   ///< points of the packets appended since then
  std::uint64_t turn_packets_ = 0;  ///< and the packets
  bool said_empty_ = false;         ///< a revolution without points was logged
  const std::string name_;
  // Queue mode: a ring of closed revolutions (empty: sliding mode), whether
  // the reader holds the oldest, whether the revolution in progress began
  // at a wrap, its smallest forward packet step, whether the run goes on
  // from a revolution closed whole with no packet appended since (and that
  // revolution's last stamp), and the drops counted.
  std::vector<LidarRevolution> queue_;
  std::uint32_t queue_head_ = 0;
  std::uint32_t queue_count_ = 0;
  bool held_ = false;
  bool after_wrap_ = false;
  std::int32_t min_step_ = 0;
  bool continues_ = false;
  std::uint64_t closed_stamp_ = 0;
  std::uint16_t closed_azimuth_ = 0;  ///< that revolution's last azimuth
  std::uint64_t revolutions_dropped_ = 0;
  std::uint64_t pending_cut_ = 0;         ///< packets cut before the next one appended
  std::uint64_t whole_packets_ = 0;       ///< packets of the last revolution queued whole
  std::uint32_t last_azimuth_ = 0;        ///< the newest appended packet's azimuth
  bool has_last_azimuth_ = false;
  bool queued_ = false;                   ///< a whole revolution was queued during this AddNode
  std::function<void()> on_queued_;
  std::atomic<std::uint32_t> size_{0};
  mutable std::mutex mutex_;
};

}  // namespace sensor
}  // namespace orvanta
