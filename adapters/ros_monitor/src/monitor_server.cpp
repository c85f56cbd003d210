/*
 * Checks a listening address as text, then builds the gRPC server on it and confirms that the port
 * was really bound. The caller receives a running server or null with the reason logged. The
 * service is registered by pointer and stays the caller's, so it must outlive the server.
 */
#include "monitor_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

#include <cstddef>

#include "groundwork/log.h"

std::string ListenAddressProblem(const std::string& address) {
  // The last colon separates the port, so a bracketed IPv6 host keeps its own: "[::1]:50052"
  // splits into "[::1]" and "50052".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "no :PORT";
  if (colon == 0) return "no host before :PORT";
  // The check below limits the length to 5 digits before std::stoi runs, so the conversion cannot
  // overflow: "99999" is converted and refused by range, "100000" by length.
  const std::string port = address.substr(colon + 1);
  if (port.empty()) return "no port after the host";
  // gRPC takes a port above 65535 modulo 65536 and an empty one as 443, so
  // the range is checked here.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return "port " + port + " is not a number from 1 to 65535 (0: a free port)";
  }
  return "";
}

std::unique_ptr<grpc::Server> StartMonitorServer(const std::string& address, MonitorServiceImpl* service,
                                                 int* selected_port) {
  // Set first, so that the early return for a malformed address reports 0 as well.
  if (selected_port != nullptr) *selected_port = 0;
  const std::string problem = ListenAddressProblem(address);
  if (!problem.empty()) {
    ORV_ERROR("MONITOR") << "Failed to start the gRPC server on " << address << ": not HOST:PORT, " << problem;
    return nullptr;
  }
  // This and the reflection plugin are process-wide settings that the builder picks up, so they
  // come before it.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (selected_port != nullptr) *selected_port = server ? port : 0;
  // BuildAndStart gives a server only when every port was bound; the port
  // check covers a server that started without its listening port.
  if (!server || port == 0) {
    ORV_ERROR("MONITOR") << "Failed to start the gRPC server on " << address
                         << ": the address cannot be bound (taken, or not an address of this machine)";
    if (server) server->Shutdown();
    return nullptr;
  }
  const std::string given_port = ":" + std::to_string(port);
  const bool port_in_address = address.size() >= given_port.size() &&
                               address.compare(address.size() - given_port.size(), given_port.size(), given_port) == 0;
  if (!port_in_address) {  // a free port was asked for
    ORV_INFO("MONITOR") << "Server listening on " << address << " (port " << port << ")";
  } else {
    ORV_INFO("MONITOR") << "Server listening on " << address;
  }
  return server;
}
