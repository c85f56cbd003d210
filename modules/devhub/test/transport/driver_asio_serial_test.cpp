// Serial port driver over a pseudo-terminal pair: the accepted rates, reads
// and Send, a hang-up of the other end, stamps, and a missing device.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support/transport.h"
#include "devhub/driver_config.h"
#include "devhub/driver_factory/driver_factory.h"
#include "driver/driver_asio_serial.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::Packed;
using testing::RawSink;

constexpr std::uint32_t kCapacity = 64;

/// A pseudo-terminal pair: the driver opens the device end, the test plays
/// the device on the controlling end.
class PtyPair {
 public:
  PtyPair() {
    char name[256] = {};
    int device = -1;
    if (openpty(&master_, &device, name, nullptr, nullptr) == 0) {
      path_ = name;
      // The driver opens the device by its path; this descriptor is not needed.
      ::close(device);
    }
  }
  ~PtyPair() { CloseMaster(); }
  bool ok() const { return master_ != -1 && !path_.empty(); }
  const std::string& path() const { return path_; }

  bool Write(const std::string& text) {
    return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  /// Reads exactly `n` bytes (hang guard: 5 s).
  std::string ReadExactly(std::size_t n) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t got = ::read(master_, chunk, std::min(sizeof(chunk), n - out.size()));
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
  }
  void CloseMaster() {
    if (master_ != -1) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  std::string path_;
};

AsioSerialDriverConfig Config(const std::string& device, std::uint32_t baud_rate = 115200,
                              std::uint32_t read_size = 8) {
  AsioSerialDriverConfig config;
  config.device = device;
  config.baud_rate = baud_rate;
  config.read_size = read_size;
  return config;
}

std::shared_ptr<DriverBase<RawData>> Create(const AsioSerialDriverConfig& config, RawSink& sink) {
  DriverFactoryConfig<RawData> factory_config;
  factory_config.driver_type = ASIO_SERIAL;
  factory_config.driver_config = Any(config);
  factory_config.data_config.data_size = kCapacity;
  return DriverFactory::create_driver<RawData>(factory_config, sink.buffer);
}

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
    DriverAsioSerial driver(Config(pty.path(), rate));
    EXPECT_TRUE(driver.initialised()) << rate;
    EXPECT_FALSE(capture.Contains("Serial Exception")) << rate;
  }
  for (std::uint32_t rate : {1500000u, 2500000u, 12345u}) {
    testing::LogCapture capture;
    DriverAsioSerial driver(Config(pty.path(), rate));
    EXPECT_FALSE(driver.initialised()) << rate;
    EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Serial Exception: set_option")) << rate;
    RawSink sink(kCapacity);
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
  RawSink sink(kCapacity);
  auto driver = Create(Config(pty.path()), sink);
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

TEST(DriverAsioSerial, AHangUpOfTheDeviceEndsInTheFailedReadPathWithoutSpinning) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RawSink sink(kCapacity);
  testing::LogCapture capture;
  testing::FreshRateLimitWindow fresh_window;
  auto created = Create(Config(pty.path()), sink);
  auto* driver = dynamic_cast<DriverAsioSerial*>(created.get());
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(created->Start(), 0);
  ASSERT_TRUE(pty.Write("ok"));
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  pty.CloseMaster();

  ASSERT_TRUE(testing::WaitFor([&]() { return driver->failed_reads() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // A driver that retried at once would have failed thousands of reads.
  const std::uint64_t failed = driver->failed_reads();
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 10u);
  EXPECT_TRUE(capture.Contains("Read message timeout...Error: "));
  EXPECT_TRUE(testing::StopAndJoinWithin(created));
  EXPECT_TRUE(sink.Drain().empty());
}

TEST(DriverAsioSerial, StampsTheProcessClockAfterTheReadAndRunsAgainAfterJoin) {
  testing::ScriptedClock clock({Packed(100, 250000000)});
  testing::ClockGuard guard(&clock);
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  RawSink sink(kCapacity);
  auto driver = Create(Config(pty.path()), sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ(driver->Start(), 0);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));  // a silent line does not hold Stop up
  ASSERT_EQ(driver->Start(), 0);
  ASSERT_TRUE(pty.Write("x"));
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(testing::Text(packets[0]), "x");
  EXPECT_EQ(packets[0].stamp, 100250000000ULL);
}

TEST(DriverAsioSerial, AMissingDeviceLeavesTheDriverUninitialised) {
  testing::LogCapture capture;
  DriverAsioSerial driver(Config("/dev/orvanta-no-such-tty"));
  EXPECT_FALSE(driver.initialised());
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Serial Exception: open"));
  RawSink sink(kCapacity);
  ASSERT_EQ(sink.Bind(driver), 0);
  EXPECT_EQ(driver.Start(), -4);
  std::string command = "x";
  EXPECT_EQ(driver.Send(Record(command)), -51);
  EXPECT_TRUE(capture.Contains("[DRIVER_ASIO_SERIAL] Configured Exception: "));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
