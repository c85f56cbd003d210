// The newest packets of one lidar that together cover one revolution.
//
// Every decoded packet becomes one LidarBufferNode; the nodes form a singly
// linked list from the oldest to the newest. Appending measures how far the
// azimuth advanced since the previous newest packet (hundredths of a degree,
// wrapped into [-half, half)) and drops the oldest packets as long as the rest
// still span a full revolution.
//
// Concurrency contract
// --------------------
//   * Writer (the parser thread, one): CreateEmptyNode, fills the node without
//     any lock, then AddNode (or DestoryNode for a node it discards).
//   * Reader (the caller of LidarParserBase::GetAllPoints, one at a time):
//     StartGetAll hands out the oldest and the newest node and suspends
//     trimming; the reader then reads the nodes from the handed-out oldest up
//     to the handed-out newest without the lock (their points, stamps and the
//     `next` links before the handed-out newest) and may write their
//     `output_count`; EndGetAll resumes trimming at once; Clear may follow.
//     The reader never follows the `next` of the handed-out newest: the writer
//     may relink it.
//   * `mutex_` guards the list ends, `reading_`, `angle_sum_`, `node_count_`
//     and every `next` and `angle_gap` write. The writer touches only the
//     `next` and `angle_gap` of the newest node, under the lock, and while
//     `reading_` is set nothing is freed, so a reader's nodes stay valid.
//   * Size() reads a relaxed atomic copy of the count and may be stale.
//   * The destructor runs after both threads are done with the buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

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

class LidarBuffer {
 public:
  /// `ascending`: a gap is the new azimuth minus the previous newest one (true
  /// for every model); `full_angle`: one revolution (36000).
  LidarBuffer(bool ascending, std::uint16_t full_angle);
  ~LidarBuffer();
  LidarBuffer(const LidarBuffer&) = delete;
  LidarBuffer& operator=(const LidarBuffer&) = delete;

  /// A new empty node in `*out` (no lock, not appended). Always 0; -16 for a
  /// null `out`.
  adStatus_t CreateEmptyNode(LidarBufferNode** out);
  /// Appends `node` as the newest node and trims. 0; -16 for a null node.
  adStatus_t AddNode(LidarBufferNode* node);
  /// The azimuth step from `from` to `to`, wrapped into [-half, half).
  std::int32_t GetAngleGap(LidarBufferNode* const& from, LidarBufferNode* const& to) const;
  /// Starts a read: writes the ends (null for an empty buffer) and suspends trimming.
  void StartGetAll(LidarBufferNode** oldest, LidarBufferNode** newest);
  /// Ends the read and trims at once.
  void EndGetAll();
  /// Frees every node. 0.
  adStatus_t Clear();
  /// Frees `node` and returns the `next` it held; null in, null out.
  static LidarBufferNode* DestoryNode(LidarBufferNode* node);
  /// Number of nodes; may be stale.
  std::uint32_t Size() const { return size_.load(std::memory_order_relaxed); }
  /// Azimuth span covered from the oldest to the newest node (for tests and
  /// diagnostics; takes the lock).
  std::int32_t AngleSum() const;

 private:
  void ClearTailNodes();    // mutex_ held
  void ClearWithoutLock();  // mutex_ held (or no other user)
  void SetCount(std::uint32_t count);

  const std::uint32_t full_angle_;
  const std::int32_t half_angle_;
  const bool ascending_;
  LidarBufferNode* newest_ = nullptr;
  LidarBufferNode* oldest_ = nullptr;
  bool reading_ = false;
  std::int32_t angle_sum_ = 0;
  std::uint32_t node_count_ = 0;
  std::atomic<std::uint32_t> size_{0};
  mutable std::mutex mutex_;
};

}  // namespace sensor
}  // namespace orvanta
