// Bounds that the sensor facades apply to buffer sizes read from
// configuration.
#pragma once

#include <cstdint>

namespace orvanta {
namespace sensor {

/// Most nodes a facade's data buffer may hold. The memory pool grows up to
/// its capacity, so a larger value (or a negative one turned unsigned) would
/// let a stalled consumer pin that many packets.
constexpr std::int64_t kMaxSensorBufferNodes = 1 << 20;

/// True for a buffer size a facade accepts: 1 to kMaxSensorBufferNodes.
constexpr bool ValidSensorBufferSize(std::int64_t nodes) { return nodes >= 1 && nodes <= kMaxSensorBufferNodes; }

}  // namespace sensor
}  // namespace orvanta
