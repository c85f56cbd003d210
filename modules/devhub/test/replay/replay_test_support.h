// Helpers of the replay tests: record files built byte by byte, replay
// configurations, hand-made replay nodes and a reader of a whole replay
// buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devhub/replayer/replay_types.h"
#include "devhub/testing/record_test_util.h"
#include "devhub/util/data_buffer.h"
#include "replayer/base_file_handler.h"
#include "replayer/file_reader.h"

namespace orvanta {
namespace testing {

/// A recording's stamps start here (ns), so that 0 never occurs.
constexpr std::uint64_t kBase = 1600000000000000000ULL;
constexpr std::uint64_t kMs = 1000000ULL;
constexpr std::uint64_t kSec = 1000000000ULL;

/// One topic per file; entry i has stamp kBase + offsets[i] and a 4-byte
/// payload holding i.
inline record_test::Bytes OneTopicRecord(const std::string& topic, const std::vector<std::uint64_t>& offsets,
                                         std::uint32_t entry_size = 16) {
  std::vector<record_test::Entry> entries;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    entries.push_back({1, kBase + offsets[i], {static_cast<std::uint8_t>(i), 0, 0, 0}});
  }
  return record_test::BuildRecord({{1, entry_size, topic}}, entries);
}

/// A configuration naming record files (paths as given).
inline std::string RecordConfig(const std::vector<std::string>& files, const std::string& buffer_config = "") {
  std::string inputs;
  for (const auto& file : files) {
    if (!inputs.empty()) inputs += ", ";
    inputs += "{\"filepath\": \"" + file + "\"}";
  }
  return "{" + (buffer_config.empty() ? std::string() : buffer_config + ", ") + "\"input_config\": {\"inputs\": [" +
         inputs + "]}}";
}

/// A node as an input makes it, without data.
inline sensor::ReplayNodePtr MakeNode(const std::string& topic, std::uint64_t stamp, std::uint32_t size = 0) {
  auto node = std::make_shared<sensor::DataBufferNode<sensor::TopicRawData>>();
  node->data = new sensor::TopicRawData();
  node->data->topic = topic;
  node->data->raw_data.timestamp = stamp;
  if (size > 0) {
    node->data->raw_data.data = new std::uint8_t[size]();
    node->data->raw_data.size = size;
  }
  return node;
}

struct Seen {
  std::string topic;
  std::uint64_t stamp;
  bool operator==(const Seen& other) const { return topic == other.topic && stamp == other.stamp; }
};
inline std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << seen.topic << "@" << seen.stamp;
}

/// Starts an opened file reader with a consumer of its own and takes every
/// node up to the stop node (included).
inline std::vector<Seen> ReadAllNodes(sensor::FileReader* reader) {
  std::shared_ptr<sensor::DataBuffer<sensor::TopicRawData>> buffer;
  EXPECT_EQ(reader->GetBufferPtr(&buffer), 0);
  std::vector<Seen> seen;
  if (!buffer) return seen;
  unsigned int id = 0;
  EXPECT_EQ(buffer->RegisterConsumer(&id), 0);
  EXPECT_EQ(reader->Start(), 0);
  sensor::ReplayNodePtr node;
  while (buffer->WaitConsumerPtr(id, &node)) {
    if (!node) continue;
    seen.push_back({node->data->topic, node->data->raw_data.timestamp});
    if (node->data->topic == sensor::kReplayStopTopic) break;
  }
  EXPECT_EQ(reader->Stop(), 0);
  EXPECT_EQ(reader->Join(), 0);
  return seen;
}

}  // namespace testing
}  // namespace orvanta
