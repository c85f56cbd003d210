// Test support: texts that every reader of JSON text must refuse alike (the
// configuration reader, the map reader from a file or a pipe, the replay
// input configuration), with the start of the refusal's text (the offset
// follows it), and strings that every reader takes whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvanta {
namespace testing {

/// What follows a whole document.
struct JsonTailCase {
  std::string tail;
  std::size_t at;  // offset of the refused character within the tail
};

/// Every case is refused with kJsonTrailingRefusal at the document's length
/// plus `at`: a NUL ends the parser's input, so without a check the document
/// before it was taken and the rest ignored.
inline const std::string kJsonTrailingRefusal =
    "JSON Parsing failed - The document root must not be followed by other values at offset ";

inline std::vector<JsonTailCase> JsonTailCases() {
  return {
      {std::string(1, '\0'), 0},
      {std::string(1, '\0') + "garbage", 0},
      {std::string(1, '\0') + std::string(600, '['), 0},  // beyond the nesting limit after the NUL
      {std::string(1, '\0') + "[" + std::string(200, '7') + "]", 0},
      {std::string(1, '\0') + "Infinity.5", 0},
      {" \n" + std::string(1, '\0') + "{}", 2},
      {" garbage", 1},  // the same garbage after a space: the same refusal
  };
}

/// The body of a string (what stands between its quotes in the text).
struct JsonStringCase {
  std::string body;
  std::string refusal;  // "JSON Parsing failed - ..." up to the offset; empty: read
  std::size_t at;       // refused: offset within the body
  std::string value;    // read: the string's value
};

inline std::vector<JsonStringCase> JsonStringCases() {
  const std::string nul = "JSON Parsing failed - NUL character (\\u0000) in a string at offset ";
  const std::string utf8 = "JSON Parsing failed - invalid UTF-8 in a string at offset ";
  const std::string surrogate = "JSON Parsing failed - unpaired surrogate escape in a string at offset ";
  return {
      // A NUL escape: a name or value that the readers' C texts would cut.
      {"\\u0000", nul, 0, ""},
      {"car_width\\u0000_note", nul, 9, ""},
      {"id\\u0000", nul, 2, ""},
      // Malformed UTF-8.
      {"\xC0\xAE", utf8, 0, ""},          // overlong, two bytes
      {"a\xE0\x80\xAE", utf8, 1, ""},     // overlong, three bytes
      {"\xF0\x80\x80\xAE", utf8, 0, ""},  // overlong, four bytes
      {"\xED\xA0\x80", utf8, 0, ""},      // an encoded surrogate
      {"ab\xED\xBF\xBF", utf8, 2, ""},    // an encoded surrogate
      {"x\xE2\x82", utf8, 1, ""},         // cut short by the closing quote
      {"\xC3", utf8, 0, ""},              // cut short
      {"\xC3 x", utf8, 0, ""},            // cut short by a space
      {"\x80", utf8, 0, ""},              // a stray continuation byte
      {"\xF4\x90\x80\x80", utf8, 0, ""},  // beyond U+10FFFF
      {"\xFE", utf8, 0, ""},
      // Escapes of half a surrogate pair.
      {"\\uD800", surrogate, 0, ""},
      {"ab\\uDC00", surrogate, 2, ""},
      {"\\uD800\\u0041", surrogate, 0, ""},
      // Read whole.
      {"\xC3\xA9t\xC3\xA9", "", 0, "\xC3\xA9t\xC3\xA9"},
      {"\xE4\xB8\xAD\xEF\xBF\xBF", "", 0, "\xE4\xB8\xAD\xEF\xBF\xBF"},
      {"\xF0\x9F\x98\x80", "", 0, "\xF0\x9F\x98\x80"},
      {"\\uD83D\\uDE00", "", 0, "\xF0\x9F\x98\x80"},
      {"\\u00e9\\u0041", "", 0,
       "\xC3\xA9"
       "A"},
  };
}

/// A document that names a member twice in one object: refused at the
/// second with kJsonDuplicateRefusal, the name and its offset, whatever
/// reads it. Documents of any content: the refusal comes before any record
/// is read.
struct JsonDuplicateCase {
  std::string text;
  std::string name;
  std::size_t at;  // offset of the second name's opening quote
};

inline const std::string kJsonDuplicateRefusal = "JSON Parsing failed - duplicate member ";

/// The refusal of a case.
inline std::string JsonDuplicateRefusal(const JsonDuplicateCase& c) {
  return kJsonDuplicateRefusal + "\"" + c.name + "\" at offset " + std::to_string(c.at);
}

inline std::vector<JsonDuplicateCase> JsonDuplicateCases() {
  std::string many = R"({"r": {)";
  for (int i = 0; i < 40; ++i) many += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  const std::size_t many_at = many.size();
  many += R"("m7": 1}})";
  return {
      {R"({"r": {"port": 1, "port": 2}})", "port", 18},
      {R"({"r": {}, "r": {}})", "r", 10},
      // Compared as decoded: \u0078 is x.
      {R"({"r": {"x": 1, "\u0078": 2}})", "x", 15},
      {R"({"r": {"\u00e9": 1, "\u00E9": 2}})", "\xC3\xA9", 20},
      // Within an object in an array, after a sibling that has the name once.
      {R"({"r": [{"k": 1}, {"k": 2, "k": 3}]})", "k", 26},
      // After the object closed and one nested in between.
      {R"({"r": {"a": {"a": 1}, "b": {}, "a": 2}})", "a", 31},
      // An object of many members (searched through a hash).
      {many, "m7", many_at},
      // Numbers written in another form before it do not move the offset.
      {R"({"r": {"v": 1.000000000000000000001e0, "v": 2}})", "v", 39},
  };
}

}  // namespace testing
}  // namespace orvanta
