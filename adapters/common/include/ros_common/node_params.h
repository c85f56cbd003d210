// Node parameters: the one way every node program reads its private
// parameters, with the same rules whether the values come from the ROS
// parameter server (`RosParamSource`) or from a table in a test
// (`ros_common/testing/param_table.h`).
//
// What each asked type accepts:
//   bool    true or false only (the string "yes" or the integer 1 is refused)
//   int     an integer only (2.5 and "3" are refused)
//   double  a number: a floating-point value or an integer
//   string  a string only. Note that `_name:=123` on the command line (and an
//           unquoted 123 in YAML) arrives as an integer and is refused here:
//           a string that reads as a number must be quoted in a YAML file.
//   lists   a list whose every element is accepted as its element type
// A parameter that is absent keeps the default of an optional parameter and
// is an error for a required one. A parameter that is present with a value
// its type does not accept, or outside its range, is always an error that
// names it: a wrongly typed value never becomes a default in silence. A
// reader goes on after an error, so that one start-up names every bad
// parameter; the node then refuses to start.
//
// Threading: none; a reader and its source belong to the thread that reads.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <ros/node_handle.h>

namespace orvanta {
namespace ros_ad {

/// One parameter value as the parameter server holds it.
struct ParamValue {
  enum class Type { kBool, kInt, kDouble, kString, kList, kOther };
  Type type = Type::kOther;
  bool bool_value = false;
  int int_value = 0;
  double double_value = 0.0;
  std::string text;  ///< the string of kString; the kind's name for kOther
  std::vector<ParamValue> list;

  static ParamValue Bool(bool value);
  static ParamValue Int(int value);
  static ParamValue Double(double value);
  static ParamValue String(std::string value);
  static ParamValue List(std::vector<ParamValue> values);
  /// Any other kind of value, named for messages ("a dictionary").
  static ParamValue Other(std::string kind);

  /// The value for a message: `the string "yes"`, `the integer 3`,
  /// `the number 0.5`, `true`, `a list of 2 values`, or the other kind's name.
  std::string Describe() const;
};

/// Where parameters come from.
class ParamSource {
 public:
  virtual ~ParamSource() = default;
  /// The value of the parameter `name`; nothing when it is absent.
  virtual std::optional<ParamValue> Get(const std::string& name) const = 0;
  /// The name as messages show it.
  virtual std::string FullName(const std::string& name) const { return "~" + name; }
};

/// The parameters of a ROS node handle (for a node's own parameters, its
/// private handle "~"). Messages show the resolved names ("/lidar_node/replay").
class RosParamSource : public ParamSource {
 public:
  explicit RosParamSource(const ros::NodeHandle& nh) : nh_(nh) {}
  std::optional<ParamValue> Get(const std::string& name) const override;
  std::string FullName(const std::string& name) const override;

 private:
  ros::NodeHandle nh_;
};

struct ParamError {
  enum class Kind { kMissing, kWrongType, kOutOfRange };
  Kind kind = Kind::kMissing;
  std::string name;  ///< as the node asked for it
  std::string text;  ///< the whole message, naming the parameter
};

/// A range rule: empty when the value is accepted, else what the value must
/// be ("must be above 0").
template <class T>
using ParamRule = std::function<std::string(const T&)>;

namespace node_params_detail {
// Keeps a rule argument out of template argument deduction, so that a
// ParamRange converts to the rule of the type that the output names.
template <class T>
struct Same {
  using type = T;
};
}  // namespace node_params_detail

/// Reads typed parameters from a source. `T` is bool, int, double,
/// std::string, std::vector<std::string> or std::vector<int>. Each read
/// writes `*out` only when the parameter is present and accepted (so `*out`
/// keeps its default otherwise) and says whether it did.
class ParamReader {
 public:
  template <class T>
  using Rule = typename node_params_detail::Same<ParamRule<T>>::type;

  explicit ParamReader(const ParamSource& source) : source_(source) {}

  /// Absent: an error (kMissing).
  template <class T>
  bool Required(const std::string& name, T* out, const Rule<T>& rule = nullptr);
  /// Absent: no error, `*out` unchanged.
  template <class T>
  bool Optional(const std::string& name, T* out, const Rule<T>& rule = nullptr);

  /// Records an error found by the node's own checks (a value outside the
  /// accepted names, a parameter required only in some settings).
  void AddError(ParamError::Kind kind, const std::string& name, const std::string& text);
  /// Records that `name` is required here but not set, in the reader's words.
  void AddMissing(const std::string& name, const std::string& what);
  /// Records that the value of `name`, shown as `shown`, is out of range,
  /// in the reader's words: `why` says what it must be.
  void AddOutOfRange(const std::string& name, const std::string& shown, const std::string& why);

  bool ok() const { return errors_.empty(); }
  bool HasError(const std::string& name) const;
  const std::vector<ParamError>& errors() const { return errors_; }
  const ParamSource& source() const { return source_; }

 private:
  template <class T>
  bool Read(const std::string& name, T* out, const ParamRule<T>& rule, bool required);

  const ParamSource& source_;
  std::vector<ParamError> errors_;
};

/// What a parameter accepts beyond its type: `text` for --help and the
/// README ("0.1 ... 200 Hz", "one of A, B"; empty: any value of its type) and
/// the check (empty when accepted, else what the value must be; none: any
/// value). The text and the check are made together by the functions below,
/// so the two cannot tell different ranges.
template <class T>
struct ParamRange {
  std::string text;
  ParamRule<T> check;

  std::string operator()(const T& value) const { return check ? check(value) : std::string(); }
};

/// Any value of the type.
template <class T>
ParamRange<T> AnyValue() {
  return {};
}
/// A number within [min, max] (NaN and infinities refused); `unit` is shown
/// after the bounds ("0.001 ... 1 s").
ParamRange<double> Within(double min, double max, const std::string& unit);
ParamRange<int> Within(int min, int max, const std::string& unit);
ParamRange<int> AtLeast(int min);
/// Any finite number (no NaN or infinity).
ParamRange<double> AnyFinite();
/// One of the given names, exactly.
ParamRange<std::string> OneOf(const std::vector<std::string>& names);
/// A valid ROS graph name (a topic or its prefix): what a node handle takes
/// without throwing.
ParamRange<std::string> TopicName();
/// Every element within [min, max].
ParamRange<std::vector<int>> EachWithin(int min, int max);
/// A range that the node checks itself after reading (it depends on other
/// parameters): only its text.
template <class T>
ParamRange<T> CheckedByTheNode(const std::string& text) {
  return {text, nullptr};
}

/// While recording (`recording` true): the record folder `path`, read from the
/// parameter `name`, must be a folder that exists and that this process may
/// write into; else an out-of-range error naming the parameter. The text of
/// this range for the tables is kRecordFolderRange.
void CheckRecordFolder(ParamReader& reader, const std::string& name, const std::string& path, bool recording);
constexpr const char* kRecordFolderRange = "an existing, writable folder while recording";

/// One line of a program's parameter table (its --help and the README).
struct ParamDoc {
  std::string name;
  std::string type;           ///< "bool", "int", "double", "string", "list of string"...
  std::string default_value;  ///< "required" when there is none
  std::string range;          ///< what it accepts beyond its type; empty: any value of its type
  std::string meaning;
};

/// The table as text: a header line, then one aligned line per parameter.
std::string FormatParamDocs(const std::vector<ParamDoc>& docs);

namespace node_params_detail {
template <class T>
std::string TypeName();
std::string DefaultText(bool value);
std::string DefaultText(int value);
std::string DefaultText(double value);
std::string DefaultText(const std::string& value);
// A value in a message: strings quoted, lists in brackets.
std::string Shown(bool value);
std::string Shown(int value);
std::string Shown(double value);
std::string Shown(const std::string& value);
std::string Shown(const std::vector<std::string>& values);
std::string Shown(const std::vector<int>& values);
}  // namespace node_params_detail

/// One node's parameters, declared once: for each, in the order the node
/// reads them, its name, type, default (or that it is required), accepted
/// range and meaning, and the member of the node's settings `P` that it
/// fills. Reading, defaults, range checks, --help and the README's tables (a
/// test holds them equal) all come from it.
///
///   static const NodeParamTable<LidarNodeParams> table = NodeParamTable<LidarNodeParams>()
///       .Optional("timer_frequency", &LidarNodeParams::timer_frequency, 10.0, Within(0.1, 200.0, "Hz"), "...")
///       .Required("sensor_config_folder", &LidarNodeParams::sensor_config_folder, AnyValue<std::string>(), "...");
///
/// An optional parameter whose default lies outside its own range must in
/// effect be set: absent, it is refused as out of range ("not set, and its
/// default ... is out of range").
template <class P>
class NodeParamTable {
 public:
  /// Absent: an error naming it.
  template <class T>
  NodeParamTable& Required(const char* name, T P::*member, ParamRange<T> range, const char* meaning) {
    return Add(name, member, std::optional<T>(), "required", std::move(range), meaning);
  }
  /// Absent: `default_value`.
  template <class T>
  NodeParamTable& Optional(const char* name, T P::*member, T default_value, ParamRange<T> range, const char* meaning) {
    const std::string text = node_params_detail::DefaultText(default_value);
    return Add(name, member, std::optional<T>(std::move(default_value)), text, std::move(range), meaning);
  }
  /// Required only in some settings, which the node judges after reading
  /// (`when`: "recording" gives the default column "required when
  /// recording"); absent, the member stays empty.
  template <class T>
  NodeParamTable& RequiredWhen(const char* name, T P::*member, const char* when, ParamRange<T> range,
                               const char* meaning) {
    return Add(name, member, std::optional<T>(T{}), std::string("required when ") + when, std::move(range), meaning,
               /*check_default=*/false);
  }

  /// The settings with every default (required members value-initialised).
  P Defaults() const {
    P params{};
    for (const Entry& e : entries_) e.set_default(&params);
    return params;
  }

  /// Reads every parameter in table order into `*params`, which starts from
  /// the defaults; errors go to `reader`. Returns the names that were given
  /// (present and accepted).
  std::set<std::string> Read(ParamReader& reader, P* params) const {
    *params = Defaults();
    std::set<std::string> given;
    for (const Entry& e : entries_) {
      if (e.read(reader, params)) given.insert(e.doc.name);
    }
    return given;
  }

  /// The table for --help and the README.
  std::vector<ParamDoc> Docs() const {
    std::vector<ParamDoc> docs;
    for (const Entry& e : entries_) docs.push_back(e.doc);
    return docs;
  }

 private:
  struct Entry {
    ParamDoc doc;
    std::function<void(P*)> set_default;
    std::function<bool(ParamReader&, P*)> read;  // true when given and accepted
  };

  template <class T>
  NodeParamTable& Add(const char* name, T P::*member, std::optional<T> default_value, const std::string& default_text,
                      ParamRange<T> range, const char* meaning, bool check_default = true) {
    Entry e;
    e.doc = ParamDoc{name, node_params_detail::TypeName<T>(), default_text, range.text, meaning};
    e.set_default = [member, default_value](P* p) { p->*member = default_value ? *default_value : T{}; };
    const std::string param = name;
    e.read = [param, member, default_value, range, check_default](ParamReader& reader, P* p) {
      if (!default_value) return reader.Required(param, &(p->*member), range);
      if (reader.Optional(param, &(p->*member), range)) return true;
      if (check_default && !reader.HasError(param) && range.check) {
        const std::string why = range.check(*default_value);
        if (!why.empty()) {
          reader.AddOutOfRange(param, node_params_detail::Shown(*default_value) + " (its default when not set)", why);
        }
      }
      return false;
    };
    entries_.push_back(std::move(e));
    return *this;
  }

  std::vector<Entry> entries_;
};

}  // namespace ros_ad
}  // namespace orvanta
