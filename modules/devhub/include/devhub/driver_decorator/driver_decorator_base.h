// Base of driver decorators: a driver that wraps another driver of the same
// record type and forwards every operation to it.
#pragma once

#include <memory>

#include "devhub/data_type.h"
#include "devhub/driver_factory/driver_base.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

template <typename T>
class DriverDecoratorBase : public DriverBase<T> {
 public:
  using typename DriverBase<T>::GetFunc;
  using typename DriverBase<T>::ReturnFunc;

  DriverDecoratorBase() = default;
  explicit DriverDecoratorBase(std::shared_ptr<DriverBase<T>> decorated)
      : decorated_driver_(std::move(decorated)) {}
  ~DriverDecoratorBase() override = default;

  /// Each forwards to the decorated driver and returns its result; without
  /// one, logs the status line of -64 and returns -64 (is_ready: false).
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override;
  adStatus_t Start() override;
  adStatus_t Stop() override;
  adStatus_t Join() override;
  adStatus_t Send(const T& data) override;
  bool is_ready() override;
  bool InputWaiting() override;

 protected:
  std::shared_ptr<DriverBase<T>> decorated_driver_;
};

extern template class DriverDecoratorBase<RawData>;
extern template class DriverDecoratorBase<CanFrame>;

}  // namespace sensor
}  // namespace orvanta
