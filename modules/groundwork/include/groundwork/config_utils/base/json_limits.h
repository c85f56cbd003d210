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
//   * no object names a member twice: which of the two a reader takes
//     depends on the reader (and on the order in which a record reads its
//     members), so the text is refused at the second ("duplicate member
//     \"port\" at offset 40"), on every path that reads JSON here;
//   * a byte order mark at the start is named as one, not as an invalid
//     value;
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvanta {
namespace common {
namespace utils {

/// Longest number token accepted (digits, sign, point and exponent).
constexpr std::size_t kMaxJsonNumberLength = 100;
/// Deepest nesting of arrays and objects accepted.
constexpr std::size_t kMaxJsonDepth = 512;

/// What the numbers of one text stand for as 32-bit floats, where the double
/// a reader is given does not tell. A number read into a float field is read
/// as a double first (the parser holds doubles); rounding that double to a
/// float again errs only when the double lies exactly halfway between two
/// floats while the number's text does not (0.500000029802322443... reads as
/// the double 0.5000000298023224, halfway, which rounds to even, below the
/// text). For each such double met in a text this keeps the float that the
/// text rounds to.
class FloatRoundings {
 public:
  /// Notes the number of `token` (a JSON number) read as the double `value`.
  void Note(std::string_view token, double value);
  /// The float that a number of the text read as `value` stands for. When
  /// two numbers of the text round to `value` but to different floats (no
  /// real file holds two such), the double cannot tell which one is read:
  /// both take its plain rounding, as near to either text as the other float.
  /// False when the number lies beyond the float range (it rounds to an
  /// infinity); `*out` is then the plain rounding.
  bool Float(double value, float* out) const;

 private:
  struct Rounding {
    float value;
    bool conflict;
  };
  std::unordered_map<std::uint64_t, Rounding> roundings_;  // by the double's bits
};

/// Installs `*roundings` as what JsonFloat consults on this thread, for the
/// life of the scope (the previous one is restored after).
class ScopedFloatRoundings {
 public:
  explicit ScopedFloatRoundings(const FloatRoundings* roundings);
  ~ScopedFloatRoundings();
  ScopedFloatRoundings(const ScopedFloatRoundings&) = delete;
  ScopedFloatRoundings& operator=(const ScopedFloatRoundings&) = delete;

 private:
  const FloatRoundings* previous_;
};

/// A number the parser gave as the double `value`, read into a 32-bit float
/// field: the float its text rounds to (correctly rounded, through the
/// roundings installed on this thread, if any). False, with `*out` the plain
/// rounding, for a number beyond the float range (which would read as an
/// infinity).
bool JsonFloat(double value, float* out);

/// Prepares `*text` for the parser as described above. Empty on success;
/// otherwise the first thing refused, in text order, and its offset ("number
/// of 328 characters at offset 12 (at most 100)"), and `*text` is left as it
/// was. `floats`, when given, gets the numbers that a float field must not
/// take by rounding their doubles (FloatRoundings).
std::string PrepareJsonText(std::string* text, FloatRoundings* floats = nullptr);

/// The member names of the objects open at one point of a parse, innermost
/// last, to find a name given twice in one object. Names are compared as
/// decoded (\u0061 and a are the same name). A small object is searched in
/// turn; a large one through a hash set, so that a hostile object of a
/// million members costs no more than a million lookups.
class MemberNames {
 public:
  MemberNames();
  MemberNames(const MemberNames&) = delete;
  MemberNames& operator=(const MemberNames&) = delete;

  /// An object starts.
  void Open();
  /// The innermost open object ends (nothing when none is open).
  void Close();
  /// Adds a member name to the innermost open object; false when that
  /// object already has a member of this name.
  bool Add(std::string_view name);

  /// How a name given twice is refused, before its offset: "duplicate
  /// member \"name\"" (the name as read, cut after 64 bytes).
  static std::string Duplicate(std::string_view name);

 private:
  static constexpr std::size_t kSearchedInTurn = 16;
  struct Name {
    std::size_t object;  // serial number of the object it belongs to
    std::size_t begin;   // in arena_
    std::size_t size;
  };
  struct Hash {
    const MemberNames* names;
    std::size_t operator()(std::size_t index) const;
  };
  struct Equal {
    const MemberNames* names;
    bool operator()(std::size_t a, std::size_t b) const;
  };
  std::string_view TextOf(const Name& name) const { return std::string_view(arena_).substr(name.begin, name.size); }

  std::string arena_;                // the names' bytes
  std::vector<Name> names_;          // of the open objects, innermost last
  struct Level {
    std::size_t first_name, arena_size, serial;
    bool indexed;  // its names are in index_
  };
  std::vector<Level> levels_;
  std::size_t serial_ = 0;
  std::unordered_set<std::size_t, Hash, Equal> index_;  // indices into names_
};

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
