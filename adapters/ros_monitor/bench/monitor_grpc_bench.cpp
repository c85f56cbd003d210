// GetSummary of the monitor's summary service on loopback against a reference
// in the same server: a minimal unary echo service that answers a payload of
// the same size without locking or copying a table. A fixed number of client
// threads (1 and 4) each issue one call at a time. Prints p50/p99 latency and
// requests per second of both and their ratios.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "echo.grpc.pb.h"
#include "monitor.grpc.pb.h"
#include "monitor_grpc_service.h"
#include "monitor_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// The request sets the reply length, so the reference can be matched at run time to whatever size
// the summary reply turns out to have.
class EchoServiceImpl : public orvanta::bench::Echo::Service {
 public:
  grpc::Status Echo(grpc::ServerContext* /*context*/, const orvanta::bench::EchoRequest* request,
                    orvanta::bench::EchoReply* reply) override {
    reply->mutable_payload()->assign(request->reply_bytes(), 'x');
    return grpc::Status::OK;
  }
};

// A node-status summary of 8 nodes and a resource summary, in the size range
// the monitor produces.
std::vector<orvanta::monitor::MonitorSummary> RealisticBatch() {
  // The monitor service carries this text as an opaque string and parses none of it, so only its
  // length affects the measurement.
  std::string nodes = "{\n    \"nodes\": [\n";
  for (int i = 0; i < 8; ++i) {
    nodes += "        {\n            \"name\": \"node_" + std::to_string(i) +
             "\",\n            \"status\": \"RUNNING\",\n            \"pid\": " + std::to_string(1000 + i) +
             ",\n            \"is_nodelet\": false,\n            \"wall_time_ns\": 1700000000000000000\n        },\n";
  }
  nodes += "    ]\n}";
  std::string resource = "{\n    \"cpu\": [";
  for (int i = 0; i < 64; ++i) resource += "\n        {\"core\": " + std::to_string(i) + ", \"usage\": 12.5},";
  resource += "\n    ]\n}";
  orvanta::monitor::MonitorSummary a;
  a.type = "node_status";
  a.summary_data = nodes;
  orvanta::monitor::MonitorSummary b;
  b.type = "system_resource";
  b.summary_data = resource;
  return {a, b};
}

// Members are destroyed in reverse order: the server goes before the two services, which it calls
// through plain pointers. Keep the services declared above it.
struct Fixture {
  MonitorServiceImpl monitor_service;
  EchoServiceImpl echo_service;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::uint32_t reply_bytes = 0;

  Fixture() {
    // The table is filled before the server starts, so the sizing call below already finds both
    // types.
    monitor_service.set_summary(1700000000000000000ull, RealisticBatch());
    // The summary server plus the echo service on one port.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 asks the system for a free port; BuildAndStart writes the chosen number into `port`,
    // which is therefore still 0 until then.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&monitor_service);
    builder.RegisterService(&echo_service);
    server = builder.BuildAndStart();
    if (!server || port == 0) {
      std::fprintf(stderr, "cannot start the benchmark server\n");
      std::abort();
    }
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    monitor::SummaryReply reply;
    grpc::ClientContext context;
    monitor::Monitor::NewStub(channel)->GetSummary(&context, monitor::SummaryRequest(), &reply);
    // The encoded size of a whole summary reply becomes the echo's payload length. The echo
    // message adds its own field tag and length on top, a few bytes.
    reply_bytes = static_cast<std::uint32_t>(reply.ByteSizeLong());
  }
};

// The first caller builds the fixture. Initialization of a function-local static is thread-safe,
// so benchmark threads arriving together wait for one server instead of starting several.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

struct Run {
  std::vector<double> latencies_us;
  double seconds = 0.0;  // longest thread's loop
};
std::mutex g_runs_mutex;
// Keyed by the name given to Measure and the thread count. Benchmark threads write under
// g_runs_mutex; PrintRatios reads without it, after all of them have finished.
std::map<std::pair<std::string, int>, Run> g_runs;

template <class Call>
void Measure(benchmark::State& state, const std::string& name, Call&& call) {
  const auto key = std::make_pair(name, state.threads());
  // The library may call a benchmark several times while it searches for an iteration count.
  // Thread 0 clears the entry each time, so only the last run is kept. Threads meet at the start
  // of the state loop, so the reset comes before any thread merges its samples.
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_runs_mutex);
    g_runs[key] = Run();
  }
  // Samples stay in a thread-local vector during the loop, so the threads do not contend for the
  // results lock while they are being timed.
  std::vector<double> latencies;
  const auto begin = Clock::now();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!call()) state.SkipWithError("call failed");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  state.counters["rps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::lock_guard<std::mutex> lock(g_runs_mutex);
  Run& run = g_runs[key];
  run.latencies_us.insert(run.latencies_us.end(), latencies.begin(), latencies.end());
  // The threads run side by side, so their times are not added: the slowest one gives the span in
  // which all merged calls were made.
  run.seconds = std::max(run.seconds, seconds);
}

void BM_GetSummary(benchmark::State& state) {
  // Each thread has its own stub, but all stubs share the fixture's channel.
  auto stub = monitor::Monitor::NewStub(Shared().channel);
  monitor::SummaryRequest request;  // every type, every level from INTO, any time
  Measure(state, "GetSummary", [&] {
    monitor::SummaryReply reply;
    grpc::ClientContext context;
    // Both stored types must come back; an OK reply that lost one to the filters would be cheaper
    // and spoil the comparison.
    return stub->GetSummary(&context, request, &reply).ok() && reply.data_size() == 2;
  });
}

void BM_EchoReference(benchmark::State& state) {
  auto stub = orvanta::bench::Echo::NewStub(Shared().channel);
  orvanta::bench::EchoRequest request;
  request.set_reply_bytes(Shared().reply_bytes);
  Measure(state, "Echo", [&] {
    orvanta::bench::EchoReply reply;
    grpc::ClientContext context;
    return stub->Echo(&context, request, &reply).ok();
  });
}

// A client thread spends most of a call waiting, so wall time rather than its CPU time has to
// drive the iteration count and the rate.
BENCHMARK(BM_GetSummary)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoReference)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Takes its own copy because it sorts. The index is truncated, without interpolation: for 100
// samples p = 0.99 gives 0.99 * 99 = 98.01, so element 98, the second largest.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[index];
}

void PrintRatios() {
  std::printf("\nGetSummary against the echo reference (reply %u bytes each):\n", Shared().reply_bytes);
  for (int threads : {1, 4}) {
    // The names must equal those passed to Measure. A benchmark that was filtered out gets an
    // empty Run inserted here and is skipped below, before anything is divided by its zero
    // seconds. Inserting into a std::map leaves the earlier reference valid.
    const Run& summary = g_runs[{"GetSummary", threads}];
    const Run& echo = g_runs[{"Echo", threads}];
    if (summary.latencies_us.empty() || echo.latencies_us.empty()) continue;
    const double s50 = Percentile(summary.latencies_us, 0.50), e50 = Percentile(echo.latencies_us, 0.50);
    const double s99 = Percentile(summary.latencies_us, 0.99), e99 = Percentile(echo.latencies_us, 0.99);
    // Calls of all threads over the longest loop: 4 threads with 1000 calls each in 2 s give 2000
    // rps.
    const double srps = static_cast<double>(summary.latencies_us.size()) / summary.seconds;
    const double erps = static_cast<double>(echo.latencies_us.size()) / echo.seconds;
    std::printf(
        "  %d client thread(s): p50 %.1f us vs %.1f us (ratio %.2f), p99 %.1f us vs %.1f us (ratio %.2f), "
        "%.0f rps vs %.0f rps (ratio %.2f)\n",
        threads, s50, e50, s50 / e50, s99, e99, s99 / e99, srps, erps, srps / erps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Needs the recorded runs, so it follows RunSpecifiedBenchmarks.
  PrintRatios();
  Shared().server->Shutdown();
  return 0;
}
