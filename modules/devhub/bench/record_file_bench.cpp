// Record file throughput: writing 1206-byte entries (tmpfs and disk) and
// reading them back, each against a plain loop over the same files, and
// seeking to a second by scanning versus by the ".sec_index".
//
// Writing and reading alternate with their references within one benchmark
// (one whole file of each per iteration, which side goes first alternating;
// groundwork/testing/bench_alternate.h) and report the medians, the ratio
// ours / reference of the times per file and the load average:
//   * write: the record writer against the entry assembled in one buffer and
//     handed over with one plain write(2), the least a writer can do that
//     gives every entry to the operating system before it returns (the
//     record writer's guarantee);
//   * read: the record reader handing out every entry into the caller's
//     buffer (entry:0 ReadEntry, entry:1 the replay's ReadNextEntryHeader and
//     ReadEntryPayload) against a plain read(2) loop of 1 MiB blocks over the
//     same file, which touches no entry at all.
//
// Folders: tmpfs is /dev/shm; disk is $ORVANTA_BENCH_DISK_DIR or /var/tmp.
// The seek file is $ORVANTA_BENCH_SEEK_MB MiB (default 256; 1024 for 1 GB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/record_file_reader.h"
#include "common/record_file_writer.h"
#include "groundwork/log.h"
#include "groundwork/testing/bench_alternate.h"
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

constexpr double FileBytes(std::int64_t entries) {
  return static_cast<double>(entries) * static_cast<double>(kPayload + kRecordEntryHeaderSize);
}

/// Seconds `work` takes.
template <class Work>
double Seconds(Work work) {
  const auto begin = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// ---- writing ---------------------------------------------------------------------

/// One file of kEntriesPerFile entries through the record writer; seconds.
double WriteRecord(benchmark::State& state, const std::string& path, const std::vector<std::uint8_t>& payload) {
  RawData entry;
  entry.data = const_cast<std::uint8_t*>(payload.data());
  entry.size = kPayload;
  const double seconds = Seconds([&] {
    RecordFileWriteHandler writer;
    writer.open(path);
    writer.AddTopic("lidar_top", kPayload);
    for (int i = 0; i < kEntriesPerFile; ++i) {
      entry.timestamp = static_cast<std::uint64_t>(i) * 100000u;
      if (writer.AppendEntry("lidar_top", &entry) != AD_STATUS_SUCCESS) state.SkipWithError("append failed");
    }
    writer.close();
  });
  ::unlink(path.c_str());  // each file starts afresh, outside the timing
  return seconds;
}

/// The same entries, each assembled in one buffer and given to one write(2).
double WriteReference(benchmark::State& state, const std::string& path, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> whole(kRecordEntryHeaderSize + kPayload);
  whole[0] = 1;
  const double seconds = Seconds([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
  });
  ::unlink(path.c_str());
  return seconds;
}

/// The record writer and the plain write(2) loop, alternated; the ratio is
/// of the times per file.
void BM_RecordWriteAlternated(benchmark::State& state) {
  const bool tmpfs = state.range(0) != 0;
  const std::string path = BenchPath(tmpfs, "write.rec");
  const std::string reference_path = BenchPath(tmpfs, "reference.rec");
  const std::vector<std::uint8_t> payload = Payload();
  const auto medians = bench::Alternate(
      state, "ms", [&] { return 1e3 * WriteRecord(state, path, payload); },
      [&] { return 1e3 * WriteReference(state, reference_path, payload); });
  state.counters["ours_MBps"] = medians.ours > 0 ? FileBytes(kEntriesPerFile) / 1e3 / medians.ours : 0;
  state.counters["ref_MBps"] = medians.reference > 0 ? FileBytes(kEntriesPerFile) / 1e3 / medians.reference : 0;
}

BENCHMARK(BM_RecordWriteAlternated)->ArgName("tmpfs")->Arg(1)->Arg(0)->Iterations(20)->UseRealTime();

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

/// One pass of the record reader over `path`, every entry into `buffer`
/// (by ReadEntry, or with `two_step` as the replay reads: header, then
/// payload); seconds. Fails the benchmark when not every entry came back.
double ReadRecord(benchmark::State& state, const std::string& path, bool two_step, std::vector<std::uint8_t>* buffer) {
  std::int64_t entries = 0;
  const double seconds = Seconds([&] {
    RecordFileReadHandler reader(path);
    std::string topic;
    RawData entry;
    entry.data = buffer->data();
    if (two_step) {
      while (reader.ReadNextEntryHeader(&topic, &entry) == AD_STATUS_SUCCESS &&
             reader.ReadEntryPayload(buffer->data(), entry.size) == AD_STATUS_SUCCESS) {
        ++entries;
      }
    } else {
      while (reader.ReadEntry(&topic, &entry) == AD_STATUS_SUCCESS) ++entries;
    }
  });
  benchmark::DoNotOptimize(buffer->data());
  if (entries != kReadEntries) state.SkipWithError("the reader did not give back every entry");
  return seconds;
}

/// One pass of a plain read(2) loop in 1 MiB blocks over `path`; seconds.
double ReadReference(benchmark::State& state, const std::string& path, std::vector<std::uint8_t>* block) {
  std::uint64_t total = 0;
  const double seconds = Seconds([&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    while ((n = ::read(fd, block->data(), block->size())) > 0) total += static_cast<std::uint64_t>(n);
    ::close(fd);
  });
  benchmark::DoNotOptimize(block->data());
  if (total < static_cast<std::uint64_t>(FileBytes(kReadEntries))) state.SkipWithError("short reference read");
  return seconds;
}

/// The record reader and the plain read(2) loop over the same file,
/// alternated; the ratio is of the times per pass (at most 1.25 is at least
/// 0.8 of the loop's rate).
void BM_RecordReadAlternated(benchmark::State& state) {
  const bool two_step = state.range(0) != 0;
  const std::string path = BenchPath(true, "read.rec");
  MakeRecord(path, kReadEntries, false);
  std::vector<std::uint8_t> buffer(kPayload);
  std::vector<std::uint8_t> block(1 << 20);
  const auto medians = bench::Alternate(
      state, "ms", [&] { return 1e3 * ReadRecord(state, path, two_step, &buffer); },
      [&] { return 1e3 * ReadReference(state, path, &block); });
  state.counters["ours_GBps"] = medians.ours > 0 ? FileBytes(kReadEntries) / 1e6 / medians.ours : 0;
  state.counters["ref_GBps"] = medians.reference > 0 ? FileBytes(kReadEntries) / 1e6 / medians.reference : 0;
  ::unlink(path.c_str());
}

BENCHMARK(BM_RecordReadAlternated)->ArgName("entry")->Arg(0)->Arg(1)->Iterations(30)->UseRealTime();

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

// Seeking to the last second with the index against scanning the file.
ORVANTA_BENCH_RATIO("BM_SeekToLastSecond/index:1/real_time", "BM_SeekToLastSecond/index:0/real_time");

}  // namespace
}  // namespace sensor
}  // namespace orvanta

