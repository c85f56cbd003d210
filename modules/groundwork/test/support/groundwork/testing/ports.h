// Test support: a loopback port for a program under test to bind.
//
//   const std::uint16_t port = orvanta::testing::FreePort(SOCK_DGRAM);
//   ASSERT_NE(port, 0);
//   ... start a driver, a node or a server on 127.0.0.1:port ...
//
// The port is bound and released at once, so another process may take it
// before the caller binds it; the kernel hands out ephemeral ports in turn,
// which makes that rare enough for tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvanta {
namespace testing {

/// A port on 127.0.0.1 that was free a moment ago for sockets of `type`
/// (SOCK_DGRAM or SOCK_STREAM); 0 when none could be found.
inline std::uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd == -1) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testing
}  // namespace orvanta
