// The converting decorator: a CanFrame driver built over a RawData (byte
// stream) driver that carries 14-byte CAN records (devhub/data_type.h). The
// driver factory builds it when a CanFrame driver of a byte-stream kind is
// asked for (in replay: the shared-memory driver with 14-byte frames).
//
// Receiving: the wrapped driver fills nodes that the decorator makes (no pool,
// a fresh 14-byte area each); each committed record becomes one node of the
// CAN buffer, in order, with the record's stamp. A record that is not exactly
// 14 bytes or whose length field is above 8 is dropped (rate-limited error)
// without taking a CAN node. Sending: each frame becomes a record that is sent
// through the wrapped driver.
#pragma once

#include <memory>

#include "devhub/data_type.h"
#include "devhub/driver_decorator/driver_decorator_base.h"
#include "devhub/driver_factory/driver_base.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

template <typename From, typename To>
class DriverDecoratorConvertor;

template <>
class DriverDecoratorConvertor<RawData, CanFrame> : public DriverDecoratorBase<CanFrame> {
 public:
  using RawNodePtr = std::shared_ptr<DataBufferNode<RawData>>;

  explicit DriverDecoratorConvertor(std::shared_ptr<DriverBase<RawData>> driver);
  /// Stops and joins the wrapped driver (its thread calls back into this
  /// object), then releases it and the callbacks.
  ~DriverDecoratorConvertor() override;

  /// Takes the CAN buffer's callbacks and hands the wrapped driver converting
  /// ones. -4 (status line) when callbacks were already set; -64 without a
  /// wrapped driver; otherwise the wrapped driver's result.
  adStatus_t set_callback(GetFunc get, ReturnFunc ret) override;
  adStatus_t Start() override;
  adStatus_t Stop() override;
  adStatus_t Join() override;
  /// Converts `frame` to a record and sends it through the wrapped driver;
  /// returns the wrapped driver's status (or the conversion's failure).
  adStatus_t Send(const CanFrame& frame) override;
  bool is_ready() override;
  bool InputWaiting() override;

  /// The node the wrapped driver fills: no pool, a 14-byte data area.
  RawNodePtr get_func_convertor();
  /// Converts a filled record node into a CAN buffer node and commits it.
  void return_func_convertor(const RawNodePtr& raw);

  /// The wrapped byte-stream driver.
  const std::shared_ptr<DriverBase<RawData>>& wrapped_driver() const { return driver_; }

 private:
  std::shared_ptr<DriverBase<RawData>> driver_;
  GetFunc get_func_can_;
  ReturnFunc return_func_can_;
};

}  // namespace sensor
}  // namespace orvanta
