// A client of the monitor's gRPC service monitor.Monitor: asks which summary
// types the monitor holds (GetSummaryType), then for the latest summary of
// every type, or of one (GetSummary), and prints each with its level and time
// stamp, followed by its JSON text.
//   monitor_summary [--type TYPE] [HOST:PORT]      (default 127.0.0.1:50052)
// Exit status 0 when the service answered (also with no summary yet), 1 when
// it could not be reached, 2 on a usage error.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "monitor.grpc.pb.h"

namespace {

constexpr char kUsage[] = "usage: monitor_summary [--type TYPE] [HOST:PORT]   (default 127.0.0.1:50052)\n";

// A deadline per call, so that an absent monitor ends the program.
void SetDeadline(grpc::ClientContext* context) {
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1:50052";
  std::string type;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.empty() && arg[0] != '-') {
      address = arg;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  const auto stub = monitor::Monitor::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));

  grpc::ClientContext types_context;
  SetDeadline(&types_context);
  monitor::SummaryTypeReply types;
  grpc::Status status = stub->GetSummaryType(&types_context, monitor::SummaryTypeRequest(), &types);
  if (!status.ok()) {
    std::fprintf(stderr, "monitor_summary: %s: %s\n", address.c_str(), status.error_message().c_str());
    return 1;
  }
  std::printf("summary types:");
  for (const std::string& t : types.types()) std::printf(" %s", t.c_str());
  std::printf("\n");

  // Every level: the service leaves out summaries below min_level, and the
  // lowest level is UNSET (-1), below the default INTO (0).
  monitor::SummaryRequest request;
  request.set_type(type);
  request.set_min_level(monitor::UNSET);
  request.set_after_time_ns(0);
  grpc::ClientContext summary_context;
  SetDeadline(&summary_context);
  monitor::SummaryReply reply;
  status = stub->GetSummary(&summary_context, request, &reply);
  if (!status.ok()) {
    std::fprintf(stderr, "monitor_summary: %s: %s\n", address.c_str(), status.error_message().c_str());
    return 1;
  }
  if (reply.data().empty()) {
    std::printf("no summary%s%s\n", type.empty() ? "" : " of type ", type.c_str());
  }
  for (const monitor::Summary& summary : reply.data()) {
    // A level outside the enumeration travels as its number.
    const std::string& name = monitor::Level_Name(summary.level());
    std::printf("%s  level %s  stamped %llu ns\n%s\n", summary.type().c_str(),
                name.empty() ? std::to_string(summary.level()).c_str() : name.c_str(),
                static_cast<unsigned long long>(summary.timestamp_ns()), summary.summary_data().c_str());
    if (!summary.suggestion().empty()) std::printf("suggestion: %s\n", summary.suggestion().c_str());
  }
  return 0;
}
