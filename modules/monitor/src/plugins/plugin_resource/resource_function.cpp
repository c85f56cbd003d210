#include "plugins/plugin_resource/resource_function.h"

#include <mntent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unordered_set>
#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace monitor {

namespace {

constexpr const char* kThermalPath = "/sys/class/thermal/thermal_zone0/temp";
constexpr const char* kStatPath = "/proc/stat";
constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr const char* kNetDevPath = "/proc/net/dev";
constexpr const char* kDiskstatsPath = "/proc/diskstats";
constexpr const char* kMtabPath = "/etc/mtab";

constexpr float kMebi = 1.0f / 1048576.0f;  // 2^-20

bool ParseInt64(const std::string& token, std::int64_t* value) {
  if (token.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 10);
  if (errno != 0 || end != token.c_str() + token.size()) return false;
  *value = v;
  return true;
}

bool ParseUint64(const std::string& token, std::uint64_t* value) {
  if (token.empty() || token[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
  if (errno != 0 || end != token.c_str() + token.size()) return false;
  *value = v;
  return true;
}

// Sum of kernel counters, refused (false) when one is negative or the sum
// does not fit: a damaged or foreign file must not wrap a counter into a
// plausible-looking rate.
bool SumCounters(const std::int64_t* counters, int count, std::uint64_t* sum) {
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (counters[i] < 0 || __builtin_add_overflow(total, counters[i], &total)) return false;
  }
  *sum = static_cast<std::uint64_t>(total);
  return true;
}

bool IsDigits(const std::string& s, std::size_t from) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Whether `name` is a partition of the block device `disk` by the kernel's
// naming rule: the disk name plus a number, with a "p" in between when the
// disk name itself ends in a digit (sda1, nvme0n1p2, mmcblk0p1).
bool IsPartitionOf(const std::string& name, const std::string& disk) {
  if (disk.empty() || name.size() <= disk.size() || name.compare(0, disk.size(), disk) != 0) return false;
  const char last = disk.back();
  if (last >= '0' && last <= '9') {
    return name[disk.size()] == 'p' && IsDigits(name, disk.size() + 1);
  }
  return IsDigits(name, disk.size());
}

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

const char* TaskStateText(TaskState state) {
  switch (state) {
    case TaskState::WAITING: return "WAITING";
    case TaskState::WAKAKILL: return "WAKAKILL";
    case TaskState::PARKED: return "PARKED";
    case TaskState::RUNNING: return "RUNNING";
    case TaskState::SLEEPING: return "SLEEPING";
    case TaskState::STOPPED: return "STOPPED";
    case TaskState::PAGING: return "PAGING";
    case TaskState::DEAD: return "DEAD";
    case TaskState::ZOMBIE: return "ZOMBIE";
    case TaskState::TRACING: return "TRACING";
    case TaskState::DEAD1: return "DEAD1";
  }
  return "NONE";
}

std::vector<std::string> get_file_lines(const std::string& path, const int& first, const int& end) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  if (!in.is_open()) return lines;
  std::string line;
  for (int skipped = 0; skipped < first; ++skipped) {
    if (!std::getline(in, line) || line.empty()) break;
  }
  const int limit = end < 0 ? INT_MAX : end;
  if (limit <= first) return lines;
  const long long wanted = static_cast<long long>(limit) - (first > 0 ? first : 0);
  while (static_cast<long long>(lines.size()) < wanted && std::getline(in, line) && !line.empty()) {
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> str_split(const std::string& s, const char& ch) {
  std::vector<std::string> pieces;
  std::size_t offset = 0;
  while (offset < s.size()) {
    std::size_t found = s.find(ch, offset);
    if (found == std::string::npos) found = s.size();
    if (found > offset) pieces.push_back(s.substr(offset, found - offset));
    offset = found + 1;
  }
  return pieces;
}

ResourceHelper::ResourceHelper(std::string root, ClockFn clock_ns)
    : root_(std::move(root)), clock_ns_(std::move(clock_ns)) {}

std::uint64_t ResourceHelper::now_ns() const {
  if (clock_ns_) return clock_ns_();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool ResourceHelper::get_cpu_info(CPUInfo* info) {
  if (info == nullptr) {
    ORV_ERROR("RESOURCE_HELPER") << "CPUInfo nullptr";
    return false;
  }
  const auto temp_lines = get_file_lines(root_ + kThermalPath, 0, -1);
  std::int64_t millidegrees = 0;
  if (!temp_lines.empty() && ParseInt64(Trim(temp_lines[0]), &millidegrees)) {
    info->temperature = static_cast<float>(millidegrees) / 1000;
    thermal_missing_said_ = false;
  } else {
    // A machine without a thermal sensor (a virtual machine, a container)
    // lacks it on every round: said once, again only after it was read.
    if (!thermal_missing_said_) {
      ORV_ERROR("RESOURCE_HELPER")
          << "cannot get CPU temperature, please check file /sys/class/thermal/thermal_zone0/temp";
    }
    thermal_missing_said_ = true;
    info->temperature = -1;
  }

  info->name.clear();
  info->usage.clear();
  info->io_wait_rate.clear();
  const auto lines = get_file_lines(root_ + kStatPath, 0, -1);
  if (lines.empty()) {
    ORV_ERROR("RESOURCE_HELPER") << "Cannot get CPU info, please check /proc/stat";
    return false;
  }
  for (const auto& line : lines) {
    if (line.size() <= 9 || line.compare(0, 3, "cpu") != 0) break;
    const auto tokens = str_split(line, ' ');
    if (tokens.size() != 11) continue;
    std::int64_t counters[7];
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) ok = ParseInt64(tokens[i + 1], &counters[i]);
    if (!ok) continue;
    // user, nice, system, idle, iowait, irq, softirq; steal and guest are not counted.
    std::uint64_t total = 0;
    std::uint64_t busy = 0;
    if (!SumCounters(counters, 7, &total) || !SumCounters(counters, 3, &busy)) {
      ORV_ERROR("RESOURCE_HELPER") << "CPU counters of " << tokens[0] << " out of range in /proc/stat";
      continue;
    }
    const auto iowait = static_cast<std::uint64_t>(counters[4]);
    const CpuSample current{total, busy, iowait};

    auto it = cpu_samples_.find(tokens[0]);
    CpuSample previous = current;
    if (it == cpu_samples_.end()) {
      cpu_samples_.emplace(tokens[0], current);
    } else {
      // A counter that went backwards restarts the baseline.
      if (total >= it->second.total && busy >= it->second.busy && iowait >= it->second.iowait) {
        previous = it->second;
      }
      it->second = current;
    }

    info->name.push_back(tokens[0]);
    if (total == previous.total) {
      info->usage.push_back(-1);
      info->io_wait_rate.push_back(-1);
    } else {
      const float d = static_cast<float>(total - previous.total);
      info->usage.push_back(static_cast<float>(busy - previous.busy) * 100 / d);
      info->io_wait_rate.push_back(static_cast<float>(iowait - previous.iowait) * 100 / d);
    }
  }
  return true;
}

bool ResourceHelper::get_memory_info(MemoryInfo* info) const {
  if (info == nullptr) return false;
  const auto lines = get_file_lines(root_ + kMeminfoPath, 0, -1);
  struct Field {
    const char* key;  // as printed, with its colon
    std::int32_t MemoryInfo::*member;
    bool found;
  };
  Field fields[] = {{"MemTotal:", &MemoryInfo::total_mb, false},
                    {"MemFree:", &MemoryInfo::free_mb, false},
                    {"MemAvailable:", &MemoryInfo::available_mb, false},
                    {"Cached:", &MemoryInfo::cache_mb, false},
                    {"Dirty:", &MemoryInfo::dirty_mb, false}};
  bool any = false;
  for (const auto& line : lines) {
    const auto tokens = str_split(line, ' ');
    if (tokens.empty()) continue;
    for (auto& field : fields) {
      if (field.found || tokens[0] != field.key) continue;
      field.found = true;
      any = true;
      std::uint64_t kb = 0;
      if (tokens.size() == 3 && ParseUint64(tokens[1], &kb)) {
        info->*field.member = static_cast<std::int32_t>(kb >> 10);
      } else {
        ORV_ERROR("RESOURCE_HELPER") << "Read meminfo failed, please check /proc/meminfo #"
                                     << std::string(field.key, std::strlen(field.key) - 1);
      }
      break;
    }
  }
  if (!any) {
    ORV_ERROR("RESOURCE_HELPER") << "Read meminfo failed, please check /proc/meminfo";
    return false;
  }
  for (const auto& field : fields) {
    if (!field.found) {
      ORV_ERROR("RESOURCE_HELPER") << "Read meminfo failed, please check /proc/meminfo #"
                                   << std::string(field.key, std::strlen(field.key) - 1);
    }
  }
  return true;
}

bool ResourceHelper::get_network_info(std::vector<NetInfo>* out) {
  if (out == nullptr) return false;
  const std::uint64_t now = now_ns();
  const auto lines = get_file_lines(root_ + kNetDevPath, 2, -1);
  if (lines.empty()) {
    ORV_ERROR("RESOURCE_HELPER") << "Read network information failed, please check /proc/net/dev";
    return false;
  }
  out->clear();
  for (const auto& line : lines) {
    // "<name>: <16 counters>"; the colon may touch the first counter.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = Trim(line.substr(0, colon));
    const auto tokens = str_split(line.substr(colon + 1), ' ');
    if (name.empty() || tokens.size() != 16) continue;
    std::int64_t recv_signed = 0;
    std::int64_t send_signed = 0;
    if (!ParseInt64(tokens[0], &recv_signed) || !ParseInt64(tokens[8], &send_signed)) continue;
    if (recv_signed == 0 || send_signed == 0) continue;
    const auto recv = static_cast<std::uint64_t>(recv_signed);
    const auto send = static_cast<std::uint64_t>(send_signed);

    auto it = net_samples_.find(name);
    if (it == net_samples_.end()) {
      net_samples_.emplace(name, NetSample{now, recv, send});
      continue;
    }
    NetSample& sample = it->second;
    if (now < sample.time_ns || recv < sample.recv || send < sample.send) {
      // Clock stepped back or counters were reset: start over from here.
      sample = NetSample{now, recv, send};
      continue;
    }
    const std::uint64_t dt = now - sample.time_ns;
    sample.time_ns = now;
    if (dt == 0) continue;
    const auto seconds = static_cast<float>(static_cast<double>(dt) / 1e9);
    NetInfo net;
    net.name = name;
    net.recv_rate = static_cast<float>(recv - sample.recv) / seconds * kMebi;
    net.send_rate = static_cast<float>(send - sample.send) / seconds * kMebi;
    out->push_back(net);
    sample.recv = recv;
    sample.send = send;
  }
  return true;
}

bool ResourceHelper::get_disk_info(std::vector<DiskInfo>* out) {
  if (out == nullptr) return false;
  const auto now_ms = static_cast<std::uint64_t>(static_cast<double>(now_ns()) / 1e6);
  const auto lines = get_file_lines(root_ + kDiskstatsPath, 0, -1);
  if (lines.empty()) {
    ORV_ERROR("RESOURCE_HELPER") << "Read disk information failed, please check /proc/diskstats";
    return false;
  }

  struct Row {
    std::string name;
    std::uint64_t io_ms, sectors_read, sectors_written;
  };
  std::vector<Row> rows;
  for (const auto& line : lines) {
    // 14 fields on old kernels, 18 with discard and 20 with flush counters.
    const auto tokens = str_split(line, ' ');
    if (tokens.size() < 14) continue;
    std::int64_t io_ms = 0;
    std::int64_t read = 0;
    std::int64_t written = 0;
    if (!ParseInt64(tokens[12], &io_ms) || !ParseInt64(tokens[5], &read) || !ParseInt64(tokens[9], &written)) {
      continue;
    }
    rows.push_back(Row{tokens[2], static_cast<std::uint64_t>(io_ms), static_cast<std::uint64_t>(read),
                       static_cast<std::uint64_t>(written)});
  }

  out->clear();
  for (const auto& row : rows) {
    bool partition = false;
    for (const auto& other : rows) {
      if (IsPartitionOf(row.name, other.name)) {
        partition = true;
        break;
      }
    }
    if (partition) continue;

    const DiskSample current{now_ms, row.io_ms, row.sectors_read, row.sectors_written};
    auto it = disk_samples_.find(row.name);
    DiskSample previous = current;
    if (it == disk_samples_.end()) {
      disk_samples_.emplace(row.name, current);
    } else {
      const DiskSample& stored = it->second;
      if (now_ms >= stored.time_ms && row.io_ms >= stored.io_ms && row.sectors_read >= stored.sectors_read &&
          row.sectors_written >= stored.sectors_written) {
        previous = stored;
      }
      it->second = current;
    }

    DiskInfo disk;
    disk.device_name = row.name;
    if (now_ms == previous.time_ms) {
      disk.overall_load = -1;
      disk.read_speed = -1;
      disk.write_speed = -1;
    } else {
      const float dt = static_cast<float>(now_ms - previous.time_ms);
      disk.overall_load = static_cast<float>(row.io_ms - previous.io_ms) / dt * 100;
      disk.read_speed = static_cast<float>(row.sectors_read - previous.sectors_read) / dt * 0.5f;
      disk.write_speed = static_cast<float>(row.sectors_written - previous.sectors_written) / dt * 0.5f;
    }
    out->push_back(disk);
  }

  FILE* table = setmntent((root_ + kMtabPath).c_str(), "r");
  if (table == nullptr) {
    ORV_ERROR("RESOURCE_HELPER") << "Read partition info failed, please check /etc/mtab";
    return false;
  }
  std::vector<std::uint64_t> bytes(out->size(), 0);
  std::unordered_set<std::string> seen;
  struct mntent entry;
  char text[4096];
  while (getmntent_r(table, &entry, text, sizeof(text)) != nullptr) {
    const std::string device = entry.mnt_fsname != nullptr ? entry.mnt_fsname : "";
    if (device.empty() || device[0] != '/') continue;
    if (!seen.insert(device).second) continue;
    // The disk whose name is the device's base name, or of which it is a
    // partition (/dev/sda2 -> sda, /dev/nvme0n1p1 -> nvme0n1).
    const std::string base = device.substr(device.rfind('/') + 1);
    for (std::size_t i = 0; i < out->size(); ++i) {
      const std::string& disk = (*out)[i].device_name;
      if (base != disk && !IsPartitionOf(base, disk)) continue;
      struct statfs fs;
      const std::string dir = root_ + (entry.mnt_dir != nullptr ? entry.mnt_dir : "");
      if (statfs(dir.c_str(), &fs) == 0 && fs.f_blocks != 0) {
        bytes[i] += static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
      }
      break;
    }
  }
  endmntent(table);
  for (std::size_t i = 0; i < out->size(); ++i) (*out)[i].available_gb = bytes[i] >> 30;
  return true;
}

bool ResourceHelper::get_process_info_by_pid(const int& pid, ProcessInfo* info) {
  if (info == nullptr) return false;
  info->pid = pid;
  const std::string dir = root_ + "/proc/" + std::to_string(pid) + "/";
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const std::uint64_t now = now_ns();

  const auto stat_lines = get_file_lines(dir + "stat", 0, -1);
  if (stat_lines.empty()) return false;
  // "pid (comm) state ...": the name may hold blanks and parentheses, so the
  // fields are counted from the last ')'.
  const std::string& stat = stat_lines[0];
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const auto fields = str_split(stat.substr(close + 1), ' ');
  if (fields.size() < 15) return false;
  std::int64_t times[4];
  for (int i = 0; i < 4; ++i) {
    if (!ParseInt64(fields[11 + i], &times[i])) return false;  // utime, stime, cutime, cstime
  }
  std::uint64_t ticks = 0;
  if (!SumCounters(times, 4, &ticks)) {
    ORV_ERROR("RESOURCE_HELPER") << "tick counters out of range in " << dir << "stat";
    return false;
  }
  info->task_state = static_cast<TaskState>(static_cast<std::int32_t>(static_cast<signed char>(fields[0][0])));

  auto it = process_samples_.find(pid);
  if (it == process_samples_.end()) {
    process_samples_.emplace(pid, ProcessSample{now, ticks});
    info->cpu_usage = 0;
  } else if (now < it->second.time_ns || ticks < it->second.ticks) {
    // A reused pid or a clock step back: start over from here.
    it->second = ProcessSample{now, ticks};
    info->cpu_usage = 0;
  } else {
    const std::uint64_t dt = now - it->second.time_ns;
    it->second.time_ns = now;
    if (dt == 0 || ticks_per_second <= 0) {
      info->cpu_usage = 0;
    } else {
      info->cpu_usage = static_cast<float>(static_cast<double>(ticks - it->second.ticks) /
                                           static_cast<double>(ticks_per_second) /
                                           (static_cast<double>(dt) / 1e9));
    }
    it->second.ticks = ticks;
  }

  const long page_size = sysconf(_SC_PAGESIZE);
  const auto statm_lines = get_file_lines(dir + "statm", 0, -1);
  if (statm_lines.empty()) return false;
  const auto pages = str_split(statm_lines[0], ' ');
  if (pages.size() < 2) return false;
  std::int64_t resident = 0;
  if (!ParseInt64(pages[1], &resident)) return false;
  std::int64_t resident_kb = 0;
  if (resident < 0 || __builtin_mul_overflow(resident, static_cast<std::int64_t>(page_size / 1024), &resident_kb)) {
    ORV_ERROR("RESOURCE_HELPER") << "resident page count out of range in " << dir << "statm";
    return false;
  }
  info->memory_usage = static_cast<float>(resident_kb) * kMebi;
  return true;
}

bool ResourceHelper::get_process_info(const std::vector<std::string>& names, const std::vector<int>& pids,
                                      std::vector<ProcessInfo>* out) {
  if (out == nullptr || names.size() != pids.size()) return false;
  out->clear();
  for (std::size_t i = 0; i < pids.size(); ++i) {
    ProcessInfo info;
    if (get_process_info_by_pid(pids[i], &info)) {
      info.name = names[i];
      out->push_back(info);
    }
  }
  return true;
}

}  // namespace monitor
}  // namespace orvanta
