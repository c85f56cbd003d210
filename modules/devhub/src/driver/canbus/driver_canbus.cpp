#include "driver/canbus/driver_canbus.h"

#include <chrono>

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

/// Initialises `fresh` and then puts it in place of `*client` under `mutex`
/// (the previous client, destroyed there, closes its socket after the new one
/// was opened). A client whose Init failed is kept all the same: its Send
/// refuses. 0, or -40 when there is no client or its Init failed.
adStatus_t InstallClient(std::unique_ptr<CanClient> fresh, const CanClientProperty& property, std::mutex* mutex,
                         std::unique_ptr<CanClient>* client) {
  if (!fresh) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      client->reset();
    }
    ORV_ERROR(kVehicleTag) << "Create Can Client failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  const adStatus_t status = fresh->Init(property);
  {
    std::lock_guard<std::mutex> lock(*mutex);
    *client = std::move(fresh);
  }
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR(kVehicleTag) << "Init can sender failed";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_VEHICLE_ERROR);
    return AD_STATUS_CANBUS_VEHICLE_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// DriverCanbus


DriverCanbus::DriverCanbus(const CanbusDriverConfig& config) : property_(ToProperty(config)) {}

DriverCanbus::~DriverCanbus() {
  Stop();
  Join();
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_.reset();
}

adStatus_t DriverCanbus::set_callback(GetFunc get, ReturnFunc ret) {
  if (receive_thread_.started()) {
    ORV_ERROR(kVehicleTag) << "Can't set callback after thread started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  get_func = std::move(get);
  return_func = std::move(ret);
  return AD_STATUS_SUCCESS;
}

adStatus_t DriverCanbus::Init() {
  return InstallClient(CanClientFactory::CreateCanClient(property_.type), property_, &client_mutex_, &client_);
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

adStatus_t DriverCanbus::Send(const CanFrame& frame) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!client_) {
    ORV_ERROR(kDriverTag) << "no can client: the driver was not started";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  const adStatus_t status = client_->Send(frame);
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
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

DriverCanbusAsync::DriverCanbusAsync(const CanbusDriverConfig& config) : property_(ToProperty(config)) {}

DriverCanbusAsync::~DriverCanbusAsync() {
  Stop();
  Join();
  std::lock_guard<std::mutex> lock(client_mutex_);
  client_.reset();
}

adStatus_t DriverCanbusAsync::set_callback(GetFunc get, ReturnFunc ret) {
  if (started_.load()) {
    ORV_ERROR(kVehicleTag) << "Can't set callback after thread started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  get_func = std::move(get);
  return_func = std::move(ret);
  return AD_STATUS_SUCCESS;
}

adStatus_t DriverCanbusAsync::Init() {
  if (!HasCallbacks()) {
    ORV_ERROR(kVehicleTag) << "Empty get callback or return callback";
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  const adStatus_t status =
      InstallClient(CanClientFactory::CreateCanClient(property_.type, get_func, return_func), property_,
                    &client_mutex_, &client_);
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

adStatus_t DriverCanbusAsync::Send(const CanFrame& frame) {
  std::lock_guard<std::mutex> lock(client_mutex_);
  if (!client_) {
    ORV_ERROR(kVehicleTag) << "no can client: the driver was not started";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  const adStatus_t status = client_->Send(frame);
  if (status != AD_STATUS_SUCCESS) ORV_LOG_STATUS(status);
  return status;
}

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
