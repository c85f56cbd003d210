#include "replayer/rec_file_handler.h"

#include <algorithm>

#include "common/shared_mem_ipc.h"
#include "groundwork/log.h"

namespace orvanta {
namespace sensor {

namespace {
constexpr const char* kTag = "REC_FILE_HANDLER";
}  // namespace

RecFileHandler::RecFileHandler(const std::string& file_path) : file_path_(file_path) {
  // Each node's block is sized to its entry's payload once the entry header
  // has been read (and its payload found inside the file), never to the
  // header's declared entry size, which is outside input too.
  block_in_advance_ = false;
}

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
    return OpenFailureStatus(file_path_);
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
    if (attr.entry_size > static_cast<std::uint32_t>(MAX_DATA_SIZE)) {
      ORV_WARN(kTag) << "record file " << file_path_ << ": topic " << attr.name << " declares entries of up to "
                     << attr.entry_size << " bytes; a replay channel carries " << MAX_DATA_SIZE
                     << ", larger entries are passed over";
    }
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
    if (status != AD_STATUS_REACH_END_OF_FILE) {
      ORV_ERROR(kTag) << "record file " << file_path_ << ": seek to second " << second << " failed at byte "
                      << reader_.entry_offset() << ": " << reader_.last_error();
    }
    return status;
  }
  reader_.clearSeekTable();
  return AD_STATUS_SUCCESS;
}

adStatus_t RecFileHandler::PeekFirstStamp(std::uint64_t* stamp) {
  if (stamp == nullptr) return AD_STATUS_NULL_POINTER;
  if (!ready_ || read_started_) return AD_STATUS_INTERNAL_ERROR;
  // Read in place: the input's own position and its index stay untouched,
  // and neither the file nor its index is opened or read a second time.
  std::uint64_t first = 0;
  if (reader_.PeekFirstStamp(&first) != AD_STATUS_SUCCESS) return AD_STATUS_REACH_END_OF_FILE;
  *stamp = first;
  return AD_STATUS_SUCCESS;
}

void RecFileHandler::NoteDamage(const std::string& reason) {
  damage_ =
      "record file " + file_path_ + " is damaged at byte " + std::to_string(reader_.entry_offset()) + ": " + reason;
  ORV_ERROR(kTag) << damage_ << "; its replay stops there";
}

adStatus_t RecFileHandler::read_data(TopicRawData* node, bool* end) {
  if (!ready_) return AD_STATUS_INVALID_ARGUMENTS;
  if (node == nullptr || end == nullptr) return AD_STATUS_NULL_POINTER;
  read_started_ = true;
  *end = false;
  delete[] node->raw_data.data;
  node->raw_data.data = nullptr;
  while (damage_.empty()) {
    const adStatus_t status = reader_.ReadNextEntryHeader(&node->topic, &node->raw_data);
    if (status == AD_STATUS_REACH_END_OF_FILE) break;  // the end, also inside a last entry header
    if (status != AD_STATUS_SUCCESS) {
      NoteDamage(reader_.last_error());
      break;
    }
    const std::uint32_t size = node->raw_data.size;
    if (size > data_capacity_) {
      NoteDamage("an entry of " + std::to_string(size) +
                 " bytes, more than the largest entry size its header declares (" + std::to_string(data_capacity_) +
                 ")");
      break;
    }
    if (size > static_cast<std::uint32_t>(MAX_DATA_SIZE)) {
      // No replay channel carries it: passed over instead of read into
      // memory only to be refused by the channel.
      ORV_WARN_EVERY_N(kTag, 100) << "record file " << file_path_ << ": entry at byte " << reader_.entry_offset()
                                  << " of " << size << " bytes is more than a replay channel carries (" << MAX_DATA_SIZE
                                  << "); passed over";
      if (reader_.SkipEntryPayload() != AD_STATUS_SUCCESS) {
        NoteDamage(reader_.last_error());
        break;
      }
      continue;
    }
    // The payload lies inside the file (the reader checked), so the block is
    // never larger than what the file holds.
    node->raw_data.data = new std::uint8_t[size];
    if (reader_.ReadEntryPayload(node->raw_data.data, size) != AD_STATUS_SUCCESS) {
      NoteDamage(reader_.last_error());
      break;
    }
    return static_cast<adStatus_t>(size);
  }
  ORV_INFO(kTag) << "Reach end of file.";
  delete[] node->raw_data.data;
  node->raw_data.data = nullptr;
  node->raw_data.size = 0;
  *end = true;
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
