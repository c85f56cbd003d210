// The four byte-stream drivers are registered at load time and their creators
// refuse configurations that would overrun the buffer's elements.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/transport.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

// The registries are separate per element type, and this test registers nothing itself, so the
// entries must exist before its body runs. Asking both maps about each kind also catches a creator
// filed under the wrong element type. Has() creates no driver, so the CAN kinds need no hardware
// here.
TEST(DriverRegistration, EveryKindHasACreatorInItsOwnRegistryAtLoad) {
  const auto& raw = DriverFactoryMap<RawData>::getInstance();
  const auto& can = DriverFactoryMap<CanFrame>::getInstance();
  for (DriverType type : {SOCKET, IPC, ASIO_TCP, ASIO_SERIAL}) {
    EXPECT_TRUE(raw.Has(type)) << "driver type " << type;
    EXPECT_FALSE(can.Has(type)) << "driver type " << type;
  }
  for (DriverType type : {DRIVEWORKS_CAN, DATASPEED_CAN, KVASER_CAN, SOCKET_CAN}) {
    EXPECT_TRUE(can.Has(type)) << "driver type " << type;
    EXPECT_FALSE(raw.Has(type)) << "driver type " << type;
  }
}

struct OversizeCase {
  const char* name;
  DriverType type;
  // Must hold the config struct that belongs to the type beside it; a mismatched pair also yields
  // no driver, but for another reason than the size.
  Any config;
  // Start of the expected log line: the setting's name and its value, which the test completes
  // with the capacity text.
  const char* field;
};

// Each config asks for 1207 bytes against elements of 1206, one byte too many, so the refusal has
// to come at the exact boundary.
TEST(DriverRegistration, ReadSizeAboveElementCapacityCreatesNoDriver) {
  SocketDriverConfig socket;
  // Accepts every length, so a missing packet check cannot be what stops the socket driver.
  socket.packet_check = [](std::uint32_t) { return true; };
  socket.source_ip = "127.0.0.1";
  socket.port = testing::FreePort(SOCK_DGRAM);
  socket.packet_size = 1207;
  IPCDriverConfig ipc;
  ipc.channel_name = testing::UniqueName("oversize");
  ipc.frame_size = 1207;
  AsioTCPDriverConfig tcp;
  tcp.host = "127.0.0.1";
  tcp.port = "1";
  tcp.read_size = 1207;
  AsioSerialDriverConfig serial;
  serial.device = "/dev/null";
  serial.baud_rate = 115200;
  serial.read_size = 1207;
  const OversizeCase cases[] = {
      {"socket", SOCKET, Any(socket), "packet_size 1207"},
      {"ipc", IPC, Any(ipc), "frame_size 1207"},
      {"tcp", ASIO_TCP, Any(tcp), "read_size 1207"},
      {"serial", ASIO_SERIAL, Any(serial), "read_size 1207"},
  };
  testing::RawSink sink(1206);
  for (const auto& c : cases) {
    // A fresh capture per row: the TCP and serial rows expect the same text, so a shared one would
    // let the TCP message satisfy the serial check.
    testing::LogCapture capture;
    DriverFactoryConfig<RawData> config;
    config.driver_type = c.type;
    config.driver_config = c.config;
    config.data_config.data_size = 1206;
    EXPECT_EQ(DriverFactory::create_driver<RawData>(config, sink.buffer), nullptr) << c.name;
    EXPECT_TRUE(capture.Contains(std::string(c.field) + " exceeds the buffer's element capacity of 1206 bytes"))
        << c.name;
  }
  // Nothing was opened for the refused shared-memory driver.
  EXPECT_TRUE(testing::ShmEntries(testing::ShmToken()).empty());
}

// The other side of the boundary: 1206 bytes fit an element of 1206. Start returning 0 shows that
// the driver is also usable, not merely created.
TEST(DriverRegistration, ReadSizeEqualToCapacityCreatesTheDriver) {
  SocketDriverConfig socket;
  socket.packet_check = [](std::uint32_t) { return true; };
  socket.source_ip = "127.0.0.1";
  socket.port = testing::FreePort(SOCK_DGRAM);
  socket.packet_size = 1206;
  DriverFactoryConfig<RawData> config;
  config.driver_type = SOCKET;
  config.driver_config = Any(socket);
  config.data_config.data_size = 1206;
  testing::RawSink sink(1206);
  auto driver = DriverFactory::create_driver<RawData>(config, sink.buffer);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Start(), 0);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
}

TEST(DriverRegistration, ACanBufferOverTheSharedMemoryDriverTakesOnlyFourteenByteRecords) {
  // The record converter hands the shared-memory driver 14-byte areas: a
  // larger frame size would write past them.
  BufferConfig<CanFrame> buffer_config;
  buffer_config.buffer_size = 8;
  buffer_config.max_consumers = 1;
  buffer_config.drop_policy = &DropSlow<CanFrame>;
  auto buffer = std::make_shared<DataBuffer<CanFrame>>(buffer_config, DataConfig<CanFrame>{}, true);
  // 15 must be refused and 14 accepted, so each expectation below compares against frame_size > 14
  // instead of having a branch per size.
  for (std::int32_t frame_size : {15, 14}) {
    testing::LogCapture capture;
    IPCDriverConfig ipc;
    ipc.channel_name = testing::UniqueName("can");
    ipc.frame_size = frame_size;
    DriverFactoryConfig<CanFrame> config;
    config.driver_type = IPC;
    config.driver_config = Any(ipc);
    // No data_size is set in this config, yet the limit quoted is 14: it comes from the CAN record
    // size. The CanFrame registry has no IPC creator of its own; the driver is reached through the
    // converter.
    auto driver = DriverFactory::create_driver<CanFrame>(config, buffer);
    EXPECT_EQ(driver == nullptr, frame_size > 14) << frame_size;
    EXPECT_EQ(capture.Contains("frame_size 15 exceeds the buffer's element capacity of 14 bytes"), frame_size > 14);
  }
  // The accepted driver went out of scope at the end of its pass, so an empty list also means that
  // its channel was removed.
  EXPECT_TRUE(testing::ShmEntries(testing::ShmToken()).empty());
}

// Unlike an oversize read, these settings still yield a driver object, but one that refuses to
// start. Callers therefore have to check the result of Start as well as the pointer.
TEST(DriverRegistration, ConfigurationsThatCanDeliverNoPacketLeaveTheDriverUninitialised) {
  testing::LogCapture capture;
  SocketDriverConfig socket;  // no packet check
  socket.source_ip = "127.0.0.1";
  socket.port = testing::FreePort(SOCK_DGRAM);
  socket.packet_size = 16;
  AsioTCPDriverConfig tcp;
  tcp.host = "127.0.0.1";
  tcp.port = "1";
  // Zero passes the capacity limit of 64, so it is the driver itself that has to reject it.
  tcp.read_size = 0;
  AsioSerialDriverConfig serial;
  serial.device = "/dev/null";
  serial.baud_rate = 115200;
  serial.read_size = 0;
  const struct {
    const char* name;
    DriverType type;
    Any config;
    const char* text;
  } cases[] = {
      {"socket without check", SOCKET, Any(socket), "no packet check configured"},
      {"tcp read_size 0", ASIO_TCP, Any(tcp), "read_size must be at least 1; not connecting"},
      {"serial read_size 0", ASIO_SERIAL, Any(serial), "read_size must be at least 1; not opening"},
  };
  testing::RawSink sink(64);
  for (const auto& c : cases) {
    DriverFactoryConfig<RawData> config;
    config.driver_type = c.type;
    config.driver_config = c.config;
    config.data_config.data_size = 64;
    auto driver = DriverFactory::create_driver<RawData>(config, sink.buffer);
    ASSERT_NE(driver, nullptr) << c.name;
    // Looked up before Start is called, so the message must stem from creating the driver. One
    // capture can serve the whole table because the three texts differ.
    EXPECT_TRUE(capture.Contains(c.text)) << c.name;
    // The same code a socket driver returns when its port could not be bound: it reports a driver
    // that is not initialised.
    EXPECT_EQ(driver->Start(), -4) << c.name;
  }
}

// The driver type picks the creator, and the creator then checks which struct the Any holds. An
// IPC config under ASIO_TCP gives null and a log line naming the struct it expected.
TEST(DriverRegistration, AnotherRecordInTheAnyCreatesNoDriver) {
  testing::LogCapture capture;
  DriverFactoryConfig<RawData> config;
  config.driver_type = ASIO_TCP;
  config.driver_config = Any(IPCDriverConfig{});
  config.data_config.data_size = 64;
  testing::RawSink sink(64);
  EXPECT_EQ(DriverFactory::create_driver<RawData>(config, sink.buffer), nullptr);
  EXPECT_TRUE(capture.Contains("expected AsioTCPDriverConfig"));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
