// Numeric constants shared by every library: one definition of pi, so that
// angle conversions agree to the last bit wherever they are made.
#pragma once

namespace orvanta {

/// pi, rounded to the nearest double.
constexpr double kPi = 3.14159265358979323846;
/// 2 pi, exact in double arithmetic (a power-of-two multiple).
constexpr double kTwoPi = 2.0 * kPi;

}  // namespace orvanta
