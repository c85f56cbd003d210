// set_summary against GetSummary and GetSummaryType from several threads; the
// test target is built with ThreadSanitizer. Invariants: every reply is one
// consistent state (each summary's text names the batch stamp it came with),
// a reader never sees a type's stamp go back, and every type keeps one entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "monitor_grpc_service.h"

namespace {

using orvanta::monitor::MonitorSummary;

MonitorSummary Stamped(const std::string& type, std::uint64_t stamp) {
  MonitorSummary s;
  s.type = type;
  s.level = 0;
  s.summary_data = type + "@" + std::to_string(stamp);
  return s;
}

TEST(MonitorServiceStressTest, ReadersSeeWholeBatchesAndStampsNeverGoBack) {
  MonitorServiceImpl service;
  constexpr std::uint64_t kBatches = 2000;
  const std::vector<std::string> types{"node_status", "system_resource", "third"};
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};

  std::thread writer([&] {
    for (std::uint64_t stamp = 1; stamp <= kBatches; ++stamp) {
      std::vector<MonitorSummary> batch;
      // An older copy first: the later summary of one type must win.
      for (const auto& type : types) batch.push_back(Stamped(type, stamp - 1));
      for (const auto& type : types) batch.push_back(Stamped(type, stamp));
      service.set_summary(stamp, batch);
    }
    writing = false;
  });

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::map<std::string, std::uint64_t> last;
      while (writing.load()) {
        monitor::SummaryRequest request;
        if (r == 1) request.set_type("third");
        monitor::SummaryReply reply;
        service.GetSummary(nullptr, &request, &reply);
        std::map<std::string, int> seen;
        for (const auto& s : reply.data()) {
          if (s.summary_data() != s.type() + "@" + std::to_string(s.timestamp_ns())) ++failures;
          if (s.timestamp_ns() < last[s.type()]) ++failures;
          last[s.type()] = s.timestamp_ns();
          if (++seen[s.type()] > 1) ++failures;
        }
        monitor::SummaryTypeReply types_reply;
        service.GetSummaryType(nullptr, nullptr, &types_reply);
        if (types_reply.types_size() > 3) ++failures;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);

  monitor::SummaryRequest all;
  monitor::SummaryReply reply;
  ASSERT_TRUE(service.GetSummary(nullptr, &all, &reply).ok());
  ASSERT_EQ(reply.data_size(), 3);
  for (const auto& s : reply.data()) EXPECT_EQ(s.timestamp_ns(), kBatches);
}

}  // namespace
