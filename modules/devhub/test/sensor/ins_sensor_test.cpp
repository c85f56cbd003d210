// The INS facade: start-up commands over a real TCP connection, refused
// settings and command lines, the replay channel "ins", and shutdown.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/shared_mem_ipc.h"
#include "devhub/sensor/ins_sensor.h"
#include "devhub/testing/buffers.h"
#include "devhub/testing/sensor_test_support.h"
#include "devhub/testing/shm.h"
#include "devhub/testing/transport.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::LogCapture;

/// A listening TCP socket on 127.0.0.1 that takes one connection and reads
/// everything the peer sends until it closes.
class CommandSink {
 public:
  CommandSink() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~CommandSink() {
    if (conn_fd_ != -1) ::close(conn_fd_);
    ::close(listen_fd_);
  }
  std::string port() const { return std::to_string(port_); }
  /// Accepts the connection (already made by the driver's constructor).
  void Accept() { conn_fd_ = ::accept(listen_fd_, nullptr, nullptr); }
  /// Everything received until the peer closed.
  std::string ReadToEnd() {
    std::string text;
    char chunk[256];
    ssize_t n = 0;
    while ((n = ::read(conn_fd_, chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  std::uint16_t port_ = 0;
};

INSProperty Property(std::vector<std::string> commands) {
  INSProperty property;
  property.ins_type = kInsTypeNovatel;
  property.commands = std::move(commands);
  property.buffer_size = 64;
  property.packet_size = 4096;
  return property;
}

AsioTCPDriverConfig Tcp(const CommandSink& sink) {
  AsioTCPDriverConfig tcp;
  tcp.host = "127.0.0.1";
  tcp.port = sink.port();
  tcp.read_size = 4096;
  return tcp;
}

TEST(InsCommandTest, StartUpCommandsGoOutOnePerLineSkippingComments) {
  CommandSink sink;
  auto ins = std::make_unique<INSSensor>(Property({"LOG BESTPOSB ONTIME 1", "# a comment", "", "UNLOGALL"}),
                                         Tcp(sink), DumperConfig{}, false, false);
  sink.Accept();
  ASSERT_NE(ins->parser(), nullptr);
  EXPECT_EQ(ins->SendCommand("LOG INSPVAB ONTIME 0.1"), AD_STATUS_SUCCESS);
  ASSERT_EQ(ins->Start(), AD_STATUS_SUCCESS);
  EXPECT_TRUE(testing::ReturnsWithin([&] {
    EXPECT_EQ(ins->Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(ins->Join(), AD_STATUS_SUCCESS);
  }));
  ins.reset();  // closes the connection
  EXPECT_EQ(sink.ReadToEnd(), "LOG BESTPOSB ONTIME 1\r\nUNLOGALL\r\nLOG INSPVAB ONTIME 0.1\r\n");
}

TEST(InsCommandTest, ACommandHoldingALineBreakIsRefusedAndStopsTheStartUp) {
  CommandSink sink;
  LogCapture capture;
  auto ins = std::make_unique<INSSensor>(Property({"LOG A", "LOG B\r\nFRESET", "LOG C"}), Tcp(sink), DumperConfig{},
                                         false, false);
  sink.Accept();
  EXPECT_TRUE(capture.Contains("[INSSensor] command refused"));
  EXPECT_EQ(ins->parser(), nullptr);
  EXPECT_EQ(ins->Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(ins->SendCommand("FRESET\nLOG D"), AD_STATUS_INVALID_ARGUMENTS);
  EXPECT_EQ(ins->SendCommand("LOG E\r"), AD_STATUS_INVALID_ARGUMENTS);
  ins.reset();
  EXPECT_EQ(sink.ReadToEnd(), "LOG A\r\n");
}

// ---- refused settings (replay mode: no device needed) -----------------------

struct RefusedCase {
  std::int32_t ins_type;
  std::uint32_t buffer_size;
  std::uint32_t packet_size;
  const char* line;
};

class InsRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(InsRefusedTest, NoParserAndEveryCallIsSafe) {
  const RefusedCase& c = GetParam();
  INSProperty property = Property({});
  property.ins_type = c.ins_type;
  property.buffer_size = c.buffer_size;
  property.packet_size = c.packet_size;
  LogCapture capture;
  auto ins = std::make_unique<INSSensor>(property, AsioTCPDriverConfig{}, DumperConfig{true, "/tmp/never.rec"}, true,
                                         true);
  EXPECT_TRUE(capture.Contains(c.line));
  EXPECT_EQ(ins->parser(), nullptr);
  EXPECT_EQ(ins->Start(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(ins->StartDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ins->StopDumper(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ins->EvaluationCalc(), AD_STATUS_SUCCESS);
  EXPECT_EQ(ins->Stop(), AD_STATUS_INTERNAL_ERROR);
  EXPECT_EQ(ins->Join(), AD_STATUS_INTERNAL_ERROR);
  ins.reset();
}

INSTANTIATE_TEST_SUITE_P(Table, InsRefusedTest,
                         ::testing::Values(RefusedCase{2, 64, 4096, "[INSSensor] unsupported ins type"},
                                           RefusedCase{1, 0, 4096, "buffer_size 0 is out of range"},
                                           RefusedCase{1, 4000000000u, 4096, "buffer_size 4000000000 is out of range"},
                                           RefusedCase{1, 64, 0, "packet_size 0 is out of range"},
                                           RefusedCase{1, 64, 2000000, "packet_size 2000000 is out of range"}));

TEST(InsReplayTest, ReadsChannelInsWithPacketSizedFramesAndStopsPromptly) {
  auto ins = std::make_unique<INSSensor>(Property({"LOG NOT_SENT_IN_REPLAY"}), AsioSerialDriverConfig{},
                                         DumperConfig{}, true, true);
  ASSERT_NE(ins->parser(), nullptr);
  ASSERT_EQ(ins->Start(), AD_STATUS_SUCCESS);
  {
    // Only a writer of the reader's frame size attaches.
    SharedMemIPC writer("ins", 4096, false);
    EXPECT_TRUE(writer.is_ready());
    std::vector<std::uint8_t> bytes(100, 0x55);
    EXPECT_EQ(writer.set(bytes.data(), 100, 5, 10000), 0);
  }
  EXPECT_TRUE(testing::ReturnsWithin([&] { ins.reset(); }));
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
