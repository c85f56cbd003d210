#include "replayer/base_file_handler.h"

#include <new>

#include "groundwork/file_system.h"

namespace orvanta {
namespace sensor {

adStatus_t OpenFailureStatus(const std::string& path) {
  return common::utils::FileSystem::FileStatus(path) == common::utils::FileSystem::kMissing
             ? AD_STATUS_FILE_NOT_FOUND
             : AD_STATUS_INVALID_ARGUMENTS;
}

adStatus_t BaseFileHandler::GetNextNode(ReplayNodePtr* out, bool* end) {
  if (out == nullptr || end == nullptr) return AD_STATUS_NULL_POINTER;
  auto node = std::make_shared<DataBufferNode<TopicRawData>>();
  node->id = next_id_++;
  node->data = new TopicRawData();
  // Zeroed, so that no byte of the block is ever undefined, whatever a
  // reader leaves unwritten.
  if (block_in_advance_ && data_capacity_ > 0) node->data->raw_data.data = new std::uint8_t[data_capacity_]();
  read_data(node->data, end);
  if (*end) {
    out->reset();
  } else {
    *out = std::move(node);
  }
  return AD_STATUS_SUCCESS;
}

}  // namespace sensor
}  // namespace orvanta
