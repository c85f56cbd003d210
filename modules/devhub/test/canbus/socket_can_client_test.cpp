/*
 * Runs SocketCanClient against a fake set of socket calls, so that the tests need neither a CAN
 * device nor kernel support. The fixture gives one fake to the client and keeps a reference to it:
 * a test sets failure switches or queues frames on the fake, calls the client, then checks the
 * returned status, the captured log lines and what the fake recorded. Init must succeed before
 * Send or Receive can do anything. The last two tests work without the fixture: one builds the
 * client through CanClientFactory, the other opens a real socket.
 */
#include "driver/canbus/can_client/socket_can_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devhub/testing/fake_socket_can.h"
#include "driver/canbus/can_client/can_client.h"
#include "groundwork/clock.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace can_client {
namespace {

using testing::ControlBuilder;
using testing::FakeSocketCan;

CanClientProperty Interface(const std::string& name) {
  CanClientProperty property;
  property.type = CanClientType::SOCKETCAN;
  property.params = name;
  return property;
}

class SocketCanClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeSocketCan>();
    client_ = std::make_unique<SocketCanClient>(fake_);
  }
  // A failed ASSERT returns from this helper only, so the calling test body still runs on and may
  // report follow-up failures.
  void InitOk() { ASSERT_EQ(client_->Init(Interface("vcan0")), AD_STATUS_SUCCESS); }

  // Declared before the client, so the client is destroyed first. The test's own reference also
  // keeps the fake's counters readable after the client is gone.
  std::shared_ptr<FakeSocketCan> fake_;
  std::unique_ptr<SocketCanClient> client_;
};

TEST_F(SocketCanClientTest, InitOpensTimeStampsAndBindsOnce) {
  orvanta::testing::LogCapture capture;
  InitOk();
  EXPECT_TRUE(capture.Contains("[SocketCanClient] socketcan port is vcan0"));
  EXPECT_EQ(fake_->option_value(SO_TIMESTAMPING), 0x58);
  EXPECT_EQ(fake_->option_value(SO_RXQ_OVFL), 1);
  // Emptied here so that the count below covers the second Init alone: a repeated Init succeeds
  // without opening a socket or logging a line.
  capture.Clear();
  EXPECT_EQ(client_->Init(Interface("vcan0")), AD_STATUS_SUCCESS);
  EXPECT_EQ(fake_->sockets_opened(), 1);
  EXPECT_EQ(capture.Count(), 0u);
  // Destroying the client is what closes the socket; no explicit close call exists in these tests.
  client_.reset();
  EXPECT_EQ(fake_->sockets_closed(), 1);
}

TEST_F(SocketCanClientTest, InitFailuresLeaveTheClientUnusable) {
  // One way for Init to fail: arrange prepares the fake before the client is built, and line is a
  // log fragment to look for, or nullptr when only the status text is checked.
  struct Case {
    const char* name;
    std::function<void(FakeSocketCan&)> arrange;
    std::string interface;
    adStatus_t status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no socket", [](FakeSocketCan& f) { f.socket_errno = EAFNOSUPPORT; }, "vcan0",
       AD_STATUS_CANBUS_CAN_CLIENT_ERROR, "socket open failed"},
      {"no interface", [](FakeSocketCan&) {}, "vcan9", AD_STATUS_INVALID_ARGUMENTS, "vcan9 open failed"},
      {"no time stamps", [](FakeSocketCan& f) { f.refuse_timestamping = true; }, "vcan0",
       AD_STATUS_CANBUS_CAN_CLIENT_ERROR, nullptr},
      {"bind fails", [](FakeSocketCan& f) { f.refuse_bind = true; }, "vcan0", AD_STATUS_CANBUS_CAN_CLIENT_ERROR,
       "socket bind failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fake and client instead of the fixture's, so a failure switch set by
    // one case cannot leak into the next.
    auto fake = std::make_shared<FakeSocketCan>();
    c.arrange(*fake);
    SocketCanClient client(fake);
    orvanta::testing::LogCapture capture;
    EXPECT_EQ(client.Init(Interface(c.interface)), c.status);
    if (c.line != nullptr) {
      EXPECT_TRUE(capture.Contains(c.line));
    }
    EXPECT_TRUE(capture.Contains(ADGetStatusString(c.status)));
    CanFrame frame;
    // A failed Init must leave no half-open state behind: both directions answer as if Init had
    // never been called.
    EXPECT_EQ(client.Send(frame), AD_STATUS_NULL_POINTER);
    EXPECT_EQ(client.Receive(&frame), AD_STATUS_NULL_POINTER);
    EXPECT_TRUE(capture.Contains("socketcan not initialized"));
  }
}

TEST_F(SocketCanClientTest, MissingDroppedCounterOptionOnlyWarns) {
  fake_->refuse_overflow_counter = true;
  orvanta::testing::LogCapture capture;
  InitOk();
  EXPECT_TRUE(capture.Contains("dropped-frame counter not supported"));
}

TEST_F(SocketCanClientTest, LongInterfaceNamesAreLookedUpCutTo15Characters) {
  EXPECT_EQ(client_->Init(Interface("can_interface_1_and_more")), AD_STATUS_SUCCESS);
  // Linux interface names hold at most 15 characters plus the terminating zero, so the
  // 24-character name is looked up by its first 15.
  EXPECT_EQ(fake_->last_interface_lookup(), "can_interface_1");
}

TEST_F(SocketCanClientTest, SendSetsTheExtendedFlagOnlyAbove0x7FF) {
  InitOk();
  // 0x7FF is the largest 11-bit standard identifier and 0x800 the first that needs the 29-bit
  // form, so the pair pins the boundary from both sides.
  for (std::uint32_t id : {0x7FFu, 0x800u, 0x18FF1234u}) {
    CanFrame frame;
    frame.id = id;
    frame.len = 3;
    frame.data[0] = 0xA1;
    frame.data[1] = 0xA2;
    frame.data[2] = 0xA3;
    frame.data[3] = 0xEE;  // beyond the length: not sent
    EXPECT_EQ(client_->Send(frame), AD_STATUS_SUCCESS);
  }
  const auto written = fake_->Written();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].can_id, 0x7FFu);
  EXPECT_EQ(written[1].can_id, 0x800u | CAN_EFF_FLAG);
  EXPECT_EQ(written[2].can_id, 0x18FF1234u | CAN_EFF_FLAG);
  for (const auto& f : written) {
    EXPECT_EQ(f.can_dlc, 3);
    EXPECT_EQ(f.data[2], 0xA3);
    // The fourth byte was 0xEE in the caller's frame; zero here shows that Send copies only len
    // bytes and leaves the rest of the kernel frame cleared.
    EXPECT_EQ(f.data[3], 0);
  }
}

TEST_F(SocketCanClientTest, SendRefusesWhatAFrameCannotCarry) {
  InitOk();
  orvanta::testing::LogCapture capture;
  CanFrame too_long;
  too_long.id = 0x100;
  // A classic CAN frame carries at most 8 data bytes, so 9 is the smallest length to refuse.
  too_long.len = 9;
  EXPECT_EQ(client_->Send(too_long), AD_STATUS_INVALID_ARGUMENTS);
  CanFrame flagged;
  flagged.id = 0x40000100;  // would be a remote frame
  EXPECT_EQ(client_->Send(flagged), AD_STATUS_INVALID_ARGUMENTS);
  // Both refusals happen before the write, so nothing reaches the bus, not even a shortened frame.
  EXPECT_TRUE(fake_->Written().empty());

  fake_->short_write = true;
  CanFrame ok;
  ok.id = 0x100;
  EXPECT_EQ(client_->Send(ok), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_TRUE(capture.Contains("socketcan send failed"));
}

TEST_F(SocketCanClientTest, SendsFromSeveralThreadsGoOutWhole) {
  InitOk();
  // The bus end holds only a few datagrams: read while the threads send.
  std::vector<struct can_frame> written;
  // Started before the senders so that the bus end is drained from the outset; 400 is 4 threads
  // times 100 frames.
  std::thread reader([&] { written = fake_->ReadWritten(400); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        CanFrame frame;
        // The thread number goes into both the identifier and all eight data bytes, so a frame
        // mixed from two senders would show: 0x102 must carry eight bytes of 2.
        frame.id = 0x100 + static_cast<std::uint32_t>(t);
        frame.len = 8;
        for (auto& b : frame.data) b = static_cast<std::uint8_t>(t);
        EXPECT_EQ(client_->Send(frame), AD_STATUS_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  // The reader fills written, so the vector may be read only after this join.
  reader.join();
  ASSERT_EQ(written.size(), 400u);
  for (const auto& f : written) {
    for (auto b : f.data) EXPECT_EQ(b, f.can_id - 0x100);
  }
}

TEST_F(SocketCanClientTest, ReceiveMasksFlagsAndKeepsBytesBeyondTheLength) {
  InitOk();
  // Pairs of the identifier as the kernel delivers it and as Receive must report it. Flag bits are
  // stripped, so 0x123 reads the same in standard and extended form, and a remote frame is
  // received although Send refuses to send one.
  const struct {
    canid_t wire;
    std::uint32_t id;
  } cases[] = {{0x18FF1234u | CAN_EFF_FLAG, 0x18FF1234u},
               {0x123u, 0x123u},
               {0x123u | CAN_EFF_FLAG, 0x123u},
               {0x321u | CAN_RTR_FLAG, 0x321u}};
  for (const auto& c : cases) {
    fake_->Deliver(FakeSocketCan::Frame(c.wire, 8), ControlBuilder().Stamp(1, 2));
    CanFrame frame;
    ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
    EXPECT_EQ(frame.id, c.id);
    // Stamp(1, 2) is seconds and nanoseconds: 1 * 1000000000 + 2.
    EXPECT_EQ(frame.timestamp, 1000000002u);
  }

  CanFrame frame;
  // A marker in every byte shows which ones Receive overwrites.
  for (auto& b : frame.data) b = 0xEE;
  fake_->Deliver(FakeSocketCan::Frame(0x10, 3, {1, 2, 3, 4, 5}), ControlBuilder().Stamp(5, 0));
  ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  EXPECT_EQ(frame.len, 3);
  // The wire frame holds five values but declares length 3, so 4 and 5 are not copied and the
  // caller's bytes from index 3 on survive.
  const std::uint8_t expected[8] = {1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(frame.data[i], expected[i]) << i;
  EXPECT_EQ(frame.tx_param, 0);
}

TEST_F(SocketCanClientTest, KernelLengthIsClampedTo8) {
  InitOk();
  // A declared length of 15 exceeds the 8-byte data array; taken as it is, it would make the copy
  // run past the end.
  fake_->Deliver(FakeSocketCan::Frame(0x10, 15, {1, 2, 3, 4, 5, 6, 7, 8}), ControlBuilder().Stamp(5, 0));
  CanFrame frame;
  ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  EXPECT_EQ(frame.len, 8);
  EXPECT_EQ(frame.data[7], 8);
}

TEST_F(SocketCanClientTest, ShortReadIsDropped) {
  InitOk();
  orvanta::testing::LogCapture capture;
  CanFrame frame;
  // A marker: a dropped frame must leave the caller's frame untouched, so this identifier has to
  // survive the failed Receive.
  frame.id = 0x55;
  // The last argument cuts the delivery to 8 bytes, half of the 16-byte kernel can_frame.
  fake_->Deliver(FakeSocketCan::Frame(0x77, 8, {9, 9, 9}), ControlBuilder().Stamp(5, 0), 8);
  EXPECT_EQ(client_->Receive(&frame), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_TRUE(capture.Contains("incomplete can frame"));
  EXPECT_EQ(frame.id, 0x55u);
  EXPECT_EQ(frame.data[0], 0);
  // The next whole frame is delivered normally.
  fake_->Deliver(FakeSocketCan::Frame(0x78, 1, {4}), ControlBuilder().Stamp(5, 0));
  ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  EXPECT_EQ(frame.id, 0x78u);
}

TEST_F(SocketCanClientTest, MissingKernelStampFallsBackToTheRealTimeClock) {
  InitOk();
  fake_->Deliver(FakeSocketCan::Frame(0x10, 1), ControlBuilder().Dropped(0));
  // Taken after Deliver, so the bounds hold only if the fallback stamp is read during Receive, not
  // when the frame was queued.
  const std::uint64_t before = time::ToNanoseconds(time::NativeNow());
  CanFrame frame;
  ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  const std::uint64_t after = time::ToNanoseconds(time::NativeNow());
  EXPECT_GE(frame.timestamp, before);
  EXPECT_LE(frame.timestamp, after);
}

TEST_F(SocketCanClientTest, DroppedCounterIsReportedOncePerStep) {
  InitOk();
  orvanta::testing::LogCapture capture;
  CanFrame frame;
  // The counter is a running total and the client reports its increases: 0, 5, 5, 7 gives steps of
  // 0, 5, 0 and 2, hence two warnings, for 5 and 2 frames.
  for (std::uint32_t counter : {0u, 5u, 5u, 7u}) {
    fake_->Deliver(FakeSocketCan::Frame(0x10, 1), ControlBuilder().Stamp(1, 0).Dropped(counter));
    ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  }
  // A frame without the counter leaves the stored count as it was.
  fake_->Deliver(FakeSocketCan::Frame(0x10, 1), ControlBuilder().Stamp(1, 0));
  ASSERT_EQ(client_->Receive(&frame), AD_STATUS_SUCCESS);
  std::vector<std::string> warnings;
  for (const auto& line : capture.Lines()) {
    // Filtered by level so that log lines of other levels do not disturb the count.
    if (line.level == kLogWarn) warnings.push_back(line.text);
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("[SocketCanClient] dropped 5 frame(s)"), std::string::npos);
  EXPECT_NE(warnings[1].find("[SocketCanClient] dropped 2 frame(s)"), std::string::npos);
}

TEST_F(SocketCanClientTest, SilentBusTimesOutAfterOneWait) {
  InitOk();
  orvanta::testing::LogCapture capture;
  CanFrame frame;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client_->Receive(&frame), AD_STATUS_CANBUS_TIMEOUT_ERROR);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The bound lies 50 ms under the 500 ms poll timeout to allow for timer tolerance.
  EXPECT_GE(waited, std::chrono::milliseconds(450));  // a wait of one full period, not a spin
  EXPECT_LT(waited, std::chrono::seconds(10));         // hang guard
  EXPECT_EQ(fake_->last_poll_timeout(), 500);
  EXPECT_TRUE(capture.Contains("read timeout"));
}

TEST_F(SocketCanClientTest, ReceiveFailures) {
  InitOk();
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(client_->Receive(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_TRUE(capture.Contains("null pointer frame input"));

  fake_->recv_errno = ENETDOWN;
  // A frame is queued so that Receive gets past its wait and reaches the failing read instead of
  // timing out.
  fake_->Deliver(FakeSocketCan::Frame(0x10, 1));
  CanFrame frame;
  EXPECT_EQ(client_->Receive(&frame), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_TRUE(capture.Contains("vcan0: interface down"));
}

TEST(CanClientFactory, OnlySocketCanHasAClient) {
  // Installed before any client is created, because the factory call takes no socket interface as
  // an argument.
  testing::ScopedFakeSocketCan fake;
  for (int type : {0, 1, 2, 3, 5, -1}) {
    EXPECT_EQ(CanClientFactory::CreateCanClient(static_cast<CanClientType>(type)), nullptr) << type;
  }
  auto client = CanClientFactory::CreateCanClient(CanClientType::SOCKETCAN);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(dynamic_cast<SocketCanClient*>(client.get()), nullptr);
  // The client was built on the installed calls.
  EXPECT_EQ(client->Init(Interface("vcan0")), AD_STATUS_SUCCESS);
  EXPECT_EQ(fake->sockets_opened(), 1);

  std::function<CanClientFactory::NodePtr()> get = [] { return CanClientFactory::NodePtr(); };
  std::function<void(const CanClientFactory::NodePtr&)> ret = [](const CanClientFactory::NodePtr&) {};
  // This overload, which takes node callbacks, yields no client for any of these types, including
  // 4, which the loop above leaves out.
  for (int type : {0, 1, 2, 3, 4}) {
    EXPECT_EQ(CanClientFactory::CreateCanClient(static_cast<CanClientType>(type), get, ret), nullptr) << type;
  }
}

TEST(SocketCanClientOnThisMachine, RealSocketsFailCleanlyWithoutCanSupport) {
  // Asks the real kernel first: where CAN sockets can be opened, the failure expected below would
  // not occur, so the test is skipped.
  const int probe = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this machine supports SocketCAN";
  }
  SocketCanClient client(LinuxSocketCanApi());
  orvanta::testing::LogCapture capture;
  EXPECT_EQ(client.Init(Interface("vcan0")), AD_STATUS_CANBUS_CAN_CLIENT_ERROR);
  EXPECT_TRUE(capture.Contains("socket open failed"));
}

}  // namespace
}  // namespace can_client
}  // namespace sensor
}  // namespace orvanta
