// Every JSON text is prepared here before it reaches the parser.
//
// The packaged JSON parser (rapidjson, at cereal's full precision) misreads
// some numbers: a decimal with a few hundred leading zeros reads past one of
// its tables (a wrong finite value, or a crash), a zero written with more
// than about twenty fraction digits reads as a huge value, and a small
// significand with a large negative exponent reads as garbage. It also
// recurses once per nesting level, so a deep enough document overflows the
// stack. Hence, before parsing:
//   * a number token longer than kMaxJsonNumberLength, or nesting deeper than
//     kMaxJsonDepth, refuses the whole text (no real file comes near either:
//     a number written by any tool is a few dozen characters at most, and the
//     deepest file, the HD map, nests about ten levels);
//   * a number token that is not a JSON number (two points, a leading zero,
//     a point or exponent without digits) refuses the text, as the parser
//     would after reading a prefix of it;
//   * every number with a fraction or an exponent is rewritten as the
//     shortest text of the same double (read with the C library, correctly
//     rounded), which the parser reads exactly; zeros and underflows become
//     "0.0" or "-0.0". Integers are left as they are.
// ParseCheckedDocument (json_document.h) holds a text to the same limits
// while it parses, and reads each number's text with ReadJsonDouble: the same
// refusals and the same values, without a pass of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace orvanta {
namespace common {
namespace utils {

/// Longest number token accepted (digits, sign, point and exponent).
constexpr std::size_t kMaxJsonNumberLength = 100;
/// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxJsonDepth = 512;

/// Prepares `*text` for the parser as described above. Empty on success;
/// otherwise what exceeds the limits and where ("number of 328 characters at
/// offset 12 (at most 100)"), and `*text` is left as it was.
std::string PrepareJsonText(std::string* text);

/// The double a JSON number token stands for, correctly rounded (the value
/// PrepareJsonText's rewritten text gives the parser); zeros keep their sign
/// and an underflow reads as a zero or a subnormal. False for a token of more
/// than kMaxJsonNumberLength characters, one that is not a number from start
/// to end, or one beyond the double range.
bool ReadJsonDouble(std::string_view token, double* value);

/// The double of (minus) `significand` x 10^`exponent` when both parts are
/// exact doubles (a significand of at most 53 bits, a power of ten up to
/// 10^22): one multiplication or division rounds it correctly, the value
/// ReadJsonDouble gives for its text. False, with `*value` untouched,
/// otherwise.
inline bool ExactDecimal(std::uint64_t significand, int exponent, bool minus, double* value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (significand > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double exact = static_cast<double>(significand);
  const double magnitude = exponent < 0 ? exact / kPowersOfTen[-exponent] : exact * kPowersOfTen[exponent];
  *value = minus ? -magnitude : magnitude;
  return true;
}

/// Everything left in `in`, read in large blocks (a text of hundreds of
/// megabytes, such as a city's map, is read at the speed of the file, not a
/// character at a time). An unopened or failed stream gives what it gave.
std::string ReadAll(std::istream& in);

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
