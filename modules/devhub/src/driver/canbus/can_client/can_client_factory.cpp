#include "driver/canbus/can_client/can_client.h"
#include "driver/canbus/can_client/socket_can_client.h"

namespace orvanta {
namespace sensor {

std::unique_ptr<CanClient> CanClientFactory::CreateCanClient(const CanClientType& type) {
  if (type == CanClientType::SOCKETCAN) return std::make_unique<can_client::SocketCanClient>();
  return nullptr;
}

std::unique_ptr<CanClient> CanClientFactory::CreateCanClient(const CanClientType& /*type*/,
                                                             std::function<NodePtr()>& /*get*/,
                                                             std::function<void(const NodePtr&)>& /*ret*/) {
  return nullptr;
}

}  // namespace sensor
}  // namespace orvanta
