// cereal's JSON archive first, so that the parser's assertions throw.
#include <cereal/archives/json.hpp>

#include "groundwork/config_utils/base/json_limits.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvanta {
namespace common {
namespace utils {

namespace {

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

/// Whether a NaN or Infinity literal starts at `text[i]`.
bool IsLiteralStart(std::string_view text, std::size_t i) { return text[i] == 'N' || text[i] == 'I'; }

/// The C locale, so that a host program's locale cannot change what a point
/// in a number means.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

/// The double of (minus) `significand` x 10^`exponent` when both parts are
/// exact doubles (a significand of at most 53 bits, a power of ten up to
/// 10^22): one multiplication or division then rounds it correctly. False
/// otherwise.
bool ExactDecimal(std::uint64_t significand, int exponent, bool minus, double* value) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (significand > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  const double exact = static_cast<double>(significand);
  const double magnitude = exponent < 0 ? exact / kPowersOfTen[-exponent] : exact * kPowersOfTen[exponent];
  *value = minus ? -magnitude : magnitude;
  return true;
}

/// The correctly rounded double of a token that is a JSON number; false
/// beyond the double range. std::from_chars reads it; it says ERANGE both
/// above the range and below the smallest subnormal, and there the C library
/// (in the C locale) gives the zero or subnormal it rounds to, or an
/// infinity above the range.
bool ReadDouble(std::string_view token, double* value) {
  const char* const first = token.data();
  const char* const last = first + token.size();
  const auto result = std::from_chars(first, last, *value);
  if (result.ec == std::errc() && result.ptr == last) return true;
  char text[kMaxJsonNumberLength + 1];
  token.copy(text, token.size());
  text[token.size()] = '\0';
  *value = strtod_l(text, nullptr, CLocale());
  return !std::isinf(*value);
}

/// Appends to `out` the text the parser is given for a number read as a
/// double: the shortest text that reads back as the same double (always with
/// a point or an exponent, so it stays a non-integer), "0.0" or "-0.0" for a
/// zero.
void AppendCanonicalNumber(double value, std::string* out) {
  if (value == 0.0) {
    out->append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string_view shortest(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (shortest.find_first_of(".eE") == std::string_view::npos && shortest.size() > 18) {
    // An integer of more than 17 digits (the parser reads a long digit string
    // at full precision with undefined results): its shortest digits instead.
    result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    shortest = std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
  }
  out->append(shortest);
  if (shortest.find_first_of(".eE") == std::string_view::npos) out->append(".0");
}

/// The literal word (NaN, Infinity, Inf) that `text` starts with; empty when
/// none does.
std::string_view LiteralWord(std::string_view text) {
  for (const std::string_view word : {std::string_view("NaN"), std::string_view("Infinity"), std::string_view("Inf")}) {
    if (text.substr(0, word.size()) == word) return word;
  }
  return std::string_view();
}

/// The length of the well-formed UTF-8 sequence that starts at `text[i]`
/// (a byte of 0x80 or more); 0 when none does: an overlong form, an encoded
/// surrogate, a code point beyond U+10FFFF, a stray continuation byte or a
/// sequence cut short.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned lead = at(0);
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF above
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  }
  return length;
}

/// The four hex digits at `text[i]` as a number; -1 when they are not four
/// hex digits (the parser's to refuse).
long HexQuad(std::string_view text, std::size_t i) {
  if (i + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

/// Moves `*i` from just past a string's opening quote to its closing quote
/// (or to a NUL, or the end of the text, which the parser names). Refuses,
/// naming the offset, what every reader here would otherwise take or cut
/// short: malformed UTF-8, and escapes of a NUL (the readers' member names
/// and values are C texts, which would end there: a key "a\u0000b" would be
/// taken for "a") or of a surrogate that is not half of a pair.
bool ScanString(std::string_view in, std::size_t* i, std::string* refusal) {
  const std::size_t size = in.size();
  std::size_t k = *i;
  while (k < size && in[k] != '"' && in[k] != '\0') {
    const auto c = static_cast<unsigned char>(in[k]);
    if (c == '\\') {
      if (k + 1 < size && in[k + 1] == 'u') {
        const long unit = HexQuad(in, k + 2);
        if (unit == 0) {
          *refusal = "NUL character (\\u0000) in a string at offset " + std::to_string(k);
          return false;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const bool paired = k + 7 < size && in[k + 6] == '\\' && in[k + 7] == 'u' && HexQuad(in, k + 8) >= 0xDC00 &&
                              HexQuad(in, k + 8) <= 0xDFFF;
          if (!paired) {
            *refusal = "unpaired surrogate escape in a string at offset " + std::to_string(k);
            return false;
          }
          k += 12;
          continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          *refusal = "unpaired surrogate escape in a string at offset " + std::to_string(k);
          return false;
        }
        k += unit < 0 ? 2 : 6;
        continue;
      }
      k += k + 1 < size && in[k + 1] != '\0' ? 2 : 1;
      continue;
    }
    if (c < 0x80) {
      ++k;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(in, k);
    if (length == 0) {
      *refusal = "invalid UTF-8 in a string at offset " + std::to_string(k);
      return false;
    }
    k += length;
  }
  *i = k;
  return true;
}

/// One refusal: its text and the offset it names.
struct Refusal {
  std::string text;
  std::size_t offset = 0;
};

/// The offset of the opening quote of the string whose closing quote stands
/// just before `end` in `text`: the nearest quote before it that no
/// backslash escapes (a quote within a string is always escaped).
std::size_t StringStart(std::string_view text, std::size_t end) {
  std::size_t k = end - 1;  // the closing quote
  while (k > 0) {
    --k;
    if (text[k] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < k && text[k - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return k;
  }
  return 0;
}

/// Stops the parse past the deepest nesting taken, which the limits' pass
/// refuses (the parse itself holds no more than that), and at a member name
/// given twice in one object.
struct ParseChecks : RAPIDJSON_NAMESPACE::BaseReaderHandler<RAPIDJSON_NAMESPACE::UTF8<>, ParseChecks> {
  explicit ParseChecks(const RAPIDJSON_NAMESPACE::StringStream& in) : stream(in) {}
  bool StartObject() {
    names.Open();
    return ++depth <= kMaxJsonDepth;
  }
  bool StartArray() { return ++depth <= kMaxJsonDepth; }
  bool EndObject(RAPIDJSON_NAMESPACE::SizeType) {
    names.Close();
    return --depth, true;
  }
  bool EndArray(RAPIDJSON_NAMESPACE::SizeType) { return --depth, true; }
  bool Key(const char* name, RAPIDJSON_NAMESPACE::SizeType length, bool) {
    if (names.Add(std::string_view(name, length))) return true;
    duplicate = MemberNames::Duplicate(std::string_view(name, length));
    // The parser reads a string through a copy of the stream and moves the
    // stream past it after this call: it still stands on the opening quote
    // (were it past the closing one, the quote before that is the opening).
    const std::size_t at = stream.Tell();
    duplicate_offset = stream.head_[at] == '"' ? at : StringStart(std::string_view(stream.head_, at), at);
    return false;
  }

  const RAPIDJSON_NAMESPACE::StringStream& stream;
  std::size_t depth = 0;
  MemberNames names;
  std::string duplicate;  // the refusal of a name given twice, when one was
  std::size_t duplicate_offset = 0;
};

/// Whether the parser refuses `text` (a text PrepareJsonText wrote: its
/// numbers as the parser reads them); `*refusal` then holds the parser's
/// complaint and its offset in `text`. A NUL character ends the parser's
/// input: a document followed by one and anything is refused at the NUL, as
/// the same garbage after a space is. Numbers are taken as tokens, not
/// converted (the limits' pass read them), and the parse is iterative. A
/// member name given twice in one object is refused at the second.
bool SyntaxError(const std::string& text, Refusal* refusal) {
  namespace rj = RAPIDJSON_NAMESPACE;
  constexpr unsigned kFlags = rj::kParseIterativeFlag | rj::kParseNanAndInfFlag | rj::kParseNumbersAsStringsFlag;
  rj::StringStream stream(text.c_str());
  ParseChecks handler(stream);
  rj::Reader reader;
  const rj::ParseResult result = reader.Parse<kFlags>(stream, handler);
  rj::ParseErrorCode code = result.Code();
  std::size_t offset = result.Offset();
  if (code == rj::kParseErrorTermination) {
    if (handler.duplicate.empty()) return false;  // past the nesting limit
    *refusal = Refusal{handler.duplicate, handler.duplicate_offset};
    return true;
  }
  if (!result.IsError()) {
    if (stream.Tell() == text.size()) return false;
    code = rj::kParseErrorDocumentRootNotSingular;
    offset = stream.Tell();
  }
  std::string kind = rj::GetParseError_En(code);
  if (!kind.empty() && kind.back() == '.') kind.pop_back();
  *refusal = Refusal{std::move(kind), offset};
  return true;
}

/// A number the limits' pass wrote in another form: where it stands in the
/// text written and in the text read.
struct Rewrite {
  std::size_t out_begin, out_end, in_begin, in_end;
};

/// The offset in the text read of `offset` in the text written.
std::size_t OffsetRead(const std::vector<Rewrite>& rewrites, std::size_t offset) {
  const auto after = std::upper_bound(rewrites.begin(), rewrites.end(), offset,
                                      [](std::size_t at, const Rewrite& r) { return at < r.out_begin; });
  if (after == rewrites.begin()) return offset;
  const Rewrite& last = *std::prev(after);
  if (offset < last.out_end) return last.in_begin;  // within the number: its start
  return last.in_end + (offset - last.out_end);
}

}  // namespace

std::size_t JsonNumberLength(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  i += LiteralWord(text.substr(i)).size();
  while (i < text.size() && IsNumberChar(text[i])) ++i;
  return i;
}

JsonNumber ReadJsonNumber(std::string_view token) {
  JsonNumber number;
  if (token.size() > kMaxJsonNumberLength) {
    number.kind = JsonNumber::kTooLong;
    return number;
  }
  const std::size_t n = token.size();
  const bool minus = n > 0 && token[0] == '-';
  std::size_t i = minus ? 1 : 0;
  const std::string_view word = LiteralWord(token.substr(i));
  if (!word.empty()) {
    if (i + word.size() != n) return number;
    const double inf = std::numeric_limits<double>::infinity();
    number.kind = JsonNumber::kDouble;
    number.value = word[0] == 'N' ? std::numeric_limits<double>::quiet_NaN() : minus ? -inf : inf;
    return number;
  }
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, adding up the first 19
  // significant digits (exact in 64 bits) as it goes.
  std::uint64_t significand = 0;
  int significant = 0;
  bool zero = true;       // every digit is a zero
  bool integer = true;    // no fraction, no exponent
  int exponent = 0;       // of the significand's last digit
  int dropped = 0;        // integer digits beyond the 19 added up
  bool skipped = false;   // some digit was not added up
  auto digits = [&](bool fraction) {
    const std::size_t start = i;
    for (; i < n && token[i] >= '0' && token[i] <= '9'; ++i) {
      const char c = token[i];
      zero = zero && c == '0';
      if (significand == 0 && c == '0') {
        if (fraction) --exponent;
        continue;
      }
      if (significant < 19) {
        significand = significand * 10 + static_cast<std::uint64_t>(c - '0');
        ++significant;
        if (fraction) --exponent;
      } else {
        skipped = true;
        if (!fraction) ++dropped;
      }
    }
    return i - start;
  };
  if (i < n && token[i] == '0') {
    ++i;
  } else if (i == n || token[i] < '1' || token[i] > '9') {
    return number;
  } else {
    digits(false);
  }
  if (i < n && token[i] == '.') {
    ++i;
    integer = false;
    if (digits(true) == 0) return number;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    integer = false;
    const bool negative = i < n && token[i] == '-';
    if (i < n && (token[i] == '-' || token[i] == '+')) ++i;
    const std::size_t start = i;
    int written = 0;
    for (; i < n && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (written < 100000) written = written * 10 + (token[i] - '0');
    }
    if (i == start) return number;
    exponent += negative ? -written : written;
  }
  if (i != n) return number;

  if (integer && dropped <= 1) {
    // Up to 20 digits: an integer kind when it fits in 64 bits.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t magnitude = significand;
    bool fits = true;
    if (dropped == 1) {
      const auto last = static_cast<std::uint64_t>(token[n - 1] - '0');
      fits = significand < kMax / 10 || (significand == kMax / 10 && last <= kMax % 10);
      magnitude = significand * 10 + last;
    }
    if (fits && !minus) {
      number.kind = magnitude <= 0xFFFFFFFFu ? JsonNumber::kUint : JsonNumber::kUint64;
      number.magnitude = magnitude;
      return number;
    }
    if (fits && magnitude <= (std::uint64_t{1} << 31)) {
      number.kind = JsonNumber::kInt;
      number.negative = -static_cast<std::int64_t>(magnitude);
      return number;
    }
    if (fits && magnitude <= (std::uint64_t{1} << 63)) {
      number.kind = JsonNumber::kInt64;
      number.negative = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude);
      return number;
    }
    // Beyond 64 bits: a double, read as any other.
  }
  number.kind = JsonNumber::kDouble;
  if (zero) {
    number.value = minus ? -0.0 : 0.0;
    return number;
  }
  if (!skipped && ExactDecimal(significand, exponent, minus, &number.value)) return number;
  if (!ReadDouble(token, &number.value)) number.kind = JsonNumber::kBeyond;
  return number;
}

namespace {

/// The limits' pass of PrepareJsonText over `in`, writing the text for the
/// parser to `*out` and noting each number written in another form in
/// `*rewrites`. False with `*refusal` at the first limit exceeded, `*out` then
/// holding what comes before it. At a NUL character or an unterminated string
/// the rest is copied as it is: the parser names it.
bool ScanText(std::string_view in, std::string* out, std::vector<Rewrite>* rewrites, FloatRoundings* floats,
              Refusal* refusal) {
  const auto refuse = [refusal](std::string text, std::size_t offset) {
    *refusal = Refusal{std::move(text), offset};
    return false;
  };
  out->reserve(in.size() + in.size() / 8);
  std::size_t depth = 0;
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = in[i];
    if (c == '"') {
      // Copy the string; an unterminated one is the parser's to report.
      const std::size_t start = i++;
      std::string why;
      if (!ScanString(in, &i, &why)) return refuse(why, i);
      if (i == size || in[i] != '"') {
        out->append(in.substr(start));  // a NUL or the end
        return true;
      }
      ++i;
      out->append(in.substr(start, i - start));
    } else if (c == '\0') {
      out->append(in.substr(i));
      return true;
    } else if (IsNumberChar(c) || IsLiteralStart(in, i)) {
      const std::size_t start = i;
      i += JsonNumberLength(in.substr(i));
      if (i == start) {
        // An N or I that starts no literal ("NaInf", "NInfinity"): the
        // parser would take its tail for one.
        return refuse("malformed number at offset " + std::to_string(start), start);
      }
      if (i - start > kMaxJsonNumberLength) {
        return refuse("number of " + std::to_string(i - start) + " characters at offset " + std::to_string(start) +
                          " (at most " + std::to_string(kMaxJsonNumberLength) + ")",
                      start);
      }
      const std::string_view token = in.substr(start, i - start);
      if (c != '-' && (c < '0' || c > '9') && c != 'N' && c != 'I') {
        out->append(token);  // the "e" of true and false, or text the parser refuses
        continue;
      }
      if (token == "-" && i < size && IsLiteralStart(in, i)) {
        return refuse("malformed number at offset " + std::to_string(start), start);  // "-NaInf"
      }
      // The parser would read a prefix of a malformed token before failing,
      // or read a literal's trailing digits as the value: refused here, so
      // that no misread prefix is ever parsed.
      const JsonNumber number = ReadJsonNumber(token);
      if (number.kind == JsonNumber::kBeyond) {
        return refuse("number beyond the double range at offset " + std::to_string(start), start);
      }
      if (!number.ok()) return refuse("malformed number at offset " + std::to_string(start), start);
      if (floats != nullptr) {
        if (number.kind == JsonNumber::kDouble && std::isfinite(number.value)) {
          floats->Note(token, number.value);
        } else if (number.kind == JsonNumber::kUint64 || number.kind == JsonNumber::kInt64) {
          floats->Note(token, number.AsDouble());  // as the parser's value gives its double
        }
      }
      if (number.kind == JsonNumber::kDouble && std::isfinite(number.value)) {
        const std::size_t written = out->size();
        AppendCanonicalNumber(number.value, out);
        if (std::string_view(*out).substr(written) != token) rewrites->push_back({written, out->size(), start, i});
      } else {
        out->append(token);  // an integer of 64 bits at most, or a literal
      }
    } else {
      // A run of structure and white space, copied whole.
      const std::size_t start = i;
      while (i < size && in[i] != '"' && in[i] != '\0' && !IsNumberChar(in[i]) && !IsLiteralStart(in, i)) {
        const char d = in[i];
        if (d == '[' || d == '{') {
          if (++depth > kMaxJsonDepth) {
            out->append(in.substr(start, i - start));
            return refuse(
                "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " + std::to_string(i), i);
          }
        } else if ((d == ']' || d == '}') && depth > 0) {
          --depth;
        }
        ++i;
      }
      out->append(in.substr(start, i - start));
    }
  }
  return true;
}

}  // namespace

std::string PrepareJsonText(std::string* text, FloatRoundings* floats) {
  if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return "byte order mark (EF BB BF) at offset 0: a JSON text starts without one";
  }
  std::string out;
  std::vector<Rewrite> rewrites;
  Refusal limit;
  const bool within = ScanText(*text, &out, &rewrites, floats, &limit);
  // The parser's complaint, when it comes before the first limit exceeded
  // (with a limit exceeded, the parser reads the text before it, and a
  // complaint about that text ending early does not count).
  Refusal syntax;
  if (SyntaxError(out, &syntax) && (within || syntax.offset < out.size())) {
    return syntax.text + " at offset " + std::to_string(OffsetRead(rewrites, syntax.offset));
  }
  if (!within) return limit.text;
  text->swap(out);
  return std::string();
}

namespace {

thread_local const FloatRoundings* installed_roundings = nullptr;

/// Whether `value` lies exactly halfway between two neighbouring floats (the
/// largest float and 2^128, where rounding overflows, count as neighbours).
bool HalfwayBetweenFloats(double value) {
  if (!std::isfinite(value) || value == 0.0) return false;
  const float near = static_cast<float>(value);
  const auto wide = [value](float f) { return std::isinf(f) ? std::copysign(0x1p128, value) : static_cast<double>(f); };
  if (wide(near) == value) return false;
  const float other = std::nextafter(near, wide(near) > value ? -std::numeric_limits<float>::infinity()
                                                              : std::numeric_limits<float>::infinity());
  return (wide(near) + wide(other)) * 0.5 == value;
}

/// The correctly rounded float of a JSON number token (an infinity beyond
/// the float range).
float ReadFloat(std::string_view token) {
  float value = 0.0f;
  const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
  if (result.ec == std::errc() && result.ptr == token.data() + token.size()) return value;
  char text[kMaxJsonNumberLength + 1];
  token.copy(text, token.size());
  text[token.size()] = '\0';
  return strtof_l(text, nullptr, CLocale());
}

/// Whether the float `rounded` of the double `value` is not an overflow (a
/// NaN or an infinity stays what it was; the callers judge those).
bool WithinFloatRange(double value, float rounded) { return !(std::isinf(rounded) && std::isfinite(value)); }

}  // namespace

void FloatRoundings::Note(std::string_view token, double value) {
  if (!HalfwayBetweenFloats(value)) return;
  const float rounded = ReadFloat(token);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const auto [at, added] = roundings_.emplace(bits, Rounding{rounded, false});
  if (!added && std::memcmp(&at->second.value, &rounded, sizeof rounded) != 0) at->second.conflict = true;
}

bool FloatRoundings::Float(double value, float* out) const {
  *out = static_cast<float>(value);
  if (HalfwayBetweenFloats(value)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const auto found = roundings_.find(bits);
    // Two numbers that round to this double but to different floats (no
    // real file holds two such) both take the double's own rounding: either
    // float lies a hair over half a float step from either text, and the
    // double does not tell which number is read.
    if (found != roundings_.end() && !found->second.conflict) *out = found->second.value;
  }
  return WithinFloatRange(value, *out);
}

ScopedFloatRoundings::ScopedFloatRoundings(const FloatRoundings* roundings) : previous_(installed_roundings) {
  installed_roundings = roundings;
}

ScopedFloatRoundings::~ScopedFloatRoundings() { installed_roundings = previous_; }

bool JsonFloat(double value, float* out) {
  if (installed_roundings != nullptr) return installed_roundings->Float(value, out);
  *out = static_cast<float>(value);
  return WithinFloatRange(value, *out);
}

MemberNames::MemberNames() : index_(0, Hash{this}, Equal{this}) {}

std::size_t MemberNames::Hash::operator()(std::size_t index) const {
  const Name& name = names->names_[index];
  return std::hash<std::string_view>()(names->TextOf(name)) ^ (name.object * 0x9E3779B97F4A7C15ull);
}

bool MemberNames::Equal::operator()(std::size_t a, std::size_t b) const {
  const Name& x = names->names_[a];
  const Name& y = names->names_[b];
  return x.object == y.object && names->TextOf(x) == names->TextOf(y);
}

void MemberNames::Open() { levels_.push_back(Level{names_.size(), arena_.size(), ++serial_, false}); }

void MemberNames::Close() {
  if (levels_.empty()) return;
  const Level level = levels_.back();
  levels_.pop_back();
  if (level.indexed) {
    for (std::size_t i = level.first_name; i < names_.size(); ++i) index_.erase(i);
  }
  names_.resize(level.first_name);
  arena_.resize(level.arena_size);
}

bool MemberNames::Add(std::string_view name) {
  if (levels_.empty()) return true;
  Level& level = levels_.back();
  const std::size_t candidate = names_.size();
  names_.push_back(Name{level.serial, arena_.size(), name.size()});
  arena_.append(name);
  const auto drop = [&] {
    names_.pop_back();
    arena_.resize(arena_.size() - name.size());
    return false;
  };
  if (!level.indexed && candidate - level.first_name < kSearchedInTurn) {
    for (std::size_t i = level.first_name; i < candidate; ++i) {
      if (TextOf(names_[i]) == name) return drop();
    }
    return true;
  }
  if (!level.indexed) {
    for (std::size_t i = level.first_name; i < candidate; ++i) index_.insert(i);
    level.indexed = true;
  }
  if (!index_.insert(candidate).second) return drop();
  return true;
}

std::string MemberNames::Duplicate(std::string_view name) {
  constexpr std::size_t kShown = 64;
  std::string shown(name.substr(0, kShown));
  if (name.size() > kShown) {
    // Not within a UTF-8 sequence.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "...";
  }
  return "duplicate member \"" + shown + "\"";
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string ReadAll(std::istream& in) {
  std::string text;
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return text;
  // A stream that tells its length (a file, a string) is read in one piece
  // into a text of that size; a text that grows meanwhile, or a stream that
  // cannot seek, is read on in blocks.
  std::size_t expected = 0;
  const std::streampos here = buffer->pubseekoff(0, std::ios::cur, std::ios::in);
  if (here != std::streampos(-1)) {
    const std::streampos end = buffer->pubseekoff(0, std::ios::end, std::ios::in);
    if (buffer->pubseekpos(here, std::ios::in) == here && end != std::streampos(-1) && end > here) {
      expected = static_cast<std::size_t>(end - here);
    }
  }
  constexpr std::size_t kBlock = 1 << 20;
  std::size_t used = 0;
  for (;;) {
    // One more than expected, so that the first read already meets the end.
    const std::size_t wanted = used < expected ? expected - used + 1 : kBlock;
    text.resize(used + wanted);
    const std::streamsize got = buffer->sgetn(&text[used], static_cast<std::streamsize>(wanted));
    used += got > 0 ? static_cast<std::size_t>(got) : 0;
    if (got < static_cast<std::streamsize>(wanted)) break;
  }
  text.resize(used);
  return text;
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
