#include "buffer/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "groundwork/testing/log_capture.h"
#include "utils/data_parser_map.h"

namespace orvanta {
namespace monitor {
namespace {

struct Sample {
  int value = 0;
};

std::shared_ptr<Sample> VisitSample(const std::shared_ptr<AnyBufferNode>& node) {
  auto* holder = dynamic_cast<AnyBufferNode::Holder<Sample>*>(node->data);
  return holder == nullptr ? nullptr : holder->value;
}

std::shared_ptr<Sample> MakeSample(int value) {
  auto sample = std::make_shared<Sample>();
  sample->value = value;
  return sample;
}

TEST(BufferTest, RecordsFlowFromAppendToClient) {
  DataParser<Sample>::instance().register_visitor("Sample", VisitSample);
  Buffer buffer;
  ASSERT_TRUE(buffer.register_topic("topic", "Sample", 100));
  ASSERT_TRUE(buffer.register_plugin("topic", 1));
  BufferClient client(1, std::shared_ptr<Buffer>(&buffer, [](Buffer*) {}));

  bool empty = false;
  EXPECT_EQ(buffer.get_next<Sample>("topic", 1, &empty), nullptr);
  EXPECT_TRUE(empty);

  std::weak_ptr<Sample> watch;
  {
    auto record = MakeSample(5);
    watch = record;
    ASSERT_TRUE(buffer.append("topic", record));
  }
  EXPECT_FALSE(watch.expired());  // the node keeps the producer's record alive
  ASSERT_TRUE(buffer.append("topic", MakeSample(6)));

  auto first = buffer.get_next<Sample>("topic", 1, &empty);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(empty);
  EXPECT_EQ(first.get(), watch.lock().get());  // shared, not copied
  EXPECT_TRUE(client.return_next("topic"));
  auto second = buffer.get_next<Sample>("topic", 1, &empty);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->value, 6);
  EXPECT_TRUE(client.return_next("topic"));
  EXPECT_EQ(buffer.get_next<Sample>("topic", 1, &empty), nullptr);
  EXPECT_TRUE(empty);
}

TEST(BufferTest, PhasesOrderRegistrationBeforeData) {
  orvanta::testing::LogCapture capture;
  Buffer buffer;
  ASSERT_TRUE(buffer.register_topic("a", "Sample", 100));
  EXPECT_FALSE(buffer.register_topic("a", "Other", 100));
  EXPECT_TRUE(capture.Contains("[BUFFER] topic(a) already registered; Failed"));

  // A plugin registration on an unknown topic fails but still closes topic registration.
  EXPECT_FALSE(buffer.register_plugin("missing", 1));
  EXPECT_TRUE(capture.Contains("[BUFFER] Cannot find buffer for topic: missing; Failed"));
  EXPECT_FALSE(buffer.register_topic("b", "Sample", 100));
  EXPECT_TRUE(capture.Contains("[BUFFER] Register topic(b) after calling register_plugin or append; Failed."));

  EXPECT_TRUE(buffer.register_plugin("a", 1));
  EXPECT_FALSE(buffer.register_plugin("a", 1));
  EXPECT_TRUE(capture.Contains("[ANY_BUFFER] Client (1) already registered, ignore."));

  // A read of an unknown topic leaves the flag alone and closes plugin registration.
  bool empty = true;
  EXPECT_EQ(buffer.get_next<Sample>("missing", 1, &empty), nullptr);
  EXPECT_TRUE(empty);
  EXPECT_FALSE(buffer.return_next("missing", 1));
  EXPECT_FALSE(buffer.append("missing", MakeSample(1)));
  EXPECT_FALSE(buffer.register_plugin("a", 2));
  EXPECT_TRUE(capture.Contains("[BUFFER] Register plugin(a) after calling append; Failed."));
}

TEST(BufferTest, MissingVisitorFailsTheReadAndKeepsTheRegistryOpen) {
  orvanta::testing::LogCapture capture;
  Buffer buffer;
  ASSERT_TRUE(buffer.register_topic("t", "Unvisited", 100));
  ASSERT_TRUE(buffer.register_plugin("t", 1));
  ASSERT_TRUE(buffer.append("t", MakeSample(1)));
  bool empty = true;
  EXPECT_EQ(buffer.get_next<Sample>("t", 1, &empty), nullptr);
  EXPECT_FALSE(empty);
  EXPECT_TRUE(capture.Contains("[DATA_PARSER_MAP] Cannot find visitor for type: Unvisited"));
  EXPECT_FALSE(DataParser<Sample>::instance().visited());

  // Still open: a registration now works, and the read succeeds.
  DataParser<Sample>::instance().register_visitor("Unvisited", VisitSample);
  auto late = buffer.get_next<Sample>("t", 1, &empty);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->value, 1);
  EXPECT_TRUE(DataParser<Sample>::instance().visited());
}

TEST(BufferTest, VisitorRegistryRefusesRepeatsAndLateRegistrations) {
  orvanta::testing::LogCapture capture;
  auto& parser = DataParser<Sample>::instance();
  parser.register_visitor("Sample", VisitSample);
  parser.register_visitor("Sample", [](const std::shared_ptr<AnyBufferNode>&) { return MakeSample(99); });
  EXPECT_TRUE(capture.Contains("[DATA_PARSER_MAP] Visitor already registered for type: Sample"));

  Buffer buffer;
  ASSERT_TRUE(buffer.register_topic("t", "Sample", 100));
  ASSERT_TRUE(buffer.register_plugin("t", 1));
  ASSERT_TRUE(buffer.append("t", MakeSample(3)));
  bool empty = false;
  auto read = buffer.get_next<Sample>("t", 1, &empty);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->value, 3);  // the first visitor stays

  parser.register_visitor("Late", VisitSample);
  EXPECT_TRUE(capture.Contains(
      "[DATA_PARSER_MAP] Trying to register new visitor after visit() called. type_name: Late"));
  EXPECT_EQ(parser.find_visitor("Late"), nullptr);
}

}  // namespace
}  // namespace monitor
}  // namespace orvanta
