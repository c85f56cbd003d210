/*
 * Checks what CerealMethod<T>::LoadJSON makes of a JSON text and which log lines it leaves when it
 * refuses one. Typically a test writes a text into the fixture's temporary folder, loads it into a
 * small record and compares the status (0 or -1), the values and the captured log. Each record has
 * a free load function that names its members, and the shared case tables supply tokens with their
 * expected value or refusal. The JsonLimitsTest cases at the end call the number reader and the
 * text preparation directly, without a file.
 */
#include "groundwork/config_utils/base/configuration_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "groundwork/config_utils/base/matrix_reader.h"
#include "groundwork/testing/json_number_cases.h"
#include "groundwork/testing/json_text_cases.h"
#include "groundwork/testing/log_capture.h"
#include "groundwork/testing/temp_dir.h"

namespace orvanta {
namespace common {
namespace utils {
namespace {

namespace fs = std::filesystem;

using ConnectionList = std::vector<std::pair<std::string, std::string>>;

// A small record with one matrix and optional members around a required one.
struct Probe {
  cv::Mat matrix;
  // The starting value -1 differs from the defaults 7.5 and 2 that load passes, so a test can tell
  // an assigned default from a member that was not touched.
  float optional_before = -1.0f;
  int required = 0;
  float optional_after = -1.0f;
};

// cereal finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Probe. The required members go through the archive, which throws when a name is missing; the
// optional ones call cereal::load with their default as the third argument.
void load(cereal::JSONInputArchive& archive, Probe& probe) {
  archive(cereal::make_nvp("matrix", probe.matrix));
  cereal::load(archive, cereal::OptionalNameValuePair<float&>("optional_before", probe.optional_before, 7.5f));
  archive(cereal::make_nvp("required", probe.required));
  cereal::load(archive, cereal::OptionalNameValuePair<float&>("optional_after", probe.optional_after, 2.0f));
}

class ConfigurationReaderTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test writes to a path
  // built from an empty folder name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Write(const std::string& name, const std::string& text) { return dir_.Write(name, text); }

  // A Probe file whose matrix object is `matrix`.
  std::string ProbeFile(const std::string& matrix) {
    // The member required stands before matrix here while load asks for matrix first, so each file
    // built this way also relies on lookup by name rather than by position. The argument is pasted
    // in as raw text, which lets callers pass broken or oversized matrices.
    return Write("probe.json", R"({"probe": {"required": 3, "matrix": )" + matrix + "}}");
  }

  orvanta::testing::TempDir dir_{"groundwork_config"};
};

TEST_F(ConfigurationReaderTest, RootMemberNameIsIgnoredAndPairsKeepArrayOrder) {
  // The two elements list their keys in opposite order, so the pairs come out right only if first
  // and second are matched by name.
  const std::string body = R"([{"second": "car_center", "first": "lidar_top"}, {"first": "a", "second": "b"}])";
  for (const std::string root : {"sensor_connection", "", "anything else"}) {
    // The list is compared as a whole afterwards, so a reader that appended to the stale entry
    // would give three pairs instead of two.
    ConnectionList list{{"stale", "entry"}};
    const auto path = Write("connection.json", "{\"" + root + "\": " + body + ", \"later\": 5}");
    ASSERT_EQ(CerealMethod<ConnectionList>::LoadJSON(path, &list), 0) << root;
    EXPECT_EQ(list, (ConnectionList{{"lidar_top", "car_center"}, {"a", "b"}})) << root;
  }
  // A root array works the same with its first element.
  ConnectionList from_array;
  ASSERT_EQ(CerealMethod<ConnectionList>::LoadJSON(Write("array.json", "[" + body + ", 7]"), &from_array), 0);
  EXPECT_EQ(from_array, (ConnectionList{{"lidar_top", "car_center"}, {"a", "b"}}));
  // An empty array is a success, not a failure, and it still has to clear what the list held
  // before.
  ConnectionList empty{{"stale", "entry"}};
  ASSERT_EQ(CerealMethod<ConnectionList>::LoadJSON(Write("empty.json", R"({"c": []})"), &empty), 0);
  EXPECT_TRUE(empty.empty());
}

TEST_F(ConfigurationReaderTest, MissingFileLogsErrorThenWarn) {
  testing::LogCapture capture;
  ConnectionList list;
  const std::string path = dir_.File("absent.json");
  EXPECT_EQ(CerealMethod<ConnectionList>::LoadJSON(path, &list), -1);
  const auto lines = capture.Lines();
  // Fatal on purpose: the checks below index lines[0] and lines[1], which would be out of bounds
  // in a shorter vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_NE(lines[0].text.find("[CONFIGURATION_READER] Cereal-based reader failed to open json file: " + path),
            std::string::npos);
  // rfind with position 0 can match only at the very start, so the result 0 means that the line
  // begins with this source name.
  EXPECT_EQ(lines[0].text.rfind("configuration_reader", 0), 0u) << lines[0].text;
  EXPECT_EQ(lines[1].level, kLogWarn);
  EXPECT_NE(lines[1].text.find("[CONFIGURATION_READER] Cereal-based reader failed to read " + path + ", "),
            std::string::npos);
}

// A file that opens but does not hold the record gives the warning alone, unlike an absent file,
// which gives an error first. The cases run from no JSON at all, through a root with nothing to
// read, to single members that are missing or of the wrong kind.
TEST_F(ConfigurationReaderTest, InvalidTextsFailWithOneWarn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty file", ""},
      {"only a number", "42"},
      {"not JSON", "{\"c\": [}"},
      {"root object without members", "{}"},
      {"element lacking second", R"({"c": [{"first": "a"}]})"},
      {"element not an object", R"({"c": [5]})"},
      {"record not an array", R"({"c": {"first": "a", "second": "b"}})"},
      {"second not a string", R"({"c": [{"first": "a", "second": 1}]})"},
  };
  for (const auto& [label, text] : cases) {
    // A new capture for each case keeps the count of one line from including the warnings of
    // earlier cases.
    testing::LogCapture capture;
    ConnectionList list;
    EXPECT_EQ(CerealMethod<ConnectionList>::LoadJSON(Write("bad.json", text), &list), -1) << label;
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_EQ(lines[0].level, kLogWarn) << label;
    EXPECT_NE(lines[0].text.find("Cereal-based reader failed to read "), std::string::npos) << label;
  }
}

TEST_F(ConfigurationReaderTest, NullOutputIsRefusedWithoutReading) {
  testing::LogCapture capture;
  // The file exists and holds a valid empty list, so the -1 can come only from the null pointer.
  // The single line is an error, with no warning after it.
  const auto path = Write("c.json", R"({"c": []})");
  EXPECT_EQ(CerealMethod<ConnectionList>::LoadJSON(path, nullptr), -1);
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0].level, kLogError);
  EXPECT_TRUE(capture.Contains("[CONFIGURATION_READER] Cereal-based reader: null property"));
}

TEST_F(ConfigurationReaderTest, MatrixOfAnyTypeLoadsAsSingleChannelFloat) {
  Probe probe;
  ASSERT_EQ(CerealMethod<Probe>::LoadJSON(
                ProbeFile(R"({"rows": 2, "cols": 3, "type": 6, "continuous": false, "data": [[1, 2, 3], [4, 5, -6]]})"),
                &probe),
            0);
  // The file declares type 6, yet the result is CV_32FC1, so the declared type does not choose the
  // element type. This check is fatal because the at<float> reads below would misinterpret the
  // memory of a matrix with another element type.
  ASSERT_EQ(probe.matrix.type(), CV_32FC1);
  ASSERT_EQ(probe.matrix.rows, 2);
  ASSERT_EQ(probe.matrix.cols, 3);
  const float expected[2][3] = {{1, 2, 3}, {4, 5, -6}};
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(probe.matrix.at<float>(i, j), expected[i][j]);
  }
  EXPECT_EQ(probe.required, 3);
}

TEST_F(ConfigurationReaderTest, SurplusMatrixDataLoadsTheTopLeftBlock) {
  Probe probe;
  ASSERT_EQ(CerealMethod<Probe>::LoadJSON(
                ProbeFile(R"({"rows": 1, "cols": 2, "type": 5, "continuous": true,
                              "data": [[0.5, 1.5, 9], [7, 8], []]})"),
                &probe),
            0);
  // cv::Size takes the width first, so this is 2 columns by 1 row. Of the three data rows only the
  // first is used, and of its values 0.5, 1.5 and 9 only the first two; the short and empty rows
  // after it do not matter because rows is 1.
  ASSERT_EQ(probe.matrix.size(), cv::Size(2, 1));
  EXPECT_EQ(probe.matrix.at<float>(0, 0), 0.5f);
  EXPECT_EQ(probe.matrix.at<float>(0, 1), 1.5f);

  // Zero rows ask for no data, so an empty array is enough. The probe still holds the 1 by 2
  // matrix of the first load, and rows being 0 shows that it was replaced.
  ASSERT_EQ(CerealMethod<Probe>::LoadJSON(
                ProbeFile(R"({"rows": 0, "cols": 4, "type": 5, "continuous": true, "data": []})"), &probe),
            0);
  EXPECT_EQ(probe.matrix.rows, 0);
}

// Too much data is tolerated, but too little fails the whole load. The huge case asks for about
// 1.8e19 bytes of floats, which no allocation can provide, and it still has to end in the ordinary
// -1 and warning. Rows given as 1.0 fails although the value is whole, because an integer member
// takes no number with a fraction part.
TEST_F(ConfigurationReaderTest, MatrixThatItsDataCannotFillFailsTheFile) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fewer rows", R"({"rows": 3, "cols": 1, "type": 5, "continuous": true, "data": [[1], [2]]})"},
      {"short row", R"({"rows": 2, "cols": 2, "type": 5, "continuous": true, "data": [[1, 2], [3]]})"},
      {"huge size", R"({"rows": 2147483647, "cols": 2147483647, "type": 5, "continuous": true, "data": [[1]]})"},
      {"negative rows", R"({"rows": -1, "cols": 2, "type": 5, "continuous": true, "data": []})"},
      {"no continuous", R"({"rows": 1, "cols": 1, "type": 5, "data": [[1]]})"},
      {"no type", R"({"rows": 1, "cols": 1, "continuous": true, "data": [[1]]})"},
      {"fractional rows", R"({"rows": 1.0, "cols": 1, "type": 5, "continuous": true, "data": [[1]]})"},
      {"row not an array", R"({"rows": 1, "cols": 1, "type": 5, "continuous": true, "data": [1]})"},
      {"string element", R"({"rows": 1, "cols": 1, "type": 5, "continuous": true, "data": [["1"]]})"},
  };
  for (const auto& [label, matrix] : cases) {
    testing::LogCapture capture;
    Probe probe;
    EXPECT_EQ(CerealMethod<Probe>::LoadJSON(ProbeFile(matrix), &probe), -1) << label;
    EXPECT_TRUE(capture.Contains("Cereal-based reader failed to read ")) << label;
  }
}

TEST_F(ConfigurationReaderTest, OptionalValueOfWrongKindTakesItsDefault) {
  const std::string matrix = R"({"rows": 1, "cols": 1, "type": 5, "continuous": true, "data": [[1]]})";
  Probe probe;
  // The wrong-kind optional stands right before the required member, so the
  // required one is only found if the failed read left no name pending.
  auto path = Write("probe.json", R"({"p": {"matrix": )" + matrix +
                                      R"(, "optional_before": "3.5", "required": 4, "optional_after": 1e2}})");
  ASSERT_EQ(CerealMethod<Probe>::LoadJSON(path, &probe), 0);
  // The string "3.5" is not converted to a number: a value of the wrong kind counts as absent, so
  // the member gets the 7.5 that load passes.
  EXPECT_EQ(probe.optional_before, 7.5f);
  EXPECT_EQ(probe.required, 4);
  // 1e2 has an exponent but is still a number, so the float member takes 100 and not its default
  // 2.
  EXPECT_EQ(probe.optional_after, 100.0f);

  // A new record is needed here, since the first one already holds 7.5 and could not show that the
  // default was assigned again.
  Probe absent;
  path = Write("probe.json", R"({"p": {"required": 5, "matrix": )" + matrix + "}}");
  ASSERT_EQ(CerealMethod<Probe>::LoadJSON(path, &absent), 0);
  EXPECT_EQ(absent.optional_before, 7.5f);
  EXPECT_EQ(absent.optional_after, 2.0f);
  EXPECT_EQ(absent.required, 5);
}

// Texts the JSON parser cannot take safely: decimals with hundreds of leading
// zeros (wrong finite values or a crash inside the parser) and nesting deep
// enough to overflow the stack. Each is refused before parsing, the usual way.
TEST_F(ConfigurationReaderTest, TextsBeyondTheJsonLimitsFailBeforeParsing) {
  // zeros(325) gives "0.", 325 zeros and a 1, which is 328 characters. That is beyond
  // kMaxJsonNumberLength, so the length alone is enough to refuse it, whatever its value.
  const auto zeros = [](std::size_t n) { return "0." + std::string(n, '0') + "1"; };
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string matrix_head = R"({"rows": 1, "cols": 1, "type": 5, "continuous": true, "data": [[)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"325 leading zeros", matrix_head + zeros(325) + "]]}"},
      {"340 leading zeros", matrix_head + zeros(340) + "]]}"},
      {"345 leading zeros", matrix_head + zeros(345) + "]]}"},
      {"number one character too long", matrix_head + std::string(kMaxJsonNumberLength + 1, '1') + "]]}"},
      {"nesting 200000 deep", "[" + nested(200000) + "]"},
      {"nesting one level too deep", R"({"rows": 1, "x": )" + nested(kMaxJsonDepth) + "}"},
  };
  for (const auto& [label, matrix] : cases) {
    testing::LogCapture capture;
    Probe probe;
    EXPECT_EQ(CerealMethod<Probe>::LoadJSON(ProbeFile(matrix), &probe), -1) << label;
    // The single warning carries the same "JSON Parsing failed - " text as an ordinary syntax
    // error, so a caller sees no difference between a text over the limits and a malformed one.
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_EQ(lines[0].level, kLogWarn) << label;
    EXPECT_NE(lines[0].text.find("Cereal-based reader failed to read "), std::string::npos) << label;
    EXPECT_NE(lines[0].text.find("JSON Parsing failed - "), std::string::npos) << label;
  }
}

// Numbers the packaged parser misread at full precision (a huge value for a
// zero with many fraction digits, garbage for a tiny exponent) read exactly
// as the C library reads them; ordinary numbers keep their values.
struct Number {
  // None of the tokens in the test below reads as -1, so a member that was not written fails the
  // comparison.
  double value = -1.0;
};
void load(cereal::JSONInputArchive& archive, Number& number) { archive(cereal::make_nvp("v", number.value)); }

TEST_F(ConfigurationReaderTest, NumbersReadAsTheCLibraryReadsThem) {
  const std::string zeros23 = "0." + std::string(23, '0');
  const char* tokens[] = {
      "0.00000000000000000000000",         "-0.00000000000000000000000000",
      "0.00000000000000000000000001e-300", "0.0000000000000000000000000e5",
      "1e-330",                            "4.9e-324",
      "1.7976931348623157e308",            "0.1",
      "-123.456e-7",                       "0.1234567890123456789012345678901234567890",
      "100000000000000000000000.0",        "2.5E+3",
      "6.02214076e23",                     "-0.0",
  };
  for (const char* token : tokens) {
    Number number;
    ASSERT_EQ(CerealMethod<Number>::LoadJSON(Write("n.json", std::string("{\"n\": {\"v\": ") + token + "}}"), &number), 0)
        << token;
    // strtod is the reference, which spares hand-written expected values. It takes the point as
    // the decimal separator in the "C" locale that a program starts in; under a locale with a
    // decimal comma it would stop at the point.
    const double expected = std::strtod(token, nullptr);
    EXPECT_EQ(number.value, expected) << token;
    // -0.0 == 0.0 holds, so the equality above cannot notice a lost sign on the zero tokens.
    EXPECT_EQ(std::signbit(number.value), std::signbit(expected)) << token;
  }
  // A fraction or an exponent still makes a number that an integer member refuses.
  testing::LogCapture capture;
  Probe probe;
  EXPECT_EQ(CerealMethod<Probe>::LoadJSON(
                ProbeFile(R"({"rows": 1.000000000000000000000000, "cols": 1, "type": 5, "continuous": true, "data": [[1]]})"),
                &probe),
            -1);
}

// Every configuration file, however it arrives (a file or a FIFO), reads its
// numbers as the map reader does: beyond the double range and literals with
// number characters after them refused naming the offset, integers beyond 64
// bits and zeros with any exponent read as the correctly rounded double.
TEST_F(ConfigurationReaderTest, NumbersBeyondTheRangeAndMalformedLiteralsAreRefused) {
  const std::string head = "{\"n\": {\"v\": ";
  const std::string fifo = dir_.File("n.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : testing::JsonNumberCases()) {
    const std::string text = head + c.token + "}}";
    for (const bool through_fifo : {false, true}) {
      std::thread writer;
      std::string path = Write("n.json", text);
      if (through_fifo) {
        path = fifo;
        // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
        // thread while LoadJSON opens the other end. Capturing text by reference holds because the
        // thread is joined within the same iteration.
        writer = std::thread([&fifo, &text] { std::ofstream(fifo, std::ios::binary) << text; });
      }
      testing::LogCapture capture;
      Number number;
      const int status = CerealMethod<Number>::LoadJSON(path, &number);
      // The join comes before the fatal assertion below: that one returns from the test body, and
      // destroying a thread that is still joinable calls std::terminate.
      if (writer.joinable()) writer.join();
      const char* entry = through_fifo ? "fifo" : "file";
      if (c.refusal.empty()) {
        EXPECT_EQ(status, 0) << entry << ": " << c.token;
        EXPECT_EQ(number.value, c.value) << entry << ": " << c.token;
        EXPECT_EQ(std::signbit(number.value), std::signbit(c.value)) << entry << ": " << c.token;
      } else {
        EXPECT_EQ(status, -1) << entry << ": " << c.token << " read as " << number.value;
        const auto lines = capture.Lines();
        ASSERT_FALSE(lines.empty()) << entry << ": " << c.token;
        // The refusal has to end with the offset of the number itself. The head is 12 characters
        // long, so the token starts at offset 12 for the file and the FIFO alike.
        EXPECT_THAT(lines.back().text, ::testing::EndsWith(c.refusal + std::to_string(head.size())))
            << entry << ": " << c.token;
      }
    }
  }
}

// A record of one string member, "s".
struct Text {
  std::string value = "unset";
};
void load(cereal::JSONInputArchive& archive, Text& text) { archive(cereal::make_nvp("s", text.value)); }

/// LoadJSON's outcome for `text`: "ok " and the value read, or "refused: "
/// and the end of its WARN line (after the path).
std::string TextOutcome(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the whole text is written before
  // LoadJSON opens the path. Truncating removes the rest of a longer text left by an earlier case.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  testing::LogCapture capture;
  Text record;
  if (CerealMethod<Text>::LoadJSON(path, &record) == 0) return "ok " + record.value;
  const auto lines = capture.Lines();
  if (lines.empty()) return "refused without a line";
  const std::string& line = lines.back().text;
  // Cutting after the path and ", " turns a line ending in "failed to read <path>, REASON" into
  // "refused: REASON", so expectations do not depend on the temporary folder. If the pattern is
  // absent, the whole line is returned and shows up in the failed comparison.
  const std::string after = path + ", ";
  const auto at = line.find(after);
  return "refused: " + (at == std::string::npos ? line : line.substr(at + after.size()));
}

TEST_F(ConfigurationReaderTest, StringsAreWholeWellFormedUtf8OrRefusedAtTheirOffset) {
  // Each case as the value of "s", and as the name of a member before it (a
  // name with a NUL escape was taken for "s", and its value read).
  const std::string path = dir_.File("s.json");
  for (const auto& c : testing::JsonStringCases()) {
    const std::string as_value = "{\"t\": {\"s\": \"" + c.body + "\"}}";
    const std::string as_name = "{\"t\": {\"" + c.body + "\": \"other\", \"s\": \"mine\"}}";
    if (c.refusal.empty()) {
      EXPECT_EQ(TextOutcome(path, as_value), "ok " + c.value) << c.body;
      EXPECT_EQ(TextOutcome(path, as_name), "ok mine") << c.body;
    } else {
      // c.at counts from the start of the body, and the text before the body is 13 characters when
      // it is the value and 8 when it is the name. A fault at c.at 2 is therefore reported at
      // offset 15 in the first text and at 10 in the second.
      EXPECT_EQ(TextOutcome(path, as_value), "refused: " + c.refusal + std::to_string(13 + c.at)) << c.body;
      EXPECT_EQ(TextOutcome(path, as_name), "refused: " + c.refusal + std::to_string(8 + c.at)) << c.body;
    }
  }
}

TEST_F(ConfigurationReaderTest, ADocumentFollowedByANulAndAnythingIsRefusedAtTheNul) {
  const std::string path = dir_.File("tail.json");
  const std::string document = R"({"t": {"s": "x"}})";
  // The document has to load on its own first, or the refusals below could be due to the document
  // and not to its tail.
  ASSERT_EQ(TextOutcome(path, document), "ok x");
  for (const auto& c : testing::JsonTailCases()) {
    // The document is 17 characters long, so a tail whose offending byte is its first, at 0, is
    // refused at offset 17.
    EXPECT_EQ(TextOutcome(path, document + c.tail),
              "refused: " + testing::kJsonTrailingRefusal + std::to_string(document.size() + c.at))
        << c.tail.substr(0, 20);
  }
}

TEST_F(ConfigurationReaderTest, ATextThatIsNotJsonIsRefusedNamingWhatAndWhere) {
  const std::string path = dir_.File("syntax.json");
  const std::string failed = "refused: JSON Parsing failed - ";
  // Offsets count from 0, and a text that ends too early is reported at its length. The third case
  // is 16 characters long and lacks its last brace, hence offset 16; in the fifth the bare x
  // itself stands at offset 12.
  const std::pair<std::string, std::string> cases[] = {
      {"", "The document is empty at offset 0"},
      {"  \n", "The document is empty at offset 3"},
      {R"({"t": {"s": "x"})", "Missing a comma or '}' after an object member at offset 16"},
      {R"({"t": {"s" "x"}})", "Missing a colon after a name of object member at offset 11"},
      {R"({"t": {"s": x}})", "Invalid value at offset 12"},
      {R"({"t": {"s": "x",}})", "Missing a name for object member at offset 16"},
      {R"({"t": {"s": "x\q"}})", "Invalid escape character in string at offset 14"},
      {R"({"t": {"s": "x)", "Missing a closing quotation mark in string at offset 14"},
      {"{\"t\": {\"s\": \"x\ty\"}}", "Invalid escape character in string at offset 14"},  // a raw tab
      // Numbers rewritten before the parser reads them do not move the offset.
      {R"({"t": {"a": 0.0000000000000000000000000000001, "s": "x"} ])",
       "Missing a comma or '}' after an object member at offset 57"},
      {R"({"t": {"s": "x", "a": [1.5e0, 2.50000000000] x}})",
       "Missing a comma or '}' after an object member at offset 45"},
  };
  // In the case with the long fraction the number fills offsets 12 to 44, the object ends at 55, a
  // space follows and the stray bracket stands at 57. An offset taken from a text with a shortened
  // number would come out smaller.
  for (const auto& [text, refusal] : cases) EXPECT_EQ(TextOutcome(path, text), failed + refusal) << text;
}

TEST_F(ConfigurationReaderTest, AMemberNamedTwiceInOneObjectIsRefusedNamingItAndWhere) {
  const std::string path = dir_.File("duplicate.json");
  for (const auto& c : testing::JsonDuplicateCases()) {
    EXPECT_EQ(TextOutcome(path, c.text), "refused: " + testing::JsonDuplicateRefusal(c)) << c.text;
  }
  // The same name in different objects is no duplicate.
  EXPECT_EQ(TextOutcome(path, R"({"t": {"s": "x", "n": {"s": 1, "t": [{"s": 2}, {"s": 3}]}}, "s": 4})"), "ok x");
}

TEST_F(ConfigurationReaderTest, AByteOrderMarkIsNamedAsOne) {
  const std::string path = dir_.File("bom.json");
  // The last hex escape ends at the brace because that is no hex digit. A text starting with a
  // digit or a letter from a to f would be absorbed into the escape, so it would need a split
  // literal.
  EXPECT_EQ(TextOutcome(path, "\xEF\xBB\xBF{\"t\": {\"s\": \"x\"}}"),
            "refused: JSON Parsing failed - byte order mark (EF BB BF) at offset 0: a JSON text starts without one");
}

// A record with float members read through every float reader of a
// configuration: a member, an optional member and a matrix's data.
struct Floats {
  float optional = -1.0f;
  cv::Mat matrix;
};
void load(cereal::JSONInputArchive& archive, Floats& floats) {
  // The optional member is read before the matrix, so a token out of range in both is reported
  // under "optional". To see the refusal name "data", the test needs a second text without the
  // optional member.
  cereal::load(archive, cereal::OptionalNameValuePair<float&>("optional", floats.optional, 7.5f));
  archive(cereal::make_nvp("matrix", floats.matrix));
}

TEST_F(ConfigurationReaderTest, FloatMembersAreRoundedOnceFromTheirTextAndRefusedBeyondTheFloatRange) {
  const auto matrix = [](const std::string& token) {
    return R"("matrix": {"rows": 1, "cols": 2, "type": 5, "continuous": true, "data": [[0.5, )" + token + "]]}";
  };
  for (const auto& c : testing::JsonFloatCases()) {
    const std::string both = R"({"f": {"optional": )" + c.token + ", " + matrix(c.token) + "}}";
    const std::string in_matrix = R"({"f": {)" + matrix(c.token) + "}}";
    Floats floats;
    if (!c.refused) {
      ASSERT_EQ(CerealMethod<Floats>::LoadJSON(Write("floats.json", both), &floats), 0) << c.token;
      // Rounding a text to a double and then to a float can land on the neighbour of the nearest
      // float. The exact comparison with c.value, here and for the matrix element, would show
      // that.
      EXPECT_EQ(floats.optional, c.value) << c.token;
      EXPECT_EQ(floats.matrix.at<float>(0, 1), c.value) << c.token;
      continue;
    }
    // Refused naming the member, not read as an infinity, nor taken for a
    // missing optional member.
    for (const auto& [text, member] : {std::make_pair(both, "optional"), std::make_pair(in_matrix, "data")}) {
      testing::LogCapture capture;
      EXPECT_EQ(CerealMethod<Floats>::LoadJSON(Write("floats.json", text), &floats), -1) << c.token;
      EXPECT_TRUE(capture.Contains(std::string("\"") + member + "\" is ")) << c.token << " " << member;
      EXPECT_TRUE(capture.Contains("beyond the range of a 32-bit float")) << c.token;
    }
  }
}

TEST_F(ConfigurationReaderTest, TwoNumbersOfOneDoubleThatRoundToDifferentFloatsStillLoad) {
  // Both read as the double 1 + 2^-24, halfway between the floats 1 and
  // 1 + 2^-23; the first text lies above it, the second below. Which one a
  // float member reads the double does not tell: both take its own rounding,
  // as near to either text as the other float, instead of the file being
  // refused.
  const std::string above = "1.0000000596046447753906251";
  const std::string below = "1.0000000596046447753906249";
  const std::string text = R"({"f": {"optional": )" + above +
                           R"(, "matrix": {"rows": 1, "cols": 2, "type": 5, "continuous": true, "data": [[)" + below +
                           ", " + above + "]]}}}";
  Floats floats;
  testing::LogCapture capture;
  ASSERT_EQ(CerealMethod<Floats>::LoadJSON(Write("floats.json", text), &floats), 0)
      << ::testing::PrintToString(capture.Texts());
  // The literal reads as the double 1 + 2^-24, a tie between two floats. Under the default
  // rounding to nearest even the cast gives 1.0f, and all three members have to match it.
  const float plain = static_cast<float>(1.0000000596046447753906251);
  EXPECT_EQ(floats.optional, plain);
  EXPECT_EQ(floats.matrix.at<float>(0, 0), plain);
  EXPECT_EQ(floats.matrix.at<float>(0, 1), plain);
}

TEST(JsonLimitsTest, OneNumberReaderGivesTheParsersKinds) {
  using Kind = JsonNumber::Kind;
  // The value is compared only where ok() holds; the refused kinds merely carry 0.0 in that
  // column. The limits come in pairs: 4294967295 is kUint and 4294967296 is kUint64, while
  // 18446744073709551616 no longer fits 64 bits and becomes kDouble.
  const struct {
    const char* token;
    Kind kind;
    double value;
  } cases[] = {
      {"0", JsonNumber::kUint, 0.0},
      {"-0", JsonNumber::kInt, 0.0},
      {"4294967295", JsonNumber::kUint, 4294967295.0},
      {"4294967296", JsonNumber::kUint64, 4294967296.0},
      {"-2147483648", JsonNumber::kInt, -2147483648.0},
      {"-2147483649", JsonNumber::kInt64, -2147483649.0},
      {"18446744073709551615", JsonNumber::kUint64, 18446744073709551615.0},
      {"18446744073709551616", JsonNumber::kDouble, 18446744073709551616.0},
      {"99999999999999999999", JsonNumber::kDouble, 1e20},
      {"-9223372036854775808", JsonNumber::kInt64, -9223372036854775808.0},
      {"-9223372036854775809", JsonNumber::kDouble, -9223372036854775808.0},
      {"-0.0", JsonNumber::kDouble, -0.0},
      {"1.5e3", JsonNumber::kDouble, 1500.0},
      {"0.1", JsonNumber::kDouble, 0.1},
      {"1.7976931348623157e308", JsonNumber::kDouble, 1.7976931348623157e308},
      {"1.7976931348623159e308", JsonNumber::kBeyond, 0.0},
      {"4.9e-324", JsonNumber::kDouble, 4.9e-324},
      {"2e-324", JsonNumber::kDouble, 0.0},
      {"-Infinity", JsonNumber::kDouble, -HUGE_VAL},
      {"Inf", JsonNumber::kDouble, HUGE_VAL},
      {"Infinit", JsonNumber::kMalformed, 0.0},
      {"01", JsonNumber::kMalformed, 0.0},
      {"1.", JsonNumber::kMalformed, 0.0},
      {"1e", JsonNumber::kMalformed, 0.0},
      {"-", JsonNumber::kMalformed, 0.0},
      {"+1", JsonNumber::kMalformed, 0.0},
      {".5", JsonNumber::kMalformed, 0.0},
      {"1.5.3", JsonNumber::kMalformed, 0.0},
  };
  for (const auto& c : cases) {
    const JsonNumber number = ReadJsonNumber(c.token);
    EXPECT_EQ(number.kind, c.kind) << c.token;
    if (number.ok()) {
      EXPECT_EQ(number.AsDouble(), c.value) << c.token;
      // "-0" is an integer kind, and its zero has no sign, while "-0.0" is a double and keeps it.
      // Only signbit tells the two apart.
      EXPECT_EQ(std::signbit(number.AsDouble()), std::signbit(c.value)) << c.token;
    }
  }
  // The limits are checked in the integer fields because AsDouble would round 18446744073709551615
  // up to 2^64 and hide an error in the last digits.
  EXPECT_EQ(ReadJsonNumber("-9223372036854775808").negative, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ReadJsonNumber("18446744073709551615").magnitude, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ReadJsonNumber(std::string(kMaxJsonNumberLength + 1, '1')).kind, JsonNumber::kTooLong);
  // Number characters after a literal belong to its length: -Infinity is 9 characters, .75 adds 3,
  // and the bracket ends the run at 12. The whole run can then be refused as one malformed number.
  // A text that does not start a number has length 0.
  EXPECT_EQ(JsonNumberLength("-Infinity.75]"), 12u);
  EXPECT_EQ(JsonNumberLength("12,3"), 2u);
  EXPECT_EQ(JsonNumberLength("true"), 0u);
}

/// Whether PrepareJsonText accepts `text`, and what it made of it.
std::pair<bool, std::string> Prepared(std::string text) {
  // The returned text is the refusal, so empty means accepted. PrepareJsonText edits its argument
  // in place, which is why this helper takes a copy and hands it back.
  const bool accepted = PrepareJsonText(&text).empty();
  return {accepted, text};
}

TEST(JsonLimitsTest, BoundsAndStrings) {
  const std::string longest(kMaxJsonNumberLength, '1');
  // Each bound is tried at its limit and one past it. The signed number is a minus, 95 digits and
  // "e+10", 100 characters in all, so sign and exponent count too. Arrays and objects share one
  // depth count, and a closing bracket gives its level back, which lets siblings pass.
  const struct {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"longest number", "[" + longest + "]", true},
      {"longest number with sign and exponent", "[-" + std::string(kMaxJsonNumberLength - 5, '2') + "e+10]", true},
      {"number too long", "[" + longest + "5]", false},
      {"deepest nesting", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true},
      {"deepest nesting, objects", std::string(kMaxJsonDepth - 1, '[') + "{}" + std::string(kMaxJsonDepth - 1, ']'),
       true},
      {"one level too deep", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false},
      {"sibling arrays do not add up", "[" + std::string(3 * kMaxJsonDepth, ' ') + "[],[],[]]", true},
      {"brackets and digits inside strings", "[\"" + std::string(2000, '[') + std::string(500, '7') + "\"]", true},
      {"escaped quote does not end a string", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
      {"unterminated string", "[\"abc", false},
      {"literals and signed literals", "[true, false, null, NaN, -NaN, Infinity, -Infinity]", true},
      {"two points in a number", "[0." + std::string(70, '0') + ".01]", false},
      {"leading zero", "[01]", false},
      {"point without digits", "[1.]", false},
      {"exponent without digits", "[1e+]", false},
      {"beyond the double range", "[1e400]", false},
      {"literal with a fraction", "[Infinity.5]", false},
      {"literal with an exponent", "[NaNe5]", false},
      {"a minus before a word that is no literal", "[-Nothing]", false},
      {"a word that is no literal", "[NaInf]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Prepared(c.text).first, c.accepted) << c.label;
  // The longest number plus a 9 has 101 characters, and "[1, " before it puts its start at offset
  // 4.
  std::string text = "[1, " + longest + "9]";
  EXPECT_THAT(PrepareJsonText(&text), ::testing::HasSubstr("number of 101 characters at offset 4"));
  EXPECT_EQ(text, "[1, " + longest + "9]") << "a refused text is left as it was";
}

TEST(JsonLimitsTest, NumbersAreRewrittenOnlyWhereNeeded) {
  // Integers within 64 bits, words and strings stay as they are, while numbers with a fraction or
  // an exponent are written anew from their double: -2.50 becomes -2.5 and 1e5 becomes 1e+05. A
  // zero is written as 0.0 or -0.0 and not as 0, so it remains a double with its sign. An integer
  // beyond 64 bits turns into its rounded double.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a": [1, -20, 0], "b": true, "c": null})", R"({"a": [1, -20, 0], "b": true, "c": null})"},
      {R"([0.5, 1.0, -2.50, 1e5, 1E-2])", R"([0.5, 1.0, -2.5, 1e+05, 0.01])"},
      {R"([0.000000000000000000000000, -0.0e10, 1e-400])", R"([0.0, -0.0, 0.0])"},
      {R"(["1.50", "0.000000000000000000000000"])", R"(["1.50", "0.000000000000000000000000"])"},
      {R"([NaN, -Infinity, -NaN, Inf])", R"([NaN, -Infinity, -NaN, Inf])"},
      {R"([184467440737095516155, -18446744073709551616])", R"([1.844674407370955e+20, -1.8446744073709552e+19])"},
      {R"([0e400, -0e400, 0.0e310])", R"([0.0, -0.0, 0.0])"},
  };
  for (const auto& [in, expected] : cases) {
    const auto [accepted, out] = Prepared(in);
    EXPECT_TRUE(accepted) << in;
    EXPECT_EQ(out, expected) << in;
  }
}

}  // namespace
}  // namespace utils
}  // namespace common
}  // namespace orvanta
