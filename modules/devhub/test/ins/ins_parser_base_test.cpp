// The INS parser base: consumer registration, the parser thread's life cycle
// and the observe operations.
#include "devhub/parser/ins/ins_parser_base.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "devhub/testing/buffers.h"
#include "devhub/testing/fake_drivers.h"
#include "devhub/testing/wait.h"
#include "groundwork/testing/log_capture.h"

namespace orvanta {
namespace sensor {
namespace {

using orvanta::testing::CommitRaw;
using orvanta::testing::MakeRawBuffer;
using orvanta::testing::WaitFor;

/// Records the first byte and the stamp of every node it is handed.
class RecordingParser : public INSParserBase {
 public:
  using INSParserBase::INSParserBase;
  ~RecordingParser() override {
    Stop();
    Join();
  }

  adStatus_t ParseRawData(std::shared_ptr<DataBufferNode<RawData>> node) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(node->data->timestamp);
    return node->data->size == 0 ? AD_STATUS_INS_PARSER_ERROR : AD_STATUS_SUCCESS;
  }
  std::vector<std::uint64_t> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> seen_;
};

TEST(INSParserBase, ObserveOperationsCopyZeroedRecordsAndRefuseNull) {
  auto buffer = MakeRawBuffer();
  RecordingParser parser(buffer);
  EXPECT_EQ(parser.ObserveGnss(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(parser.ObserveIns(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(parser.ObserveImu(nullptr), AD_STATUS_NULL_POINTER);
  EXPECT_EQ(parser.ObserveDualAntennaHeading(nullptr), AD_STATUS_NULL_POINTER);
  Ins ins;
  ins.status = 7;
  ins.lat = 1.0;
  EXPECT_EQ(parser.ObserveIns(&ins), AD_STATUS_SUCCESS);
  EXPECT_EQ(ins.status, 0);
  EXPECT_EQ(ins.lat, 0.0);
  EXPECT_EQ(ins.time, 0.0);
  EXPECT_EQ(parser.EvaluationCalc(), AD_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(parser.setGnssCallback(nullptr), AD_STATUS_SUCCESS);
}

TEST(INSParserBase, HandsCommittedNodesToTheParserInOrderUntilTheBufferStops) {
  orvanta::testing::LogCapture capture;
  auto buffer = MakeRawBuffer();
  RecordingParser parser(buffer);
  for (std::uint64_t stamp : {11u, 12u, 13u}) CommitRaw(*buffer, {1}, stamp);
  CommitRaw(*buffer, {}, 14);  // the parser reports an error for this one; the thread goes on

  EXPECT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Start(), AD_STATUS_INTERNAL_ERROR) << "a running thread is never replaced";
  ASSERT_TRUE(WaitFor([&] { return parser.Seen().size() == 4; }));
  EXPECT_EQ(parser.Seen(), (std::vector<std::uint64_t>{11, 12, 13, 14}));

  buffer->Stop();  // the thread is still running, so it ends through the buffer-stopped path
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
  EXPECT_EQ(parser.Stop(), AD_STATUS_SUCCESS);
  // Read the log only once the thread has ended: it writes the error line
  // after the parser has seen the node.
  EXPECT_TRUE(capture.Contains("[INS_PARSER] parse raw data error"));
  EXPECT_TRUE(capture.Contains("[INS_PARSER] Starting parser thread"));
  EXPECT_TRUE(capture.Contains("[INS_PARSER] buffer stopped, consumer quit"));
  EXPECT_TRUE(capture.Contains("[INS_PARSER] Exit parser thread"));
  EXPECT_EQ(parser.Seen().size(), 4u) << "each node once";
}

TEST(INSParserBase, StartAfterJoinRunsANewThreadOnTheSameConsumer) {
  auto buffer = MakeRawBuffer(64, 1);
  RecordingParser parser(buffer);
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS) << "join without start";
  CommitRaw(*buffer, {1}, 1);
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return parser.Seen().size() == 1; }));
  // End the thread without stopping the buffer: a last node wakes it after Stop.
  parser.Stop();
  CommitRaw(*buffer, {1}, 2);
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
  const std::size_t seen_before = parser.Seen().size();

  CommitRaw(*buffer, {1}, 3);
  ASSERT_EQ(parser.Start(), AD_STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return parser.Seen().back() == 3; }));
  EXPECT_GE(seen_before, 1u);
  parser.Stop();
  buffer->Stop();
  EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS);
}

TEST(INSParserBase, WithoutAConsumerTheThreadIdlesUntilStopped) {
  struct Case {
    const char* name;
    bool null_buffer;
    const char* expected;
  };
  for (const Case& c : {Case{"null buffer", true, "[INSParserBase] input buffer ptr is null"},
                        Case{"consumer limit reached", false, "[INSParserBase] Failed to register consumer"}}) {
    SCOPED_TRACE(c.name);
    orvanta::testing::LogCapture capture;
    auto buffer = MakeRawBuffer(64, 1);
    unsigned int taken = 0;
    ASSERT_EQ(buffer->RegisterConsumer(&taken), 0);
    RecordingParser parser(c.null_buffer ? nullptr : buffer);
    EXPECT_TRUE(capture.Contains(c.expected));
    CommitRaw(*buffer, {1}, 5);
    EXPECT_EQ(parser.Start(), AD_STATUS_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return capture.Contains("Starting parser thread"); }));
    EXPECT_EQ(parser.Stop(), AD_STATUS_SUCCESS);
    EXPECT_EQ(parser.Join(), AD_STATUS_SUCCESS) << "ends after Stop alone";
    EXPECT_TRUE(parser.Seen().empty());
  }
}

}  // namespace
}  // namespace sensor
}  // namespace orvanta
