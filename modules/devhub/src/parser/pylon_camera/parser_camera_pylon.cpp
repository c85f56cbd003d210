#include "devhub/parser/pylon_camera/camera_parser_pylon.h"

#include "groundwork/log.h"
#include "parser/pylon_camera/frame_stager.h"

namespace orvanta {
namespace sensor {

CameraParserPylon::CameraParserPylon(std::shared_ptr<DataBuffer<RawData>> const& buffer)
    : CameraParserPylon(buffer, buffer ? MakeDeviceMemory() : nullptr) {}

CameraParserPylon::CameraParserPylon(std::shared_ptr<DataBuffer<RawData>> const& buffer,
                                     std::shared_ptr<DeviceMemory> memory)
    : buffer_(buffer) {
  if (buffer_ == nullptr) {
    ORV_ERROR("CameraParserPylon") << "input buffer ptr is null";
    return;
  }
  if (buffer_->RegisterConsumer(&consumer_id_) == AD_STATUS_SUCCESS) {
    registered_ = true;
  } else {
    ORV_ERROR("CameraParserPylon") << "Failed to register consumer";
  }
  stager_ = std::make_unique<FrameStager>(std::move(memory), buffer_->data_config().data_size);
}

CameraParserPylon::~CameraParserPylon() {
  Stop();
  Join();
}

adStatus_t CameraParserPylon::Start() {
  if (started_) {
    ORV_ERROR("CameraParserPylon") << "parser thread already started, join it before starting again";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  running_.store(true);
  started_ = true;
  thread_ = std::make_shared<std::thread>(&CameraParserPylon::threadWorker, this);
  return AD_STATUS_SUCCESS;
}

adStatus_t CameraParserPylon::Stop() {
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    running_.store(false);
  }
  idle_cv_.notify_all();
  return AD_STATUS_SUCCESS;
}

adStatus_t CameraParserPylon::Join() {
  if (started_) {
    if (thread_ && thread_->joinable()) thread_->join();
    started_ = false;
  }
  return AD_STATUS_SUCCESS;
}

void CameraParserPylon::IdleUntilStopped() {
  std::unique_lock<std::mutex> lock(idle_mutex_);
  idle_cv_.wait(lock, [this] { return !running_.load(); });
}

void CameraParserPylon::threadWorker() {
  ORV_INFO("PYLON_PARSER") << "Starting parser thread";
  while (running_.load()) {
    if (buffer_ == nullptr || !registered_) {
      IdleUntilStopped();
      continue;
    }
    if (!buffer_->WaitUntilNotEmpty(consumer_id_)) {
      ORV_ERROR("PYLON_PARSER") << "buffer stopped, consumer quit";
      break;
    }
    std::shared_ptr<DataBufferNode<RawData>> node;
    buffer_->GetLatestConsumerPtr(consumer_id_, &node);
    if (node == nullptr || node->data == nullptr) continue;
    const RawData& frame = *node->data;
    stager_->Stage(frame.data, frame.size, frame.timestamp);
  }
  running_.store(false);
  ORV_INFO("PYLON_PARSER") << "Exit parser thread";
}

void CameraParserPylon::GetRawCameraData(unsigned char* dst, unsigned long* stamp, unsigned int size) {
  if (stager_ == nullptr) {
    if (stamp != nullptr) *stamp = 0;
    return;
  }
  std::uint64_t staged = 0;
  stager_->Read(dst, &staged, size);
  if (stamp != nullptr) *stamp = staged;
}

}  // namespace sensor
}  // namespace orvanta
