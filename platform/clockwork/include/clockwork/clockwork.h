// clockwork: the process's native wall clock.
//
// This is the one definition of the native clock in a process: the foundations'
// replaceable clock (groundwork/clock.h) reads it, and the map library calls it
// directly.
#pragma once

#include <cstdint>

namespace orvanta {
namespace time {

/// Time as one unsigned 64-bit value: whole seconds since the Unix epoch in the
/// low 32 bits, nanoseconds within that second (0..999999999) in the high 32
/// bits. Nanoseconds = low * 1e9 + high.
using PackedTime = std::uint64_t;

/// Packs nanoseconds since the epoch. Seconds are cut to 32 bits.
constexpr PackedTime PackNanoseconds(std::uint64_t ns) {
  return (ns / 1000000000ULL & 0xFFFFFFFFULL) | ((ns % 1000000000ULL) << 32);
}

/// Nanoseconds since the epoch of a packed time.
constexpr std::uint64_t ToNanoseconds(PackedTime t) {
  return (t & 0xFFFFFFFFULL) * 1000000000ULL + (t >> 32);
}

/// Seconds since the epoch of a packed time, as a double.
constexpr double ToSeconds(PackedTime t) {
  return static_cast<double>(t & 0xFFFFFFFFULL) + static_cast<double>(t >> 32) * 1e-9;
}

/// The system wall clock, packed. Lock-free; ignores any installed clock.
PackedTime NativeNow();

}  // namespace time
}  // namespace orvanta
