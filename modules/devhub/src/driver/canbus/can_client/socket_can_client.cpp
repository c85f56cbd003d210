#include "driver/canbus/can_client/socket_can_client.h"

#include <linux/net_tstamp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/canbus/can_client/control_message.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {
namespace can_client {
namespace {

constexpr const char* kTag = "SocketCanClient";
constexpr int kReceiveTimeoutMs = 500;
constexpr std::uint32_t kMaxStandardId = 0x7FF;
constexpr int kTimestampingFlags =
    SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
static_assert(kTimestampingFlags == 0x58, "software receive stamps plus raw hardware stamps");

}  // namespace

SocketCanClient::SocketCanClient() : SocketCanClient(DefaultSocketCanApi()) {}

SocketCanClient::SocketCanClient(std::shared_ptr<SocketCanApi> api) : api_(std::move(api)) {
  if (!api_) api_ = LinuxSocketCanApi();
  ORV_INFO(kTag) << "socketcan start";
}

SocketCanClient::~SocketCanClient() {
  if (fd_ >= 0) api_->Close(fd_);
  ORV_INFO(kTag) << "socketcan exit";
}

adStatus_t SocketCanClient::Init(const CanClientProperty& property) {
  if (initialised_) return AD_STATUS_SUCCESS;
  ORV_INFO(kTag) << "socketcan port is " << property.params;

  // A failed earlier Init may have left its socket open.
  if (fd_ >= 0) {
    api_->Close(fd_);
    fd_ = -1;
  }
  fd_ = api_->Socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd_ < 0) {
    ORV_ERROR(kTag) << "socket open failed";
    std::perror("socket");
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }

  // Interface names are at most 15 characters; longer ones are looked up cut.
  std::memset(interface_name_, 0, sizeof(interface_name_));
  std::strncpy(interface_name_, property.params.c_str(), IFNAMSIZ - 1);
  interface_index_ = api_->IfNameToIndex(interface_name_);
  if (interface_index_ == 0) {
    ORV_ERROR(kTag) << property.params << " open failed";
    std::perror("if_nametoindex");
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return AD_STATUS_INVALID_ARGUMENTS;
  }

  std::memset(&address_, 0, sizeof(address_));
  address_.can_family = AF_CAN;
  address_.can_ifindex = static_cast<int>(interface_index_);

  const int timestamping = kTimestampingFlags;
  if (api_->SetSockOpt(fd_, SOL_SOCKET, SO_TIMESTAMPING, &timestamping, sizeof(timestamping)) < 0) {
    std::perror("setsockopt SO_TIMESTAMPING is not supported");
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }

  // Without the counter the client still works; it only cannot tell how many
  // frames the kernel dropped.
  const int enable = 1;
  if (api_->SetSockOpt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &enable, sizeof(enable)) < 0) {
    ORV_WARN(kTag) << "dropped-frame counter not supported (" << std::strerror(errno)
                   << "), dropped frames will not be reported";
  }

  if (api_->Bind(fd_, reinterpret_cast<const struct sockaddr*>(&address_), sizeof(address_)) < 0) {
    ORV_ERROR(kTag) << "socket bind failed";
    std::perror("bind");
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }

  iov_.iov_base = &receive_frame_;
  iov_.iov_len = sizeof(receive_frame_);
  std::memset(&message_, 0, sizeof(message_));
  message_.msg_name = &address_;
  message_.msg_iov = &iov_;
  message_.msg_iovlen = 1;
  message_.msg_control = control_;
  initialised_ = true;
  return AD_STATUS_SUCCESS;
}

adStatus_t SocketCanClient::Send(const CanFrame& frame) {
  if (fd_ < 0 || !initialised_) {
    ORV_ERROR(kTag) << "socketcan not initialized";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  // A frame carries at most 8 data bytes, and identifier bits beyond 29 would
  // reach the kernel as the remote or error flag.
  if (frame.len > CAN_MAX_DLEN || frame.id > CAN_EFF_MASK) {
    ORV_ERROR(kTag) << "invalid can frame: id 0x" << std::hex << frame.id << std::dec << " length " << frame.len;
    ORV_LOG_STATUS(AD_STATUS_INVALID_ARGUMENTS);
    return AD_STATUS_INVALID_ARGUMENTS;
  }

  struct can_frame out;
  std::memset(&out, 0, sizeof(out));
  out.can_id = frame.id > kMaxStandardId ? (frame.id | CAN_EFF_FLAG) : frame.id;
  out.can_dlc = static_cast<std::uint8_t>(frame.len);
  std::memcpy(out.data, frame.data, frame.len);

  ssize_t written;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    written = api_->Write(fd_, &out, sizeof(out));
  }
  if (written != static_cast<ssize_t>(sizeof(out))) {
    ORV_ERROR(kTag) << "socketcan send failed";
    std::perror("write");
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t SocketCanClient::Receive(CanFrame* frame) {
  if (fd_ < 0 || !initialised_) {
    ORV_ERROR(kTag) << "socketcan not initialized";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }
  if (frame == nullptr) {
    ORV_ERROR(kTag) << "null pointer frame input";
    ORV_LOG_STATUS(AD_STATUS_NULL_POINTER);
    return AD_STATUS_NULL_POINTER;
  }

  struct pollfd wait;
  wait.fd = fd_;
  wait.events = POLLIN;
  wait.revents = 0;
  if (api_->Poll(&wait, 1, kReceiveTimeoutMs) <= 0) {
    ORV_ERROR(kTag) << "read timeout";
    return AD_STATUS_CANBUS_TIMEOUT_ERROR;
  }

  message_.msg_namelen = sizeof(address_);
  message_.msg_controllen = sizeof(control_);
  message_.msg_flags = 0;
  iov_.iov_len = sizeof(receive_frame_);
  const ssize_t received = api_->RecvMsg(fd_, &message_, 0);
  if (received < 0) {
    if (errno == ENETDOWN) {
      ORV_ERROR(kTag) << interface_name_ << ": interface down";
    }
    std::perror("read");
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }

  const ReceiveControl control =
      WalkControlMessages(control_, std::min<std::size_t>(message_.msg_controllen, sizeof(control_)));
  if (control.has_dropped) dropped_count_ = control.dropped;
  if (dropped_count_ != reported_dropped_count_) {
    ORV_WARN(kTag) << "dropped " << static_cast<std::uint32_t>(dropped_count_ - reported_dropped_count_)
                   << " frame(s)";
    reported_dropped_count_ = dropped_count_;
  }

  if (received != static_cast<ssize_t>(sizeof(receive_frame_))) {
    // Never hand out a frame partly made of the previous frame's bytes.
    ORV_ERROR(kTag) << "incomplete can frame";
    ORV_LOG_STATUS(AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
    return AD_STATUS_CANBUS_CAN_CLIENT_ERROR;
  }

  const std::uint16_t length = std::min<std::uint16_t>(receive_frame_.can_dlc, CAN_MAX_DLEN);
  frame->id = receive_frame_.can_id & CAN_EFF_MASK;
  // Without a kernel stamp the frame still gets a real receive time.
  frame->timestamp = control.has_stamp ? control.stamp_ns : time::ToNanoseconds(time::NativeNow());
  frame->len = length;
  std::memcpy(frame->data, receive_frame_.data, length);
  return AD_STATUS_SUCCESS;
}

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
