// Type-erased per-topic buffer with one read cursor per client.
//
// A buffer numbers the records of one topic in order of arrival and keeps only
// the newest node itself; older nodes live as long as a client's cursor (or a
// reader's copy) can still reach them, because each node owns its successor.
// A client whose unread backlog would exceed the capacity is moved forward to
// the newest node.
//
// Threading: every operation takes the buffer's one mutex for its whole run
// and calls nothing else under it. Producers (`append_node`) and readers
// (`next_node`, `return_node`) may run on different threads; nodes handed to
// readers stay valid after the lock is released (shared ownership) and are
// read-only from then on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvanta {
namespace monitor {

class AnyBufferNode {
 public:
  /// Abstract holder of one payload.
  class PlaceHolder {
   public:
    virtual ~PlaceHolder() = default;
    /// A new holder (owned by the caller) sharing the same payload.
    virtual PlaceHolder* clone() const = 0;
  };

  /// Holder of a record shared with its producer; clones share, never copy.
  template <class T>
  class Holder : public PlaceHolder {
   public:
    explicit Holder(std::shared_ptr<T> v) : value(std::move(v)) {}
    PlaceHolder* clone() const override { return new Holder<T>(value); }
    std::shared_ptr<T> value;
  };

  AnyBufferNode() = default;
  AnyBufferNode(const AnyBufferNode&) = delete;
  AnyBufferNode& operator=(const AnyBufferNode&) = delete;
  /// Releases `next` first, then the holder. Unshared successors are unlinked
  /// one by one, so freeing a long chain never recurses.
  ~AnyBufferNode();

  PlaceHolder* data = nullptr;          // owning, may be null
  std::uint32_t seq = 0;                // set by AnyBuffer::append_node
  std::shared_ptr<AnyBufferNode> next;  // next newer node; null for the newest
};

class AnyBuffer {
 public:
  AnyBuffer(std::string type_name, std::uint32_t capacity);
  AnyBuffer(const AnyBuffer&) = delete;
  AnyBuffer& operator=(const AnyBuffer&) = delete;

  /// Type name of this topic's records (fixed at construction).
  const std::string& type_name() const { return type_name_; }

  /// Numbers `node`, links it as the newest node and moves every cursor that
  /// had nothing unread, or would now have more than `capacity` unread nodes,
  /// to it.
  void append_node(const std::shared_ptr<AnyBufferNode>& node);

  /// Adds a cursor at the newest node (null before the first append). False,
  /// with an ERROR line, for an id already registered.
  bool register_client(const std::uint32_t& id);

  /// The client's current node without advancing. `*empty` (when given) is
  /// true when the client has nothing unread. Null with `*empty` false for an
  /// unregistered id.
  std::shared_ptr<AnyBufferNode> next_node(const std::uint32_t& id, bool* empty);

  /// Advances the client past the node that `next_node` last handed it. When
  /// an append moved the cursor after that read, the cursor stays where the
  /// append put it, so the newest node is not skipped. False for an
  /// unregistered id.
  bool return_node(const std::uint32_t& id);

 private:
  friend class AnyBufferTestAccess;

  struct Cursor {
    std::shared_ptr<AnyBufferNode> node;  // next node to read; null = caught up
    bool handed = false;                  // next_node handed out a node ...
    std::uint32_t handed_seq = 0;         // ... with this sequence number
  };

  const std::string type_name_;
  std::mutex mutex_;  // guards every member below
  std::unordered_map<std::uint32_t, Cursor> cursors_;
  std::shared_ptr<AnyBufferNode> tail_;
  std::uint32_t next_seq_ = 0;
  std::uint32_t capacity_;
};

}  // namespace monitor
}  // namespace orvanta
