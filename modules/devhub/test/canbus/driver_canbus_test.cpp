#include "driver/canbus/driver_canbus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/fake_socket_can.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::ControlBuilder;
using orvanta::testing::FakeSocketCan;
using orvanta::testing::ScopedFakeSocketCan;
using NodePtr = std::shared_ptr<DataBufferNode<CanFrame>>;

std::shared_ptr<DataBuffer<CanFrame>> MakeBuffer() {
  BufferConfig<CanFrame> config;
  config.buffer_size = 64;
  config.max_consumers = 2;
  config.drop_policy = DropSlow<CanFrame>;
  return std::make_shared<DataBuffer<CanFrame>>(config, DataConfig<CanFrame>(), true);
}

DriverFactoryConfig<CanFrame> FactoryConfig(DriverType driver, CanClientType client, const std::string& params) {
  CanbusDriverConfig can;
  can.type = client;
  can.baudrate = "500K";
  can.params = params;
  DriverFactoryConfig<CanFrame> config;
  config.driver_type = driver;
  config.driver_config = Any(can);
  return config;
}

std::size_t CountLines(const orvanta::testing::LogCapture& capture, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& text : capture.Texts()) n += text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

class DriverCanbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffer_ = MakeBuffer();
    ASSERT_EQ(buffer_->RegisterConsumer(&consumer_), AD_STATUS_SUCCESS);
    driver_ = DriverFactory::create_driver<CanFrame>(FactoryConfig(SOCKET_CAN, SOCKETCAN, "vcan0"), buffer_);
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_) {
      driver_->Stop();
      driver_->Join();
    }
  }
  /// The next committed node, with a hang guard.
  NodePtr Next() {
    NodePtr node;
    std::thread guard;
    bool taken = false;
    std::mutex m;
    std::condition_variable cv;
    guard = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return taken; })) buffer_->Stop();
    });
    const bool ok = buffer_->WaitConsumerPtr(consumer_, &node);
    {
      std::lock_guard<std::mutex> lock(m);
      taken = true;
    }
    cv.notify_all();
    guard.join();
    EXPECT_TRUE(ok);
    return node;
  }

  ScopedFakeSocketCan fake_;
  std::shared_ptr<DataBuffer<CanFrame>> buffer_;
  unsigned int consumer_ = 0;
  std::shared_ptr<DriverBase<CanFrame>> driver_;
};

TEST(DriverCanbusFactory, CanKindsGiveTheCanDrivers) {
  const auto buffer = MakeBuffer();
  for (DriverType type : {DRIVEWORKS_CAN, KVASER_CAN, SOCKET_CAN}) {
    auto driver = DriverFactory::create_driver<CanFrame>(FactoryConfig(type, SOCKETCAN, "vcan0"), buffer);
    EXPECT_NE(dynamic_cast<DriverCanbus*>(driver.get()), nullptr) << type;
  }
  auto async = DriverFactory::create_driver<CanFrame>(FactoryConfig(DATASPEED_CAN, DATASPEED, ""), buffer);
  EXPECT_NE(dynamic_cast<DriverCanbusAsync*>(async.get()), nullptr);

  // A configuration that holds another record builds nothing.
  orvanta::testing::LogCapture capture;
  DriverFactoryConfig<CanFrame> wrong;
  wrong.driver_type = SOCKET_CAN;
  wrong.driver_config = Any(42);
  auto none = DriverFactory::create_driver<CanFrame>(wrong, buffer);
  EXPECT_EQ(dynamic_cast<DriverCanbus*>(none.get()), nullptr);
  EXPECT_TRUE(capture.Contains("expected CanbusDriverConfig"));
}

TEST_F(DriverCanbusTest, IdZeroFramesAreNotCommittedAndTheirNodeIsReused) {
  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  fake_->Deliver(FakeSocketCan::Frame(0x000, 2, {7, 7}), ControlBuilder().Stamp(10, 1));
  fake_->Deliver(FakeSocketCan::Frame(0x100, 2, {1, 2}), ControlBuilder().Stamp(10, 2));
  fake_->Deliver(FakeSocketCan::Frame(0x101, 1, {3}), ControlBuilder().Stamp(10, 3));

  const NodePtr first = Next();
  EXPECT_EQ(first->id, 0u);  // the node the identifier-0 frame was read into
  EXPECT_EQ(first->data->id, 0x100u);
  EXPECT_EQ(first->data->len, 2);
  EXPECT_EQ(first->data->data[0], 1);
  EXPECT_EQ(first->data->timestamp, 10000000002u);
  EXPECT_EQ(first->data->tx_param, 0);
  const NodePtr second = Next();
  EXPECT_EQ(second->id, 1u);
  EXPECT_EQ(second->data->id, 0x101u);
  EXPECT_EQ(buffer_->Pending(consumer_), 0);
}

TEST_F(DriverCanbusTest, RestartBuildsANewClient) {
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  fake_->Deliver(FakeSocketCan::Frame(0x100, 1), ControlBuilder().Stamp(1, 0));
  EXPECT_EQ(Next()->data->id, 0x100u);
  EXPECT_EQ(driver_->Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver_->Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(CountLines(capture, "Exit driver thread"), 1u);

  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(fake_->sockets_opened(), 2);
  EXPECT_EQ(fake_->sockets_closed(), 1);
  EXPECT_EQ(CountLines(capture, "socketcan start"), 2u);
  EXPECT_EQ(CountLines(capture, "socketcan exit"), 1u);
  fake_->Deliver(FakeSocketCan::Frame(0x200, 1), ControlBuilder().Stamp(1, 0));
  EXPECT_EQ(Next()->data->id, 0x200u);
}

TEST_F(DriverCanbusTest, StartIsRefusedWhileTheThreadExistsAndCallbacksStay) {
  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(driver_->Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(fake_->sockets_opened(), 1);
  bool replaced_called = false;
  EXPECT_EQ(driver_->set_callback([&] { replaced_called = true; return NodePtr(); }, [](const NodePtr&) {}),
            AD_STATUS_INTERNAL_ERROR);
  EXPECT_TRUE(capture.Contains("[VEHICLE] Can't set callback after thread started"));
  fake_->Deliver(FakeSocketCan::Frame(0x123, 1), ControlBuilder().Stamp(1, 0));
  EXPECT_EQ(Next()->data->id, 0x123u);
  EXPECT_FALSE(replaced_called);
}

TEST_F(DriverCanbusTest, SendGoesThroughTheClient) {
  CanFrame frame;
  frame.id = 0x60;
  frame.len = 8;
  frame.tx_param = 100;
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(driver_->Send(frame), AD_STATUS_NULL_POINTER);  // not started: no client to touch
  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver_->Send(frame), AD_STATUS_SUCCESS);
  const auto written = fake_->Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].can_id, 0x60u);
  fake_->short_write = true;
  EXPECT_EQ(driver_->Send(frame), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_TRUE(capture.Contains(ADGetStatusString(AD_STATUS_CANBUS_CAN_CLIENT_ERROR)));
}

TEST_F(DriverCanbusTest, StopOnASilentBusEndsTheThread) {
  orvanta::testing::LogCapture capture;
  ASSERT_EQ(driver_->Start(), AD_STATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver_->Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(driver_->Join(), AD_STATUS_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // hang guard
  EXPECT_EQ(CountLines(capture, "[DRIVER_CANBUS] Starting driver thread"), 1u);
  EXPECT_EQ(CountLines(capture, "[DRIVER_CANBUS] Exit driver thread"), 1u);
  EXPECT_EQ(driver_->Join(), AD_STATUS_SUCCESS);
}

TEST_F(DriverCanbusTest, MissingInterfaceFailsTheStart) {
  auto driver = DriverFactory::create_driver<CanFrame>(FactoryConfig(SOCKET_CAN, SOCKETCAN, "vcan9"), buffer_);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(driver->Start(), AD_STATUS_CANBUS_VEHICLE_ERROR);
  EXPECT_TRUE(capture.Contains("vcan9 open failed"));
  EXPECT_TRUE(capture.Contains("[VEHICLE] Init can sender failed"));
  EXPECT_FALSE(capture.Contains("Starting driver thread"));
  CanFrame frame;
  EXPECT_EQ(driver->Send(frame), AD_STATUS_NULL_POINTER);  // the client exists but is not initialised
}

TEST(DriverCanbusClients, UnsupportedClientKindsFailToStart) {
  ScopedFakeSocketCan fake;
  const auto buffer = MakeBuffer();
  for (auto kind : {std::make_pair(DRIVEWORKS_CAN, DRIVEWORKS), std::make_pair(KVASER_CAN, KVASER)}) {
    SCOPED_TRACE(kind.first);
    auto driver = DriverFactory::create_driver<CanFrame>(FactoryConfig(kind.first, kind.second, "vcan0"), buffer);
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(driver->Start(), AD_STATUS_CANBUS_VEHICLE_ERROR);
    EXPECT_TRUE(capture.Contains("[VEHICLE] Create Can Client failed"));
    EXPECT_FALSE(capture.Contains("Starting driver thread"));
    EXPECT_EQ(driver->Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(driver->Join(), AD_STATUS_SUCCESS);
  }
  EXPECT_EQ(fake->sockets_opened(), 0);

  // The asynchronous driver: -40 with callbacks, -64 before any client is
  // asked for without them.
  auto async = DriverFactory::create_driver<CanFrame>(FactoryConfig(DATASPEED_CAN, DATASPEED, ""), buffer);
  {
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(async->Start(), AD_STATUS_CANBUS_VEHICLE_ERROR);
    EXPECT_TRUE(capture.Contains("Create Can Client failed"));
  }
  CanbusDriverConfig config;
  config.type = DATASPEED;
  DriverCanbusAsync bare(config);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(bare.Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("[VEHICLE] Empty get callback or return callback"));
  EXPECT_FALSE(capture.Contains("Create Can Client failed"));
  CanFrame frame;
  EXPECT_EQ(bare.Send(frame), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(bare.Stop(), AD_STATUS_SUCCESS);
  EXPECT_EQ(bare.Join(), AD_STATUS_SUCCESS);
}

TEST(DriverCanbusClients, StartWithoutCallbacksReturnsMinus64) {
  ScopedFakeSocketCan fake;
  CanbusDriverConfig config;
  config.type = SOCKETCAN;
  config.params = "vcan0";
  DriverCanbus driver(config);
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(driver.Start(), AD_STATUS_NO_INIT_ERROR);
  EXPECT_TRUE(capture.Contains("[DRIVER_CANBUS] Empty get callback or return callback"));
  EXPECT_EQ(fake->sockets_opened(), 1);  // the client was opened first
  EXPECT_FALSE(capture.Contains("Starting driver thread"));
  EXPECT_EQ(driver.Join(), AD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
