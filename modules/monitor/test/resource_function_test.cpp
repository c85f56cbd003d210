#include "plugins/plugin_resource/resource_function.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FixtureTree;

class ResourceHelperTest : public ::testing::Test {
 protected:
  ResourceHelper MakeHelper() {
    return ResourceHelper(tree_.root(), [this] { return now_ns_; });
  }

  FixtureTree tree_;
  std::uint64_t now_ns_ = 1000000000ull;
  orvanta::testing::LogCapture capture_;
};

TEST(ResourceTextTest, FileLinesAndSplit) {
  FixtureTree tree;
  tree.Write("/f", "\na\nb\nc\nd\ne\n");
  const std::string path = tree.root() + "/f";
  // The skipping ends at the empty line 0; at most end - first lines come back.
  EXPECT_THAT(get_file_lines(path, 2, 5), ElementsAre("a", "b", "c"));
  EXPECT_TRUE(get_file_lines(path, 0, -1).empty());  // an empty line ends the reading
  tree.Write("/g", "l0\nl1\nl2\n\nl4\n");
  const std::string g = tree.root() + "/g";
  EXPECT_THAT(get_file_lines(g, 0, -1), ElementsAre("l0", "l1", "l2"));
  EXPECT_THAT(get_file_lines(g, 1, 2), ElementsAre("l1"));
  EXPECT_TRUE(get_file_lines(g, 2, 2).empty());
  EXPECT_TRUE(get_file_lines(tree.root() + "/missing", 0, -1).empty());

  const std::vector<std::pair<std::string, std::vector<std::string>>> splits = {
      {"", {}}, {"   ", {}}, {"a", {"a"}}, {"cpu  1 2", {"cpu", "1", "2"}}, {" x  y ", {"x", "y"}}};
  for (const auto& c : splits) EXPECT_EQ(str_split(c.first, ' '), c.second) << "'" << c.first << "'";
}

TEST_F(ResourceHelperTest, CpuUsageFromTwoSamples) {
  tree_.Write("/sys/class/thermal/thermal_zone0/temp", "45500\n");
  tree_.Write("/proc/stat",
              "cpu  100 0 100 1000 10 0 0 7 0 0\n"
              "cpu0 50 0 50 500 5 0 0 0 0 0\n"
              "cpu1 50 0 50 500\n"  // too few counters: skipped
              "intr 1 2 3 4 5 6 7 8 9 10\n"
              "cpu2 1 1 1 1 1 1 1 0 0 0\n");  // after a non-cpu line: not read
  ResourceHelper helper = MakeHelper();
  CPUInfo info;
  ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_EQ(info.temperature, 45.5f);
  EXPECT_THAT(info.name, ElementsAre("cpu", "cpu0"));
  EXPECT_THAT(info.usage, ElementsAre(-1.0f, -1.0f));
  EXPECT_THAT(info.io_wait_rate, ElementsAre(-1.0f, -1.0f));

  // cpu: +200 jiffies, 50 busy, 10 iowait; cpu0 unchanged.
  tree_.Write("/proc/stat",
              "cpu  130 10 110 1140 20 0 0 7 0 0\n"
              "cpu0 50 0 50 500 5 0 0 0 0 0\n");
  ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_THAT(info.usage, ElementsAre(25.0f, -1.0f));
  EXPECT_THAT(info.io_wait_rate, ElementsAre(5.0f, -1.0f));

  // Counters that went backwards restart the baseline.
  tree_.Write("/proc/stat", "cpu  1 0 1 10 0 0 0 0 0 0\n");
  ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_THAT(info.usage, ElementsAre(-1.0f));
  tree_.Write("/proc/stat", "cpu  11 0 1 20 0 0 0 0 0 0\n");
  ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_THAT(info.usage, ElementsAre(50.0f));
}

TEST_F(ResourceHelperTest, CpuFailures) {
  ResourceHelper helper = MakeHelper();
  CPUInfo info;
  info.name = {"stale"};
  EXPECT_FALSE(helper.get_cpu_info(nullptr));
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] CPUInfo nullptr"));
  EXPECT_FALSE(helper.get_cpu_info(&info));
  EXPECT_EQ(info.temperature, -1.0f);
  EXPECT_TRUE(info.name.empty());
  EXPECT_TRUE(capture_.Contains(
      "[RESOURCE_HELPER] cannot get CPU temperature, please check file /sys/class/thermal/thermal_zone0/temp"));
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Cannot get CPU info, please check /proc/stat"));
}

// A machine without a thermal sensor lacks it on every round: the line is
// said once, not each round, and again when the sensor went away after it
// was read.
TEST_F(ResourceHelperTest, AMissingThermalSensorIsSaidOncePerAbsence) {
  const std::string missing = "cannot get CPU temperature";
  tree_.Write("/proc/stat", "cpu  100 0 100 1000 10 0 0 7 0 0\n");
  ResourceHelper helper = MakeHelper();
  CPUInfo info;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(helper.get_cpu_info(&info));
    EXPECT_EQ(info.temperature, -1.0f);
  }
  EXPECT_EQ(capture_.LinesWithAll({missing}), 1);
  tree_.Write("/sys/class/thermal/thermal_zone0/temp", "45500\n");
  ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_EQ(info.temperature, 45.5f);
  tree_.Remove("/sys/class/thermal/thermal_zone0/temp");
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(helper.get_cpu_info(&info));
  EXPECT_EQ(capture_.LinesWithAll({missing}), 2);
}

// The figures are found by name, whatever the layout (Zswap lines move Dirty).
TEST_F(ResourceHelperTest, MemoryByKeyName) {
  const std::string head =
      "MemTotal:       24682172 kB\n"
      "MemFree:        24005068 kB\n"
      "MemAvailable:   24243128 kB\n"
      "Buffers:            5484 kB\n"
      "Cached:           337276 kB\n"
      "SwapCached:            0 kB\n"
      "Active:           190120 kB\n"
      "Inactive:         147012 kB\n"
      "Active(anon):         48 kB\n"
      "Inactive(anon):     7040 kB\n"
      "Active(file):     190072 kB\n"
      "Inactive(file):   139972 kB\n"
      "Unevictable:       18792 kB\n"
      "Mlocked:           14692 kB\n"
      "SwapTotal:             0 kB\n"
      "SwapFree:              0 kB\n";
  const std::string tail = "Dirty:              27220 kB\nWriteback:              0 kB\n";
  for (const std::string& layout : {head + tail, head + "Zswap:                 0 kB\nZswapped:     0 kB\n" + tail,
                                    tail + head}) {
    tree_.Write("/proc/meminfo", layout);
    MemoryInfo info;
    ASSERT_TRUE(MakeHelper().get_memory_info(&info));
    EXPECT_EQ(info.total_mb, 24103);
    EXPECT_EQ(info.free_mb, 23442);
    EXPECT_EQ(info.available_mb, 23674);
    EXPECT_EQ(info.cache_mb, 329);
    EXPECT_EQ(info.dirty_mb, 26);
  }
  EXPECT_EQ(capture_.Count(), 0u);

  // A missing or malformed figure is logged and keeps its earlier value.
  tree_.Write("/proc/meminfo", "MemTotal: 2048 kB\nMemFree: x kB\nCached: 1024 kB\n");
  MemoryInfo info;
  info.free_mb = 7;
  info.dirty_mb = 9;
  ASSERT_TRUE(MakeHelper().get_memory_info(&info));
  EXPECT_EQ(info.total_mb, 2);
  EXPECT_EQ(info.free_mb, 7);
  EXPECT_EQ(info.cache_mb, 1);
  EXPECT_EQ(info.dirty_mb, 9);
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read meminfo failed, please check /proc/meminfo #MemFree"));
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read meminfo failed, please check /proc/meminfo #Dirty"));

  capture_.Clear();
  tree_.Remove("/proc/meminfo");
  EXPECT_FALSE(MakeHelper().get_memory_info(&info));
  EXPECT_FALSE(MakeHelper().get_memory_info(nullptr));
  EXPECT_EQ(capture_.Texts().size(), 1u);
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read meminfo failed, please check /proc/meminfo"));
}

std::string NetDev(std::uint64_t eth_recv, std::uint64_t eth_send) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "    lo:    3267      29    0    0    0     0          0         0     3267      29    0    0    0     0  "
         "     0          0\n"
         "  ifb0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0  "
         "     0          0\n"
         "  eth0:" +
         std::to_string(eth_recv) + " 3297 0 0 0 0 0 0 " + std::to_string(eth_send) + " 1439 0 0 0 0 0 0\n";
}

TEST_F(ResourceHelperTest, NetworkRatesFromTwoSamples) {
  ResourceHelper helper = MakeHelper();
  std::vector<NetInfo> nets;
  tree_.Write("/proc/net/dev", NetDev(1000000000, 2000));
  ASSERT_TRUE(helper.get_network_info(&nets));
  EXPECT_TRUE(nets.empty());  // first sight: no rate yet

  now_ns_ += 2000000000ull;  // 2 s; eth0 +4 MiB received, +1 MiB sent; lo unchanged
  tree_.Write("/proc/net/dev", NetDev(1000000000 + 4194304, 2000 + 1048576));
  ASSERT_TRUE(helper.get_network_info(&nets));
  ASSERT_EQ(nets.size(), 2u);  // ifb0 never sent or received: never reported
  EXPECT_EQ(nets[0].name, "lo");
  EXPECT_EQ(nets[0].recv_rate, 0.0f);
  EXPECT_EQ(nets[1].name, "eth0");
  EXPECT_EQ(nets[1].recv_rate, 2.0f);
  EXPECT_EQ(nets[1].send_rate, 0.5f);

  // A reset counter restarts the baseline instead of giving an absurd rate.
  now_ns_ += 1000000000ull;
  tree_.Write("/proc/net/dev", NetDev(5000, 100));
  ASSERT_TRUE(helper.get_network_info(&nets));
  ASSERT_EQ(nets.size(), 1u);
  EXPECT_EQ(nets[0].name, "lo");
  now_ns_ += 1000000000ull;
  tree_.Write("/proc/net/dev", NetDev(5000 + 1048576, 100));
  ASSERT_TRUE(helper.get_network_info(&nets));
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1].recv_rate, 1.0f);

  tree_.Write("/proc/net/dev", "header\nheader\n");
  nets[0].name = "kept";
  EXPECT_FALSE(helper.get_network_info(&nets));
  EXPECT_EQ(nets[0].name, "kept");
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read network information failed, please check /proc/net/dev"));
  EXPECT_FALSE(helper.get_network_info(nullptr));
}

// 14 fields (old kernels) and 20 fields (current ones); partitions are told
// from whole disks by the kernel's naming rule.
std::string DiskStats(std::uint64_t io_ms, std::uint64_t read, std::uint64_t written) {
  const std::string counters = " 100 0 " + std::to_string(read) + " 10 200 0 " + std::to_string(written) +
                               " 20 0 " + std::to_string(io_ms) + " 30";
  return "   8       0 sda" + counters + "\n" +                              // 14 fields
         "   8       1 sda1" + counters + "\n" +                             // partition
         " 259       0 nvme0n1" + counters + " 0 0 0 0 0 0\n" +              // 20 fields
         " 259       1 nvme0n1p1" + counters + " 0 0 0 0 0 0\n" +            // partition
         " 179       0 mmcblk0" + counters + " 0 0 0 0\n" +                  // 18 fields
         " 179       1 mmcblk0p1" + counters + " 0 0 0 0\n" +                // partition
         "   7       1 loop1" + counters + " 0 0 0 0 0 0\n" +                // loop1 and loop10
         "   7      10 loop10" + counters + " 0 0 0 0 0 0\n" +               // are both disks
         "   8      16 short 1 2 3\n";                                       // malformed
}

TEST_F(ResourceHelperTest, DiskRatesAndDeviceNames) {
  tree_.Write("/etc/mtab", "");
  ResourceHelper helper = MakeHelper();
  std::vector<DiskInfo> disks;
  tree_.Write("/proc/diskstats", DiskStats(1000, 5000, 7000));
  ASSERT_TRUE(helper.get_disk_info(&disks));
  std::vector<std::string> names;
  for (const auto& d : disks) {
    names.push_back(d.device_name);
    EXPECT_EQ(d.overall_load, -1.0f);
    EXPECT_EQ(d.read_speed, -1.0f);
    EXPECT_EQ(d.write_speed, -1.0f);
    EXPECT_EQ(d.available_gb, 0u);
  }
  EXPECT_THAT(names, ElementsAre("sda", "nvme0n1", "mmcblk0", "loop1", "loop10"));

  now_ns_ += 500000000ull;  // 500 ms: +250 ms of I/O, +1000 sectors read, +3000 written
  tree_.Write("/proc/diskstats", DiskStats(1250, 6000, 10000));
  ASSERT_TRUE(helper.get_disk_info(&disks));
  ASSERT_EQ(disks.size(), 5u);
  for (const auto& d : disks) {
    EXPECT_EQ(d.overall_load, 50.0f) << d.device_name;
    EXPECT_EQ(d.read_speed, 1.0f) << d.device_name;
    EXPECT_EQ(d.write_speed, 3.0f) << d.device_name;
  }

  // Counters that went backwards (a re-attached device) restart the baseline.
  now_ns_ += 500000000ull;
  tree_.Write("/proc/diskstats", DiskStats(10, 10, 10));
  ASSERT_TRUE(helper.get_disk_info(&disks));
  EXPECT_EQ(disks[0].overall_load, -1.0f);
}

std::uint64_t FreeBytes(const std::string& dir) {
  struct statfs fs;
  EXPECT_EQ(statfs(dir.c_str(), &fs), 0);
  return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
}

TEST_F(ResourceHelperTest, DiskFreeSpaceFromTheMountTable) {
  tree_.Write("/proc/diskstats", DiskStats(1000, 5000, 7000));
  tree_.MakeDir("/mnt/a");
  tree_.MakeDir("/mnt/b");
  tree_.Write("/etc/mtab",
              "/dev/sda1 /mnt/a ext4 rw 0 0\n"
              "/dev/sda1 /mnt/b ext4 rw 0 0\n"       // same device again: counted once
              "/dev/sda2 /mnt/b ext4 rw 0 0\n"       // another partition of sda
              "/dev/loop10 /mnt/a squashfs ro 0 0\n"  // loop10, not loop1
              "/dev/mapper/vg-root /mnt/a ext4 rw 0 0\n"  // no disk of that name
              "tmpfs /mnt/a tmpfs rw 0 0\n"
              "/dev/nvme0n1p1 /missing ext4 rw 0 0\n");  // statfs fails: adds nothing
  const std::uint64_t free_bytes = FreeBytes(tree_.root() + "/mnt/a");
  std::vector<DiskInfo> disks;
  ASSERT_TRUE(MakeHelper().get_disk_info(&disks));
  ASSERT_EQ(disks.size(), 5u);
  // Free space may move a little between the two readings.
  EXPECT_NEAR(static_cast<double>(disks[0].available_gb), static_cast<double>((2 * free_bytes) >> 30), 1.0);
  EXPECT_EQ(disks[1].available_gb, 0u);  // nvme0n1
  EXPECT_EQ(disks[3].available_gb, 0u);  // loop1
  EXPECT_NEAR(static_cast<double>(disks[4].available_gb), static_cast<double>(free_bytes >> 30), 1.0);

  tree_.Remove("/etc/mtab");
  EXPECT_FALSE(MakeHelper().get_disk_info(&disks));
  EXPECT_EQ(disks.size(), 5u);
  for (const auto& d : disks) EXPECT_EQ(d.available_gb, 0u);
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read partition info failed, please check /etc/mtab"));

  tree_.Remove("/proc/diskstats");
  EXPECT_FALSE(MakeHelper().get_disk_info(&disks));
  EXPECT_EQ(disks.size(), 5u);
  EXPECT_TRUE(capture_.Contains("[RESOURCE_HELPER] Read disk information failed, please check /proc/diskstats"));
  EXPECT_FALSE(MakeHelper().get_disk_info(nullptr));
}

// /proc/<pid>/stat with `ticks` split over utime, stime, cutime and cstime.
std::string ProcStat(int pid, const std::string& comm, char state, std::uint64_t ticks) {
  const std::uint64_t q = ticks / 4;
  return std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1 4194560 100 0 0 0 " +
         std::to_string(q) + " " + std::to_string(q) + " " + std::to_string(q) + " " +
         std::to_string(ticks - 3 * q) + " 20 0 1 0 100 1000000 256 18446744073709551615\n";
}

TEST_F(ResourceHelperTest, ProcessFiguresAndNamesWithBlanks) {
  const long hz = sysconf(_SC_CLK_TCK);
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  tree_.Write("/proc/42/stat", ProcStat(42, "(my proc)", 'S', 400));
  tree_.Write("/proc/42/statm", "5000 2560 300 10 0 900 0\n");
  tree_.Write("/proc/43/stat", ProcStat(43, "x) R (y", 't', 0));
  tree_.Write("/proc/43/statm", "1 1\n");
  tree_.Write("/proc/44/stat", "44 (short) S 1 2 3\n");
  tree_.Write("/proc/44/statm", "1 1\n");
  tree_.Write("/proc/45/stat", ProcStat(45, "nostatm", 'R', 0));

  ResourceHelper helper = MakeHelper();
  std::vector<ProcessInfo> procs;
  ASSERT_TRUE(helper.get_process_info({"radar", "lidar", "short", "nostatm", "gone"}, {42, 43, 44, 45, 46}, &procs));
  ASSERT_EQ(procs.size(), 2u);
  EXPECT_EQ(procs[0].name, "radar");
  EXPECT_EQ(procs[0].pid, 42);
  EXPECT_EQ(procs[0].task_state, TaskState::SLEEPING);
  EXPECT_EQ(procs[0].cpu_usage, 0.0f);  // first sight
  EXPECT_EQ(procs[0].memory_usage, static_cast<float>(2560 * page_kb) * (1.0f / 1048576.0f));
  EXPECT_EQ(procs[1].name, "lidar");
  EXPECT_EQ(procs[1].task_state, TaskState::TRACING);

  now_ns_ += 2000000000ull;  // 2 s; radar used one second of processor time
  tree_.Write("/proc/42/stat", ProcStat(42, "(my proc)", 'R', 400 + static_cast<std::uint64_t>(hz)));
  ASSERT_TRUE(helper.get_process_info({"radar"}, {42}, &procs));
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].task_state, TaskState::RUNNING);
  EXPECT_EQ(procs[0].cpu_usage, 0.5f);

  // A reused pid (fewer ticks than before) restarts the baseline.
  now_ns_ += 1000000000ull;
  tree_.Write("/proc/42/stat", ProcStat(42, "other", 'Z', 4));
  ASSERT_TRUE(helper.get_process_info({"radar"}, {42}, &procs));
  EXPECT_EQ(procs[0].cpu_usage, 0.0f);
  EXPECT_EQ(procs[0].task_state, TaskState::ZOMBIE);

  EXPECT_FALSE(helper.get_process_info({"a", "b"}, {42}, &procs));
  EXPECT_EQ(procs.size(), 1u);  // untouched
  EXPECT_FALSE(helper.get_process_info({}, {}, nullptr));
  ASSERT_TRUE(helper.get_process_info({}, {}, &procs));
  EXPECT_TRUE(procs.empty());
  EXPECT_EQ(capture_.Count(), 0u);  // unreadable processes are left out silently
}

// Counters near 2^63 (or negative) from a damaged or foreign file: the line or
// the process is refused with a log line instead of wrapping into a value.
TEST_F(ResourceHelperTest, CountersOutOfRangeAreRefused) {
  const std::string big = "9223372036854775807";  // 2^63 - 1
  struct Case {
    const char* label;
    const char* path;
    std::string text;
    const char* log;
  };
  const Case cases[] = {
      {"cpu counters summing past 2^63", "/proc/stat", "cpu  " + big + " 1 1 1 1 1 1 0 0 0\n",
       "CPU counters of cpu out of range"},
      {"negative cpu counter", "/proc/stat", "cpu  1 1 -5 1 1 1 1 0 0 0\n", "CPU counters of cpu out of range"},
      {"process ticks summing past 2^63", "/proc/42/stat",
       "42 (p) S 1 1 1 0 -1 4194560 100 0 0 0 " + big + " 1 0 0 20 0 1 0 100 1000000 256 0\n",
       "tick counters out of range in"},
      {"negative process ticks", "/proc/42/stat", "42 (p) S 1 1 1 0 -1 4194560 100 0 0 0 -1 0 0 0 20 0 1 0 100\n",
       "tick counters out of range in"},
      {"resident pages times page size past 2^63", "/proc/42/statm", "1 " + big + "\n",
       "resident page count out of range in"},
      {"negative resident pages", "/proc/42/statm", "1 -3\n", "resident page count out of range in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tree_.Write("/proc/stat", "cpu0 1 0 1 10 0 0 0 0 0 0\n");
    tree_.Write("/proc/42/stat", ProcStat(42, "p", 'S', 400));
    tree_.Write("/proc/42/statm", "5000 2560 300 10 0 900 0\n");
    tree_.Write(c.path, c.text);
    ResourceHelper helper = MakeHelper();
    orvanta::testing::LogCapture capture;
    CPUInfo cpu;
    ASSERT_TRUE(helper.get_cpu_info(&cpu));
    ProcessInfo process;
    const bool process_read = helper.get_process_info_by_pid(42, &process);
    if (std::string(c.path) == "/proc/stat") {
      EXPECT_THAT(cpu.name, ::testing::IsEmpty());
      EXPECT_TRUE(process_read);
    } else {
      EXPECT_THAT(cpu.name, ElementsAre("cpu0"));
      EXPECT_FALSE(process_read);
    }
    EXPECT_TRUE(capture.Contains(c.log));
  }
}

TEST(TaskStateTextTest, Table) {
  const std::vector<std::pair<char, std::string>> table = {
      {'D', "WAITING"}, {'K', "WAKAKILL"}, {'P', "PARKED"}, {'R', "RUNNING"}, {'S', "SLEEPING"},
      {'T', "STOPPED"}, {'W', "PAGING"},   {'X', "DEAD"},   {'Z', "ZOMBIE"},  {'t', "TRACING"},
      {'x', "DEAD1"},   {'I', "NONE"},     {'\xd0', "NONE"}};
  for (const auto& row : table) {
    const auto state = static_cast<TaskState>(static_cast<std::int32_t>(static_cast<signed char>(row.first)));
    EXPECT_EQ(TaskStateText(state), row.second) << row.first;
  }
}

// The readers on this machine's real files.
TEST(ResourceHelperSmokeTest, ReadsThisMachine) {
  ResourceHelper helper;
  CPUInfo cpu;
  ASSERT_TRUE(helper.get_cpu_info(&cpu));
  ASSERT_FALSE(cpu.name.empty());
  EXPECT_EQ(cpu.name[0], "cpu");
  EXPECT_EQ(cpu.name.size(), cpu.usage.size());
  EXPECT_EQ(cpu.name.size(), cpu.io_wait_rate.size());
  ASSERT_TRUE(helper.get_cpu_info(&cpu));
  for (float u : cpu.usage) {
    EXPECT_GE(u, -1.0f);
    EXPECT_LE(u, 100.0f);
  }

  MemoryInfo memory;
  ASSERT_TRUE(helper.get_memory_info(&memory));
  EXPECT_GT(memory.total_mb, 0);
  EXPECT_LE(memory.free_mb, memory.total_mb);
  EXPECT_LE(memory.available_mb, memory.total_mb);

  std::vector<NetInfo> nets;
  EXPECT_TRUE(helper.get_network_info(&nets));
  std::vector<DiskInfo> disks;
  EXPECT_TRUE(helper.get_disk_info(&disks));

  std::vector<ProcessInfo> procs;
  ASSERT_TRUE(helper.get_process_info({"self"}, {static_cast<int>(getpid())}, &procs));
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].task_state, TaskState::RUNNING);
  EXPECT_GT(procs[0].memory_usage, 0.0f);
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
