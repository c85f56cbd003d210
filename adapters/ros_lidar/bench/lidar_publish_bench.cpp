// The lidar node's work per lidar with two lidars fed at their real packet
// rates from a loopback sender: a VLP-16 (754 packets/s, 10 Hz) and a
// Pandar40 (1800 packets/s, 10 Hz). Each run lasts a fixed wall time; the
// node part polls both facades at 10 Hz as the node's timer does, converts
// every cloud to sensor_msgs/PointCloud2 and serialises it as a publication
// to a subscriber would (no master is needed).
//
// Reference in the same binary: the same two sockets read by plain receive
// loops that only count datagrams. Prints clouds per second per lidar, the
// process CPU per lidar in percent of one core, and the ratio of the node's
// CPU to the bare receive's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ros/serialization.h>
#include <sensor_msgs/PointCloud2.h>

#include "common/service_querier/localization_querier.h"
#include "devhub/sensor/lidar_sensor.h"
#include "point_cloud_message.h"
#include "rigconf/ad_transform.h"
#include "rigconf/rigconf.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kRunSeconds = 2.0;

struct Model {
  const char* name;
  const char* type;
  int lasers;
  double packets_per_second;
  std::uint16_t azimuth_step;  // hundredths of a degree per packet
};

const Model kModels[2] = {{"bench_vlp16", "VLP16db", 16, 754.0, 480}, {"bench_pandar40", "Pandar40", 40, 1800.0, 200}};

std::vector<std::uint8_t> Packet(const Model& m, std::uint16_t azimuth) {
  if (std::string(m.type) == "VLP16db") {
    std::vector<std::uint8_t> p(1206, 0);
    for (int k = 0; k < 12; ++k) {
      const std::uint16_t a = static_cast<std::uint16_t>((azimuth + 40 * k) % 36000);
      std::uint8_t* b = &p[100 * k];
      b[0] = 0xFF;
      b[1] = 0xEE;
      b[2] = static_cast<std::uint8_t>(a & 0xFF);
      b[3] = static_cast<std::uint8_t>(a >> 8);
      for (int r = 0; r < 32; ++r) {
        b[4 + 3 * r] = 0xC4;
        b[5 + 3 * r] = 0x09;
        b[6 + 3 * r] = 40;
      }
    }
    return p;
  }
  std::vector<std::uint8_t> p(1262, 0);
  for (int b = 0; b < 10; ++b) {
    const std::uint16_t a = static_cast<std::uint16_t>((azimuth + 20 * b) % 36000);
    p[124 * b] = 0xEE;
    p[124 * b + 1] = 0xFF;
    p[124 * b + 2] = static_cast<std::uint8_t>(a & 0xFF);
    p[124 * b + 3] = static_cast<std::uint8_t>(a >> 8);
    for (int l = 0; l < 40; ++l) {
      p[124 * b + 4 + 3 * l] = 0xC4;
      p[124 * b + 5 + 3 * l] = 0x09;
      p[124 * b + 6 + 3 * l] = 40;
    }
  }
  const std::uint8_t date[6] = {24, 3, 15, 10, 20, 30};
  std::memcpy(&p[1256], date, 6);
  return p;
}

std::uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Sends both models' packets at their rates from 127.0.0.1 until stopped;
/// runs on its own thread. Its CPU counts in both measurements alike.
class Sender {
 public:
  Sender(std::uint16_t port_a, std::uint16_t port_b) : ports_{port_a, port_b} {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    thread_ = std::thread([this] { Run(); });
  }
  ~Sender() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

 private:
  void Run() {
    // One revolution of packets per model (75 and 180), sent round and round.
    std::vector<std::vector<std::uint8_t>> packets[2];
    for (int m = 0; m < 2; ++m) {
      for (int a = 0; a < 36000; a += kModels[m].azimuth_step) {
        packets[m].push_back(Packet(kModels[m], static_cast<std::uint16_t>(a)));
      }
    }
    const auto start = Clock::now();
    std::uint64_t sent[2] = {0, 0};
    while (!stop_.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      for (int m = 0; m < 2; ++m) {
        while (sent[m] < static_cast<std::uint64_t>(elapsed * kModels[m].packets_per_second)) {
          const auto& p = packets[m][sent[m] % packets[m].size()];
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(ports_[m]);
          ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
          ++sent[m];
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  std::uint16_t ports_[2];
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// A configuration folder with both lidars' hardware records, loaded once.
std::string g_config;

void LoadConfig() {
  if (!g_config.empty()) return;
  g_config = (std::filesystem::temp_directory_path() / ("lidar_bench_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(g_config + "/lidar");
  for (const Model& m : kModels) {
    std::string corrections;
    for (int i = 0; i < m.lasers; ++i) {
      if (i > 0) corrections += ", ";
      corrections += "{\"key\": " + std::to_string(i) +
                     ", \"value\": {\"rot_correction\": 0, \"vert_correction\": " + std::to_string(-0.25 + 0.01 * i) +
                     ", \"laser_ring\": " + std::to_string(i) + "}}";
    }
    std::ofstream(g_config + "/lidar/" + m.name + "_hardware.json")
        << "{\"sensor_info\": {\"sensor_name\": \"" << m.name << "\", \"target_sensor_name\": \"" << m.name
        << "\", \"device_type\": \"lidar\", \"param_type\": \"hardware\", \"param\": {\"type\": \"Lidar\", "
           "\"property\": {\"lidar_type\": \""
        << m.type << "\", \"distance_resolution_m\": 0.002, \"num_lasers\": " << m.lasers
        << ", \"laser_corrections\": [" << corrections << "]}}}}";
  }
  orvanta::sensorconfig::InitializeSensorConfigManager(g_config);
  orvanta::common::utils::CoordinateTransformUtility::init_with_configuration();
  orvanta::common::g_localization_querier->Init(orvanta::common::LocalizationQuerier<false>::DIRECT, 60);
}

orvanta::sensorconfig::StructLidarCalib Calib(const Model& m, std::uint16_t port) {
  orvanta::sensorconfig::StructLidarCalib calib;
  calib.lidar_type = m.type;
  calib.is_open = true;
  calib.target_frame = "car_center";
  calib.ip_addr = "127.0.0.1";
  calib.port = port;
  calib.max_range_m = 200.0;
  calib.min_range_m = 0.5;
  calib.buffer_size = 4096;
  calib.max_output_count = 2;
  calib.azimuth_start = 0;
  calib.azimuth_end = 36000;
  if (std::string(m.type) == "Pandar40")
    calib.additional_param = orvanta::sensorconfig::StructHesaiLidarAdditionalCalib();
  return calib;
}

struct Result {
  double clouds_per_second[2] = {0, 0};
  double points_per_cloud[2] = {0, 0};
  double cpu_percent_per_lidar = 0;
};

double g_node_cpu = 0;
double g_reference_cpu = 0;

// The node's work: two facades, a 10 Hz tick that reads, converts and
// serialises every cloud.
void BM_NodePerLidar(benchmark::State& state) {
  LoadConfig();
  for (auto _ : state) {
    std::uint16_t ports[2] = {FreeUdpPort(), FreeUdpPort()};
    std::vector<std::unique_ptr<orvanta::sensor::LidarSensor>> lidars;
    for (int m = 0; m < 2; ++m) {
      lidars.push_back(std::make_unique<orvanta::sensor::LidarSensor>(
          kModels[m].name, Calib(kModels[m], ports[m]), orvanta::sensor::DumperConfig{}, false, false, false));
      lidars.back()->Start();
    }
    std::uint64_t clouds[2] = {0, 0}, points[2] = {0, 0};
    const double cpu0 = ProcessCpuSeconds();
    {
      Sender sender(ports[0], ports[1]);
      const auto start = Clock::now();
      auto next = start;
      while (Clock::now() - start < std::chrono::duration<double>(kRunSeconds)) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        std::uint64_t stamp = 0;
        for (int m = 0; m < 2; ++m) {
          orvanta::LidarCloud cloud;
          lidars[m]->GetAllPoints(&stamp, &cloud, false, true, nullptr);
          if (cloud.points.empty()) continue;
          sensor_msgs::PointCloud2 msg;
          orvanta::ros_ad::ToPointCloudMessage(cloud, stamp / 1000, &msg);
          ros::SerializedMessage bytes = ros::serialization::serializeMessage(msg);
          benchmark::DoNotOptimize(bytes.num_bytes);
          ++clouds[m];
          points[m] += cloud.points.size();
        }
      }
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    for (auto& l : lidars) l->Stop();
    for (auto& l : lidars) l->Join();
    g_node_cpu = cpu;
    state.counters["vlp16_clouds_per_s"] = static_cast<double>(clouds[0]) / kRunSeconds;
    state.counters["pandar40_clouds_per_s"] = static_cast<double>(clouds[1]) / kRunSeconds;
    state.counters["vlp16_points_per_cloud"] = clouds[0] ? static_cast<double>(points[0]) / clouds[0] : 0.0;
    state.counters["pandar40_points_per_cloud"] = clouds[1] ? static_cast<double>(points[1]) / clouds[1] : 0.0;
    state.counters["cpu_percent_per_lidar"] = cpu / kRunSeconds * 100.0 / 2.0;
  }
}

// Reference: the same sockets and sender, plain receive loops only.
void BM_ReferenceReceivePerLidar(benchmark::State& state) {
  for (auto _ : state) {
    std::uint16_t ports[2] = {FreeUdpPort(), FreeUdpPort()};
    int fds[2];
    for (int m = 0; m < 2; ++m) {
      fds[m] = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(ports[m]);
      ::bind(fds[m], reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    const double cpu0 = ProcessCpuSeconds();
    {
      std::vector<std::thread> readers;
      for (int m = 0; m < 2; ++m) {
        readers.emplace_back([&, fd = fds[m]] {
          std::uint8_t buffer[1500];
          pollfd p{fd, POLLIN, 0};
          while (!stop.load()) {
            if (::poll(&p, 1, 100) > 0 && ::recv(fd, buffer, sizeof(buffer), 0) > 0) received.fetch_add(1);
          }
        });
      }
      {
        Sender sender(ports[0], ports[1]);
        std::this_thread::sleep_for(std::chrono::duration<double>(kRunSeconds));
      }
      stop.store(true);
      for (auto& t : readers) t.join();
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    for (int fd : fds) ::close(fd);
    g_reference_cpu = cpu;
    state.counters["datagrams_per_s"] = static_cast<double>(received.load()) / kRunSeconds;
    state.counters["cpu_percent_per_lidar"] = cpu / kRunSeconds * 100.0 / 2.0;
  }
}

BENCHMARK(BM_NodePerLidar)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceReceivePerLidar)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_reference_cpu > 0.0 && g_node_cpu > 0.0) {
    std::printf("node CPU / bare receive CPU (both lidars, sender included): %.2f\n", g_node_cpu / g_reference_cpu);
  }
  if (!g_config.empty()) std::filesystem::remove_all(g_config);
  return 0;
}
