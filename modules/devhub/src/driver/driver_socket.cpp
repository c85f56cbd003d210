#include "driver/driver_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "devhub/driver_factory/driver_factory.h"
#include "driver/driver_io_util.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "DRIVER_SOCKET";
constexpr int kPollTimeoutMs = 1000;
constexpr std::int64_t kPollTimeoutLineIntervalNs = 10LL * 1000 * 1000 * 1000;
constexpr std::uint64_t kStatisticsPeriodNs = 10ULL * 1000 * 1000 * 1000;
}  // namespace

DriverSocket::DriverSocket(const SocketDriverConfig& config)
    : ReceiveThreadDriver(kTag, "Driver socket not inited!"),
      packet_check_(config.packet_check), config_(config) {
  // A text that does not parse leaves the filter at 0.0.0.0, which no device
  // sends from: nothing is delivered.
  in_addr parsed{};
  if (inet_pton(AF_INET, config_.source_ip.c_str(), &parsed) == 1) source_addr_ = parsed.s_addr;

  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ == -1) {
    ORV_ERROR(kTag) << "Cannot open socket for addr " << config_.source_ip << ":" << config_.port;
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(config_.port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == -1) {
    ORV_ERROR(kTag) << "Cannot bind socket to port " << config_.port;
    return;
  }
  if (::fcntl(fd_, F_SETFL, O_NONBLOCK | O_ASYNC) == -1) {
    ORV_ERROR(kTag) << "non-block";
    return;
  }
  // The kernel then hands the socket's count of datagrams dropped for a full
  // receive queue along with each datagram; without it the statistics line
  // simply reports no drops.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) == -1) {
    ORV_WARN(kTag) << "kernel drop count not available on port " << config_.port;
  }
  // Calling an empty check would throw on the receive thread and end the
  // process: refuse the configuration instead.
  if (!packet_check_) {
    ORV_ERROR(kTag) << "no packet check configured for port " << config_.port;
    return;
  }
  initialised_ = true;
}

DriverSocket::~DriverSocket() {
  Stop();
  Join();
  if (fd_ != -1) ::close(fd_);
  fd_ = -1;
}

adStatus_t DriverSocket::Send(const RawData& /*data*/) { return AD_STATUS_NOT_IMPLEMENTED; }

int DriverSocket::GetPacket(RawData* data) {
  const time::PackedTime t0 = time::Now();
  data->size = 0;
  bool first_wait = true;
  for (;;) {
    // Refused datagrams keep the call here; a stop must still end it.
    if (!first_wait && !receive_thread().running()) return -1;
    first_wait = false;

    // Read first and wait only when the queue is empty: under load every
    // datagram is then one system call, not a poll and a read.
    sockaddr_in sender{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    iovec io{data->data, config_.packet_size};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof(sender);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // MSG_TRUNC: the result is the datagram's real length even when it did
    // not fit, so a longer datagram is refused below instead of passing the
    // size check cut down to packet_size.
    const ssize_t received = ::recvmsg(fd_, &message, MSG_TRUNC);
    if (received < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ORV_WARN(kTag) << "recvfail";
        return -1;
      }
      const int waited = WaitReadable();
      if (waited < 0) return -1;
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
        kernel_drops_.store(dropped, std::memory_order_relaxed);
      }
    }
    const std::uint32_t length = static_cast<std::uint32_t>(received);
    if (length > config_.packet_size || !packet_check_(length)) {
      ORV_INFO(kTag) << "incomplete Socket packet read: " << length << " bytes; should be " << config_.packet_size;
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (sender.sin_addr.s_addr != source_addr_) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }

    const time::PackedTime t1 = time::Now();
    data->timestamp = driver_io::MidpointStampNs(t0, t1, config_.time_offset_ns);
    data->size = length;
    accepted_.fetch_add(1, std::memory_order_relaxed);
    MaybeLogStatistics(time::ToNanoseconds(t1));
    return static_cast<int>(length);
  }
}

int DriverSocket::WaitReadable() {
  struct pollfd pfd;
  pfd.fd = fd_;
  pfd.events = POLLIN;
  pfd.revents = 0;
  const int rc = ::poll(&pfd, 1, kPollTimeoutMs);
  if (rc < 0) {
    if (errno == EINTR) return -1;
    ORV_WARN(kTag) << "poll() error: " << std::strerror(errno);
    return -1;
  }
  if (rc == 0) {
    // Once a second on a silent port: one line per interval with the count.
    // The driver serves every lidar maker, so the line names the port.
    if (const std::uint64_t n = poll_timeouts_.Due(kPollTimeoutLineIntervalNs); n != 0) {
      ORV_WARN(kTag) << n << " poll() timeout: no datagram on port " << config_.port << " for " << kPollTimeoutMs
                     << " ms";
    }
    return -1;
  }
  if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // Reading SO_ERROR clears a pending socket error, so the next wait does
    // not report the same condition again at once.
    int pending = 0;
    socklen_t pending_len = sizeof(pending);
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &pending_len);
    ORV_WARN(kTag) << "poll() reports Velodyne error";
    return -1;
  }
  return 0;
}

DriverSocket::Statistics DriverSocket::statistics() const {
  return Statistics{accepted_.load(std::memory_order_relaxed), refused_.load(std::memory_order_relaxed),
                    kernel_drops_.load(std::memory_order_relaxed)};
}

void DriverSocket::MaybeLogStatistics(std::uint64_t now) {
  if (next_statistics_ == 0) next_statistics_ = now + kStatisticsPeriodNs;
  if (now < next_statistics_) return;
  next_statistics_ = now + kStatisticsPeriodNs;
  const Statistics s = statistics();
  ORV_INFO(kTag) << "port " << config_.port << ": accepted " << s.accepted << ", refused " << s.refused
                 << ", dropped by the kernel (receive queue full) " << s.kernel_drops;
}

void DriverSocket::threadWorker() {
  ORV_INFO(kTag) << "Starting driver socket thread";
  ReceiveLoop(receive_thread(), [this](RawData* data) { return GetPacket(data); });
  ORV_INFO(kTag) << "Exit driver socket thread";
}

namespace {

std::shared_ptr<DriverBase<RawData>> CreateDriverSocket(const DriverFactoryConfig<RawData>& config) {
  const auto* driver_config = GetDriverConfig<SocketDriverConfig>(config, "SocketDriverConfig", kTag);
  if (driver_config == nullptr) return nullptr;
  if (!driver_io::ReadSizeFits(kTag, "packet_size", driver_config->packet_size, config.data_config.data_size)) {
    return nullptr;
  }
  return std::make_shared<DriverSocket>(*driver_config);
}

}  // namespace

ORV_REGISTER_DRIVER(RawData, SOCKET, &CreateDriverSocket)

}  // namespace sensor
}  // namespace orvanta
