// Driver decorators: the forwarding base and the CAN-record converter.
#include <memory>
#include <utility>

#include "devhub/driver_decorator/driver_decorator_base.h"
#include "devhub/driver_decorator/driver_decorator_convertor.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

// ---- DriverDecoratorBase ----------------------------------------------------

template <typename T>
adStatus_t DriverDecoratorBase<T>::set_callback(GetFunc get, ReturnFunc ret) {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return decorated_driver_->set_callback(get, ret);
}

template <typename T>
adStatus_t DriverDecoratorBase<T>::Start() {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return decorated_driver_->Start();
}

template <typename T>
adStatus_t DriverDecoratorBase<T>::Stop() {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return decorated_driver_->Stop();
}

template <typename T>
adStatus_t DriverDecoratorBase<T>::Join() {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return decorated_driver_->Join();
}

template <typename T>
adStatus_t DriverDecoratorBase<T>::Send(const T& data) {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return decorated_driver_->Send(data);
}

template <typename T>
bool DriverDecoratorBase<T>::is_ready() {
  if (!decorated_driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return false;
  }
  return decorated_driver_->is_ready();
}

template <typename T>
bool DriverDecoratorBase<T>::InputWaiting() {
  return decorated_driver_ && decorated_driver_->InputWaiting();
}

template class DriverDecoratorBase<RawData>;
template class DriverDecoratorBase<CanFrame>;

// ---- DriverDecoratorConvertor<RawData, CanFrame> ----------------------------

using Convertor = DriverDecoratorConvertor<RawData, CanFrame>;

Convertor::DriverDecoratorConvertor(std::shared_ptr<DriverBase<RawData>> driver) : driver_(std::move(driver)) {}

Convertor::~DriverDecoratorConvertor() {
  // The wrapped driver's thread calls back into this object: it must not run
  // past it, even when someone else still holds the wrapped driver.
  if (driver_) {
    driver_->Stop();
    driver_->Join();
  }
  get_func_can_ = nullptr;
  return_func_can_ = nullptr;
  driver_.reset();
}

adStatus_t Convertor::set_callback(GetFunc get, ReturnFunc ret) {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  if (get_func_can_ || return_func_can_) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  get_func_can_ = std::move(get);
  return_func_can_ = std::move(ret);
  return driver_->set_callback([this]() { return get_func_convertor(); },
                               [this](const RawNodePtr& raw) { return_func_convertor(raw); });
}

adStatus_t Convertor::Start() {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return driver_->Start();
}

adStatus_t Convertor::Stop() {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return driver_->Stop();
}

adStatus_t Convertor::Join() {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  return driver_->Join();
}

bool Convertor::is_ready() {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return false;
  }
  return driver_->is_ready();
}

bool Convertor::InputWaiting() { return driver_ && driver_->InputWaiting(); }

adStatus_t Convertor::Send(const CanFrame& frame) {
  if (!driver_) {
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  std::uint8_t record[kCanRecordSize] = {};
  RawData raw;
  raw.data = record;
  const adStatus_t status = convert_data<CanFrame, RawData>(frame, &raw);
  if (status != AD_STATUS_SUCCESS) return status;
  return driver_->Send(raw);
}

Convertor::RawNodePtr Convertor::get_func_convertor() {
  auto node = std::make_shared<DataBufferNode<RawData>>();
  auto* element = new RawData();
  element->data = new std::uint8_t[kCanRecordSize]();
  node->data = element;
  return node;
}

void Convertor::return_func_convertor(const RawNodePtr& raw) {
  if (!raw || raw->data == nullptr) return;
  CanFrame frame;
  // A record that does not convert is dropped here, before a CAN node is
  // taken, so the CAN buffer's ids stay without gaps.
  if (convert_data<RawData, CanFrame>(*raw->data, &frame) != AD_STATUS_SUCCESS) return;
  if (!get_func_can_ || !return_func_can_) return;
  std::shared_ptr<DataBufferNode<CanFrame>> node = get_func_can_();
  if (!node || node->data == nullptr) {
    ORV_ERROR_EVERY_SEC("DRIVER_CONVERTOR", 1) << "the CAN buffer handed out no node; record dropped";
    return;
  }
  *node->data = frame;
  return_func_can_(node);
}

}  // namespace sensor
}  // namespace orvanta
