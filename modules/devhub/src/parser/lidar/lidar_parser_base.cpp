/*
 * Runs the consuming side of one lidar. A worker thread sleeps on the raw packet buffer, lets
 * unpack decode each packet into a node and stores the node in lidar_buffer_; a reader then
 * collects nodes as one cloud through GetAllPoints. On the way out points move from the sensor
 * frame to car_center or the target frame, with a motion correction per packet if both the
 * calibration and the caller allow it. In whole-revolution mode the reader is served from a queue
 * instead and gives each revolution back with NextRevolution. The scratch vectors are members
 * shared by the reading methods, so those calls must not overlap.
 */
#include "devhub/parser/lidar/lidar_parser_base.h"

#include <opencv2/core/mat.hpp>

#include <utility>

#include "common/service_querier/localization_querier.h"
#include "devhub/util/lidar/lidar_buffer.h"
#include "devhub/util/lidar/motion_compensator.h"
#include "groundwork/log.h"
#include "rigconf/ad_transform.h"

namespace orvanta {
namespace sensor {

namespace {

// Writes `out` only after a 4 x 4 matrix was found; on failure the caller's matrix keeps its
// previous content.
bool LookUp(const std::string& src, const std::string& dst, Eigen::Matrix4f* out) {
  cv::Mat_<float> m;
  auto* tree = common::utils::CoordinateTransformUtility::get_shared_instance();
  if (!tree->get_transform(src, dst, m) || m.rows != 4 || m.cols != 4) return false;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) (*out)(r, c) = m(r, c);
  }
  return true;
}

// The rightmost factor acts first: a point is rolled, pitched, yawed and then translated, with
// angles in radians. For x = 10 and a yaw of pi/2, the point (1, 0, 0) lands at (10, 1, 0).
Eigen::Matrix4f PoseMatrixF(const Pose& pose) {
  // Single precision throughout, as the querier's poses are applied to float points.
  const Eigen::Affine3f t = Eigen::Translation3f(static_cast<float>(pose.x), static_cast<float>(pose.y),
                                                 static_cast<float>(pose.z)) *
                            Eigen::AngleAxisf(static_cast<float>(pose.yaw), Eigen::Vector3f::UnitZ()) *
                            Eigen::AngleAxisf(static_cast<float>(pose.pitch), Eigen::Vector3f::UnitY()) *
                            Eigen::AngleAxisf(static_cast<float>(pose.roll), Eigen::Vector3f::UnitX());
  return t.matrix();
}

}  // namespace

// A missing transform is logged and construction goes on; only the consumer registration decides
// whether the parser becomes ready.
LidarParserBase::LidarParserBase(const std::string& name, const sensorconfig::StructLidarCalib& calib,
                                 std::shared_ptr<DataBuffer<RawData>> input)
    : calib_(calib), input_buffer_(std::move(input)), name_(name) {
  if (!LookUp(name, "car_center", &lidar_to_car_center_)) {
    ORV_ERROR("LidarParserBase") << "Failed to get transform from " << name << " to car_center.";
  }
  if (!LookUp(name, calib_.target_frame, &lidar_to_target_)) {
    ORV_ERROR("LidarParserBase") << "Failed to get transform from " << name << " to " << calib_.target_frame;
  }
  if (!LookUp("car_center", calib_.target_frame, &car_center_to_target_)) {
    ORV_ERROR("LidarParserBase") << "Failed to get transform from car_center" << " to " << calib_.target_frame;
  }
  if (input_buffer_ == nullptr) {
    ORV_ERROR("LidarParserBase") << "input buffer ptr is null";
    return;
  }
  if (input_buffer_->RegisterConsumer(&consumer_id_) == AD_STATUS_SUCCESS) {
    // Two flags with separate uses: registered_ tells Stop that consumer_id_ may be woken, and
    // ready_ lets the worker enter its consuming loop.
    registered_ = true;
    ready_ = true;
  } else {
    ORV_ERROR("LidarParserBase") << "Failed to register consumer";
  }
}

// Stop has to come first, since Join would otherwise wait for a loop that nobody told to end. The
// thread's lambda holds `this`, so the object must not go away before the thread has finished.
LidarParserBase::~LidarParserBase() {
  LidarParserBase::Stop();
  LidarParserBase::Join();
}

adStatus_t LidarParserBase::Start() {
  if (!thread_.Start([this] { threadWorker(); })) {
    // Only one thread per parser: a live thread is never replaced.
    ORV_ERROR("LidarParserBase") << "parser thread already started, join it before starting again";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t LidarParserBase::Stop() {
  // The stop request precedes the wake-up. In the other order the worker could wake, still see
  // itself running and go back to sleep.
  thread_.Stop();
  // The thread may be asleep on the raw buffer, which stays running for the
  // driver and the dumper.
  if (registered_) input_buffer_->WakeConsumer(consumer_id_);
  return AD_STATUS_SUCCESS;
}

adStatus_t LidarParserBase::Join() {
  thread_.Join();
  return AD_STATUS_SUCCESS;
}

void LidarParserBase::threadWorker() {
  ORV_INFO("LIDAR_PARSER") << "Starting parser thread";
  if (lidar_buffer_ == nullptr || input_buffer_ == nullptr || !ready_) {
    // Nothing to consume ever: wait for Stop rather than spin a core.
    thread_.IdleUntilStopped();
  } else {
    // The parser sleeps on the raw buffer until a packet is committed (or
    // Stop wakes it) and then takes every pending packet. The socket driver
    // gathers datagrams and commits them together, so one wake-up serves a
    // few packets; a parser with nothing to do is never woken. The next burst
    // is milliseconds away, so the wait sleeps at once rather than spin.
    std::shared_ptr<DataBufferNode<RawData>> raw;
    while (thread_.running() && input_buffer_->SleepUntilNotEmpty(consumer_id_)) {
      // Rechecking running() for each packet lets Stop take effect in the middle of a backlog
      // instead of after it.
      for (input_buffer_->GetConsumerPtr(consumer_id_, &raw); raw && thread_.running();
           input_buffer_->GetConsumerPtr(consumer_id_, &raw)) {
        ProcessPacket(raw);
        // Gives up this thread's reference to the packet before the next one is fetched.
        raw.reset();
      }
      raw.reset();
    }
    // Tells a stopped buffer apart from an ordinary Stop of the parser, in the log only.
    if (input_buffer_->IsStopped()) {
      ORV_INFO("LidarParserBase") << "buffer stopped, consumer quit";
    }
  }
  ORV_INFO("LIDAR_PARSER") << "Exit parser thread";
}

void LidarParserBase::ProcessPacket(const std::shared_ptr<DataBufferNode<RawData>>& raw) {
  // A gap in the commit sequence is the backlog the raw buffer cut because
  // this parser fell behind.
  if (raw->commit_seq != 0) {
    if (last_commit_seq_ != 0 && raw->commit_seq > last_commit_seq_ + 1) {
      // If the last packet was 10 and this one is 14, packets 11 to 13 were cut, and 14 - 10 - 1 =
      // 3. The first numbered packet just sets the starting point, as there is nothing to compare
      // it with.
      const std::uint64_t cut = raw->commit_seq - last_commit_seq_ - 1;
      backlog_shed_.fetch_add(cut, std::memory_order_relaxed);
      if (lidar_buffer_ != nullptr) lidar_buffer_->NoteCut(cut);
    }
    // Updated before decoding, so a packet that fails below is not counted as cut when the next
    // one arrives.
    last_commit_seq_ = raw->commit_seq;
  }
  LidarBufferNode* node = nullptr;
  if (lidar_buffer_->CreateEmptyNode(&node) != AD_STATUS_SUCCESS || node == nullptr) return;
  // The node belongs to this function until AddNode succeeds, so either failure has to destroy it
  // here. The short circuit keeps a node that failed to unpack from reaching the buffer.
  if (unpack(raw, node) != AD_STATUS_SUCCESS || lidar_buffer_->AddNode(node) != AD_STATUS_SUCCESS) {
    LidarBuffer::DestoryNode(node);
    return;
  }
  // Counts stored nodes, not received packets: each early return above skips it. Relaxed order is
  // enough for a counter that guards no other data.
  decoded_.fetch_add(1, std::memory_order_relaxed);
}

// The counters are read one after another while the worker may be running, so they need not
// describe the same instant. Without a lidar buffer its two figures are 0.
LidarParserBase::Statistics LidarParserBase::statistics() const {
  Statistics s;
  s.decoded = decoded_.load(std::memory_order_relaxed);
  s.backlog_shed = backlog_shed_.load(std::memory_order_relaxed);
  s.unread_shed = lidar_buffer_ != nullptr ? lidar_buffer_->UnreadDropped() : 0;
  s.revolutions_shed = revolutions_shed_.load(std::memory_order_relaxed);
  s.revolutions_missed = lidar_buffer_ != nullptr ? lidar_buffer_->RevolutionsDropped() : 0;
  return s;
}

// Applies the upper three rows of the matrix, which is complete for a rigid or affine transform.
// The target must not be the node's own cloud, since appending could move the points being read.
void LidarParserBase::AppendTransformed(const LidarBufferNode& node, const Eigen::Matrix4f& m, LidarCloud* cloud) {
  const float m00 = m(0, 0), m01 = m(0, 1), m02 = m(0, 2), m03 = m(0, 3);
  const float m10 = m(1, 0), m11 = m(1, 1), m12 = m(1, 2), m13 = m(1, 3);
  const float m20 = m(2, 0), m21 = m(2, 1), m22 = m(2, 2), m23 = m(2, 3);
  // Appended one by one into the room GetAllPoints reserved: growing the
  // vector by resize would first construct (write) every new point only to
  // overwrite it, a second pass over the whole cloud.
  auto& out = cloud->points;
  for (const LidarPointXYZIR& p : node.cloud.points) {
    // Copying the whole point first carries over intensity and ring. The sums read from `p` and
    // not from `dst`, whose x is already overwritten when y is computed.
    LidarPointXYZIR& dst = out.emplace_back(p);
    dst.x = m00 * p.x + m01 * p.y + m02 * p.z + m03;
    dst.y = m10 * p.x + m11 * p.y + m12 * p.z + m13;
    dst.z = m20 * p.x + m21 * p.y + m22 * p.z + m23;
  }
  cloud->is_dense = cloud->is_dense && node.cloud.is_dense;
}

// Success does not imply new points: with no buffer, nothing to hand out or a run that is shed,
// the cloud is left as it was and last_handed_out_ stays 0. A nonzero `*timestamp` is kept and
// becomes the instant the points are compensated to; a zero is replaced by a stamp from the
// buffer.
adStatus_t LidarParserBase::GetAllPoints(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion,
                                         bool allow_undist, const PoseMap* poses) {
  if (timestamp == nullptr || cloud == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  last_handed_out_ = 0;
  if (lidar_buffer_ == nullptr) return AD_STATUS_SUCCESS;
  if (whole_revolutions_only_) return GetQueuedRevolution(timestamp, cloud, for_fusion, allow_undist, poses);
  LidarBufferNode* oldest = nullptr;
  LidarBufferNode* newest = nullptr;
  LidarRunInfo run;
  lidar_buffer_->StartGetAll(&oldest, &newest, &run);
  // Each way out after StartGetAll passes through EndGetAll, including the paths that deliver
  // nothing.
  if (oldest == nullptr || newest == nullptr) {
    lidar_buffer_->EndGetAll();
    return AD_STATUS_SUCCESS;
  }
  // Nodes can be handed out repeatedly, and this bounds it: with a limit of 3, a count of 3 still
  // goes out and a count of 4 clears the buffer. The read is ended before Clear is called.
  if (static_cast<std::int16_t>(oldest->output_count) > calib_.max_output_count) {
    lidar_buffer_->EndGetAll();
    lidar_buffer_->Clear();
    revolutions_shed_.fetch_add(1, std::memory_order_relaxed);
    return AD_STATUS_SUCCESS;
  }
  last_handed_out_ = run.appended;
  if (*timestamp == 0) *timestamp = newest->stamp;

  // The emitted nodes: oldest up to but not including the newest (which opens
  // the next revolution), or the single node. `next` is never followed past
  // the handed-out newest.
  std::vector<LidarBufferNode*>& emitted = emitted_;
  emitted.clear();
  std::size_t total = cloud->points.size();
  for (LidarBufferNode* node = oldest;; node = node->next) {
    if (node == newest && node != oldest) break;
    emitted.push_back(node);
    total += node->cloud.points.size();
    if (node == newest) break;
  }
  // The total includes points already in the cloud, so the appends that follow cause no
  // reallocation.
  cloud->points.reserve(total);
  AppendEmitted(emitted, *timestamp, cloud, for_fusion, allow_undist, poses);
  // Must stay behind AppendEmitted, which still reads the nodes and raises their output counts.
  lidar_buffer_->EndGetAll();
  return AD_STATUS_SUCCESS;
}

// With no lidar buffer only the mode flag is stored, so the call has to be repeated once a buffer
// exists for the queue and the callback to be set up. Switching off sets the queue length to 0 and
// replaces the callback with an empty one.
void LidarParserBase::SetWholeRevolutionsOnly(bool on, std::function<void()> on_revolution) {
  whole_revolutions_only_ = on;
  if (lidar_buffer_ == nullptr) return;
  lidar_buffer_->SetRevolutionQueue(on ? kQueuedRevolutions : 0);
  lidar_buffer_->SetOnRevolutionQueued(on ? std::move(on_revolution) : std::function<void()>());
}

// Returns false without touching the buffer when the parser is not in whole-revolution mode.
bool LidarParserBase::NextRevolution() {
  return whole_revolutions_only_ && lidar_buffer_ != nullptr && lidar_buffer_->ReleaseRevolution();
}

// Looks at the queue without releasing anything; that is left to NextRevolution. `receive_ns` may
// be null when the caller only wants to know whether a revolution is there.
bool LidarParserBase::QueuedRevolution(std::uint64_t* receive_ns) {
  if (!whole_revolutions_only_ || lidar_buffer_ == nullptr) return false;
  LidarRevolution rev;
  if (!lidar_buffer_->TakeRevolution(&rev)) return false;
  if (receive_ns != nullptr) *receive_ns = rev.receive_stamp;
  return true;
}

// Maps car_center coordinates at `from_ns` to those at `to_ns`. If the car drives 2 m straight
// ahead in between, a point at x = 10 moves to x = 8. The result is the identity when compensation
// is off, the stamps are equal or the service has no usable pose.
Eigen::Matrix4f LidarParserBase::MotionBetween(std::uint64_t from_ns, std::uint64_t to_ns) {
  if (!calib_.use_undist || from_ns == to_ns) return Eigen::Matrix4f::Identity();
  stamps_.assign(1, from_ns);
  GetTransformFromService(stamps_, to_ns, &transforms_);
  return transforms_.empty() ? Eigen::Matrix4f::Identity() : transforms_.front();
}

std::uint64_t LidarParserBase::DropRevolutionsReceivedBefore(std::uint64_t receive_ns) {
  if (!whole_revolutions_only_ || lidar_buffer_ == nullptr) return 0;
  return lidar_buffer_->DropRevolutionsReceivedBefore(receive_ns);
}

// Unlike the other read path it emits the last node too, because a queued revolution is already
// complete, and it applies no output count limit. The caller has checked both pointers.
adStatus_t LidarParserBase::GetQueuedRevolution(std::uint64_t* timestamp, LidarCloud* cloud, bool for_fusion,
                                                bool allow_undist, const PoseMap* poses) {
  LidarRevolution rev;
  if (!lidar_buffer_->TakeRevolution(&rev)) return AD_STATUS_SUCCESS;
  last_handed_out_ = rev.closing_packet;
  if (*timestamp == 0) *timestamp = rev.stamp;
  // The held revolution's nodes are the reader's until NextRevolution;
  // `next` is not followed past its last.
  std::vector<LidarBufferNode*>& emitted = emitted_;
  emitted.clear();
  std::size_t total = cloud->points.size();
  for (LidarBufferNode* node = rev.first;; node = node->next) {
    emitted.push_back(node);
    total += node->cloud.points.size();
    if (node == rev.last) break;
  }
  cloud->points.reserve(total);
  AppendEmitted(emitted, *timestamp, cloud, for_fusion, allow_undist, poses);
  return AD_STATUS_SUCCESS;
}

// Without compensation one fixed matrix serves all nodes. With it, each node gets its own matrix,
// so the motion within a single packet is not corrected.
void LidarParserBase::AppendEmitted(const std::vector<LidarBufferNode*>& emitted, std::uint64_t stamp,
                                    LidarCloud* cloud, bool for_fusion, bool allow_undist, const PoseMap* poses) {
  const bool compensate = allow_undist && calib_.use_undist;
  if (!compensate) {
    const Eigen::Matrix4f& t = for_fusion ? lidar_to_car_center_ : lidar_to_target_;
    for (LidarBufferNode* node : emitted) {
      AppendTransformed(*node, t, cloud);
      ++node->output_count;
    }
  } else {
    std::vector<std::uint64_t>& stamps = stamps_;
    stamps.clear();
    for (const LidarBufferNode* node : emitted) stamps.push_back(node->stamp);
    Matrix4fList& q = transforms_;
    if (poses != nullptr) {
      GetTransformFromPoseMap(stamps, stamp, poses, &q);
    } else {
      GetTransformFromService(stamps, stamp, &q);
    }
    // Indexing q by node relies on both pose functions returning one matrix per stamp, which they
    // also do on failure by filling in identities.
    for (std::size_t i = 0; i < emitted.size(); ++i) {
      // Read from the right: sensor to car_center at the packet's time, then to car_center at the
      // cloud's stamp, then to the target frame if not for fusion. The explicit Matrix4f gives
      // both arms one type and evaluates the product at once.
      const Eigen::Matrix4f t = for_fusion ? Eigen::Matrix4f(q[i] * lidar_to_car_center_)
                                           : Eigen::Matrix4f(car_center_to_target_ * q[i] * lidar_to_car_center_);
      AppendTransformed(*emitted[i], t, cloud);
      ++emitted[i]->output_count;
    }
  }
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
}

void LidarParserBase::GetTransformFromPoseMap(const std::vector<std::uint64_t>& stamps, const std::uint64_t& stamp,
                                              const PoseMap* poses, Matrix4fList* out) {
  if (out == nullptr) {
    ORV_ERROR("PARSER_BASE") << "Transform pointer is null";
    return;
  }
  out->clear();
  Eigen::Affine3d last, next;
  std::uint64_t last_stamp = 0, next_stamp = 0;
  // Without a pose for the reference stamp no packet can be related to it, so all of them get the
  // identity and the points receive the mounting transforms alone. The null test comes first
  // because the map is dereferenced right after it.
  if (poses == nullptr || !MotionCompensator::GetLastNextPose(stamp, *poses, last, next, last_stamp, next_stamp)) {
    out->assign(stamps.size(), Eigen::Matrix4f::Identity());
    ORV_ERROR("PARSER_BASE") << "Get pose from Pose Map failed.";
    return;
  }
  // Has to be computed before the loop, which reuses last, next and their stamps for the packets.
  const Eigen::Matrix4d reference_inv =
      MotionCompensator::EstimatePacketAffine3d(last_stamp, next_stamp, last, next, stamp).matrix().inverse();
  for (const std::uint64_t s : stamps) {
    if (!MotionCompensator::GetLastNextPose(s, *poses, last, next, last_stamp, next_stamp)) {
      // A packet without poses goes uncorrected on its own; the others keep their correction.
      out->push_back(Eigen::Matrix4f::Identity());
      continue;
    }
    const Eigen::Matrix4d p = MotionCompensator::EstimatePacketAffine3d(last_stamp, next_stamp, last, next, s).matrix();
    // Inverse and product are formed in double and only the relative motion is narrowed, so large
    // map coordinates cancel before precision is lost.
    out->push_back((reference_inv * p).cast<float>());
  }
}

void LidarParserBase::GetTransformFromService(const std::vector<std::uint64_t>& stamps, const std::uint64_t& stamp,
                                              Matrix4fList* out) {
  if (out == nullptr) {
    ORV_ERROR("PARSER_BASE") << "Transform pointer is null";
    return;
  }
  out->clear();
  // The reference is the cloud's own stamp, as with a pose map, so that the
  // instant the points are compensated to is the stamp the cloud carries.
  std::vector<std::uint64_t>& query = service_stamps_;
  // A separate vector is needed, because callers pass stamps_ itself and the reference must not be
  // appended to their list. Being last, the reference leaves found[i] matched to stamps[i], and
  // one query covers them all.
  query.assign(stamps.begin(), stamps.end());
  query.push_back(stamp);
  std::vector<common::CarPoseExt>& found = service_poses_;
  auto* querier = common::g_localization_querier;
  const adStatus_t status =
      querier == nullptr ? AD_STATUS_NO_INIT_ERROR : querier->CarPoseDataList(query, &found);
  // The order matters: the size test comes before back(), and since the query holds at least the
  // reference stamp, an equal size means the list is not empty.
  if (status != AD_STATUS_SUCCESS || found.size() != query.size() || found.back().valid == 0) {
    out->assign(stamps.size(), Eigen::Matrix4f::Identity());
    ORV_ERROR("PARSER_BASE") << "Get pose from localization service failed.";
    return;
  }
  const Eigen::Matrix4f reference_inv = PoseMatrixF(found.back().pose).inverse();
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    // A single invalid pose leaves just its own packet uncorrected, as in the pose map variant.
    out->push_back(found[i].valid != 0 ? Eigen::Matrix4f(reference_inv * PoseMatrixF(found[i].pose))
                                       : Eigen::Matrix4f::Identity());
  }
}

}  // namespace sensor
}  // namespace orvanta
