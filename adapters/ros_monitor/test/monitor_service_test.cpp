// The summary service over gRPC on loopback, with the generated client.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "health.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "monitor_grpc_service.h"
#include "monitor_server.h"

namespace {

using orvanta::monitor::MonitorSummary;

// Serves both as the batch stamp of "max" and as an after bound, so the time filter is also tried
// where no larger stamp exists.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The level is a plain int so that tests can store values outside the enum, such as -1 or 7. The
// suggestion is derived from the type, which lets a test tell whose advice came back.
MonitorSummary Make(const std::string& type, int level, const std::string& data = "{}") {
  MonitorSummary s;
  s.type = type;
  s.level = level;
  s.summary_data = data;
  s.suggestion = "advice for " + type;
  return s;
}

// Each test gets its own service and its own running server, so no summary leaks from one test to
// the next. Tests write directly through service_ and read back through the stub, so replies have
// passed through gRPC serialization.
class MonitorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs in parallel do not collide; port_ receives
    // the one chosen and the channel is built from it.
    server_ = StartMonitorServer("127.0.0.1:0", &service_, &port_);
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // server_ for null.
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    stub_ = monitor::Monitor::NewStub(channel_);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // An empty type asks for all types, and after is an inclusive lower bound on the stamp. The cast
  // lets a test send a level the enum does not name, such as -5. Failure is reported with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  monitor::SummaryReply Get(const std::string& type, int min_level, std::uint64_t after) {
    monitor::SummaryRequest request;
    request.set_type(type);
    request.set_min_level(static_cast<monitor::Level>(min_level));
    request.set_after_time_ns(after);
    monitor::SummaryReply reply;
    grpc::ClientContext context;
    // A gRPC call has no deadline by default, so without this a stuck server would hang the test
    // instead of failing it.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = stub_->GetSummary(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  std::vector<std::string> Types() {
    monitor::SummaryTypeReply reply;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const grpc::Status status = stub_->GetSummaryType(&context, monitor::SummaryTypeRequest(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::string> types(reply.types().begin(), reply.types().end());
    // Sorted so that tests do not depend on the order in which the service lists its types.
    std::sort(types.begin(), types.end());
    return types;
  }

  // Keeps duplicates: a type returned twice appears twice here and makes the comparison with the
  // expected list fail.
  static std::vector<std::string> TypesOf(const monitor::SummaryReply& reply) {
    std::vector<std::string> types;
    for (const auto& s : reply.data()) types.push_back(s.type());
    std::sort(types.begin(), types.end());
    return types;
  }

  // Members are destroyed in reverse order, so the service must stay declared before the server
  // that was given its address.
  MonitorServiceImpl service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<monitor::Monitor::Stub> stub_;
};

// Neither a request for all types nor one for a type that was never stored is an error: both
// answer OK with no entries.
TEST_F(MonitorServiceTest, EmptyTableAnswersOkWithNothing) {
  EXPECT_TRUE(Types().empty());
  EXPECT_EQ(Get("", 0, 0).data_size(), 0);
  EXPECT_EQ(Get("node_status", 0, 0).data_size(), 0);
}

// One table, many requests: the type, level and time filters with their
// inclusive bounds.
struct FilterCase {
  const char* name;
  const char* type;
  int min_level;
  std::uint64_t after;
  // Must be written in sorted order, because it is compared with the sorted result of TypesOf.
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures; without
// it the struct would be shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class MonitorServiceFilterTest : public MonitorServiceTest, public ::testing::WithParamInterface<FilterCase> {
 protected:
  // "a" level 0 at 100, "b" level 2 at 100, "unset" level -1 at 100,
  // "max" level 3 at UINT64_MAX, "odd" level 7 (outside the enum) at 100.
  void Fill() {
    // The two batches name different types, so the second adds "max" and leaves the first four at
    // stamp 100. That is what separates the time cases: a bound of 100 keeps them, 101 leaves only
    // "max".
    service_.set_summary(100, {Make("a", 0), Make("b", 2), Make("unset", -1), Make("odd", 7)});
    service_.set_summary(kMax, {Make("max", 3)});
  }
};

TEST_P(MonitorServiceFilterTest, KeepsWhatPassesBothBounds) {
  const FilterCase& c = GetParam();
  Fill();
  EXPECT_EQ(TypesOf(Get(c.type, c.min_level, c.after)), c.expected);
}

// With level bound 2, "b" (2), "max" (3) and "odd" (7) pass while "a" (0) and "unset" (-1) drop
// out, so levels compare as numbers even outside the enum. A bound of 0 still drops "unset"; it
// takes -1 or lower to get it.
const FilterCase kFilterCases[] = {
    {"DefaultRequestSkipsUnset", "", 0, 0, {"a", "b", "max", "odd"}},
    {"UnsetLevelAsksForEverything", "", -1, 0, {"a", "b", "max", "odd", "unset"}},
    {"LowerThanUnsetToo", "", -5, 0, {"a", "b", "max", "odd", "unset"}},
    {"LevelBoundIsInclusive", "", 2, 0, {"b", "max", "odd"}},
    {"FatalAgainstLevelZero", "a", 3, 0, {}},
    {"TimeBoundIsInclusive", "", 0, 100, {"a", "b", "max", "odd"}},
    {"TimeBoundAboveBatch", "", 0, 101, {"max"}},
    {"TimeBoundAtMaximum", "", -1, kMax, {"max"}},
    {"OneType", "b", 0, 0, {"b"}},
    {"OneTypeFilteredByTime", "b", 0, 101, {}},
    {"UnknownTypeIsEmpty", "never_reported", -1, 0, {}},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, MonitorServiceFilterTest, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(MonitorServiceTest, ReplyCarriesTheStoredSummaryAndItsBatchStamp) {
  service_.set_summary(42, {Make("odd", 7, "{\"x\": 1}")});
  const auto reply = Get("odd", -1, 0);
  // Fatal on purpose: the lines below index entry 0, which must exist.
  ASSERT_EQ(reply.data_size(), 1);
  EXPECT_EQ(reply.data(0).type(), "odd");
  EXPECT_EQ(reply.data(0).timestamp_ns(), 42u);
  EXPECT_EQ(static_cast<int>(reply.data(0).level()), 7);  // travels as the number
  EXPECT_EQ(reply.data(0).summary_data(), "{\"x\": 1}");
  EXPECT_EQ(reply.data(0).suggestion(), "advice for odd");
  EXPECT_EQ(Types(), (std::vector<std::string>{"odd"}));
}

TEST_F(MonitorServiceTest, LastSummaryOfABatchWins) {
  // Both summaries share stamp 10, so only their position in the batch can decide which one stays.
  service_.set_summary(10, {Make("a", 0, "first"), Make("a", 1, "second")});
  const auto reply = Get("a", -1, 0);
  ASSERT_EQ(reply.data_size(), 1);
  EXPECT_EQ(reply.data(0).summary_data(), "second");
  EXPECT_EQ(reply.data(0).level(), monitor::WARNING);
}

TEST_F(MonitorServiceTest, BatchWithoutATypeKeepsItsSummaryAndEmptyBatchChangesNothing) {
  service_.set_summary(10, {Make("a", 0, "a10"), Make("b", 0, "b10")});
  service_.set_summary(20, {Make("b", 0, "b20")});
  // Stamp 30 comes with no summaries, so it must neither clear the table nor restamp it: "a" stays
  // at 10 and "b" at 20.
  service_.set_summary(30, {});
  const auto a = Get("a", 0, 0);
  const auto b = Get("b", 0, 0);
  ASSERT_EQ(a.data_size(), 1);
  ASSERT_EQ(b.data_size(), 1);
  EXPECT_EQ(a.data(0).timestamp_ns(), 10u);
  EXPECT_EQ(a.data(0).summary_data(), "a10");
  EXPECT_EQ(b.data(0).timestamp_ns(), 20u);
  EXPECT_EQ(b.data(0).summary_data(), "b20");
  EXPECT_EQ(Types(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MonitorServiceTest, HealthCheckAnswersServing) {
  // The fixture registers no health service itself, so this passes only if StartMonitorServer
  // provides one on the same port.
  auto health = grpc::health::v1::Health::NewStub(channel_);
  grpc::health::v1::HealthCheckRequest request;  // the server as a whole
  grpc::health::v1::HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  const grpc::Status status = health->Check(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
}

// A socket that holds a loopback port (plain bind, no port sharing).
class HeldPort {
 public:
  // port_ stays 0 unless every step succeeds, so a caller must check port() before using it. gRPC
  // may share ports through SO_REUSEPORT, but that needs the option on both sockets, and this one
  // does not set it.
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: the kernel picks the port at bind, and getsockname then reads the real
    // number back into addr.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A taken port, or an address the server cannot serve on, gives no server
// and an error naming it, never the listening line: gRPC itself would take a
// port above 65535 modulo 65536 and an empty port as 443.
TEST(MonitorServerStartTest, UnusableAddressIsAnErrorNamingItAndNeverTheListeningLine) {
  // Must outlive the loop; once it is destroyed its port is free again and the first address could
  // be served.
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  for (const std::string& address : {"127.0.0.1:" + std::to_string(held.port()), std::string("127.0.0.1:99999"),
                                     std::string("127.0.0.1:"), std::string("abc"), std::string(":50051"),
                                     std::string("256.1.1.1:50051")}) {
    SCOPED_TRACE(address);
    // A new capture for each address, so a line logged for one cannot satisfy the check for
    // another.
    orvanta::testing::LogCapture capture;
    MonitorServiceImpl service;
    // Starts at -1 so that the 0 expected below proves the call wrote the port on failure too.
    int port = -1;
    const auto server = StartMonitorServer(address, &service, &port);
    EXPECT_FALSE(server);
    EXPECT_EQ(port, 0);
    bool error_names_address = false;
    for (const auto& line : capture.Lines()) {
      // One and the same line must be an error, carry the tag and name the address.
      if (line.level == orvanta::kLogError && line.text.find(address) != std::string::npos &&
          line.text.find("[MONITOR]") != std::string::npos) {
        error_names_address = true;
      }
    }
    EXPECT_TRUE(error_names_address);
    EXPECT_FALSE(capture.Contains("Server listening on "));
    if (server) server->Shutdown();
  }
}

TEST(MonitorServerStartTest, ServingServerLogsTheListeningLine) {
  orvanta::testing::LogCapture capture;
  MonitorServiceImpl service;
  int port = 0;
  const auto server = StartMonitorServer("127.0.0.1:0", &service, &port);
  ASSERT_TRUE(server);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(capture.Contains("[MONITOR] Server listening on 127.0.0.1:0"));
  // The port it got, for a client to find it.
  EXPECT_TRUE(capture.Contains("[MONITOR] Server listening on 127.0.0.1:0 (port " + std::to_string(port) + ")"));
  server->Shutdown();
}

TEST(MonitorServerStartTest, ListenAddressIsHostColonPortFromOneTo65535OrZero) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"127.0.0.1:50052", true}, {"0.0.0.0:1", true},        {"localhost:65535", true}, {"[::1]:50052", true},
      {"127.0.0.1:0", true},     {"127.0.0.1:65536", false}, {"127.0.0.1:99999", false}, {"127.0.0.1:", false},
      {"abc", false},            {":50051", false},          {"127.0.0.1:+80", false},  {"127.0.0.1:123456", false},
      {"", false},
  };
  // ListenAddressProblem returns an empty text for an accepted address and otherwise the reason,
  // which is printed on a mismatch. The pairs sit on the edges: 65535 passes and 65536 does not,
  // and "+80" fails although a lenient number parser would read it as 80.
  for (const auto& [address, accepted] : cases) {
    EXPECT_EQ(ListenAddressProblem(address).empty(), accepted) << address << ": " << ListenAddressProblem(address);
  }
}

}  // namespace
