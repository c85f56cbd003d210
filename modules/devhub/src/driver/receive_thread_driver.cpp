#include "driver/receive_thread_driver.h"

#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

ReceiveThreadDriver::~ReceiveThreadDriver() {
  // Concrete drivers stop and join in their own destructors, while their
  // transport still exists; this only covers a driver that did not.
  Stop();
  Join();
}

adStatus_t ReceiveThreadDriver::set_callback(GetFunc get, ReturnFunc ret) {
  if (receive_thread_.started()) {
    ORV_ERROR(tag_) << "Can't set callback after thread started";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  get_func = std::move(get);
  return_func = std::move(ret);
  return AD_STATUS_SUCCESS;
}

adStatus_t ReceiveThreadDriver::Start() {
  if (!initialised_) {
    ORV_ERROR(tag_) << not_inited_message_;
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (!HasCallbacks()) {
    ORV_ERROR(tag_) << "Empty get callback or return callback";
    ORV_LOG_STATUS(AD_STATUS_NO_INIT_ERROR);
    return AD_STATUS_NO_INIT_ERROR;
  }
  // A thread that was started and not joined would be lost by replacing it.
  if (receive_thread_.started()) {
    ORV_ERROR(tag_) << "receive thread already started; Stop and Join first";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  receive_thread_.Start([this] { threadWorker(); });
  return AD_STATUS_SUCCESS;
}

adStatus_t ReceiveThreadDriver::Stop() {
  receive_thread_.Stop();
  return AD_STATUS_SUCCESS;
}

adStatus_t ReceiveThreadDriver::Join() {
  receive_thread_.Join();
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
