// Record file throughput: writing 1206-byte entries (tmpfs and disk), reading
// them back, and seeking to a second by scanning versus by the ".sec_index".
//
// References in the same binary:
//   * write: the entry assembled in one buffer and handed over with one plain
//     write(2), the least a writer can do that gives every entry to the
//     operating system before it returns (the record writer's guarantee);
//   * read:  fread of each entry header and payload from a 64 KiB-buffered
//     FILE*, parsing only the payload size.
// The ratios (record / reference time per iteration) are printed after the
// runs.
//
// Folders: tmpfs is /dev/shm; disk is $ORVANTA_BENCH_DISK_DIR or /var/tmp.
// The seek file is $ORVANTA_BENCH_SEEK_MB MiB (default 256; 1024 for 1 GB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/record_file_reader.h"
#include "common/record_file_writer.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_ratio.h"

namespace orvanta {
namespace sensor {
namespace {

constexpr std::uint32_t kPayload = 1206;  // one lidar UDP packet
constexpr int kEntriesPerFile = 16384;    // about 20 MB per written file

std::string Folder(bool tmpfs) {
  if (tmpfs) return "/dev/shm";
  const char* dir = std::getenv("ORVANTA_BENCH_DISK_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

std::string BenchPath(bool tmpfs, const char* name) {
  return Folder(tmpfs) + "/orvanta_record_bench_" + std::to_string(::getpid()) + "_" + name;
}

std::vector<std::uint8_t> Payload() {
  std::vector<std::uint8_t> payload(kPayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  return payload;
}

void SetThroughput(benchmark::State& state, std::int64_t entries) {
  state.SetItemsProcessed(entries);
  state.SetBytesProcessed(entries * static_cast<std::int64_t>(kPayload + kRecordEntryHeaderSize));
}

// ---- writing ---------------------------------------------------------------------

void BM_RecordWrite(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const std::string path = BenchPath(tmpfs, "write.rec");
  std::vector<std::uint8_t> payload = Payload();
  RawData entry;
  entry.data = payload.data();
  entry.size = kPayload;
  std::int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RecordFileWriteHandler writer;
    writer.open(path);
    writer.AddTopic("lidar_top", kPayload);
    state.ResumeTiming();
    for (int i = 0; i < kEntriesPerFile; ++i) {
      entry.timestamp = static_cast<std::uint64_t>(i) * 100000u;
      if (writer.AppendEntry("lidar_top", &entry) != AD_STATUS_SUCCESS) state.SkipWithError("append failed");
    }
    writer.close();
    entries += kEntriesPerFile;
  }
  SetThroughput(state, entries);
  ::unlink(path.c_str());
}

void BM_ReferenceWrite(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const std::string path = BenchPath(tmpfs, "reference.rec");
  std::vector<std::uint8_t> payload = Payload();
  std::vector<std::uint8_t> whole(kRecordEntryHeaderSize + kPayload);
  whole[0] = 1;
  std::int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    state.ResumeTiming();
    for (int i = 0; i < kEntriesPerFile; ++i) {
      const std::uint64_t stamp = static_cast<std::uint64_t>(i) * 100000u;
      std::memcpy(whole.data() + kRecordEntryStampOffset, &stamp, sizeof(stamp));
      std::memcpy(whole.data() + kRecordEntrySizeOffset, &kPayload, sizeof(kPayload));
      std::memcpy(whole.data() + kRecordEntryHeaderSize, payload.data(), kPayload);
      if (::write(fd, whole.data(), whole.size()) != static_cast<ssize_t>(whole.size())) {
        state.SkipWithError("write failed");
      }
    }
    ::close(fd);
    entries += kEntriesPerFile;
  }
  SetThroughput(state, entries);
  ::unlink(path.c_str());
}

BENCHMARK(BM_RecordWrite)->ArgName("tmpfs")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceWrite)->ArgName("tmpfs")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- reading and seeking ------------------------------------------------------------

/// Writes `entries` entries stamped 100 us apart and, with `index`, the
/// per-second index a consistent producer would write.
void MakeRecord(const std::string& path, std::int64_t entries, bool index) {
  std::vector<std::uint8_t> payload = Payload();
  RawData entry;
  entry.data = payload.data();
  entry.size = kPayload;
  RecordFileWriteHandler writer(path);
  writer.AddTopic("lidar_top", kPayload);
  std::vector<std::uint64_t> offsets;
  const std::uint64_t header = 2 + 6 + 9 + 4;
  for (std::int64_t i = 0; i < entries; ++i) {
    entry.timestamp = 1000000000000ULL + static_cast<std::uint64_t>(i) * 100000u;
    if (static_cast<std::uint64_t>(i) * 100000u >= offsets.size() * 1000000000ULL) {
      offsets.push_back(header + static_cast<std::uint64_t>(i) * (kRecordEntryHeaderSize + kPayload));
    }
    writer.AppendEntry("lidar_top", &entry);
  }
  writer.close();
  const std::string index_path = path + kSecIndexSuffix;
  ::unlink(index_path.c_str());
  if (!index) return;
  std::FILE* file = std::fopen(index_path.c_str(), "wb");
  const auto count = static_cast<std::int32_t>(offsets.size());
  std::fwrite(&count, sizeof(count), 1, file);
  std::fwrite(offsets.data(), sizeof(std::uint64_t), offsets.size(), file);
  std::fclose(file);
}

constexpr std::int64_t kReadEntries = 65536;  // about 80 MB

void BM_RecordRead(benchmark::State& state) {
  const std::string path = BenchPath(true, "read.rec");
  MakeRecord(path, kReadEntries, false);
  std::vector<std::uint8_t> buffer(kPayload);
  std::int64_t entries = 0;
  for (auto _ : state) {
    RecordFileReadHandler reader(path);
    std::string topic;
    RawData entry;
    entry.data = buffer.data();
    while (reader.ReadEntry(&topic, &entry) == AD_STATUS_SUCCESS) ++entries;
    benchmark::DoNotOptimize(buffer.data());
  }
  SetThroughput(state, entries);
  ::unlink(path.c_str());
}

void BM_ReferenceRead(benchmark::State& state) {
  const std::string path = BenchPath(true, "read_reference.rec");
  MakeRecord(path, kReadEntries, false);
  std::vector<std::uint8_t> buffer(kPayload);
  std::int64_t entries = 0;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
    std::fseek(file, 2 + 6 + 9 + 4, SEEK_SET);
    std::uint8_t header[kRecordEntryHeaderSize];
    while (std::fread(header, 1, sizeof(header), file) == sizeof(header)) {
      std::uint32_t size = 0;
      std::memcpy(&size, header + kRecordEntrySizeOffset, sizeof(size));
      if (size > buffer.size() || std::fread(buffer.data(), 1, size, file) != size) break;
      ++entries;
    }
    std::fclose(file);
    benchmark::DoNotOptimize(buffer.data());
  }
  SetThroughput(state, entries);
  ::unlink(path.c_str());
}

BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReferenceRead)->Unit(benchmark::kMillisecond)->UseRealTime();

std::int64_t SeekEntries() {
  const char* mb = std::getenv("ORVANTA_BENCH_SEEK_MB");
  const std::int64_t megabytes = mb != nullptr && std::atoll(mb) > 0 ? std::atoll(mb) : 256;
  return megabytes * 1024 * 1024 / (kRecordEntryHeaderSize + kPayload);
}

/// Seek to the last whole second of the file, then read one entry.
void BM_SeekToLastSecond(benchmark::State& state) {
  const bool index = state.range(0) != 0;
  const std::string path = BenchPath(false, index ? "seek_index.rec" : "seek_scan.rec");
  const std::int64_t entries = SeekEntries();
  MakeRecord(path, entries, index);
  const auto last_second = static_cast<std::uint32_t>(static_cast<std::uint64_t>(entries - 1) * 100000u / 1000000000u);
  std::vector<std::uint8_t> buffer(kPayload);
  for (auto _ : state) {
    RecordFileReadHandler reader(path);
    if (reader.SeekToSecond(last_second) != AD_STATUS_SUCCESS) state.SkipWithError("seek failed");
    std::string topic;
    RawData entry;
    entry.data = buffer.data();
    if (reader.ReadEntry(&topic, &entry) != AD_STATUS_SUCCESS) state.SkipWithError("read after seek failed");
  }
  state.counters["file_MB"] = static_cast<double>(entries * (kRecordEntryHeaderSize + kPayload)) / 1e6;
  ::unlink(path.c_str());
  ::unlink((path + kSecIndexSuffix).c_str());
}

BENCHMARK(BM_SeekToLastSecond)->ArgName("index")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time ratios (record / reference; below 1 is faster than the reference).
ORVANTA_BENCH_RATIO("BM_RecordWrite/tmpfs:1/real_time", "BM_ReferenceWrite/tmpfs:1/real_time");
ORVANTA_BENCH_RATIO("BM_RecordWrite/tmpfs:0/real_time", "BM_ReferenceWrite/tmpfs:0/real_time");
ORVANTA_BENCH_RATIO("BM_RecordRead/real_time", "BM_ReferenceRead/real_time");
// Seeking to the last second with the index against scanning the file.
ORVANTA_BENCH_RATIO("BM_SeekToLastSecond/index:1/real_time", "BM_SeekToLastSecond/index:0/real_time");

}  // namespace
}  // namespace sensor
}  // namespace orvanta

