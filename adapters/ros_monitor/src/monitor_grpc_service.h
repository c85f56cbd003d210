// The monitor's gRPC summary service: keeps the latest summary of every type
// with the time stamp of the batch that brought it, and answers GetSummary
// (type, level and time filters) and GetSummaryType from that table.
//
// Threading: the node's timer thread calls set_summary, the gRPC server's
// threads call the two handlers; one mutex guards the table and each
// operation holds it for its whole run (copies into the reply included). No
// other lock is taken under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "manager/monitor_summary.h"
#include "monitor.grpc.pb.h"

class MonitorServiceImpl : public monitor::Monitor::Service {
 public:
  MonitorServiceImpl() = default;
  ~MonitorServiceImpl() override = default;

  /// Stores each summary of the batch under its type with `timestamp_ns`; a
  /// later summary of one type in the batch overwrites an earlier one.
  void set_summary(const std::uint64_t& timestamp_ns,
                   const std::vector<orvanta::monitor::MonitorSummary>& summaries);

  /// The stored summaries of the requested type (every type when empty) whose
  /// level is at least `min_level` and time stamp at least `after_time_ns`.
  /// Always OK; an unknown type gives an empty reply.
  grpc::Status GetSummary(grpc::ServerContext* context, const monitor::SummaryRequest* request,
                          monitor::SummaryReply* reply) override;

  /// Every type stored so far. Always OK.
  grpc::Status GetSummaryType(grpc::ServerContext* context, const monitor::SummaryTypeRequest* request,
                              monitor::SummaryTypeReply* reply) override;

 private:
  std::unordered_map<std::string, std::pair<std::uint64_t, orvanta::monitor::MonitorSummary>> summaries_;
  std::mutex mutex_;
};
