// The system resource readers over a fuzzed root folder: two samples of every
// kernel file they read, so the rate code sees both first sight and a
// difference. Input: files separated by lines "%%", in the order of kFiles,
// first for sample one, then for sample two.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "plugins/plugin_resource/resource_function.h"

namespace {

namespace fs = std::filesystem;
using orvanta::monitor::ResourceHelper;

// Position ties each entry to the input: entry i is filled from part i in sample one and from part
// i + 8 in sample two, so inserting or reordering entries changes what saved inputs mean.
const char* const kFiles[] = {
    "/sys/class/thermal/thermal_zone0/temp", "/proc/stat", "/proc/meminfo", "/proc/net/dev",
    "/proc/diskstats", "/etc/mtab", "/proc/42/stat", "/proc/42/statm",
};
constexpr std::size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

// Gives at most max_parts pieces; the last one keeps any further separators as plain text. Empty
// text still gives one empty part.
std::vector<std::string> Split(const std::string& text, std::size_t max_parts) {
  std::vector<std::string> parts;
  const std::string separator = "\n%%\n";
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

void WriteSample(const fs::path& root, const std::vector<std::string>& parts, std::size_t first) {
  for (std::size_t i = 0; i < kFileCount; ++i) {
    // Skips the leading slash: joining an absolute path would discard root and name the real
    // system file.
    const fs::path path = root / (kFiles[i] + 1);
    std::error_code ignored;
    // Removed first, so that a file without a part is missing instead of left over from an earlier
    // sample or input. With 10 parts, sample two writes only the first two files.
    fs::remove(path, ignored);
    if (first + i >= parts.size()) continue;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(parts[first + i].data(), static_cast<std::streamsize>(parts[first + i].size()));
  }
}

void ReadAll(ResourceHelper* helper) {
  orvanta::monitor::CPUInfo cpu;
  helper->get_cpu_info(&cpu);
  orvanta::monitor::MemoryInfo memory;
  helper->get_memory_info(&memory);
  std::vector<orvanta::monitor::NetInfo> nets;
  helper->get_network_info(&nets);
  std::vector<orvanta::monitor::DiskInfo> disks;
  helper->get_disk_info(&disks);
  std::vector<orvanta::monitor::ProcessInfo> processes;
  // Pid 42 has stat and statm entries in kFiles and pid 43 has none, so one of the two processes
  // has no files to read.
  helper->get_process_info({"node", "gone"}, {42, 43}, &processes);
  for (const auto& process : processes) orvanta::monitor::TaskStateText(process.task_state);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvanta::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    const fs::path r = fs::path(orvanta::fuzz::ScratchFolder("orvanta_resource_fuzz")) / "root";
    for (const char* file : kFiles) fs::create_directories((r / (file + 1)).parent_path());
    return r;
  }();
  const auto parts = Split(std::string(reinterpret_cast<const char*>(data), size), 2 * kFileCount);
  std::uint64_t now = 1000000000ull;
  // The lambda holds now by reference, so raising now below moves the helper's clock. One helper
  // serves both samples, since a difference needs the first reading.
  ResourceHelper helper(root.string(), [&now] { return now; });
  WriteSample(root, parts, 0);
  ReadAll(&helper);
  now += 1500000000ull;
  WriteSample(root, parts, kFileCount);
  ReadAll(&helper);
  return 0;
}
