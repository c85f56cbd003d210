// Replay inputs: one recorded source (a record file, the videos of a camera
// port) turned into a sequence of stamped nodes for the file reader, which
// merges all inputs in stamp order into the replay buffer.
//
// An input is used from one thread at a time: the file reader opens, peeks,
// seeks and reads the first node from its owner's thread before the merge
// thread starts, and afterwards only the merge thread reads (GetNextNode).
// GetTopicAttr reads what Open fixed. No input holds a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devhub/data_type.h"
#include "devhub/replayer/replay_types.h"
#include "devhub/util/data_buffer.h"
#include "groundwork/any.h"
#include "groundwork/status.h"

namespace orvanta {
namespace sensor {

using ReplayNodePtr = std::shared_ptr<DataBufferNode<TopicRawData>>;

/// The status for an input file that could not be opened or used: -6 (file
/// not found) only when `path` is not there; -1 when it is there and was
/// refused (not a regular file, unreadable, malformed).
adStatus_t OpenFailureStatus(const std::string& path);

class BaseFileHandler {
 public:
  BaseFileHandler() = default;
  virtual ~BaseFileHandler() = default;
  BaseFileHandler(const BaseFileHandler&) = delete;
  BaseFileHandler& operator=(const BaseFileHandler&) = delete;

  /// Opens the source and sets ready. 0; -42 when the source holds nothing
  /// (the file reader skips such an input); any other value is a failure.
  virtual adStatus_t Open() = 0;
  /// Releases the source and clears ready; 0.
  virtual adStatus_t Close() = 0;
  /// Makes a node (sequence id = next id, no pool; for an input that reads
  /// into a block made in advance, a zeroed block of the input's capacity)
  /// and has read_data fill it. Stores it in `*out`, or
  /// empties `*out` when the input reported its end through `*end` (the
  /// caller clears `*end` first). -16 for a null argument, else 0.
  adStatus_t GetNextNode(ReplayNodePtr* out, bool* end);
  /// Appends one attribute per topic the input's nodes carry; never clears
  /// `attrs`. -16 for null.
  virtual adStatus_t GetTopicAttr(std::vector<Any>* attrs) = 0;
  bool is_ready() const { return ready_; }
  /// Before the first read: moves the input so that its next node is the
  /// first one at least `second` seconds after the input's first node (0
  /// keeps the position). -4 once reading began or before Open.
  virtual adStatus_t SeekToSec(unsigned int second) = 0;
  /// The stamp of the input's first node, without moving the input (after
  /// Open, before any seek or read). -42 when the input holds no node; -4
  /// when not ready or reading began. Lets the file reader cut every input at
  /// one common instant.
  virtual adStatus_t PeekFirstStamp(std::uint64_t* stamp) = 0;
  /// Sets read_started, clears `*end` and fills `node` from the next unit of
  /// the source, or sets `*end` at its end.
  virtual adStatus_t read_data(TopicRawData* node, bool* end) = 0;

  /// The largest payload a node of this input carries.
  std::uint32_t data_capacity() const { return data_capacity_; }
  /// Why the input ended before its end: where and what the damage is, with
  /// the file's path. Empty while the input is intact.
  const std::string& damage() const { return damage_; }

 protected:
  bool ready_ = false;
  bool read_started_ = false;
  std::uint64_t next_id_ = 0;
  std::uint32_t data_capacity_ = 0;
  /// GetNextNode gives each node a block of data_capacity_ bytes; an input
  /// that sizes each node's block to its payload clears it.
  bool block_in_advance_ = true;
  std::string damage_;
};

}  // namespace sensor
}  // namespace orvanta
