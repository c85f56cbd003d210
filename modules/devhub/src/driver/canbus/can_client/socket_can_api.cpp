#include "driver/canbus/can_client/socket_can_api.h"

#include <unistd.h>

#include <mutex>

namespace orvanta {
namespace sensor {
namespace can_client {
namespace {

class LinuxApi final : public SocketCanApi {
 public:
  int Socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
  unsigned int IfNameToIndex(const char* name) override { return ::if_nametoindex(name); }
  int SetSockOpt(int fd, int level, int option, const void* value, socklen_t length) override {
    return ::setsockopt(fd, level, option, value, length);
  }
  int Bind(int fd, const struct sockaddr* address, socklen_t length) override {
    return ::bind(fd, address, length);
  }
  ssize_t Write(int fd, const void* data, std::size_t length) override { return ::write(fd, data, length); }
  int Poll(struct pollfd* fds, nfds_t count, int timeout_ms) override { return ::poll(fds, count, timeout_ms); }
  ssize_t RecvMsg(int fd, struct msghdr* message, int flags) override { return ::recvmsg(fd, message, flags); }
  int Close(int fd) override { return ::close(fd); }
};

std::mutex& ApiMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<SocketCanApi>& InstalledApi() {
  static std::shared_ptr<SocketCanApi> api;
  return api;
}

}  // namespace

std::shared_ptr<SocketCanApi> LinuxSocketCanApi() {
  static const std::shared_ptr<SocketCanApi> api = std::make_shared<LinuxApi>();
  return api;
}

std::shared_ptr<SocketCanApi> DefaultSocketCanApi() {
  std::lock_guard<std::mutex> lock(ApiMutex());
  if (InstalledApi()) return InstalledApi();
  return LinuxSocketCanApi();
}

void SetDefaultSocketCanApi(std::shared_ptr<SocketCanApi> api) {
  std::lock_guard<std::mutex> lock(ApiMutex());
  InstalledApi() = std::move(api);
}

}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
