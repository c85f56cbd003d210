#include "groundwork/config_utils/base/json_limits.h"

namespace orvanta {
namespace common {
namespace utils {

namespace {

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::string CheckJsonLimits(const std::string& text) {
  std::size_t depth = 0;
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (c == '"') {
      // Skip the string; an unterminated one is the parser's to report.
      ++i;
      while (i < size && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at offset " + std::to_string(i);
      }
      ++i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      ++i;
    } else if (IsNumberChar(c)) {
      const std::size_t start = i;
      while (i < size && IsNumberChar(text[i])) ++i;
      if (i - start > kMaxJsonNumberLength) {
        return "number of " + std::to_string(i - start) + " characters at offset " + std::to_string(start) +
               " (at most " + std::to_string(kMaxJsonNumberLength) + ")";
      }
    } else {
      ++i;
    }
  }
  return std::string();
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta
