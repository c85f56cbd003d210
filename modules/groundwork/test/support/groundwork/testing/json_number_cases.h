// Test support: number tokens that every reader of JSON text must read alike
// (the map reader from a file or a pipe, the configuration reader), with the
// value read or the start of the refusal's text (the offset of the token
// follows it).
#pragma once

#include <string>
#include <vector>

namespace orvanta {
namespace testing {

struct JsonNumberCase {
  std::string token;
  double value;         // when read
  std::string refusal;  // "JSON Parsing failed - ..." up to the offset, when refused
};

inline std::vector<JsonNumberCase> JsonNumberCases() {
  const std::string beyond = "JSON Parsing failed - number beyond the double range at offset ";
  const std::string malformed = "JSON Parsing failed - malformed number at offset ";
  return {
      // Beyond the double range: refused, never a wrapped or garbage value.
      {"10e308", 0, beyond},
      {"99e307", 0, beyond},
      {"1.8e308", 0, beyond},
      {"2e308", 0, beyond},
      {"-1e309", 0, beyond},
      {"6" + std::string(90, '4') + "e290", 0, beyond},
      // Integers beyond 64 bits: the correctly rounded double.
      {"184467440737095516155", 1.8446744073709552e+20, ""},
      {"-18446744073709551616", -1.8446744073709552e+19, ""},
      // A zero with any exponent is a zero with its sign.
      {"0e400", 0.0, ""},
      {"-0e400", -0.0, ""},
      {"0e309", 0.0, ""},
      {"0.0e310", 0.0, ""},
      {"-0.000e99999", -0.0, ""},
      // Below the smallest subnormal: zero; between: the nearest subnormal.
      {"1e-400", 0.0, ""},
      {"-1e-400", -0.0, ""},
      {"1e-320", 9.99988867182683e-321, ""},
      // A literal with number characters after it is no number.
      {"Infinity.5", 0, malformed},
      {"NaN.25", 0, malformed},
      {"Inf.5e1", 0, malformed},
      {"-Infinity.75", 0, malformed},
      {"NaNe5", 0, malformed},
      // Exactly NaN, Inf and Infinity: a word the parser would read the tail
      // of as infinity is no literal.
      {"NaInf", 0, malformed},
      {"NInf", 0, malformed},
      {"NaInfinity", 0, malformed},
      {"NInfinity", 0, malformed},
      {"-NaInf", 0, malformed},
      {"-NInf", 0, malformed},
      {"-NaInfinity", 0, malformed},
      {"-NInfinity", 0, malformed},
  };
}

/// A number token read into a 32-bit float field: the float it rounds to
/// (correctly, straight from its text), or refused.
struct JsonFloatCase {
  std::string token;
  float value;   // when read
  bool refused;  // beyond the float range
};

/// Tokens whose double lies exactly halfway between two floats while the
/// token does not: rounding the double again (ties to even) gives the
/// neighbour on the wrong side. And the edges of the float range.
inline std::vector<JsonFloatCase> JsonFloatCases() {
  return {
      // Just above 1 + 2^-24: the double is that midpoint, which rounds down to
      // the even 1; the token lies above it.
      {"1.0000000596046447753906251", 1.00000011920928955078125f, false},
      {"-1.0000000596046447753906251", -1.00000011920928955078125f, false},
      // Just below 1 + 3 x 2^-24: the midpoint rounds up to the even
      // 1 + 2^-22; the token lies below it.
      {"1.0000001788139343261718749", 1.00000011920928955078125f, false},
      {"0.0009765625582076609134674072265625001", 0.000976562616415321826934814453125f, false},
      // 2^24 + 1 and a little: halfway between 2^24 and 2^24 + 2.
      {"16777217.000000001", 16777218.0f, false},
      {"16777216.999999999", 16777216.0f, false},
      // An exact midpoint rounds to even either way.
      {"16777217", 16777216.0f, false},
      // Just below the largest float plus half a unit: the largest float, not
      // an overflow.
      {"3.4028235677973365e38", 3.40282346638528859811704183484516925440e38f, false},
      {"3.4028234663852886e38", 3.40282346638528859811704183484516925440e38f, false},
      // Beyond the float range.
      {"3.4028235677973367e38", 0.0f, true},
      {"1e39", 0.0f, true},
      {"-1e39", 0.0f, true},
      {"1e300", 0.0f, true},
  };
}

}  // namespace testing
}  // namespace orvanta
