// Serial port driver over a pseudo-terminal pair: the accepted rates, reads
// and Send, and a missing device (the hang-up, restart and stamp tests run
// over both stream links in stream_link_test.cpp).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "devhub/testing/stream_links.h"
#include "devhub/testing/transport.h"
#include "driver/driver_asio_serial.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::PtyPair;
using testing::RawSink;

RawData Record(std::string& bytes) {
  RawData record;
  record.data = reinterpret_cast<std::uint8_t*>(&bytes[0]);
  record.size = static_cast<std::uint32_t>(bytes.size());
  return record;
}

TEST(DriverAsioSerial, AcceptsExactlyTheMappedBaudRates) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  const std::uint32_t accepted[] = {0,      50,     75,     110,    134,     150,     200,     300,
                                    600,    1200,   1800,   2400,   4800,    9600,    19200,   38400,
                                    57600,  115200, 230400, 460800, 500000,  576000,  921600,  1000000,
                                    1152000, 2000000, 3000000, 3500000, 4000000};
  ASSERT_EQ(sizeof(accepted) / sizeof(accepted[0]), 29u);
  for (std::uint32_t rate : accepted) {
    testing::LogCapture capture;
    DriverAsioSerial driver(testing::SerialConfig(pty.path(), rate));
    EXPECT_TRUE(driver.initialised()) << rate;
    EXPECT_FALSE(capture.Contains("Serial Exception")) << rate;
  }
  for (std::uint32_t rate : {1500000u, 2500000u, 12345u}) {
    testing::LogCapture capture;
    DriverAsioSerial driver(testing::SerialConfig(pty.path(), rate));
    EXPECT_FALSE(driver.initialised()) << rate;
    EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Serial Exception: set_option")) << rate;
    RawSink sink(testing::kStreamCapacity);
    ASSERT_EQ(sink.Bind(driver), 0);
    EXPECT_EQ(driver.Start(), -4) << rate;
    EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Serial Port not inited!"));
    // The port opened before the rate was refused: commands still go out.
    std::string command = "LOG BESTPOSA\r\n";
    EXPECT_EQ(driver.Send(Record(command)), 0) << rate;
    EXPECT_EQ(pty.ReadExactly(command.size()), command) << rate;
  }
}

TEST(DriverAsioSerial, ReadsAndSendRoundTrip) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RawSink sink(testing::kStreamCapacity);
  auto driver = testing::CreateStreamDriver(ASIO_SERIAL, testing::SerialConfig(pty.path()), sink);
  ASSERT_NE(driver, nullptr);

  std::string command = "UNLOGALL\r\n";
  EXPECT_EQ(driver->Send(Record(command)), 0);  // before Start, as the INS facade does
  EXPECT_EQ(pty.ReadExactly(command.size()), command);
  EXPECT_EQ(driver->Send(RawData{}), 0);

  ASSERT_EQ(driver->Start(), 0);
  const std::string stream = "#RAWIMUA,COM1,0,68.5;1,2,3*5a\r\n";
  ASSERT_TRUE(pty.Write(stream));
  std::string received;
  testing::WaitFor([&]() {
    for (const auto& p : sink.Drain()) {
      EXPECT_GE(p.bytes.size(), 1u);
      EXPECT_LE(p.bytes.size(), 8u);
      received += testing::Text(p);
    }
    return received.size() >= stream.size();
  });
  command = "LOG INSPVAXA ONTIME 0.1\r\n";
  EXPECT_EQ(driver->Send(Record(command)), 0);  // while the thread reads
  EXPECT_EQ(pty.ReadExactly(command.size()), command);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  EXPECT_EQ(received, stream);
}

TEST(DriverAsioSerial, AMissingDeviceLeavesTheDriverUninitialised) {
  testing::LogCapture capture;
  DriverAsioSerial driver(testing::SerialConfig("/dev/orvanta-no-such-tty"));
  EXPECT_FALSE(driver.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Serial Exception: open"));
  RawSink sink(testing::kStreamCapacity);
  ASSERT_EQ(sink.Bind(driver), 0);
  EXPECT_EQ(driver.Start(), -4);
  std::string command = "x";
  EXPECT_EQ(driver.Send(Record(command)), -51);
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Configured Exception: "));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
