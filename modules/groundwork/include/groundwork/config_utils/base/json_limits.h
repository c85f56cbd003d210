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
//   * a number beyond the double range, or a NaN/Infinity literal with
//     number characters after it ("Infinity.5"), refuses the text; so does
//     any word but exactly NaN, Inf or Infinity (with an optional minus)
//     where a literal may stand ("NaInf", "NInfinity": the parser would read
//     their tails as infinity).
//   * strings hold well-formed UTF-8 (no overlong forms, encoded surrogates
//     or cut sequences) and no NUL escape (\u0000) or unpaired surrogate
//     escape: the readers hand member names and values on as C texts, which
//     a NUL would cut short, and a name cut so would be taken for another.
//   * the text is one JSON document and nothing else: what the parser
//     refuses is named with its offset ("Missing a comma or '}' after an
//     object member at offset 12"), and a document followed by a NUL
//     character and anything is refused at the NUL, as the same garbage
//     after a space is ("The document root must not be followed by other
//     values at offset 40"); the parser alone would stop at the NUL.
// Every number is read by ReadJsonNumber, here and in ParseCheckedDocument
// (json_document.h), which holds a text to the same limits while it parses:
// the same refusals and the same values, without a pass of its own.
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
/// otherwise the first thing refused, in text order, and its offset ("number
/// of 328 characters at offset 12 (at most 100)"), and `*text` is left as it
/// was.
std::string PrepareJsonText(std::string* text);

/// Whether `text` is well-formed UTF-8 (what PrepareJsonText takes in a
/// string).
bool IsValidUtf8(std::string_view text);

/// What one number token of a JSON text stands for. Integers without a
/// fraction or an exponent keep the parser's own kinds (unsigned or signed 32
/// bits, then 64 bits); any other number, an integer beyond 64 bits among
/// them, is the correctly rounded double (zeros keep their sign, an underflow
/// reads as a zero or a subnormal). NaN, Inf and Infinity, with an optional
/// minus, read as themselves.
struct JsonNumber {
  enum Kind {
    kMalformed,  // not a JSON number from start to end (nor a literal)
    kTooLong,    // more than kMaxJsonNumberLength characters
    kBeyond,     // beyond the double range
    kUint,
    kInt,
    kUint64,
    kInt64,
    kDouble,
  };
  Kind kind = kMalformed;
  std::uint64_t magnitude = 0;  // kUint, kUint64
  std::int64_t negative = 0;    // kInt, kInt64 (a minus zero is kInt 0)
  double value = 0.0;           // kDouble

  bool ok() const { return kind >= kUint; }
  /// The value as a double, whatever its kind (ok() only).
  double AsDouble() const {
    return kind == kDouble ? value : kind == kInt || kind == kInt64 ? static_cast<double>(negative)
                                                                    : static_cast<double>(magnitude);
  }
};

/// The one reader of JSON numbers: every reader of JSON text here reads its
/// numbers through it, so that they all give the same values and refuse the
/// same tokens. `token` is the whole token (JsonNumberLength).
JsonNumber ReadJsonNumber(std::string_view token);

/// The length of the number token that starts `text`: an optional minus, a
/// NaN/Inf/Infinity word when one stands there, then every character that
/// can belong to a number ([0-9.eE+-]). A word followed by such characters
/// ("Infinity.5") is one token, which ReadJsonNumber refuses.
std::size_t JsonNumberLength(std::string_view text);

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
