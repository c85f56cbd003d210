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

}  // namespace testing
}  // namespace orvanta
