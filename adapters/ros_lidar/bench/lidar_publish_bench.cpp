// The lidar node end to end, against a bare roscpp publisher of the same
// cloud in the same run.
//
// Starts a ROS master on a free port of 127.0.0.1 (cmake/ros_master_fixture.sh),
// writes a configuration folder with one Pandar40 as in the demo
// configuration (marked for fusion, raw buffer of 100 packets) but sending to
// 127.0.0.1 on a free port, starts lidar_bridge, and subscribes to the
// lidar's cloud. For each rate (1x, 4x and 16x the Pandar40's 1800 packets/s
// by default) it alternates, round after round, a window in which a sender
// thread feeds the node at that rate and a window in which the reference, a
// child process that publishes one pre-built 72,000-point cloud of the same
// layout at 10 Hz with plain ros::Publisher::publish, runs alone (it is held
// with SIGSTOP outside its windows). Each window is measured on the same
// wall-clock span: the process's CPU time from /proc/<pid>/stat, the clouds
// received, the latency from the cloud's stamp (for the node the newest
// packet's receive stamp, for the reference its publish time) to the
// subscriber's receipt. The node's shed counts and the kernel drops of its
// socket come from its shed log line (the driver's and the parser's
// statistics, at most one line every 5 s), read after the node's last window
// of the rate.
//
// Prints one row per rate and the load average before and after it.
//
// With --compare N it instead runs two nodes side by side, one with a single
// lidar and one with N lidars, and alternates their windows in the same run
// (the sender feeds only the node of the window), printing the CPU of each,
// their ratio and the ratio per lidar. `--help` lists the options and the
// columns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "groundwork/testing/ports.h"
#include "point_cloud_message.h"
#include "ros_common/testing/ros_master.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvanta::ros_testing::ChildProcess;

// Everything the senders do is scaled from this rate: a `--rates` entry of 16 becomes 16 x 1800 =
// 28,800 packets/s to each port.
constexpr double kPandar40PacketsPerSecond = 1800.0;  // 10 Hz, 180 packets a revolution
constexpr int kLasers = 40;
constexpr int kBlocks = 10;
// The reference cloud is built with this count, so it carries as many points as one full
// revolution from the node and the two CPU figures compare equal payloads.
constexpr int kPointsPerRevolution = 180 * kBlocks * kLasers;  // 72,000
const char* kReferenceTopic = "/bench/reference/point_cloud";

const char* kHelp =
    "lidar_publish_bench: the lidar node end to end against a bare roscpp publisher of the same cloud.\n"
    "Starts a ROS master on a free port of 127.0.0.1, lidar_bridge with Pandar40 lidars sending to\n"
    "127.0.0.1, a UDP sender and a subscriber; windows of the node and of the reference alternate.\n"
    "\n"
    "Options:\n"
    "  --seconds S          length of each measured window (default 4)\n"
    "  --rounds N           windows of each side per rate (default 2)\n"
    "  --rates 1,4,16       packet rates, in multiples of the Pandar40's 1800 packets/s\n"
    "  --lidars N           lidars in the node (default 1); the columns describe the first\n"
    "  --no-fusion          lidars not marked for fusion (no fused cloud)\n"
    "  --compare N          one node with 1 lidar against one with N lidars (default 5 when N is\n"
    "                       left out), alternating in the same run; no reference publisher\n"
    "  --node PATH          another lidar_bridge to run (a before/after comparison)\n"
    "  --node-lib-path DIR  LD_LIBRARY_PATH for that node only\n"
    "  --keep               copy the node's log to /tmp/lidar_publish_bench_node.log\n"
    "  --help               this text\n"
    "\n"
    "Columns (one row per rate):\n"
    "  rate, pkts/s         the rate as a multiple of the real one and in packets/s per lidar\n"
    "  nodeCPU, refCPU      CPU time of the node and of the reference process over their windows,\n"
    "                       in percent of one core (/proc/<pid>/stat)\n"
    "  ratio                nodeCPU / refCPU\n"
    "  p50 ms, p99 ms       latency from the cloud's stamp (the newest packet's receive stamp) to\n"
    "                       the subscriber's receipt; ref p50/p99 the same for the reference\n"
    "                       (stamped when published)\n"
    "  clouds/s             clouds received per second of window\n"
    "  largest              points in the largest cloud (one revolution is 72,000)\n"
    "  cut                  packets the raw buffer cut before parsing (the parser fell behind)\n"
    "  unpubl.              decoded packets no cloud took (above 1x the lidar turns faster than\n"
    "                       the 10 Hz timer)\n"
    "  kernel               datagrams the kernel dropped for a full receive queue\n"
    "  stale                revolutions cleared for being published too often\n"
    "  load                 the load average (1, 5, 15 min) before and after the rate's windows\n"
    "With --compare N:\n"
    "  1 lidar, N lidars    CPU of each node over its windows, percent of one core\n"
    "  ratio                N lidars / 1 lidar; per lidar: that ratio / N\n"
    "  p50/p99              latency of each node's first lidar, as above; clouds/s likewise\n";

// ParseOptions overwrites these defaults. `node` starts as ORVANTA_LIDAR_BRIDGE, a macro the build
// has to define as a string, and an empty `node_lib_path` leaves LD_LIBRARY_PATH unset by the run
// functions.
struct Options {
  double seconds = 4.0;
  int rounds = 2;
  std::vector<double> rates{1.0, 4.0, 16.0};
  int lidars = 1;
  bool fusion = true;
  std::string node = ORVANTA_LIDAR_BRIDGE;
  std::string node_lib_path;
  bool keep = false;
  int compare = 0;  ///< lidars of the second node in the comparison; 0: no comparison
};

// ---- packets and the sender ---------------------------------------------------

/// Pandar40: ten blocks 0.2 degrees apart from `azimuth`, every laser 10 m.
std::vector<std::uint8_t> Pandar40Packet(std::uint16_t azimuth) {
  // Each block takes 4 header bytes plus 40 lasers x 3 bytes = 124, so ten blocks fill bytes 0 to
  // 1239 and a 22-byte tail follows. The zero fill stands for every tail byte that is not written
  // below.
  std::vector<std::uint8_t> p(1262, 0);
  for (int b = 0; b < kBlocks; ++b) {
    // Angles are in hundredths of a degree, hence 20 per block, and wrap at a full turn: azimuth
    // 35,900 gives 36,000 % 36,000 = 0 for block 5. The value is stored low byte first.
    const auto a = static_cast<std::uint16_t>((azimuth + 20 * b) % 36000);
    p[124 * b] = 0xEE;
    p[124 * b + 1] = 0xFF;
    p[124 * b + 2] = static_cast<std::uint8_t>(a & 0xFF);
    p[124 * b + 3] = static_cast<std::uint8_t>(a >> 8);
    for (int l = 0; l < kLasers; ++l) {
      // 0x09C4 is 2500, low byte first. Times the `distance_resolution_m` of 0.004 in WriteConfig
      // that makes 10 m, so the packet and the hardware file have to change together.
      p[124 * b + 4 + 3 * l] = 0xC4;  // 2500 x 4 mm
      p[124 * b + 5 + 3 * l] = 0x09;
      p[124 * b + 6 + 3 * l] = 40;
    }
  }
  // The date fills the last six bytes, 1256 to 1261, and is the same in every packet however long
  // the run lasts. The configuration sets `is_gps_time` to false.
  const std::uint8_t date[6] = {24, 3, 15, 10, 20, 30};
  std::memcpy(&p[1256], date, 6);
  return p;
}

/// Sends one revolution of packets round and round to every port at
/// `packets_per_second` each, from 127.0.0.1, until destroyed.
class Sender {
 public:
  // The thread starts as the last step, because Run reads the packets, the ports and the socket
  // without a lock. After that only `stop_` is shared between the two threads.
  Sender(std::vector<std::uint16_t> ports, double packets_per_second)
      : ports_(std::move(ports)), rate_(packets_per_second) {
    // 36,000 / 200 = 180 packets of 2 degrees each, one whole revolution. They are built once, so
    // that sending costs no packet construction.
    for (int a = 0; a < 36000; a += 200) packets_.push_back(Pandar40Packet(static_cast<std::uint16_t>(a)));
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    thread_ = std::thread([this] { Run(); });
  }
  // The order matters: the flag ends Run, the join waits for its last send, and only then is the
  // descriptor closed, so the thread cannot send on a closed or reused descriptor.
  ~Sender() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

 private:
  // Paces by the total due since the start and not by a fixed pause per packet, so late wake-ups
  // do not add up to a lower rate. After a delay the missing packets go out in one burst.
  void Run() {
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (!stop_.load()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      // The cast drops the fraction, which stays due for a later pass. At 1800 packets/s, 1 ms
      // gives 1.8 and so one packet, and 2 ms gives 3.6 and so three in total.
      while (sent < static_cast<std::uint64_t>(elapsed * rate_)) {
        // The remainder starts the revolution again after packet 179. `sent` counts once for all
        // ports, so every lidar gets the same packet and the full rate, and N lidars mean N times
        // the datagrams.
        const auto& p = packets_[sent % packets_.size()];
        for (std::uint16_t port : ports_) {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          to.sin_port = htons(port);
          ::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        ++sent;
      }
      // At 28,800 packets/s a pause of 200 microseconds makes about six packets due, so the high
      // rates arrive as small bursts and not evenly spaced.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::vector<std::uint16_t> ports_;
  double rate_;
  std::vector<std::vector<std::uint8_t>> packets_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- configuration --------------------------------------------------------------

/// A folder of its own under the temporary directory, removed at the end.
class Folder {
 public:
  explicit Folder(const std::string& stem) {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string of our own.
    // When it fails, `path_` stays empty and the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the directory in its destructor while the original still uses it.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }
  void Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = std::filesystem::path(path_) / relative;
    // An ofstream does not create directories, so the `lidar/` part of the relative path has to
    // exist before the file is opened.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

 private:
  std::string path_;
};

// The configuration files, the subscribed topics and the search in the node's log all take the
// name from here. A name built in another way would leave a probe without clouds or the shed
// counts at zero.
std::string LidarName(int i, const std::string& stem = "bench_lidar_") { return stem + std::to_string(i); }

// Writes three files for each lidar, hardware, intrinsic and extrinsic, and ties lidar i to
// `ports[i]`, where the sender aims. Two nodes on one master need different stems, since the
// lidar's name is part of its topic.
void WriteConfig(const Folder& dir, const std::vector<std::uint16_t>& ports, bool fusion,
                 const std::string& stem = "bench_lidar_") {
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string name = LidarName(static_cast<int>(i), stem);
    std::string corrections;
    // Builds one JSON entry per laser, with the comma put before every entry but the first. The
    // vertical correction runs from -0.25 for laser 0 to 0.14 for laser 39, and the ring equals
    // the laser's index.
    for (int l = 0; l < kLasers; ++l) {
      if (l > 0) corrections += ", ";
      corrections += "{\"key\": " + std::to_string(l) +
                     ", \"value\": {\"rot_correction\": 0, \"vert_correction\": " + std::to_string(-0.25 + 0.01 * l) +
                     ", \"laser_ring\": " + std::to_string(l) + "}}";
    }
    dir.Write("lidar/" + name + "_hardware.json",
              "{\"sensor_info\": {\"sensor_name\": \"" + name + "\", \"target_sensor_name\": \"" + name +
                  "\", \"device_type\": \"lidar\", \"param_type\": \"hardware\", \"param\": {\"type\": \"Lidar\", "
                  "\"property\": {\"lidar_type\": \"Pandar40\", \"distance_resolution_m\": 0.004, \"num_lasers\": " +
                  std::to_string(kLasers) + ", \"laser_corrections\": [" + corrections + "]}}}}");
    // The 10 m of the packets lies between the range limits, and 6.3 rad is just over a full turn.
    // The buffer of 100 packets holds about 56 ms of data at 1800 packets/s but only 3.5 ms at 16
    // times that rate.
    dir.Write("lidar/" + name + ".json",
              "{\"sensor_info\": {\"sensor_name\": \"" + name + "\", \"target_sensor_name\": \"" + name +
                  "\", \"device_type\": \"lidar\", \"param_type\": \"intrinsic\", \"param\": {\"lidar_type\": "
                  "\"Pandar40\", \"is_open\": true, \"lidar_ids\": \"" +
                  name + "\", \"is_fusion\": " + (fusion ? "true" : "false") +
                  ", \"use_undist\": false, \"max_range_m\": 200, \"min_range_m\": 0.5, \"view_direction_rad\": 0, "
                  "\"view_width_rad\": 6.3, \"target_frame\": \"car_center\", \"ip_addr\": \"127.0.0.1\", \"port\": " +
                  std::to_string(ports[i]) +
                  ", \"buffer_size\": 100, \"max_output_count\": 16, \"additional_param\": {\"is_gps_time\": false, "
                  "\"time_zone\": 0}}}}");
    // The rotation is the identity and the last column shifts by 1.2 in x and 1.8 in z, so the
    // calibration is not a plain identity matrix.
    dir.Write("lidar/" + name + "_extrinsic.json",
              "{\"sensor_info\": {\"sensor_name\": \"" + name +
                  "\", \"target_sensor_name\": \"car_center\", \"device_type\": \"lidar\", \"param_type\": "
                  "\"extrinsic\", \"param\": {\"time_lag\": 0, \"sensor_calib\": {\"rows\": 4, \"cols\": 4, \"type\": "
                  "5, \"continuous\": true, \"data\": [[1, 0, 0, 1.2], [0, 1, 0, 0], [0, 0, 1, 1.8], [0, 0, 0, "
                  "1]]}}}}");
  }
}

// ---- measuring ------------------------------------------------------------------

double ProcessCpuSeconds(pid_t pid) {
  // Reads the CPU time of the whole process, all threads together, since it started. Callers take
  // the difference of two readings. It returns 0 when the file cannot be read.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting fields from the start could go wrong. The last parenthesis ends it,
  // and two characters on begins field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The counter follows the numbering of the stat file, where 14 is user time and 15 is system
  // time. Both are in clock ticks. With the usual 100 ticks a second one tick is 10 ms, or 0.25
  // percent of a 4 s window.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  // The zeros remain, and are printed, when the file cannot be read.
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f %.1f %.1f", a, b, c);
  return text;
}

// Latencies are taken against message stamps, which are wall-clock times, so this uses the system
// clock. The steady `Clock` has no epoch in common with them.
double WallNowS() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

/// Clouds of one topic while collecting is on: count, latencies, largest.
class CloudProbe {
 public:
  // The subscription keeps a pointer to this object, so a probe has to stay where it was built.
  // The no-delay hint turns off the TCP batching of small writes, which could otherwise add to the
  // measured latency.
  CloudProbe(ros::NodeHandle& nh, const std::string& topic)
      : subscriber_(nh.subscribe(topic, 20, &CloudProbe::On, this, ros::TransportHints().tcpNoDelay())) {}
  // This only opens or closes the gate and clears nothing. A window is therefore Take,
  // Collect(true), the wait, Collect(false), Take.
  void Collect(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    collecting_ = on;
  }
  struct Window {
    std::size_t clouds = 0;
    std::size_t largest = 0;
    std::vector<double> latencies_ms;
  };
  Window Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moving empties the vector but leaves the two plain counters as they were, so the window has
    // to be reset explicitly or the next one would start from the old counts.
    Window w = std::move(window_);
    window_ = Window{};
    return w;
  }
  // Counts every cloud since the subscription, whether collecting or not, so the start-up wait can
  // see that a publisher is connected without opening a window.
  std::size_t Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  void On(const sensor_msgs::PointCloud2::ConstPtr& msg) {
    // The time is read before the lock, so that waiting for Take or Collect on the main thread
    // does not count as latency.
    const double now = WallNowS();
    std::lock_guard<std::mutex> lock(mutex_);
    ++seen_;
    if (!collecting_) return;
    ++window_.clouds;
    // Width times height gives the points of both organised and flat clouds: 72,000 for one full
    // revolution.
    window_.largest = std::max<std::size_t>(window_.largest, msg->width * msg->height);
    window_.latencies_ms.push_back((now - msg->header.stamp.toSec()) * 1000.0);
  }
  std::mutex mutex_;
  bool collecting_ = false;
  std::size_t seen_ = 0;
  Window window_;
  // Declared last so that the mutex and the counters exist before the first callback, which can
  // come at once because the spinner already runs when a probe is built. It is also destroyed
  // first, before the state that On uses.
  ros::Subscriber subscriber_;
};

// Takes the nearest sample without interpolating, and takes the vector by value so that sorting
// leaves the caller's order alone. No samples give 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  // Adding 0.5 before the cast rounds to the nearest index. With 80 clouds, q = 0.99 gives 0.99 x
  // 79 + 0.5 = 78.71 and so index 78, the second largest latency.
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

/// The node's shed totals of one lidar, from its latest shed line.
struct ShedTotals {
  unsigned long long kernel = 0, cut = 0, unread = 0, revolutions = 0;
};

// The log line gives totals since the node started, so a single reading says nothing about one
// rate and callers subtract two of them. Without a matching line yet, all counts are 0.
ShedTotals ReadShedTotals(const std::string& log, const std::string& name) {
  const std::string text = orvanta::ros_testing::ReadFile(log);
  // The colon right after the name keeps `bench_lidar_1` from matching `bench_lidar_10`. A dot
  // does not match a line end here, so the counts come from the same line as the name. The text
  // has to follow the node's wording exactly.
  const std::regex line("lidar " + name +
                        ": .*?since start: [0-9]+ revolutions not published, kernel drops ([0-9]+), cut before parsing "
                        "([0-9]+), decoded but in no cloud ([0-9]+), stale revolutions cleared ([0-9]+)");
  ShedTotals totals;
  // Each match overwrites the one before, so the last line in the log wins.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    totals.kernel = std::stoull((*it)[1]);
    totals.cut = std::stoull((*it)[2]);
    totals.unread = std::stoull((*it)[3]);
    totals.revolutions = std::stoull((*it)[4]);
  }
  return totals;
}

// ---- the reference publisher (a child process of this program) ---------------------

int RunReferencePublisher() {
  // The remapping list is empty, so nothing from the command line reaches ROS. Without the ROS
  // handler for SIGINT, the handlers installed below decide how the loop ends.
  ros::init(ros::M_string(), "lidar_bench_reference", ros::init_options::NoSigintHandler);
  // Checked before the node handle is made, so that a missing master ends the child with code 2
  // and does not leave it waiting for a connection.
  if (!ros::master::check()) return 2;
  ros::NodeHandle nh;
  ros::Publisher publisher = nh.advertise<sensor_msgs::PointCloud2>(kReferenceTopic, 10);
  // The same layout and size as the node's cloud, built once.
  orvanta::LidarCloud cloud;
  // The values only need to fill the layout: x runs from 0 to 9.99, y steps up by 0.01 every 1000
  // points, to 0.71 at the end, and the ring cycles through 0 to 39.
  for (int i = 0; i < kPointsPerRevolution; ++i) {
    orvanta::LidarPointXYZIR p{};
    p.x = static_cast<float>(i % 1000) * 0.01f;
    p.y = static_cast<float>(i / 1000) * 0.01f;
    p.z = 1.0f;
    p.intensity = 40.0f;
    p.ring = static_cast<std::uint16_t>(i % kLasers);
    cloud.push_back(p);
  }
  sensor_msgs::PointCloud2 msg;
  // The conversion happens once, outside the loop, so the reference's CPU time holds the cost of
  // publishing and not that of building a cloud.
  orvanta::ros_ad::ToPointCloudMessage(cloud, 0, &msg);
  // Static because a signal handler must be a lambda without captures. The handlers only store to
  // this atomic, and the loop does the shutting down.
  static std::atomic<bool> stop{false};
  ::signal(SIGTERM, [](int) { stop.store(true); });
  ::signal(SIGINT, [](int) { stop.store(true); });
  ros::WallRate rate(10.0);
  while (!stop.load() && ros::ok()) {
    // Only the stamp changes between messages. It is set just before publishing, so the
    // reference's latency covers serialising, transport and receipt.
    msg.header.stamp = ros::Time(WallNowS());
    publisher.publish(msg);
    ros::spinOnce();
    rate.sleep();
  }
  ros::shutdown();
  return 0;
}

// ---- the run ------------------------------------------------------------------------

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps `i` past the value so that the loop does not read it as an option. A flag at the end
    // of the line gets an empty string, which atof and atoi turn into 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
    } else if (a == "--rates") {
      // The given list replaces the default and is not added to it: `1,8` runs exactly two rates,
      // in the order given.
      o.rates.clear();
      std::stringstream list(value());
      std::string r;
      while (std::getline(list, r, ',')) o.rates.push_back(std::atof(r.c_str()));
    } else if (a == "--lidars") {
      // At least one, because the measured topic is that of lidar 0.
      o.lidars = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--no-fusion") {
      o.fusion = false;
    } else if (a == "--node") {
      o.node = value();
    } else if (a == "--node-lib-path") {
      o.node_lib_path = value();
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--compare") {
      // The count may be left out: `--compare 8` gives 8, while `--compare --keep` gives 5 and
      // leaves `--keep` for the next pass. A number below 2 becomes 2, so the result is above 0
      // and RunBench takes the comparison path.
      o.compare = 5;
      if (i + 1 < argc && argv[i + 1][0] != '-') o.compare = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "unknown option %s (see --help)\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

bool WaitFor(const std::function<bool()>& done, double seconds) { return orvanta::ros_testing::WaitFor(done, seconds); }

/// A ROS master in `folder`/master (cmake/ros_master_fixture.sh), stopped
/// when this goes; ok() once this process's node reached it.
class Master {
 public:
  explicit Master(const std::string& folder)
      : dir_(folder + "/master"), fixture_(std::string(ORVANTA_SOURCE_DIR) + "/cmake/ros_master_fixture.sh") {
    if (std::system(("bash " + fixture_ + " start " + dir_ + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "no ROS master\n");
      return;
    }
    // Kept apart from `ok_`: if the master started but this process could not reach it, the
    // destructor still has to stop it.
    started_ = true;
    ::setenv("ORVANTA_ROS_MASTER_DIR", dir_.c_str(), 1);
    // Needs the master running and the environment variable set, so it comes after both. Callers
    // have to check ok() before they create a node handle.
    ok_ = orvanta::ros_testing::InitTestNode("lidar_publish_bench");
    if (!ok_) std::fprintf(stderr, "cannot reach the ROS master\n");
  }
  ~Master() {
    if (started_) (void)std::system(("bash " + fixture_ + " stop " + dir_).c_str());
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  std::string fixture_;
  bool started_ = false;
  bool ok_ = false;
};

/// Runs the sender to `ports` at `packets_per_second` for a settling second
/// and then a window of `seconds`, collecting `probe`; the CPU seconds `pid`
/// spent in the window.
double MeasureWindow(pid_t pid, CloudProbe& probe, const std::vector<std::uint16_t>& ports,
                     double packets_per_second, double seconds, CloudProbe::Window* all) {
  // Lives until the function returns, which stops the feeding before the other side's window
  // begins. Its CPU time falls on this process and not on `pid`.
  Sender sender(ports, packets_per_second);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // settle at this rate
  // Drops whatever an earlier window left behind. Clouds of the settling second were never
  // counted, because collecting was still off.
  probe.Take();
  probe.Collect(true);
  // Both CPU readings lie inside the collecting span, so the CPU time and the clouds refer to the
  // same stretch of time.
  const double cpu0 = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = ProcessCpuSeconds(pid) - cpu0;
  probe.Collect(false);
  CloudProbe::Window w = probe.Take();
  // The rounds of one rate are pooled, so the percentiles are later taken over all samples
  // together and not averaged from round to round. `all` must not be null.
  all->clouds += w.clouds;
  all->largest = std::max(all->largest, w.largest);
  all->latencies_ms.insert(all->latencies_ms.end(), w.latencies_ms.begin(), w.latencies_ms.end());
  return cpu;
}

/// Two nodes, one lidar against `options.compare` lidars, windows alternating.
int RunCompare(const Options& options) {
  Folder dir("lidar_publish_bench");
  // Declared after the folder because its files lie inside it: on return the master is stopped
  // first and the folder removed after it.
  Master master(dir.path());
  if (!master.ok()) return 1;
  struct Side {
    std::string label;
    std::string stem;
    std::vector<std::uint16_t> ports;
  };
  // The stems differ because both nodes register at the same master, and with equal names their
  // first lidars would publish on one topic and both probes would count both nodes.
  Side sides[2] = {{"1 lidar", "bench_one_", {}}, {std::to_string(options.compare) + " lidars", "bench_many_", {}}};
  sides[0].ports.push_back(orvanta::testing::FreePort(SOCK_DGRAM));
  for (int i = 0; i < options.compare; ++i) sides[1].ports.push_back(orvanta::testing::FreePort(SOCK_DGRAM));
  // A folder for each node, so that neither finds the other's lidars in its configuration.
  Folder config_one("lidar_publish_bench_one");
  Folder config_many("lidar_publish_bench_many");
  WriteConfig(config_one, sides[0].ports, options.fusion, sides[0].stem);
  WriteConfig(config_many, sides[1].ports, options.fusion, sides[1].stem);

  ros::NodeHandle nh;
  // The main thread sleeps through the windows and never spins, so this one background thread runs
  // the callbacks of both probes.
  ros::AsyncSpinner spinner(1);
  spinner.start();
  CloudProbe probe_one(nh, "/sensor/lidar/" + LidarName(0, sides[0].stem) + "/point_cloud");
  CloudProbe probe_many(nh, "/sensor/lidar/" + LidarName(0, sides[1].stem) + "/point_cloud");
  // Set only while the nodes are started and removed right after, so that processes started later
  // do not get these libraries.
  if (!options.node_lib_path.empty()) ::setenv("LD_LIBRARY_PATH", options.node_lib_path.c_str(), 1);
  // The two node names have to differ, since a ROS master shuts down the earlier node when a
  // second one registers under the same name.
  ChildProcess node_one(options.node,
                        {"__name:=lidar_bench_one", "_sensor_config_folder:=" + config_one.path(),
                         "_enable_record:=false"},
                        dir.path() + "/one.log");
  ChildProcess node_many(options.node,
                         {"__name:=lidar_bench_many", "_sensor_config_folder:=" + config_many.path(),
                          "_enable_record:=false"},
                         dir.path() + "/many.log");
  ::unsetenv("LD_LIBRARY_PATH");
  std::vector<std::uint16_t> all_ports = sides[0].ports;
  all_ports.insert(all_ports.end(), sides[1].ports.begin(), sides[1].ports.end());
  const bool connected = WaitFor(
      [&] {
        // Each try feeds all lidars for 300 ms, about three revolutions at the normal rate, and
        // stops when the check returns. The tries repeat because the nodes need time to start and
        // datagrams sent before that are lost.
        Sender warm(all_ports, kPandar40PacketsPerSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return probe_one.Seen() > 0 && probe_many.Seen() > 0;
      },
      60.0);
  if (!connected) {
    std::fprintf(stderr, "no clouds from one of the nodes; logs:\n%s\n%s\n",
                 orvanta::ros_testing::ReadFile(dir.path() + "/one.log").c_str(),
                 orvanta::ros_testing::ReadFile(dir.path() + "/many.log").c_str());
    return 1;
  }
  // Lets the clouds of the warm-up pass before the first window.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf("lidar_publish_bench --compare: a node with 1 Pandar40 against one with %d%s, node %s, %d round(s) of "
              "%.1f s per rate and node\n",
              options.compare, options.fusion ? ", all marked for fusion" : "", options.node.c_str(), options.rounds,
              options.seconds);
  std::printf("%-5s %8s | %8s %9s %6s %9s | %15s %15s | %8s %8s | %s\n", "rate", "pkts/s", "1 lidar",
              (std::to_string(options.compare) + " lidars").c_str(), "ratio", "per lidar", "p50/p99 1 (ms)",
              "p50/p99 N (ms)", "clouds/s", "N c/s", "load (before -> after)");
  for (double rate : options.rates) {
    const std::string load_before = LoadAverage();
    double cpu_one = 0, cpu_many = 0;
    CloudProbe::Window one_all, many_all;
    // Alternating the two nodes within each round spreads slow changes of the machine's load over
    // both sides, where a block of windows for each would put them on one.
    for (int round = 0; round < options.rounds; ++round) {
      cpu_one += MeasureWindow(node_one.pid(), probe_one, sides[0].ports, rate * kPandar40PacketsPerSecond,
                               options.seconds, &one_all);
      cpu_many += MeasureWindow(node_many.pid(), probe_many, sides[1].ports, rate * kPandar40PacketsPerSecond,
                                options.seconds, &many_all);
    }
    // The windows of one node added up, without the settling seconds. With the defaults this is 4
    // x 2 = 8 s, so 0.4 s of CPU prints as 5 percent of a core.
    const double span = options.seconds * options.rounds;
    const double one_pct = cpu_one / span * 100.0;
    const double many_pct = cpu_many / span * 100.0;
    // The guard covers a first node whose CPU time stayed below one clock tick. For an example, 4
    // percent against 15 with five lidars gives a ratio of 3.75 and 0.75 per lidar, so each costs
    // less than the single one.
    const double ratio = one_pct > 0 ? many_pct / one_pct : 0.0;
    char one_latency[32], many_latency[32];
    std::snprintf(one_latency, sizeof(one_latency), "%.2f / %.2f", Percentile(one_all.latencies_ms, 0.5),
                  Percentile(one_all.latencies_ms, 0.99));
    std::snprintf(many_latency, sizeof(many_latency), "%.2f / %.2f", Percentile(many_all.latencies_ms, 0.5),
                  Percentile(many_all.latencies_ms, 0.99));
    std::printf("%-5.0fx %8.0f | %7.2f%% %8.2f%% %6.2f %9.2f | %15s %15s | %8.2f %8.2f | %s -> %s\n", rate,
                rate * kPandar40PacketsPerSecond, one_pct, many_pct, ratio, ratio / options.compare, one_latency,
                many_latency, static_cast<double>(one_all.clouds) / span, static_cast<double>(many_all.clouds) / span,
                load_before.c_str(), LoadAverage().c_str());
    // Shows each row as soon as it is measured, also when the output goes to a pipe or a file and
    // would be buffered.
    std::fflush(stdout);
  }
  // Both nodes are signalled before either is waited for, so that they shut down at the same time.
  node_one.Signal(SIGINT);
  node_many.Signal(SIGINT);
  if (!node_one.WaitExit(30.0) || !node_many.WaitExit(30.0)) std::fprintf(stderr, "a node did not stop within 30 s\n");
  spinner.stop();
  ros::shutdown();
  return 0;
}

// `self` is the path of this program, which is started a second time as the reference publisher.
int RunBench(const Options& options, const std::string& self) {
  if (options.compare > 0) return RunCompare(options);
  Folder dir("lidar_publish_bench");
  Master master(dir.path());
  if (!master.ok()) return 1;

  std::vector<std::uint16_t> ports;
  for (int i = 0; i < options.lidars; ++i) ports.push_back(orvanta::testing::FreePort(SOCK_DGRAM));
  Folder config("lidar_publish_bench_config");
  WriteConfig(config, ports, options.fusion);

  ros::NodeHandle nh;
  ros::AsyncSpinner spinner(1);
  spinner.start();
  // Only the first lidar is observed. With `--lidars N` the others still load the node and count
  // in its CPU figure, but not in the clouds, latencies or shed counts.
  CloudProbe node_probe(nh, "/sensor/lidar/" + LidarName(0) + "/point_cloud");
  CloudProbe reference_probe(nh, kReferenceTopic);

  const std::string node_log = dir.path() + "/node.log";
  if (!options.node_lib_path.empty()) ::setenv("LD_LIBRARY_PATH", options.node_lib_path.c_str(), 1);
  ChildProcess node(options.node,
                    {"__name:=lidar_bench_node", "_sensor_config_folder:=" + config.path(), "_enable_record:=false"},
                    node_log);
  ::unsetenv("LD_LIBRARY_PATH");
  // A process of its own, so that its CPU time can be read apart from that of the sender and the
  // subscriber, which run here.
  ChildProcess reference(self, {"--reference-publisher"}, dir.path() + "/reference.log");
  const bool connected = WaitFor(
      [&] {
        Sender warm(ports, kPandar40PacketsPerSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return node_probe.Seen() > 0 && reference_probe.Seen() > 0;
      },
      60.0);
  if (!connected) {
    std::fprintf(stderr, "no clouds from the node or the reference; node log:\n%s\n",
                 orvanta::ros_testing::ReadFile(node_log).c_str());
    return 1;
  }
  // Both publishers have been seen by now, so the reference can be frozen with its connection in
  // place. The loop below relies on finding it stopped, since it would otherwise publish during
  // the node's window.
  reference.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf("lidar_publish_bench: %d Pandar40 lidar(s)%s, node %s, %d round(s) of %.1f s per rate\n", options.lidars,
              options.fusion ? " marked for fusion" : "", options.node.c_str(), options.rounds, options.seconds);
  std::printf("%-5s %8s | %7s %6s %6s | %7s %7s | %7s %7s | %8s %8s | %9s %9s %9s %6s | %s\n", "rate", "pkts/s",
              "nodeCPU", "refCPU", "ratio", "p50 ms", "p99 ms", "ref p50", "ref p99", "clouds/s", "largest", "cut",
              "unpubl.", "kernel", "stale", "load (before -> after)");
  // The baseline keeps packets lost during start-up and warm-up, as far as they are already
  // logged, out of the first row.
  ShedTotals before = ReadShedTotals(node_log, LidarName(0));
  for (double rate : options.rates) {
    const std::string load_before = LoadAverage();
    double node_cpu = 0, reference_cpu = 0;
    CloudProbe::Window node_all, reference_all;
    Clock::time_point node_window_end;
    for (int round = 0; round < options.rounds; ++round) {
      node_cpu += MeasureWindow(node.pid(), node_probe, ports, rate * kPandar40PacketsPerSecond, options.seconds,
                                &node_all);
      // The wait for the shed line counts from here and not from the end of the round. With 4 s
      // windows the reference uses about 4.5 s of the 5.6 s, which leaves roughly 1.1 s to wait.
      node_window_end = Clock::now();

      reference.Signal(SIGCONT);
      // Gives the resumed process time to find its 10 Hz beat again. What arrives meanwhile is not
      // collected.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      reference_probe.Take();
      reference_probe.Collect(true);
      const double cpu0 = ProcessCpuSeconds(reference.pid());
      std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
      reference_cpu += ProcessCpuSeconds(reference.pid()) - cpu0;
      // Collecting ends before the process is stopped, so the freeze itself does not fall into the
      // window.
      reference_probe.Collect(false);
      reference.Signal(SIGSTOP);
      CloudProbe::Window w = reference_probe.Take();
      reference_all.clouds += w.clouds;
      reference_all.latencies_ms.insert(reference_all.latencies_ms.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    }
    // The node writes its shed line at most every 5 s: wait for the one that
    // covers the last window.
    std::this_thread::sleep_until(node_window_end + std::chrono::milliseconds(5600));
    // Read once per rate, after all rounds. The differences to `before` therefore cover everything
    // since the previous reading, the settling seconds as well as the windows, and for the first
    // lidar only.
    const ShedTotals after = ReadShedTotals(node_log, LidarName(0));
    const double span = options.seconds * options.rounds;
    const double node_pct = node_cpu / span * 100.0;
    const double reference_pct = reference_cpu / span * 100.0;
    std::printf(
        "%-5.0fx %8.0f | %6.2f%% %5.2f%% %6.2f | %7.2f %7.2f | %7.2f %7.2f | %8.2f %8zu | %9llu %9llu %9llu %6llu | %s "
        "-> "
        "%s\n",
        rate, rate * kPandar40PacketsPerSecond, node_pct, reference_pct,
        reference_pct > 0 ? node_pct / reference_pct : 0.0, Percentile(node_all.latencies_ms, 0.5),
        Percentile(node_all.latencies_ms, 0.99), Percentile(reference_all.latencies_ms, 0.5),
        Percentile(reference_all.latencies_ms, 0.99), static_cast<double>(node_all.clouds) / span, node_all.largest,
        after.cut - before.cut, after.unread - before.unread, after.kernel - before.kernel,
        after.revolutions - before.revolutions, load_before.c_str(), LoadAverage().c_str());
    std::fflush(stdout);
    // The totals keep growing over the node's life, so this rate's reading is the next one's
    // starting point.
    before = after;
  }
  std::printf(
      "one revolution is %d points; cut: packets the raw buffer cut before parsing; unpubl.: decoded packets "
      "no cloud took (above 1x the lidar turns faster than the 10 Hz timer); kernel: datagrams the kernel "
      "dropped; stale: revolutions cleared for being published too often\n",
      kPointsPerRevolution);

  // The reference is still stopped from its last window, and a stopped process does not act on
  // SIGTERM until it is continued.
  reference.Signal(SIGCONT);
  reference.Signal(SIGTERM);
  node.Signal(SIGINT);
  if (!node.WaitExit(30.0)) std::fprintf(stderr, "the node did not stop within 30 s\n");
  (void)reference.WaitExit(10.0);
  spinner.stop();
  ros::shutdown();
  if (options.keep) {
    std::printf("logs kept: %s\n", node_log.c_str());
    // The run folder is removed when this function returns, so the log has to be copied out before
    // that. Doing it after the wait lets the copy include what the node writes while it stops.
    std::string keep = "cp " + node_log + " /tmp/lidar_publish_bench_node.log";
    (void)std::system(keep.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before the options are parsed, because ParseOptions does not know this flag and would
  // end the child with code 2.
  if (argc > 1 && std::string(argv[1]) == "--reference-publisher") return RunReferencePublisher();
  // The link names the running binary itself, so the reference can be started whatever the current
  // directory is and however this program was called.
  return RunBench(ParseOptions(argc, argv), std::filesystem::read_symlink("/proc/self/exe").string());
}
