#include "replayer/rec_file_handler.h"

#include <algorithm>

#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

RecFileHandler::RecFileHandler(const std::string& file_path) : file_path_(file_path) {}

RecFileHandler::~RecFileHandler() { Close(); }

adStatus_t RecFileHandler::Open() {
  if (ready_) return AD_STATUS_SUCCESS;
  const adStatus_t status = reader_.open(file_path_);
  if (status == AD_STATUS_REACH_END_OF_FILE) {
    ORV_WARN("RECORD_FILE_HANDLER") << "Reach end of file, file might be empty: " << file_path_;
    reader_.close();
    return AD_STATUS_REACH_END_OF_FILE;
  }
  if (status != AD_STATUS_SUCCESS) {
    ORV_ERROR("RECORD_FILE_HANDLER") << "Failed to open record file " << file_path_;
    reader_.close();
    return AD_STATUS_FILE_NOT_FOUND;
  }
  topic_attrs_.clear();
  const RecordFileHeader header = reader_.get_header();
  std::uint32_t capacity = 0;
  for (const auto& topic : header.id_to_topic) {
    const auto size = header.id_to_entry_size.find(topic.first);
    RecTopicAttr attr;
    attr.type = TOPIC_TYPE_RECORD;
    attr.name = topic.second;
    attr.entry_size = size == header.id_to_entry_size.end() ? 0 : size->second;
    capacity = std::max(capacity, attr.entry_size);
    topic_attrs_.push_back(attr);
  }
  data_capacity_ = capacity;
  ready_ = true;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::Close() {
  if (ready_) {
    reader_.close();
    ready_ = false;
  }
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::GetTopicAttr(std::vector<Any>* attrs) {
  if (attrs == nullptr) return AD_STATUS_NULL_POINTER;
  for (const auto& attr : topic_attrs_) attrs->emplace_back(attr);
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::SeekToSec(unsigned int second) {
  if (!ready_) {
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (read_started_) {
    ORV_ERROR("REC_FILE_HANDLER") << "only support seek at start";
    ORV_LOG_STATUS(AD_STATUS_INTERNAL_ERROR);
    return AD_STATUS_INTERNAL_ERROR;
  }
  if (second == 0) {
    reader_.clearSeekTable();
    return AD_STATUS_SUCCESS;
  }
  const adStatus_t status = reader_.SeekToSecond(second);
  if (status != AD_STATUS_SUCCESS) {
    ORV_LOG_STATUS(status);
    return status;
  }
  reader_.clearSeekTable();
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::PeekFirstStamp(std::uint64_t* stamp) {
  if (stamp == nullptr) return AD_STATUS_NULL_POINTER;
  if (!ready_ || read_started_) return AD_STATUS_INTERNAL_ERROR;
  // A second reader of the same file, so that the input's own position and
  // its index stay untouched.
  RecordFileReadHandler peek;
  if (peek.open(file_path_) != AD_STATUS_SUCCESS) {
    peek.close();
    return AD_STATUS_REACH_END_OF_FILE;
  }
  std::vector<std::uint8_t> scratch(peek.max_entry_size());
  std::string topic;
  RawData raw;
  raw.data = scratch.empty() ? nullptr : scratch.data();
  const adStatus_t status = peek.ReadEntry(&topic, &raw, scratch.size());
  peek.close();
  if (status != AD_STATUS_SUCCESS) return AD_STATUS_REACH_END_OF_FILE;
  *stamp = raw.timestamp;
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::read_data(TopicRawData* node, bool* end) {
  if (!ready_) return AD_STATUS_INVALID_ARGUMENTS;
  if (node == nullptr || end == nullptr) return AD_STATUS_NULL_POINTER;
  read_started_ = true;
  *end = false;
  // The block holds data_capacity_ bytes; the reader refuses a payload that
  // would not fit, which ends the input like its end.
  if (reader_.ReadEntry(&node->topic, &node->raw_data, data_capacity_) != AD_STATUS_SUCCESS) {
    ORV_INFO("REC_FILE_HANDLER") << "Reach end of file.";
    node->raw_data.size = 0;
    *end = true;
    return AD_STATUS_SUCCESS;
  }
  return static_cast<adStatus_t>(node->raw_data.size);
}

}  // namespace sensor
}  // namespace orvanta
