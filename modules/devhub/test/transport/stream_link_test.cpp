// The TCP and serial drivers share one stream read with its back-off and one
// receive-thread life cycle, so these tests run once over each link: a
// hang-up of the peer ends in the failed-read path without spinning, Stop
// ends a silent link and a second run reads on, and packets carry the process
// clock read after the read.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devhub/testing/stream_links.h"
#include "devhub/testing/transport.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using testing::RawSink;

template <typename Link>
class StreamLinkTest : public ::testing::Test {
 protected:
  Link link_;
};

using Links = ::testing::Types<testing::SerialLink, testing::TcpLink>;
TYPED_TEST_SUITE(StreamLinkTest, Links);

TYPED_TEST(StreamLinkTest, AHangUpEndsInTheFailedReadPathWithoutSpinning) {
  auto& link = this->link_;
  ASSERT_TRUE(link.Ready());
  RawSink sink(testing::kStreamCapacity);
  testing::LogCapture capture;
  testing::FreshRateLimitWindow fresh_window;
  auto created = link.Create(sink);
  auto* driver = dynamic_cast<typename TypeParam::Driver*>(created.get());
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(link.Connect());
  ASSERT_EQ(created->Start(), 0);
  ASSERT_TRUE(link.Write("xy"));
  ASSERT_EQ(sink.Collect(1).size(), 1u);
  link.HangUp();

  ASSERT_TRUE(testing::WaitFor([&]() { return driver->failed_reads() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // A driver that retried at once would have failed thousands of reads.
  const std::uint64_t failed = driver->failed_reads();
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 10u);
  EXPECT_TRUE(testing::StopAndJoinWithin(created));
  // Read once the driver has ended: it counts a failed read before it says so.
  EXPECT_TRUE(capture.Contains(TypeParam::kHangUpLine));
  EXPECT_TRUE(sink.Drain().empty());
}

TYPED_TEST(StreamLinkTest, StopEndsASilentLinkAndASecondRunReadsOn) {
  auto& link = this->link_;
  ASSERT_TRUE(link.Ready());
  RawSink sink(testing::kStreamCapacity);
  auto driver = link.Create(sink);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(link.Connect());
  ASSERT_EQ(driver->Start(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the thread waits in its read
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));              // a silent link does not hold Stop up

  ASSERT_EQ(driver->Start(), 0);
  ASSERT_TRUE(link.Write("abc"));
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(testing::Text(packets[0]).substr(0, 1), "a");
}

TYPED_TEST(StreamLinkTest, StampsTheProcessClockAfterTheRead) {
  testing::ScriptedClock clock({testing::Packed(100, 250000000)});
  testing::ClockGuard guard(&clock);
  auto& link = this->link_;
  ASSERT_TRUE(link.Ready());
  RawSink sink(testing::kStreamCapacity);
  auto driver = link.Create(sink, 16);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(link.Connect());
  ASSERT_EQ(driver->Start(), 0);
  ASSERT_TRUE(link.Write("x"));
  const auto packets = sink.Collect(1);
  EXPECT_TRUE(testing::StopAndJoinWithin(driver));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(testing::Text(packets[0]), "x");
  EXPECT_EQ(packets[0].stamp, 100250000000ULL);
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
