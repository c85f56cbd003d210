// Limits every JSON text is checked against before it reaches the parser.
//
// The packaged JSON parser (rapidjson, at cereal's full precision) reads past
// one of its tables for a decimal with a few hundred leading zeros, returning
// a wrong finite value or crashing, and it recurses once per nesting level, so
// a deep enough document overflows the stack. Neither occurs in a real file:
// a number written by any tool is a few dozen characters at most, and the
// deepest file (the HD map) nests about ten levels. A text beyond these limits
// is refused whole, before any of it is parsed.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>
#include <string>

namespace orvanta {
namespace common {
namespace utils {

/// Longest number token accepted (digits, sign, point and exponent).
constexpr std::size_t kMaxJsonNumberLength = 100;
/// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxJsonDepth = 512;

/// Empty when `text` stays within the limits above; otherwise what exceeds
/// them and where ("number of 328 characters at offset 12 (at most 100)").
/// Strings are skipped with their escapes; nothing else is validated.
std::string CheckJsonLimits(const std::string& text);

/// A read-only input stream over a string owned by the caller (no copy); the
/// string must outlive the stream.
class StringInput : public std::istream {
 public:
  explicit StringInput(const std::string& text) : std::istream(nullptr), buffer_(text) { rdbuf(&buffer_); }

 private:
  struct Buffer : std::streambuf {
    explicit Buffer(const std::string& text) {
      char* begin = const_cast<char*>(text.data());
      setg(begin, begin, begin + text.size());
    }
  };
  Buffer buffer_;
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
