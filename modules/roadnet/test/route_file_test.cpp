// The route file's text form: file names, line format, the reader's refusals
// and the all-or-nothing writer. No map involved.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "groundwork/testing/temp_dir.h"
#include "routing/route_file.h"

namespace orvanta {
namespace hdm {
namespace {

namespace fs = std::filesystem;

// ---- file names ----------------------------------------------------------------------

/// The generated time is local time: each case runs in its own process, so
/// the zone can be set for the whole case.
void SetZone(const char* zone) {
  ::setenv("TZ", zone, 1);
  ::tzset();
}

// The time is a count of nanoseconds since 1970. The same instant is named in two zones:
// 1765000000 s is 05:46:40 in UTC and 14:46:40 in Tokyo, nine hours ahead. The remaining 123456789
// ns appear as .123.
TEST(RouteFilePathTest, AFolderGetsATimeStampedNameWithoutBlanksOrColons) {
  SetZone("UTC");
  EXPECT_EQ(RouteFilePath("/data/routes", 1765000000123456789ULL), "/data/routes/base_route_2025-12-06_05_46_40.123.csv");
  SetZone("Asia/Tokyo");
  EXPECT_EQ(RouteFilePath("/data/routes", 1765000000123456789ULL), "/data/routes/base_route_2025-12-06_14_46_40.123.csv");
}

// Milliseconds are cut, not rounded. 999999999 ns stays .999 in second 40; rounding would give
// 1000 ms, which does not fit three digits. One nanosecond later the name moves on to 41.000.
TEST(RouteFilePathTest, AStampJustBelowASecondKeepsItsSecond) {
  SetZone("UTC");
  EXPECT_EQ(RouteFilePath("d", 1765000000999999999ULL), "d/base_route_2025-12-06_05_46_40.999.csv");
  EXPECT_EQ(RouteFilePath("d", 1765000001000000000ULL), "d/base_route_2025-12-06_05_46_41.000.csv");
}

// Blanks and colons are kept out of the generated part only; what the caller passes stays
// untouched. A path without ".csv" counts as a folder and gets "/" plus the generated name, so a
// folder that already ends in a slash yields two. The time 0 shows up only in that last case.
TEST(RouteFilePathTest, AGivenNameAndTheFolderAreUsedAsGiven) {
  SetZone("UTC");
  EXPECT_EQ(RouteFilePath("/tmp/my route 12:30.csv", 0), "/tmp/my route 12:30.csv");
  EXPECT_EQ(RouteFilePath("x.csv.d/", 0), "x.csv.d/");  // contains ".csv": taken as the file name
  EXPECT_EQ(RouteFilePath("/tmp/a b:c/", 0), "/tmp/a b:c//base_route_1970-01-01_00_00_00.000.csv");
}

// ---- line format ---------------------------------------------------------------------

TEST(RouteFileLineTest, NumbersHaveTenDecimals) {
  EXPECT_EQ(FormatRouteLine({"r", "s", "l", PointLLH_t{116.5, -39.25, 0.0}}),
            "r,s,l,116.5000000000,-39.2500000000,0.0000000000");
  // Empty ids still keep their commas, so the line has six fields. 1e-11 is too small for ten
  // decimals and prints as zero, and 1.23456789012 loses its last digit.
  EXPECT_EQ(FormatRouteLine({"", "", "", PointLLH_t{1e-11, 1.23456789012, 12345.6}}),
            ",,,0.0000000000,1.2345678901,12345.6000000000");
}

// A comma inside an id would add a field and a line break would add a line, so either one would
// change how the file reads back. Blanks, colons, semicolons, tabs, quotes and an empty id do
// neither.
TEST(RouteFileLineTest, IdsWithSeparatorOrLineBreakAreNotWritable) {
  EXPECT_TRUE(IsWritableRouteId("lane_1 a:b;c\t\"x\""));
  EXPECT_TRUE(IsWritableRouteId(""));
  EXPECT_FALSE(IsWritableRouteId("lane,1"));
  EXPECT_FALSE(IsWritableRouteId("lane\n1"));
  EXPECT_FALSE(IsWritableRouteId(","));
}

// ---- reader ----------------------------------------------------------------------------

const std::string kHeader = "road_id,section_id,lane_id,longitude,latitude,height\n";

TEST(RouteFileParseTest, ReadsEveryLineAfterTheHeaderInOrder) {
  std::istringstream in(kHeader + "r1,s1,l1,116.5000000000,39.9000000000,12.0000000000\n" +
                        "r2,s2,l2,-1e2,+0.5,-3\n" + "r3,s3,l3,1,2,3");  // the last line has no "\n"
  // The vector starts with a stale entry: a size of 3 rather than 4 afterwards shows that the
  // reader replaces the content instead of appending.
  std::vector<RouteFileLine> lines{{"old", "", "", {}}};
  std::string error;
  ASSERT_TRUE(ParseRouteFile(in, &lines, &error)) << error;
  // This must stop the case on failure, because the checks below index up to lines[2].
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].road_id, "r1");
  EXPECT_EQ(lines[0].section_id, "s1");
  EXPECT_EQ(lines[0].lane_id, "l1");
  EXPECT_DOUBLE_EQ(lines[0].point.lon, 116.5);
  EXPECT_DOUBLE_EQ(lines[0].point.lat, 39.9);
  EXPECT_DOUBLE_EQ(lines[0].point.height, 12.0);
  EXPECT_DOUBLE_EQ(lines[1].point.lon, -100.0);
  EXPECT_EQ(lines[2].lane_id, "l3");
  EXPECT_DOUBLE_EQ(lines[2].point.height, 3.0);
}

// The coordinates have at most ten decimals, so the text form drops no digits. The ids carry a
// blank, a colon and a tab, which must come back unchanged.
TEST(RouteFileParseTest, AFormattedLineReadsBackExactlyToTenDecimals) {
  const RouteFileLine line{"road a", "sec:1", "lane\t2", PointLLH_t{116.3912345678, 39.9076543210, 48.25}};
  std::istringstream in(kHeader + FormatRouteLine(line) + "\n");
  std::vector<RouteFileLine> lines;
  std::string error;
  ASSERT_TRUE(ParseRouteFile(in, &lines, &error));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].road_id, line.road_id);
  EXPECT_EQ(lines[0].section_id, line.section_id);
  EXPECT_EQ(lines[0].lane_id, line.lane_id);
  EXPECT_DOUBLE_EQ(lines[0].point.lon, line.point.lon);
  EXPECT_DOUBLE_EQ(lines[0].point.lat, line.point.lat);
  EXPECT_DOUBLE_EQ(lines[0].point.height, line.point.height);
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
struct MalformedCase {
  const char* name;
  std::string text;
  const char* reason;  // part of the error text
};

// GoogleTest finds this overload by argument lookup, so it has to stay in the namespace of the
// struct. Failure output then shows the case name instead of a dump of the object's bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class RouteFileMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(RouteFileMalformedTest, IsRefusedWithNoLinesKept) {
  std::istringstream in(GetParam().text);
  std::vector<RouteFileLine> lines{{"old", "", "", {}}};
  std::string error;
  EXPECT_FALSE(ParseRouteFile(in, &lines, &error));
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteFileMalformedTest,
    ::testing::Values(
        MalformedCase{"Empty", "", "empty"},
        MalformedCase{"NoHeader", "r,s,l,1,2,3\nr2,s2,l2,1,2,3\n", "line 1 is not the header"},
        MalformedCase{"OtherHeader", "a,b,c,d,e,f\nr,s,l,1,2,3\n", "line 1 is not the header"},
        MalformedCase{"HeaderWithCarriageReturn",
                      "road_id,section_id,lane_id,longitude,latitude,height\r\nr,s,l,1,2,3\n",
                      "line 1 ends in a carriage return (CR LF line ends)"},
        // Read as "line 1 is not the header", with no visible cause.
        MalformedCase{"ByteOrderMark", "\xEF\xBB\xBF" + kHeader + "r,s,l,1,2,3\n",
                      "line 1 starts with a UTF-8 byte order mark (EF BB BF)"},
        MalformedCase{"HeaderOnly", kHeader, "no route line"},
        MalformedCase{"HeaderWithoutLineBreak", "road_id,section_id,lane_id,longitude,latitude,height", "no route line"},
        MalformedCase{"FiveFields", kHeader + "r,s,l,1,2\n", "line 2 has 5 fields"},
        MalformedCase{"SevenFields", kHeader + "r,s,l,1,2,3\nr,s,l,x,1,2,3\n", "line 3 has 7 fields"},
        MalformedCase{"EmptyLine", kHeader + "r,s,l,1,2,3\n\nr,s,l,1,2,3\n", "line 3 has 1 fields"},
        MalformedCase{"NotANumber", kHeader + "r,s,l,east,2,3\n", "line 2: field 4"},
        MalformedCase{"TrailingCharacters", kHeader + "r,s,l,1,2.5m,3\n", "field 5"},
        MalformedCase{"EmptyNumber", kHeader + "r,s,l,1,2,\n", "field 6"},
        MalformedCase{"LeadingBlank", kHeader + "r,s,l, 1,2,3\n", "field 4"},
        MalformedCase{"CarriageReturn", kHeader + "r,s,l,1,2,3\r\n", "line 2 ends in a carriage return"},
        MalformedCase{"NotFinite", kHeader + "r,s,l,nan,2,3\n", "field 4"},
        MalformedCase{"Infinite", kHeader + "r,s,l,1,inf,3\n", "field 5"},
        MalformedCase{"OutOfRange", kHeader + "r,s,l,1,2,1e999\n", "field 6"},
        MalformedCase{"GoodThenBad", kHeader + "r,s,l,1,2,3\nr,s,l,1,2\n", "line 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writer ------------------------------------------------------------------------

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  // The iterator gives entries in no fixed order, so compare the result directly only when at most
  // one entry is expected. Hidden files are listed as well, so a leftover temporary file would
  // show up.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(RouteFileWriteTest, ReplacesAnEarlierFileWhole) {
  testing::TempDir dir("route_file");
  // The old text is longer than the new one, so overwriting in place without truncating would
  // leave a tail that the comparison below catches.
  const std::string path = dir.Write("route.csv", "earlier content that is longer than the new one\n");
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(path, "new\n", &error)) << error;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new\n");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"route.csv"});
}

TEST(RouteFileWriteTest, AFailedWriteLeavesNothingBehind) {
  testing::TempDir dir("route_file");
  std::string error;
  // The parent folder does not exist. The writer must fail and not create it, which the last
  // listing in this case confirms.
  EXPECT_FALSE(WriteFileAtomically(dir.File("missing/route.csv"), "x\n", &error));
  EXPECT_FALSE(error.empty());
  // A folder in the place of the file: the new text cannot take its name.
  fs::create_directory(dir.File("x.csv.d"));
  EXPECT_FALSE(WriteFileAtomically(dir.File("x.csv.d/"), "x\n", &error));
  // Both folders are checked, since a temporary name built by adding a suffix to "x.csv.d/" would
  // land inside it, while one built beside it would land in the parent.
  EXPECT_TRUE(FolderEntries(dir.File("x.csv.d")).empty());
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"x.csv.d"});
}

}  // namespace
}  // namespace hdm
}  // namespace orvanta
