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
  if (thread_.started()) {
    ORV_ERROR("CameraParserPylon") << "parser thread already started, join it before starting again";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t CameraParserPylon::Stop() {
  thread_.Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t CameraParserPylon::Join() {
  thread_.Join();
  return AD_STATUS_SUCCESS;
}

void CameraParserPylon::threadWorker() {
  ORV_INFO("PYLON_PARSER") << "Starting parser thread";
  if (buffer_ == nullptr || !registered_) {
    thread_.IdleUntilStopped();  // nothing to consume
  } else {
    const ConsumeEnd end = thread_.ConsumeBuffer(*buffer_, consumer_id_, ConsumeMode::kNewestNode,
                                                 [this](const std::shared_ptr<DataBufferNode<RawData>>& node) {
                                                   if (node->data == nullptr) return;
                                                   const RawData& frame = *node->data;
                                                   stager_->Stage(frame.data, frame.size, frame.timestamp);
                                                 });
    if (end == ConsumeEnd::kBufferStopped) {
      ORV_ERROR("PYLON_PARSER") << "buffer stopped, consumer quit";
    }
  }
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
