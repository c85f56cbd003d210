#include "groundwork/config_utils/base/json_limits.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace orvanta {
namespace common {
namespace utils {

namespace {

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

/// The C locale, so that a host program's locale cannot change what a point
/// in a number means.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

/// Appends to `out` the text the parser is given for one number token with a
/// fraction or an exponent: the shortest text that reads back as the same
/// double (always with a point or an exponent, so it stays a non-integer),
/// "0.0" or "-0.0" for a zero or an underflow. False, with nothing appended,
/// for an overflowing or malformed token, which is kept for the parser to
/// refuse. The token is at most kMaxJsonNumberLength characters.
bool AppendCanonicalNumber(std::string_view token, std::string* out) {
  double value = 0.0;
  if (!ReadJsonDouble(token, &value)) return false;
  if (value == 0.0) {
    out->append(std::signbit(value) ? "-0.0" : "0.0");
    return true;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (result.ec != std::errc()) return false;
  const std::string_view shortest(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out->append(shortest);
  if (shortest.find_first_of(".eE") == std::string_view::npos) out->append(".0");
  return true;
}

/// Whether `token` is a number as JSON writes it:
/// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&]() {
    const std::size_t start = i;
    while (i < n && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && token[i] == '-') ++i;
  if (i < n && token[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < n && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

/// ExactDecimal of a decimal token whose significand has at most 19
/// significant digits; false for any other token.
bool ReadSmallDecimal(std::string_view token, double* value) {
  const std::size_t n = token.size();
  std::size_t i = 0;
  const bool minus = n > 0 && token[0] == '-';
  if (minus) ++i;
  std::uint64_t significand = 0;
  int significant_digits = 0;
  int exponent = 0;
  // Digits from `i` on into the significand; false when there are none or
  // too many to add up exactly.
  auto digits = [&](bool fraction) {
    const std::size_t start = i;
    for (; i < n && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (significand != 0 || token[i] != '0') {
        if (++significant_digits > 19) return false;
      }
      significand = significand * 10 + static_cast<std::uint64_t>(token[i] - '0');
      if (fraction) --exponent;
    }
    return i > start;
  };
  if (!digits(false)) return false;
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits(true)) return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < n && token[i] == '-';
    if (i < n && (token[i] == '-' || token[i] == '+')) ++i;
    const std::size_t start = i;
    int written = 0;
    for (; i < n && token[i] >= '0' && token[i] <= '9'; ++i) {
      if (written < 10000) written = written * 10 + (token[i] - '0');
    }
    if (i == start) return false;
    exponent += negative ? -written : written;
  }
  return i == n && ExactDecimal(significand, exponent, minus, value);
}

}  // namespace

bool ReadJsonDouble(std::string_view token, double* value) {
  if (token.empty() || token.size() > kMaxJsonNumberLength) return false;
  const char* const first = token.data();
  const char* const last = first + token.size();
  // Every reader here rounds correctly; each takes what the one before
  // leaves: the C library's (in the C locale) values beyond the double range.
  if (ReadSmallDecimal(token, value)) return true;
  const auto quick = std::from_chars(first, last, *value);
  if (quick.ec == std::errc() && quick.ptr == last) return true;
  char text[kMaxJsonNumberLength + 1];
  token.copy(text, token.size());
  text[token.size()] = '\0';
  char* end = nullptr;
  *value = strtod_l(text, &end, CLocale());
  return end == text + token.size() && !std::isinf(*value);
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
    } else if (IsNumberChar(c)) {
      const std::size_t start = i;
      while (i < size && IsNumberChar(in[i])) ++i;
      if (i - start > kMaxJsonNumberLength) {
        return "number of " + std::to_string(i - start) + " characters at offset " + std::to_string(start) +
               " (at most " + std::to_string(kMaxJsonNumberLength) + ")";
      }
      const std::string_view token = in.substr(start, i - start);
      const bool number = c == '-' || (c >= '0' && c <= '9');
      // A lone minus may stand before the NaN and Infinity literals.
      const bool literal_sign = token == "-" && i < size && (in[i] == 'N' || in[i] == 'I');
      if (!number || literal_sign) {
        out.append(token);  // the "e" of true and false, or text the parser refuses
      } else if (!IsJsonNumber(token)) {
        // The parser would read a prefix of it before failing: refused here,
        // so that no misread prefix is ever parsed.
        return "malformed number at offset " + std::to_string(start);
      } else if (token.find_first_of(".eE") == std::string_view::npos || !AppendCanonicalNumber(token, &out)) {
        out.append(token);
      }
    } else {
      // A run of structure and white space, copied whole.
      const std::size_t start = i;
      while (i < size && in[i] != '"' && !IsNumberChar(in[i])) {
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
