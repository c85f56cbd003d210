#include "driver/canbus/driver_canbus.h"

#include <chrono>
#include <utility>

#include "devhub/driver_factory/driver_factory.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr const char* kDriverTag = "DRIVER_CANBUS";
constexpr const char* kVehicleTag = "VEHICLE";

CanClientProperty ToProperty(const CanbusDriverConfig& config) {
  CanClientProperty property;
  property.type = config.type;
  property.device = config.device;
  property.baudrate = config.baudrate;
  property.params = config.params;
  return property;
}

/// Back-off after a failed receive, so that a failing client (interface
/// down) does not spin; Stop cuts it short.
constexpr std::chrono::milliseconds kReceiveBackOff{5};

}  // namespace

// ---------------------------------------------------------------------------
// CanbusDriverBase

CanbusDriverBase::CanbusDriverBase(const CanbusDriverConfig& config, const char* send_tag)
    : property_(ToProperty(config)), send_tag_(send_tag) {}

CanbusDriverBase::~CanbusDriverBase() {
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_.reset();
}

adStatus_t CanbusDriverBase::set_callback(GetFunc get, ReturnFunc ret) {
  if (Started()) {
    ORV_ERROR(kVehicleTag) << "Can't set callback after thread started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  get_func = std::move(get);
  return_func = std::move(ret);
  return AD_STATUS_SUCCESS;
}

adStatus_t CanbusDriverBase::Send(const CanFrame& frame) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!client_) {
    ORV_ERROR(send_tag_) << "no can client: the driver was not started";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  const adStatus_t status = client_->Send(frame);
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t CanbusDriverBase::InstallClient(std::unique_ptr<CanClient> fresh) {
  if (!fresh) {
    {
      std::lock_guard<std::mutex> lock(client_mutex_);
      client_.reset();
    }
    ORV_ERROR(kVehicleTag) << "Create Can Client failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  const adStatus_t status = fresh->Init(property_);
  {
    std::lock_guard<std::mutex> lock(client_mutex_);
    client_ = std::move(fresh);
  }
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR(kVehicleTag) << "Init can sender failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// DriverCanbus

DriverCanbus::DriverCanbus(const CanbusDriverConfig& config) : CanbusDriverBase(config, kDriverTag) {}

DriverCanbus::~DriverCanbus() {
  Stop();
  Join();
}

adStatus_t DriverCanbus::Init() {
  return InstallClient(CanClientFactory::CreateCanClient(property_.type));
}

adStatus_t DriverCanbus::Start() {
  // A thread of an earlier start still uses the client: replacing it now
  // would pull it from under that thread.
  if (receive_thread_.started()) {
    ORV_ERROR(kDriverTag) << "driver thread already started; Stop and Join before starting again";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  const adStatus_t status = Init();
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  if (!HasCallbacks()) {
    ORV_ERROR(kDriverTag) << "Empty get callback or return callback";
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  receive_thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t DriverCanbus::Stop() {
  receive_thread_.Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t DriverCanbus::Join() {
  receive_thread_.Join();
  return AD_STATUS_SUCCESS;
}

void DriverCanbus::threadWorker() {
  ORV_INFO(kDriverTag) << "Starting driver thread";
  CanClient* client = client_.get();  // stays valid: Init never runs while this thread exists
  while (receive_thread_.running()) {
    NodePtr node = get_func();
    if (!node || node->data == nullptr) {
      driver_log::EmptyProducerNode();
      receive_thread_.PauseFor(std::chrono::milliseconds(1));
      continue;
    }
    // Read into the same node until a frame with a non-zero identifier came:
    // time-outs and failures back off, identifier-0 frames are dropped.
    while (receive_thread_.running()) {
      if (client->Receive(node->data) != AD_STATUS_SUCCESS) {
        receive_thread_.PauseFor(kReceiveBackOff);
        continue;
      }
      if (node->data->id == 0) continue;
      node->data->tx_param = 0;  // received frames carry none
      return_func(node);
      break;
    }
    node.reset();
  }
  ORV_INFO(kDriverTag) << "Exit driver thread";
}

// ---------------------------------------------------------------------------
// DriverCanbusAsync

DriverCanbusAsync::DriverCanbusAsync(const CanbusDriverConfig& config) : CanbusDriverBase(config, kVehicleTag) {}

adStatus_t DriverCanbusAsync::Init() {
  if (!HasCallbacks()) {
    ORV_ERROR(kVehicleTag) << "Empty get callback or return callback";
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  const adStatus_t status = InstallClient(CanClientFactory::CreateCanClient(property_.type, get_func, return_func));
  if (status != AD_STATUS_SUCCESS) return status;
  started_.store(true);
  return AD_STATUS_SUCCESS;
}

adStatus_t DriverCanbusAsync::Start() {
  if (started_.load()) {
    ORV_ERROR(kVehicleTag) << "driver already started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  const adStatus_t status = Init();
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

adStatus_t DriverCanbusAsync::Stop() { return AD_STATUS_SUCCESS; }

adStatus_t DriverCanbusAsync::Join() { return AD_STATUS_SUCCESS; }

// Creators, registered while the library loads (the first registration of a
// kind wins). Each reads the CanbusDriverConfig of the factory configuration,
// checking the held type.
namespace {
DriverFactoryMap<CanFrame>::Creator PollingCreator() {
  return MakeDriverCreator<CanFrame, DriverCanbus, CanbusDriverConfig>("CanbusDriverConfig", kDriverTag);
}
DriverFactoryMap<CanFrame>::Creator AsyncCreator() {
  return MakeDriverCreator<CanFrame, DriverCanbusAsync, CanbusDriverConfig>("CanbusDriverConfig", kVehicleTag);
}
}  // namespace

ORV_REGISTER_DRIVER(CanFrame, KVASER_CAN, PollingCreator())
ORV_REGISTER_DRIVER(CanFrame, DRIVEWORKS_CAN, PollingCreator())
ORV_REGISTER_DRIVER(CanFrame, SOCKET_CAN, PollingCreator())
ORV_REGISTER_DRIVER(CanFrame, DATASPEED_CAN, AsyncCreator())

}  // namespace sensor
}  // namespace orvanta
