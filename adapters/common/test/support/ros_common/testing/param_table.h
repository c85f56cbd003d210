// Test support: node parameters from a table instead of a parameter server,
// with the values typed as the parameter server would hold them.
//
//   ParamTable params{{"replay", ParamValue::String("yes")}};
//   EXPECT_FALSE(ReadLidarNodeParams(params, &out));
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace ros_testing
}  // namespace orvanta
