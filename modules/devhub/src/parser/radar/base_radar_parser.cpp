#include "devhub/parser/radar/base_radar_parser.h"

#include <chrono>
#include <optional>
#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kReceiveTag = "BaseRadarParser";
constexpr std::chrono::milliseconds kReceiveTimeout{1000};
}  // namespace

BaseRadarParser::~BaseRadarParser() {
  Stop();
  timers_.Join();
  if (parser_thread_.started()) {
    // The owner should have stopped the buffer and joined; never leave the
    // thread running on a destroyed parser.
    ORV_ERROR("RADAR") << "radar parser destroyed before Join, waiting for its thread";
    parser_thread_.Join();
  }
}

adStatus_t BaseRadarParser::Init(const RadarProperty& property, const std::shared_ptr<DataBuffer<CanFrame>>& buffer,
                                 const std::shared_ptr<DriverBase<CanFrame>>& driver) {
  if (!buffer || !driver) {
    ORV_ERROR("RADAR") << "radar parser needs a data buffer and a driver";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  property_ = property;
  driver_ = driver;
  buffer_ = buffer;
  const adStatus_t status = buffer_->RegisterConsumer(&consumer_id_);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  if (initThreadPool(property) != AD_STATUS_SUCCESS) {
    ORV_ERROR("RADAR") << "Init thread pool failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  initialised_ = true;
  ORV_INFO("RADAR_NODE") << "radar init success!";
  return AD_STATUS_SUCCESS;
}

adStatus_t BaseRadarParser::Start() {
  if (!initialised_) {
    ORV_ERROR("RADAR") << "radar parser started before a successful Init";
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  if (parser_thread_.started()) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  parser_thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

void BaseRadarParser::threadWorker() {
  ORV_INFO("RADAR_PARSER") << "Starting canbus parser thread";
  const ConsumeEnd end = parser_thread_.ConsumeBuffer(*buffer_, consumer_id_, ConsumeMode::kEveryNode,
                                                      [this](const std::shared_ptr<DataBufferNode<CanFrame>>& node) {
                                                        if (node->data == nullptr) return;
                                                        ++frames_since_list_;
                                                        dispatch(node->data);
                                                      });
  if (end == ConsumeEnd::kBufferStopped) {
    ORV_INFO("RADAR") << "buffer stopped, consumer quit";
  }
  ORV_INFO("RADAR_PARSER") << "Exit canbus parser thread";
}

adStatus_t BaseRadarParser::Stop() {
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ready_ = true;
  }
  cond_.notify_all();
  timers_.Stop();
  parser_thread_.Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t BaseRadarParser::Join() {
  parser_thread_.Join();
  timers_.Join();
  EndOfInput();
  std::deque<std::unique_ptr<RawRadarObjectList>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    losses_.not_taken += radar_object_list_queue_.size();
    left.swap(radar_object_list_queue_);  // destroyed outside the lock
  }
  return AD_STATUS_SUCCESS;
}

RadarCycleLosses BaseRadarParser::TakeLosses() {
  std::lock_guard<std::mutex> lock(mutex_);
  const RadarCycleLosses taken = losses_;
  losses_ = RadarCycleLosses{};
  return taken;
}

void BaseRadarParser::CountLost(const RadarCycleLosses& lost) {
  if (!lost.any()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  losses_ += lost;
}

adStatus_t BaseRadarParser::Receive(RawRadarObjectList* radar_object_list_ptr) {
  if (radar_object_list_ptr == nullptr) {
    ORV_ERROR(kReceiveTag) << "radar_object_list_ptr is nullptr";
    return AD_STATUS_NULL_POINTER;
  }
  std::unique_ptr<RawRadarObjectList> taken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    const auto halfway = start + kReceiveTimeout / 2;
    const auto deadline = start + kReceiveTimeout;
    const std::uint64_t frames_before = frames_since_list_.load();
    std::optional<std::uint64_t> frames_halfway;
    while (!list_ready_.load()) {
      if (cond_.wait_until(lock, frames_halfway ? deadline : halfway) == std::cv_status::timeout) {
        if (!frames_halfway) {
          frames_halfway = frames_since_list_.load();
          continue;
        }
        lock.unlock();
        if (++time_outs_in_a_row_ == 1) {
          ORV_ERROR(kReceiveTag) << "Wait radar_object time out";
        }
        // Frames went on arriving for the whole wait (in both its halves) and
        // completed nothing. A recording that ends inside a cycle leaves a
        // few frames at once, then none: that is not another model.
        const std::uint64_t frames = frames_since_list_.load();
        if (*frames_halfway > frames_before && frames > *frames_halfway && !model_hint_said_.exchange(true)) {
          ORV_WARN(kReceiveTag) << frames << " CAN frames arrived without completing one object list of a "
                                << Name() << ": are they of another radar model (radar_parser_type)?";
        }
        return AD_STATUS_TIME_OUT_ERROR;
      }
    }
    if (!running_.load()) return AD_STATUS_SUCCESS;
    if (radar_object_list_queue_.empty()) {
      lock.unlock();
      ORV_ERROR(kReceiveTag) << "radar_object_list_ptr queue is empty";
      return AD_STATUS_NULL_POINTER;
    }
    taken = std::move(radar_object_list_queue_.front());
    radar_object_list_queue_.pop_front();
    time_outs_in_a_row_ = 0;
    list_ready_ = !radar_object_list_queue_.empty();
  }
  auto& out = radar_object_list_ptr->radar_objects_list;
  if (taken) {
    radar_object_list_ptr->stamp = taken->stamp;
    out.reserve(out.size() + taken->radar_objects_list.size());
    for (auto& object : taken->radar_objects_list) out.push_back(std::move(object));
  }
  ORV_DEBUG(kReceiveTag) << "radar_object_list_ptr size : " << out.size();
  return AD_STATUS_SUCCESS;
}

std::uint64_t BaseRadarParser::time_outs_in_a_row() const { return time_outs_in_a_row_.load(); }

adStatus_t BaseRadarParser::createTimerCallback(std::uint32_t period_ms, std::function<void()> callback) {
  // After Stop no timer starts; an empty callback has nothing to run.
  timers_.Add(std::chrono::milliseconds(period_ms), std::move(callback));
  return AD_STATUS_SUCCESS;
}

void BaseRadarParser::ReportNullFrame(const char* tag) { ORV_ERROR(tag) << "CanFrame ptr is nullptr!"; }

void BaseRadarParser::QueueCompletedList(std::unique_ptr<RawRadarObjectList> list) {
  if (!list) return;
  std::unique_ptr<RawRadarObjectList> oldest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ready_ = true;
    frames_since_list_ = 0;
    radar_object_list_queue_.push_back(std::move(list));
    if (radar_object_list_queue_.size() > kMaxQueuedLists) {
      oldest = std::move(radar_object_list_queue_.front());  // destroyed outside the lock
      radar_object_list_queue_.pop_front();
      ++losses_.not_taken;
    }
  }
  cond_.notify_all();
}

adStatus_t BaseRadarParser::SendFrame(const CanFrame& frame) {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return driver_->Send(frame);
}

std::size_t BaseRadarParser::queued_lists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return radar_object_list_queue_.size();
}

}  // namespace sensor
}  // namespace orvanta
