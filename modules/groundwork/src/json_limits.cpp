#include "groundwork/config_utils/base/json_limits.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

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

std::string PrepareJsonText(std::string* text) {
  std::string out;
  out.reserve(text->size() + text->size() / 8);
  std::size_t depth = 0;
  const std::string_view in(*text);
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = in[i];
    if (c == '"') {
      // Copy the string; an unterminated one is the parser's to report.
      const std::size_t start = i++;
      while (i < size && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      i = i < size ? i + 1 : size;
      out.append(in.substr(start, i - start));
    } else if (IsNumberChar(c) || IsLiteralStart(in, i)) {
      const std::size_t start = i;
      i += JsonNumberLength(in.substr(i));
      if (i == start) {
        out.push_back(c);  // a letter that starts no literal: the parser's to refuse
        ++i;
        continue;
      }
      if (i - start > kMaxJsonNumberLength) {
        return "number of " + std::to_string(i - start) + " characters at offset " + std::to_string(start) +
               " (at most " + std::to_string(kMaxJsonNumberLength) + ")";
      }
      const std::string_view token = in.substr(start, i - start);
      if (c != '-' && (c < '0' || c > '9') && c != 'N' && c != 'I') {
        out.append(token);  // the "e" of true and false, or text the parser refuses
        continue;
      }
      if (token == "-" && i < size && IsLiteralStart(in, i)) {
        out.append(token);  // a minus before a word that is no literal: the parser refuses it
        continue;
      }
      // The parser would read a prefix of a malformed token before failing,
      // or read a literal's trailing digits as the value: refused here, so
      // that no misread prefix is ever parsed.
      const JsonNumber number = ReadJsonNumber(token);
      if (number.kind == JsonNumber::kBeyond) {
        return "number beyond the double range at offset " + std::to_string(start);
      }
      if (!number.ok()) return "malformed number at offset " + std::to_string(start);
      if (number.kind == JsonNumber::kDouble && std::isfinite(number.value)) {
        AppendCanonicalNumber(number.value, &out);
      } else {
        out.append(token);  // an integer of 64 bits at most, or a literal
      }
    } else {
      // A run of structure and white space, copied whole.
      const std::size_t start = i;
      while (i < size && in[i] != '"' && !IsNumberChar(in[i]) && !IsLiteralStart(in, i)) {
        const char d = in[i];
        if (d == '[' || d == '{') {
          if (++depth > kMaxJsonDepth) {
            return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " + std::to_string(i);
          }
        } else if ((d == ']' || d == '}') && depth > 0) {
          --depth;
        }
        ++i;
      }
      out.append(in.substr(start, i - start));
    }
  }
  text->swap(out);
  return std::string();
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
