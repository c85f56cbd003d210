#include "parser/canbus/vehicle/vehicle.h"

#include <chrono>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

Vehicle::Vehicle(const VehicleProperty& property, std::shared_ptr<DataBuffer<CanFrame>> buffer,
                 std::shared_ptr<DriverBase<CanFrame>> driver)
    : property_(property), buffer_(std::move(buffer)), driver_(std::move(driver)) {}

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
  parser_running_.store(true);
  parser_thread_ = std::make_shared<std::thread>(&Vehicle::threadWorker, this);
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Stop() {
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_running_.store(false);
  }
  timer_wake_.notify_all();
  parser_running_.store(false);
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Join() {
  if (parser_thread_) {
    if (parser_thread_->joinable()) parser_thread_->join();
    parser_thread_.reset();
  }
  for (auto& thread : timer_threads_) {
    if (thread.joinable()) thread.join();
  }
  timer_threads_.clear();
  return AD_STATUS_SUCCESS;
}

adStatus_t Vehicle::Update(const StructVehicleCmd& cmd) {
  std::lock_guard<std::mutex> lock(command_mutex_);
  command_ = cmd;
  return AD_STATUS_SUCCESS;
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

adStatus_t Vehicle::createTimerCallback(unsigned int period_ms, std::function<void()> callback) {
  timer_threads_.emplace_back([this, period_ms, callback = std::move(callback)] { timerLoop(period_ms, callback); });
  return AD_STATUS_SUCCESS;
}

void Vehicle::timerLoop(unsigned int period_ms, const std::function<void()>& callback) {
  // A pause between calls, not a fixed rate: one cycle takes the period plus
  // the callback's own time.
  while (timer_running_.load()) {
    if (period_ms != 0) {
      std::unique_lock<std::mutex> lock(timer_mutex_);
      timer_wake_.wait_for(lock, std::chrono::milliseconds(period_ms), [this] { return !timer_running_.load(); });
    }
    if (!timer_running_.load()) break;
    callback();
  }
}

void Vehicle::threadWorker() {
  ORV_INFO("VEHICLE_PARSER") << "Starting canbus parser thread";
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  while (parser_running_.load()) {
    if (!buffer_->WaitConsumerPtr(consumer_id_, &node)) {
      ORV_INFO("CAN_PARSER") << "buffer stopped, consumer quit";
      break;
    }
    if (node && node->data != nullptr) dispatch(node->data);
    node.reset();
  }
  parser_running_.store(false);
  ORV_INFO("VEHICLE_PARSER") << "Exit canbus parser thread";
}

}  // namespace sensor
}  // namespace orvanta
