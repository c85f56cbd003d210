// Bring-up of the monitor's gRPC server: the summary service, the standard
// health checking service and proto reflection on one insecure port.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "monitor_grpc_service.h"

/// Why `address` is not a listening address HOST:PORT (a non-empty host and
/// a decimal port from 1 to 65535, or 0 for a free one); empty when it is
/// one. Whether the host is an address of this machine shows only when the
/// server binds it.
std::string ListenAddressProblem(const std::string& address);

/// Builds and starts the server on `address` ("host:port"; port 0 picks a
/// free one, reported through `selected_port` and in the listening line).
/// Logs "Server listening on " with the address (tag MONITOR) when it
/// serves; when the server cannot be
/// built or the address cannot be bound, logs an ERROR naming the address and
/// returns null. A port that another socket holds is a failure: the server
/// does not share ports (no SO_REUSEPORT), so it never splits the clients of
/// another server.
std::unique_ptr<grpc::Server> StartMonitorServer(const std::string& address, MonitorServiceImpl* service,
                                                 int* selected_port = nullptr);
