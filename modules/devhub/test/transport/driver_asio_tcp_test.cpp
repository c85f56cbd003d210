// TCP client driver against a loopback server: chunks in order, Send and
// refused, unanswered and unresolvable connections (the hang-up, restart and
// stamp tests run over both stream links in stream_link_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/stream_links.h"
#include "devhub/testing/transport.h"
#include "driver/driver_asio_tcp.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LoopbackServer;
using testing::RawSink;

std::string Concatenate(const std::vector<testing::Packet>& packets, std::uint32_t read_size) {
  std::string all;
  for (const auto& p : packets) {
    EXPECT_GE(p.bytes.size(), 1u);
    EXPECT_LE(p.bytes.size(), read_size);
    all += testing::Text(p);
  }
  return all;
}

TEST(DriverAsioTCP, ChunksArriveInOrderAndSendWritesAllBytes) {
  LoopbackServer server;
  RawSink sink(testing::kStreamCapacity);
  auto driver = testing::CreateStreamDriver(ASIO_TCP, testing::TcpConfig(server.port()), sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(server.Accept());

  // Commands go out before Start, as the INS facade sends them.
  std::string command(3000, '\0');
  for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<char>('a' + i % 26);
  RawData record;
  record.data = reinterpret_cast<std::uint8_t*>(&command[0]);
  record.size = static_cast<std::uint32_t>(command.size());
  EXPECT_EQ(driver->Send(record), 0);
  EXPECT_EQ(server.ReadExactly(command.size()), command);
  EXPECT_EQ(driver->Send(RawData{}), 0);  // nothing to write

  ASSERT_EQ(driver->Start(), 0);
  const std::string chunks[] = {"#BESTPOS", "A,COM1,0", ";", "1,2,3*ab\r\n", "#INSPVAXA"};
  std::string expected;
  for (const auto& chunk : chunks) {
    ASSERT_TRUE(server.Write(chunk));
    expected += chunk;
  }
  // Each read delivers 1 to read_size bytes; the stream comes out whole.
  std::vector<testing::Packet> packets;
  testing::WaitFor([&]() {
    for (auto& p : sink.Drain()) packets.push_back(std::move(p));
    std::size_t total = 0;
    for (const auto& p : packets) total += p.bytes.size();
    return total >= expected.size();
  });
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  EXPECT_EQ(Concatenate(packets, 4), expected);
}

TEST(DriverAsioTCP, ARefusedConnectionFailsWithinTheDeadline) {
  testing::LogCapture capture;
  const auto begin = std::chrono::steady_clock::now();
  DriverAsioTCP driver(testing::TcpConfig(std::to_string(testing::FreePort(SOCK_STREAM))));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(driver.initialised());
  // The refusal, not the 3 s deadline, ended the connect: its message tells
  // the two apart, so the time is only a hang guard (a loaded machine may
  // take seconds to schedule the driver).
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] TCP Exception: connect: Connection refused"));
  EXPECT_FALSE(capture.Contains("Connection timed out"));
  EXPECT_TRUE(capture.Contains("ins error"));

  RawSink sink(testing::kStreamCapacity);
  ASSERT_EQ(sink.Bind(driver), 0);
  EXPECT_EQ(driver.Start(), -4);
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] Socket not inited!"));
  std::uint8_t byte = 1;
  RawData record;
  record.data = &byte;
  record.size = 1;
  EXPECT_EQ(driver.Send(record), -51);
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] Configured Exception: "));
}

TEST(DriverAsioTCP, AConnectionNotAnsweredWithinThreeSecondsTimesOut) {
  // A listener whose backlog is full leaves further connects unanswered.
  LoopbackServer server(0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.port())));
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  testing::LogCapture capture;
  const auto begin = std::chrono::steady_clock::now();
  DriverAsioTCP driver(testing::TcpConfig(server.port()));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ::close(filler);
  EXPECT_FALSE(driver.initialised());
  EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
  EXPECT_LT(elapsed, std::chrono::seconds(10));  // hang guard
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] TCP Exception: Connection timed out"));
  EXPECT_TRUE(capture.Contains("ins error"));
}

TEST(DriverAsioTCP, AnUnknownServiceFailsAtResolution) {
  testing::LogCapture capture;
  DriverAsioTCP driver(testing::TcpConfig("no-such-service-orvanta"));
  EXPECT_FALSE(driver.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] TCP Exception: resolve"));
  std::uint8_t byte = 1;
  RawData record;
  record.data = &byte;
  record.size = 1;
  EXPECT_EQ(driver.Send(record), -51);  // no socket was ever made
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
