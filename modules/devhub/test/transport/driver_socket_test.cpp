// UDP socket driver on loopback: sender filter, cut and refused datagrams,
// stamps on an injected clock, Stop under a flood, and the driver contract.
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/transport.h"
#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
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

TEST(DriverSocket, StampsTheMiddleOfTheReceiveWindowPlusTheOffset) {
  // Every receive call reads the clock twice: before its wait and after the
  // accepted datagram. With the datagrams queued, each call reads 100.9 s
  // then 101.3 s.
  testing::ScriptedClock clock({Packed(100, 900000000), Packed(101, 300000000)});
  clock.Cycle();
  testing::ClockGuard guard(&clock);

  struct Case {
    std::int64_t offset;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{0, 101100000000ULL}, Case{5000, 101100005000ULL}}) {
    const std::uint16_t port = testing::FreePort(SOCK_DGRAM);
    RawSink sink(kPacketSize);
    auto driver = Create(Config(port, c.offset), sink);
    ASSERT_NE(driver, nullptr);
    UdpSender device("127.0.0.1");
    ASSERT_TRUE(device.SendTo(port, "stamp-0001"));
    ASSERT_TRUE(device.SendTo(port, "stamp-0002"));
    ASSERT_EQ(driver->Start(), 0);
    const auto packets = sink.Collect(2);
    EXPECT_TRUE(testing::StopAndJoinWithin(driver));
    ASSERT_EQ(packets.size(), 2u);
    for (const auto& p : packets) EXPECT_EQ(p.stamp, c.expected) << "offset " << c.offset;
  }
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
