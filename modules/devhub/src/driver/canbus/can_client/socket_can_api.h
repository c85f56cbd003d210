// The operating-system calls of the SocketCAN client, behind an interface of
// our own so that tests can stand in for the kernel (a machine without
// PF_CAN support cannot open a CAN socket at all).
//
// Every call has the contract of the C library function of the same name:
// -1 (or 0 for IfNameToIndex) on failure with errno set.
#pragma once

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace orvanta {
namespace sensor {
namespace can_client {

class SocketCanApi {
 public:
  virtual ~SocketCanApi() = default;

  virtual int Socket(int domain, int type, int protocol) = 0;
  virtual unsigned int IfNameToIndex(const char* name) = 0;
  virtual int SetSockOpt(int fd, int level, int option, const void* value, socklen_t length) = 0;
  virtual int Bind(int fd, const struct sockaddr* address, socklen_t length) = 0;
  virtual ssize_t Write(int fd, const void* data, std::size_t length) = 0;
  virtual int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) = 0;
  virtual ssize_t RecvMsg(int fd, struct msghdr* message, int flags) = 0;
  virtual int Close(int fd) = 0;
};

/// The real Linux calls.
std::shared_ptr<SocketCanApi> LinuxSocketCanApi();

/// The calls a newly constructed SocketCanClient uses: the Linux calls unless
/// a test installed its own. A client keeps the api it was built with.
std::shared_ptr<SocketCanApi> DefaultSocketCanApi();

/// Installs `api` for clients constructed from now on; nullptr restores the
/// Linux calls. Meant for tests; thread-safe.
void SetDefaultSocketCanApi(std::shared_ptr<SocketCanApi> api);

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
