// The parameter reader's rules, from a table of values typed as the parameter
// server holds them; the splitting of a node's command line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"
#include "ros_common/node_main.h"
#include "ros_common/node_params.h"
#include "ros_common/testing/param_table.h"

namespace orvanta {
namespace ros_ad {
namespace {

using namespace ros_testing::param_tables;  // NOLINT(build/namespaces): the tables' vocabulary

// The type a row asks the reader for, kept apart from the type of the value stored in the table,
// since most refusals come from the two differing. A template argument cannot be held in a table
// row, so the switch in ParamReadTest turns this value into a ReadAs instantiation; a new
// enumerator needs a case there.
enum class Ask { kBool, kInt, kDouble, kString, kStrings, kInts };

// Uses default stream formatting, so true becomes "1" and an empty string becomes empty text. The
// expected results in the tables are written to match that.
template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
// Being the more specialised template, this overload is chosen for vectors, and it calls Text
// again per element. The list {"can0", "can1"} gives "[can0,can1]" and an empty list gives "[]",
// which keeps an empty list distinct from an empty string.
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
  // The reader works on a copy, so the untouched initial value is still there to compare with
  // afterwards.
  T value = initial;
  const bool read = required ? reader.Required("p", &value) : reader.Optional("p", &value);
  // The reader's return value decides first: a value reported as read is shown as text even if it
  // equals the default. When the reader reports no read, the variable must still match the initial
  // value; otherwise the odd text returned here matches no row, and the test fails.
  return read ? Text(value) : (Text(value) == Text(initial) ? "unchanged" : "changed without being read");
}

// One row: what is stored under "p", how it is asked for, and what must come out. A row with no
// error must leave the reader ok, and its fragment is then not looked at.
struct ReadCase {
  const char* label;
  Ask ask;
  std::optional<ParamValue> value;  ///< absent when empty
  bool required;
  std::optional<Kind> error;  ///< none: no error
  const char* fragment;       ///< in the error's text
  const char* result;         ///< the value read as text, or "unchanged"
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. Without it, a failing row would be printed as raw bytes instead of its label.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

class ParamReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ParamReadTest, AcceptsOnlyWhatTheTypeTakes) {
  const ReadCase& c = GetParam();
  ParamTable table;
  // An absent value is never put in the table, so the reader meets a name that is not set. That
  // gives an error if the parameter is required and keeps the default if it is optional.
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
      // The explicit template argument is what lets a braced list be passed here, as nothing could
      // be deduced from it. It makes a vector of one element, "default"; likewise {-77} below is
      // one integer, not a size.
      result = ReadAs<std::vector<std::string>>(reader, c.required, {"default"});
      break;
    case Ask::kInts:
      result = ReadAs<std::vector<int>>(reader, c.required, {-77});
      break;
  }
  // Checked before the split on errors, so a refused value must also have left the variable alone.
  EXPECT_EQ(result, c.result);
  if (!c.error) {
    // The streamed part runs only when the expectation fails, that is, when there is an error, so
    // front() is not called on an empty list here.
    EXPECT_TRUE(reader.ok()) << reader.errors().front().text;
    return;
  }
  // An assertion, not an expectation: it leaves the test before front() could be called on an
  // empty list. It also pins that one bad value gives one error, not several.
  ASSERT_EQ(reader.errors().size(), 1u);
  const ParamError& e = reader.errors().front();
  EXPECT_EQ(e.kind, *c.error);
  EXPECT_EQ(e.name, "p");
  // The space after the name makes the match cover the whole name, so a longer name starting with
  // p would not pass.
  EXPECT_NE(e.text.find("parameter ~p "), std::string::npos) << e.text;
  EXPECT_NE(e.text.find(c.fragment), std::string::npos) << e.text;
}

// The labels become test names, so they must be unique and hold only letters and digits. The rows
// pin which conversions are allowed: an integer is taken as a double (5 reads as "5"), but 2.5 is
// not taken as an integer, nor the string "3", nor the integer 1 as a bool. An empty string counts
// as a given value, so StringEmpty expects empty text and not "unchanged". List elements are
// counted from 0 in the messages.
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

// A range's bounds are inclusive; NaN and infinities are outside every
// range; an integer is read as the double it is.
class WithinRangeTest : public ::testing::TestWithParam<RuleCase> {};
TEST_P(WithinRangeTest, AcceptsOnlyValuesWithinTheBounds) {
  ParamTable table{{"hz", GetParam().value}};
  ParamReader reader(table);
  double hz = 10.0;
  // The return value and the reader's overall state must agree, so a caller may test either one
  // after a single read.
  EXPECT_EQ(reader.Optional("hz", &hz, Within(0.1, 200.0, "Hz")), GetParam().accepted);
  EXPECT_EQ(reader.ok(), GetParam().accepted);
  if (!GetParam().accepted) {
    // A refused value must not reach the variable, which still holds the 10.0 it started with.
    EXPECT_EQ(hz, 10.0);
    EXPECT_EQ(reader.errors().front().kind, Kind::kOutOfRange);
    EXPECT_NE(reader.errors().front().text.find("parameter ~hz = "), std::string::npos);
    EXPECT_NE(reader.errors().front().text.find("is out of range: must be within 0.1 ... 200 Hz"), std::string::npos)
        << reader.errors().front().text;
  }
}
// The rows sit on both sides of each bound: 0.1 and 200 pass, 0.0999 and 200.0001 do not. NaN has
// its own row because it compares false with both bounds, so a check for "below the low or above
// the high" alone would let it in.
INSTANTIATE_TEST_SUITE_P(Table, WithinRangeTest,
                         ::testing::Values(RuleCase{"Ten", Dbl(10.0), true}, RuleCase{"IntegerFive", Int(5), true},
                                           RuleCase{"LowerBound", Dbl(0.1), true},
                                           RuleCase{"UpperBound", Int(200), true},
                                           RuleCase{"JustAbove", Dbl(200.0001), false},
                                           RuleCase{"JustBelow", Dbl(0.0999), false}, RuleCase{"Zero", Dbl(0.0), false},
                                           RuleCase{"Negative", Int(-1), false},
                                           RuleCase{"NaN", Dbl(std::nan("")), false},
                                           RuleCase{"Infinite", Dbl(std::numeric_limits<double>::infinity()), false},
                                           RuleCase{"Tiny", Dbl(1e-9), false}, RuleCase{"Huge", Dbl(1e9), false}),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.label); });

// A value just outside a range is shown with the digits that tell it from
// the bound (it read as the bound itself, rounded to ten digits).
TEST(ParamRuleTest, OutOfRangeShowsTheValueAsItWasGiven) {
  struct Case {
    double value;
    const char* shown;
  };
  // 0.09999999999999999 is the double next below 0.1, so fewer digits would show it as 0.1 and the
  // message would contradict itself. The last case pins that 1e9 is written out in full, while
  // -1e-300 keeps its exponent.
  for (const Case& c : {Case{200.00000000001, "200.00000000001"}, Case{0.09999999999999999, "0.09999999999999999"},
                        Case{-1e-300, "-1e-300"}, Case{1e9, "1000000000"}}) {
    // Names the current case in a failure message, since the cases share the lines below.
    SCOPED_TRACE(c.shown);
    ParamTable table{{"hz", Dbl(c.value)}};
    ParamReader reader(table);
    double hz = 10.0;
    EXPECT_FALSE(reader.Required("hz", &hz, Within(0.1, 200.0, "Hz")));
    ASSERT_EQ(reader.errors().size(), 1u);
    EXPECT_EQ(reader.errors()[0].text,
              std::string("parameter ~hz = ") + c.shown + " is out of range: must be within 0.1 ... 200 Hz");
  }
}

TEST(ParamRuleTest, OutOfRangeNamesTheValueAndTheBound) {
  // Each value has the right type but breaks a different rule, so seven range errors must collect
  // in one reader. The checks by index below rely on errors being kept in the order of the reads.
  ParamTable table{{"duration", Int(-5)},  {"ids", Ints({7, 300})},      {"rate", Dbl(1e-300)},
                   {"client", Str("FOO")}, {"topic", Str("bad topic!")}, {"offset", Dbl(std::nan(""))},
                   {"hz", Int(0)}};
  ParamReader reader(table);
  int duration = 0;
  std::vector<int> ids;
  double rate = 1.0;
  std::string client = "KVASER";
  std::string topic = "/a";
  double offset = 0.0;
  int hz = 10;
  EXPECT_FALSE(reader.Required("duration", &duration, AtLeast(0)));
  // 7 lies within 0 ... 255 and 300 does not, so the message names element 1, counted from 0,
  // while still showing the whole list.
  EXPECT_FALSE(reader.Required("ids", &ids, EachWithin(0, 255)));
  // With an empty unit the message ends right after the upper bound, without a trailing space;
  // compare the "Hz" read further down.
  EXPECT_FALSE(reader.Required("rate", &rate, Within(0.1, 100.0, "")));
  EXPECT_FALSE(reader.Required("client", &client, OneOf({"DRIVEWORKS", "KVASER"})));
  EXPECT_FALSE(reader.Required("topic", &topic, TopicName()));
  EXPECT_FALSE(reader.Required("offset", &offset, AnyFinite()));
  EXPECT_FALSE(reader.Required("hz", &hz, Within(1, 1000, "Hz")));
  ASSERT_EQ(reader.errors().size(), 7u);
  EXPECT_EQ(reader.errors()[0].text, "parameter ~duration = -5 is out of range: must be 0 or more");
  EXPECT_EQ(reader.errors()[1].text, "parameter ~ids = [7, 300] is out of range: element 1 must be within 0 ... 255");
  EXPECT_EQ(reader.errors()[2].text, "parameter ~rate = 1e-300 is out of range: must be within 0.1 ... 100");
  EXPECT_EQ(reader.errors()[3].text, "parameter ~client = \"FOO\" is out of range: must be one of DRIVEWORKS, KVASER");
  // A search with rfind from position 0 can match only at the start, so this tests a prefix. The
  // explanation in the brackets may be reworded without breaking the test.
  EXPECT_EQ(
      reader.errors()[4].text.rfind("parameter ~topic = \"bad topic!\" is out of range: must be a ROS topic name (", 0),
      0u)
      << reader.errors()[4].text;
  EXPECT_EQ(reader.errors()[5].text, "parameter ~offset = nan is out of range: must be a finite number");
  EXPECT_EQ(reader.errors()[6].text, "parameter ~hz = 0 is out of range: must be within 1 ... 1000 Hz");
  // After seven refusals the variables still hold what they were declared with, so a node's
  // defaults survive bad input.
  EXPECT_EQ(duration, 0);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(rate, 1.0);
  EXPECT_EQ(client, "KVASER");
  EXPECT_EQ(topic, "/a");
}

// Every topic name that a node handle takes without throwing, and none else.
TEST(ParamRuleTest, TopicNamesAreThoseRosTakes) {
  // A range can be called on its own, without a reader: it returns empty text for an accepted
  // value and a reason for a refused one.
  const ParamRange<std::string> topic = TopicName();
  // The empty name and the doubled slash are accepted too, so this rule alone does not stop a node
  // from being given an empty topic.
  for (const char* good : {"/sensor/radar", "sensor/radar", "~private", "", "/a_b/c9", "/sensor//radar"}) {
    EXPECT_EQ(topic(good), "") << good;
  }
  // The refused names hold a space or a dash, or begin with a digit.
  for (const char* bad : {"bad topic!", "9lives", "/a-b", "/sensor/radar one"}) {
    EXPECT_NE(topic(bad), "") << bad;
  }
}

// The declarative table: the defaults it gives, what it reads, its --help
// lines, and a default outside its own range.
struct TableProbe {
  // These initial values differ from the defaults in ProbeTable (-1.0 against 10.0, true against
  // false), so a field that Defaults() failed to set would show up.
  double hz = -1.0;
  std::string folder = "unset";
  std::string kind = "unset";
  bool replay = true;
  std::string record_path = "unset";
};

// Built once, on first use, and shared by the tests below. The order of the calls is the order of
// the rows in Docs(), so adding or moving a parameter changes the indices and the count checked
// there. The default "NONE" is not among A and B: a start-up that leaves "kind" unset must fail,
// which one of the tests relies on.
const NodeParamTable<TableProbe>& ProbeTable() {
  static const NodeParamTable<TableProbe> table =
      NodeParamTable<TableProbe>()
          .Optional("hz", &TableProbe::hz, 10.0, Within(0.1, 200.0, "Hz"), "how often")
          .Required("folder", &TableProbe::folder, AnyValue<std::string>(), "where")
          .Optional("kind", &TableProbe::kind, std::string("NONE"), OneOf({"A", "B"}), "which")
          .Optional("replay", &TableProbe::replay, false, AnyValue<bool>(), "from the replay")
          .RequiredWhen("record_path", &TableProbe::record_path, "recording",
                        CheckedByTheNode<std::string>(kRecordFolderRange), "record folder");
  return table;
}

TEST(NodeParamTableTest, GivesDefaultsReadsInOrderAndDocumentsEachParameter) {
  const TableProbe defaults = ProbeTable().Defaults();
  EXPECT_EQ(defaults.hz, 10.0);
  // A required parameter has no default of its own, so its field is emptied and the "unset" it was
  // declared with is gone.
  EXPECT_EQ(defaults.folder, "");
  EXPECT_EQ(defaults.kind, "NONE");
  EXPECT_FALSE(defaults.replay);
  EXPECT_EQ(defaults.record_path, "");

  // "kind" has to be given here, as its default would be refused. "replay" and "record_path" are
  // left out to show how unset parameters are handled.
  ParamTable values{{"folder", Str("/cfg")}, {"kind", Str("B")}, {"hz", Int(20)}};
  ParamReader reader(values);
  TableProbe read;
  // The names returned are those that were set. The asked() check below differs: it lists all
  // five, including the two looked up and not found.
  EXPECT_EQ(ProbeTable().Read(reader, &read), (std::set<std::string>{"folder", "kind", "hz"}));
  // "record_path" is not set and still gives no error: the table documents the condition "when
  // recording" but leaves the check to the node, through CheckRecordFolder.
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(read.hz, 20.0);
  EXPECT_EQ(read.folder, "/cfg");
  EXPECT_EQ(read.kind, "B");
  EXPECT_FALSE(read.replay);
  EXPECT_EQ(values.asked(), (std::set<std::string>{"hz", "folder", "kind", "replay", "record_path"}));

  const std::vector<ParamDoc> docs = ProbeTable().Docs();
  ASSERT_EQ(docs.size(), 5u);
  // Joins the five fields, so one comparison covers a whole row; an empty range shows as two bars
  // side by side, as for "folder".
  const auto row = [](const ParamDoc& d) {
    return d.name + "|" + d.type + "|" + d.default_value + "|" + d.range + "|" + d.meaning;
  };
  EXPECT_EQ(row(docs[0]), "hz|double|10.0|0.1 ... 200 Hz|how often");
  EXPECT_EQ(row(docs[1]), "folder|string|required||where");
  EXPECT_EQ(row(docs[2]), "kind|string|NONE|one of A, B|which");
  EXPECT_EQ(row(docs[3]), "replay|bool|false||from the replay");
  EXPECT_EQ(row(docs[4]),
            std::string("record_path|string|required when recording|") + kRecordFolderRange + "|record folder");
}

// A default goes through the same range check as a given value, with a text saying it is the
// default. "hz" is unset as well, but its 10.0 lies within its range, so "kind" is the single
// error.
TEST(NodeParamTableTest, ADefaultOutsideItsRangeMustBeSet) {
  ParamTable values{{"folder", Str("/cfg")}};
  ParamReader reader(values);
  TableProbe read;
  ProbeTable().Read(reader, &read);
  ASSERT_EQ(reader.errors().size(), 1u);
  EXPECT_EQ(reader.errors()[0].name, "kind");
  EXPECT_EQ(reader.errors()[0].kind, Kind::kOutOfRange);
  EXPECT_EQ(reader.errors()[0].text,
            "parameter ~kind = \"NONE\" (its default when not set) is out of range: must be one of A, B");
}

// While recording, the record folder must exist and be writable; it is not
// looked at otherwise.
TEST(RecordFolderTest, IsAnExistingFolderWhileRecording) {
  // Inside namespace orvanta, the plain name testing means orvanta::testing, not GoogleTest's
  // namespace. That is why GoogleTest's own names are written with leading colons in this file.
  testing::TempDir dir("record_folder_test");
  // Gives the cases a path that exists but is not a folder.
  dir.Write("file", "x");
  struct Case {
    std::string path;
    bool recording;
    const char* why;  ///< empty: accepted
  };
  // The missing folder and the empty path each appear twice, refused while recording and accepted
  // otherwise, so the flag alone decides the outcome.
  for (const Case& c : {Case{dir.path(), true, ""}, Case{dir.path() + "/", true, ""},
                        Case{dir.path() + "/missing", true, "it does not exist"}, Case{"", true, "it is empty"},
                        Case{dir.File("file"), true, "it is not a folder"}, Case{dir.path() + "/missing", false, ""},
                        Case{"", false, ""}}) {
    // The table stays empty because the path is passed in as an argument; the reader is there to
    // collect the error next to those from ordinary reads.
    ParamTable none;
    ParamReader reader(none);
    CheckRecordFolder(reader, "record_path", c.path, c.recording);
    if (*c.why == '\0') {
      EXPECT_TRUE(reader.ok()) << c.path << ": " << reader.errors().front().text;
      continue;
    }
    // A failure here ends the whole test, so the remaining cases would not run.
    ASSERT_EQ(reader.errors().size(), 1u) << c.path;
    const ParamError& e = reader.errors().front();
    EXPECT_EQ(e.kind, Kind::kOutOfRange);
    EXPECT_EQ(e.name, "record_path");
    EXPECT_EQ(e.text, "parameter ~record_path = \"" + c.path +
                          "\" is out of range: must be an existing, writable folder while recording "
                          "(enable_record is true; " +
                          c.why + ")");
  }
}

// One start-up names every bad parameter, not only the first.
TEST(ParamReaderTest, GoesOnAfterAnErrorAndNamesEachParameter) {
  // Two values have the wrong type, and "sensor_config_folder" is left out although it is required
  // below. "ok" is valid and read last, to show that earlier errors do not stop later reads.
  ParamTable table{{"replay", Str("yes")}, {"timer_frequency", Str("fast")}, {"ok", Bool(true)}};
  ParamReader reader(table);
  bool replay = false, ok = false;
  double hz = 10.0;
  std::string folder;
  // The return values can be ignored, because the reader keeps each error until the end.
  reader.Optional("replay", &replay);
  reader.Optional("timer_frequency", &hz, Within(0.1, 200.0, "Hz"));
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
  // argv below holds pointers into these strings, so the vector must not grow or change once they
  // are taken.
  std::vector<std::string> args{"prog",     "--listen", "127.0.0.1:1", "__name:=probe",
                                "_rate:=2", "/a:=/b",   "_tag:=x:=y",  "rest"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  // Takes argc by reference and closes the gaps in argv in place: eight arguments become four, in
  // their old order, so the program's own parser sees no ROS arguments.
  const RosArguments ros_args = TakeRosArguments(argc, argv.data());
  ASSERT_EQ(argc, 4);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "--listen");
  EXPECT_STREQ(argv[2], "127.0.0.1:1");
  EXPECT_STREQ(argv[3], "rest");
  EXPECT_EQ(ros_args.remappings, (std::map<std::string, std::string>{{"__name", "probe"}, {"/a", "/b"}}));
  // One leading underscore marks a private parameter and is dropped, while "__name" keeps both and
  // counts as a remapping. The split is at the first ":=", so "_tag:=x:=y" gives tag the value
  // "x:=y".
  EXPECT_EQ(ros_args.private_params, (std::map<std::string, std::string>{{"rate", "2"}, {"tag", "x:=y"}}));
}

TEST(NodeHelpTest, NamesTheProgramAndEveryParameter) {
  // The fields are filled by position, so changing their order in NodeProgram would silently mix
  // up these strings.
  NodeProgram program{
      "probe_node",
      "probe",
      "ros.probe",
      "probe_bridge",
      "a test node.",
      {{"rate", "double", "1.0", "0.1 ... 100", "how fast"}, {"input_config", "string", "required", "", "the input"}}};
  const std::string text = NodeHelpText(program);
  EXPECT_EQ(text.rfind("probe_bridge: a test node.", 0), 0u) << text;
  // Looks for pieces of the text, not its layout, so columns and wrapping may change freely.
  for (const char* part :
       {"probe_bridge --help", "\"probe_node\"", "rate", "0.1 ... 100", "how fast", "input_config", "required"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  std::vector<std::string> args{"probe_bridge", "__name:=x", "-h"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  EXPECT_TRUE(HelpRequested(3, argv.data()));
  // With a count of 2 the "-h" lies past the end and must not be seen, which shows that the search
  // keeps to argc.
  EXPECT_FALSE(HelpRequested(2, argv.data()));
}

}  // namespace
}  // namespace ros_ad
}  // namespace orvanta
