// Dumpers: one more consumer of a running data buffer writing a record file
// (or camera videos and stamp files), switched on and off while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/record_file_reader.h"
#include "devhub/dumper/dumper.h"
#include "devhub/testing/record_test_util.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/small_tmpfs.h"

namespace orvanta {
namespace sensor {
namespace {

using record_test::Bytes;
using record_test::ReadAll;
using record_test::TempDir;

// Hang guard only: every wait below ends as soon as its condition holds.
constexpr auto kHangGuard = std::chrono::seconds(60);

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<DataBuffer<RawData>> RawBuffer(std::uint32_t packet_capacity, std::uint32_t max_consumers = 2) {
  BufferConfig<RawData> config;
  config.buffer_size = 64;
  config.max_consumers = max_consumers;
  config.drop_policy = DropSlow<RawData>;
  DataConfig<RawData> data_config;
  data_config.data_size = packet_capacity;
  return std::make_shared<DataBuffer<RawData>>(config, data_config, true);
}

std::shared_ptr<DataBuffer<CanFrame>> CanBuffer() {
  BufferConfig<CanFrame> config;
  config.buffer_size = 64;
  config.max_consumers = 2;
  config.drop_policy = DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
}

void Commit(DataBuffer<RawData>* buffer, const Bytes& bytes, std::uint64_t stamp) {
  std::shared_ptr<DataBufferNode<RawData>> node;
  ASSERT_EQ(buffer->GetProducerPtr(&node), AD_STATUS_SUCCESS);
  std::memcpy(node->data->data, bytes.data(), bytes.size());
  node->data->size = static_cast<std::uint32_t>(bytes.size());
  node->data->timestamp = stamp;
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
}

struct ReadBack {
  RecordFileHeader header;
  std::vector<std::string> topics;
  std::vector<std::uint64_t> stamps;
  std::vector<Bytes> payloads;
  adStatus_t end = AD_STATUS_SUCCESS;
};

ReadBack ReadRecord(const std::string& path) {
  ReadBack out;
  RecordFileReadHandler reader;
  out.end = reader.open(path);
  if (out.end != AD_STATUS_SUCCESS) return out;
  out.header = reader.get_header();
  std::vector<std::uint8_t> buffer(reader.max_entry_size());
  while (true) {
    std::string topic;
    RawData data;
    data.data = buffer.data();
    out.end = reader.ReadEntry(&topic, &data);
    if (out.end != AD_STATUS_SUCCESS) break;
    out.topics.push_back(topic);
    out.stamps.push_back(data.timestamp);
    out.payloads.emplace_back(buffer.begin(), buffer.begin() + data.size);
  }
  return out;
}

std::size_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

// Header of a one-topic file: 2 + 6 + name + 4 bytes.
std::size_t HeaderSize(const std::string& topic) { return 12 + topic.size(); }

TEST(Dumper, CanFrameIsRecordedAsItsFourteenByteRecord) {
  TempDir dir;
  const std::string path = dir.File("canbus.dump.rec");
  auto buffer = CanBuffer();
  Dumper<CanFrame> dumper("canbus", DumperConfig{true, path}, buffer);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  ASSERT_EQ(buffer->GetProducerPtr(&node), AD_STATUS_SUCCESS);
  node->data->id = 0x123;
  node->data->len = 8;
  for (int i = 0; i < 8; ++i) node->data->data[i] = static_cast<std::uint8_t>(i + 1);
  node->data->timestamp = 0x0102030405060708ULL;
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  node.reset();
  const std::size_t expected_size = HeaderSize("canbus") + 13 + 14;
  ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= expected_size; }));
  EXPECT_EQ(dumper.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(dumper.Join(), AD_STATUS_SUCCESS);

  const Bytes bytes = ReadAll(path);
  ASSERT_EQ(bytes.size(), expected_size);
  const Bytes header{0x6B, 0x01, 0x01, 0x0E, 0x00, 0x00, 0x00, 0x06, 'c', 'a', 'n', 'b', 'u', 's', 0, 0, 0, 0};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 18), header);
  const Bytes entry{0x01, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x0E, 0x00, 0x00, 0x00,
                    0x23, 0x01, 0x00, 0x00, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(Bytes(bytes.begin() + 18, bytes.end()), entry);
}

TEST(Dumper, PacketsKeepTheirSizeUnderTheBufferCapacityAndStartAfterTheStart) {
  TempDir dir;
  const std::string path = dir.File("lidar_top.dump.rec");
  auto buffer = RawBuffer(1500);
  Dumper<RawData> dumper("lidar_top", DumperConfig{true, path}, buffer);
  Commit(buffer.get(), Bytes(10, 1), 100);  // before Start: not recorded
  Commit(buffer.get(), Bytes(20, 2), 200);  // the newest node at Start: not recorded either
  ASSERT_EQ(buffer->Pending(0), 0) << "an idle dumper keeps no nodes";
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(buffer->Pending(0), 0) << "the node received before Start is not owed to the dumper";
  Commit(buffer.get(), Bytes(20, 3), 300);
  Commit(buffer.get(), Bytes(1500, 4), 400);
  const std::size_t expected_size = HeaderSize("lidar_top") + 13 + 20 + 13 + 1500;
  ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= expected_size; }));
  dumper.Stop();
  dumper.Join();

  const ReadBack back = ReadRecord(path);
  EXPECT_EQ(back.end, AD_STATUS_REACH_END_OF_FILE);
  EXPECT_EQ(back.header.id_to_topic.at(1), "lidar_top");
  EXPECT_EQ(back.header.id_to_entry_size.at(1), 1500u);
  ASSERT_EQ(back.stamps, (std::vector<std::uint64_t>{300, 400}));
  EXPECT_EQ(back.payloads[0], Bytes(20, 3));
  EXPECT_EQ(back.payloads[1], Bytes(1500, 4));
}

TEST(Dumper, RecordOnOffOnKeepsBothRecordingsEachReplayable) {
  TempDir dir;
  const std::string path = dir.File("ins.dump.rec");
  auto buffer = RawBuffer(64);
  testing::LogCapture log;
  Dumper<RawData> dumper("ins", DumperConfig{true, path}, buffer);
  for (std::uint64_t run = 1; run <= 2; ++run) {
    ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS) << run;
    Commit(buffer.get(), Bytes(5, static_cast<std::uint8_t>(run)), run * 1000);
    ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("ins") + 13 + 5; })) << run;
    dumper.Stop();
    ASSERT_EQ(dumper.Join(), AD_STATUS_SUCCESS);
  }
  const std::string kept = dir.File("ins.dump.1.rec");
  EXPECT_TRUE(log.Contains("Earlier recording kept as " + kept));
  EXPECT_TRUE(log.Contains("into " + path));

  const ReadBack first = ReadRecord(kept);
  ASSERT_EQ(first.payloads.size(), 1u);
  EXPECT_EQ(first.stamps[0], 1000u);
  const ReadBack second = ReadRecord(path);
  EXPECT_EQ(second.stamps, (std::vector<std::uint64_t>{2000}))
      << "the last entry of the first run was recorded again by the second";
  ASSERT_EQ(second.payloads.size(), 1u);
  EXPECT_EQ(second.payloads[0], Bytes(5, 2));

  // A new dumper (a node restart) keeps both as well.
  Dumper<RawData> restarted("ins", DumperConfig{true, path}, buffer);
  ASSERT_EQ(restarted.Start(), AD_STATUS_SUCCESS);
  Commit(buffer.get(), Bytes(5, 3), 3000);
  ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("ins") + 13 + 5; }));
  restarted.Stop();
  restarted.Join();
  EXPECT_EQ(ReadRecord(dir.File("ins.dump.2.rec")).stamps, (std::vector<std::uint64_t>{2000}));
  EXPECT_EQ(ReadRecord(path).stamps, (std::vector<std::uint64_t>{3000})) << "only what followed its Start";
  EXPECT_EQ(ReadRecord(kept).stamps, (std::vector<std::uint64_t>{1000}));
}

// Record commands in fast succession while the sensor sends: every run's
// entries were committed after its Start and before its Join, and no entry
// lands in two recordings. Each run waits until it has recorded at least one
// entry, so the check does not depend on pacing.
TEST(Dumper, RunsInFastSuccessionShareNoEntryAndEachStartsAfterItsStart) {
  TempDir dir;
  const std::string path = dir.File("radar.dump.rec");
  auto buffer = CanBuffer();
  Dumper<CanFrame> dumper("radar", DumperConfig{true, path}, buffer);
  std::atomic<std::uint64_t> committed{0};  // stamps 1, 2, ... in commit order
  std::atomic<bool> sending{true};
  // The sender holds still while a record command is given, so that the
  // newest node at Start is known: the one of stamp `committed`.
  std::atomic<bool> hold{false};
  std::atomic<bool> holding{false};
  std::thread sender([&] {
    while (sending.load()) {
      if (hold.load()) {
        holding.store(true);
        while (hold.load() && sending.load()) std::this_thread::yield();
        holding.store(false);
        continue;
      }
      std::shared_ptr<DataBufferNode<CanFrame>> node;
      if (buffer->GetProducerPtr(&node) != AD_STATUS_SUCCESS) return;
      node->data->len = 1;
      // Counted before the commit: the dumper may write the node before this
      // thread goes on, and a run's bound read after its Join must hold it.
      node->data->timestamp = committed.fetch_add(1) + 1;
      buffer->ReturnProducerPtr(node);
      std::this_thread::yield();
    }
  });
  struct Joiner {
    std::atomic<bool>& sending;
    std::thread& sender;
    ~Joiner() {
      sending.store(false);
      if (sender.joinable()) sender.join();
    }
  } joiner{sending, sender};
  constexpr int kRuns = 40;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;  // per run: committed before Start, after Join
  for (int run = 0; run < kRuns; ++run) {
    hold.store(true);
    ASSERT_TRUE(WaitFor([&] { return holding.load(); })) << run;
    const std::uint64_t before = committed.load();
    ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS) << run;
    hold.store(false);
    // At least one entry is written before the run stops.
    ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("radar") + 13 + 14; })) << run;
    dumper.Stop();
    ASSERT_EQ(dumper.Join(), AD_STATUS_SUCCESS) << run;
    bounds.emplace_back(before, committed.load());
  }

  // The newest run is under the configured name, the earlier ones numbered.
  std::set<std::uint64_t> seen;
  for (int run = 0; run < kRuns; ++run) {
    const std::string file = run == kRuns - 1 ? path : dir.File("radar.dump." + std::to_string(run + 1) + ".rec");
    const ReadBack back = ReadRecord(file);
    ASSERT_FALSE(back.stamps.empty()) << file;
    EXPECT_GT(back.stamps.front(), bounds[run].first) << file << ": begins with an entry received before its Start";
    EXPECT_LE(back.stamps.back(), bounds[run].second) << file;
    for (std::size_t i = 1; i < back.stamps.size(); ++i) EXPECT_LT(back.stamps[i - 1], back.stamps[i]) << file;
    for (std::uint64_t stamp : back.stamps) EXPECT_TRUE(seen.insert(stamp).second) << "entry " << stamp << " in two files";
  }
}

// Stop + Join on a buffer that never delivers: bounded by the wake in Stop,
// not by the next packet. The hang guard stops the buffer so that a failing
// run still ends.
template <typename T, typename MakeBuffer>
void StopJoinOnASilentBuffer(MakeBuffer make_buffer) {
  TempDir dir;
  auto buffer = make_buffer();
  Dumper<T> dumper("silent", DumperConfig{true, dir.File("silent.rec")}, buffer);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  auto stopped = std::async(std::launch::async, [&] {
    dumper.Stop();
    return dumper.Join();
  });
  if (stopped.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "Stop + Join did not return on a silent buffer";
    buffer->Stop();
  }
  EXPECT_EQ(stopped.get(), AD_STATUS_SUCCESS);
  EXPECT_FALSE(buffer->IsStopped()) << "the buffer stays in use for its other consumers";
  EXPECT_TRUE(record_test::Exists(dir.File("silent.rec")));
  EXPECT_EQ(FileSize(dir.File("silent.rec")), 0u) << "no entry, no header";
}

TEST(Dumper, StopAndJoinReturnOnASilentPacketBuffer) { StopJoinOnASilentBuffer<RawData>([] { return RawBuffer(8); }); }

TEST(Dumper, StopAndJoinReturnOnASilentCanBuffer) { StopJoinOnASilentBuffer<CanFrame>(CanBuffer); }

// The wake that Stop relies on: it ends one consumer's wait, once, and
// leaves the buffer running for the others.
TEST(DataBufferWake, WakeConsumerEndsOneWaitWithoutStoppingTheBuffer) {
  auto buffer = CanBuffer();
  unsigned int woken = 0;
  unsigned int other = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&woken), AD_STATUS_SUCCESS);
  ASSERT_EQ(buffer->RegisterConsumer(&other), AD_STATUS_SUCCESS);
  auto waiting = std::async(std::launch::async, [&] {
    std::shared_ptr<DataBufferNode<CanFrame>> node;
    const bool result = buffer->WaitConsumerPtr(woken, &node);
    return result && !node;
  });
  auto other_wait = std::async(std::launch::async, [&] {
    std::shared_ptr<DataBufferNode<CanFrame>> node;
    return buffer->WaitConsumerPtr(other, &node) && node && node->data->id == 7;
  });
  buffer->WakeConsumer(woken);
  ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(waiting.get()) << "true, nothing handed out";
  EXPECT_FALSE(buffer->IsStopped());

  // The other consumer is still waiting and gets the next frame.
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  ASSERT_EQ(buffer->GetProducerPtr(&node), AD_STATUS_SUCCESS);
  node->data->id = 7;
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  ASSERT_EQ(other_wait.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(other_wait.get());

  // A wake is used up by one wait: the woken consumer now takes that frame.
  std::shared_ptr<DataBufferNode<CanFrame>> taken;
  EXPECT_TRUE(buffer->WaitConsumerPtr(woken, &taken));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data->id, 7u);
}

TEST(Dumper, StartFailsWithTheWritersStatusWhenTheFileCannotBeOpened) {
  TempDir dir;
  auto buffer = RawBuffer(8);
  Dumper<RawData> dumper("lidar", DumperConfig{true, dir.File("no/such/folder/lidar.dump.rec")}, buffer);
  testing::LogCapture log;
  EXPECT_EQ(dumper.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(log.Contains("Failed to open file "));
  Commit(buffer.get(), Bytes(4, 1), 1);
  EXPECT_EQ(buffer->Pending(0), 0) << "no consumer left enabled";
  EXPECT_EQ(dumper.Join(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(log.Contains("Dumper not started yet."));
}

TEST(Dumper, SecondStartWhileRecordingIsRefusedAndTheRunGoesOn) {
  TempDir dir;
  const std::string path = dir.File("radar.dump.rec");
  auto buffer = CanBuffer();
  Dumper<CanFrame> dumper("radar", DumperConfig{true, path}, buffer);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(dumper.Start(), AD_STATUS_INTERNAL_ERROR);
  std::shared_ptr<DataBufferNode<CanFrame>> node;
  ASSERT_EQ(buffer->GetProducerPtr(&node), AD_STATUS_SUCCESS);
  node->data->len = 1;
  ASSERT_EQ(buffer->ReturnProducerPtr(node), AD_STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("radar") + 13 + 14; }));
  dumper.Stop();
  EXPECT_EQ(dumper.Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ReadRecord(path).stamps.size(), 1u);
  EXPECT_FALSE(record_test::Exists(dir.File("radar.dump.1.rec"))) << "the refused Start touched no file";
}

TEST(Dumper, WithoutAConsumerItCannotRecord) {
  TempDir dir;
  testing::LogCapture log;
  Dumper<RawData> no_buffer("a", DumperConfig{true, dir.File("a.rec")}, nullptr);
  EXPECT_TRUE(log.Contains("[Dumper] input buffer ptr is null"));
  EXPECT_EQ(no_buffer.Start(), AD_STATUS_INTERNAL_ERROR);
  auto full = RawBuffer(8, 0);
  Dumper<RawData> refused("b", DumperConfig{true, dir.File("b.rec")}, full);
  EXPECT_TRUE(log.Contains("[Dumper] Failed to register consumer"));
  EXPECT_EQ(refused.Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(refused.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(refused.Join(), AD_STATUS_SUCCESS);
  EXPECT_FALSE(record_test::Exists(dir.File("a.rec")));
  EXPECT_FALSE(record_test::Exists(dir.File("b.rec")));
}

TEST(Dumper, StoppedBufferEndsTheRunWithACompleteFile) {
  TempDir dir;
  const std::string path = dir.File("lidar.dump.rec");
  auto buffer = RawBuffer(16);
  testing::LogCapture log;
  {
    Dumper<RawData> dumper("lidar", DumperConfig{true, path}, buffer);
    ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
    Commit(buffer.get(), Bytes(16, 7), 5);
    ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("lidar") + 13 + 16; }));
    buffer->Stop();
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Exit dumper thread for lidar"); }));
    EXPECT_TRUE(log.Contains("buffer stopped, consumer quit"));
    // Destroyed without Stop and Join: the ended thread is joined all the same.
  }
  EXPECT_EQ(ReadRecord(path).stamps, (std::vector<std::uint64_t>{5}));
}

// A full disk while recording: one error with the system's reason, the file
// cut back to its last whole entry, the dumper out of the buffer, the other
// consumer (the parser) served throughout; once there is room again, a new
// Start records anew.
TEST(Dumper, FullDiskEndsTheRunOnceAtAWholeEntryWhileTheSensorGoesOn) {
  testing::SmallTmpfs disk("dumper_full_disk", "64k");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::string path = disk.File("lidar.dump.rec");
  constexpr std::uint32_t kPacket = 1206;
  auto buffer = RawBuffer(kPacket);
  testing::LogCapture log;
  Dumper<RawData> dumper("lidar", DumperConfig{true, path}, buffer);  // consumer 0
  unsigned int parser = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&parser), AD_STATUS_SUCCESS);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);

  // About 240 KiB of packets for 64 KiB of disk. Each packet is left to the
  // dumper before the next, so none is shed for it.
  constexpr int kPackets = 200;
  int parsed = 0;
  for (int i = 0; i < kPackets; ++i) {
    Commit(buffer.get(), Bytes(kPacket, static_cast<std::uint8_t>(i)), 1000 + i);
    std::shared_ptr<DataBufferNode<RawData>> node;
    ASSERT_TRUE(buffer->WaitConsumerPtr(parser, &node));
    parsed += node && node->data->timestamp == static_cast<std::uint64_t>(1000 + i);
    ASSERT_TRUE(WaitFor([&] { return buffer->Pending(0) == 0; }));
  }
  EXPECT_EQ(parsed, kPackets);
  // The run ended by itself; the dumper stays registered for the next one.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("Recording of lidar stopped"); }));
  EXPECT_TRUE(dumper.WriteFailed());

  std::vector<std::string> errors;
  std::string first_errors;
  for (const auto& line : log.Lines()) {
    if (line.level < kLogError) continue;
    errors.push_back(line.text);
    if (errors.size() <= 5) first_errors += line.text + "\n";
  }
  ASSERT_EQ(errors.size(), 1u) << first_errors;
  EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];

  // Whole entries to the end of the file, each the packet it was given.
  const std::size_t size = FileSize(path);
  ASSERT_GT(size, HeaderSize("lidar"));
  EXPECT_EQ((size - HeaderSize("lidar")) % (13 + kPacket), 0u) << size << " bytes";
  const ReadBack back = ReadRecord(path);
  EXPECT_EQ(back.end, AD_STATUS_REACH_END_OF_FILE);
  ASSERT_EQ(back.stamps.size(), (size - HeaderSize("lidar")) / (13 + kPacket));
  EXPECT_LT(back.stamps.size(), static_cast<std::size_t>(kPackets));
  for (std::size_t i = 0; i < back.stamps.size(); ++i) {
    EXPECT_EQ(back.stamps[i], 1000 + i);
    EXPECT_EQ(back.payloads[i], Bytes(kPacket, static_cast<std::uint8_t>(i)));
  }

  // Room again: a new Start (a record command) joins the ended run and
  // records into a new file.
  ASSERT_TRUE(std::filesystem::remove(path));
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  EXPECT_FALSE(dumper.WriteFailed());
  Commit(buffer.get(), Bytes(kPacket, 9), 5000);
  ASSERT_TRUE(WaitFor([&] { return FileSize(path) >= HeaderSize("lidar") + 13 + kPacket; }));
  dumper.Stop();
  EXPECT_EQ(dumper.Join(), AD_STATUS_SUCCESS);
  // A run takes what follows its Start, nothing received before.
  EXPECT_EQ(ReadRecord(path).stamps, (std::vector<std::uint64_t>{5000}));
}

// ---- camera variant ------------------------------------------------------------

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CameraDumper, EachCameraGetsItsShareAsAVideoFrameAndTheSameStampLines) {
  TempDir dir;
  auto buffer = RawBuffer(64);
  Dumper<RawData> dumper(kCameraDumperTopic, DumperConfig{true, dir.File("unused.rec")}, buffer);
  CameraPylonAttr attr;
  attr.number = 2;
  attr.port_id = 3;
  attr.width = 4;
  attr.height = 2;
  attr.framerate_in = 10.0f;
  attr.write_path = dir.path();
  ASSERT_EQ(dumper.set_camera_attr(attr), AD_STATUS_SUCCESS);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(dumper.set_camera_attr(attr), AD_STATUS_INTERNAL_ERROR) << "not while recording";
  ASSERT_TRUE(WaitFor([&] { return FilesIn(dir.path()).size() >= 2; }));
  Commit(buffer.get(), Bytes(60, 9), 1234567890123456789ULL);
  Commit(buffer.get(), Bytes(40, 9), 5);  // shares of 20 bytes hold no 24-byte image: skipped
  ASSERT_TRUE(WaitFor([&] { return buffer->Pending(0) == 0; }));
  dumper.Stop();
  ASSERT_EQ(dumper.Join(), AD_STATUS_SUCCESS);

  const std::vector<std::string> names = FilesIn(dir.path());
  ASSERT_EQ(names.size(), 4u) << "one video and one stamp file per camera, no record file";
  for (std::size_t camera = 0; camera < 2; ++camera) {
    const std::string prefix = "port_3_camera_" + std::to_string(camera) + "_";
    const std::string& avi = names[camera * 2];
    const std::string& txt = names[camera * 2 + 1];
    EXPECT_EQ(avi.rfind(prefix, 0), 0u) << avi;
    EXPECT_EQ(avi.substr(avi.size() - 4), ".avi");
    EXPECT_EQ(txt, avi.substr(0, avi.size() - 4) + ".txt");
    const std::string text = ReadText(dir.File(txt));
    EXPECT_NE(text.find(", 1234567890123456789\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "the skipped node has no line";
  }
  EXPECT_EQ(ReadText(dir.File(names[1])), ReadText(dir.File(names[3])));
}

TEST(CameraDumper, NoCamerasNoFiles) {
  TempDir dir;
  auto buffer = RawBuffer(16);
  Dumper<RawData> dumper(kCameraDumperTopic, DumperConfig{true, dir.File("unused.rec")}, buffer);
  CameraPylonAttr attr;
  attr.write_path = dir.path();
  ASSERT_EQ(dumper.set_camera_attr(attr), AD_STATUS_SUCCESS);
  ASSERT_EQ(dumper.Start(), AD_STATUS_SUCCESS);
  Commit(buffer.get(), Bytes(16, 1), 1);
  ASSERT_TRUE(WaitFor([&] { return buffer->Pending(0) == 0; }));
  dumper.Stop();
  dumper.Join();
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
