#include "monitor_server.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

#include "groundwork/log.h"

std::unique_ptr<grpc::Server> StartMonitorServer(const std::string& address, MonitorServiceImpl* service,
                                                 int* selected_port) {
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
                         << ": the address cannot be bound; summaries are not served";
    if (server) server->Shutdown();
    return nullptr;
  }
  ORV_INFO("MONITOR") << "Server listening on " << address;
  return server;
}
