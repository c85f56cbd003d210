// Throughput of the UDP socket driver (BM_UdpDriverAcceptedAlternated): a
// loopback sender pushes 1206-byte datagrams (one lidar packet each) as fast
// as it can, in alternating quarter-second phases within one benchmark, at a
// driver built by the driver factory, whose buffer is drained by one
// consumer thread as a lidar parser would, and at the reference, a raw
// blocking receive loop on a plain socket (groundwork/testing/
// bench_alternate.h). Per phase: datagrams per second accepted by the driver
// (committed to the DataBuffer<RawData> and seen by the consumer) or
// received by the loop, from the first send to the last datagram taken.
// Reported: the medians over the phases, "ratio" driver / loop (above 1 is
// faster; both are bound by the one sender thread, so near 1 means the
// driver keeps up), the load average, and over the driver's phases the
// datagrams sent, accepted and consumed, the kernel's drop count for the
// driver's socket (receive queue overflows, from /proc/net/udp) and the
// namespace-wide UDP receive-buffer error delta of /proc/net/snmp.
//
// Receive cost per datagram (BM_UdpReceiveCostAlternated/<packets per s>):
// a sender paced at a lidar's rate (1800/s, the Pandar40's, and 4x and 16x
// that) feeds, in alternating half-second phases within one benchmark, the
// driver (with a consumer thread draining its buffer) and the reference, a
// plain blocking recv loop on a socket with the same receive buffer. Per
// datagram, for the receiving thread of each: receive system calls (the
// driver's own count; the loop counts its recv calls), voluntary context
// switches (wake-ups after a wait, from /proc/self/task/<tid>/status) and
// CPU time (/proc/self/task/<tid>/schedstat); for the driver also the wake-ups
// of the consumer thread. "ratio" is driver / reference system calls per
// datagram, "wakeup_ratio" the same for wake-ups; load_avg is the one-minute
// load average at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/util/data_buffer.h"
#include "driver/driver_socket.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_alternate.h"
#include "groundwork/testing/bench_ratio.h"
#include "groundwork/testing/ports.h"

namespace {

using orvanta::sensor::DataBuffer;
using orvanta::sensor::DataBufferNode;
using orvanta::sensor::RawData;

constexpr std::uint32_t kPacketSize = 1206;

/// The drops column of the /proc/net/udp row bound to `port`; -1 when absent.
long long SocketDrops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local;
    fields >> sl >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    std::string field, last;
    while (fields >> field) last = field;
    return std::stoll(last);
  }
  return -1;
}

/// Udp RcvbufErrors of /proc/net/snmp; -1 when absent.
long long RcvbufErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

/// Sends kPacketSize-byte datagrams to 127.0.0.1:`port` as fast as it can
/// for `seconds`, then lets the receiver take what is still queued (until
/// `received` has not moved for 20 ms, at most 0.5 s). Datagrams per second
/// taken, counted from the first send to the last change of `received`;
/// `*sent` grows by the number sent.
double SendPhase(int sender, std::uint16_t port, const std::atomic<std::uint64_t>& received, double seconds,
                 std::uint64_t* sent) {
  using Clock = std::chrono::steady_clock;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<std::uint8_t> packet(kPacketSize, 0xA5);
  const std::uint64_t received_before = received.load();
  const auto begin = Clock::now();
  const auto send_end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  do {
    for (int i = 0; i < 64; ++i) {
      if (::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
          static_cast<ssize_t>(packet.size())) {
        ++*sent;
      }
    }
  } while (Clock::now() < send_end);
  std::uint64_t seen = received.load();
  auto last_change = Clock::now();
  while (Clock::now() - last_change < std::chrono::milliseconds(20) && Clock::now() - send_end < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t now = received.load();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    }
  }
  const double elapsed = std::chrono::duration<double>(last_change - begin).count();
  return elapsed > 0 ? static_cast<double>(seen - received_before) / elapsed : 0.0;
}

void BM_UdpDriverAcceptedAlternated(benchmark::State& state) {
  constexpr double kPhaseSeconds = 0.25;
  const std::uint16_t port = orvanta::testing::FreePort(SOCK_DGRAM);

  orvanta::sensor::BufferConfig<RawData> buffer_config;
  buffer_config.buffer_size = 1000;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = &orvanta::sensor::DropSlow<RawData>;
  orvanta::sensor::DataConfig<RawData> data_config;
  data_config.data_size = kPacketSize;
  auto buffer = std::make_shared<DataBuffer<RawData>>(buffer_config, data_config, true);
  unsigned int consumer = 0;
  buffer->RegisterConsumer(&consumer);

  orvanta::sensor::SocketDriverConfig socket_config;
  socket_config.packet_check = [](std::uint32_t length) { return length == kPacketSize; };
  socket_config.source_ip = "127.0.0.1";
  socket_config.port = port;
  socket_config.packet_size = kPacketSize;
  orvanta::sensor::DriverFactoryConfig<RawData> config;
  config.driver_type = orvanta::sensor::SOCKET;
  config.driver_config = orvanta::Any(socket_config);
  config.data_config = data_config;
  auto driver = orvanta::sensor::DriverFactory::create_driver<RawData>(config, buffer);
  if (!driver || driver->Start() != 0) {
    state.SkipWithError("the UDP driver did not start");
    return;
  }

  // Node ids count the nodes the driver took from the pool, one per
  // committed datagram, so the newest id the consumer sees + 1 is the number
  // of datagrams accepted into the buffer, also when an overflow cut part of
  // the consumer's backlog.
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> consumed{0};
  std::thread parser([&]() {
    while (buffer->WaitUntilNotEmpty(consumer)) {
      std::shared_ptr<DataBufferNode<RawData>> node;
      buffer->GetConsumerPtr(consumer, &node);
      if (!node) continue;
      consumed.fetch_add(1, std::memory_order_relaxed);
      accepted.store(node->id + 1, std::memory_order_relaxed);
    }
  });

  // The reference: a plain socket read by a blocking recv loop that only
  // counts.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  socklen_t len = sizeof(local);
  ::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &len);
  timeval timeout{0, 100000};  // lets the loop see the end of the run
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> received{0};
  std::thread loop([&]() {
    std::vector<std::uint8_t> packet(kPacketSize);
    while (running.load(std::memory_order_relaxed)) {
      if (::recv(receiver, packet.data(), packet.size(), 0) == static_cast<ssize_t>(kPacketSize)) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  const long long drops_before = SocketDrops(port);
  const long long rcvbuf_before = RcvbufErrors();
  std::uint64_t sent = 0;
  std::uint64_t reference_sent = 0;
  orvanta::bench::Alternate(
      state, "dps", [&] { return SendPhase(sender, port, accepted, kPhaseSeconds, &sent); },
      [&] { return SendPhase(sender, ntohs(local.sin_port), received, kPhaseSeconds, &reference_sent); });
  const long long drops = SocketDrops(port);
  const long long rcvbuf = RcvbufErrors();

  running = false;
  loop.join();
  buffer->Stop();
  driver->Stop();
  driver->Join();
  parser.join();
  ::close(sender);
  ::close(receiver);

  state.counters["accepted"] = static_cast<double>(accepted.load());
  state.counters["consumed"] = static_cast<double>(consumed.load());
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["ref_received"] = static_cast<double>(received.load());
  state.counters["ref_sent"] = static_cast<double>(reference_sent);
  state.counters["kernel_drops"] =
      drops >= 0 && drops_before >= 0 ? static_cast<double>(drops - drops_before) : -1.0;
  state.counters["rcvbuf_errors"] =
      rcvbuf >= 0 && rcvbuf_before >= 0 ? static_cast<double>(rcvbuf - rcvbuf_before) : -1.0;
}
BENCHMARK(BM_UdpDriverAcceptedAlternated)->Iterations(10)->UseRealTime();

// ---- receive cost per datagram ---------------------------------------------------

/// Thread ids of this process.
std::set<long> TaskIds() {
  std::set<long> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
  }
  ::closedir(dir);
  return ids;
}

/// Voluntary context switches and nanoseconds on a CPU of thread `tid`.
struct ThreadCost {
  long long wakeups = 0;
  long long cpu_ns = 0;
};

ThreadCost ReadThreadCost(long tid) {
  ThreadCost cost;
  const std::string base = "/proc/self/task/" + std::to_string(tid);
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) cost.wakeups = std::stoll(line.substr(24));
  }
  std::ifstream schedstat(base + "/schedstat");
  schedstat >> cost.cpu_ns;
  return cost;
}

ThreadCost operator-(const ThreadCost& a, const ThreadCost& b) { return {a.wakeups - b.wakeups, a.cpu_ns - b.cpu_ns}; }

/// Sends `seconds` of kPacketSize datagrams to 127.0.0.1:`port` at `rate`
/// per second, evenly paced (each sent when its time has come).
void SendPaced(int sender, std::uint16_t port, double rate, double seconds) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::vector<std::uint8_t> packet(kPacketSize, 0xA5);
  const auto begin = std::chrono::steady_clock::now();
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  for (std::uint64_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / rate)));
    ::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
}

/// Waits until `count` stops moving (at most 0.5 s).
void Settle(const std::function<std::uint64_t()>& count) {
  std::uint64_t seen = count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::uint64_t now = count();
    if (now == seen) return;
    seen = now;
  }
}

void BM_UdpReceiveCostAlternated(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  constexpr double kPhaseSeconds = 0.5;
  constexpr std::uint32_t kReceiveBuffer = 4u << 20;

  // The driver, fed through the factory into a buffer drained by a consumer
  // thread, as the lidar parser drains it.
  orvanta::sensor::BufferConfig<RawData> buffer_config;
  buffer_config.buffer_size = 1000;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = &orvanta::sensor::DropSlow<RawData>;
  orvanta::sensor::DataConfig<RawData> data_config;
  data_config.data_size = kPacketSize;
  auto buffer = std::make_shared<DataBuffer<RawData>>(buffer_config, data_config, true);
  unsigned int consumer = 0;
  buffer->RegisterConsumer(&consumer);
  std::atomic<std::uint64_t> consumed{0};
  std::atomic<long> consumer_tid{0};
  std::thread parser([&]() {
    consumer_tid = static_cast<long>(::syscall(SYS_gettid));
    std::shared_ptr<DataBufferNode<RawData>> node;
    while (buffer->WaitConsumerPtr(consumer, &node)) {
      if (node) consumed.fetch_add(1, std::memory_order_relaxed);
      node.reset();
    }
  });
  const std::uint16_t driver_port = orvanta::testing::FreePort(SOCK_DGRAM);
  orvanta::sensor::SocketDriverConfig socket_config;
  socket_config.packet_check = [](std::uint32_t length) { return length == kPacketSize; };
  socket_config.source_ip = "127.0.0.1";
  socket_config.port = driver_port;
  socket_config.packet_size = kPacketSize;
  socket_config.receive_buffer_bytes = kReceiveBuffer;
  orvanta::sensor::DriverFactoryConfig<RawData> config;
  config.driver_type = orvanta::sensor::SOCKET;
  config.driver_config = orvanta::Any(socket_config);
  config.data_config = data_config;
  auto driver = orvanta::sensor::DriverFactory::create_driver<RawData>(config, buffer);
  while (consumer_tid.load() == 0) std::this_thread::yield();
  const std::set<long> before = TaskIds();
  if (!driver || driver->Start() != 0) {
    buffer->Stop();
    parser.join();
    state.SkipWithError("the UDP driver did not start");
    return;
  }
  // The driver's receive thread is the one thread Start made.
  long driver_tid = 0;
  for (long id : TaskIds()) {
    if (before.count(id) == 0) driver_tid = id;
  }
  auto* socket = dynamic_cast<orvanta::sensor::DriverSocket*>(driver.get());

  // The reference: a blocking recv loop that counts its calls.
  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(local);
  const int buffer_bytes = static_cast<int>(kReceiveBuffer);
  if (::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof(buffer_bytes)) != 0) {
    ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
  }
  ::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &len);
  timeval timeout{0, 100000};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> recv_calls{0};
  std::atomic<long> loop_tid{0};
  std::thread loop([&]() {
    loop_tid = static_cast<long>(::syscall(SYS_gettid));
    std::vector<std::uint8_t> packet(kPacketSize);
    while (running.load(std::memory_order_relaxed)) {
      recv_calls.fetch_add(1, std::memory_order_relaxed);
      if (::recv(receiver, packet.data(), packet.size(), 0) == static_cast<ssize_t>(kPacketSize)) {
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  while (loop_tid.load() == 0) std::this_thread::yield();

  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct Side {
    double packets = 0, calls = 0, wakeups = 0, cpu_ns = 0, consumer_wakeups = 0;
  };
  Side ours, ref;
  const long long drops_before = SocketDrops(driver_port);
  bool driver_first = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      if ((half == 0) == driver_first) {
        const auto stats0 = socket->statistics();
        const ThreadCost t0 = ReadThreadCost(driver_tid);
        const ThreadCost c0 = ReadThreadCost(consumer_tid);
        SendPaced(sender, driver_port, rate, kPhaseSeconds);
        Settle([&] { return consumed.load(); });
        const auto stats1 = socket->statistics();
        const ThreadCost t = ReadThreadCost(driver_tid) - t0;
        const ThreadCost c = ReadThreadCost(consumer_tid) - c0;
        ours.packets += static_cast<double>(stats1.accepted - stats0.accepted);
        ours.calls += static_cast<double>(stats1.receive_calls - stats0.receive_calls);
        ours.wakeups += static_cast<double>(t.wakeups);
        ours.cpu_ns += static_cast<double>(t.cpu_ns);
        ours.consumer_wakeups += static_cast<double>(c.wakeups);
      } else {
        const std::uint64_t packets0 = received.load();
        const std::uint64_t calls0 = recv_calls.load();
        const ThreadCost t0 = ReadThreadCost(loop_tid);
        SendPaced(sender, ntohs(local.sin_port), rate, kPhaseSeconds);
        Settle([&] { return received.load(); });
        const ThreadCost t = ReadThreadCost(loop_tid) - t0;
        ref.packets += static_cast<double>(received.load() - packets0);
        ref.calls += static_cast<double>(recv_calls.load() - calls0);
        ref.wakeups += static_cast<double>(t.wakeups);
        ref.cpu_ns += static_cast<double>(t.cpu_ns);
      }
    }
    driver_first = !driver_first;
  }
  const long long drops = SocketDrops(driver_port);

  running = false;
  loop.join();
  buffer->Stop();
  driver->Stop();
  driver->Join();
  parser.join();
  ::close(sender);
  ::close(receiver);

  auto per = [](double value, double packets) { return packets > 0 ? value / packets : -1.0; };
  state.counters["syscalls_per_pkt"] = per(ours.calls, ours.packets);
  state.counters["ref_syscalls_per_pkt"] = per(ref.calls, ref.packets);
  state.counters["wakeups_per_pkt"] = per(ours.wakeups, ours.packets);
  state.counters["ref_wakeups_per_pkt"] = per(ref.wakeups, ref.packets);
  state.counters["cpu_us_per_pkt"] = per(ours.cpu_ns / 1000.0, ours.packets);
  state.counters["ref_cpu_us_per_pkt"] = per(ref.cpu_ns / 1000.0, ref.packets);
  state.counters["consumer_wakeups_per_pkt"] = per(ours.consumer_wakeups, ours.packets);
  state.counters["packets"] = ours.packets;
  state.counters["ref_packets"] = ref.packets;
  state.counters["kernel_drops"] = drops >= 0 && drops_before >= 0 ? static_cast<double>(drops - drops_before) : -1.0;
  state.counters["ratio"] = ref.calls > 0 && ref.packets > 0 && ours.packets > 0
                                ? per(ours.calls, ours.packets) / per(ref.calls, ref.packets)
                                : -1.0;
  state.counters["wakeup_ratio"] = ref.wakeups > 0 && ref.packets > 0 && ours.packets > 0
                                       ? per(ours.wakeups, ours.packets) / per(ref.wakeups, ref.packets)
                                       : -1.0;
  state.counters["load_avg"] = orvanta::bench::LoadAverage();
}
BENCHMARK(BM_UdpReceiveCostAlternated)->Arg(1800)->Arg(7200)->Arg(28800)->Iterations(6)->UseRealTime();

}  // namespace
