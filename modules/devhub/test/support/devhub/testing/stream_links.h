// Test support: the two byte-stream links the TCP and serial drivers read,
// each with the peer end the test plays, and the driver made for it through
// the factory. The Link types give the hang-up and restart tests one shape
// over both links.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/buffers.h"
#include "driver/driver_asio_serial.h"
#include "driver/driver_asio_tcp.h"

namespace orvanta {
namespace testing {

/// Element capacity of the buffers the stream drivers fill in these tests.
constexpr std::uint32_t kStreamCapacity = 64;

/// A pseudo-terminal pair: the driver opens the device end, the test plays
/// the device on the controlling end.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    int device = -1;
    if (openpty(&master_, &device, name, nullptr, nullptr) == 0) {
      path_ = name;
      // The driver opens the device by its path; this descriptor is not needed.
      ::close(device);
    }
  }
  ~PtyPair() { CloseMaster(); }
  bool ok() const { return master_ != -1 && !path_.empty(); }
  const std::string& path() const { return path_; }

  bool Write(const std::string& text) {
    return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  /// Reads exactly `n` bytes (hang guard: 30 s).
  std::string ReadExactly(std::size_t n) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(master_, chunk, std::min(sizeof(chunk), n - out.size()));
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }
  void CloseMaster() {
    if (master_ != -1) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

/// A one-connection TCP server on 127.0.0.1 with an ephemeral port.
class LoopbackServer {
 public:
  explicit LoopbackServer(int backlog = 1) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listen_fd_, backlog) == 0 &&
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
  /// Reads exactly `n` bytes (hang guard: 30 s).
  std::string ReadExactly(std::size_t n) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

inline sensor::AsioSerialDriverConfig SerialConfig(const std::string& device, std::uint32_t baud_rate = 115200,
                                                   std::uint32_t read_size = 8) {
  sensor::AsioSerialDriverConfig config;
  config.device = device;
  config.baud_rate = baud_rate;
  config.read_size = read_size;
  return config;
}

inline sensor::AsioTCPDriverConfig TcpConfig(const std::string& port, std::uint32_t read_size = 4) {
  sensor::AsioTCPDriverConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.read_size = read_size;
  return config;
}

/// A driver of `type` made by the factory and bound to `sink`.
template <typename Config>
std::shared_ptr<sensor::DriverBase<RawData>> CreateStreamDriver(sensor::DriverType type, const Config& config,
                                                                RawSink& sink) {
  sensor::DriverFactoryConfig<RawData> factory_config;
  factory_config.driver_type = type;
  factory_config.driver_config = Any(config);
  factory_config.data_config.data_size = kStreamCapacity;
  return sensor::DriverFactory::create_driver<RawData>(factory_config, sink.buffer);
}

/// The serial link: a pseudo-terminal whose controlling end plays the device.
struct SerialLink {
  using Driver = sensor::DriverAsioSerial;
  /// What the driver logs for the read that fails after the hang-up.
  static constexpr const char* kHangUpLine = "Read message timeout...Error: ";

  bool Ready() const { return pty.ok(); }
  std::shared_ptr<sensor::DriverBase<RawData>> Create(RawSink& sink, std::uint32_t read_size = 8) {
    return CreateStreamDriver(sensor::ASIO_SERIAL, SerialConfig(pty.path(), 115200, read_size), sink);
  }
  /// Completes the link after the driver was made (nothing to do for a device).
  bool Connect() { return true; }
  bool Write(const std::string& text) { return pty.Write(text); }
  void HangUp() { pty.CloseMaster(); }

  PtyPair pty;
};

/// The TCP link: a loopback server that accepts the driver's connection.
struct TcpLink {
  using Driver = sensor::DriverAsioTCP;
  static constexpr const char* kHangUpLine = "Read message timeout...Error: End of file";

  bool Ready() const { return true; }
  std::shared_ptr<sensor::DriverBase<RawData>> Create(RawSink& sink, std::uint32_t read_size = 4) {
    return CreateStreamDriver(sensor::ASIO_TCP, TcpConfig(server.port(), read_size), sink);
  }
  /// Accepts the connection the driver opened in its constructor.
  bool Connect() { return server.Accept(); }
  bool Write(const std::string& text) { return server.Write(text); }
  void HangUp() { server.CloseConnection(); }

  LoopbackServer server;
};

}  // namespace testing
}  // namespace orvanta
