// The forwarding decorator base and the converting decorator that carries CAN
// frames over a byte-stream driver as 14-byte records.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "devhub/driver_decorator/driver_decorator_base.h"
#include "devhub/driver_decorator/driver_decorator_convertor.h"
#include "devhub/testing/fake_drivers.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::FakeByteDriver;
using orvanta::testing::Packet;
using CanNode = std::shared_ptr<DataBufferNode<CanFrame>>;
using Convertor = DriverDecoratorConvertor<RawData, CanFrame>;

// With 64 places the buffer can hold all 50 frames of the ordering test, even if the consumer lags
// behind the driver.
std::shared_ptr<DataBuffer<CanFrame>> CanBuffer(std::uint32_t size = 64) {
  BufferConfig<CanFrame> config;
  config.buffer_size = size;
  config.max_consumers = 1;
  config.drop_policy = DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>{}, true);
}

// ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the test
// that called it.
void Bind(DriverBase<CanFrame>& driver, const std::shared_ptr<DataBuffer<CanFrame>>& buffer) {
  ASSERT_EQ(driver.set_callback(
                [buffer] {
                  CanNode node;
                  buffer->GetProducerPtr(&node);
                  return node;
                },
                [buffer](const CanNode& node) { buffer->ReturnProducerPtr(node); }),
            AD_STATUS_SUCCESS);
}

// Builds the 14-byte layout: four id bytes, lowest first, the length, a zero, then eight data
// bytes counting up from `first`. Record(0x321, 2, 0x40, 77) gives 21 03 00 00 02 00 40 41 and on
// to 47 in hex. The data bytes are written in full whatever `len` says, so a wrong length can be
// tested in a record of the right size.
Packet Record(std::uint32_t id, std::uint8_t len, std::uint8_t first, std::uint64_t stamp) {
  Packet packet;
  packet.bytes = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
                  static_cast<std::uint8_t>(id >> 24), len, 0};
  for (int i = 0; i < 8; ++i) packet.bytes.push_back(static_cast<std::uint8_t>(first + i));
  packet.stamp = stamp;
  return packet;
}

TEST(DriverDecoratorConvertorTest, RecordsArriveAsFramesInOrderWithTheirStamps) {
  auto inner = std::make_shared<FakeByteDriver>(1);
  auto buffer = CanBuffer();
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  Convertor convertor(inner);
  Bind(convertor, buffer);

  std::vector<Packet> script;
  // Id, first data byte and stamp all derive from i, so a swapped, lost or repeated frame shows up
  // in the checks below.
  for (std::uint32_t i = 0; i < 50; ++i) script.push_back(Record(0x100 + i, 8, static_cast<std::uint8_t>(i), 1000 + i));
  Packet short_record = Record(0x999, 8, 0, 5);
  short_record.bytes.resize(12);  // not a CAN record: dropped without a CAN node
  // This record goes in before frame 25; the next insertion, before frame 10, then shifts it to
  // index 26. Both bad records therefore sit among good ones, and the loop must carry on after
  // each.
  script.insert(script.begin() + 25, short_record);
  // Still 14 bytes long, so it passes the size check and is dropped for its length field alone.
  Packet long_length = Record(0x998, 9, 0, 6);
  script.insert(script.begin() + 10, long_length);
  inner->Feed(script);

  testing::LogCapture capture;
  orvanta::testing::EveryLinePrinted every_line;
  ASSERT_EQ(convertor.Start(), AD_STATUS_SUCCESS);
  CanNode node;
  for (std::uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &node));
    // The node ids run on without a gap across the two bad records, which shows that they were
    // rejected before a node was taken.
    EXPECT_EQ(node->id, i) << "no CAN node is used for a dropped record";
    EXPECT_EQ(node->data->id, 0x100 + i);
    EXPECT_EQ(node->data->len, 8);
    // The last data byte is the first plus 7: for i = 49 it is 56.
    EXPECT_EQ(node->data->data[7], static_cast<std::uint8_t>(i + 7));
    EXPECT_EQ(node->data->timestamp, 1000 + i);
    EXPECT_EQ(node->data->tx_param, 0);
  }
  EXPECT_EQ(convertor.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(convertor.Join(), AD_STATUS_SUCCESS);
  EXPECT_FALSE(inner->ThreadStarted());
  // All 50 frames and both dropped records count, since the byte driver counts what it hands over,
  // not what the converter accepts. The bad ones lie before the last frame, so they have been read
  // by the time it arrives.
  EXPECT_EQ(inner->Delivered(), 52u);
  EXPECT_TRUE(capture.Contains("record of 12 bytes dropped"));
  EXPECT_TRUE(capture.Contains("record with length 9, more than 8, dropped"));
}

TEST(DriverDecoratorConvertorTest, SecondSetCallbackIsRefusedAndTheFirstStays) {
  auto inner = std::make_shared<FakeByteDriver>(1);
  auto first = CanBuffer();
  auto second = CanBuffer();
  unsigned int consumer = 0;
  ASSERT_EQ(first->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  Convertor convertor(inner);
  Bind(convertor, first);
  testing::LogCapture capture;
  // The rejected pair would give an empty node and commit nothing, so a frame arriving in `first`
  // further down proves that it was not installed.
  EXPECT_EQ(convertor.set_callback([second] { return CanNode(); }, [](const CanNode&) {}), AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains(" Internal error"));
  EXPECT_EQ(inner->set_callback_calls, 1) << "the wrapped driver is left alone";

  // The first callbacks are still in force.
  auto raw = convertor.get_func_convertor();
  // From here the test plays the byte driver on its own thread: take a raw node, fill it, hand it
  // back. Start is never called.
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->pool) << "record nodes belong to no pool";
  ASSERT_NE(raw->data->data, nullptr);
  EXPECT_EQ(raw->data->size, 0u);
  const Packet record = Record(0x321, 2, 0x40, 77);
  std::copy(record.bytes.begin(), record.bytes.end(), raw->data->data);
  // The node starts with size 0, so the size has to be set along with the bytes for the converter
  // to see a whole record.
  raw->data->size = 14;
  raw->data->timestamp = 77;
  convertor.return_func_convertor(raw);
  CanNode node;
  ASSERT_TRUE(first->WaitConsumerPtr(consumer, &node));
  EXPECT_EQ(node->data->id, 0x321u);
  EXPECT_EQ(node->data->timestamp, 77u);
}

TEST(DriverDecoratorConvertorTest, SendConvertsTheFrameAndReturnsTheWrappedStatus) {
  auto inner = std::make_shared<FakeByteDriver>(1);
  Convertor convertor(inner);
  CanFrame frame;
  frame.id = 0x123;
  frame.len = 3;
  frame.data[0] = 1;
  frame.data[1] = 2;
  frame.data[2] = 3;
  frame.tx_param = 100;
  EXPECT_EQ(convertor.Send(frame), AD_STATUS_SUCCESS);
  // The wrapped driver stores the packet before it returns this status, so the failing call also
  // adds an entry and the count becomes 2.
  inner->send_status = AD_STATUS_NOT_IMPLEMENTED;
  EXPECT_EQ(convertor.Send(frame), AD_STATUS_NOT_IMPLEMENTED);
  ASSERT_EQ(inner->sent.size(), 2u);
  // Id 0x123 becomes 23 01 00 00, followed by length 3, a zero byte, the data 1 2 3 and five
  // zeros. The tx_param of 100 set above appears nowhere in the record.
  EXPECT_EQ(inner->sent[0], (std::vector<std::uint8_t>{0x23, 0x01, 0, 0, 0x03, 0, 1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(inner->sent_stamps[0], 0u);
  frame.len = 12;
  EXPECT_EQ(convertor.Send(frame), AD_STATUS_INVALID_ARGUMENTS);
  // The count is still 2: the frame of length 12 was refused before it reached the wrapped driver.
  EXPECT_EQ(inner->sent.size(), 2u);
}

TEST(DriverDecoratorConvertorTest, NoWrappedDriverGivesNoInitError) {
  Convertor convertor(nullptr);
  testing::LogCapture capture;
  EXPECT_EQ(convertor.set_callback([] { return CanNode(); }, [](const CanNode&) {}), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(convertor.Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(convertor.Stop(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(convertor.Join(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_EQ(convertor.Send(CanFrame{}), AD_STATUS_NO_INIT_ERROR);
  EXPECT_FALSE(convertor.is_ready());
  // One line for each of the six calls above, is_ready included, although that one returns only a
  // bool.
  EXPECT_EQ(capture.Count(), 6u);
  EXPECT_TRUE(capture.Contains(" no init error"));
}

TEST(DriverDecoratorConvertorTest, EmptyCanNodeOrMissingCallbacksDropTheRecord) {
  auto inner = std::make_shared<FakeByteDriver>(1);
  Convertor convertor(inner);
  auto raw = convertor.get_func_convertor();
  const Packet record = Record(0x10, 1, 0, 1);
  std::copy(record.bytes.begin(), record.bytes.end(), raw->data->data);
  raw->data->size = 14;
  // The record itself is valid, 14 bytes with length 1, so the missing callbacks are the only
  // reason to drop it.
  convertor.return_func_convertor(raw);  // no callbacks yet: dropped
  // An empty raw node has to be tolerated as well; the check is simply that the call returns.
  convertor.return_func_convertor(nullptr);

  int commits = 0;
  // The get callback hands out an empty node, so the return callback must not run; `commits` would
  // show it if it did.
  ASSERT_EQ(convertor.set_callback([] { return CanNode(); }, [&commits](const CanNode&) { ++commits; }),
            AD_STATUS_SUCCESS);
  testing::LogCapture capture;
  orvanta::testing::EveryLinePrinted every_line;
  // The same raw node can be handed in again because it still holds the record written above.
  convertor.return_func_convertor(raw);
  EXPECT_EQ(commits, 0);
  EXPECT_TRUE(capture.Contains("the CAN buffer handed out no node; record dropped"));
}

TEST(DriverDecoratorConvertorTest, DestructorStopsTheWrappedThreadThatCallsBack) {
  auto inner = std::make_shared<FakeByteDriver>(1);
  auto buffer = CanBuffer();
  {
    Convertor convertor(inner);
    Bind(convertor, buffer);
    ASSERT_EQ(convertor.Start(), AD_STATUS_SUCCESS);
    // The record is queued after Start, so the thread may be anywhere in its loop when the
    // converter goes out of scope.
    inner->Feed({Record(1, 1, 0, 1)});
  }
  EXPECT_FALSE(inner->ThreadStarted()) << "the wrapped thread must not outlive the converter it calls";
  inner->Feed({Record(2, 1, 0, 2)});
  EXPECT_EQ(inner->Start(), AD_STATUS_SUCCESS) << "the inner driver keeps the converter's callbacks...";
  inner->Stop();
  inner->Join();
}

TEST(DriverDecoratorBaseTest, ForwardsEverythingToTheDecoratedDriver) {
  auto inner = std::make_shared<FakeByteDriver>(3);
  DriverDecoratorBase<RawData> decorator(inner);
  DataConfig<RawData> data_config;
  data_config.data_size = 16;
  BufferConfig<RawData> config;
  config.buffer_size = 4;
  config.max_consumers = 1;
  auto buffer = std::make_shared<DataBuffer<RawData>>(config, data_config, true);
  unsigned int consumer = 0;
  ASSERT_EQ(buffer->RegisterConsumer(&consumer), AD_STATUS_SUCCESS);
  // The decorator has a driver but that driver has no callbacks, so this status comes from the
  // inner Start and not from the decorator.
  EXPECT_EQ(decorator.Start(), AD_STATUS_NO_INIT_ERROR) << "no callbacks yet: the inner driver's status";
  ASSERT_EQ(decorator.set_callback(
                [buffer] {
                  std::shared_ptr<DataBufferNode<RawData>> node;
                  buffer->GetProducerPtr(&node);
                  return node;
                },
                [buffer](const std::shared_ptr<DataBufferNode<RawData>>& node) { buffer->ReturnProducerPtr(node); }),
            AD_STATUS_SUCCESS);
  inner->Feed({Packet{{1, 2, 3}, 10}});
  ASSERT_EQ(decorator.Start(), AD_STATUS_SUCCESS);
  std::shared_ptr<DataBufferNode<RawData>> node;
  ASSERT_TRUE(buffer->WaitConsumerPtr(consumer, &node));
  EXPECT_EQ(node->data->size, 3u);
  EXPECT_EQ(node->data->timestamp, 10u);
  // The refusal comes from the inner driver, whose thread is still started here; it has to be
  // checked before Stop and Join.
  EXPECT_EQ(decorator.set_callback(nullptr, nullptr), AD_STATUS_INTERNAL_ERROR) << "refused while running";
  EXPECT_EQ(decorator.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(decorator.Join(), AD_STATUS_SUCCESS);
  std::uint8_t bytes[2] = {7, 8};
  RawData packet;
  // The packet only points at the local array. That is enough, since the fake driver copies the
  // bytes during Send.
  packet.data = bytes;
  packet.size = 2;
  EXPECT_EQ(decorator.Send(packet), AD_STATUS_SUCCESS);
  ASSERT_EQ(inner->sent.size(), 1u);
  EXPECT_FALSE(decorator.is_ready());

  DriverDecoratorBase<CanFrame> empty;
  testing::LogCapture capture;
  EXPECT_EQ(empty.Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_FALSE(empty.is_ready());
  // One line from Start and one from is_ready, both because nothing is wrapped.
  EXPECT_EQ(capture.Count(), 2u);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
