// TCP client driver against a loopback server: chunks in order, Send, refused
// connections, a server that closes, Stop on a silent connection, stamps.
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

#include "../support/transport.h"
#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "driver/driver_asio_tcp.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::Packed;
using testing::RawSink;

constexpr std::uint32_t kCapacity = 64;

/// A one-connection TCP server on 127.0.0.1 with an ephemeral port.
class LoopbackServer {
 public:
  explicit LoopbackServer(int backlog = 1) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listen_fd_, backlog) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~LoopbackServer() {
    CloseConnection();
    if (listen_fd_ != -1) ::close(listen_fd_);
  }
  std::string port() const { return std::to_string(port_); }

  /// Accepts the driver's connection (it connects in its constructor, which
  /// returns once the connection is in the backlog).
  bool Accept() {
    conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd_ != -1;
  }
  bool Write(const std::string& text) {
    return ::send(conn_fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  /// Reads exactly `n` bytes (hang guard: 5 s).
  std::string ReadExactly(std::size_t n) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd pfd{conn_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::recv(conn_fd_, chunk, std::min(sizeof(chunk), n - out.size()), 0);
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }
  void CloseConnection() {
    if (conn_fd_ != -1) ::close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
};

AsioTCPDriverConfig Config(const std::string& port, std::uint32_t read_size = 4) {
  AsioTCPDriverConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.read_size = read_size;
  return config;
}

std::shared_ptr<DriverBase<RawData>> Create(const AsioTCPDriverConfig& config, RawSink& sink) {
  DriverFactoryConfig<RawData> factory_config;
  factory_config.driver_type = ASIO_TCP;
  factory_config.driver_config = Any(config);
  factory_config.data_config.data_size = kCapacity;
  return DriverFactory::create_driver<RawData>(factory_config, sink.buffer);
}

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
  RawSink sink(kCapacity);
  auto driver = Create(Config(server.port()), sink);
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
  DriverAsioTCP driver(Config(std::to_string(testing::FreePort(SOCK_STREAM))));
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(driver.initialised());
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] TCP Exception: connect: Connection refused"));
  EXPECT_TRUE(capture.Contains("ins error"));

  RawSink sink(kCapacity);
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
  DriverAsioTCP driver(Config(server.port()));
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
  DriverAsioTCP driver(Config("no-such-service-orvanta"));
  EXPECT_FALSE(driver.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_TCP] TCP Exception: resolve"));
  std::uint8_t byte = 1;
  RawData record;
  record.data = &byte;
  record.size = 1;
  EXPECT_EQ(driver.Send(record), -51);  // no socket was ever made
}

TEST(DriverAsioTCP, AServerThatClosesDoesNotMakeTheDriverSpin) {
  LoopbackServer server;
  RawSink sink(kCapacity);
  testing::LogCapture capture;
  testing::FreshRateLimitWindow fresh_window;
  auto created = Create(Config(server.port()), sink);
  auto* driver = dynamic_cast<DriverAsioTCP*>(created.get());
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ(created->Start(), 0);
  ASSERT_TRUE(server.Write("xy"));
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  server.CloseConnection();

  ASSERT_TRUE(testing::WaitFor([&]() { return driver->failed_reads() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // A driver that retried at once would have failed thousands of reads.
  const std::uint64_t failed = driver->failed_reads();
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 10u);
  EXPECT_TRUE(capture.Contains("Read message timeout...Error: End of file"));
  EXPECT_TRUE(testing::StopAndJoinWithin(created));
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(DriverAsioTCP, StopEndsASilentConnectionAndASecondRunReadsOn) {
  LoopbackServer server;
  RawSink sink(kCapacity);
  auto driver = Create(Config(server.port()), sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(server.Accept());
  ASSERT_EQ(driver->Start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread waits in its read
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));

  ASSERT_EQ(driver->Start(), 0);
  ASSERT_TRUE(server.Write("abc"));
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(testing::Text(packets[0]).substr(0, 1), "a");
}

TEST(DriverAsioTCP, StampsTheProcessClockAfterTheRead) {
  testing::ScriptedClock clock({Packed(100, 250000000)});
  testing::ClockGuard guard(&clock);
  LoopbackServer server;
  RawSink sink(kCapacity);
  auto driver = Create(Config(server.port(), 16), sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Write("stamp"));
  ASSERT_EQ(driver->Start(), 0);
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0].stamp, 100250000000ULL);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
