// The adapter between the CAN drivers and one CAN bus interface: initialised
// once with the interface settings, then sends and receives single frames,
// each received frame stamped with its receive time.
//
// Calling order: construct, Init, then any number of Send and Receive calls,
// then destroy. One thread receives at a time; Send may be called from other
// threads at the same time.
#pragma once

#include <functional>
#include <memory>

#include "devhub/canbus/can_client_property.h"
#include "devhub/data_type.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

class CanClient {
 public:
  virtual ~CanClient() = default;
  virtual adStatus_t Init(const CanClientProperty& property) = 0;
  virtual adStatus_t Send(const CanFrame& frame) = 0;
  virtual adStatus_t Receive(CanFrame* frame) = 0;
};

class CanClientFactory {
 public:
  using NodePtr = std::shared_ptr<DataBufferNode<CanFrame>>;

  /// A new, uninitialised client of `type`: a SocketCanClient for SOCKETCAN,
  /// empty for every other value.
  static std::unique_ptr<CanClient> CreateCanClient(const CanClientType& type);

  /// The creation point of clients that deliver received frames themselves
  /// through the producer callbacks. No such client exists: always empty.
  static std::unique_ptr<CanClient> CreateCanClient(const CanClientType& type, std::function<NodePtr()>& get,
                                                    std::function<void(const NodePtr&)>& ret);
};

}  // namespace sensor
}  // namespace orvanta
