// Small open-addressing tables of the lane graph's build and of its search
// index: numbers found by object address, or by a hash the caller makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta {
namespace hdm {

/// Spreads the bits of a hash or an address over the whole word.
inline std::uint64_t Mix(std::uint64_t h) {
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

/// Slots of an open-addressing table for `count` entries: a power of two, at
/// least twice the count, so that probe runs stay short.
inline std::size_t SlotCount(std::size_t count) {
  std::size_t slots = 2;
  while (slots < 2 * count) slots *= 2;
  return slots;
}

/// Numbers by a pair of objects (the second may be null): open addressing
/// over slots that hold both addresses, so that a look-up reads one slot and
/// none of the objects.
class ObjectTable {
 public:
  static constexpr std::int32_t kNone = -1;

  explicit ObjectTable(std::size_t count = 0) : slots_(SlotCount(count)) {}
  /// Empties the table and sizes it for `count` entries.
  void Reset(std::size_t count) { slots_.assign(SlotCount(count), Entry{}); }
  /// The number of the pair; a free slot taken for the pair (its number
  /// kNone) stays free unless the caller sets a number.
  std::int32_t& Slot(const void* a, const void* b = nullptr) {
    Entry& slot = slots_[Locate(a, b)];
    slot.a = a;
    slot.b = b;
    return slot.number;
  }
  /// kNone for a pair without a number.
  std::int32_t Find(const void* a, const void* b = nullptr) const { return slots_[Locate(a, b)].number; }
  /// Starts fetching the first slot Find(a, b) reads.
  void Prefetch(const void* a, const void* b = nullptr) const { __builtin_prefetch(slots_.data() + Start(a, b)); }

 private:
  struct Entry {
    const void* a = nullptr;
    const void* b = nullptr;
    std::int32_t number = kNone;
  };
  std::size_t Start(const void* a, const void* b) const {
    const auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a));
    const auto y = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b));
    return Mix(Mix(x ^ (x >> 17)) ^ y) & (slots_.size() - 1);
  }
  std::size_t Locate(const void* a, const void* b) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Start(a, b);; i = (i + 1) & mask) {
      const Entry& slot = slots_[i];
      if (slot.number == kNone || (slot.a == a && slot.b == b)) return i;
    }
  }
  std::vector<Entry> slots_;
};

}  // namespace hdm
}  // namespace orvanta
