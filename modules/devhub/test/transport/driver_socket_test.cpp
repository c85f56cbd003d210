// UDP socket driver on loopback: sender filter, cut and refused datagrams,
// batches under a burst, gathering pauses, arrival stamps (also on an
// injected clock), kernel drops and buffer shedding counted, the receive
// buffer asked and granted, Stop under a flood and in a pause, and the
// driver contract.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/transport.h"
#include "driver/driver_socket.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::Packed;
using testing::RawSink;
using testing::UdpSender;

constexpr std::uint32_t kPacketSize = 16;

SocketDriverConfig Config(std::uint16_t port, std::int64_t offset = 0) {
  SocketDriverConfig config;
  // The "model" sends packets of 10 or 16 bytes.
  config.packet_check = [](std::uint32_t length) { return length == 10 || length == kPacketSize; };
  config.source_ip = "127.0.0.1";
  config.port = port;
  config.time_offset_ns = offset;
  config.packet_size = kPacketSize;
  return config;
}

std::shared_ptr<DriverBase<RawData>> Create(const SocketDriverConfig& config, RawSink& sink) {
  DriverFactoryConfig<RawData> factory_config;
  factory_config.driver_type = SOCKET;
  factory_config.driver_config = Any(config);
  factory_config.data_config.data_size = kPacketSize;
  return DriverFactory::create_driver<RawData>(factory_config, sink.buffer);
}

TEST(DriverSocket, DeliversOnlyTheConfiguredSenderAndAcceptedLengthsInOrder) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize);
  testing::LogCapture capture;
  auto driver = Create(Config(port), sink);
  ASSERT_NE(driver, nullptr);

  UdpSender other("127.0.0.2");
  UdpSender device("127.0.0.1");
  ASSERT_TRUE(other.bound() && device.bound());
  // Queued before Start, so the socket holds them in this order.
  ASSERT_TRUE(other.SendTo(port, "othr-10-by"));        // accepted length, wrong sender
  ASSERT_TRUE(device.SendTo(port, "first-10-b"));       // delivered
  ASSERT_TRUE(device.SendTo(port, "0123456789abcdefXYZW"));  // 20 bytes: longer than 16, refused whole
  ASSERT_TRUE(device.SendTo(port, "twelve-bytes"));     // refused length
  ASSERT_TRUE(other.SendTo(port, "0123456789abcdef"));  // wrong sender again
  ASSERT_TRUE(device.SendTo(port, "last-10-by"));

  ASSERT_EQ(driver->Start(), 0);
  const auto packets = sink.Collect(2);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));

  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(testing::Text(packets[0]), "first-10-b");
  EXPECT_EQ(testing::Text(packets[1]), "last-10-by");
  EXPECT_TRUE(sink.Drain().empty());
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] incomplete Socket packet read: 12 bytes; should be 16"));
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] incomplete Socket packet read: 20 bytes; should be 16"));
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] Starting driver socket thread"));
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] Exit driver socket thread"));
  auto* socket = dynamic_cast<DriverSocket*>(driver.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->statistics().accepted, 2u);
  EXPECT_EQ(socket->statistics().refused, 4u) << "two foreign senders, one long and one odd length";
  EXPECT_EQ(socket->statistics().kernel_drops, 0u);
}

TEST(DriverSocket, ReportsTheDatagramsTheKernelDroppedForAFullQueue) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize, 8192);
  DriverSocket driver(Config(port));
  ASSERT_EQ(sink.Bind(driver), 0);
  UdpSender device("127.0.0.1");
  ASSERT_TRUE(device.bound());
  // Nothing reads yet: the socket's queue fills and the kernel drops the rest.
  std::uint64_t sent = 0;
  for (int i = 0; i < 3000; ++i) sent += device.SendTo(port, "0123456789abcdef") ? 1 : 0;
  ASSERT_EQ(driver.Start(), 0);
  // Markers until one is read: everything queued before it was read first.
  std::vector<testing::Packet> packets;
  std::uint64_t markers = 0;
  std::size_t marker_at = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    char marker[11];
    std::snprintf(marker, sizeof(marker), "mark%06llu", static_cast<unsigned long long>(markers));
    sent += device.SendTo(port, marker) ? 1 : 0;
    ++markers;
    for (auto& p : sink.Drain()) packets.push_back(std::move(p));
    for (std::size_t i = 0; i < packets.size(); ++i) {
      if (testing::Text(packets[i]).compare(0, 4, "mark") == 0) {
        marker_at = i;
        return true;
      }
    }
    return false;
  }));
  const std::uint64_t marker_index = std::stoull(testing::Text(packets[marker_at]).substr(4));
  const std::uint64_t sent_up_to_marker = 3000 + marker_index + 1;
  const std::uint64_t read_up_to_marker = marker_at + 1;
  EXPECT_EQ(driver.Stop(), 0);
  EXPECT_EQ(driver.Join(), 0);
  ASSERT_LT(read_up_to_marker, sent_up_to_marker) << "the queue held fewer than 3000 datagrams";
  // The count travels with each datagram, so it covers at least the drops
  // before the marker that was read.
  EXPECT_GE(driver.statistics().kernel_drops, sent_up_to_marker - read_up_to_marker);
  EXPECT_LE(driver.statistics().kernel_drops, sent);
  EXPECT_EQ(driver.statistics().refused, 0u);
}

// Datagrams queued a known time apart keep their own arrival times, also
// when one receive call takes them together: the stamp is the kernel's
// arrival time (on the system clock while no clock is installed) plus the
// offset, never the time the driver got round to reading.
TEST(DriverSocket, StampsEachDatagramWithItsOwnArrivalTimePlusTheOffset) {
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{5000}}) {
    const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
    RawSink sink(kPacketSize);
    auto driver = Create(Config(port, offset), sink);
    ASSERT_NE(driver, nullptr);
    UdpSender device("127.0.0.1");
    const std::uint64_t a0 = time::ToNanoseconds(time::NativeNow());
    ASSERT_TRUE(device.SendTo(port, "stamp-0001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t b0 = time::ToNanoseconds(time::NativeNow());
    ASSERT_TRUE(device.SendTo(port, "stamp-0002"));
    ASSERT_TRUE(device.SendTo(port, "stamp-0003"));
    ASSERT_EQ(driver->Start(), 0);
    const auto packets = sink.Collect(3);
    const std::uint64_t end = time::ToNanoseconds(time::NativeNow());
    EXPECT_TRUE(testing::StopAndJoinWithin(driver));
    ASSERT_EQ(packets.size(), 3u);
    const std::uint64_t first = packets[0].stamp - static_cast<std::uint64_t>(offset);
    const std::uint64_t second = packets[1].stamp - static_cast<std::uint64_t>(offset);
    const std::uint64_t third = packets[2].stamp - static_cast<std::uint64_t>(offset);
    EXPECT_GE(first, a0) << "offset " << offset;
    EXPECT_LT(first, b0) << "the first datagram arrived before the second was sent; offset " << offset;
    EXPECT_GE(second, b0) << "offset " << offset;
    EXPECT_LE(second, third) << "offset " << offset;
    EXPECT_LE(third, end) << "offset " << offset;
  }
}

// With a clock installed, arrival times are moved onto it: a clock standing
// at 100 s gives stamps just below 100 s plus the offset, by how long before
// the read each datagram arrived.
TEST(DriverSocket, MovesArrivalTimesOntoAnInstalledClock) {
  testing::ScriptedClock clock({Packed(100, 0)});
  testing::ClockGuard guard(&clock);
  for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{5000}}) {
    const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
    RawSink sink(kPacketSize);
    auto driver = Create(Config(port, offset), sink);
    ASSERT_NE(driver, nullptr);
    UdpSender device("127.0.0.1");
    const std::uint64_t begin = time::ToNanoseconds(time::NativeNow());
    ASSERT_TRUE(device.SendTo(port, "stamp-0001"));
    ASSERT_TRUE(device.SendTo(port, "stamp-0002"));
    ASSERT_EQ(driver->Start(), 0);
    const auto packets = sink.Collect(2);
    const std::uint64_t end = time::ToNanoseconds(time::NativeNow());
    EXPECT_TRUE(testing::StopAndJoinWithin(driver));
    ASSERT_EQ(packets.size(), 2u);
    const std::uint64_t at_100s = 100ULL * 1000000000ULL + static_cast<std::uint64_t>(offset);
    for (const auto& p : packets) {
      EXPECT_LE(p.stamp, at_100s) << "offset " << offset;
      EXPECT_GE(p.stamp, at_100s - (end - begin)) << "offset " << offset;
    }
  }
}

// A burst queued before the driver starts is taken in batches: every
// datagram of the device arrives once, in order, with its own length and
// bytes, while refused ones in between (another sender, a refused length)
// leave no gap and no stale bytes; far fewer receive calls than datagrams.
TEST(DriverSocket, BatchesDeliverABurstWholeAndInOrder) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize, 8192);
  SocketDriverConfig config = Config(port);
  config.receive_buffer_bytes = 8u << 20;  // room for the whole burst
  DriverSocket driver(config);
  ASSERT_TRUE(driver.initialised());
  ASSERT_EQ(sink.Bind(driver), 0);
  UdpSender device("127.0.0.1");
  UdpSender other("127.0.0.2");
  ASSERT_TRUE(device.bound() && other.bound());

  // As many as the granted queue surely holds (a short datagram costs the
  // kernel well under 2 KiB on loopback), at most 2000.
  const int burst = std::min(2000, driver.granted_receive_buffer() / 2048);
  ASSERT_GE(burst, 100) << "receive buffer " << driver.granted_receive_buffer();
  std::vector<std::string> expected;
  std::uint64_t refused = 0;
  for (int i = 0; i < burst; ++i) {
    char text[32];  // room for any int, though i stays below 2000
    // Lengths 10 and 16 alternate in runs of three, so batches mix them.
    if ((i / 3) % 2 == 0) {
      std::snprintf(text, sizeof(text), "d%09d", i);
    } else {
      std::snprintf(text, sizeof(text), "device-%09d", i);
    }
    ASSERT_TRUE(device.SendTo(port, text));
    expected.emplace_back(text);
    if (i % 37 == 5) {
      ASSERT_TRUE(other.SendTo(port, "othr-10-by"));
      ++refused;
    }
    if (i % 53 == 7) {
      ASSERT_TRUE(device.SendTo(port, "twelve-bytes"));
      ++refused;
    }
  }
  ASSERT_EQ(driver.Start(), 0);
  const auto packets = sink.Collect(expected.size());
  EXPECT_EQ(driver.Stop(), 0);
  EXPECT_EQ(driver.Join(), 0);

  ASSERT_EQ(packets.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(testing::Text(packets[i]), expected[i]) << "datagram " << i;
    if (i > 0) {
      EXPECT_LE(packets[i - 1].stamp, packets[i].stamp) << "datagram " << i;
    }
  }
  const DriverSocket::Statistics s = driver.statistics();
  EXPECT_EQ(s.accepted, expected.size());
  EXPECT_EQ(s.refused, refused);
  EXPECT_EQ(s.kernel_drops, 0u);
  // Batches of up to 16 after a short ramp; a time-out or two may add calls.
  EXPECT_LT(s.receive_calls * 8, expected.size() + refused) << s.receive_calls << " receive calls";
}

// With a gathering pause the receive thread sleeps after it emptied the
// queue; what arrives meanwhile waits in the socket and is taken next, whole
// and in order, whatever the pause and however the sender's runs fall
// against it (runs of one to nine datagrams with short gaps in between).
TEST(DriverSocket, GatheringPausesKeepEveryDatagramInArrivalOrder) {
  for (const std::uint32_t pause_us : {0u, 2000u, 40000u}) {
    SCOPED_TRACE("gather pause " + std::to_string(pause_us) + " us");
    const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
    RawSink sink(kPacketSize, 8192);
    SocketDriverConfig config = Config(port);
    config.receive_buffer_bytes = 4u << 20;
    config.gather_pause_us = pause_us;
    DriverSocket driver(config);
    ASSERT_TRUE(driver.initialised());
    ASSERT_EQ(sink.Bind(driver), 0);
    ASSERT_EQ(driver.Start(), 0);
    UdpSender device("127.0.0.1");
    ASSERT_TRUE(device.bound());
    std::vector<std::string> expected;
    for (int run = 0; expected.size() < 400; ++run) {
      for (int i = 0; i <= run % 9 && expected.size() < 400; ++i) {
        char text[32];
        std::snprintf(text, sizeof(text), "g%09zu", expected.size());
        ASSERT_TRUE(device.SendTo(port, text));
        expected.emplace_back(text);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300 * (run % 4)));
    }
    const auto packets = sink.Collect(expected.size(), 120000);
    EXPECT_EQ(driver.Stop(), 0);
    EXPECT_EQ(driver.Join(), 0);
    ASSERT_EQ(packets.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(testing::Text(packets[i]), expected[i]) << "datagram " << i;
      if (i > 0) {
        EXPECT_LE(packets[i - 1].stamp, packets[i].stamp) << "datagram " << i;
      }
    }
    EXPECT_EQ(driver.statistics().accepted, expected.size());
    EXPECT_EQ(driver.statistics().kernel_drops, 0u);
  }
}

// The adaptive pause: a run of full batches shortens it to its shortest,
// never 0 (the doubling could not bring 0 back), and a quiet spell brings it
// back to the setting; for every setting, small ones included.
struct GatherPauseCase {
  std::uint32_t setting_us;
  std::int64_t shortest_us;
};

void PrintTo(const GatherPauseCase& c, std::ostream* os) {
  *os << "setting " << c.setting_us << " us, shortest " << c.shortest_us << " us";
}

class GatherPauseTest : public ::testing::TestWithParam<GatherPauseCase> {};

TEST_P(GatherPauseTest, ShortensToItsShortestAndComesBackToTheSetting) {
  const GatherPauseCase c = GetParam();
  const std::chrono::microseconds setting(c.setting_us);
  GatherPause pause(setting, DriverSocket::kMaxBatch, DriverSocket::kPauseSteps);
  EXPECT_EQ(pause.shortest().count(), c.shortest_us);
  std::chrono::microseconds last(0);
  for (int i = 0; i < 64; ++i) {
    pause.Taken(DriverSocket::kMaxBatch);
    pause.Taken(1);
    last = pause.Next();
    EXPECT_GE(last.count(), c.shortest_us) << "burst " << i;
    EXPECT_LE(last, setting) << "burst " << i;
  }
  EXPECT_EQ(last.count(), c.shortest_us) << "a run of bursts ends at the shortest pause";
  for (int i = 0; i < 64; ++i) {
    pause.Taken(1);
    last = pause.Next();
  }
  EXPECT_EQ(last, setting) << "the pause does not come back after the bursts";
}

INSTANTIATE_TEST_SUITE_P(Table, GatherPauseTest,
                         ::testing::Values(GatherPauseCase{1, 1}, GatherPauseCase{20, 1}, GatherPauseCase{31, 1},
                                           GatherPauseCase{32, 1}, GatherPauseCase{100, 3},
                                           GatherPauseCase{2000, 62}),
                         [](const ::testing::TestParamInfo<GatherPauseCase>& info) {
                           return std::to_string(info.param.setting_us) + "us";
                         });

// A backlog that never empties: more than 2^31 datagrams between two pauses
// still count as "more than a batch" (the pause shortens, not lengthens).
TEST(GatherPause, ACountBeyondTwoToThe31StillShortensThePause) {
  const std::chrono::microseconds setting(2000);
  GatherPause pause(setting, DriverSocket::kMaxBatch, DriverSocket::kPauseSteps);
  const std::uint64_t calls = (std::uint64_t{1} << 31) / DriverSocket::kMaxBatch + 1;
  for (std::uint64_t i = 0; i < calls; ++i) pause.Taken(DriverSocket::kMaxBatch);
  EXPECT_EQ(pause.Next(), setting / 2);
  pause.Taken(std::numeric_limits<int>::max());
  pause.Taken(std::numeric_limits<int>::max());
  pause.Taken(std::numeric_limits<int>::max());
  EXPECT_EQ(pause.Next(), setting / 4);
}

// Stop ends a gathering pause at once, however long it is, and nothing that
// waited in the socket during the pause is committed after Stop.
TEST(DriverSocket, StopEndsAGatheringPause) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize);
  SocketDriverConfig config = Config(port);
  config.gather_pause_us = 3600u * 1000u * 1000u;  // an hour
  auto driver = Create(config, sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->Start(), 0);
  UdpSender device("127.0.0.1");
  ASSERT_TRUE(device.bound());
  // The first receive call has room for one datagram and fills it; the
  // second has room for two and takes one: the queue is empty, so the
  // thread pauses right after committing it.
  ASSERT_TRUE(device.SendTo(port, "first-10-b"));
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  ASSERT_TRUE(device.SendTo(port, "second-10b"));
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  ASSERT_TRUE(device.SendTo(port, "waiting-10"));  // queued during the pause
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  EXPECT_TRUE(sink.Drain().empty());
  auto* socket = dynamic_cast<DriverSocket*>(driver.get());
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->statistics().accepted, 2u);
}

// When the consumer falls behind, the data buffer's drop policy sheds its
// oldest nodes; the driver's statistics count every node shed, so that
// shed plus still pending is all that was accepted.
TEST(DriverSocket, CountsWhatTheBufferShedsWhenTheConsumerFallsBehind) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize, 8);  // nobody drains it until the end
  SocketDriverConfig config = Config(port);
  config.receive_buffer_bytes = 1u << 20;
  auto buffer = sink.buffer;
  config.shed_count = [buffer]() { return buffer->Shed(); };
  DriverSocket driver(config);
  ASSERT_EQ(sink.Bind(driver), 0);
  ASSERT_EQ(driver.Start(), 0);
  UdpSender device("127.0.0.1");
  constexpr std::uint64_t kSent = 200;
  for (std::uint64_t i = 0; i < kSent; ++i) ASSERT_TRUE(device.SendTo(port, "0123456789abcdef"));
  // Every datagram committed: either shed or still pending.
  EXPECT_TRUE(testing::WaitFor(
      [&] { return buffer->Shed() + static_cast<std::uint64_t>(buffer->Pending(sink.consumer)) == kSent; }));
  EXPECT_EQ(driver.Stop(), 0);
  EXPECT_EQ(driver.Join(), 0);
  const DriverSocket::Statistics s = driver.statistics();
  EXPECT_EQ(s.accepted, kSent);
  EXPECT_GT(s.shed, 0u);
  EXPECT_EQ(s.shed, buffer->Shed());
  EXPECT_EQ(s.shed + sink.Drain().size(), kSent);
}

/// Whether this process may pass net.core.rmem_max (CAP_NET_ADMIN).
bool MayForceReceiveBuffer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 1 << 20;
  const bool forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0;
  ::close(fd);
  return forced;
}

long long ReadProcNumber(const char* path) {
  std::ifstream in(path);
  long long value = -1;
  in >> value;
  return value;
}

// The receive buffer asked is set and what the kernel granted is logged:
// Linux reads back twice a request it honours in full (its bookkeeping).
TEST(DriverSocket, SetsTheReceiveBufferAndLogsWhatTheKernelGranted) {
  struct Case {
    std::uint32_t asked;
    std::string line;
  };
  const long long system_default = ReadProcNumber("/proc/sys/net/core/rmem_default");
  const std::vector<Case> cases = {
      {0, "receive buffer " + std::to_string(system_default) + " bytes (the system default)"},
      {65536, "receive buffer 65536 bytes asked, 131072 bytes granted"},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    SocketDriverConfig config = Config(testing::FreePort(SOCK_DGRAM));
    config.receive_buffer_bytes = c.asked;
    DriverSocket driver(config);
    ASSERT_TRUE(driver.initialised());
    EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] port " + std::to_string(config.port) + ": " + c.line)) << c.asked;
    EXPECT_FALSE(capture.Contains("below the")) << c.asked;
    if (c.asked != 0) {
      EXPECT_EQ(driver.granted_receive_buffer(), static_cast<int>(2 * c.asked));
    }
  }
}

// Above net.core.rmem_max a process with CAP_NET_ADMIN gets the whole
// request (SO_RCVBUFFORCE); any other gets the cap and a warning saying so.
// The test runs the unprivileged case in a child that gives up root.
TEST(DriverSocket, ReceiveBufferAboveTheSystemCapIsForcedOrWarnedAbout) {
  const long long cap = ReadProcNumber("/proc/sys/net/core/rmem_max");
  ASSERT_GT(cap, 0);
  const std::uint32_t asked = static_cast<std::uint32_t>(cap) + (1u << 20);
  auto check = [asked](bool privileged) {
    testing::LogCapture capture;
    SocketDriverConfig config = Config(testing::FreePort(SOCK_DGRAM));
    config.receive_buffer_bytes = asked;
    DriverSocket driver(config);
    bool ok = driver.initialised();
    const bool warned = capture.Contains("below the " + std::to_string(asked) + " bytes asked") &&
                        capture.Contains("net.core.rmem_max");
    if (privileged) {
      ok = ok && driver.granted_receive_buffer() == static_cast<int>(2 * asked) && !warned;
    } else {
      ok = ok && driver.granted_receive_buffer() < static_cast<int>(2 * asked) && warned;
    }
    return ok;
  };
  EXPECT_TRUE(check(MayForceReceiveBuffer()));

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    ::_exit(!MayForceReceiveBuffer() && check(false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not give up root";
}

TEST(DriverSocket, StopEndsTheThreadUnderAFloodOfRefusedDatagrams) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  RawSink sink(kPacketSize);
  testing::LogCapture capture(kLogWarn);  // one INFO line per refused datagram
  auto driver = Create(Config(port), sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->Start(), 0);

  std::atomic<bool> flooding{true};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&]() {
    UdpSender device("127.0.0.1");
    while (flooding.load()) {
      if (device.SendTo(port, "refused")) sent.fetch_add(1);
    }
  });
  // Let the flood run for longer than one poll wait, so the receive call
  // never times out while the driver is being stopped.
  testing::WaitFor([&]() { return sent.load() > 0; });  // a loaded machine may start the flood late
  testing::WaitFor([&]() { return sent.load() > 20000; }, 1500);
  const bool stopped = testing::StopAndJoinWithin(driver);
  flooding.store(false);
  flood.join();
  EXPECT_TRUE(stopped);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(DriverSocket, FollowsTheDriverContract) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  testing::LogCapture capture;
  DriverSocket driver(Config(port));
  ASSERT_TRUE(driver.initialised());
  EXPECT_EQ(driver.Join(), 0);  // never started
  EXPECT_EQ(driver.Start(), -64);
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] Empty get callback or return callback"));
  EXPECT_TRUE(capture.Contains("no init error"));
  EXPECT_EQ(driver.Send(RawData{}), -8);

  RawSink first(kPacketSize);
  RawSink second(kPacketSize);
  ASSERT_EQ(first.Bind(driver), 0);
  ASSERT_EQ(driver.Start(), 0);
  capture.Clear();
  EXPECT_EQ(second.Bind(driver), -4);
  EXPECT_TRUE(capture.Contains("Can't set callback after thread started"));
  EXPECT_TRUE(capture.Contains("Internal error"));
  UdpSender device("127.0.0.1");
  ASSERT_TRUE(device.SendTo(port, "to-first-1"));
  EXPECT_EQ(first.Collect(1).size(), 1u);

  // After Stop and Join new callbacks are taken and a second run uses them.
  EXPECT_EQ(driver.Stop(), 0);
  EXPECT_EQ(driver.Join(), 0);
  ASSERT_EQ(second.Bind(driver), 0);
  ASSERT_EQ(driver.Start(), 0);
  ASSERT_TRUE(device.SendTo(port, "to-second1"));
  const auto packets = second.Collect(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(testing::Text(packets[0]), "to-second1");
  EXPECT_TRUE(first.Drain().empty());

  // A second driver on a port that is taken fails to bind and refuses Start.
  capture.Clear();
  DriverSocket clash(Config(port));
  EXPECT_FALSE(clash.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_SOCKET] Cannot bind socket to port " + std::to_string(port)));
  RawSink third(kPacketSize);
  ASSERT_EQ(third.Bind(clash), 0);
  EXPECT_EQ(clash.Start(), -4);
}

TEST(DriverSocket, UnparsableSourceAddressDeliversNothing) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  SocketDriverConfig config = Config(port);
  config.source_ip = "localhost";  // not a dotted quad: the filter stays 0.0.0.0
  DriverSocket driver(config);
  ASSERT_TRUE(driver.initialised());
  UdpSender device("127.0.0.1");
  ASSERT_TRUE(device.SendTo(port, "dropped-10"));
  RawData data;
  std::uint8_t area[kPacketSize];
  data.data = area;
  // The datagram is read and dropped; with the driver not running the call
  // then returns instead of waiting for more.
  EXPECT_EQ(driver.GetPacket(&data), -1);
  EXPECT_EQ(data.size, 0u);
}

std::int64_t g_log_now = 0;
std::int64_t LogNow() { return g_log_now; }

TEST(DriverSocket, SilentPortGivesOneTimeOutLinePerIntervalNamingNoMaker) {
  const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
  DriverSocket driver(Config(port));
  ASSERT_TRUE(driver.initialised());
  testing::LogCapture capture;
  // The log's clock stands still: three poll time-outs fall in one interval.
  g_log_now = 1700000000LL * 1000000000LL;
  log_detail::SetRateLimitClock(&LogNow);
  RawData data;
  std::uint8_t area[kPacketSize];
  data.data = area;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(driver.GetPacket(&data), -1);
  // Once the interval has passed, the next line counts what was left out.
  g_log_now += 10LL * 1000000000LL;
  EXPECT_EQ(driver.GetPacket(&data), -1);
  log_detail::SetRateLimitClock(nullptr);

  std::vector<std::string> lines;
  for (const auto& text : capture.Texts()) {
    if (text.find("poll() timeout") != std::string::npos) lines.push_back(text);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[DRIVER_SOCKET] 1 poll() timeout: no datagram on port " + std::to_string(port)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[DRIVER_SOCKET] 3 poll() timeout"), std::string::npos) << lines[1];
  // The driver serves Hesai lidars too: no maker in the line.
  EXPECT_FALSE(capture.Contains("Velodyne"));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
