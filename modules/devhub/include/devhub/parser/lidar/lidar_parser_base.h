// Base of the lidar model parsers: the parser thread that turns raw packets
// into decoded nodes of the per-revolution LidarBuffer, and GetAllPoints,
// which hands the kept revolution to a caller as one cloud in the lidar's
// target frame or in "car_center", optionally motion-compensated.
//
// Threads and locks:
//   * The parser thread (Start/Join) is the only caller of unpack and the
//     only writer of the LidarBuffer: it takes every packet pending for its
//     consumer id of the raw DataBuffer, decodes each into a node and appends
//     it, then sleeps on the raw buffer until the next commit (woken at once
//     by Stop).
//   * GetAllPoints runs on the caller's thread (the lidar node's timer), one
//     caller at a time per parser; it meets the parser thread only in the
//     LidarBuffer (see its contract). Its working lists are members reused
//     from call to call, so a call allocates only when a revolution grows.
//   * statistics() may be called from any thread.
//   * Start, Stop, Join and the destructor are called from one controlling
//     thread. The thread ends after its current packet on Stop (which wakes
//     the parser's wait on the raw buffer) or once the raw buffer is stopped:
//     the owner stops the parser, then the raw buffer, then joins. A parser that is not ready
//     (no buffer, no consumer, no hardware record) sleeps until Stop.
#pragma once

#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/parser/lidar/lidar_point.h"
#include "devhub/util/data_buffer.h"
#include "devhub/util/worker_thread.h"
#include "groundwork/status.h"
#include "serialization/sensor_config_serialize.h"

namespace orvanta {
namespace common {
struct CarPoseExt;
}  // namespace common

namespace sensor {

class LidarBuffer;
struct LidarBufferNode;

class LidarParserBase {
 public:
  using Matrix4fList = std::vector<Eigen::Matrix4f, Eigen::aligned_allocator<Eigen::Matrix4f>>;

  /// `name` is the lidar's name and its frame in the frame tree. Looks up the
  /// fixed transforms (a missing one is logged and stays the identity) and
  /// registers one consumer with `input`.
  LidarParserBase(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                  std::shared_ptr<DataBuffer<RawData>> input);
  virtual ~LidarParserBase();
  LidarParserBase(const LidarParserBase&) = delete;
  LidarParserBase& operator=(const LidarParserBase&) = delete;

  /// Starts the parser thread. -4 when a thread was started and not joined.
  virtual adStatus_t Start();
  /// Asks the thread to end; wakes a parser that is not ready. Always 0.
  virtual adStatus_t Stop();
  /// Joins a started thread. Always 0.
  virtual adStatus_t Join();

  /// Appends the kept revolution without its newest packet to `cloud`, in
  /// "car_center" when `for_fusion`, else in the target frame; per packet
  /// motion-compensated when `allow_undist` and the calibration's use_undist
  /// are both set, with `poses` (null: the localization querier). A zero
  /// `*timestamp` becomes the newest packet's stamp. -16 for a null
  /// `timestamp` or `cloud`.
  virtual adStatus_t GetAllPoints(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion, bool allow_undist,
                                  const PoseMap* poses);

  /// With `on`, the revolution buffer queues the lidar's own revolutions
  /// (LidarBuffer::SetRevolutionQueue, kQueuedRevolutions of them) and
  /// GetAllPoints hands out the oldest queued one, whole, stamped with its
  /// own last packet, every call the same one until NextRevolution;
  /// with none queued it leaves the cloud and the stamp untouched. Off after
  /// construction. Before Start. `on_revolution`, when given, is called on
  /// the parser thread each time a whole revolution was queued, so that the
  /// reader can take it as soon as it closed.
  void SetWholeRevolutionsOnly(bool on, std::function<void()> on_revolution = {});
  /// Revolutions that wait for the reader in whole-revolution mode.
  static constexpr std::uint32_t kQueuedRevolutions = 16;
  /// Whole-revolution mode, reader side: the revolution GetAllPoints handed
  /// out was delivered; the next call hands out the next one. Whether one
  /// was handed out.
  bool NextRevolution();
  /// Whole-revolution mode, reader side: drops every queued revolution
  /// whose last packet was received before `receive_ns` (stale: the
  /// reader came too late for it), also the one QueuedRevolution or
  /// GetAllPoints holds, counted in revolutions_missed. How many.
  std::uint64_t DropRevolutionsReceivedBefore(std::uint64_t receive_ns);
  /// Whole-revolution mode, reader side: the receive stamp of the revolution
  /// the next GetAllPoints hands out (held from now on, as GetAllPoints
  /// holds it); false when none is queued.
  bool QueuedRevolution(std::uint64_t* receive_ns);
  /// Reader side: the vehicle's motion from `from_ns` to `to_ns`, which moves
  /// points compensated to `from_ns` in "car_center" to `to_ns`; the identity
  /// when the calibration does not compensate (use_undist) or the stamps are
  /// equal. Poses from the localization querier.
  Eigen::Matrix4f MotionBetween(std::uint64_t from_ns, std::uint64_t to_ns);
  /// Which packet the last GetAllPoints call handed out as its newest, by its
  /// number in the order of appending (counted from 1; in whole-revolution
  /// mode the revolution's last packet); 0 when that call handed
  /// out nothing. Reader side.
  std::uint64_t LastHandedOutPacket() const { return last_handed_out_; }

  /// The parser thread's body.
  virtual void threadWorker();
  /// Decodes `raw` into the empty `node`. 0 keeps the node, anything else
  /// has it destroyed.
  virtual adStatus_t unpack(std::shared_ptr<DataBufferNode<RawData>> raw, LidarBufferNode* node) = 0;

  /// One matrix per stamp, moving the vehicle frame at that stamp into the
  /// vehicle frame at `stamp` (the reference), from the pose map.
  void GetTransformFromPoseMap(const std::vector<std::uint64_t>& stamps, const std::uint64_t& stamp,
                               const PoseMap* poses, Matrix4fList* out);
  /// The same from the process-wide localization querier.
  void GetTransformFromService(const std::vector<std::uint64_t>& stamps, const std::uint64_t& stamp,
                               Matrix4fList* out);

  /// What the parser shed, since construction. Any thread.
  struct Statistics {
    std::uint64_t decoded = 0;           ///< packets decoded and appended to the revolution buffer
    std::uint64_t backlog_shed = 0;      ///< packets the raw buffer dropped before the parser took them
    std::uint64_t unread_shed = 0;       ///< decoded packets dropped before any GetAllPoints emitted them
    std::uint64_t revolutions_shed = 0;  ///< kept revolutions cleared for being emitted too often
    /// Whole-revolution mode: revolutions that were dropped before they
    /// were delivered (the queue was full, they were stale, the caller's
    /// clock went back past them, packets of them were lost before parsing).
    std::uint64_t revolutions_missed = 0;
  };
  Statistics statistics() const;

  bool IsReady() const { return ready_; }
  const std::shared_ptr<LidarBuffer>& lidar_buffer() const { return lidar_buffer_; }

 protected:
  /// Settles readiness once a model parser's own construction is done.
  void SetReady(bool ready) { ready_ = ready; }
  bool ConsumerRegistered() const { return registered_; }

  sensorconfig::StructLidarCalib calib_;
  std::shared_ptr<LidarBuffer> lidar_buffer_;
  Eigen::Matrix4f car_center_to_target_ = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f lidar_to_car_center_ = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f lidar_to_target_ = Eigen::Matrix4f::Identity();

 private:
  /// Decodes one raw packet into a new node and appends it (parser thread).
  void ProcessPacket(const std::shared_ptr<DataBufferNode<RawData>>& raw);
  /// Transforms the points of `node` by `m` and appends them to `cloud`.
  static void AppendTransformed(const LidarBufferNode& node, const Eigen::Matrix4f& m, LidarCloud* cloud);

  WorkerThread thread_;
  // GetAllPoints' working lists (reader only).
  std::vector<LidarBufferNode*> emitted_;
  std::vector<std::uint64_t> stamps_;
  Matrix4fList transforms_;
  // GetTransformFromService's query and answer.
  std::vector<std::uint64_t> service_stamps_;
  std::vector<common::CarPoseExt> service_poses_;
  /// GetAllPoints in whole-revolution mode.
  adStatus_t GetQueuedRevolution(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion, bool allow_undist,
                                 const PoseMap* poses);
  /// Appends `emitted` to `cloud` as GetAllPoints describes, counting each
  /// node's emission.
  void AppendEmitted(const std::vector<LidarBufferNode*>& emitted, std::uint64_t stamp, LidarCloud* cloud,
                     bool for_fusion, bool allow_undist, const PoseMap* poses);

  // Counters of statistics(); written by the parser thread, except
  // revolutions_shed_ (the reader).
  std::atomic<std::uint64_t> decoded_{0};
  std::atomic<std::uint64_t> backlog_shed_{0};
  std::atomic<std::uint64_t> revolutions_shed_{0};
  // Reader side: the mode and the newest packet of the last call.
  bool whole_revolutions_only_ = false;
  std::uint64_t last_handed_out_ = 0;
  std::uint64_t last_commit_seq_ = 0;  ///< parser thread only
  bool ready_ = false;
  bool registered_ = false;
  std::shared_ptr<DataBuffer<RawData>> input_buffer_;
  unsigned int consumer_id_ = 0;
  std::string name_;

 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

}  // namespace sensor
}  // namespace orvanta
