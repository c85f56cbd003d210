/*
 * Turns batches of monitor summaries into a table with one entry per type and copies entries from
 * it into protobuf replies. A new batch replaces only the types it contains; the others keep their
 * older summary and stamp. Both forms of GetSummary go through the same filter, so a request for
 * one type and a request for all apply equal rules.
 */
#include "monitor_grpc_service.h"

namespace {

using Entry = std::pair<std::uint64_t, orvanta::monitor::MonitorSummary>;

void AppendIfKept(const Entry& entry, const monitor::SummaryRequest& request, monitor::SummaryReply* reply) {
  const auto& [timestamp_ns, summary] = entry;
  // Both bounds are inclusive; levels compare as signed numbers, so a summary
  // of level -1 (unset) passes only a request for UNSET or lower.
  if (summary.level < static_cast<std::int32_t>(request.min_level())) return;
  // A request that leaves after_time_ns at its default 0 drops nothing here, as the stamp is
  // unsigned.
  if (timestamp_ns < request.after_time_ns()) return;
  monitor::Summary* out = reply->add_data();
  out->set_type(summary.type);
  out->set_timestamp_ns(timestamp_ns);
  out->set_level(static_cast<monitor::Level>(summary.level));
  out->set_summary_data(summary.summary_data);
  out->set_suggestion(summary.suggestion);
}

}  // namespace

void MonitorServiceImpl::set_summary(const std::uint64_t& timestamp_ns,
                                     const std::vector<orvanta::monitor::MonitorSummary>& summaries) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& summary : summaries) {
    // Creates the entry when a type is first seen. Entries are not erased, so a type stays listed
    // from then on.
    Entry& entry = summaries_[summary.type];
    entry.first = timestamp_ns;
    entry.second = summary;
  }
}

grpc::Status MonitorServiceImpl::GetSummary(grpc::ServerContext* /*context*/, const monitor::SummaryRequest* request,
                                            monitor::SummaryReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!request->type().empty()) {
    const auto it = summaries_.find(request->type());
    if (it != summaries_.end()) AppendIfKept(it->second, *request, reply);
    return grpc::Status::OK;
  }
  // The table is unordered, so clients cannot rely on the order of the replies.
  for (const auto& [type, entry] : summaries_) AppendIfKept(entry, *request, reply);
  return grpc::Status::OK;
}

grpc::Status MonitorServiceImpl::GetSummaryType(grpc::ServerContext* /*context*/,
                                                const monitor::SummaryTypeRequest* /*request*/,
                                                monitor::SummaryTypeReply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [type, entry] : summaries_) reply->add_types(type);
  return grpc::Status::OK;
}
