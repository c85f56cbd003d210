#include "driver/driver_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>
#include <vector>

#include "devhub/driver_factory/driver_factory.h"
#include "driver/driver_io_util.h"
#include "groundwork/clock.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "DRIVER_SOCKET";
constexpr int kReceiveTimeoutMs = 1000;
constexpr std::int64_t kTimeoutLineIntervalNs = 10LL * 1000 * 1000 * 1000;
constexpr std::uint64_t kStatisticsPeriodNs = 10ULL * 1000 * 1000 * 1000;
// Room for the two messages the kernel attaches to a datagram: the drop
// count (SO_RXQ_OVFL) and the arrival time (SO_TIMESTAMPNS).
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec));

/// net.core.rmem_max, the cap of SO_RCVBUF without CAP_NET_ADMIN; -1 when
/// it cannot be read.
long long ReadRmemMax() {
  std::ifstream in("/proc/sys/net/core/rmem_max");
  long long value = -1;
  if (!(in >> value)) return -1;
  return value;
}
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
  // The receive call blocks for the first datagram of a batch (one system
  // call instead of a poll and a read); the time-out bounds how long Stop
  // waits on a silent device.
  const timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == -1) {
    ORV_ERROR(kTag) << "Cannot set the receive time-out on port " << config_.port << ": " << std::strerror(errno);
    return;
  }
  // The kernel then hands the socket's count of datagrams dropped for a full
  // receive queue along with each datagram; without it the statistics line
  // simply reports no drops.
  const int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on)) == -1) {
    ORV_WARN(kTag) << "kernel drop count not available on port " << config_.port;
  }
  // Arrival times from the kernel keep each datagram's own stamp when a
  // batch takes several at once; without them the receive window's middle
  // stands for every datagram of the call.
  kernel_stamps_ = ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
  if (!kernel_stamps_) {
    ORV_WARN(kTag) << "kernel arrival stamps not available on port " << config_.port
                   << "; datagrams are stamped at the receive call";
  }
  SetUpReceiveBuffer();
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

void DriverSocket::SetUpReceiveBuffer() {
  // The kernel takes an int and doubles it.
  const int requested = static_cast<int>(std::min<std::uint32_t>(config_.receive_buffer_bytes, INT_MAX / 2));
  if (requested > 0) {
    // SO_RCVBUFFORCE passes over net.core.rmem_max for a process with
    // CAP_NET_ADMIN; any other gets the capped SO_RCVBUF.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &requested, sizeof(requested)) == -1 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &requested, sizeof(requested)) == -1) {
      ORV_WARN(kTag) << "port " << config_.port << ": cannot set the receive buffer to " << requested
                     << " bytes: " << std::strerror(errno);
    }
  }
  int granted = 0;
  socklen_t granted_len = sizeof(granted);
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &granted_len) == -1) {
    ORV_WARN(kTag) << "port " << config_.port << ": cannot read the receive buffer size back";
    return;
  }
  granted_receive_buffer_ = granted;
  if (requested == 0) {
    ORV_INFO(kTag) << "port " << config_.port << ": receive buffer " << granted << " bytes (the system default)";
    return;
  }
  ORV_INFO(kTag) << "port " << config_.port << ": receive buffer " << requested << " bytes asked, " << granted
                 << " bytes granted (the kernel counts its bookkeeping in it)";
  // A request granted in full reads back doubled.
  if (static_cast<long long>(granted) < 2LL * requested) {
    const long long cap = ReadRmemMax();
    ORV_WARN(kTag) << "port " << config_.port << ": the kernel granted a receive buffer of " << granted
                   << " bytes, below the " << requested << " bytes asked; without CAP_NET_ADMIN it is capped by "
                   << "net.core.rmem_max (" << cap << "): datagrams are dropped sooner when the reader falls behind";
  }
}

adStatus_t DriverSocket::Send(const RawData& /*data*/) { return AD_STATUS_NOT_IMPLEMENTED; }

int DriverSocket::GetPacket(RawData* data) {
  data->size = 0;
  for (;;) {
    if (ReceiveBatch(&data, 1) < 0) return -1;
    if (data->size > 0) return static_cast<int>(data->size);
    // Refused datagrams keep the call here; a stop must still end it.
    if (!receive_thread().running()) return -1;
  }
}

int DriverSocket::ReceiveBatch(RawData* const* slots, int count) {
  mmsghdr messages[kMaxBatch];
  iovec io[kMaxBatch];
  sockaddr_in senders[kMaxBatch];
  alignas(cmsghdr) char control[kMaxBatch][kControlSize];
  count = std::max(1, std::min(count, kMaxBatch));
  for (int i = 0; i < count; ++i) {
    slots[i]->size = 0;
    io[i].iov_base = slots[i]->data;
    io[i].iov_len = config_.packet_size;
    msghdr& header = messages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &senders[i];
    header.msg_namelen = sizeof(senders[i]);
    header.msg_iov = &io[i];
    header.msg_iovlen = 1;
    header.msg_control = control[i];
    header.msg_controllen = kControlSize;
    messages[i].msg_len = 0;
  }
  const time::PackedTime t0 = kernel_stamps_ ? 0 : time::Now();
  receive_calls_.fetch_add(1, std::memory_order_relaxed);
  // MSG_WAITFORONE: wait for the first datagram only, then take what is
  // queued. MSG_TRUNC: each length is the datagram's real one even when it
  // did not fit, so a longer datagram is refused below instead of passing
  // the size check cut down to packet_size.
  const int received = ::recvmmsg(fd_, messages, static_cast<unsigned int>(count), MSG_WAITFORONE | MSG_TRUNC, nullptr);
  if (received < 0) {
    if (errno == EINTR) return -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Once a second on a silent port: one line per interval with the count.
      // The driver serves every lidar maker, so the line names the port.
      if (const std::uint64_t n = poll_timeouts_.Due(kTimeoutLineIntervalNs); n != 0) {
        ORV_WARN(kTag) << n << " poll() timeout: no datagram on port " << config_.port << " for " << kReceiveTimeoutMs
                       << " ms";
      }
      return -1;
    }
    ORV_WARN(kTag) << "recvfail: " << std::strerror(errno);
    return -1;
  }

  // Kernel stamps are on the system clock; a process that installed its own
  // clock gets them moved onto it, by the two clocks' difference read once
  // per batch.
  const bool native_clock = time::UsesNativeClock();
  bool have_shift = false;
  std::uint64_t shift = 0;  // process clock minus system clock, wrapping
  time::PackedTime t1 = 0;
  for (int i = 0; i < received; ++i) {
    msghdr& header = messages[i].msg_hdr;
    bool stamped = false;
    std::uint64_t arrival_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SO_RXQ_OVFL) {
        std::uint32_t dropped = 0;
        std::memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
        kernel_drops_.store(dropped, std::memory_order_relaxed);
      } else if (c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec arrival{};
        std::memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
        arrival_ns =
            static_cast<std::uint64_t>(arrival.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(arrival.tv_nsec);
        stamped = true;
      }
    }
    const std::uint32_t length = messages[i].msg_len;
    if (length > config_.packet_size || !packet_check_(length)) {
      ORV_INFO(kTag) << "incomplete Socket packet read: " << length << " bytes; should be " << config_.packet_size;
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (senders[i].sin_addr.s_addr != source_addr_ || length == 0) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::uint64_t stamp = 0;
    if (stamped) {
      if (!native_clock && !have_shift) {
        shift = time::ToNanoseconds(time::Now()) - time::ToNanoseconds(time::NativeNow());
        have_shift = true;
      }
      stamp = arrival_ns + shift + static_cast<std::uint64_t>(config_.time_offset_ns);
    } else {
      if (t1 == 0) t1 = time::Now();
      stamp = driver_io::MidpointStampNs(t0 != 0 ? t0 : t1, t1, config_.time_offset_ns);
    }
    slots[i]->timestamp = stamp;
    slots[i]->size = length;
    accepted_.fetch_add(1, std::memory_order_relaxed);
  }
  return received;
}

DriverSocket::Statistics DriverSocket::statistics() const {
  Statistics s;
  s.accepted = accepted_.load(std::memory_order_relaxed);
  s.refused = refused_.load(std::memory_order_relaxed);
  s.kernel_drops = kernel_drops_.load(std::memory_order_relaxed);
  s.shed = config_.shed_count ? config_.shed_count() : 0;
  s.receive_calls = receive_calls_.load(std::memory_order_relaxed);
  return s;
}

void DriverSocket::MaybeLogStatistics(std::uint64_t now) {
  if (next_statistics_ == 0) next_statistics_ = now + kStatisticsPeriodNs;
  if (now < next_statistics_) return;
  next_statistics_ = now + kStatisticsPeriodNs;
  const Statistics s = statistics();
  ORV_INFO(kTag) << "port " << config_.port << ": accepted " << s.accepted << ", refused " << s.refused
                 << ", dropped by the kernel (receive queue full) " << s.kernel_drops
                 << ", shed by the data buffer (oldest first) " << s.shed << ", receive calls " << s.receive_calls;
}

void DriverSocket::threadWorker() {
  ORV_INFO(kTag) << "Starting driver socket thread";
  const WorkerThread& thread = receive_thread();
  // Nodes in hand, oldest id first. One is enough while the queue is found
  // empty; a batch that fills every node doubles them, up to kMaxBatch.
  std::vector<NodePtr> held;
  held.reserve(kMaxBatch);
  std::size_t wanted = 1;
  RawData* slots[kMaxBatch];
  // Gathering: after a call that emptied the queue the thread pauses, so the
  // next call takes what arrived meanwhile at once (a wake-up and a system
  // call per pause instead of per datagram). The pause halves while one
  // pause gathers more than a batch (the sender is fast: the queue refills
  // within a pause anyway, and a long pause would hand the data buffer its
  // traffic in bursts) and doubles back, up to the setting, while one
  // gathers less than half a batch. Stop ends a pause at once.
  GatherPause pause(std::chrono::microseconds(config_.gather_pause_us), kMaxBatch, kPauseSteps);
  const bool gathering = config_.gather_pause_us > 0;
  while (thread.running()) {
    while (held.size() < wanted) {
      NodePtr node = get_func();
      if (!node || node->data == nullptr) {
        driver_log::EmptyProducerNode();
        break;
      }
      held.push_back(std::move(node));
    }
    if (held.empty()) {
      thread.PauseFor(std::chrono::milliseconds(1));
      continue;
    }
    const int count = static_cast<int>(held.size());
    for (int i = 0; i < count; ++i) slots[i] = held[i]->data;
    const int received = ReceiveBatch(slots, count);
    // A datagram taken after Stop is not committed.
    if (received <= 0 || !thread.running()) continue;
    pause.Taken(received);
    // The accepted datagrams go out in arrival order in the oldest nodes, so
    // that node ids keep following the commit order: a refused datagram's
    // data area changes places with the next accepted one (both are elements
    // of the same pool; nothing is copied).
    std::size_t committed = 0;
    for (int i = 0; i < received; ++i) {
      if (held[i]->data->size == 0) continue;
      if (committed != static_cast<std::size_t>(i)) std::swap(held[committed]->data, held[i]->data);
      ++committed;
    }
    for (std::size_t k = 0; k < committed; ++k) return_func(held[k]);
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(committed));
    if (received == count && wanted < static_cast<std::size_t>(kMaxBatch)) {
      wanted = std::min<std::size_t>(kMaxBatch, wanted * 2);
    }
    if (committed > 0) MaybeLogStatistics(time::ToNanoseconds(time::NativeNow()));
    if (gathering && received < count) thread.PauseFor(pause.Next());
  }
  // Nodes still in hand were never committed: they go back to the pool.
  held.clear();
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
