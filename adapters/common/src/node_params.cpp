#include "ros_common/node_params.h"

#include <xmlrpcpp/XmlRpcValue.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <type_traits>
#include <utility>

namespace orvanta {
namespace ros_ad {
namespace {

// The longest period a ROS duration holds: its seconds are a signed 32-bit
// number.
constexpr double kMaxPeriodSeconds = 2147483647.0;

std::string Number(double value) {
  std::ostringstream out;
  out.precision(10);
  out << value;
  return out.str();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What a value of each asked type must be, for messages.
template <class T>
const char* Wanted();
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

// The accepted value, for out-of-range messages.
std::string Show(bool value) { return value ? "true" : "false"; }
std::string Show(int value) { return std::to_string(value); }
std::string Show(double value) { return Number(value); }
std::string Show(const std::string& value) { return Quoted(value); }
template <class E>
std::string Show(const std::vector<E>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + Show(values[i]);
  return text + "]";
}

// Conversions: false when the value's type is not one the asked type takes.
bool Convert(const ParamValue& v, bool* out) {
  if (v.type != ParamValue::Type::kBool) return false;
  *out = v.bool_value;
  return true;
}
bool Convert(const ParamValue& v, int* out) {
  if (v.type != ParamValue::Type::kInt) return false;
  *out = v.int_value;
  return true;
}
bool Convert(const ParamValue& v, double* out) {
  if (v.type == ParamValue::Type::kDouble) {
    *out = v.double_value;
    return true;
  }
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
  E element{};
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    if (!Convert(v.list[i], &element))
      return "a list whose element " + std::to_string(i) + " is " + v.list[i].Describe();
  }
  return v.Describe();
}
template <>
std::string Refused<std::vector<std::string>>(const ParamValue& v) {
  return RefusedList<std::string>(v);
}
template <>
std::string Refused<std::vector<int>>(const ParamValue& v) {
  return RefusedList<int>(v);
}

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
ParamValue ParamValue::Other(std::string kind) {
  ParamValue v;
  v.type = Type::kOther;
  v.text = std::move(kind);
  return v;
}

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
  if (!nh_.getParam(name, value)) return std::nullopt;
  return FromXmlRpc(value);
}

std::string RosParamSource::FullName(const std::string& name) const { return nh_.resolveName(name); }

template <class T>
bool ParamReader::Read(const std::string& name, T* out, const ParamRule<T>& rule, bool required) {
  const std::optional<ParamValue> value = source_.Get(name);
  if (!value) {
    if (required) AddMissing(name, Wanted<T>());
    return false;
  }
  T converted{};
  if (!Convert(*value, &converted)) {
    std::string text =
        "parameter " + source_.FullName(name) + " must be " + Wanted<T>() + ", not " + Refused<T>(*value);
    if (std::is_same_v<T, std::string> &&
        (value->type == ParamValue::Type::kInt || value->type == ParamValue::Type::kDouble)) {
      text += " (a value that reads as a number arrives as one: give it as a quoted string in a YAML or launch file)";
    }
    AddError(ParamError::Kind::kWrongType, name, text);
    return false;
  }
  if (rule) {
    const std::string why = rule(converted);
    if (!why.empty()) {
      AddError(ParamError::Kind::kOutOfRange, name,
               "parameter " + source_.FullName(name) + " = " + Show(converted) + " is out of range: " + why);
      return false;
    }
  }
  *out = std::move(converted);
  return true;
}

template <class T>
bool ParamReader::Required(const std::string& name, T* out, const ParamRule<T>& rule) {
  return Read(name, out, rule, true);
}

template <class T>
bool ParamReader::Optional(const std::string& name, T* out, const ParamRule<T>& rule) {
  return Read(name, out, rule, false);
}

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
  errors_.push_back(ParamError{kind, name, text});
}

void ParamReader::AddMissing(const std::string& name, const std::string& what) {
  AddError(ParamError::Kind::kMissing, name,
           "parameter " + source_.FullName(name) + " is not set (required: " + what + ")");
}

bool ParamReader::HasError(const std::string& name) const {
  return std::any_of(errors_.begin(), errors_.end(), [&](const ParamError& e) { return e.name == name; });
}

ParamRule<double> PeriodSeconds() {
  return [](const double& s) -> std::string {
    if (std::isfinite(s) && s > 0.0 && s < kMaxPeriodSeconds) return {};
    return "must be a number of seconds above 0 and below 2^31";
  };
}

ParamRule<double> FrequencyHz() {
  return [](const double& hz) -> std::string {
    if (std::isfinite(hz) && hz > 0.0 && 1.0 / hz < kMaxPeriodSeconds) return {};
    return "must be a frequency above 0 Hz whose period is below 2^31 s";
  };
}

ParamRule<double> PositiveFactor() {
  return [](const double& x) -> std::string {
    if (std::isfinite(x) && x > 0.0 && x <= FLT_MAX) return {};
    return "must be a finite number above 0";
  };
}

ParamRule<double> Finite() {
  return [](const double& x) -> std::string { return std::isfinite(x) ? std::string() : "must be a finite number"; };
}

ParamRule<int> AtLeast(int min) {
  return [min](const int& x) -> std::string {
    if (x >= min) return {};
    return "must be " + std::to_string(min) + " or more";
  };
}

ParamRule<std::vector<int>> EachWithin(int min, int max) {
  return [min, max](const std::vector<int>& values) -> std::string {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] < min || values[i] > max) {
        return "element " + std::to_string(i) + " must be within " + std::to_string(min) + " ... " +
               std::to_string(max);
      }
    }
    return {};
  };
}

std::string FormatParamDocs(const std::vector<ParamDoc>& docs) {
  std::size_t name_width = 4, type_width = 4, default_width = 7;
  for (const ParamDoc& d : docs) {
    name_width = std::max(name_width, std::string(d.name).size());
    type_width = std::max(type_width, std::string(d.type).size());
    default_width = std::max(default_width, std::string(d.default_value).size());
  }
  auto pad = [](const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); };
  std::string text = "  " + pad("name", name_width) + "  " + pad("type", type_width) + "  " +
                     pad("default", default_width) + "  meaning\n";
  for (const ParamDoc& d : docs) {
    text += "  " + pad(d.name, name_width) + "  " + pad(d.type, type_width) + "  " +
            pad(d.default_value, default_width) + "  " + d.meaning + "\n";
  }
  return text;
}

}  // namespace ros_ad
}  // namespace orvanta
