// The parameter reader's rules, from a table of values typed as the parameter
// server holds them; the splitting of a node's command line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ros_common/node_main.h"
#include "ros_common/node_params.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

enum class Ask { kBool, kInt, kDouble, kString, kStrings, kInts };

template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
template <class E>
std::string Text(const std::vector<E>& values) {
  std::string text;
  for (const E& v : values) text += (text.empty() ? "" : ",") + Text(v);
  return "[" + text + "]";
}

// Reads "p" as the asked type; the value read (as text), or "unchanged" when
// the default stayed.
template <class T>
std::string ReadAs(ParamReader& reader, bool required, T initial) {
  T value = initial;
  const bool read = required ? reader.Required("p", &value) : reader.Optional("p", &value);
  return read ? Text(value) : (Text(value) == Text(initial) ? "unchanged" : "changed without being read");
}

struct ReadCase {
  const char* label;
  Ask ask;
  std::optional<ParamValue> value;  ///< absent when empty
  bool required;
  std::optional<Kind> error;  ///< none: no error
  const char* fragment;       ///< in the error's text
  const char* result;         ///< the value read as text, or "unchanged"
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ParamReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParamReadTest, AcceptsOnlyWhatTheTypeTakes) {
  const ReadCase& c = GetParam();
  ParamTable table;
  if (c.value) table.Set("p", *c.value);
  ParamReader reader(table);
  std::string result;
  switch (c.ask) {
    case Ask::kBool:
      result = ReadAs<bool>(reader, c.required, false);
      break;
    case Ask::kInt:
      result = ReadAs<int>(reader, c.required, -77);
      break;
    case Ask::kDouble:
      result = ReadAs<double>(reader, c.required, -77.5);
      break;
    case Ask::kString:
      result = ReadAs<std::string>(reader, c.required, "default");
      break;
    case Ask::kStrings:
      result = ReadAs<std::vector<std::string>>(reader, c.required, {"default"});
      break;
    case Ask::kInts:
      result = ReadAs<std::vector<int>>(reader, c.required, {-77});
      break;
  }
  EXPECT_EQ(result, c.result);
  if (!c.error) {
    EXPECT_TRUE(reader.ok()) << reader.errors().front().text;
    return;
  }
  ASSERT_EQ(reader.errors().size(), 1u);
  const ParamError& e = reader.errors().front();
  EXPECT_EQ(e.kind, *c.error);
  EXPECT_EQ(e.name, "p");
  EXPECT_NE(e.text.find("parameter ~p "), std::string::npos) << e.text;
  EXPECT_NE(e.text.find(c.fragment), std::string::npos) << e.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParamReadTest,
    ::testing::Values(
        ReadCase{"BoolTrue", Ask::kBool, Bool(true), false, std::nullopt, "", "1"},
        ReadCase{"BoolAbsentKeepsDefault", Ask::kBool, std::nullopt, false, std::nullopt, "", "unchanged"},
        ReadCase{"BoolFromYes", Ask::kBool, Str("yes"), false, Kind::kWrongType,
                 "must be true or false, not the string \"yes\"", "unchanged"},
        ReadCase{"BoolFromStringTrue", Ask::kBool, Str("true"), false, Kind::kWrongType, "not the string \"true\"",
                 "unchanged"},
        ReadCase{"BoolFromInteger", Ask::kBool, Int(1), false, Kind::kWrongType, "not the integer 1", "unchanged"},
        ReadCase{"IntGiven", Ask::kInt, Int(-5), true, std::nullopt, "", "-5"},
        ReadCase{"IntFromFraction", Ask::kInt, Dbl(2.5), true, Kind::kWrongType,
                 "must be an integer, not the number 2.5", "unchanged"},
        ReadCase{"IntFromString", Ask::kInt, Str("3"), true, Kind::kWrongType, "not the string \"3\"", "unchanged"},
        ReadCase{"IntMissing", Ask::kInt, std::nullopt, true, Kind::kMissing, "is not set (required: an integer)",
                 "unchanged"},
        ReadCase{"DoubleFromInteger", Ask::kDouble, Int(5), false, std::nullopt, "", "5"},
        ReadCase{"DoubleGiven", Ask::kDouble, Dbl(0.25), false, std::nullopt, "", "0.25"},
        ReadCase{"DoubleFromFast", Ask::kDouble, Str("fast"), false, Kind::kWrongType,
                 "must be a number, not the string \"fast\"", "unchanged"},
        ReadCase{"DoubleFromBool", Ask::kDouble, Bool(true), false, Kind::kWrongType, "not true", "unchanged"},
        ReadCase{"StringGiven", Ask::kString, Str("/data"), true, std::nullopt, "", "/data"},
        ReadCase{"StringEmpty", Ask::kString, Str(""), true, std::nullopt, "", ""},
        ReadCase{"StringFromNumber", Ask::kString, Int(123), false, Kind::kWrongType,
                 "must be a string, not the integer 123 (a value that reads as a number arrives as one", "unchanged"},
        ReadCase{"StringMissing", Ask::kString, std::nullopt, true, Kind::kMissing, "(required: a string)",
                 "unchanged"},
        ReadCase{"StringFromDictionary", Ask::kString, ParamValue::Other("a dictionary"), false, Kind::kWrongType,
                 "must be a string, not a dictionary", "unchanged"},
        ReadCase{"StringsGiven", Ask::kStrings, Strs({"can0", "can1"}), true, std::nullopt, "", "[can0,can1]"},
        ReadCase{"StringsEmptyList", Ask::kStrings, Strs({}), true, std::nullopt, "", "[]"},
        ReadCase{"StringsWithANumber", Ask::kStrings, ParamValue::List({Str("can0"), Int(3)}), true, Kind::kWrongType,
                 "must be a list of strings, not a list whose element 1 is the integer 3", "unchanged"},
        ReadCase{"StringsFromOneString", Ask::kStrings, Str("can0"), true, Kind::kWrongType,
                 "must be a list of strings, not the string \"can0\"", "unchanged"},
        ReadCase{"IntsGiven", Ask::kInts, Ints({1, 2}), true, std::nullopt, "", "[1,2]"},
        ReadCase{"IntsWithAFraction", Ask::kInts, ParamValue::List({Int(1), Dbl(0.5)}), true, Kind::kWrongType,
                 "element 1 is the number 0.5", "unchanged"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

struct RuleCase {
  const char* label;
  ParamValue value;
  bool accepted;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.label; }

class FrequencyRuleTest : public ::testing::TestWithParam<RuleCase> {};
TEST_P(FrequencyRuleTest, OnlyFrequenciesWhosePeriodARosDurationHolds) {
  ParamTable table{{"hz", GetParam().value}};
  ParamReader reader(table);
  double hz = 10.0;
  EXPECT_EQ(reader.Optional("hz", &hz, FrequencyHz()), GetParam().accepted);
  EXPECT_EQ(reader.ok(), GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(hz, 10.0);
    EXPECT_EQ(reader.errors().front().kind, Kind::kOutOfRange);
    EXPECT_NE(reader.errors().front().text.find("parameter ~hz = "), std::string::npos);
  }
}
INSTANTIATE_TEST_SUITE_P(Table, FrequencyRuleTest,
                         ::testing::Values(RuleCase{"Ten", Dbl(10.0), true}, RuleCase{"IntegerFive", Int(5), true},
                                           RuleCase{"Zero", Dbl(0.0), false}, RuleCase{"Negative", Int(-1), false},
                                           RuleCase{"NaN", Dbl(std::nan("")), false},
                                           RuleCase{"Infinite", Dbl(std::numeric_limits<double>::infinity()), false},
                                           RuleCase{"PeriodOverflows", Dbl(1e-10), false}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.label); });

class PeriodRuleTest : public ::testing::TestWithParam<RuleCase> {};
TEST_P(PeriodRuleTest, OnlyPeriodsARosDurationHolds) {
  ParamTable table{{"s", GetParam().value}};
  ParamReader reader(table);
  double s = 0.01;
  EXPECT_EQ(reader.Optional("s", &s, PeriodSeconds()), GetParam().accepted);
  EXPECT_EQ(reader.ok(), GetParam().accepted);
}
INSTANTIATE_TEST_SUITE_P(Table, PeriodRuleTest,
                         ::testing::Values(RuleCase{"Hundredth", Dbl(0.01), true}, RuleCase{"OneSecond", Int(1), true},
                                           RuleCase{"Zero", Dbl(0.0), false}, RuleCase{"Negative", Dbl(-0.05), false},
                                           RuleCase{"NaN", Dbl(std::nan("")), false},
                                           RuleCase{"TooLong", Dbl(3e9), false}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.label); });

TEST(ParamRuleTest, OutOfRangeNamesTheValueAndTheBound) {
  ParamTable table{{"duration", Int(-5)}, {"ids", Ints({7, 300})}, {"rate", Dbl(0.0)}};
  ParamReader reader(table);
  int duration = 0;
  std::vector<int> ids;
  double rate = 1.0;
  EXPECT_FALSE(reader.Required("duration", &duration, AtLeast(0)));
  EXPECT_FALSE(reader.Required("ids", &ids, EachWithin(0, 255)));
  EXPECT_FALSE(reader.Required("rate", &rate, PositiveFactor()));
  ASSERT_EQ(reader.errors().size(), 3u);
  EXPECT_EQ(reader.errors()[0].text, "parameter ~duration = -5 is out of range: must be 0 or more");
  EXPECT_EQ(reader.errors()[1].text, "parameter ~ids = [7, 300] is out of range: element 1 must be within 0 ... 255");
  EXPECT_EQ(reader.errors()[2].text, "parameter ~rate = 0 is out of range: must be a finite number above 0");
  EXPECT_EQ(duration, 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(rate, 1.0);
}

// One start-up names every bad parameter, not only the first.
TEST(ParamReaderTest, GoesOnAfterAnErrorAndNamesEachParameter) {
  ParamTable table{{"replay", Str("yes")}, {"timer_frequency", Str("fast")}, {"ok", Bool(true)}};
  ParamReader reader(table);
  bool replay = false, ok = false;
  double hz = 10.0;
  std::string folder;
  reader.Optional("replay", &replay);
  reader.Optional("timer_frequency", &hz, FrequencyHz());
  reader.Required("sensor_config_folder", &folder);
  reader.Optional("ok", &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(reader.errors().size(), 3u);
  EXPECT_TRUE(reader.HasError("replay"));
  EXPECT_TRUE(reader.HasError("timer_frequency"));
  EXPECT_TRUE(reader.HasError("sensor_config_folder"));
  EXPECT_FALSE(reader.HasError("ok"));
  EXPECT_EQ(table.asked(), (std::set<std::string>{"replay", "timer_frequency", "sensor_config_folder", "ok"}));
}

TEST(RosArgumentsTest, TakesRemappingsAndPrivateParametersOutOfTheCommandLine) {
  std::vector<std::string> args{"prog",     "--listen", "127.0.0.1:1", "__name:=probe",
                                "_rate:=2", "/a:=/b",   "_tag:=x:=y",  "rest"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  const RosArguments ros_args = TakeRosArguments(argc, argv.data());
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "--listen");
  EXPECT_STREQ(argv[2], "127.0.0.1:1");
  EXPECT_STREQ(argv[3], "rest");
  EXPECT_EQ(ros_args.remappings, (std::map<std::string, std::string>{{"__name", "probe"}, {"/a", "/b"}}));
  EXPECT_EQ(ros_args.private_params, (std::map<std::string, std::string>{{"rate", "2"}, {"tag", "x:=y"}}));
}

TEST(NodeHelpTest, NamesTheProgramAndEveryParameter) {
  NodeProgram program{
      "probe_node",   "probe",
      "ros.probe",    "probe_bridge",
      "a test node.", {{"rate", "double", "1.0", "how fast"}, {"input_config", "string", "required", "the input"}}};
  const std::string text = NodeHelpText(program);
  EXPECT_EQ(text.rfind("probe_bridge: a test node.", 0), 0u) << text;
  for (const char* part : {"probe_bridge --help", "\"probe_node\"", "rate", "how fast", "input_config", "required"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  std::vector<std::string> args{"probe_bridge", "__name:=x", "-h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_TRUE(HelpRequested(3, argv.data()));
  EXPECT_FALSE(HelpRequested(2, argv.data()));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
