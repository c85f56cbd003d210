// Byte layout of a virtual camera channel: one shared-memory object
// "virtual_camera_" + camera holding a 680-byte header, an 8-byte stamp and up
// to four images back to back, plus one semaphore per receiver,
// "virtual_camera_" + camera + receiver + "_sem". With ORVANTA_CHANNEL_PREFIX
// set, both names start with it, as frame channel names do.
//
// The header, read and changed under its lock, is the truth about the image
// set; a receiver's semaphore only wakes it.
//
// Everything here is copied byte for byte into and out of shared memory, so it
// holds no pointers and no heap, and every size and offset is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/shm/shared_mutex.h"

namespace orvanta {
namespace sensor {

/// Geometry of one image of 8-bit samples.
struct ImageConfig {
  std::int32_t height = 0;    // rows
  std::int32_t width = 0;     // columns
  std::int32_t channels = 0;  // bytes per pixel

  ImageConfig() = default;
  ImageConfig(int h, int w, int c) : height(h), width(w), channels(c) {}

  /// Bytes one image occupies in the channel.
  std::int32_t ImageSize() const { return height * width * channels; }
};
static_assert(sizeof(ImageConfig) == 12, "ImageConfig is 12 bytes");

/// A fixed table of up to M named entries (names of at most N - 1 characters)
/// that can live in shared memory. Used slots are always 0 .. count - 1. The
/// caller holds the channel's lock.
template <std::size_t N, std::size_t M, typename T>
class StaticStrContainer {
 public:
  struct Slot {
    char name[N];
    T value;
  };

  /// Adds `name` (cut to N - 1 characters) with `value`; false when full.
  bool Append(const std::string& name, const T& value) {
    if (!CountValid() || static_cast<std::size_t>(count_) >= M) return false;
    Slot& slot = slots_[count_];
    const std::size_t len = name.size() < N - 1 ? name.size() : N - 1;
    std::memcpy(slot.name, name.data(), len);
    slot.name[len] = '\0';
    slot.value = value;
    ++count_;
    return true;
  }

  /// Removes the first entry whose name equals `name`; later entries move
  /// down keeping their order. Always true.
  bool Remove(const std::string& name) {
    if (!CountValid()) return true;
    for (std::int32_t i = 0; i < count_; ++i) {
      const std::size_t len = StoredLength(slots_[i]);
      if (len == name.size() && std::memcmp(slots_[i].name, name.data(), len) == 0) {
        for (std::int32_t j = i; j + 1 < count_; ++j) slots_[j] = slots_[j + 1];
        --count_;
        break;
      }
    }
    return true;
  }

  /// Lists names (and values when `values` is given) in slot order. False
  /// when `names` is null or the table is damaged: a count outside 0..M or a
  /// name without its terminating zero (then nothing is listed).
  bool GetAll(std::vector<std::string>* names, std::vector<T>* values) const {
    if (names == nullptr) return false;
    names->clear();
    if (values != nullptr) values->clear();
    if (!IsValid()) return false;
    for (std::int32_t i = 0; i < count_; ++i) {
      names->emplace_back(slots_[i].name, StoredLength(slots_[i]));
      if (values != nullptr) values->push_back(slots_[i].value);
    }
    return true;
  }

  /// The count lies in 0..M and every used name is terminated inside its field.
  bool IsValid() const {
    if (!CountValid()) return false;
    for (std::int32_t i = 0; i < count_; ++i) {
      if (StoredLength(slots_[i]) >= N) return false;
    }
    return true;
  }

  std::int32_t count() const { return count_; }
  const Slot& slot(std::size_t i) const { return slots_[i]; }

 private:
  bool CountValid() const { return count_ >= 0 && static_cast<std::size_t>(count_) <= M; }
  static std::size_t StoredLength(const Slot& slot) {
    const void* end = std::memchr(slot.name, '\0', N);
    return end == nullptr ? N : static_cast<std::size_t>(static_cast<const char*>(end) - slot.name);
  }

  Slot slots_[M];
  std::int32_t count_ = 0;

  friend struct VirtualCameraLayout;
};

using ReceiverTable = StaticStrContainer<64, 4, char>;
using ImageTable = StaticStrContainer<64, 4, ImageConfig>;

/// The first 680 bytes of a virtual camera object.
struct VirtualCameraHeader {
  shm::SharedMutex lock;              // guards everything below
  ReceiverTable receivers;            // registered receiver names
  std::uint8_t receiver_changed;      // set by receivers, cleared by the sender
  std::uint8_t reserved0[3];
  ImageTable images;                  // written by the sender
  std::int32_t user_count;            // senders and receivers attached
  // Number of the image set in the data area, counted up by this system's
  // sender with every set (never 0 once it has written one); a sender that
  // does not number its sets leaves it alone (0 in a new block).
  std::uint32_t set_number;
};

/// Value of a receiver table entry whose receiver holds a shared flock on its
/// own semaphore file for as long as it is registered, so that its death is
/// seen (the kernel drops the lock with the process). An entry of 0 (a
/// receiver that does not mark itself) always counts as live.
constexpr char kReceiverMarked = 1;

/// Size of the header, and of header plus stamp word (start of image bytes).
constexpr std::size_t kVirtualCameraHeaderSize = 680;
constexpr std::size_t kVirtualCameraDataOffset = 688;

/// Pins the cross-process layout.
struct VirtualCameraLayout {
  static_assert(sizeof(ReceiverTable::Slot) == 65, "receiver slot is 65 bytes");
  static_assert(sizeof(ReceiverTable) == 264, "receiver table is 264 bytes");
  static_assert(offsetof(ReceiverTable, count_) == 260, "receiver count at +260");
  static_assert(sizeof(ImageTable::Slot) == 76, "image slot is 76 bytes");
  static_assert(sizeof(ImageTable) == 308, "image table is 308 bytes");
  static_assert(offsetof(ImageTable, count_) == 304, "image count at +304");
  static_assert(offsetof(ImageTable::Slot, value) == 64, "image config at +64 of its slot");
};
static_assert(sizeof(VirtualCameraHeader) == kVirtualCameraHeaderSize, "header is 680 bytes");
static_assert(offsetof(VirtualCameraHeader, lock) == 0, "lock at 0");
static_assert(offsetof(VirtualCameraHeader, receivers) == 96, "receiver table at 96");
static_assert(offsetof(VirtualCameraHeader, receiver_changed) == 360, "receiver_changed at 360");
static_assert(offsetof(VirtualCameraHeader, images) == 364, "image table at 364");
static_assert(offsetof(VirtualCameraHeader, user_count) == 672, "user_count at 672");
static_assert(offsetof(VirtualCameraHeader, set_number) == 676, "set_number at 676");

}  // namespace sensor
}  // namespace orvanta
