#include "parser/canbus/vehicle/vehicle.h"

#include <chrono>
#include <limits>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

Vehicle::Vehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
                 std::shared_ptr<DriverBase<CanFrame>> driver, std::string name)
    : property_(property), buffer_(std::move(buffer)), driver_(std::move(driver)) {
  report_.name = std::move(name);
}

Vehicle::~Vehicle() {
  Stop();
  Join();
  driver_.reset();
  buffer_.reset();
}

adStatus_t Vehicle::Init() {
  const adStatus_t status = buffer_->RegisterConsumer(&consumer_id_);
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR("VEHICLE") << "Failed to register consumer";
    ORV_LOG_STATUS(status);
    return status;
  }
  if (initThreadPool(property_) != AD_STATUS_SUCCESS) {
    ORV_ERROR("VEHICLE") << "Init thread pool failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Start() {
  if (started_) {
    ORV_ERROR("VEHICLE") << "vehicle model already started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (!buffer_ || !driver_) {
    ORV_ERROR("VEHICLE") << "vehicle model built without CAN buffer or driver";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  started_ = true;
  const adStatus_t status = Init();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  parser_thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Stop() {
  timers_.Stop();
  parser_thread_.Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Join() {
  parser_thread_.Join();
  timers_.Join();
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Update(const StructVehicleCmd& cmd) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(command_mutex_);
  command_ = cmd;
  command_time_ = now;
  has_command_ = true;
  return AD_STATUS_SUCCESS;
}

void Vehicle::SetCommandTimeout(std::chrono::nanoseconds timeout, SteadyClock clock) {
  command_timeout_ = timeout;
  clock_ = std::move(clock);
}

adStatus_t Vehicle::Receive(StructVehicleReport* report) {
  if (report == nullptr) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  *report = report_;
  return AD_STATUS_SUCCESS;
}

std::uint64_t Vehicle::TakeReports(std::chrono::nanoseconds quiet, std::vector<StructVehicleReport>* out,
                                   std::uint64_t* late_frames, std::uint64_t replay_clock_ns, bool source_waiting) {
  // A frame still waiting for the parser means the bus was not quiet, only
  // the parser held up (a loaded machine): the report stays open for it. Read
  // before the report mutex, which the parser takes inside the buffer's
  // hand-out, and after the caller's look at the source, so that a frame
  // that left the source meanwhile is seen here.
  const bool frames_waiting = source_waiting || (buffer_ && buffer_->Pending(consumer_id_) > 0);
  std::lock_guard<std::mutex> lock(report_mutex_);
  // A replay that stands (paused, or held back for a slow reader) between
  // two frames of one cycle is no quiet bus: the rest of the cycle comes
  // once it goes on, and only a clock past the stamp says none will.
  const bool clock_passed = replay_clock_ns == 0 || replay_clock_ns > report_.timestamp;
  if (open_ && (quiet.count() <= 0 || (!frames_waiting && clock_passed && Now() - last_frame_ >= quiet))) {
    CompleteLocked();
  }
  if (out != nullptr) out->insert(out->end(), completed_.begin(), completed_.end());
  completed_.clear();
  const std::uint64_t pushed_out = pushed_out_;
  pushed_out_ = 0;
  if (late_frames != nullptr) *late_frames = late_frames_;
  late_frames_ = 0;
  return pushed_out;
}

void Vehicle::CompleteLocked() {
  if (completed_.size() >= kVehicleReportQueueCapacity) {
    completed_.pop_front();
    ++pushed_out_;
  }
  completed_.push_back(report_);
  open_ = false;
  has_completed_ = true;
  completed_stamp_ = report_.timestamp;
}

adStatus_t Vehicle::Send(const CanFrame& frame) {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  const adStatus_t status = driver_->Send(frame);
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

StructVehicleCmd Vehicle::CurrentCommand() {
  std::lock_guard<std::mutex> lock(command_mutex_);
  return command_;
}

StructVehicleCmd Vehicle::CommandToSend(bool* stale) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(command_mutex_);
  const bool old = command_timeout_.count() > 0 && has_command_ && now - command_time_ > command_timeout_;
  if (stale != nullptr) *stale = old;
  return old ? Released(command_) : command_;
}

StructVehicleCmd Vehicle::Released(const StructVehicleCmd& cmd) {
  // A non-finite value in command mode is what every encoder already turns
  // into the actuator's released, disabled frame.
  constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  StructVehicleCmd released = cmd;
  released.throttle.command = kNone;
  released.throttle.type = 2;
  released.brake.command = kNone;
  released.brake.type = 2;
  released.steering.angle = kNone;
  released.steering.type = 1;
  released.steering.velocity = kNone;
  return released;
}

adStatus_t Vehicle::createTimerCallback(unsigned int period_ms, std::function<void()> callback) {
  // After Stop no timer starts; the model was stopped before it ran.
  timers_.Add(std::chrono::milliseconds(period_ms), std::move(callback));
  return AD_STATUS_SUCCESS;
}

void Vehicle::threadWorker() {
  ORV_INFO("VEHICLE_PARSER") << "Starting canbus parser thread";
  const ConsumeEnd end = parser_thread_.ConsumeBuffer(*buffer_, consumer_id_, ConsumeMode::kEveryNode,
                                                      [this](const std::shared_ptr<DataBufferNode<CanFrame>>& node) {
                                                        if (node->data != nullptr) dispatch(node->data);
                                                      });
  if (end == ConsumeEnd::kBufferStopped) {
    ORV_INFO("CAN_PARSER") << "buffer stopped, consumer quit";
  }
  ORV_INFO("VEHICLE_PARSER") << "Exit canbus parser thread";
}

}  // namespace sensor
}  // namespace orvanta
