// The localization querier: a window of the most recent vehicle poses and the
// queries answered from it.
//
// Two forms differ only in where the window and its lock live:
//   LocalizationQuerier<false>  window in process memory, lock an in-process mutex
//   LocalizationQuerier<true>   window in POSIX shared memory "/" + name (exactly
//                               one LocalizationInfo record), its lock a robust
//                               process-shared mutex in the object
//                               "/" + name + "_lock"; shared by every process
//                               that initialises it with that name
// A process killed while it holds the shared lock stalls no one: the next
// locker recovers it at once, with one WARN naming the window (the dead
// writer may have left it half-written). The window and its lock object are
// removed by the last process that uses them, never while another does.
// Each form has one process-wide object, reached through Instance() or the
// exported pointers g_localization_querier and g_localization_querier_ipc.
//
//   g_localization_querier->Init(LocalizationQuerier<false>::DIRECT, 60);
//   g_localization_querier->UpdateLocalizationInfo(stamp_ns, odometry, status);   // writer
//   g_localization_querier->CarPoseDataList(stamps, &poses);                       // readers
//
// Any thread may query while one writer updates. In the mode DIRECT queries
// read the window under its lock; in SNAPSHOT Init copies the window once and
// a copier timer refreshes that private copy every 10 ms; queries read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/service_querier/localization_querier_util.h"
#include "common/service_querier/localization_types.h"
#include "devhub/util/periodic_timers.h"
#include "groundwork/geo_types.h"
#include "groundwork/status.h"

namespace orvanta {
namespace common {

class SharedWindowMemory;
class SharedWindowLock;

/// One result of CarPoseDataList: valid 1 when the pose was found, else 0.
struct CarPoseExt {
  std::int32_t valid = 0;
  Pose pose;
};

struct VelocityExt {
  std::int32_t valid = 0;
  PointENU_t velocity;
};

struct AngularSpeedExt {
  std::int32_t valid = 0;
  PointENU_t angular_speed;
};

struct Trans2DExt {
  std::int32_t valid = 0;
  Eigen::Matrix3d transform = Eigen::Matrix3d::Identity();
};

struct Trans3DExt {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  std::int32_t valid = 0;
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
};

/// The window lock of the process-memory form: one mutex (the name is ignored).
class InnerProcessBinarySemaphore {
 public:
  explicit InnerProcessBinarySemaphore(const std::string& /*name*/) {}
  virtual ~InnerProcessBinarySemaphore() = default;
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

/// The window memory of the process-memory form: one zero-filled record.
template <typename T>
class InnerProcessMemory {
 public:
  explicit InnerProcessMemory(const std::string& /*name*/) : data_(new (std::nothrow) T()) {}
  T* data() const { return data_.get(); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(sizeof(T)); }

 private:
  std::unique_ptr<T> data_;
};

template <bool kShared>
struct LocalizationWindowTraits;

template <>
struct LocalizationWindowTraits<true> {
  using Memory = SharedWindowMemory;
  using Lock = SharedWindowLock;
};

template <>
struct LocalizationWindowTraits<false> {
  using Memory = InnerProcessMemory<LocalizationInfo>;
  using Lock = InnerProcessBinarySemaphore;
};

template <bool kShared>
class LocalizationQuerier {
 public:
  enum Mode : std::int32_t {
    SNAPSHOT = 0,  // a copier thread refreshes a private copy; queries read it
    DIRECT = 1,    // queries read the window under its lock
  };

  /// The process-wide object of this form.
  static LocalizationQuerier* Instance();

  /// A querier of its own (the process-wide one comes from Instance()).
  LocalizationQuerier();
  ~LocalizationQuerier();
  LocalizationQuerier(const LocalizationQuerier&) = delete;
  LocalizationQuerier& operator=(const LocalizationQuerier&) = delete;

  bool IsInited() const { return inited_.load(); }

  /// Creates the window and its lock, or attaches to them. 0, or -61 when the
  /// window or its lock cannot be had. The unsigned argument is accepted and
  /// not used.
  adStatus_t Init(const std::string& name, Mode mode, unsigned int unused);
  adStatus_t Init(Mode mode, unsigned int unused);

  /// The writer: adds one localization update to the history and republishes
  /// the window. 0; -64 before Init; -61 when the shared window was cut short
  /// or its lock is unusable.
  adStatus_t UpdateLocalizationInfo(std::uint64_t stamp, const OdometryInfo& odometry, const LMSFStatus& status);

  // Single-time queries. -64 before Init.
  /// The newest entry. -16 without odometry, -63 on an empty window.
  adStatus_t LatestInfo(OdometryInfo* odometry, Pose* pose, std::uint64_t* stamp, LMSFStatus* status);
  /// The newest entry when it is at least 2 ms newer than *stamp, otherwise a
  /// pose predicted 1/rate s after *stamp. -16 without odometry or stamp, -1
  /// for a rate of 0, -63 when nothing can be given.
  adStatus_t PredictLatestInfo(OdometryInfo* odometry, std::uint64_t* stamp, Pose* pose, std::uint64_t rate);
  adStatus_t Warp2D(std::uint64_t from, std::uint64_t to, Eigen::Matrix3d* out);
  adStatus_t Warp3D(std::uint64_t from, std::uint64_t to, Eigen::Matrix4d* out);
  adStatus_t VelocityQuery(const std::vector<std::uint64_t>& stamps, std::vector<VelocityExt>* out);
  adStatus_t AnguarSpeedQuery(const std::vector<std::uint64_t>& stamps, std::vector<AngularSpeedExt>* out);

  // Batch queries: one element per stamp, answered from the poses copied out
  // of the window once per call into a list each thread keeps (no allocation
  // once it has grown; `out` keeps its capacity too).
  adStatus_t CarPoseDataList(const std::vector<std::uint64_t>& stamps, std::vector<CarPoseExt>* out);
  adStatus_t Warp2DMP(std::uint64_t base, const std::vector<std::uint64_t>& stamps, std::vector<Trans2DExt>* out);
  adStatus_t Warp3DMP(std::uint64_t base, const std::vector<std::uint64_t>& stamps, std::vector<Trans3DExt>* out);

  // Steps of the writer, called under the update mutex.
  adStatus_t InsertOdometry(const std::uint64_t& stamp, const OdometryInfo& odometry);
  adStatus_t InsertSE3Pose(const std::uint64_t& stamp, const SE3Pose& pose);
  adStatus_t ClearOldStateInOdomMap(std::uint64_t span);
  adStatus_t ClearOldStateInSE3PoseMap(std::uint64_t span);
  void TransferSE3ToCarPose(const Pose& pose, SE3Pose* se3);

 private:
  using Memory = typename LocalizationWindowTraits<kShared>::Memory;
  using Lock = typename LocalizationWindowTraits<kShared>::Lock;

  /// Runs `read` on the window: under the window lock (DIRECT, followed by the
  /// timing line at `timing_level`) or on the snapshot (SNAPSHOT). A shared
  /// window whose lock cannot be taken reads as empty.
  template <typename Read>
  void ReadWindow(int timing_level, Read read);
  /// Copies the whole window into `copy`.
  void CopyWindow(int timing_level, LocalizationInfo* copy);
  /// Copies only the newest poses that answer every lookup at or after
  /// `earliest` as the whole window does (a revolution needs a handful of the
  /// window's entries, not all of it), and the window's valid_len.
  void CopyPosesCovering(int timing_level, std::uint64_t earliest, std::vector<SE3Pose>* poses,
                         std::uint64_t* valid_len);
  /// Warp2D and Warp3D: `out` set to the identity, then `transform(window,
  /// out)` on a copy of the window.
  template <typename Matrix, typename Transform>
  adStatus_t WarpBetween(int timing_level, Matrix* out, Transform transform);
  /// Warp2DMP and Warp3DMP: for each stamp the transform m⁻¹ · b from the
  /// pose at that stamp (m) to the base pose (b), both made by `to_matrix`;
  /// an element stays invalid where the window has no pose. Without a base
  /// pose: `log_base_failure()` and -61.
  template <typename Element, typename ToMatrix, typename LogBaseFailure>
  adStatus_t WarpEach(std::uint64_t base, const std::vector<std::uint64_t>& stamps, std::vector<Element>* out,
                      ToMatrix to_matrix, LogBaseFailure log_base_failure);
  /// Copies the window into the snapshot (SNAPSHOT).
  void RefreshSnapshot();

  std::shared_ptr<Memory> localization_shared_memory_;
  std::shared_ptr<Lock> window_lock_;
  std::atomic<bool> inited_{false};
  Mode mode_ = DIRECT;
  sensor::PeriodicTimers copier_;                        ///< SNAPSHOT: refreshes the snapshot every 10 ms
  std::unique_ptr<LocalizationInfo> localization_info_;  // the snapshot
  std::map<std::uint64_t, OdometryInfo> odom_map_;
  std::map<std::uint64_t, SE3Pose> se3_pose_map_;
  std::mutex snapshot_mutex_;
  std::mutex update_mutex_;
  std::mutex init_mutex_;
  std::unique_ptr<LocalizationInfo> scratch_;  // the writer's record, under update_mutex_
};

extern template class LocalizationQuerier<true>;
extern template class LocalizationQuerier<false>;

/// The process-memory querier (the one the nodes and the lidar pipeline use).
extern LocalizationQuerier<false>* g_localization_querier;
/// The shared-memory querier, for other processes.
extern LocalizationQuerier<true>* g_localization_querier_ipc;

}  // namespace common
}  // namespace orvanta
