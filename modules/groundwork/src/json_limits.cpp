#include "groundwork/config_utils/base/json_limits.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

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

/// The text the parser is given for one number token with a fraction or an
/// exponent: the shortest text that reads back as the same double (always
/// with a point or an exponent, so it stays a non-integer), "0.0" or "-0.0"
/// for a zero or an underflow. An overflowing or malformed token is kept for
/// the parser to refuse.
bool CanonicalNumber(const std::string& token, std::string* out) {
  char* end = nullptr;
  const double value = strtod_l(token.c_str(), &end, CLocale());
  if (end != token.c_str() + token.size() || std::isinf(value)) return false;
  if (value == 0.0) {
    *out = std::signbit(value) ? "-0.0" : "0.0";
    return true;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (result.ec != std::errc()) return false;
  out->assign(buffer, result.ptr);
  if (out->find_first_of(".eE") == std::string::npos) *out += ".0";
  return true;
}

/// Whether `token` is a number as JSON writes it:
/// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(const std::string& token) {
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

}  // namespace

std::string PrepareJsonText(std::string* text) {
  std::string out;
  out.reserve(text->size());
  std::size_t depth = 0;
  const std::string& in = *text;
  const std::size_t size = in.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = in[i];
    if (c == '"') {
      // Copy the string; an unterminated one is the parser's to report.
      const std::size_t start = i++;
      while (i < size && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      i = i < size ? i + 1 : size;
      out.append(in, start, i - start);
    } else if (IsNumberChar(c)) {
      const std::size_t start = i;
      while (i < size && IsNumberChar(in[i])) ++i;
      if (i - start > kMaxJsonNumberLength) {
        return "number of " + std::to_string(i - start) + " characters at offset " + std::to_string(start) +
               " (at most " + std::to_string(kMaxJsonNumberLength) + ")";
      }
      const std::string token = in.substr(start, i - start);
      const bool number = c == '-' || (c >= '0' && c <= '9');
      // A lone minus may stand before the NaN and Infinity literals.
      const bool literal_sign = token == "-" && i < size && (in[i] == 'N' || in[i] == 'I');
      std::string canonical;
      if (!number || literal_sign) {
        out += token;  // the "e" of true and false, or text the parser refuses
      } else if (!IsJsonNumber(token)) {
        // The parser would read a prefix of it before failing: refused here,
        // so that no misread prefix is ever parsed.
        return "malformed number at offset " + std::to_string(start);
      } else if (token.find_first_of(".eE") != std::string::npos && CanonicalNumber(token, &canonical)) {
        out += canonical;
      } else {
        out += token;
      }
    } else {
      if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth) {
          return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " + std::to_string(i);
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      out += c;
      ++i;
    }
  }
  text->swap(out);
  return std::string();
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
