/*
 * Turns values of the ROS parameter server into typed, range-checked settings and builds the texts
 * about them for error messages and the help table. A value travels from RosParamSource through
 * FromXmlRpc into a ParamValue, then ParamReader converts it to the asked C++ type, applies the
 * rule and only then writes the caller's variable. Failures are gathered in the reader's error
 * list instead of being thrown, so reading goes on with the next parameter. The range functions
 * pair a text with a check that uses the same bounds, so the two cannot drift apart. Checks that
 * involve several parameters, such as the record folder's, run after the reads because they look
 * at the errors gathered so far.
 */
#include "ros_common/node_params.h"

#include <ros/names.h>
#include <unistd.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <utility>

namespace orvanta {
namespace ros_ad {
namespace {

// Ten significant digits where they give the value back exactly (1e9 reads
// 1000000000, 0.1 reads 0.1), more where they do not: a value just outside a
// range must not read as the bound itself (200.00000000001, not 200).
std::string Number(double value) {
  std::string text;
  // Tries 10, 11, ... 17 digits and stops at the first text that parses back to the same double.
  // 200.00000000001 prints as 200 up to 13 digits, which parses to another value, and is settled
  // at 14. With max_digits10 digits the text is sure to parse back.
  for (int digits = 10; digits <= std::numeric_limits<double>::max_digits10; ++digits) {
    std::ostringstream out;
    out.precision(digits);
    out << value;
    text = out.str();
    // NaN compares unequal even to itself, so without the isfinite test it would run through every
    // precision.
    if (!std::isfinite(value) || std::strtod(text.c_str(), nullptr) == value) break;
  }
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What a value of each asked type must be, for messages.
template <class T>
const char* Wanted();
// The general template has no body: a new parameter type needs its own specialization here before
// Read can be used with it. The phrase has to fit after "must be".
template <>
const char* Wanted<bool>() {
  return "true or false";
}
template <>
const char* Wanted<int>() {
  return "an integer";
}
template <>
const char* Wanted<double>() {
  return "a number";
}
template <>
const char* Wanted<std::string>() {
  return "a string";
}
template <>
const char* Wanted<std::vector<std::string>>() {
  return "a list of strings";
}
template <>
const char* Wanted<std::vector<int>>() {
  return "a list of integers";
}

// Conversions: false when the value's type is not one the asked type takes.
bool Convert(const ParamValue& v, bool* out) {
  // Strict on purpose of the type: an integer 0 or 1 is not taken as a bool.
  if (v.type != ParamValue::Type::kBool) return false;
  *out = v.bool_value;
  return true;
}
bool Convert(const ParamValue& v, int* out) {
  // A double is refused even when it is whole, so 5.0 does not pass for 5 and nothing is rounded
  // silently.
  if (v.type != ParamValue::Type::kInt) return false;
  *out = v.int_value;
  return true;
}
bool Convert(const ParamValue& v, double* out) {
  if (v.type == ParamValue::Type::kDouble) {
    *out = v.double_value;
    return true;
  }
  // A whole number written without a decimal point arrives as an integer, so a double parameter
  // takes it too; an int of 32 bits fits a double exactly.
  if (v.type == ParamValue::Type::kInt) {
    *out = v.int_value;
    return true;
  }
  return false;
}
bool Convert(const ParamValue& v, std::string* out) {
  if (v.type != ParamValue::Type::kString) return false;
  *out = v.text;
  return true;
}
// Builds the list aside and moves it out only when each element converted, so a bad element leaves
// the output untouched. An empty list converts to an empty vector.
template <class E>
bool Convert(const ParamValue& v, std::vector<E>* out) {
  if (v.type != ParamValue::Type::kList) return false;
  std::vector<E> values(v.list.size());
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    if (!Convert(v.list[i], &values[i])) return false;
  }
  *out = std::move(values);
  return true;
}

// Why a value was refused: the value itself, or the first element that a
// list's element type does not take.
template <class T>
std::string Refused(const ParamValue& v) {
  return v.Describe();
}
template <class E>
std::string RefusedList(const ParamValue& v) {
  if (v.type != ParamValue::Type::kList) return v.Describe();
  // Repeats the conversion only to find where it failed; the converted element itself is thrown
  // away. For [1, "a"] asked as integers the result is: a list whose element 1 is the string "a".
  // Elements count from 0.
  E element{};
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    if (!Convert(v.list[i], &element))
      return "a list whose element " + std::to_string(i) + " is " + v.list[i].Describe();
  }
  return v.Describe();
}
// A function template cannot be partially specialised for vectors, so each list type is routed to
// RefusedList by hand. Without this the message would give only the list's length, not the element
// at fault.
template <>
std::string Refused<std::vector<std::string>>(const ParamValue& v) {
  return RefusedList<std::string>(v);
}
template <>
std::string Refused<std::vector<int>>(const ParamValue& v) {
  return RefusedList<int>(v);
}

// Looks at the type before it casts, since XmlRpcValue throws on a cast to the wrong type. Lists
// are converted recursively. Kinds that no parameter takes become Other, so that they are reported
// as a wrong type and not as a missing parameter.
ParamValue FromXmlRpc(XmlRpc::XmlRpcValue& v) {
  switch (v.getType()) {
    case XmlRpc::XmlRpcValue::TypeBoolean:
      return ParamValue::Bool(static_cast<bool>(v));
    case XmlRpc::XmlRpcValue::TypeInt:
      return ParamValue::Int(static_cast<int>(v));
    case XmlRpc::XmlRpcValue::TypeDouble:
      return ParamValue::Double(static_cast<double>(v));
    case XmlRpc::XmlRpcValue::TypeString:
      return ParamValue::String(static_cast<std::string>(v));
    case XmlRpc::XmlRpcValue::TypeArray: {
      std::vector<ParamValue> values;
      for (int i = 0; i < v.size(); ++i) values.push_back(FromXmlRpc(v[i]));
      return ParamValue::List(std::move(values));
    }
    case XmlRpc::XmlRpcValue::TypeStruct:
      return ParamValue::Other("a dictionary");
    case XmlRpc::XmlRpcValue::TypeDateTime:
      return ParamValue::Other("a date");
    case XmlRpc::XmlRpcValue::TypeBase64:
      return ParamValue::Other("binary data");
    default:
      return ParamValue::Other("a value of no known type");
  }
}

}  // namespace

// The factories set the type together with the one field that belongs to it; Convert and Describe
// pick the field by the type alone.
ParamValue ParamValue::Bool(bool value) {
  ParamValue v;
  v.type = Type::kBool;
  v.bool_value = value;
  return v;
}
ParamValue ParamValue::Int(int value) {
  ParamValue v;
  v.type = Type::kInt;
  v.int_value = value;
  return v;
}
ParamValue ParamValue::Double(double value) {
  ParamValue v;
  v.type = Type::kDouble;
  v.double_value = value;
  return v;
}
ParamValue ParamValue::String(std::string value) {
  ParamValue v;
  v.type = Type::kString;
  v.text = std::move(value);
  return v;
}
ParamValue ParamValue::List(std::vector<ParamValue> values) {
  ParamValue v;
  v.type = Type::kList;
  v.list = std::move(values);
  return v;
}
// Here text holds a description of the kind, not a value; Describe returns it as it stands.
ParamValue ParamValue::Other(std::string kind) {
  ParamValue v;
  v.type = Type::kOther;
  v.text = std::move(kind);
  return v;
}

// The wording completes "must be ..., not ...", as in "must be an integer, not the string "a"".
std::string ParamValue::Describe() const {
  switch (type) {
    case Type::kBool:
      return bool_value ? "true" : "false";
    case Type::kInt:
      return "the integer " + std::to_string(int_value);
    case Type::kDouble:
      return "the number " + Number(double_value);
    case Type::kString:
      return "the string " + Quoted(text);
    case Type::kList:
      return "a list of " + std::to_string(list.size()) + (list.size() == 1 ? " value" : " values");
    case Type::kOther:
      break;
  }
  return text;
}

std::optional<ParamValue> RosParamSource::Get(const std::string& name) const {
  XmlRpc::XmlRpcValue value;
  // An empty optional means only that the lookup failed; a value of an unsupported kind still
  // comes back, as kOther.
  if (!nh_.getParam(name, value)) return std::nullopt;
  return FromXmlRpc(value);
}

std::string RosParamSource::FullName(const std::string& name) const { return nh_.resolveName(name); }

// Fetches, converts, checks, then assigns. The output is written only on success, so a default
// placed there beforehand survives an absent or refused value. False therefore does not tell an
// unset optional parameter from a bad one; HasError does.
template <class T>
bool ParamReader::Read(const std::string& name, T* out, const ParamRule<T>& rule, bool required) {
  const std::optional<ParamValue> value = source_.Get(name);
  if (!value) {
    // An absent optional parameter is no error and leaves no trace.
    if (required) AddMissing(name, Wanted<T>());
    return false;
  }
  T converted{};
  if (!Convert(*value, &converted)) {
    std::string text =
        "parameter " + source_.FullName(name) + " must be " + Wanted<T>() + ", not " + Refused<T>(*value);
    // SetCommandLineParam tries integer and double before text, so _name:=123 reaches a string
    // parameter as kInt. The hint explains a refusal that would otherwise puzzle the user.
    if (std::is_same_v<T, std::string> &&
        (value->type == ParamValue::Type::kInt || value->type == ParamValue::Type::kDouble)) {
      text += " (a value that reads as a number arrives as one: give it as a quoted string in a YAML or launch file)";
    }
    AddError(ParamError::Kind::kWrongType, name, text);
    return false;
  }
  // An empty rule accepts every value of the right type, for a double also NaN and infinity. A
  // rule answers with the reason for refusal, or an empty string when it accepts.
  if (rule) {
    const std::string why = rule(converted);
    if (!why.empty()) {
      AddError(ParamError::Kind::kOutOfRange, name,
               "parameter " + source_.FullName(name) + " = " + node_params_detail::Shown(converted) +
                   " is out of range: " + why);
      return false;
    }
  }
  *out = std::move(converted);
  return true;
}

template <class T>
bool ParamReader::Required(const std::string& name, T* out, const Rule<T>& rule) {
  return Read(name, out, rule, true);
}

template <class T>
bool ParamReader::Optional(const std::string& name, T* out, const Rule<T>& rule) {
  return Read(name, out, rule, false);
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here. A new type needs a line below as well as its Wanted, Convert and Shown.
#define ORVANTA_PARAM_READER_TYPE(T)                                                   \
  template bool ParamReader::Required<T>(const std::string&, T*, const ParamRule<T>&); \
  template bool ParamReader::Optional<T>(const std::string&, T*, const ParamRule<T>&);
ORVANTA_PARAM_READER_TYPE(bool)
ORVANTA_PARAM_READER_TYPE(int)
ORVANTA_PARAM_READER_TYPE(double)
ORVANTA_PARAM_READER_TYPE(std::string)
ORVANTA_PARAM_READER_TYPE(std::vector<std::string>)
ORVANTA_PARAM_READER_TYPE(std::vector<int>)
#undef ORVANTA_PARAM_READER_TYPE

void ParamReader::AddError(ParamError::Kind kind, const std::string& name, const std::string& text) {
  // Errors keep the order in which they were found, and one name may appear more than once.
  errors_.push_back(ParamError{kind, name, text});
}

void ParamReader::AddMissing(const std::string& name, const std::string& what) {
  AddError(ParamError::Kind::kMissing, name,
           "parameter " + source_.FullName(name) + " is not set (required: " + what + ")");
}

// Compares the short name as it was passed to the reader, not the resolved one that the messages
// show.
bool ParamReader::HasError(const std::string& name) const {
  return std::any_of(errors_.begin(), errors_.end(), [&](const ParamError& e) { return e.name == name; });
}

// For checks made outside a rule. The shown value goes into the message unchanged, so the caller
// quotes strings itself.
void ParamReader::AddOutOfRange(const std::string& name, const std::string& shown, const std::string& why) {
  AddError(ParamError::Kind::kOutOfRange, name,
           "parameter " + source_.FullName(name) + " = " + shown + " is out of range: " + why);
}

namespace {

std::string Bounds(const std::string& min, const std::string& max, const std::string& unit) {
  return min + " ... " + max + (unit.empty() ? "" : " " + unit);
}

}  // namespace

// Both bounds are inclusive. The check holds copies of the bounds and text, so it may outlive this
// call. The isfinite test matters when a bound is itself infinite, as infinity would then pass the
// comparisons.
ParamRange<double> Within(double min, double max, const std::string& unit) {
  const std::string text = Bounds(Number(min), Number(max), unit);
  return {text, [min, max, text](const double& x) -> std::string {
            if (std::isfinite(x) && x >= min && x <= max) return {};
            return "must be within " + text;
          }};
}

ParamRange<int> Within(int min, int max, const std::string& unit) {
  const std::string text = Bounds(std::to_string(min), std::to_string(max), unit);
  return {text, [min, max, text](const int& x) -> std::string {
            if (x >= min && x <= max) return {};
            return "must be within " + text;
          }};
}

ParamRange<int> AtLeast(int min) {
  const std::string text = std::to_string(min) + " or more";
  return {text, [min, text](const int& x) -> std::string {
            if (x >= min) return {};
            return "must be " + text;
          }};
}

ParamRange<double> AnyFinite() {
  return {"finite",
          [](const double& x) -> std::string { return std::isfinite(x) ? std::string() : "must be a finite number"; }};
}

// The comparison is exact, including case, and an empty list of names refuses every value.
ParamRange<std::string> OneOf(const std::vector<std::string>& names) {
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return {text, [names, text](const std::string& x) -> std::string {
            if (std::find(names.begin(), names.end(), x) != names.end()) return {};
            return "must be " + text;
          }};
}

// Checks only how the name is spelled, not whether such a topic exists; validate fills in the
// reason.
ParamRange<std::string> TopicName() {
  return {"a ROS topic name", [](const std::string& x) -> std::string {
            std::string why;
            if (ros::names::validate(x, why)) return {};
            return "must be a ROS topic name (" + why + ")";
          }};
}

// Reports the first element outside the bounds; an empty list passes. With bounds 0 and 63, the
// list [5, 70] gives "element 1 must be within 0 ... 63".
ParamRange<std::vector<int>> EachWithin(int min, int max) {
  const std::string bounds = Bounds(std::to_string(min), std::to_string(max), "");
  return {"each " + bounds, [min, max, bounds](const std::vector<int>& values) -> std::string {
            for (std::size_t i = 0; i < values.size(); ++i) {
              if (values[i] < min || values[i] > max) {
                return "element " + std::to_string(i) + " must be within " + bounds;
              }
            }
            return {};
          }};
}

void CheckRecordFolder(ParamReader& reader, const std::string& name, const std::string& path, bool recording) {
  // Call this after the parameter was read: a name that already has an error is skipped, so it
  // does not get a second message. Without recording the folder does not matter.
  if (!recording || reader.HasError(name)) return;
  // With an error_code the filesystem calls report failure through their result instead of
  // throwing.
  std::error_code error;
  if (!path.empty() && std::filesystem::is_directory(path, error) && ::access(path.c_str(), W_OK) == 0) return;
  // The order matters: is_directory is also false for a missing path, so existence is asked first
  // to name the real cause.
  const char* what = path.empty()                                  ? "it is empty"
                     : !std::filesystem::exists(path, error)       ? "it does not exist"
                     : !std::filesystem::is_directory(path, error) ? "it is not a folder"
                                                                   : "it cannot be written";
  reader.AddOutOfRange(name, Quoted(path),
                       std::string("must be ") + kRecordFolderRange + " (enable_record is true; " + what + ")");
}

namespace node_params_detail {

template <>
std::string TypeName<bool>() {
  return "bool";
}
template <>
std::string TypeName<int>() {
  return "int";
}
template <>
std::string TypeName<double>() {
  return "double";
}
template <>
std::string TypeName<std::string>() {
  return "string";
}
template <>
std::string TypeName<std::vector<std::string>>() {
  return "list of string";
}
template <>
std::string TypeName<std::vector<int>>() {
  return "list of int";
}

std::string DefaultText(bool value) { return value ? "true" : "false"; }
std::string DefaultText(int value) { return std::to_string(value); }
std::string DefaultText(double value) {
  // A double default shows that it is one: 10.0, not 10.
  std::string text = Number(value);
  // Only a text of digits and a minus sign gets the suffix: -5 becomes -5.0, while 0.1, 1e+20 and
  // nan contain other characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}
std::string DefaultText(const std::string& value) { return value; }

std::string Shown(bool value) { return value ? "true" : "false"; }
std::string Shown(int value) { return std::to_string(value); }
std::string Shown(double value) { return Number(value); }
// Quoted, unlike DefaultText, so that an empty string or a trailing space can be seen in an error
// message.
std::string Shown(const std::string& value) { return Quoted(value); }
template <class E>
std::string ShownList(const std::vector<E>& values) {
  std::string text = "[";
  // Uses the scalar overloads, so strings in a list are quoted one by one; an empty list gives [].
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + Shown(values[i]);
  return text + "]";
}
std::string Shown(const std::vector<std::string>& values) { return ShownList(values); }
std::string Shown(const std::vector<int>& values) { return ShownList(values); }

}  // namespace node_params_detail

std::string FormatParamDocs(const std::vector<ParamDoc>& docs) {
  // The starting widths are the lengths of the headings name, type, default and range, so a column
  // is never narrower than its heading.
  std::size_t name_width = 4, type_width = 4, default_width = 7, range_width = 5;
  for (const ParamDoc& d : docs) {
    name_width = std::max(name_width, d.name.size());
    type_width = std::max(type_width, d.type.size());
    default_width = std::max(default_width, d.default_value.size());
    range_width = std::max(range_width, d.range.size());
  }
  // Needs a width of at least the text's length: the unsigned subtraction would otherwise wrap to
  // a huge count. The loop above ensures this for each padded cell, and the "-" for an empty range
  // fits in the minimum of 5.
  auto pad = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
  std::string text = "  " + pad("name", name_width) + "  " + pad("type", type_width) + "  " +
                     pad("default", default_width) + "  " + pad("range", range_width) + "  meaning\n";
  for (const ParamDoc& d : docs) {
    text += "  " + pad(d.name, name_width) + "  " + pad(d.type, type_width) + "  " +
            pad(d.default_value, default_width) + "  " + pad(d.range.empty() ? "-" : d.range, range_width) + "  " +
            d.meaning + "\n";
  }
  return text;
}

}  // namespace ros_ad
}  // namespace orvanta
