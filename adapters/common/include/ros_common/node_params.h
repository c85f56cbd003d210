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

/// Reads typed parameters from a source. `T` is bool, int, double,
/// std::string, std::vector<std::string> or std::vector<int>. Each read
/// writes `*out` only when the parameter is present and accepted (so `*out`
/// keeps its default otherwise) and says whether it did.
class ParamReader {
 public:
  explicit ParamReader(const ParamSource& source) : source_(source) {}

  /// Absent: an error (kMissing).
  template <class T>
  bool Required(const std::string& name, T* out, const ParamRule<T>& rule = nullptr);
  /// Absent: no error, `*out` unchanged.
  template <class T>
  bool Optional(const std::string& name, T* out, const ParamRule<T>& rule = nullptr);

  /// Records an error found by the node's own checks (a value outside the
  /// accepted names, a parameter required only in some settings).
  void AddError(ParamError::Kind kind, const std::string& name, const std::string& text);
  /// Records that `name` is required here but not set, in the reader's words.
  void AddMissing(const std::string& name, const std::string& what);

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

// Rules used by more than one node.

/// A period in seconds that a ROS duration can hold: finite, above 0 and
/// below 2^31 s.
ParamRule<double> PeriodSeconds();
/// A frequency in Hz whose period a ROS duration can hold.
ParamRule<double> FrequencyHz();
/// Finite and above 0 (and no larger than a float can hold).
ParamRule<double> PositiveFactor();
/// Any finite number (no NaN or infinity).
ParamRule<double> Finite();
ParamRule<int> AtLeast(int min);
/// Every element within [min, max].
ParamRule<std::vector<int>> EachWithin(int min, int max);

/// One line of a program's parameter table (its --help and the README).
struct ParamDoc {
  const char* name;
  const char* type;           ///< "bool", "int", "double", "string", "list of string"...
  const char* default_value;  ///< "required" when there is none
  const char* meaning;
};

/// The table as text: a header line, then one aligned line per parameter.
std::string FormatParamDocs(const std::vector<ParamDoc>& docs);

}  // namespace ros_ad
}  // namespace orvanta
