// Test support: node parameters from a table instead of a parameter server,
// with the values typed as the parameter server would hold them, and the one
// check of a parameter set that a node's reader refuses.
//
//   using namespace ros_testing::param_tables;
//   ParamTable params{{"replay", Str("yes")}};
//   EXPECT_FALSE(ReadLidarNodeParams(params, &out));
//
// A node's refused parameter sets: a table of RefusedCase under the node's
// name, and the node's reader handed to the one check.
//
//   INSTANTIATE_TEST_SUITE_P(Radar, RefusedParamTest, ::testing::Values(RefusedCase{...}, ...), RefusedCaseName);
//   TEST_P(RefusedParamTest, IsAStartUpErrorNamingTheParameter) {
//     RadarNodeParams params;
//     ExpectRefused(GetParam(), ReadRadarNodeParams, &params, &params.record_path, std::string("untouched"));
//   }
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "groundwork/testing/log_capture.h"
#include "ros_common/node_params.h"

namespace orvanta {
namespace ros_testing {

using ros_ad::ParamValue;

class ParamTable : public ros_ad::ParamSource {
 public:
  ParamTable() = default;
  ParamTable(std::initializer_list<std::pair<const std::string, ParamValue>> values) : values_(values) {}

  ParamTable& Set(const std::string& name, ParamValue value) {
    values_[name] = std::move(value);
    return *this;
  }
  ParamTable& Remove(const std::string& name) {
    values_.erase(name);
    return *this;
  }

  std::optional<ParamValue> Get(const std::string& name) const override {
    asked_.insert(name);
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  /// Every name a reader asked for.
  const std::set<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, ParamValue> values_;
  mutable std::set<std::string> asked_;
};

/// Shorthands for table values.
inline ParamValue Str(const std::string& s) { return ParamValue::String(s); }
inline ParamValue Int(int i) { return ParamValue::Int(i); }
inline ParamValue Dbl(double d) { return ParamValue::Double(d); }
inline ParamValue Bool(bool b) { return ParamValue::Bool(b); }
inline ParamValue Strs(const std::vector<std::string>& values) {
  std::vector<ParamValue> list;
  for (const auto& v : values) list.push_back(ParamValue::String(v));
  return ParamValue::List(std::move(list));
}
inline ParamValue Ints(const std::vector<int>& values) {
  std::vector<ParamValue> list;
  for (int v : values) list.push_back(ParamValue::Int(v));
  return ParamValue::List(std::move(list));
}

/// A node's parameter reader (ReadLidarNodeParams and the like).
template <class Params>
using ParamsReader = bool (*)(const ros_ad::ParamSource&, Params*, std::vector<ros_ad::ParamError>*);

/// A parameter set that a node's reader refuses because of one parameter.
struct RefusedCase {
  const char* label;  ///< the case's part of the test name
  ParamTable values;
  const char* bad;  ///< the one parameter refused
  ros_ad::ParamError::Kind kind;
  const char* fragment;     ///< in the error's text
  const char* logged = "";  ///< a line the reader logs through the log front-end, or empty
};
inline void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }
inline std::string RefusedCaseName(const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; }

/// The fixture of a node's refused parameter sets (one node per test program).
class RefusedParamTest : public ::testing::TestWithParam<RefusedCase> {};

/// Reads the case's values with a node's reader into `*params` and checks the
/// refusal: the reader returns false with exactly one error, for the case's
/// parameter and of its kind, whose text names "~<parameter>" and holds the
/// fragment; it logged the case's line, when the case gives one; and it wrote
/// nothing into `*params`: `*field` (a member of `*params`), set to `marker`
/// before the read, still holds it.
template <class Params, class Field>
void ExpectRefused(const RefusedCase& c, ParamsReader<Params> read, Params* params, Field* field, const Field& marker) {
  *field = marker;
  testing::LogCapture capture;
  std::vector<ros_ad::ParamError> errors;
  EXPECT_FALSE(read(c.values, params, &errors));
  EXPECT_EQ(*field, marker);
  if (*c.logged != '\0') {
    EXPECT_TRUE(capture.Contains(c.logged)) << c.logged;
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].name, c.bad);
  EXPECT_EQ(errors[0].kind, c.kind);
  EXPECT_NE(errors[0].text.find(std::string("~") + c.bad), std::string::npos) << errors[0].text;
  EXPECT_NE(errors[0].text.find(c.fragment), std::string::npos) << errors[0].text;
}

/// Reads `values` (a set the reader accepts) with a node's reader and checks
/// that the names it asked for are exactly those of the node's --help table.
template <class Params>
void ExpectAsksForWhatItDocuments(const ParamTable& values, ParamsReader<Params> read,
                                  const std::vector<ros_ad::ParamDoc>& docs) {
  Params params;
  ASSERT_TRUE(read(values, &params, nullptr));
  std::set<std::string> documented;
  for (const ros_ad::ParamDoc& d : docs) documented.insert(d.name);
  EXPECT_EQ(values.asked(), documented);
}

/// The vocabulary of a parameter test's tables, for a test file's
/// `using namespace ros_testing::param_tables;`.
namespace param_tables {
using ros_testing::Bool;
using ros_testing::Dbl;
using ros_testing::ExpectAsksForWhatItDocuments;
using ros_testing::ExpectRefused;
using ros_testing::Int;
using ros_testing::Ints;
using ros_testing::ParamTable;
using ros_testing::RefusedCase;
using ros_testing::RefusedCaseName;
using ros_testing::RefusedParamTest;
using ros_testing::Str;
using ros_testing::Strs;
using Kind = ros_ad::ParamError::Kind;
}  // namespace param_tables

}  // namespace ros_testing
}  // namespace orvanta
