/*
 * Answers queries for poses, frame-to-frame transforms and rates from a fixed-size window of
 * recent odometry, kept in shared memory or in process memory as the template argument says. The
 * writer, UpdateLocalizationInfo, keeps the history in two maps, builds a complete record in a
 * private buffer and copies it into the window under the window lock. Queries reach the window
 * through ReadWindow, which hands out either the live record under that lock or, in SNAPSHOT mode,
 * a private copy refreshed on a 10 ms period. Apart from LatestInfo, they copy what they need and
 * do the mathematics after the lock is released. Init must succeed first; until then queries and
 * updates return AD_STATUS_NO_INIT_ERROR.
 */
#include "common/service_querier/localization_querier.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "common/service_querier/shared_localization_window.h"
#include "common/utils/shm_fault.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace common {

namespace {

using Util = LocalizationQuerierUtil;

constexpr const char* kTag = "LocalizationQuerier";
// Measured back from the newest stamp in a map, not from the clock, so history does not shrink
// while no data arrives.
constexpr std::uint64_t kHistorySpan = 10000000000ULL;  // 10 s of odometry history
// The smallest lead over the caller's last stamp at which PredictLatestInfo hands out the stored
// newest entry instead of predicting; a lead of exactly 2 ms counts.
constexpr std::uint64_t kNewerThreshold = 2000000ULL;   // 2 ms
constexpr std::chrono::milliseconds kSnapshotPeriod{10};

/// The poses a batch query copies out of the window to answer from outside
/// the lock. Kept per thread, so that a caller that queries once per lidar
/// cloud does not allocate a list each time; it holds at most the window's
/// capacity (64 KB) per querying thread.
std::vector<SE3Pose>& PoseScratch() {
  // The next batch query on the same thread overwrites the list, so its contents must not be
  // relied on across two queries.
  thread_local std::vector<SE3Pose> poses;
  return poses;
}

/// Microseconds between two packed clock readings.
double ElapsedMicroseconds(time::PackedTime start, time::PackedTime end) {
  // A packed reading holds seconds in the low 32 bits and nanoseconds in the high 32 bits, so the
  // two halves are subtracted separately.
  std::int64_t seconds = static_cast<std::int64_t>(end & 0xFFFFFFFFULL) - static_cast<std::int64_t>(start & 0xFFFFFFFFULL);
  std::int64_t nanos = static_cast<std::int64_t>(end >> 32) - static_cast<std::int64_t>(start >> 32);
  if (nanos < 0) {
    // Borrows one second. From 5 s 900000000 ns to 7 s 100000000 ns the raw difference is 2 s and
    // -800000000 ns, which becomes 1 s and 200000000 ns, or 1200000 us.
    seconds -= 1;
    nanos += 1000000000;
  }
  return (static_cast<double>(seconds) + static_cast<double>(nanos) * 1e-9) * 1e6;
}

void LogReadTime(int level, double us) {
  if (level <= kLogTrace) {
    ORV_TRACE("READ") << "read shared memory us: " << us;
  } else {
    ORV_DEBUG("READ") << "read shared memory us: " << us;
  }
}

// Declared without a body: the two specialisations below pick the kind of memory at compile time,
// and another kind would need its own.
template <bool kShared>
std::shared_ptr<typename LocalizationWindowTraits<kShared>::Memory> MakeMemory(const std::string& name);

template <>
std::shared_ptr<SharedWindowMemory> MakeMemory<true>(const std::string& name) {
  return std::make_shared<SharedWindowMemory>(name);
}

template <>
std::shared_ptr<InnerProcessMemory<LocalizationInfo>> MakeMemory<false>(const std::string& name) {
  return std::make_shared<InnerProcessMemory<LocalizationInfo>>(name);
}

/// True (after one ERROR naming it) when the shared window was cut short
/// under this process: it then reads as zeros, an empty window.
bool WindowCut(const SharedWindowMemory& memory) { return memory.cut(); }
// Process memory is never reported as cut, so the callers need no branch on the kind of window.
bool WindowCut(const InnerProcessMemory<LocalizationInfo>&) { return false; }

// Init turns this into an error for a shared lock that did not open; the in-process semaphore
// counts as usable once constructed.
bool LockUsable(const SharedWindowLock& lock) { return lock.is_open(); }
bool LockUsable(const InnerProcessBinarySemaphore&) { return true; }

/// Takes the window lock; false (said by the lock) when a shared lock cannot
/// be taken any more.
bool TakeWindowLock(SharedWindowLock* lock) { return lock->lock() == 0; }
// Reports success unconditionally, so the empty-window paths taken on a failed lock concern the
// shared form alone.
bool TakeWindowLock(InnerProcessBinarySemaphore* lock) {
  lock->lock();
  return true;
}

/// The writer's update mark around its copy into the window, and the test
/// for a record whose writer died inside that copy (only a shared window's
/// writer can die while other processes go on).
void BeginWindowUpdate(SharedWindowLock* lock) { lock->BeginUpdate(); }
// Empty on purpose: the in-process form needs no mark, and UpdateLocalizationInfo can be written
// once for both forms.
void BeginWindowUpdate(InnerProcessBinarySemaphore*) {}
void EndWindowUpdate(SharedWindowLock* lock) { lock->EndUpdate(); }
void EndWindowUpdate(InnerProcessBinarySemaphore*) {}
bool WindowTorn(SharedWindowLock* lock) { return lock->Torn(); }
bool WindowTorn(InnerProcessBinarySemaphore*) { return false; }

/// What a window read without its lock, or half-written, is taken for: an
/// empty window.
const LocalizationInfo& EmptyWindow() {
  // Built once, on first use, and returned by reference, so a reader can be given it in place of
  // the real window without a copy.
  static const LocalizationInfo empty{};
  return empty;
}

/// A fault point of the shared window (a test may end the process there).
void WindowFault(bool shared, utils::ShmFaultPoint point) {
  if (shared) utils::ShmFault(point);
}

}  // namespace

template <bool kShared>
LocalizationQuerier<kShared>* LocalizationQuerier<kShared>::Instance() {
  // Each template argument has its own static object, so the shared and the in-process querier
  // have separate maps, locks and modes. C++ makes the first call thread-safe.
  static LocalizationQuerier instance;
  return &instance;
}

template <bool kShared>
LocalizationQuerier<kShared>::LocalizationQuerier() = default;

template <bool kShared>
LocalizationQuerier<kShared>::~LocalizationQuerier() {
  // The periodic copy uses the window lock and the memory, so it has to be stopped and joined
  // before either is released below.
  copier_.Stop();
  copier_.Join();
  se3_pose_map_.clear();
  odom_map_.clear();
  window_lock_.reset();
  localization_shared_memory_.reset();
}

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Init(Mode mode, unsigned int unused) {
  return Init("localization_info", mode, unused);
}

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Init(const std::string& name, Mode mode, unsigned int /*unused*/) {
  // Serialises concurrent Init calls. A later call succeeds with a warning and keeps the name and
  // mode of the first successful one.
  std::lock_guard<std::mutex> guard(init_mutex_);
  if (inited_) {
    ORV_WARN(kTag) << "Had inited";
    return AD_STATUS_SUCCESS;
  }
  // Memory and lock are built in locals and stored in members only after both checks pass, so a
  // failed Init leaves the querier uninitialised and can be repeated.
  auto memory = MakeMemory<kShared>(name);
  if (!memory || memory->data() == nullptr) {
    ORV_ERROR(kTag) << "Failed to create localization_shared_memory_!";
    return AD_STATUS_LOCALIZATION_ERROR;
  }
  auto lock = std::make_shared<Lock>(name);
  if (!LockUsable(*lock)) {
    ORV_ERROR(kTag) << "Failed to create the lock of the localization window " << name;
    return AD_STATUS_LOCALIZATION_ERROR;
  }
  // scratch_ is where the writer assembles a record; localization_info_ is the copy that SNAPSHOT
  // queries read.
  scratch_.reset(new LocalizationInfo());
  localization_info_.reset(new LocalizationInfo());
  localization_shared_memory_ = memory;
  window_lock_ = lock;
  // A mode other than SNAPSHOT is treated as DIRECT.
  mode_ = mode == SNAPSHOT ? SNAPSHOT : DIRECT;
  if (mode_ == SNAPSHOT) {
    RefreshSnapshot();  // queries right after Init already read the window
    // From here on a SNAPSHOT query may see data about one period old, in exchange for not waiting
    // on the window lock itself.
    copier_.Add(kSnapshotPeriod, [this] { RefreshSnapshot(); });
  }
  // Set last, because queries and updates test this flag without init_mutex_ and then use the
  // buffers, memory and lock assigned above.
  inited_ = true;
  return AD_STATUS_SUCCESS;
}

// Replaces the private copy with the current window, or with an empty one when the lock cannot be
// taken or the record is half-written. Old poses are therefore dropped on failure, and SNAPSHOT
// queries report missing data rather than stale data. snapshot_mutex_ is taken before the window
// lock, and ReadWindow never holds both, so the order cannot be reversed there.
template <bool kShared>
void LocalizationQuerier<kShared>::RefreshSnapshot() {
  std::lock_guard<std::mutex> guard(snapshot_mutex_);
  const time::PackedTime start = time::Now();
  const bool locked = TakeWindowLock(window_lock_.get());
  if (locked) WindowFault(kShared, utils::ShmFaultPoint::kReaderLocked);
  const bool whole = locked && !WindowTorn(window_lock_.get());
  // Copies the record as raw bytes, so LocalizationInfo must stay a plain structure without
  // pointers to owned data.
  std::memcpy(static_cast<void*>(localization_info_.get()),
              whole ? localization_shared_memory_->data() : &EmptyWindow(), sizeof(LocalizationInfo));
  if (locked) window_lock_->unlock();
  // Called for its log line, after the unlock so that logging does not hold up other users of the
  // window. The result is not needed, as a cut window reads as zeros and the copy is already
  // empty.
  WindowCut(*localization_shared_memory_);
  const time::PackedTime end = time::Now();
  ORV_TRACE("READ") << "read shared memory us: " << ElapsedMicroseconds(start, end);
}

// Calls read exactly once on every path, with an empty window when there is nothing valid to show,
// so callers can rely on their outputs being set by the callback. In DIRECT mode read runs while
// the window lock is held: it should be short, must not log, and must not call back into a method
// that takes the same lock.
template <bool kShared>
template <typename Read>
void LocalizationQuerier<kShared>::ReadWindow(int timing_level, Read read) {
  if (mode_ == SNAPSHOT) {
    std::lock_guard<std::mutex> guard(snapshot_mutex_);
    read(static_cast<const LocalizationInfo&>(*localization_info_));
    return;
  }
  // The clock is read only when the timing line can be written: it is taken
  // on every lidar packet batch.
  const bool timed = LogManager::Instance()->level() <= timing_level;
  // The zero is a placeholder; it is used in no calculation when timed is false.
  const time::PackedTime start = timed ? time::Now() : 0;
  if (TakeWindowLock(window_lock_.get())) {
    WindowFault(kShared, utils::ShmFaultPoint::kReaderLocked);
    // A record whose writer died inside the copy may mix old and new entries, so it is treated as
    // having none.
    if (WindowTorn(window_lock_.get())) {
      read(EmptyWindow());
    } else {
      read(static_cast<const LocalizationInfo&>(*localization_shared_memory_->data()));
    }
    window_lock_->unlock();
  } else {
    read(EmptyWindow());
  }
  // Checked after the unlock, because it may write an ERROR line.
  WindowCut(*localization_shared_memory_);
  if (timed) LogReadTime(timing_level, ElapsedMicroseconds(start, time::Now()));
}

// Takes the whole record in one copy, so that the caller can compute and log from a consistent
// window with the lock released.
template <bool kShared>
void LocalizationQuerier<kShared>::CopyWindow(int timing_level, LocalizationInfo* copy) {
  ReadWindow(timing_level, [copy](const LocalizationInfo& window) {
    std::memcpy(static_cast<void*>(copy), &window, sizeof(LocalizationInfo));
  });
}

// Copies just the newest poses needed to answer stamps from earliest onwards, which keeps the
// locked time short for recent stamps. valid_len receives the length of the full window, which may
// be greater than poses->size() and serves the callers' log lines.
template <bool kShared>
void LocalizationQuerier<kShared>::CopyPosesCovering(int timing_level, std::uint64_t earliest,
                                                     std::vector<SE3Pose>* poses, std::uint64_t* valid_len) {
  ReadWindow(timing_level, [&](const LocalizationInfo& window) {
    const std::size_t count = Util::PosesCovering(window, earliest);
    // assign reuses the capacity already held by the list, so a per-thread scratch list stops
    // allocating once it has grown enough.
    poses->assign(window.poses, window.poses + count);
    *valid_len = window.valid_len;
  });
}

// ---------------------------------------------------------------- writer

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::UpdateLocalizationInfo(std::uint64_t stamp, const OdometryInfo& odometry,
                                                                const LMSFStatus& status) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  // Guards both history maps and scratch_, and is held to the end so that two updates cannot
  // publish their records in the wrong order.
  std::lock_guard<std::mutex> guard(update_mutex_);
  // A repeated stamp is reported as success, but its new odometry is ignored and the window is
  // left as it was.
  if (odom_map_.count(stamp) != 0) {
    ORV_DEBUG("UpdateLocalizationInfo") << "Timestamp already received " << stamp;
    return AD_STATUS_SUCCESS;
  }
  ORV_DEBUG("UpdateLocalizationInfo") << "Inserting timestamp " << stamp;
  // Also prunes the history, so this must come before the size of odom_map_ is read for the window
  // length.
  InsertOdometry(stamp, odometry);

  LocalizationInfo& window = *scratch_;
  // Clears what the previous update left behind, so entries past valid_len and padding bytes are
  // zero in the published record.
  std::memset(static_cast<void*>(&window), 0, sizeof(LocalizationInfo));
  window.timestamp = stamp;
  window.status = status;
  window.odometry = odometry;
  // vector_2 and heading are published as zero whatever the caller supplied; the entry in
  // odom_map_ keeps the original values.
  std::fill(std::begin(window.odometry.vector_2), std::end(window.odometry.vector_2), 0.0);
  window.odometry.heading = 0.0;
  // With more history than capacity the oldest entries are left out, since the loop below starts
  // from the newest.
  const std::size_t count = std::min(odom_map_.size(), kLocalizationWindowCapacity);
  window.valid_len = count;
  // Walking the map backwards puts the highest stamp at index 0, whatever order the samples
  // arrived in. The binary searches over the window depend on this newest-first order.
  auto it = odom_map_.rbegin();
  for (std::size_t i = 0; i < count; ++i, ++it) {
    const std::uint64_t t = it->first;
    const OdometryInfo& o = it->second;
    SE3Pose& se3 = window.poses[i];
    se3.timestamp = t;
    // An angle-to-quaternion conversion is done once per stamp and kept in se3_pose_map_; later
    // updates copy the stored result.
    const auto stored = se3_pose_map_.find(t);
    if (stored != se3_pose_map_.end()) {
      se3 = stored->second;
    } else {
      Pose pose;
      pose.x = o.position[0];
      pose.y = o.position[1];
      pose.z = o.position[2];
      pose.roll = o.attitude[0];
      pose.pitch = o.attitude[1];
      pose.yaw = o.attitude[2];
      TransferSE3ToCarPose(pose, &se3);
      // This may erase old entries from se3_pose_map_ during the loop. That does not disturb it,
      // which walks odom_map_, and stored is not used again afterwards.
      InsertSE3Pose(t, se3);
    }
    // velocity[i] and angular_speed[i] belong to the same stamp as poses[i]; the rate queries
    // index them on that basis.
    std::copy(std::begin(o.velocity), std::end(o.velocity), window.velocity[i]);
    std::copy(std::begin(o.angular_speed), std::end(o.angular_speed), window.angular_speed[i]);
  }

  // The lock is taken only now that the record is complete, so readers wait for a memory copy and
  // not for the conversions above.
  if (!TakeWindowLock(window_lock_.get())) return AD_STATUS_LOCALIZATION_ERROR;
  WindowFault(kShared, utils::ShmFaultPoint::kWriterLocked);
  // The mark must enclose both copies: if the writer dies between them, it stays set and readers
  // take the window for empty.
  BeginWindowUpdate(window_lock_.get());
  // In two parts (the record up to its velocities, then the rest), with a
  // fault point between them where a test may end the writer.
  auto* target = reinterpret_cast<unsigned char*>(localization_shared_memory_->data());
  const auto* source = reinterpret_cast<const unsigned char*>(&window);
  // The split falls at the offset of velocity, so the first part holds the members before it, and
  // the two sizes add up to the whole record.
  constexpr std::size_t kFirstPart = offsetof(LocalizationInfo, velocity);
  std::memcpy(target, source, kFirstPart);
  WindowFault(kShared, utils::ShmFaultPoint::kWriterCopying);
  std::memcpy(target + kFirstPart, source + kFirstPart, sizeof(LocalizationInfo) - kFirstPart);
  // Cleared before the unlock; otherwise the next reader to get the lock would take a complete
  // record for a torn one.
  EndWindowUpdate(window_lock_.get());
  window_lock_->unlock();
  // If the shared window was cut short, the copy did not reach a usable record, so the update is
  // reported as failed.
  return WindowCut(*localization_shared_memory_) ? AD_STATUS_LOCALIZATION_ERROR : AD_STATUS_SUCCESS;
}

// Adds one sample and then prunes the map. An existing stamp keeps its first value, and that case
// is logged but does not change the returned status.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::InsertOdometry(const std::uint64_t& stamp, const OdometryInfo& odometry) {
  if (!odom_map_.emplace(stamp, odometry).second) {
    ORV_DEBUG("CarPoseQuerier") << " state buffer has contained the carpos state at: " << stamp << "insert failed";
  }
  return ClearOldStateInOdomMap(kHistorySpan);
}

// The counterpart for converted poses, pruned by the same span so that the two maps cover the same
// stretch of time.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::InsertSE3Pose(const std::uint64_t& stamp, const SE3Pose& pose) {
  if (!se3_pose_map_.emplace(stamp, pose).second) {
    ORV_DEBUG("InsertSE3Pose") << " state buffer has contained the carpos state at: " << stamp << "insert failed";
  }
  return ClearOldStateInSE3PoseMap(kHistorySpan);
}

namespace {

// Drops the entries more than span older than the newest one. With a span of 10 s and stamps of 1,
// 3 and 12 s, the cut lies at 2 s, so 1 s goes and 3 s stays. An entry exactly span old is kept.
template <typename Map>
adStatus_t ClearOlderThan(Map* map, std::uint64_t span) {
  if (map->empty()) return AD_STATUS_SUCCESS;
  const std::uint64_t newest = map->rbegin()->first;
  const std::uint64_t oldest = map->begin()->first;
  // Besides saving work, this guarantees that newest is at least span, so the unsigned subtraction
  // below cannot wrap.
  if (newest - oldest < span) return AD_STATUS_SUCCESS;
  map->erase(map->begin(), map->lower_bound(newest - span));
  return AD_STATUS_SUCCESS;
}

}  // namespace

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::ClearOldStateInOdomMap(std::uint64_t span) {
  return ClearOlderThan(&odom_map_, span);
}

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::ClearOldStateInSE3PoseMap(std::uint64_t span) {
  return ClearOlderThan(&se3_pose_map_, span);
}

// Turns a position with roll, pitch and yaw into a position with a quaternion. The timestamp of
// se3 is not written; the caller sets it beforehand.
template <bool kShared>
void LocalizationQuerier<kShared>::TransferSE3ToCarPose(const Pose& pose, SE3Pose* se3) {
  se3->position[0] = pose.x;
  se3->position[1] = pose.y;
  se3->position[2] = pose.z;
  // The vector is ordered yaw, pitch, roll, the reverse of the order in which attitude is stored.
  const Eigen::Matrix3d r = ypr2R<double>(Eigen::Vector3d(pose.yaw, pose.pitch, pose.roll));
  // Normalising is skipped, as a matrix built from angles already gives a unit quaternion up to
  // rounding, and the conversions back from SE3Pose normalise for themselves.
  Util::R2Quaternion(r, se3->rotation, false);
}

// ------------------------------------------------------- single-time queries

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::LatestInfo(OdometryInfo* odometry, Pose* pose, std::uint64_t* stamp,
                                                    LMSFStatus* status) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (odometry == nullptr) return AD_STATUS_NULL_POINTER;
  adStatus_t result = AD_STATUS_SUCCESS;
  // status is filled in even for an empty window, while odometry, pose and stamp are left
  // untouched in that case. pose, stamp and status may each be null when not wanted.
  ReadWindow(kLogTrace, [&](const LocalizationInfo& window) {
    if (status != nullptr) *status = window.status;
    if (window.valid_len != 0) {
      *odometry = window.odometry;
      if (pose != nullptr) Util::SE3Pose2CarPose(window.poses[0], pose);
      if (stamp != nullptr) *stamp = window.poses[0].timestamp;
    } else {
      result = AD_STATUS_DATA_NO_UPDATE;
    }
  });
  // Logged here and not inside the callback, which may be running under the window lock.
  if (result == AD_STATUS_DATA_NO_UPDATE) {
    // One call site per form of the querier: each instantiation keeps its own counters.
    ORV_ERROR_EVERY_SEC("LocalizationQuerier_LatestInfo", 2) << "window empty";
  }
  return result;
}

// Gives the caller something newer than *stamp, which is both input and output. At rate 100 with
// *stamp at 1000 ms, a newest entry at 1005 ms is returned as it is. A newest entry at 1001 ms
// leads by less than 2 ms, so a pose is predicted for 1010 ms instead.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::PredictLatestInfo(OdometryInfo* odometry, std::uint64_t* stamp, Pose* pose,
                                                           std::uint64_t rate) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (odometry == nullptr || stamp == nullptr) return AD_STATUS_NULL_POINTER;
  if (rate == 0) {
    ORV_ERROR(kTag) << "PredictLatestInfo needs a positive rate";
    return AD_STATUS_INVALID_ARGUMENTS;
  }
  // Worked out on a copy of the window: the prediction logs, and nothing
  // that can block (a full log pipe) may happen under the window lock.
  thread_local std::unique_ptr<LocalizationInfo> copy;
  // Allocated on the first call of each thread and reused, which keeps a large record off the
  // stack.
  if (!copy) copy.reset(new LocalizationInfo());
  CopyWindow(kLogTrace, copy.get());
  const LocalizationInfo& window = *copy;
  bool ok = false;
  // Wrapped in a lambda called on the spot, so that each refusal can simply return and leave ok
  // false.
  [&]() {
    if (Util::ValidLength(window) == 0) {
      ORV_ERROR_EVERY_SEC("LocalizationQuerier_PreLatestInfo", 2) << "window empty";
      return;
    }
    const std::uint64_t newest = window.poses[0].timestamp;
    // The first comparison protects the unsigned difference, which would wrap to a huge lead if
    // the newest entry were older than *stamp.
    if (newest > *stamp && newest - *stamp >= kNewerThreshold) {
      *odometry = window.odometry;
      if (pose != nullptr) Util::SE3Pose2CarPose(window.poses[0], pose);
      *stamp = newest;
      ORV_DEBUG("PreLatestInfo") << "Pose from latest window";
      ok = true;
      return;
    }
    // One step of the caller's rate after its last answer, in whole nanoseconds.
    const std::uint64_t target = *stamp + static_cast<std::uint64_t>(1e9 / static_cast<double>(rate));
    Pose predicted;
    // On failure odometry, pose and stamp keep the caller's values, because the results are handed
    // over only after the prediction succeeds.
    if (Util::GetPredictedCarPoseFromWindow(window, target, odometry, &predicted) != AD_STATUS_SUCCESS) return;
    if (pose != nullptr) *pose = predicted;
    *stamp = target;
    ORV_DEBUG("PreLatestInfo") << "Pose from Prediction ahead window";
    ok = true;
  }();
  // Reasons such as too few entries or a target too far ahead are all reported as no update.
  return ok ? AD_STATUS_SUCCESS : AD_STATUS_DATA_NO_UPDATE;
}

// Shared frame of the 2D and 3D warps: check, copy the window, then run transform on the copy,
// where it may log freely.
template <bool kShared>
template <typename Matrix, typename Transform>
adStatus_t LocalizationQuerier<kShared>::WarpBetween(int timing_level, Matrix* out, Transform transform) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (out == nullptr) {
    ORV_ERROR(kTag) << "input nullptr";
    return AD_STATUS_NULL_POINTER;
  }
  // Set before the lookup, so the caller holds an identity matrix if either stamp cannot be
  // resolved.
  out->setIdentity();
  LocalizationInfo copy;
  CopyWindow(timing_level, &copy);
  return transform(copy, out);
}

// The result takes coordinates in the vehicle frame at from to the vehicle frame at to. A stamp of
// 0 stands for the newest pose.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Warp3D(std::uint64_t from, std::uint64_t to, Eigen::Matrix4d* out) {
  return WarpBetween(kLogTrace, out, [from, to](const LocalizationInfo& window, Eigen::Matrix4d* m) {
    return Util::GetTransform(window, from, to, m);
  });
}

// Planar form of the same mapping, using x, y and heading; its read time is logged at debug level.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Warp2D(std::uint64_t from, std::uint64_t to, Eigen::Matrix3d* out) {
  return WarpBetween(kLogDebug, out, [from, to](const LocalizationInfo& window, Eigen::Matrix3d* m) {
    return Util::GetTransform2D(window, from, to, m);
  });
}

// Writes one element per stamp, in the order given. A stamp that cannot be answered gets valid = 0
// and the call still succeeds, so callers must check each element.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::VelocityQuery(const std::vector<std::uint64_t>& stamps,
                                                       std::vector<VelocityExt>* out) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (stamps.empty() || out == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  out->clear();
  LocalizationInfo copy;
  // One copy serves the whole list, so all the answers come from the same window even if the
  // writer updates it meanwhile.
  CopyWindow(kLogTrace, &copy);
  for (std::uint64_t stamp : stamps) {
    VelocityExt element;
    element.valid = Util::GetVelocityFromWindow(copy, stamp, &element.velocity) == AD_STATUS_SUCCESS ? 1 : 0;
    out->push_back(element);
  }
  return AD_STATUS_SUCCESS;
}

// Follows the same contract as VelocityQuery: one element per stamp, with valid telling whether
// its rate was found.
template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::AnguarSpeedQuery(const std::vector<std::uint64_t>& stamps,
                                                          std::vector<AngularSpeedExt>* out) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (stamps.empty() || out == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  out->clear();
  LocalizationInfo copy;
  CopyWindow(kLogDebug, &copy);
  for (std::uint64_t stamp : stamps) {
    AngularSpeedExt element;
    element.valid =
        Util::GetAngularSpeedFromWindow(copy, stamp, &element.angular_speed) == AD_STATUS_SUCCESS ? 1 : 0;
    out->push_back(element);
  }
  return AD_STATUS_SUCCESS;
}

// ------------------------------------------------------------ batch queries

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::CarPoseDataList(const std::vector<std::uint64_t>& stamps,
                                                         std::vector<CarPoseExt>* out) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (stamps.empty() || out == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  out->clear();
  std::vector<SE3Pose>& poses = PoseScratch();
  std::uint64_t valid_len = 0;
  // The smallest stamp decides how far back the copy must reach. min_element may be dereferenced
  // because an empty list was refused above.
  CopyPosesCovering(kLogTrace, *std::min_element(stamps.begin(), stamps.end()), &poses, &valid_len);
  out->reserve(stamps.size());
  for (std::uint64_t stamp : stamps) {
    CarPoseExt element;
    if (Util::GetCarPoseFromPoses(poses.data(), poses.size(), stamp, &element.pose) == AD_STATUS_SUCCESS) {
      element.valid = 1;
    } else {
      // This is the length of the whole window; the list searched here may be a shorter part of
      // it.
      ORV_WARN(kTag) << "failed to get carspose from window with valid_len : " << valid_len;
      element.pose = Pose();  // a refused stamp carries a zero pose
    }
    out->push_back(element);
  }
  return AD_STATUS_SUCCESS;
}

// Looks up the base pose once and then, for each stamp, forms the transform from the base frame to
// the frame at that stamp. If the base cannot be resolved, the call fails with out already
// emptied; a stamp that fails costs only its own element.
template <bool kShared>
template <typename Element, typename ToMatrix, typename LogBaseFailure>
adStatus_t LocalizationQuerier<kShared>::WarpEach(std::uint64_t base, const std::vector<std::uint64_t>& stamps,
                                                  std::vector<Element>* out, ToMatrix to_matrix,
                                                  LogBaseFailure log_base_failure) {
  if (!inited_) return AD_STATUS_NO_INIT_ERROR;
  if (stamps.empty() || out == nullptr) return AD_STATUS_INVALID_ARGUMENTS;
  out->clear();
  std::vector<SE3Pose>& poses = PoseScratch();
  std::uint64_t valid_len = 0;
  // base takes part in the minimum, or it could be older than the copied poses and be refused. A
  // 0, which asks for the newest pose, makes the minimum 0 and so has the whole window copied.
  CopyPosesCovering(kLogDebug, std::min(base, *std::min_element(stamps.begin(), stamps.end())), &poses, &valid_len);
  Pose base_pose;
  if (Util::GetCarPoseFromPoses(poses.data(), poses.size(), base, &base_pose) != AD_STATUS_SUCCESS) {
    log_base_failure();
    return AD_STATUS_LOCALIZATION_ERROR;
  }
  // The matrix type follows the element: 3x3 for the planar warp and 4x4 for the spatial one, to
  // suit to_matrix.
  decltype(Element::transform) b;
  to_matrix(base_pose, &b);
  for (std::uint64_t stamp : stamps) {
    Element element;
    Pose pose;
    if (Util::GetCarPoseFromPoses(poses.data(), poses.size(), stamp, &pose) == AD_STATUS_SUCCESS) {
      decltype(Element::transform) m;
      to_matrix(pose, &m);
      element.valid = 1;
      element.transform = m.inverse() * b;
    }
    // Appended also when the lookup failed, so out stays aligned with stamps index by index.
    out->push_back(element);
  }
  return AD_STATUS_SUCCESS;
}

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Warp2DMP(std::uint64_t base, const std::vector<std::uint64_t>& stamps,
                                                  std::vector<Trans2DExt>* out) {
  return WarpEach(base, stamps, out, &Util::CarPose2SE2,
                  [] { ORV_WARN("MulTransform") << "Get base car_pose failed"; });
}

template <bool kShared>
adStatus_t LocalizationQuerier<kShared>::Warp3DMP(std::uint64_t base, const std::vector<std::uint64_t>& stamps,
                                                  std::vector<Trans3DExt>* out) {
  // The base failure warning is thinned to one in 100 here, unlike in Warp2DMP.
  return WarpEach(base, stamps, out, &Util::CarPose2Tgl,
                  [] { ORV_WARN_EVERY_N("MulTransform", 100) << "Get base car_pose failed"; });
}

// The member templates are defined in this source file, so these two instantiations are what other
// sources link against.
template class LocalizationQuerier<true>;
template class LocalizationQuerier<false>;

// These initialisers construct both queriers during start-up. That opens no memory and no lock,
// which happens in Init, so an unused form stays unopened.
LocalizationQuerier<false>* g_localization_querier = LocalizationQuerier<false>::Instance();
LocalizationQuerier<true>* g_localization_querier_ipc = LocalizationQuerier<true>::Instance();

}  // namespace common
}  // namespace orvanta
