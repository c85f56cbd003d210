// Shared-memory driver against a real frame channel writer: order and stamps,
// an oversize frame, CAN records through the converting decorator, and the
// driver contract. Every test removes its channels.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_mem_ipc.h"
#include "devhub/driver_config.h"
#include "devhub/driver_decorator/driver_decorator_convertor.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/transport.h"
#include "driver/driver_ipc.h"
#include "sensor/replay_room_check.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::Packed;
using testing::RawSink;

constexpr int kFrameSize = 32;
constexpr int kWriteTimeoutMs = 30000;  // hang guard: the driver takes each frame before the next fits

class DriverIPCTest : public testing::ShmTest {};

std::shared_ptr<DriverBase<RawData>> Create(const std::string& name, bool use_frame_stamp, RawSink& sink,
                                            std::function<bool()> has_room = nullptr) {
  IPCDriverConfig config;
  config.channel_name = name;
  config.use_frame_stamp = use_frame_stamp;
  config.frame_size = kFrameSize;
  config.has_room = std::move(has_room);
  DriverFactoryConfig<RawData> factory_config;
  factory_config.driver_type = IPC;
  factory_config.driver_config = Any(config);
  factory_config.data_config.data_size = kFrameSize;
  return DriverFactory::create_driver<RawData>(factory_config, sink.buffer);
}

std::vector<std::uint8_t> Frame(int index, int size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index * 16 + i);
  return bytes;
}

TEST_F(DriverIPCTest, FramesArriveInOrderStampedAsConfigured) {
  // use_frame_stamp: the writer's stamps; otherwise the process clock at
  // receipt (an injected clock stamps every frame alike).
  testing::ScriptedClock clock({Packed(42, 7)});
  testing::ClockGuard guard(&clock);
  for (bool use_frame_stamp : {true, false}) {
    const std::string name = testing::UniqueName("order");
    RawSink sink(kFrameSize);
    // The driver comes first and creates the channel; the writer attaches.
    auto driver = Create(name, use_frame_stamp, sink);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->Start(), 0);
    {
      SharedMemIPC writer(name, kFrameSize, false);
      ASSERT_TRUE(writer.is_ready());
      const int sizes[] = {1, kFrameSize, 7, 20, kFrameSize};
      for (int i = 0; i < 5; ++i) {
        const auto bytes = Frame(i, sizes[i]);
        ASSERT_EQ(writer.set(bytes.data(), sizes[i], 5000000000ULL + static_cast<std::uint64_t>(i), kWriteTimeoutMs),
                  0);
      }
      const auto packets = sink.Collect(5);
      EXPECT_TRUE(testing::StopAndJoinWithin(driver));
      ASSERT_EQ(packets.size(), 5u);
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(packets[static_cast<std::size_t>(i)].bytes, Frame(i, sizes[i])) << i;
        const std::uint64_t expected =
            use_frame_stamp ? 5000000000ULL + static_cast<std::uint64_t>(i) : 42000000007ULL;
        EXPECT_EQ(packets[static_cast<std::size_t>(i)].stamp, expected) << i;
      }
    }
    driver.reset();
  }
}

// The channel refuses to attach two ends of different sizes, so a frame
// longer than the reader's frame size can only come from a damaged or foreign
// writer. Store one directly in the channel header, as such a writer would.
void StoreForgedFrame(const std::string& name, int length, std::uint64_t stamp) {
  const int fd = shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_NE(fd, -1);
  const std::size_t total = sizeof(FrameChannelHeader) + kFrameSize;
  void* addr = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(addr, MAP_FAILED);
  sem_t* ready = sem_open((name + "_sem").c_str(), 0);
  sem_t* empty = sem_open((name + "_sem_empty").c_str(), 0);
  ASSERT_NE(ready, SEM_FAILED);
  ASSERT_NE(empty, SEM_FAILED);
  ASSERT_EQ(sem_wait(empty), 0);  // take the slot as a writer does
  auto* header = static_cast<FrameChannelHeader*>(addr);
  pthread_mutex_lock(&header->mutex);
  header->length = length;
  header->stamp = stamp;
  pthread_mutex_unlock(&header->mutex);
  sem_post(ready);
  sem_close(ready);
  sem_close(empty);
  munmap(addr, total);
}

// A consumer that takes nothing for a while: with a room check the writer
// waits once the backlog is near the buffer's size, and every frame arrives
// once the consumer takes again; without one the full buffer sheds the
// backlog (frames lost that no one counts downstream).
TEST_F(DriverIPCTest, WithARoomCheckABufferBehindHoldsTheWriterBackAndNothingIsShed) {
  constexpr std::uint32_t kBufferNodes = 32;
  constexpr int kFrames = 60;
  for (const bool room_check : {true, false}) {
    SCOPED_TRACE(room_check ? "with a room check" : "without");
    const std::string name = testing::UniqueName("room");
    RawSink sink(kFrameSize, kBufferNodes);
    std::function<bool()> has_room;
    if (room_check) has_room = ReplayRoomCheck(sink.buffer);
    auto driver = Create(name, true, sink, has_room);
    ASSERT_NE(driver, nullptr);
    SharedMemIPC writer(name, kFrameSize, false);
    ASSERT_TRUE(writer.is_ready());
    ASSERT_EQ(driver->Start(), 0);
    std::atomic<int> written{0};
    std::thread writing([&]() {
      for (int i = 0; i < kFrames; ++i) {
        const auto frame = Frame(i % 8, 8);
        if (writer.set(frame.data(), 8, 100u + static_cast<std::uint64_t>(i), kWriteTimeoutMs) != 0) return;
        written += 1;
      }
    });
    // The consumer takes nothing meanwhile (a pause, not a check).
    testing::WaitFor([&]() { return written.load() == kFrames; }, 1000);
    if (room_check) {
      EXPECT_LT(written.load(), kFrames) << "the writer was not held back";
    }
    const auto got = sink.Collect(kFrames, room_check ? kWriteTimeoutMs : 2000);
    writing.join();
    EXPECT_TRUE(testing::StopAndJoinWithin(driver));
    if (!room_check) {
      EXPECT_GT(sink.buffer->Shed(), 0u) << "the buffer of the check without room check did not fill";
      continue;
    }
    EXPECT_EQ(written.load(), kFrames);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)].stamp, 100u + i) << "frame " << i;
    EXPECT_EQ(sink.buffer->Shed(), 0u);
  }
}

TEST_F(DriverIPCTest, AnOversizeFrameIsLostAndTheNextFlows) {
  const std::string name = testing::UniqueName("oversize");
  RawSink sink(kFrameSize);
  testing::LogCapture capture;
  auto driver = Create(name, true, sink);
  ASSERT_NE(driver, nullptr);
  SharedMemIPC writer(name, kFrameSize, false);
  ASSERT_TRUE(writer.is_ready());
  ASSERT_EQ(driver->Start(), 0);

  const auto whole = Frame(1, kFrameSize);
  ASSERT_EQ(writer.set(whole.data(), kFrameSize, 11, kWriteTimeoutMs), 0);
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  StoreForgedFrame(name, kFrameSize + 1, 12);
  // The writer gets the slot back once the driver dropped the oversize frame.
  const auto next = Frame(3, 5);
  ASSERT_EQ(writer.set(next.data(), 5, 13, kWriteTimeoutMs), 0);
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].bytes, next);
  EXPECT_EQ(packets[0].stamp, 13u);
  EXPECT_TRUE(sink.Drain().empty());
  EXPECT_TRUE(capture.Contains("[SHARED_MEMORY_IPC] invalid"));
}

TEST_F(DriverIPCTest, ReplayedCanRecordsReachACanBufferThroughTheConvertor) {
  const std::string name = testing::UniqueName("canbus");
  BufferConfig<CanFrame> buffer_config;
  buffer_config.buffer_size = 32;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = &DropSlow<CanFrame>;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(buffer_config, DataConfig<CanFrame>{}, true);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), 0);

  IPCDriverConfig ipc;
  ipc.channel_name = name;
  ipc.use_frame_stamp = true;
  ipc.frame_size = static_cast<std::int32_t>(kCanRecordSize);
  DriverFactoryConfig<CanFrame> config;
  config.driver_type = IPC;
  config.driver_config = Any(ipc);
  auto driver = DriverFactory::create_driver<CanFrame>(config, buffer);
  ASSERT_NE(driver, nullptr);
  using Convertor = DriverDecoratorConvertor<RawData, CanFrame>;
  ASSERT_NE(std::dynamic_pointer_cast<Convertor>(driver), nullptr);

  std::vector<CanFrame> sent(3);
  sent[0].id = 0x123;
  sent[0].len = 3;
  sent[0].data[0] = 1;
  sent[0].data[1] = 2;
  sent[0].data[2] = 3;
  sent[0].timestamp = 1000;
  sent[1].id = 0x18FF1234;
  sent[1].len = 8;
  for (int i = 0; i < 8; ++i) sent[1].data[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  sent[1].timestamp = 2000;
  sent[2].id = 0x7FF;
  sent[2].len = 0;
  sent[2].timestamp = 3000;
  {
    SharedMemIPC writer(name, static_cast<int>(kCanRecordSize), false);
    ASSERT_TRUE(writer.is_ready());
    // A frame in the channel that the driver has not taken is input that
    // waits, seen through the convertor; once everything is in the buffer,
    // nothing waits.
    EXPECT_FALSE(driver->InputWaiting());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      std::uint8_t record[kCanRecordSize];
      RawData raw;
      raw.data = record;
      ASSERT_EQ((convert_data<CanFrame, RawData>(sent[i], &raw)), 0);
      ASSERT_EQ(writer.set(record, static_cast<int>(raw.size), raw.timestamp, kWriteTimeoutMs), 0);
      if (i == 0) {
        EXPECT_TRUE(driver->InputWaiting());
        ASSERT_EQ(driver->Start(), 0);
      }
    }
    std::vector<CanFrame> received;
    testing::WaitFor([&]() {
      std::shared_ptr<DataBufferNode<CanFrame>> node;
      buffer->GetConsumerPtr(consumer, &node);
      if (node) received.push_back(*node->data);
      return received.size() >= sent.size();
    });
    EXPECT_TRUE(testing::WaitFor([&]() { return !driver->InputWaiting(); }));
    EXPECT_EQ(driver->Stop(), 0);
    EXPECT_EQ(driver->Join(), 0);
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(received[i].id, sent[i].id) << i;
      EXPECT_EQ(received[i].len, sent[i].len) << i;
      EXPECT_EQ(0, std::memcmp(received[i].data, sent[i].data, 8)) << i;
      EXPECT_EQ(received[i].timestamp, sent[i].timestamp) << i;
    }
  }
  // Commands of a replayed CAN pipeline are accepted and dropped.
  EXPECT_EQ(driver->Send(sent[0]), 0);
  driver.reset();
  buffer->Stop();
}

TEST_F(DriverIPCTest, FollowsTheDriverContract) {
  testing::LogCapture capture;
  IPCDriverConfig config;
  config.channel_name = testing::UniqueName("contract");
  config.frame_size = kFrameSize;
  {
    DriverIPC driver(config);
    ASSERT_TRUE(driver.initialised());
    EXPECT_EQ(driver.Join(), 0);
    EXPECT_EQ(driver.Start(), -64);
    EXPECT_TRUE(capture.Contains("[DRIVER_IPC] Empty get callback or return callback"));
    EXPECT_EQ(driver.Send(RawData{}), 0);
    RawSink sink(kFrameSize);
    ASSERT_EQ(sink.Bind(driver), 0);
    ASSERT_EQ(driver.Start(), 0);
    EXPECT_EQ(sink.Bind(driver), -4);
    EXPECT_TRUE(capture.Contains("Can't set callback after thread started"));
    // No writer: the driver waits, commits nothing, and stops within one
    // channel wait. The destructor stops and joins as well.
    EXPECT_EQ(driver.Stop(), 0);
    EXPECT_EQ(driver.Join(), 0);
    EXPECT_TRUE(sink.Drain().empty());
  }
  capture.Clear();
  config.channel_name = "no/slashes/allowed";
  DriverIPC broken(config);
  EXPECT_FALSE(broken.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_IPC] Shared memory IPC init failed"));
  RawSink sink(kFrameSize);
  ASSERT_EQ(sink.Bind(broken), 0);
  EXPECT_EQ(broken.Start(), -4);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
