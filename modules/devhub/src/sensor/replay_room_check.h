// The room check of a replay's channel driver (IPCDriverConfig::has_room),
// which the canbus and the radar facades install in replay mode: the driver
// reads the next frame of its channel only while the sensor's parser has
// room in the frame buffer, so a parser that fell behind holds the replay
// back (which bounds that hold and counts what the channel's reader did not
// take) instead of the full buffer shedding frames that no count would name.
//
// The recorder's backlog does not count: a record file that the disk takes
// slower than the replay never holds the replay nor costs the parser a
// frame. The recorder loses what the buffer sheds from its backlog, and
// counts and says it (Dumper).
#pragma once

#include <functional>
#include <memory>

#include "devhub/util/data_buffer.h"

namespace orvanta {
namespace sensor {

/// Nodes a replay's room check keeps free below the buffer's size: the
/// driver's node in hand and a consumer's node in work stay well clear of the
/// count at which the drop policy sheds.
constexpr unsigned int kReplayRoomMargin = 16;

/// True while every consumer of `buffer` but the recorder (the consumer id
/// `recorder` returns, -1 for none; a null `recorder` is none) has fewer than
/// its size less kReplayRoomMargin nodes pending, and once the buffer is gone.
/// Holds the buffer weakly (the driver's callbacks hold it already).
/// `recorder` is called on the driver's thread.
template <typename T>
std::function<bool()> ReplayRoomCheck(const std::shared_ptr<DataBuffer<T>>& buffer,
                                      std::function<int()> recorder = nullptr) {
  const unsigned int limit = buffer->buffer_size() > kReplayRoomMargin ? buffer->buffer_size() - kReplayRoomMargin : 1;
  return [weak = std::weak_ptr<DataBuffer<T>>(buffer), limit, recorder = std::move(recorder)]() {
    const auto held = weak.lock();
    if (!held) return true;
    const int skipped = recorder ? recorder() : -1;
    const unsigned int consumers = held->ConsumerCount();
    for (unsigned int id = 0; id < consumers; ++id) {
      if (static_cast<int>(id) == skipped) continue;
      if (held->Pending(id) >= static_cast<int>(limit)) return false;
    }
    return true;
  };
}

}  // namespace sensor
}  // namespace orvanta
