// The one reader of JSON configuration files.
//
//   MyRecord record;
//   if (orvanta::common::utils::CerealMethod<MyRecord>::LoadJSON(path, &record) != 0) { ... }
//
// A configuration file is one JSON text whose root object holds the record as
// the value of its first member (the member's name is not examined; a root
// array works the same with its first element). The record type's own cereal
// reader fills the caller's object; members are found by name in any order.
// Every failure of the archive or of a record reader (missing member, value of
// the wrong kind, text that is not JSON) is caught here and turned into -1
// with a WARN line naming the file. On failure the output may be partly
// filled and is to be discarded by the caller. A text beyond the JSON limits
// (json_limits.h: overlong numbers, deep nesting, numbers beyond the double
// range) fails the same way before it is parsed; every number is read by
// ReadJsonNumber and given to the parser in a form it reads exactly. A text
// that is not one JSON document, names a member twice in one object, or
// whose strings hold malformed UTF-8 or a NUL, is refused before the archive
// sees it, naming what and the offset. A float member is read as a double and
// rounded once from its text (CheckedFloat below; the archive's own float
// rounds decimal to double to float), a number beyond the float range
// refused naming the member.
//
// Every other reader of a JSON file parses through ParseCheckedJson below
// (or, for a large file parsed in memory, ParseCheckedDocument of
// json_document.h), so that no text reaches the parser unchecked.
//
// Needs cereal (link orv::cereal). This header includes
// <cereal/archives/json.hpp> first so that rapidjson's internal assertions
// throw instead of aborting; include it before any other rapidjson header.
#pragma once

#include <cereal/archives/json.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/utility.hpp>
#include <cereal/types/vector.hpp>

#include <charconv>
#include <cmath>
#include <exception>
#include <fstream>
#include <istream>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "groundwork/config_utils/base/json_limits.h"
#include "groundwork/file_system.h"
#include "groundwork/log.h"

namespace orvanta {
namespace common {
namespace utils {

/// A number the parser gave as the double `value`, read into the 32-bit
/// float member `name`: correctly rounded from its text (JsonFloat; a float
/// field read through the archive's own float rounds twice, decimal to double
/// to float). A number beyond the float range throws, naming the member.
inline float CheckedFloat(const char* name, double value) {
  float result = 0.0f;
  if (!JsonFloat(value, &result)) {
    char shortest[32];
    const auto written = std::to_chars(shortest, shortest + sizeof(shortest), value);
    const std::string text(shortest, written.ptr);
    throw cereal::Exception(std::string("\"") + name + "\" is " + text + ", beyond the range of a 32-bit float");
  }
  return result;
}

}  // namespace utils
}  // namespace common
}  // namespace orvanta

namespace cereal {

/// A member that may be absent: when the key is missing or its value has
/// another kind than the destination needs, the default is stored instead
/// and reading goes on with the next member.
///
///   float focal = 0.0f;
///   cereal::load(archive, cereal::OptionalNameValuePair<float&>("focal_distance", focal, 0.0f));
template <class T>
class OptionalNameValuePair {
 public:
  static_assert(std::is_lvalue_reference<T>::value, "OptionalNameValuePair holds a reference to its destination");
  using ValueType = std::remove_reference_t<T>;

  OptionalNameValuePair(const char* key, T destination, const ValueType& fallback)
      : name(key), value(destination), default_value(fallback) {}

  const char* name;
  T value;
  const ValueType& default_value;
};

/// Reads the optional member of `pair` from the object the archive is in.
/// Only cereal's own exceptions (member not found, value of the wrong kind)
/// select the default; anything else passes through, and a float member
/// beyond the float range fails the file.
template <class T>
void load(JSONInputArchive& archive, const OptionalNameValuePair<T>& pair) {
  archive.setNextName(pair.name);
  constexpr bool kFloat = std::is_same<typename OptionalNameValuePair<T>::ValueType, float>::value;
  // A float is read as a double and rounded once, from its text.
  std::conditional_t<kFloat, double, typename OptionalNameValuePair<T>::ValueType&> read = pair.value;
  try {
    archive.loadValue(read);
  } catch (const Exception&) {
    pair.value = pair.default_value;
    // The failed read may leave the name pending; the next member is then
    // still searched by its own name.
    archive.setNextName(nullptr);
    return;
  }
  // A number beyond the float range is there, not of another kind: it fails
  // the file instead of standing for the default.
  if constexpr (kFloat) pair.value = orvanta::common::utils::CheckedFloat(pair.name, read);
}

}  // namespace cereal

namespace orvanta {
namespace common {
namespace utils {

/// Reads all of `in`, refuses a text beyond the JSON limits, prepares its
/// numbers (json_limits.h), parses it
/// into a cereal archive and hands it to `read(archive)`. Every failure
/// leaves by an exception: cereal::Exception for the limits and for what the
/// archive and the record readers find.
template <typename ReadFn>
void ParseCheckedJson(std::istream& in, ReadFn&& read) {
  std::string text = ReadAll(in);
  FloatRoundings floats;
  const std::string excess = PrepareJsonText(&text, &floats);
  if (!excess.empty()) throw cereal::Exception("JSON Parsing failed - " + excess);
  StringInput view(text);
  cereal::JSONInputArchive archive(view);
  const ScopedFloatRoundings float_fields(&floats);  // for CheckedFloat
  read(archive);
}

template <typename T>
class CerealMethod {
 public:
  /// Reads the JSON file at `path` into `*out`. 0 on success, -1 on failure
  /// (null output, file missing or unreadable, text or record invalid);
  /// `*why`, when given, then says what was wrong (the text of the WARN line
  /// after the path).
  static int LoadJSON(const std::string& path, T* out, std::string* why = nullptr) {
    if (out == nullptr) {
      ORV_ERROR("CONFIGURATION_READER") << "Cereal-based reader: null property";
      return -1;
    }
    std::string text;
    std::string error;
    if (!FileSystem::ReadConfigFile(path, &text, &error)) {
      ORV_ERROR("CONFIGURATION_READER") << "Cereal-based reader failed to open json file: " << path;
      ORV_WARN("CONFIGURATION_READER") << "Cereal-based reader failed to read " << path << ", " << error;
      if (why != nullptr) *why = error;
      return -1;
    }
    int result = 0;
    try {
      StringInput stream(text);
      // Unnamed: the root's first member, whatever it is called.
      ParseCheckedJson(stream, [out](cereal::JSONInputArchive& archive) { archive(*out); });
    } catch (const std::exception& e) {
      ORV_WARN("CONFIGURATION_READER") << "Cereal-based reader failed to read " << path << ", " << e.what();
      if (why != nullptr) *why = e.what();
      result = -1;
    }
    return result;
  }
};

}  // namespace utils
}  // namespace common
}  // namespace orvanta
