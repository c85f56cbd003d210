#include "buffer/any_buffer.h"

#include <utility>

#include "groundwork/log.h"

namespace orvanta {
namespace monitor {

AnyBufferNode::~AnyBufferNode() {
  // Unlink successors that nobody else holds before freeing them, so a long
  // chain is freed in a loop instead of one nested destructor per node.
  std::shared_ptr<AnyBufferNode> successor = std::move(next);
  while (successor && successor.use_count() == 1) {
    std::shared_ptr<AnyBufferNode> after = std::move(successor->next);
    successor.reset();
    successor = std::move(after);
  }
  successor.reset();
  delete data;
}

AnyBuffer::AnyBuffer(std::string type_name, std::uint32_t capacity)
    : type_name_(std::move(type_name)), capacity_(capacity) {}

void AnyBuffer::append_node(const std::shared_ptr<AnyBufferNode>& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  node->seq = next_seq_;
  ++next_seq_;
  if (tail_) tail_->next = node;
  tail_ = node;
  for (auto& entry : cursors_) {
    Cursor& cursor = entry.second;
    // Unread nodes from the cursor to the newest one, the new node included.
    // The modular difference stays exact across the 2^32 wrap of the numbers.
    if (!cursor.node || static_cast<std::uint32_t>(next_seq_ - cursor.node->seq) > capacity_) {
      cursor.node = node;
    }
  }
}

bool AnyBuffer::register_client(const std::uint32_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cursors_.count(id) != 0) {
    ORV_ERROR("ANY_BUFFER") << "Client (" << id << ") already registered, ignore.";
    return false;
  }
  Cursor cursor;
  cursor.node = tail_;
  cursors_.emplace(id, std::move(cursor));
  return true;
}

std::shared_ptr<AnyBufferNode> AnyBuffer::next_node(const std::uint32_t& id, bool* empty) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) {
    ORV_ERROR("ANY_BUFFER") << "no client for id: " << id;
    if (empty != nullptr) *empty = false;
    return nullptr;
  }
  Cursor& cursor = it->second;
  if (empty != nullptr) *empty = !cursor.node;
  cursor.handed = static_cast<bool>(cursor.node);
  if (cursor.node) cursor.handed_seq = cursor.node->seq;
  return cursor.node;
}

bool AnyBuffer::return_node(const std::uint32_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cursors_.find(id);
  if (it == cursors_.end()) {
    ORV_ERROR("ANY_BUFFER") << "no client for id: " << id;
    return false;
  }
  Cursor& cursor = it->second;
  // Step only past the node the client was handed. If an append moved the
  // cursor since then, the node it points at now has not been read yet.
  if (cursor.node && cursor.handed && cursor.node->seq == cursor.handed_seq) {
    std::shared_ptr<AnyBufferNode> next = cursor.node->next;
    cursor.node = std::move(next);
  }
  cursor.handed = false;
  return true;
}

}  // namespace monitor
}  // namespace orvanta
