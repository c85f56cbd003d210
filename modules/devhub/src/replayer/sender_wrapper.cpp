#include "replayer/sender_wrapper.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/utils/shm_object_checks.h"
#include "common/utils/shm_sync.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "SENDER_WRAPPER";
}  // namespace

SenderWrapper::SenderWrapper(const Any& topic_attr, std::uint32_t capacity)
    : topic_attr_(topic_attr), capacity_(capacity) {
  init_ok_ = InitIPC() == AD_STATUS_SUCCESS;
}

SenderWrapper::~SenderWrapper() {
  Stop();
  Join();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.clear();
  }
  camera_channel_.reset();
  frame_channel_.reset();
}

adStatus_t SenderWrapper::InitIPC() {
  std::int32_t type = kSenderNoChannel;
  std::string name;
  if (!ReadTopicAttrHead(topic_attr_, &type, &name)) {
    ORV_ERROR(kTag) << "topic attribute holds no topic record";
    return AD_STATUS_INTERNAL_ERROR;
  }
  name_ = name;
  if (type == TOPIC_TYPE_RECORD) {
    const auto* rec = AnyCast<RecTopicAttr>(topic_attr_);
    if (rec == nullptr) return AD_STATUS_INTERNAL_ERROR;
    kind_ = TOPIC_TYPE_RECORD;
    const int size = static_cast<int>(rec->entry_size > static_cast<std::uint32_t>(MAX_DATA_SIZE)
                                          ? static_cast<std::uint32_t>(MAX_DATA_SIZE) + 1
                                          : rec->entry_size);
    frame_channel_ = std::make_shared<SharedMemIPC>(name, size, false);
    // The channel says why (such as a live reader of another size).
    return frame_channel_->is_ready() ? AD_STATUS_SUCCESS : AD_STATUS_INTERNAL_ERROR;
  }
  if (type == TOPIC_TYPE_VIDEO) {
    const auto* video = AnyCast<PortVideoTopicAttr>(topic_attr_);
    if (video == nullptr) return AD_STATUS_INTERNAL_ERROR;
    kind_ = TOPIC_TYPE_VIDEO;
    ImageTable table;
    for (std::size_t i = 0; i < video->camera_names.size() && i < video->image_configs.size(); ++i) {
      table.Append(video->camera_names[i], video->image_configs[i]);  // a fifth camera is refused
    }
    camera_channel_ = std::make_shared<VirtualCameraSenderIPC>(name, table);
    return camera_channel_->is_ready() ? AD_STATUS_SUCCESS : AD_STATUS_INTERNAL_ERROR;
  }
  return AD_STATUS_INTERNAL_ERROR;
}

bool SenderWrapper::WaitForRoom(std::unique_lock<std::mutex>* lock) {
  const auto room = [this] { return queue_.size() < capacity_ || !thread_.running(); };
  if (capacity_ == 0 || room() || given_up_.load()) return false;
  const std::uint64_t since = time::MonotonicNowNs();
  if (reader_wait_ == ReaderWait::kUnbounded) {
    // The thread writes or drops at least one node per write timeout, so
    // this wait ends; Stop ends it at once.
    room_cv_.wait(*lock, room);
    counts_.held_ns += time::MonotonicNowNs() - since;
    return true;
  }
  // The credit refills at kReaderHoldShare of the time since it was last
  // used, up to kReaderHoldBurstNs.
  if (credit_at_ns_ != 0 && since > credit_at_ns_) {
    const auto refill = static_cast<std::uint64_t>(static_cast<double>(since - credit_at_ns_) * kReaderHoldShare);
    hold_credit_ns_ = std::min(kReaderHoldBurstNs, hold_credit_ns_ + refill);
  }
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(since + hold_credit_ns_));
  const bool made_room = room_cv_.wait_until(*lock, deadline, room);
  const std::uint64_t after = time::MonotonicNowNs();
  const std::uint64_t held = after - since;
  counts_.held_ns += held;
  hold_credit_ns_ = held >= hold_credit_ns_ ? 0 : hold_credit_ns_ - held;
  credit_at_ns_ = after;
  if (!made_room) {
    lock->unlock();
    GiveUp("it held the replay for more than " + std::to_string(kReaderHoldBurstNs / 1000000ULL) +
           " ms at a time or more than " + std::to_string(static_cast<int>(kReaderHoldShare * 100 + 0.5)) +
           " % of the time");
    lock->lock();
  }
  return true;
}

void SenderWrapper::GiveUp(const std::string& why) {
  if (given_up_.exchange(true)) return;
  ORV_WARN(kTag) << "channel " << name_ << ": " << why
                 << "; its reader is no longer waited for: the replay keeps its rate, and what the reader does not "
                    "take in time is dropped and counted";
}

adStatus_t SenderWrapper::SetData(const ReplayNodePtr& node, bool* held) {
  if (!init_ok_) return AD_STATUS_INTERNAL_ERROR;
  {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (WaitForRoom(&lock) && held != nullptr) *held = true;
    queue_.push_back(node);
    ++counts_.handed;
    while (queue_.size() > capacity_) {
      queue_.pop_front();
      ++counts_.overflow;
    }
  }
  queue_cv_.notify_all();
  return AD_STATUS_SUCCESS;
}

adStatus_t SenderWrapper::Start() {
  if (!init_ok_) return AD_STATUS_INTERNAL_ERROR;
  thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t SenderWrapper::Stop() {
  if (!init_ok_) return AD_STATUS_INTERNAL_ERROR;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    thread_.Stop();
  }
  queue_cv_.notify_all();
  room_cv_.notify_all();
  return AD_STATUS_SUCCESS;
}

adStatus_t SenderWrapper::Finish() {
  if (!init_ok_) return AD_STATUS_INTERNAL_ERROR;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    finishing_ = true;
  }
  queue_cv_.notify_all();
  return AD_STATUS_SUCCESS;
}

adStatus_t SenderWrapper::Join() {
  if (!init_ok_) return AD_STATUS_INTERNAL_ERROR;
  thread_.Join();
  return AD_STATUS_SUCCESS;
}

std::size_t SenderWrapper::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

SenderCounts SenderWrapper::counts() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return counts_;
}

bool SenderWrapper::HasReader() const {
  if (!frame_channel_) return true;
  std::string full;
  std::string why;
  if (!common::utils::ChannelIpcName(name_, 0, &full, &why)) return false;
  struct stat st;
  if (::stat((std::string(common::utils::kShmDir) + full).c_str(), &st) != 0) return false;
  return common::utils::MappedByOtherProcess(st);
}

void SenderWrapper::ReportLosses(bool final) {
  const SenderCounts counts = this->counts();
  // The end line comes whenever anything was lost, also when the count did
  // not change since the last periodic line: it is the one that says the
  // whole count.
  if (final ? counts.lost() == 0 : counts.lost() == reported_lost_) return;
  const std::uint64_t now = time::MonotonicNowNs();
  if (!final && now < next_report_ns_) return;
  next_report_ns_ = now + kSenderLossReportNs;
  reported_lost_ = counts.lost();
  ORV_WARN(kTag) << "channel " << name_ << ": " << counts.lost() << " of " << counts.handed
                 << " replayed entries did not reach it" << (final ? "" : " so far") << " (" << counts.overflow
                 << " pushed out of the full queue of " << capacity_ << ", " << counts.untaken
                 << " not taken by its reader in time"
                 << (counts.refused != 0 ? ", " + std::to_string(counts.refused) + " refused by the channel" : "")
                 << "): its reader did not keep up with the replay's rate";
}

bool SenderWrapper::WriteFrame(const RawData& raw, bool wait) {
  if ((reader_absent_ || !wait) && !frame_channel_->slot_free()) {
    ++dropped_;  // nobody took the last frame: no wait for this one
    return false;
  }
  // A reader no longer waited for still gets the frames in turn while it
  // takes them: only the replay does not wait for it any more (its queue
  // sheds what it does not take in time), so once it keeps up again it
  // misses nothing.
  const bool written =
      frame_channel_->set(raw.data, static_cast<int>(raw.size), raw.timestamp, wait ? kSenderWriteTimeoutMs : 0) ==
      AD_STATUS_SUCCESS;
  if (!written && !reader_absent_) {
    reader_absent_ = true;
    ++dropped_;
    if (reader_wait_ == ReaderWait::kBounded) {
      GiveUp("no reader took a frame within " + std::to_string(kSenderWriteTimeoutMs) + " ms");
    } else {
      ORV_WARN(kTag) << "channel " << name_ << ": no reader took a frame within " << kSenderWriteTimeoutMs
                     << " ms; its frames are dropped without waiting until a reader takes one";
    }
  } else if (!written) {
    ++dropped_;
  } else if (reader_absent_) {
    reader_absent_ = false;
    ORV_INFO(kTag) << "channel " << name_ << ": a reader takes frames again; " << dropped_
                   << " frames were dropped meanwhile";
    dropped_ = 0;
  }
  return written;
}

void SenderWrapper::threadWorker() {
  ORV_INFO(kTag) << "Starting sender thread";
  while (thread_.running()) {
    ReplayNodePtr node;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return !thread_.running() || !queue_.empty() || finishing_; });
      if (!thread_.running() || queue_.empty()) break;  // stopped, or finished and drained
      node = std::move(queue_.front());
      queue_.pop_front();
      if (finishing_ && finish_from_ns_ == 0) finish_from_ns_ = time::MonotonicNowNs();
    }
    // At the end a reader no longer waited for gets what is queued only
    // within the hold bound: a slow one must not keep the replay from ending.
    const bool wait = !given_up_.load() || finish_from_ns_ == 0 ||
                      time::MonotonicNowNs() - finish_from_ns_ < kReaderHoldBurstNs;
    room_cv_.notify_one();
    const RawData& raw = node->data->raw_data;
    // A refused or timed-out write drops the node; the channel says why.
    bool written = true;
    bool refused = false;
    if (frame_channel_) {
      written = WriteFrame(raw, wait);
    } else if (camera_channel_) {
      refused = camera_channel_->SetImages(raw.data, raw.size) != AD_STATUS_SUCCESS;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      ++(refused ? counts_.refused : written ? counts_.written : counts_.untaken);
    }
    ReportLosses(false);
  }
  room_cv_.notify_all();
  ReportLosses(true);
  ORV_INFO(kTag) << "Exit sender thread";
}

}  // namespace sensor
}  // namespace orvanta
