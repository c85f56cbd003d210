// Readers of the machine's resource figures from the kernel's text files
// (/proc, /sys), the mount table and statfs.
//
// Rates are differences of kernel counters between two calls of the same
// reader: ResourceHelper keeps the previous sample of every processor line,
// disk, interface and process it has seen, so the first call for a key has no
// rate yet. A counter that went backwards (a reset interface, a reused pid)
// restarts that key's baseline as on first sight.
//
// Not thread-safe: one helper is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvanta {
namespace monitor {

struct CPUInfo {
  std::vector<std::string> name;     // "cpu", "cpu0", ... in file order
  std::vector<float> usage;          // % user+nice+system since last call; -1 first
  std::vector<float> io_wait_rate;   // % iowait since last call; -1 first
  float temperature = 0.0f;          // thermal zone 0, degrees C; -1 unreadable
};

/// Mebibytes (kB >> 10).
struct MemoryInfo {
  std::int32_t total_mb = 0;
  std::int32_t free_mb = 0;
  std::int32_t available_mb = 0;
  std::int32_t cache_mb = 0;
  std::int32_t dirty_mb = 0;
};

struct NetInfo {
  std::string name;
  float recv_rate = 0.0f;  // MiB/s
  float send_rate = 0.0f;  // MiB/s
};

struct DiskInfo {
  std::string device_name;
  std::uint64_t available_gb = 0;  // GiB available to unprivileged users
  float overall_load = 0.0f;       // % of elapsed time with I/O in progress; -1 first
  float read_speed = 0.0f;         // KiB per ms; -1 first
  float write_speed = 0.0f;        // KiB per ms; -1 first
};

/// Scheduler state letter of a process, stored as its character code.
enum class TaskState : std::int32_t {
  WAITING = 'D',
  WAKAKILL = 'K',
  PARKED = 'P',
  RUNNING = 'R',
  SLEEPING = 'S',
  STOPPED = 'T',
  PAGING = 'W',
  DEAD = 'X',
  ZOMBIE = 'Z',
  TRACING = 't',
  DEAD1 = 'x',
};

/// Text of a state in the summaries ("RUNNING", ...), "NONE" for others.
const char* TaskStateText(TaskState state);

struct ProcessInfo {
  std::string name;
  std::int32_t pid = 0;
  TaskState task_state = static_cast<TaskState>(0);
  float cpu_usage = 0.0f;     // processors busy (1.0 = one) since last call; 0 first
  float memory_usage = 0.0f;  // resident KiB x 2^-20
};

/// Lines [first, end) of a text file (`end` < 0: no upper bound); an empty
/// line ends the skipping and the reading. Empty for a file that cannot be
/// opened.
std::vector<std::string> get_file_lines(const std::string& path, const int& first, const int& end);

/// Pieces of `s` between occurrences of `ch`, without empty pieces.
std::vector<std::string> str_split(const std::string& s, const char& ch);

class ResourceHelper {
 public:
  using ClockFn = std::function<std::uint64_t()>;

  /// `root` is prefixed to every path read (empty: the real /proc, /sys and
  /// /etc) and `clock_ns` gives wall-clock nanoseconds since the epoch (empty:
  /// the system clock); both exist so tests can use fixture trees and exact
  /// times.
  explicit ResourceHelper(std::string root = std::string(), ClockFn clock_ns = ClockFn());

  bool get_cpu_info(CPUInfo* info);
  /// Reads MemTotal, MemFree, MemAvailable, Cached and Dirty by name.
  bool get_memory_info(MemoryInfo* info) const;
  bool get_network_info(std::vector<NetInfo>* out);
  bool get_disk_info(std::vector<DiskInfo>* out);
  bool get_process_info_by_pid(const int& pid, ProcessInfo* info);
  bool get_process_info(const std::vector<std::string>& names, const std::vector<int>& pids,
                        std::vector<ProcessInfo>* out);

 private:
  struct CpuSample {
    std::uint64_t total, busy, iowait;
  };
  struct DiskSample {
    std::uint64_t time_ms, io_ms, sectors_read, sectors_written;
  };
  struct NetSample {
    std::uint64_t time_ns, recv, send;
  };
  struct ProcessSample {
    std::uint64_t time_ns, ticks;
  };

  std::uint64_t now_ns() const;

  std::string root_;
  ClockFn clock_ns_;
  std::unordered_map<std::string, CpuSample> cpu_samples_;
  std::unordered_map<std::string, DiskSample> disk_samples_;
  std::unordered_map<std::string, NetSample> net_samples_;
  std::unordered_map<int, ProcessSample> process_samples_;
  // The thermal file was missing at the last read, and that was said.
  bool thermal_missing_said_ = false;
};

}  // namespace monitor
}  // namespace orvanta
