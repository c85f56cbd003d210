#include "devhub/util/lidar/lidar_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace {

/// Spare nodes kept beyond the number in use: enough for the packets appended
/// while a read releases its nodes.
constexpr std::uint32_t kSpareSlack = 16;

}  // namespace

LidarBuffer::LidarBuffer(bool ascending, std::uint16_t full_angle, std::string name)
    : full_angle_(full_angle), half_angle_(full_angle / 2), ascending_(ascending), name_(std::move(name)) {}

LidarBuffer::~LidarBuffer() {
  ClearWithoutLock();
  FreeSpares();
}

adStatus_t LidarBuffer::CreateEmptyNode(LidarBufferNode** out) {
  if (out == nullptr) return AD_STATUS_NULL_POINTER;
  LidarBufferNode* node = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spares_ != nullptr) {
      node = spares_;
      spares_ = node->next;
      --spare_count_;
    }
  }
  if (node == nullptr) {
    node = new LidarBufferNode();
    node->cloud.height = 1;
  }
  node->next = node;
  *out = node;
  return AD_STATUS_SUCCESS;
}

std::int32_t LidarBuffer::GetAngleGap(LidarBufferNode* const& from, LidarBufferNode* const& to) const {
  const std::int32_t d = static_cast<std::int32_t>(to->azimuth) - static_cast<std::int32_t>(from->azimuth);
  if (d >= half_angle_) return d - static_cast<std::int32_t>(full_angle_);
  if (d < -half_angle_) return d + static_cast<std::int32_t>(full_angle_);
  return d;
}

adStatus_t LidarBuffer::AddNode(LidarBufferNode* node) {
  if (node == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  node->next = node;
  ++appended_;
  if (!queue_.empty()) {
    queued_ = false;
    AddToQueue(node);
    // Outside the lock: the reader it wakes takes the lock to read.
    const bool queued = queued_;
    lock.unlock();
    if (queued && on_queued_) on_queued_();
    return AD_STATUS_SUCCESS;
  }
  if (newest_ != nullptr && (node->stamp + kTimelineStepNs < newest_->stamp ||
                             node->stamp > newest_->stamp + kTimelineStepNs)) {
    DropAll();
  }
  if (newest_ == nullptr) {
    angle_sum_ = 0;
    span_ = 0;
    turn_ = 0;
    turn_points_ = node->cloud.points.size();
    turn_packets_ = 1;
    oldest_ = newest_ = node;
    SetCount(node_count_ + 1);
    return AD_STATUS_SUCCESS;
  }
  const std::int32_t gap = ascending_ ? GetAngleGap(newest_, node) : GetAngleGap(node, newest_);
  newest_->angle_gap = gap;
  angle_sum_ += gap;
  span_ += std::abs(gap);
  // Counted by the same measure as the span, so that the first count comes
  // with the first run that spans a revolution.
  turn_ += std::abs(gap);
  turn_points_ += node->cloud.points.size();
  ++turn_packets_;
  while (turn_ >= static_cast<std::int32_t>(full_angle_)) {
    turn_ -= static_cast<std::int32_t>(full_angle_);
    ++revolutions_;
    SayIfEmpty(turn_points_, turn_packets_);
    turn_points_ = 0;
    turn_packets_ = 0;
  }
  newest_->next = node;
  newest_ = node;
  SetCount(node_count_ + 1);
  ClearTailNodes();
  return AD_STATUS_SUCCESS;
}

void LidarBuffer::SayIfEmpty(std::uint64_t points, std::uint64_t packets) {
  if (points != 0) {
    said_empty_ = false;
    return;
  }
  if (said_empty_) return;
  said_empty_ = true;
  ORV_WARN("LIDAR_BUFFER") << (name_.empty() ? std::string("a lidar") : name_) << ": a whole revolution of "
                           << packets
                           << " packets decoded to no point (all outside the range or the view window, or "
                              "removed by the lidar's corrections); its clouds are empty. Said again only "
                              "after a revolution with points.";
}

void LidarBuffer::SetOnRevolutionQueued(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_queued_ = std::move(callback);
}

void LidarBuffer::NoteCut(std::uint64_t packets) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) pending_cut_ += packets;
}

void LidarBuffer::Break(const LidarBufferNode& node, std::uint64_t cut) {
  const auto full = static_cast<std::int64_t>(full_angle_);
  std::uint64_t lost = 0;
  if (has_last_azimuth_) {
    // How far the lidar turned from the last packet to `node`: the forward
    // step, plus the whole turns the lost packets made at the last whole
    // revolution's pace. Each time that passes the wrap, a revolution began
    // that lost packets.
    const std::int64_t from = ascending_ ? last_azimuth_ : (full - last_azimuth_) % full;
    const std::int64_t to = ascending_ ? node.azimuth : (full - node.azimuth) % full;
    const std::int64_t forward = ((to - from) % full + full) % full;
    std::int64_t turns = 0;
    if (cut > 0 && whole_packets_ > 0) {
      const double travelled = static_cast<double>(cut + 1) * static_cast<double>(full) /
                               static_cast<double>(whole_packets_);
      turns = std::max<std::int64_t>(0, std::llround((travelled - static_cast<double>(forward)) / full));
    }
    auto wraps = static_cast<std::uint64_t>((from + forward + turns * full) / full);
    // A packet within a step after the wrap begins its revolution whole, as
    // the first packet of a run does: the loss ended before it.
    const std::int64_t step = whole_packets_ > 0 ? full / static_cast<std::int64_t>(whole_packets_) : min_step_;
    if (wraps > 0 && to < step) --wraps;
    if (newest_ != nullptr) {
      lost = (CurrentIsWhole() ? 1 : 0) + wraps;
    } else if (continues_) {
      // The revolution after the one just closed began at its first packet;
      // the first wrap is that beginning.
      lost = std::max<std::uint64_t>(wraps, 1);
    } else {
      lost = wraps;
    }
  }
  revolutions_dropped_ += lost;
  DropCurrent();
}

void LidarBuffer::SetRevolutionQueue(std::uint32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.assign(capacity == 0 ? 0 : std::max<std::uint32_t>(capacity, 2), LidarRevolution{});
  queue_head_ = queue_count_ = 0;
}

void LidarBuffer::AddToQueue(LidarBufferNode* node) {
  // The revolution in progress is one stretch of one timeline: a packet far
  // from its newest starts over, and the part kept is left out uncounted,
  // as a revolution cut by a gap in the traffic is not whole. Right after a
  // revolution was closed whole there is no newest; its last packet's stamp
  // stands in, so that a gap there starts over too.
  const bool has_last = newest_ != nullptr || continues_;
  const std::uint64_t last_stamp = newest_ != nullptr ? newest_->stamp : closed_stamp_;
  if (has_last && (node->stamp + kTimelineStepNs < last_stamp || node->stamp > last_stamp + kTimelineStepNs)) {
    DropCurrent();
    pending_cut_ = 0;
  }
  // Packets lost before this one: a revolution that lacks some is not one
  // turn of the lidar; nor is one the lidar turned on past by more than half
  // a turn while its packets were lost (a step back larger than reordering
  // makes), which would otherwise go on into the next turn.
  if (pending_cut_ > 0) {
    Break(*node, pending_cut_);
    pending_cut_ = 0;
  } else if (newest_ != nullptr || continues_) {
    LidarBufferNode last;
    last.azimuth = newest_ != nullptr ? newest_->azimuth : closed_azimuth_;
    const std::int32_t step = ascending_ ? GetAngleGap(&last, node) : GetAngleGap(node, &last);
    const std::int32_t reorder = std::max<std::int32_t>(static_cast<std::int32_t>(full_angle_) / 36, 4 * min_step_);
    if (step < -reorder) {
      Break(*node, 0);
    } else if (newest_ == nullptr && step < 0) {
      // Reordered behind the last packet of the revolution just closed: it
      // belongs to that one, and would make the next begin a step early (and
      // every one after it). Counted among the packets no cloud took.
      Drop(node);
      return;
    }
  }
  last_azimuth_ = node->azimuth;
  has_last_azimuth_ = true;
  if (newest_ == nullptr) {
    // After a revolution closed whole, the next packet opens the next one as
    // a wrap would, also when its step fell short of the wrap.
    oldest_ = newest_ = node;
    after_wrap_ = continues_;
    continues_ = false;
    min_step_ = 0;
    angle_sum_ = 0;
    SetCount(node_count_ + 1);
    return;
  }
  const std::int32_t gap = ascending_ ? GetAngleGap(newest_, node) : GetAngleGap(node, newest_);
  if (after_wrap_ && angle_sum_ + gap < 0) {
    last_azimuth_ = newest_->azimuth;
    const bool past_wrap = ascending_ ? node->azimuth <= oldest_->azimuth : node->azimuth >= oldest_->azimuth;
    if (!past_wrap) {
      // Reordered back across the wrap: it belongs to the revolution closed
      // before, and in this one it would be a packet of a second turn.
      // Counted among the packets no cloud took.
      Drop(node);
      return;
    }
    // Reordered behind the first packet of its own revolution, still past
    // the wrap: it becomes that revolution's first. Its step is no step of
    // the lidar's pace.
    node->angle_gap = ascending_ ? GetAngleGap(node, oldest_) : GetAngleGap(oldest_, node);
    node->next = oldest_;
    oldest_ = node;
    angle_sum_ += node->angle_gap;
    SetCount(node_count_ + 1);
    return;
  }
  if (gap > 0 && (min_step_ == 0 || gap < min_step_)) min_step_ = gap;
  const bool wrapped = gap > 0 && (ascending_ ? node->azimuth < newest_->azimuth : node->azimuth > newest_->azimuth);
  // A revolution that began at a wrap ends at the next one only once it came
  // half way round: a packet reordered back across the wrap does not start
  // a turn of its own.
  if (!wrapped || (after_wrap_ && angle_sum_ < half_angle_)) {
    newest_->angle_gap = gap;
    angle_sum_ += gap;
    newest_->next = node;
    newest_ = node;
    SetCount(node_count_ + 1);
    // Whole once the next packet, at least the smallest step further, would
    // reach the revolution's start again: it is closed now, not one packet
    // later, so that its cloud carries its own time and the last revolution
    // before the traffic stops comes out too.
    if (min_step_ > 0 && angle_sum_ + min_step_ >= static_cast<std::int32_t>(full_angle_) && CurrentIsWhole()) {
      const LidarRevolution closed{oldest_, newest_, newest_->stamp, newest_->receive_stamp, appended_};
      closed_stamp_ = newest_->stamp;
      closed_azimuth_ = newest_->azimuth;
      continues_ = true;
      oldest_ = newest_ = nullptr;
      min_step_ = 0;
      angle_sum_ = 0;
      Queue(closed, true);
    }
    return;
  }
  // Not closed before (its smallest step not known, or smaller than what was
  // left of its turn; or the part of a turn a run began with): the wrap
  // closes it. Its last packet is the one appended before this one.
  const LidarRevolution closed{oldest_, newest_, newest_->stamp, newest_->receive_stamp, appended_ - 1};
  const bool whole = CurrentIsWhole();
  oldest_ = newest_ = node;
  after_wrap_ = true;
  min_step_ = 0;
  angle_sum_ = 0;
  SetCount(node_count_ + 1);
  Queue(closed, whole);
}

bool LidarBuffer::CurrentIsWhole() const {
  const std::int32_t from_wrap =
      ascending_ ? oldest_->azimuth : (static_cast<std::int32_t>(full_angle_) - oldest_->azimuth) % full_angle_;
  return after_wrap_ || from_wrap < min_step_;
}

void LidarBuffer::Queue(const LidarRevolution& rev, bool whole) {
  if (!whole) {
    DropRevolutionNodes(rev);
    return;
  }
  std::uint64_t points = 0;
  std::uint64_t packets = 0;
  for (LidarBufferNode* node = rev.first;; node = node->next) {
    points += node->cloud.points.size();
    ++packets;
    if (node == rev.last) break;
  }
  SayIfEmpty(points, packets);
  whole_packets_ = packets;
  queued_ = true;
  const auto capacity = static_cast<std::uint32_t>(queue_.size());
  if (queue_count_ == capacity) {
    // The oldest the reader does not hold makes room.
    const std::uint32_t dropped = held_ ? 1 : 0;
    DropRevolutionNodes(Queued(dropped));
    ++revolutions_dropped_;
    for (std::uint32_t i = dropped; i > 0; --i) Queued(i) = Queued(i - 1);
    queue_head_ = (queue_head_ + 1) % capacity;
    --queue_count_;
  }
  Queued(queue_count_) = rev;
  ++queue_count_;
}

void LidarBuffer::DropRevolutionNodes(const LidarRevolution& rev) {
  std::uint32_t count = node_count_;
  for (LidarBufferNode* node = rev.first; node != nullptr;) {
    LidarBufferNode* next = node == rev.last ? nullptr : node->next;
    --count;
    Drop(node);
    node = next;
  }
  SetCount(count);
}

void LidarBuffer::DropCurrent() {
  if (oldest_ != nullptr) DropRevolutionNodes(LidarRevolution{oldest_, newest_});
  oldest_ = newest_ = nullptr;
  continues_ = false;
  has_last_azimuth_ = false;
  angle_sum_ = 0;
  span_ = 0;
}

template <class Pred>
std::uint64_t LidarBuffer::DropQueuedIf(Pred drop) {
  std::uint32_t kept = 0;
  std::uint64_t dropped = 0;
  for (std::uint32_t i = 0; i < queue_count_; ++i) {
    const LidarRevolution rev = Queued(i);
    if ((held_ && i == 0) || !drop(rev)) {
      Queued(kept++) = rev;
    } else {
      DropRevolutionNodes(rev);
      ++dropped;
    }
  }
  queue_count_ = kept;
  revolutions_dropped_ += dropped;
  return dropped;
}

bool LidarBuffer::TakeRevolution(LidarRevolution* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_count_ == 0) return false;
  held_ = true;
  if (out != nullptr) *out = Queued(0);
  return true;
}

bool LidarBuffer::ReleaseRevolution() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return false;
  held_ = false;
  DropRevolutionNodes(Queued(0));
  queue_head_ = (queue_head_ + 1) % static_cast<std::uint32_t>(queue_.size());
  --queue_count_;
  return true;
}

std::uint64_t LidarBuffer::DropRevolutionsReceivedBefore(std::uint64_t receive_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reader looks at a revolution's receive stamp by holding it: one it
  // found stale must go too, or it would be published after all.
  if (held_ && queue_count_ > 0 && Queued(0).receive_stamp < receive_ns) held_ = false;
  return DropQueuedIf([&](const LidarRevolution& rev) { return rev.receive_stamp < receive_ns; });
}

std::uint64_t LidarBuffer::RevolutionsDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revolutions_dropped_;
}

void LidarBuffer::ClearTailNodes() {
  const auto full = static_cast<std::int32_t>(full_angle_);
  if (span_ < full) return;
  std::uint32_t count = node_count_;
  while (oldest_ != newest_) {
    const std::int32_t rest = span_ - std::abs(oldest_->angle_gap);
    if (rest < full) break;
    span_ = rest;
    angle_sum_ -= oldest_->angle_gap;
    LidarBufferNode* dropped = oldest_;
    oldest_ = dropped->next;
    --count;
    Drop(dropped);
  }
  SetCount(count);
}

void LidarBuffer::DropAll() {
  SetCount(0);  // so that no more spares are kept than the emptied buffer needs
  while (oldest_ != nullptr) {
    LidarBufferNode* dropped = oldest_;
    oldest_ = dropped == newest_ ? nullptr : dropped->next;
    Drop(dropped);
  }
  newest_ = nullptr;
  angle_sum_ = 0;
  span_ = 0;
  turn_ = 0;
  SetCount(0);
}

void LidarBuffer::Drop(LidarBufferNode* node) {
  // Trimming starts at the oldest node, which is where the handed-out run
  // starts too: the nodes dropped during a read are the handed-out ones first.
  if (reading_ && !read_newest_dropped_) {
    ++held_dropped_;
    if (node == read_newest_) read_newest_dropped_ = true;
    return;
  }
  if (node->output_count == 0) ++unread_dropped_;
  Recycle(node);
}

void LidarBuffer::Recycle(LidarBufferNode* node) {
  if (spare_count_ >= node_count_ + held_dropped_ + kSpareSlack) {
    delete node;
    return;
  }
  node->azimuth = 0;
  node->output_count = 0;
  node->receive_stamp = 0;
  node->stamp = 0;
  // An empty cloud as a new node has it, keeping the points' capacity.
  node->cloud.points.clear();
  node->cloud.header = pcl::PCLHeader();
  node->cloud.width = 0;
  node->cloud.height = 1;
  node->cloud.is_dense = true;
  node->cloud.sensor_origin_.setZero();
  node->cloud.sensor_orientation_.setIdentity();
  node->angle_gap = 0;
  node->next = spares_;
  spares_ = node;
  ++spare_count_;
}

void LidarBuffer::StartGetAll(LidarBufferNode** oldest, LidarBufferNode** newest, LidarRunInfo* info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (info != nullptr) {
    info->whole = oldest_ != nullptr && span_ >= static_cast<std::int32_t>(full_angle_);
    info->appended = appended_;
    info->revolutions = revolutions_;
  }
  reading_ = true;
  read_oldest_ = oldest_;
  read_newest_ = newest_;
  held_dropped_ = 0;
  read_newest_dropped_ = oldest_ == nullptr;  // nothing handed out, nothing to hold
  if (oldest != nullptr) *oldest = oldest_;
  if (newest != nullptr) *newest = newest_;
}

void LidarBuffer::EndGetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = false;
  // The handed-out nodes dropped meanwhile still form a chain from the
  // handed-out oldest: a dropped node's `next` is never changed.
  LidarBufferNode* node = read_oldest_;
  const std::uint32_t held = held_dropped_;
  held_dropped_ = 0;
  for (std::uint32_t i = 0; i < held; ++i) {
    LidarBufferNode* next = node->next;
    if (node->output_count == 0) ++unread_dropped_;
    Recycle(node);
    node = next;
  }
  read_oldest_ = read_newest_ = nullptr;
  read_newest_dropped_ = false;
  SetCount(node_count_);
  ClearTailNodes();
}

adStatus_t LidarBuffer::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) {
    DropCurrent();
    DropQueuedIf([](const LidarRevolution&) { return true; });
    return AD_STATUS_SUCCESS;
  }
  DropAll();
  return AD_STATUS_SUCCESS;
}

bool LidarBuffer::ClearIfAheadOf(std::uint64_t clock_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queue_.empty()) {
    const bool queued = DropQueuedIf([&](const LidarRevolution& rev) { return rev.stamp > clock_ns + kTimelineStepNs; }) > 0;
    // Right after a revolution closed whole, the run goes on from its last
    // packet: a run ahead of the clock starts over as one in progress would.
    if (newest_ == nullptr && continues_ && closed_stamp_ > clock_ns + kTimelineStepNs) continues_ = false;
    if (newest_ == nullptr || newest_->stamp <= clock_ns + kTimelineStepNs) return queued;
    DropCurrent();
    return true;
  }
  if (newest_ == nullptr || newest_->stamp <= clock_ns + kTimelineStepNs) return false;
  DropAll();
  return true;
}

void LidarBuffer::ClearWithoutLock() {
  for (std::uint32_t i = 0; i < queue_count_; ++i) {
    const LidarRevolution& rev = Queued(i);
    for (LidarBufferNode* node = rev.first; node != nullptr;) {
      LidarBufferNode* next = node == rev.last ? nullptr : node->next;
      delete node;
      node = next;
    }
  }
  queue_count_ = 0;
  held_ = false;
  LidarBufferNode* node = oldest_;
  while (node != nullptr) {
    const bool last = node == newest_;
    LidarBufferNode* next = DestoryNode(node);
    node = last ? nullptr : next;
  }
  oldest_ = newest_ = nullptr;
  angle_sum_ = 0;
  span_ = 0;
  SetCount(0);
}

void LidarBuffer::FreeSpares() {
  while (spares_ != nullptr) {
    LidarBufferNode* next = spares_->next;
    delete spares_;
    spares_ = next;
  }
  spare_count_ = 0;
}

LidarBufferNode* LidarBuffer::DestoryNode(LidarBufferNode* node) {
  if (node == nullptr) return nullptr;
  LidarBufferNode* next = node->next;
  delete node;
  return next;
}

std::int32_t LidarBuffer::AngleSum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return angle_sum_;
}

std::uint64_t LidarBuffer::UnreadDropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unread_dropped_;
}

void LidarBuffer::SetCount(std::uint32_t count) {
  node_count_ = count;
  size_.store(count + held_dropped_, std::memory_order_relaxed);
}

}  // namespace sensor
}  // namespace orvanta
